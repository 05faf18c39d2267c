// cowork_bash with a gigabyte of output: time and peak memory of this process,
// beside the same command line run by the shell with its output thrown away.
// Prints figures only; nothing passes or fails on them.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/commands.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main() {
  using namespace tessary::bridge;
  const std::string produce = "head -c 1073741824 /dev/zero | tr '\\0' a";
  const std::string produce_err = "head -c 1073741824 /dev/zero | tr '\\0' e >&2; exit 1";

  // Baselines: the output thrown away, and the output read through one more pipe
  // (what capturing it costs at the least).
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(("sh -lc \"" + produce + " >/dev/null\"").c_str());
  double shell = seconds_since(start);
  start = std::chrono::steady_clock::now();
  rc |= std::system(("sh -lc \"" + produce + " | cat >/dev/null\"").c_str());
  double piped = seconds_since(start);
  if (rc != 0) std::fprintf(stderr, "baseline failed: %d\n", rc);

  double before = peak_mib();
  start = std::chrono::steady_clock::now();
  auto out = cowork_bash(CommandContext{}, produce);
  double ours = seconds_since(start);
  double peak_out = peak_mib();

  start = std::chrono::steady_clock::now();
  auto err = cowork_bash(CommandContext{}, produce_err);
  double ours_err = seconds_since(start);
  double peak_err = peak_mib();

  if (!out || !err) {
    std::fprintf(stderr, "cowork_bash failed\n");
    return 1;
  }
  std::printf("shell: to /dev/null %.2f s, through a pipe %.2f s\n", shell, piped);
  std::printf("cowork_bash, 1 GiB on stdout: %.2f s (ratio %.2f to /dev/null, %.2f to the pipe); reply %zu bytes\n",
              ours, ours / shell, ours / piped, out->get_ref<const std::string&>().size());
  std::printf("cowork_bash, 1 GiB on stderr: %.2f s (ratio %.2f to /dev/null, %.2f to the pipe); reply %zu bytes\n",
              ours_err, ours_err / shell, ours_err / piped, err->get_ref<const std::string&>().size());
  std::printf("peak memory: %.1f MiB before, %.1f MiB after stdout, %.1f MiB after stderr (goal: under 64 MiB)\n",
              before, peak_out, peak_err);
  return 0;
}
