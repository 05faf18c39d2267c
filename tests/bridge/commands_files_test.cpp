// cowork_read, cowork_write and cowork_list through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "commands_support.hpp"

namespace tessary::bridge {
namespace {

using namespace testing;

const std::string CUT = "\n[...output troncato...]";

// Runs the test body with the process's current folder set to `dir`.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(CoworkRead, ReturnsTheTextCutAtTheLimit) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes, reply;
  } cases[] = {
      {"empty file", "", ""},
      {"text", "riga 1\nriga \xC3\xA8\n", "riga 1\nriga \xC3\xA8\n"},
      {"exactly 40000 bytes", std::string(40000, 'a'), std::string(40000, 'a')},
      {"40001 bytes", std::string(40001, 'a'), std::string(40000, 'a') + CUT},
      // A character that straddles two reads of the file is still valid text.
      {"a character across a read boundary", std::string(65535, 'a') + "\xC3\xA9", std::string(40000, 'a') + CUT},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.bytes);
    EXPECT_EQ(reply_text(call("cowork_read", {{"path", dir / "f"}})), c.reply) << c.what;
  }
}

TEST(CoworkRead, FailsWithTheSystemsText) {
  TempDir dir;
  write_file(dir / "latin1", "caf\xE9");
  // Invalid bytes far past the part that is kept still make the file unreadable as text.
  write_file(dir / "late", std::string(1 << 20, 'a') + "\xFF");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir / "latin1", "stream did not contain valid UTF-8"},
      {dir / "late", "stream did not contain valid UTF-8"},
      {dir / "folder", "Is a directory (os error 21)"},
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call("cowork_read", {{"path", c.path}})), c.error) << c.path;
}

TEST(CoworkWrite, CreatesFoldersAndCountsCharacters) {
  TempDir dir;
  struct Case {
    std::string path, content, reply;
  } cases[] = {
      {dir / "new/deep/f.txt", "ciao\n", "scritto " + dir / "new/deep/f.txt" + " (5 caratteri)"},
      {dir / "accent", "\xC3\xA8", "scritto " + dir / "accent" + " (1 caratteri)"},
      {dir / "emoji", "\xF0\x9F\x98\x80!", "scritto " + dir / "emoji" + " (2 caratteri)"},
      {dir / "empty", "", "scritto " + dir / "empty" + " (0 caratteri)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(call("cowork_write", {{"path", c.path}, {"content", c.content}})), c.reply);
    EXPECT_EQ(read_file(c.path), c.content);
  }
  // An existing file is emptied first: nothing of a longer old text stays.
  write_file(dir / "old", "a much longer old text");
  ASSERT_TRUE(call("cowork_write", {{"path", dir / "old"}, {"content", "new"}}));
  EXPECT_EQ(read_file(dir / "old"), "new");
}

TEST(CoworkWrite, RelativePathsAreTheProcesssOwn) {
  TempDir dir;
  InFolder in(dir.path());
  EXPECT_EQ(reply_text(call("cowork_write", {{"path", "sub/rel.txt"}, {"content", "x"}})),
            "scritto sub/rel.txt (1 caratteri)");
  EXPECT_EQ(read_file(dir / "sub/rel.txt"), "x");
  // A tilde is an ordinary character, not the home folder.
  ASSERT_TRUE(call("cowork_write", {{"path", "~/t"}, {"content", "y"}}));
  EXPECT_EQ(read_file(dir / "~/t"), "y");
}

TEST(CoworkWrite, FailsWithTheSystemsText) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir / "file/sub/f", "Not a directory (os error 20)"},
      {dir / "folder", "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
      {dir / std::string("n\0ul", 4), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(call("cowork_write", {{"path", c.path}, {"content", "x"}})), c.error) << c.path;
  }
}

TEST(CoworkList, SortsBytewiseAndMarksFolders) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  write_file(dir / "a.txt", "");
  write_file(dir / "B", "");
  write_file(dir / ".hidden", "");
  EXPECT_EQ(reply_text(call("cowork_list", {{"path", dir.path()}})), ".hidden\nB\na.txt\na/");

  // A link to a folder is listed as what it is, a link; a name that is not UTF-8 is decoded lossily.
  TempDir other;
  std::filesystem::create_directory(other / "real");
  std::filesystem::create_directory_symlink(other / "real", other / "link");
  write_file(other / "caf\xE9", "");
  EXPECT_EQ(reply_text(call("cowork_list", {{"path", other.path()}})), "caf\xEF\xBF\xBD\nlink\nreal/");

  TempDir empty;
  EXPECT_EQ(reply_text(call("cowork_list", {{"path", empty.path()}})), "");
}

TEST(CoworkList, FailsWithTheSystemsText) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(error_text(call("cowork_list", {{"path", dir / "file"}})), "Not a directory (os error 20)");
  EXPECT_EQ(error_text(call("cowork_list", {{"path", dir / "missing"}})), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessary::bridge
