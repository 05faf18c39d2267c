// server/update-feed/publish refuses every version the updater cannot read (a
// release so published would be passed over by every client without a word) and
// publishes every one it can.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/updater/manifest.hpp"
#include "platform/updater/version.hpp"
#include "support.hpp"

namespace tessary::platform::updater {
namespace {

using updater_test::fixtures;
using updater_test::read_file;
using updater_test::ScratchDir;
using updater_test::write_file;

// Runs the publisher with `version` into `root`; its exit status.
int publish(const ScratchDir& root, const std::string& version) {
  // The archive is written inside `root`, which is also where the publisher writes dl/latest.json.
  write_file(root.path / "archive", "#!/bin/sh\necho new\n");
  // TESSARY_SOURCE_DIR is joined to the literal at compile time. Each argument is single-quoted
  // for the shell, and all output is discarded.
  std::string cmd = "'" TESSARY_SOURCE_DIR "/server/update-feed/publish' --root '" + root.path.string() +
                    "' --archive '" + (root.path / "archive").string() + "' --key '" +
                    (fixtures() / "test.key").string() + "' --version '" + version + "' >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  // A publisher killed by a signal gives -1, which matches neither expected status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Publish, AcceptsExactlyTheVersionsTheUpdaterReads) {
  for (const char* version : {"0.2.8",
                              "1.0.0-rc.1",
                              "1.0.0-alpha.beta+build.5",
                              "1.0.0-0a",
                              "2.0.0+001",
                              "18446744073709551615.0.0",
                              "v0.2.8",
                              "V1.0.0",
                              "0.2",
                              "0.2.8.1",
                              "00.2.8",
                              "0.2.8-",
                              "0.2.8-01",
                              "0.2.8-a..b",
                              "0.2.8+",
                              "0.2.8+a+b",
                              "0.2.8-é",
                              "0.2.x",
                              "18446744073709551616.0.0",
                              "99999999999999999999.0.0",
                              "0.2.8 "}) {
    ScratchDir root;
    // parse_version decides each case, so the list can mix valid and invalid versions without
    // labels. Readable versions must publish with exit 0 and the rest must be refused with exit 2.
    bool readable = parse_version(version).has_value();
    EXPECT_EQ(publish(root, version), readable ? 0 : 2) << '"' << version << '"';
    if (readable) {
      auto manifest = parse_manifest(read_file(root.path / "dl/latest.json"));
      ASSERT_TRUE(manifest) << manifest.error();
      // The manifest must carry the version text exactly as given; for example "2.0.0+001" keeps
      // its build part.
      EXPECT_EQ(manifest->version, version);
    } else {
      // A refused version must leave no dl folder behind.
      EXPECT_FALSE(std::filesystem::exists(root.path / "dl")) << version;
    }
  }
}

}  // namespace
}  // namespace tessary::platform::updater
