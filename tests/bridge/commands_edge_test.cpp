// The edge archive store (edge_save, edge_load) through the dispatcher, in the data
// folder the context names. Every test's context names a scratch folder: the real
// one is never touched (the rule that finds it is tested with the layer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/commands.hpp"
#include "bridge/commands/edge.hpp"
#include "commands_support.hpp"

namespace tessary::bridge {
namespace {

using namespace testing;

// 64 MiB, that is 67,108,864 bytes: SizeLimitIsJudgedFirst shows a save of exactly this many bytes
// is stored and one byte more is refused.
constexpr std::size_t LIMIT = 64 * 1024 * 1024;
// Both edge_save and edge_load give this exact error text for a name outside the rule, so the
// tests compare against it literally.
const std::string BAD_NAME = "nome archivio non valido";

// Each test gets its own TempDir, and the context's data_folder callback points into it, so
// archives land under data_/app.tessary.test/edge and nothing outside the scratch folder is
// written.
class EdgeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.bundle_id = "app.tessary.test";
    // The lambda captures this and builds the path at each call, so ctx_ is only usable while the
    // fixture that owns data_ is alive.
    ctx_.data_folder = [this] { return data_ / "app.tessary.test"; };
  }
  std::string folder() const { return data_ / "app.tessary.test/edge"; }
  // Archives are stored as name plus ".json" in the edge subfolder; the tests read and write these
  // paths directly to check what the commands did.
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name) + ".json"; }
  // Both helpers go through call and the dispatcher, so argument decoding from the JSON object is
  // exercised along with the store.
  CommandResult save(const std::string& name, const std::string& data) {
    return call("edge_save", {{"name", name}, {"data", data}}, ctx_);
  }
  CommandResult load(const std::string& name) { return call("edge_load", {{"name", name}}, ctx_); }

  TempDir data_;
  CommandContext ctx_;
};

// Going by these cases, a name is 1 to 64 ASCII letters, digits, hyphens or underscores; 65
// characters, the empty name, a dot, a slash, a space, a non-ASCII letter and ".." are all
// refused.
TEST_F(EdgeStore, NamesFollowTheRule) {
  for (const std::string& name : {std::string("rag-index"), std::string("work-memory"),
                                  std::string("distilled-dataset"), std::string("A_z-09"), std::string(64, 'n')}) {
    EXPECT_TRUE(save(name, "{}").has_value()) << name;
    EXPECT_EQ(reply_text(load(name)), "{}") << name;
  }
  // The folder is removed first so the last check can show that no refused save or load creates
  // it, unlike a load of a valid missing name, which does.
  std::filesystem::remove_all(folder());
  for (const std::string& name : {std::string(65, 'n'), std::string(), std::string("a.b"), std::string("a/b"),
                                  std::string("a b"), std::string("caff\xC3\xA8"), std::string("..")}) {
    EXPECT_EQ(error_text(save(name, "{}")), BAD_NAME) << name;
    EXPECT_EQ(error_text(load(name)), BAD_NAME) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(folder())) << "a refused name creates nothing";
}

