#include "install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tessary::platform::updater {
namespace {

std::string os_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

struct Launch {
  std::filesystem::path exe;
  std::vector<std::string> args;
};

const Launch& launch() {
  static const Launch value = [] {
    Launch l;
    std::error_code ec;
    l.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0; start < all.size();) {
      auto end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      l.args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    if (l.args.empty()) l.args.push_back(l.exe.string());
    return l;
  }();
  return value;
}

}  // namespace

const std::filesystem::path& installed_executable() { return launch().exe; }
const std::vector<std::string>& launch_arguments() { return launch().args; }

std::expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view image) {
  if (target.empty() || !target.has_filename()) return std::unexpected("no installed executable to replace");
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();

  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(target.string() + " is not a regular file");
    mode = st.st_mode & 0777;
  }

  std::string temp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot create a file beside " + target.string(), errno));

  auto fail = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(what, err));
  };
  for (std::size_t done = 0; done < image.size();) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the update");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("cannot set the update's permissions");
  if (::fsync(fd) != 0) return fail("cannot flush the update to disk");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error("cannot write the update", err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error("cannot replace " + target.string(), err));
  }
  // The rename itself reaches the disk with the folder's entry.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> spawn_after_exit(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::string path = program.string();
  std::vector<std::string> owned = args.empty() ? std::vector<std::string>{path} : args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child waits for end-of-file on this pipe. Its write end stays open in this
  // process only (close-on-exec keeps it out of every other program started
  // meanwhile), so end-of-file means this process is gone.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("cannot restart", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(os_error("cannot restart", err));
  }
  if (pid == 0) {
    // Hold nothing of the old process while waiting: only the standard three and the
    // read end of the pipe stay open.
    int rfd = fds[0];
    if (rfd > 3) ::close_range(3, rfd - 1, 0);
    ::close_range(rfd + 1, ~0U, 0);
    char byte;
    for (;;) {
      ssize_t n = ::read(rfd, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(rfd);
    // Start clean: the default signal mask and dispositions.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  // fds[1] is left open on purpose until this process ends.
  return {};
}

}  // namespace tessary::platform::updater
