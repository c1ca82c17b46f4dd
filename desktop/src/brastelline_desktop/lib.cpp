#include "brastelline_desktop/lib.hpp"

#include <cstdio>

#include "brastelline_desktop/supervisor.hpp"

namespace brastelline_desktop {

int run(int /*argc*/, char** /*argv*/) {
  std::fputs("brastelline_desktop: the player is not built yet\n", stderr);
  return 1;
}

int run_program(int argc, char** argv) {
  // Unless supervised, this process is the supervisor; when it cannot start a
  // child at all, it becomes the player itself.
  if (supervisor::should_supervise() && supervisor::run_supervisor(argc, argv)) return 0;
  return run(argc, argv);
}

}  // namespace brastelline_desktop
