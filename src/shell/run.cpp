#include "run.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/command.hpp"
#include "bridge/connector/seams.hpp"
#include "config.hpp"
#include "overlay.hpp"
#include "platform/plugins.hpp"
#include "platform/user_folders.hpp"
#include "shortcut.hpp"

namespace tessary::shell {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// Start-up failures end the process at once, without clean-up.
[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// Builds the configuration on its own thread with an 8 MiB stack and waits for it.
platform::AppConfig build_config_on_thread(bool automation) {
  struct Job {
    std::optional<platform::AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          static_cast<Job*>(data)->config = build_app_config();
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.config) std::_Exit(EXIT_FAILURE);
  job.config->automation = automation;
  return std::move(*job.config);
}

}  // namespace

Options parse_options(std::span<char* const> args, bool test_build) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] && std::string_view(args[i]) == "--automation") options.automation = test_build;
  return options;
}

[[noreturn]] void run(int argc, char** argv) {
  // At most two malloc arenas in this process, set before its first thread: threads
  // that allocate at the same moment (GTK's, WebKit's, the command workers') would
  // otherwise each get an arena of their own, up to eight per core, megabytes each once
  // touched. Set here rather than as MALLOC_ARENA_MAX, which every program the agent
  // runs would inherit.
  mallopt(M_ARENA_MAX, 2);
  const bool automation = parse_options(std::span<char* const>(argv, static_cast<std::size_t>(argc))).automation;

  platform::Builder builder;
  builder.plugin(platform::dialog_plugin())
      .plugin(platform::opener_plugin())
      .plugin(platform::updater_plugin())
      .plugin(platform::process_plugin());

  auto shortcut = platform::global_shortcut_plugin(kToggleShortcut, toggle_main_window);
  if (!shortcut) fail("shortcut valido: " + shortcut.error());
  builder.plugin(std::move(*shortcut));

  // The command context is filled in below, before the event loop runs and so
  // before any page can call a command.
  auto commands = std::make_shared<bridge::CommandContext>();
  builder
      .invoke_handler([commands](std::string_view name, const platform::Payload& payload) {
        return bridge::dispatch_command(*commands, name, payload);
      })
      .setup(create_overlay_windows);

  auto config = build_config_on_thread(automation);
  commands->bundle_id = config.bundle_id;
  commands->data_folder = [bundle_id = config.bundle_id] {
    return platform::app_folder(platform::UserFolder::Data, bundle_id);
  };
  commands->connector_seams = bridge::connector::seams_from_environment();

  auto app = builder.build(std::move(config));
  if (!app) fail("errore avvio Doravel WORKLOFT: " + app.error());
  // Commands run off the main thread; the windows change on it, and the command
  // waits until they have.
  commands->set_overlay_visible = [target = app->get()](bool visible) {
    std::promise<void> changed;
    auto finished = changed.get_future();
    target->post_to_main([&] {
      show_overlay_windows(*target, visible);
      changed.set_value();
    });
    finished.wait();
  };

  int code = (*app)->run([](platform::Application&, platform::RunEvent) {});
  // The application object is left to the process's end: command workers may still
  // be running, and nothing needs tearing down before exit.
  (void)app->release();
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace tessary::shell