TEST_F(EdgeStore, StoresTextByteForByteWithOwnerOnlyPermissions) {
  // A tab, CRLF, non-JSON text and a four-byte character show the data is neither parsed nor
  // newline-translated.
  const std::string text = "non \xC3\xA8 JSON\n\t{\"a\": [1, 2]}\r\n\xF0\x9F\x98\x80";
  std::filesystem::create_directories(folder());
  // A previous file with mode 0644 makes the mode check show that save sets 0600 rather than
  // keeping the old permissions.
  write_file(file("work-memory"), "old");
  ::chmod(file("work-memory").c_str(), 0644);

  ASSERT_TRUE(save("work-memory", text).has_value());
  // A successful save replies JSON null, and saving over an existing archive is not an error.
  EXPECT_TRUE(save("work-memory", text)->is_null());
  EXPECT_EQ(read_file(file("work-memory")), text);
  EXPECT_EQ(reply_text(load("work-memory")), text);
  struct stat st;
  ASSERT_EQ(::stat(file("work-memory").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The empty text is stored as an empty file and reads back as empty.
  ASSERT_TRUE(save("empty", "").has_value());
  EXPECT_TRUE(std::filesystem::exists(file("empty")));
  EXPECT_EQ(std::filesystem::file_size(file("empty")), 0u);
  EXPECT_EQ(reply_text(load("empty")), "");
}

// A missing archive is not an error: load replies with empty text and creates the edge folder as a
// side effect.
TEST_F(EdgeStore, LoadingAMissingArchiveGivesEmptyTextAndMakesTheFolder) {
  EXPECT_EQ(reply_text(load("rag-index")), "");
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

// The second over-limit save uses an invalid name yet still gets the size error, so size is
// checked before the name.
TEST_F(EdgeStore, SizeLimitIsJudgedFirst) {
  std::string exact(LIMIT, 'x');
  ASSERT_TRUE(save("rag-index", exact).has_value());
  EXPECT_EQ(std::filesystem::file_size(file("rag-index")), LIMIT);

  std::string over(LIMIT + 1, 'y');
  EXPECT_EQ(error_text(save("rag-index", over)), "archivio edge troppo grande");
  EXPECT_EQ(error_text(save("bad.name", over)), "archivio edge troppo grande");
  // Compared with == inside EXPECT_TRUE so that a failure does not print two 64 MiB strings.
  EXPECT_TRUE(reply_text(load("rag-index")) == exact) << "the stored archive is untouched";
}

// A directory where the archive should be loads as empty text, like a missing archive, but a save
// fails with the system's EISDIR text and leaves the directory in place.
TEST_F(EdgeStore, AFolderInPlaceOfTheArchive) {
  std::filesystem::create_directories(file("rag-index"));
  EXPECT_EQ(reply_text(load("rag-index")), "");
  EXPECT_EQ(error_text(save("rag-index", "{}")), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file("rag-index")));
}

// The Latin-1 byte E9 is not replaced on load: the whole load fails with the decoder's message.
TEST_F(EdgeStore, AnArchiveThatIsNotUtf8FailsToLoad) {
  std::filesystem::create_directories(folder());
  write_file(file("rag-index"), "{\"t\": \"caf\xE9\"}");
  EXPECT_EQ(error_text(load("rag-index")), "stream did not contain valid UTF-8");
}

// If the save wrote straight into the archive, the killed child would leave it cut short; finding
// the previous text afterwards shows the old file is only replaced once the new one is complete.
TEST_F(EdgeStore, AnInterruptedSaveLeavesThePreviousArchiveWhole) {
  const std::string previous = "{\"previous\": true}";
  ASSERT_TRUE(save("rag-index", previous).has_value());

  // The child is killed part-way through writing: past 1 MiB the system sends it
  // SIGXFSZ, whose default action ends the process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The 1 MiB file-size limit, soft and hard, is far below the 16 MiB written; a core limit of
    // zero keeps the killed child from leaving a core file.
    rlimit limit{1 << 20, 1 << 20}, no_core{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    // edge_save is called directly, without the dispatcher; _exit is reached only if the save
    // returns, which the status check then reports as a failure.
    edge_save(ctx_, "rag-index", std::string(16 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Any other outcome, such as a normal exit, means the save was never cut short, so the later
  // checks would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the save was not interrupted";

  EXPECT_EQ(reply_text(load("rag-index")), previous);
  // A later save goes through as usual.
  ASSERT_TRUE(save("rag-index", "{}").has_value());
  EXPECT_EQ(reply_text(load("rag-index")), "{}");
}

TEST_F(EdgeStore, AnArchiveThatIsALinkIsSavedThroughToItsTarget) {
  namespace sfs = std::filesystem;
  TempDir elsewhere;
  sfs::create_directories(folder());
  sfs::create_directories(elsewhere / "deep");
  // A relative link resolves against the link's own folder, so edge/../shared.json is the
  // shared.json beside the edge folder.
  struct Case {
    const char* what;
    std::string link_to;  // what the archive's link names
    std::string target;   // the file the save must land in
  } cases[] = {
      {"an absolute link", elsewhere / "a.json", elsewhere / "a.json"},
      {"a relative link", "../shared.json", data_ / "app.tessary.test/shared.json"},
      {"a link to a link", elsewhere / "hop.json", elsewhere / "deep/b.json"},
      {"a link whose target is not there yet", elsewhere / "new.json", elsewhere / "new.json"},
  };
  // The third case's link goes through hop.json, which must exist before the loop and points on to
  // deep/b.json.
  sfs::create_symlink(elsewhere / "deep/b.json", elsewhere / "hop.json");
  for (const auto& c : cases) {
    sfs::remove(file("rag-index"));
    // Every target except the missing one is filled with "stale" first, so the read that follows
    // proves the save overwrote it.
    if (std::string(c.what) != "a link whose target is not there yet") write_file(c.target, "stale");
    sfs::create_symlink(c.link_to, file("rag-index"));

    ASSERT_TRUE(save("rag-index", "{\"fresh\": 1}").has_value()) << c.what;
    // The link is neither replaced by a regular file nor pointed elsewhere.
    EXPECT_TRUE(sfs::is_symlink(file("rag-index"))) << c.what << ": the link stays";
    EXPECT_EQ(sfs::read_symlink(file("rag-index")).string(), c.link_to) << c.what;
    EXPECT_EQ(read_file(c.target), "{\"fresh\": 1}") << c.what;
    EXPECT_EQ(reply_text(load("rag-index")), "{\"fresh\": 1}") << c.what;
    // Atomically, as for a plain archive: no temporary file is left beside either.
    for (const auto& dir : {sfs::path(folder()), sfs::path(c.target).parent_path()})
      for (const auto& entry : sfs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  // A loop of links is the system's own refusal, and nothing is written.
  sfs::remove(file("rag-index"));
  // The link names its own file relative to the edge folder, so resolving it never ends and the
  // system returns ELOOP.
  sfs::create_symlink("rag-index.json", file("rag-index"));
  EXPECT_EQ(error_text(save("rag-index", "{}")), "Too many levels of symbolic links (os error 40)");
}

// Without the fixture, this checks the full path from a context's data folder to the stored file.
TEST(EdgeDataFolder, ArchivesLiveInTheContextsDataFolder) {
  TempDir data;
  CommandContext ctx;
  ctx.bundle_id = "app.tessary.test";
  ctx.data_folder = [&] { return data / "app.tessary.test"; };
  ASSERT_TRUE(call("edge_save", {{"name", "distilled-dataset"}, {"data", "[]"}}, ctx).has_value());
  EXPECT_EQ(read_file(data / "app.tessary.test/edge/distilled-dataset.json"), "[]");

  // A data folder that cannot be found fails the call with its reason, as does a
  // context that names none.
  ctx.data_folder = [] { return std::expected<std::string, std::string>(std::unexpect, "unknown path"); };
  // The data_folder callback's error string becomes the call's error text unchanged.
  EXPECT_EQ(error_text(call("edge_save", {{"name", "distilled-dataset"}, {"data", "[]"}}, ctx)), "unknown path");
  EXPECT_EQ(error_text(call("edge_load", {{"name", "distilled-dataset"}}, CommandContext{})), "unknown path");
}

}  // namespace
}  // namespace tessary::bridge
