#pragma once
// A loopback service program started as it is really started, for tests and
// benchmarks: its own process, its arguments on the command line, optional extra
// environment entries, its standard error optionally appended to a file. The port
// is read from its first output line ("... listening on <url>:<port>"); a program
// that ends or prints something else first is an error naming that line. The
// object stops the program when it goes: SIGTERM, then SIGKILL after a moment, so
// a program that ignores SIGTERM never hangs a suite (callers that must see a
// clean stop ask `stop_gently` themselves).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessary::test_support {

struct ServiceLaunch {
  std::string binary;
  std::vector<std::string> args;
  // "NAME=value" entries added to this process's environment.
  std::vector<std::string> extra_env = {};
  // Where standard error goes (appended); empty keeps this process's.
  std::string stderr_path = {};
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceLaunch launch) : stderr_path_(launch.stderr_path) {
    std::vector<std::string> args = std::move(launch.args);
    args.insert(args.begin(), launch.binary);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!stderr_path_.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), launch.extra_env.begin(), launch.extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, launch.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + launch.binary);
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto colon = line.rfind(':');
    const bool numeric = colon != std::string::npos && colon + 1 < line.size() &&
                         line.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (line.find("listening on") == std::string::npos || !numeric) {
      stop(SIGKILL);
      throw std::runtime_error("service did not start: " + line + stderr_text());
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~ServiceProcess() { stop_gently(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }

  // What the program wrote to its standard error file so far ("" without one).
  std::string stderr_text() const {
    if (stderr_path_.empty()) return {};
    std::ifstream in(stderr_path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Sends the signal and waits for the end; returns the wait status.
  int stop(int signal) {
    if (pid_ <= 0) return 0;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // SIGTERM, and the end within five seconds; false when it had to be killed.
  // True when it was not running any more.
  bool stop_gently() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) != 0;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string stderr_path_;
};

}  // namespace tessary::test_support
