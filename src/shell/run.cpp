#include "run.hpp"

#include <cstdlib>
#include <cstdio>

namespace tessary::shell {

[[noreturn]] void run(int, char**) {
  std::fputs("Tessary: start-up not wired yet\n", stderr);
  std::exit(1);
}

}  // namespace tessary::shell
