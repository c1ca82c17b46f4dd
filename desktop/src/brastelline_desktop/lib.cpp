/*
 * Ignores the command line, writes one notice to stderr and returns failure code 1.
 */
#include "brastelline_desktop/lib.hpp"

#include <cstdio>

namespace brastelline_desktop {

int run_program(int /*argc*/, char** /*argv*/) {
  std::fputs("brastelline_desktop: the shell is not built yet\n", stderr);
  return 1;
}

}  // namespace brastelline_desktop
