// bridge_read_file and bridge_read_binary through the dispatcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "commands_support.hpp"

namespace tessary::bridge {
namespace {

using namespace testing;

// The limits under test are 8 MiB for bridge_read_file and 32 MiB for bridge_read_binary.
constexpr std::size_t MiB = 1024 * 1024;
// The error text expected, byte for byte, for every path that is not a regular file.
const std::string NOT_A_FILE = "non \xC3\xA8 un file";

// On an error it records a non-fatal failure and returns a null json, so the checks that follow
// fail but the loop over cases goes on.
json read_doc(const std::string& path) {
  auto result = call("bridge_read_file", {{"path", path}});
  if (!result) {
    ADD_FAILURE() << result.error();
    return json();
  }
  return *result;
}

TEST(BridgeReadFile, DescribesTheFileAndCutsAtEightMebibytes) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    bool truncated;
    std::string content;
  } cases[] = {
      {"empty", "", false, ""},
      {"Latin-1 letters become U+FFFD", "caf\xE9", false, "caf\xEF\xBF\xBD"},
      {"exactly 8 MiB", std::string(8 * MiB, 'a'), false, std::string(8 * MiB, 'a')},
      {"one byte more", std::string(8 * MiB + 1, 'a'), true, std::string(8 * MiB, 'a')},
      // The 8388608th and 8388609th bytes are one character: the cut leaves U+FFFD.
      {"a character across the cut", std::string(8 * MiB - 1, 'a') + "\xC3\xA9", true,
       std::string(8 * MiB - 1, 'a') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    write_file(dir / "doc.txt", c.bytes);
    json doc = read_doc(dir / "doc.txt");
    EXPECT_EQ(doc.value("path", ""), dir / "doc.txt") << c.what;
    EXPECT_EQ(doc.value("name", ""), "doc.txt") << c.what;
    EXPECT_EQ(doc.value("size", std::uint64_t{0}), c.bytes.size()) << c.what;
    // The default is the opposite of the expected value, so a missing "truncated" member fails the
    // check.
    EXPECT_EQ(doc.value("truncated", !c.truncated), c.truncated) << c.what;
    EXPECT_TRUE(doc.value("content", "") == c.content) << c.what;
    // The reply must have exactly these five members and no others.
    EXPECT_EQ(doc.size(), 5u) << c.what;
  }
}

// The reply's text is compared whole, so the order of its members is checked, not only their
// values.
TEST(BridgeReadFile, ReplyTextKeepsTheMemberOrder) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(read_doc(dir / "a.txt").dump(), R"({"path":")" + std::string(dir / "a.txt") +
                                                R"(","name":"a.txt","size":1,"truncated":false,"content":"x"})");
}

TEST(BridgeReadFile, ReadsOnlyTheFirstEightMebibytes) {
  // A sparse file of a gigabyte: its size comes from the metadata and only the
  // first 8 MiB are read, so this returns at once with a bounded reply.
  TempDir dir;
  write_file(dir / "big", "");
  // Extending the empty file to 1 GiB with truncate makes it sparse, so no gigabyte is written.
  ASSERT_EQ(::truncate((dir / "big").c_str(), 1024 * MiB), 0);
  json doc = read_doc(dir / "big");
  EXPECT_EQ(doc.value("size", std::uint64_t{0}), 1024 * MiB);
  EXPECT_TRUE(doc.value("truncated", false));
  EXPECT_EQ(doc.value("content", "").size(), 8 * MiB);
}

TEST(BridgeReadFile, LinksAndRelativePathsKeepThePathAsGiven) {
  TempDir dir;
  write_file(dir / "target.md", "# titolo");
  std::filesystem::create_symlink(dir / "target.md", dir / "link.md");
  json doc = read_doc(dir / "link.md");
  EXPECT_EQ(doc.value("path", ""), dir / "link.md");
  EXPECT_EQ(doc.value("name", ""), "link.md");
  EXPECT_EQ(doc.value("content", ""), "# titolo");

  // The working directory is changed so the path can be relative, and it is restored right after
  // the call.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  json rel = read_doc("target.md");
  std::filesystem::current_path(old);
  EXPECT_EQ(rel.value("path", ""), "target.md");
  EXPECT_EQ(rel.value("name", ""), "target.md");
  // 8 is the byte length of "# titolo".
  EXPECT_EQ(rel.value("size", 0), 8);
}

TEST(BridgeReads, AnythingButARegularFileIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  // A path with a NUL names no file either, even when the part before it does.
  write_file(dir / "real", "x");
  for (const std::string& path : {dir / "folder", dir / "missing", dir / "dangling", std::string("/dev/null"),
                                  dir / std::string("real\0.txt", 9)}) {
    EXPECT_EQ(error_text(call("bridge_read_file", {{"path", path}})), NOT_A_FILE) << path;
    EXPECT_EQ(error_text(call("bridge_read_binary", {{"path", path}})), NOT_A_FILE) << path;
  }
}

// The cases cover 0, 1, 2 and 3 bytes: one leftover byte gives two '=', two leftover bytes give
// one, and a full group gives none.
TEST(BridgeReadBinary, EncodesStandardPaddedBase64) {
  TempDir dir;
  struct Case {
    std::string bytes, base64;
  } cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {std::string("\x00\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},
      {"%PDF-1.7\n", "JVBERi0xLjcK"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.bytes);
    EXPECT_EQ(reply_text(call("bridge_read_binary", {{"path", dir / "f"}})), c.base64);
  }
}

TEST(BridgeReadBinary, RefusesFilesOverThirtyTwoMebibytes) {
  TempDir dir;
  write_file(dir / "f", "");
  ASSERT_EQ(::truncate((dir / "f").c_str(), 32 * MiB), 0);
  std::string encoded = reply_text(call("bridge_read_binary", {{"path", dir / "f"}}));
  // 32 MiB is 33554432 bytes, which is 11184810 full groups of three plus 2 bytes. That gives
  // 11184810*4 + 4 = 44739244 characters.
  EXPECT_EQ(encoded.size(), 32 * MiB / 3 * 4 + 4);
  EXPECT_EQ(encoded.substr(0, 8), "AAAAAAAA");
  EXPECT_EQ(encoded.substr(encoded.size() - 4), "AAA=");  // 32 MiB leaves two bytes for the last group

  // A single byte over 32 MiB is refused.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 32 * MiB + 1), 0);
  EXPECT_EQ(error_text(call("bridge_read_binary", {{"path", dir / "f"}})),
            "file oltre 32MB: riducilo prima di portarlo nell'Workloft");
}

}  // namespace
}  // namespace tessary::bridge
