// The updater plugin end to end against an HTTPS feed on loopback: what the page's
// check and download-and-install get, and what happens to the installed file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/plugins/updater.hpp"
#include "support.hpp"

namespace tessary::platform {
namespace {

using namespace updater_test;

// Just enough of an application for a plugin: its configuration and a main-thread
// queue that the test drains.
class FakeApplication : public Application {
 public:
  explicit FakeApplication(AppConfig config) : config_(std::move(config)) {}
  const AppConfig& config() const override { return config_; }
  Window* find_window(std::string_view) override { return nullptr; }
  std::expected<Window*, std::string> create_window(const WindowSpec&) override {
    return std::unexpected("no windows");
  }
  std::optional<Monitor> primary_monitor() override { return std::nullopt; }
  void emit(std::string_view, const json&, std::optional<std::string_view>) override {}
  // The test thread acts as the main thread. Queued work runs only inside pump_until, and
  // notify_one wakes it.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  int run(RunEventHandler) override { return 0; }
  void exit(int) override {}
  // The work runs on a detached thread. Its `done` callback goes through the main queue, so it
  // runs on the test thread.
  void run_in_background(std::function<void()> work, std::function<void()> done) override {
    std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
      work();
      if (done) post_to_main(std::move(done));
    }).detach();
  }

  // Runs main-thread work until `done` holds (at most 20 s).
  void pump_until(const std::function<bool()>& done) {
    // The deadline is set once, so 20 s bounds the whole wait, not each task.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::unique_lock lock(mutex_);
      // With a predicate, wait_until returns false only if the queue is still empty at the
      // deadline.
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
        ADD_FAILURE() << "no answer in time";
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released before running fn because fn may call post_to_main, which takes the
      // same mutex.
      lock.unlock();
      fn();
    }
  }

 private:
  AppConfig config_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

const std::string kInstalled = "installed 0.2.7";
const std::string kArchive = "#!/bin/sh\necho 0.2.8\n";

class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path / "doravel-workloft";
    write_file(exe_, kInstalled);
    // This mode is checked again after installing, to show that the install keeps it.
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Builds the plugin against `endpoint` and runs one operation to its answer.
  OperationResult call(const std::string& endpoint, const std::string& op, const json& args = json::object()) {
    // The application and the operation table are built on the first call only, so later calls
    // ignore `endpoint`. Tests that loop reset app_ and table_ to rebuild them against a new feed.
    if (!app_) {
      AppConfig config;
      config.package.version = "0.2.7";
      config.updater.endpoints = {endpoint};
      config.updater.pubkey = pubkey_setting("test");
      app_ = std::make_unique<FakeApplication>(config);
      // The plugin is made for the scratch file exe_, so an install replaces that file.
      auto plugin = updater_plugin_for(exe_, (fixtures() / "ca.pem").string());
      EXPECT_TRUE(plugin.init(*app_));
      plugin.operations(table_);
    }
    std::optional<OperationResult> answer;
    auto* row = table_.find(op);
    EXPECT_NE(row, nullptr) << op;
    if (!row) return std::unexpected("no row");
    (*row)(*app_, Caller{"main", "tessary://localhost"}, args, [&](OperationResult r) { answer = std::move(r); });
    // The answer callback may arrive later through the main queue, so the queue is pumped until it
    // sets `answer`.
    app_->pump_until([&] { return answer.has_value(); });
    // If pump_until gave up, the result is the error "no answer".
    return answer.value_or(std::unexpected("no answer"));
  }

  // Serves a manifest for `version` whose archive is `served` and whose signature
  // was made over `signed_bytes`.
  std::string publish(const std::string& version, const std::string& signature, const std::string& served = kArchive,
                      const std::string& target = "linux-x86_64") {
    // Feed keys bodies by path, so a later publish replaces both the archive and the manifest.
    feed_.serve("/dl/archive", served);
    feed_.serve("/dl/latest.json", manifest_json(version, feed_.url("/dl/archive"), signature, target));
    return feed_.url("/dl/latest.json");
  }

  ScratchDir dir_;
  fs::path exe_;
  Feed feed_;
  std::unique_ptr<FakeApplication> app_;
  OperationTable table_;
};

