#pragma once
// Runs one outside program for the shell, AppleScript and screen-reading commands.
#include <expected>
#include <string>
#include <vector>

#include "bridge/text.hpp"

namespace tessary::bridge::process {

struct Outcome {
  text::TextCapture out;
  text::TextCapture err;
  int exit_code = 0;  // -1 when a signal ended the process
};

// Runs `program` (found through PATH) with `args` passed apart, standard input
// empty, both outputs read at the same time into the given captures (decoded
// lossily), no time limit. Returns once the process has ended and both outputs are
// closed. Fails with "nul byte found in provided data" for a NUL in the program or
// an argument, or with the system's text when the process cannot be started.
std::expected<Outcome, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                        text::TextCapture out, text::TextCapture err);

}  // namespace tessary::bridge::process
