#include "bridge/commands/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "bridge/command.hpp"

extern char** environ;

namespace tessary::bridge::process {
namespace {

constexpr std::size_t CHUNK = 1024 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  // A larger pipe means fewer round trips for a process that prints a lot; the
  // system may refuse, and the default size then serves.
  ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(CHUNK));
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return p;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// One output stream being read: its pipe end, decoder and capture.
struct Stream {
  Fd& fd;
  text::Utf8Decoder decoder;
  text::TextCapture& capture;
  bool open = true;

  // Reads what is there; false once the stream has ended.
  bool pull(char* buf) {
    ssize_t n = ::read(fd.get(), buf, CHUNK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    auto sink = [this](std::string_view piece) { capture.append(piece); };
    if (n <= 0) {  // end of output, or a read error that ends it just the same
      decoder.finish(sink);
      fd.reset();
      open = false;
      return false;
    }
    decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), sink);
    return true;
  }
};

}  // namespace

std::expected<Outcome, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                        text::TextCapture out, text::TextCapture err) {
  if (program.find('\0') != std::string::npos) return std::unexpected(std::string(kArgumentNulText));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string(kArgumentNulText));
  }

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
  // The child starts with default signal handling and nothing blocked, whatever
  // the application itself ignores (SIGPIPE, for one).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (rc != 0) return std::unexpected(system_error_text(rc));

  Outcome outcome{std::move(out), std::move(err), 0};
  // Both outputs are drained together, so a process that fills one pipe never
  // waits on us while we wait on the other.
  Stream streams[2] = {{out_pipe->read, {}, outcome.out}, {err_pipe->read, {}, outcome.err}};
  auto buf = std::make_unique<char[]>(CHUNK);
  while (streams[0].open || streams[1].open) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (!s.open) continue;
      fds[count] = {s.fd.get(), POLLIN, 0};
      which[count++] = &s;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents != 0) which[k]->pull(buf.get());
    }
  }
  for (auto& s : streams) {
    if (s.open) s.fd.reset();
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.exit_code = -1;
  }
  return outcome;
}

}  // namespace tessary::bridge::process