TEST_F(UpdaterPlugin, InstallsANewerCorrectlySignedRelease) {
  auto endpoint = publish("0.2.8", minisign(kArchive, "test"));
  auto update = call(endpoint, "plugin:updater|check");
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(update->is_object()) << update->dump();
  EXPECT_EQ((*update)["version"], "0.2.8");
  EXPECT_EQ((*update)["currentVersion"], "0.2.7");
  // The manifest's pub_date and notes ("Novità" from manifest_json) come back as "date" and
  // "body", and currentVersion comes from the configured 0.2.7.
  EXPECT_EQ((*update)["date"], "2025-06-01T10:00:00Z");
  EXPECT_EQ((*update)["body"], "Novità");

  // The rid returned by check names the update for the later operations.
  auto installed = call(endpoint, "plugin:updater|download_and_install", {{"rid", (*update)["rid"]}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(exe_), kArchive);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(UpdaterPlugin, DownloadThenInstallInTwoSteps) {
  // A legacy signature and a pre-release version; 1.0.0-rc.1 is still newer than 0.2.7.
  auto endpoint = publish("1.0.0-rc.1", minisign(kArchive, "test", /*legacy=*/true));
  auto update = call(endpoint, "plugin:updater|check");
  ASSERT_TRUE(update && update->is_object());
  json rid = {{"rid", (*update)["rid"]}};
  // install before download must fail, because no archive is held for this rid yet.
  EXPECT_FALSE(call(endpoint, "plugin:updater|install", rid)) << "nothing downloaded yet";
  ASSERT_TRUE(call(endpoint, "plugin:updater|download", rid));
  EXPECT_EQ(read_file(exe_), kInstalled) << "a download alone installs nothing";
  auto installed = call(endpoint, "plugin:updater|install", rid);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(exe_), kArchive);
}

TEST_F(UpdaterPlugin, NoUpdateForTheSameOrAnOlderVersion) {
  // Equal, older, and a pre-release of the running version (which sorts below 0.2.7) all make
  // check succeed with null rather than fail.
  for (const char* version : {"0.2.7", "0.2.6", "0.2.7-rc.2"}) {
    app_.reset();
    table_ = {};
    auto endpoint = publish(version, minisign(kArchive, "test"));
    auto update = call(endpoint, "plugin:updater|check");
    ASSERT_TRUE(update) << version << ": " << update.error();
    EXPECT_TRUE(update->is_null()) << version;
  }
}

TEST_F(UpdaterPlugin, CheckFailsWithoutAFeedOrABuildForThisPlatform) {
  struct Case {
    const char* what;
    std::function<std::string()> endpoint;
  } cases[] = {
      {"no build for linux-x86_64",
       [&] { return publish("0.2.8", minisign(kArchive, "test"), kArchive, "darwin-aarch64"); }},
      {"nothing listening", [] { return std::string("https://127.0.0.1:1/dl/latest.json"); }},
      {"manifest missing", [&] { return feed_.url("/dl/none.json"); }},
      {"plain http", [&] { return "http://127.0.0.1:1/dl/latest.json"; }},
      {"not a manifest",
       [&] {
         // "<html>" is served with status 200 but is not JSON.
         feed_.serve("/dl/bad.json", "<html>");
         return feed_.url("/dl/bad.json");
       }},
  };
  for (const auto& c : cases) {
    app_.reset();
    table_ = {};
    auto update = call(c.endpoint(), "plugin:updater|check");
    EXPECT_FALSE(update) << c.what;
  }
  // No failed check may touch the installed file.
  EXPECT_EQ(read_file(exe_), kInstalled);
}

TEST_F(UpdaterPlugin, RefusesToInstallWhatDoesNotVerify) {
  const auto good = minisign(kArchive, "test");
  struct Case {
    const char* what;
    std::string signature;
    std::string served;
  } cases[] = {
      {"bad signature", base64("untrusted comment: x\nnot a signature\n"), kArchive},
      {"signed by another key", minisign(kArchive, "other"), kArchive},
      {"tampered archive", good, "#!/bin/sh\nrm -rf ~\n"},
      {"truncated archive", good, kArchive.substr(0, 10)},
  };
  for (const auto& c : cases) {
    app_.reset();
    table_ = {};
    auto endpoint = publish("0.2.8", c.signature, c.served);
    auto update = call(endpoint, "plugin:updater|check");
    ASSERT_TRUE(update && update->is_object()) << c.what;
    auto installed = call(endpoint, "plugin:updater|download_and_install", {{"rid", (*update)["rid"]}});
    EXPECT_FALSE(installed) << c.what;
    EXPECT_EQ(read_file(exe_), kInstalled) << c.what;
    // Exactly one entry in the folder means no partial or rejected download was left beside the
    // executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator()), 1) << c.what;
  }
}

TEST_F(UpdaterPlugin, UnknownUpdateIds) {
  auto endpoint = publish("0.2.8", minisign(kArchive, "test"));
  // No check ran in this test, so no rid exists. The arguments are an unissued number, a missing
  // rid, and a rid of the wrong type.
  for (const json& args : {json{{"rid", 99}}, json::object(), json{{"rid", "1"}}}) {
    EXPECT_FALSE(call(endpoint, "plugin:updater|download_and_install", args)) << args.dump();
  }
  EXPECT_EQ(read_file(exe_), kInstalled);
}

}  // namespace
}  // namespace tessary::platform
