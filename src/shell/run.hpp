#pragma once
#include <span>

#include "tessary/settings.hpp"

namespace tessary::shell {

// What the command line asks for. Its only switch, "--automation" (a WebDriver
// session may drive the windows), is honoured by a test build alone: any other
// build ignores it, as it ignores every other argument.
struct Options {
  bool automation = false;
};
Options parse_options(std::span<char* const> args, bool test_build = settings::test_seams);

// The whole life of the process: describes the application to the platform layer,
// builds the configuration, runs the event loop and ends the process with its exit
// code. Never returns. argv: see parse_options.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tessary::shell
