// The updater plugin: checks the release feed, downloads a release and installs it
// over the running executable once its minisign signature verifies.
//   "plugin:updater|check"                -> null, or {rid, version, currentVersion, date, body}
//   "plugin:updater|download"             {rid} -> null (the verified archive is kept)
//   "plugin:updater|install"              {rid} -> null (needs a finished download)
//   "plugin:updater|download_and_install" {rid} -> null
// Network and disk work runs on a worker thread; the page is answered on the main
// thread, where the table of pending updates lives.
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "updater.hpp"

#include "platform/plugins.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"

namespace tessary::platform {
namespace {

using updater::AvailableUpdate;

struct PendingUpdate {
  AvailableUpdate update;
  std::shared_ptr<const std::string> archive;  // set once a download has verified
};

struct UpdaterState {
  updater::UpdaterSettings settings;
  std::filesystem::path target;
  std::map<std::uint32_t, PendingUpdate> pending;  // main thread only
  std::uint32_t next_rid = 1;
};

// Runs `work` off the main thread and hands its result to `done` on the main thread.
template <typename Work, typename Done>
void off_main(Application& app, Work work, Done done) {
  auto result = std::make_shared<std::optional<decltype(work())>>();
  app.run_in_background([result, work = std::move(work)]() mutable { result->emplace(work()); },
                        [result, done = std::move(done)]() mutable {
                          if (*result) done(std::move(**result));  // else the work failed: the reply settles unanswered
                        });
}

std::expected<std::uint32_t, std::string> rid_of(const json& args) {
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (it == args.end() || !it->is_number_unsigned()) return std::unexpected("invalid args `rid`: expected a number");
  return it->get<std::uint32_t>();
}

json describe(std::uint32_t rid, const AvailableUpdate& u) {
  return json{{"rid", rid},
              {"version", u.version},
              {"currentVersion", u.current_version},
              {"date", u.date ? json(*u.date) : json(nullptr)},
              {"body", u.notes}};
}

void check(const std::shared_ptr<UpdaterState>& state, Application& app, Reply reply) {
  off_main(
      app,
      [settings = state->settings] {
        return updater::check_for_update(settings, updater::https_fetcher(settings.fetch));
      },
      [state, reply = std::move(reply)](auto result) {
        if (!result) return reply(std::unexpected(result.error()));
        if (!*result) return reply(json(nullptr));
        auto rid = state->next_rid++;
        auto described = describe(rid, **result);
        state->pending.emplace(rid, PendingUpdate{std::move(**result), nullptr});
        reply(described);
      });
}

enum class Step { Download, Install, DownloadAndInstall };

void run_step(const std::shared_ptr<UpdaterState>& state, Application& app, const json& args, Reply reply, Step step) {
  auto rid = rid_of(args);
  if (!rid) return reply(std::unexpected(rid.error()));
  auto it = state->pending.find(*rid);
  if (it == state->pending.end()) return reply(std::unexpected("no pending update with this id"));
  if (step == Step::Install && !it->second.archive) return reply(std::unexpected("the update has not been downloaded"));

  auto work = [settings = state->settings, target = state->target, update = it->second.update,
               archive = it->second.archive,
               step]() mutable -> std::expected<std::shared_ptr<const std::string>, std::string> {
    if (step != Step::Install) {
      auto downloaded = updater::download_update(settings, update, updater::https_fetcher(settings.fetch));
      if (!downloaded) return std::unexpected(downloaded.error());
      archive = std::make_shared<const std::string>(std::move(*downloaded));
    }
    if (step != Step::Download) {
      // The archive has verified by now; a refusal above never reaches this line.
      if (auto installed = updater::install_executable(target, *archive); !installed) {
        return std::unexpected(installed.error());
      }
    }
    return archive;
  };
  off_main(app, std::move(work), [state, rid = *rid, step, reply = std::move(reply)](auto result) {
    if (!result) return reply(std::unexpected(result.error()));
    if (step == Step::Download) {
      if (auto it = state->pending.find(rid); it != state->pending.end()) it->second.archive = *result;
    } else {
      state->pending.erase(rid);
    }
    reply(json(nullptr));
  });
}

}  // namespace

Plugin updater_plugin_for(std::filesystem::path target, std::optional<std::string> ca_file) {
  auto state = std::make_shared<UpdaterState>();
  state->target = std::move(target);
  state->settings.fetch.ca_file = std::move(ca_file);
  return Plugin{
      "updater",
      [state](Application& app) -> std::expected<void, std::string> {
        const auto& config = app.config();
        state->settings.endpoints = config.updater.endpoints;
        state->settings.pubkey = config.updater.pubkey;
        state->settings.current_version = config.package.version;
        return {};
      },
      [state](OperationTable& table) {
        table.add("plugin:updater|check", [state](Application& app, const Caller&, const json&, Reply reply) {
          check(state, app, std::move(reply));
        });
        table.add("plugin:updater|download", [state](Application& app, const Caller&, const json& args, Reply reply) {
          run_step(state, app, args, std::move(reply), Step::Download);
        });
        table.add("plugin:updater|install", [state](Application& app, const Caller&, const json& args, Reply reply) {
          run_step(state, app, args, std::move(reply), Step::Install);
        });
        table.add("plugin:updater|download_and_install",
                  [state](Application& app, const Caller&, const json& args, Reply reply) {
                    run_step(state, app, args, std::move(reply), Step::DownloadAndInstall);
                  });
      }};
}

Plugin updater_plugin() {
  // Resolved now, at start, before an install can rename another file onto the path.
  return updater_plugin_for(updater::installed_executable(), updater::updater_test_authority());
}

}  // namespace tessary::platform
