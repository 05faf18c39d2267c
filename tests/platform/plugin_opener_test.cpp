// The opener: the URL scope, and opening through the desktop's default handler (a
// handler of the test's own, registered in a scratch XDG data folder).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin_fixture.hpp"

namespace tessary::platform {
namespace {

using testing::call;
using testing::FakeApp;
namespace fs = std::filesystem;

TEST(Opener, UrlsOutsideTheScopeAreRefusedWithTheExactText) {
  FakeApp app;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "/etc/hosts"}) {
    SCOPED_TRACE(url);
    auto r = call(app, "plugin:opener|open_url", {{"url", url}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST(Opener, RevealRefusesAMissingItemWithTheSystemText) {
  FakeApp app;
  auto r = call(app, "plugin:opener|reveal_item_in_dir", {{"path", "/nonexistent/tessary/x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Registers a handler of "x-scheme-handler/https" and "mailto" in a scratch data
// folder; the handler writes the URL it was given into a file.
TEST(Opener, AllowedUrlsReachTheDefaultHandler) {
  // A fresh process: GTK, GIO and the bus connections of this one are not forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed folder: the check below runs in a re-executed copy of this test, which
  // must find the same handler and write where this process reads.
  const fs::path root = fs::temp_directory_path() / "tessary-opener-test";
  fs::remove_all(root);
  fs::create_directories(root / "applications");
  const fs::path out = root / "opened.txt";
  const fs::path script = root / "handler.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root / "applications" / "tessary-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tessary test handler\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
  std::ofstream(root / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tessary-test-handler.desktop\n"
         "x-scheme-handler/mailto=tessary-test-handler.desktop\n";
  // GIO reads these once, at its first use: run the check in a child that sets them first.
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        setenv("XDG_DATA_DIRS", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        FakeApp app;
        auto a = call(app, "plugin:opener|open_url", {{"url", "https://example.com/a?b=c"}});
        auto b = call(app, "plugin:opener|open_url", {{"url", "mailto:someone@example.com"}});
        std::exit(a && b ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(out);
    lines.assign(std::istreambuf_iterator<char>(in), {});
    if (lines.find("mailto:") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(lines.find("https://example.com/a?b=c\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("mailto:someone@example.com\n"), std::string::npos) << lines;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary::platform
