#pragma once

namespace tessary::shell {

// The whole life of the process: describes the application to the platform layer,
// builds the configuration, runs the event loop and ends the process with its exit
// code. Never returns. argv carries only the test switch "--automation".
[[noreturn]] void run(int argc, char** argv);

}  // namespace tessary::shell
