#pragma once
// A service program started as it is really started: its own process, arguments on
// the command line, the address it listens on read from its first output line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tessary::cloud_test {

class Process {
 public:
  Process(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + binary);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[512] = {};
    if (!fgets(line, sizeof line, in)) {
      fclose(in);
      stop(SIGKILL);
      throw std::runtime_error(binary + " printed no address");
    }
    fclose(in);
    std::smatch m;
    std::string text = line;
    if (!std::regex_search(text, m, std::regex(":(\\d+)\\s*$"))) throw std::runtime_error("no port in " + text);
    port_ = std::stoi(m[1]);
  }
  ~Process() { stop(SIGTERM); }

  int port() const { return port_; }

  // Sends the signal and waits for the end; returns the wait status.
  int stop(int signal) {
    if (pid_ <= 0) return 0;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tessary::cloud_test
