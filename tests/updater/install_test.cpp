/*
 * Tests the updater's install and relaunch steps on real files and processes. install_executable
 * must put new bytes in place while a descriptor already open on the old file still reads the old
 * bytes, keep the file mode, and leave no extra entry in the folder. A write that fails under a
 * file-size limit must report failure and leave the old file in place. spawn_after_exit must start
 * its program only once the calling process has ended, and no inherited descriptor may reach that
 * program.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include "platform/updater/install.hpp"
#include "support.hpp"

namespace tessary::platform::updater {
namespace {

using namespace updater_test;

// Counts the entries in `dir`; each ScratchDir starts empty, so 1 means only the executable is
// there.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Install, ReplacesTheExecutableWhileTheRunningImageStaysWhole) {
  ScratchDir dir;
  auto exe = dir.path / "doravel-workloft";
  write_file(exe, "old version");
  ::chmod(exe.c_str(), 0750);
  // What the running process holds: the old file, open.
  int running = ::open(exe.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  auto done = install_executable(exe, "new version, longer than the old");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(exe), "new version, longer than the old");
  struct stat st {};
  ::stat(exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(entries(dir.path), 1u) << "no temporary file is left beside it";

  char buf[64] = {};
  // 11 is the length of "old version". Reading the old bytes through the earlier descriptor shows
  // the new content went into a different file rather than over the old one.
  ASSERT_EQ(::pread(running, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "old version");
  ::close(running);
}

TEST(Install, AFailedWriteLeavesTheExecutableUntouched) {
  ScratchDir dir;
  auto exe = dir.path / "doravel-workloft";
  write_file(exe, "old version");

  // The disk "fills up" halfway through the new file: writes past 4 KiB fail.
  pid_t pid = ::fork();
  // The file-size limit and the ignored signal are set in a forked child, so they never reach the
  // test process.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ makes writes past 4096 bytes fail with an error instead of killing the
    // child; the 64 KiB payload is 16 times the limit.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto done = install_executable(exe, std::string(64 * 1024, 'x'));
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 1 means install_executable returned failure; a death by signal would already fail
  // WIFEXITED.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the failure is reported";
  EXPECT_EQ(read_file(exe), "old version");
  EXPECT_EQ(entries(dir.path), 1u) << "the partial file is removed";
}

TEST(Install, RefusesTargetsItCannotReplace) {
  ScratchDir dir;
  fs::create_directory(dir.path / "folder");
  // The targets are a path whose parent folder does not exist, an existing folder, and an empty
  // path.
  for (const auto& target : {dir.path / "missing" / "doravel-workloft", dir.path / "folder", fs::path()}) {
    EXPECT_FALSE(install_executable(target, "new")) << target;
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
  // The single entry is "folder"; a refused target creates nothing beside it.
  EXPECT_EQ(entries(dir.path), 1u);
}

TEST(Relaunch, StartsTheProgramOnlyAfterThisProcessHasEnded) {
  ScratchDir dir;
  auto marker = dir.path / "ended", report = dir.path / "report";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A descriptor without close-on-exec must not reach the new program.
    int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 42);
    // The script writes "after" only if the marker already exists and adds "leaked" if descriptor
    // 42 is open. With sh -c, the words after the script become $0 and $1, so a correct run writes
    // "after relaunched --flag".
    std::string script = "if [ -e '" + marker.string() + "' ]; then r=after; else r=before; fi; " +
                         "[ -e /proc/$$/fd/42 ] && r=\"$r leaked\"; echo \"$r $0 $1\" > '" + report.string() + "'";
    auto spawned = spawn_after_exit("/bin/sh", {"sh", "-c", script, "relaunched", "--flag"});
    if (!spawned) ::_exit(2);
    // The child waits 300 ms and then writes the marker just before exiting, so a program started
    // at once would find no marker and report "before".
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(marker, "");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Polls for up to 100 × 50 ms = 5 s, since the relaunched shell runs after the child is reaped.
  for (int i = 0; i < 100 && read_file(report).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(report), "after relaunched --flag\n");
}

}  // namespace
}  // namespace tessary::platform::updater
