// The program's entry: the supervisor, with none of the shell's libraries
// loaded; the player process (supervised, or this one when no child can be
// started) loads the player module and runs it.
#include "brastelline_desktop/platform/player_module.hpp"
#include "brastelline_desktop/process/supervisor.hpp"

int main(int argc, char** argv) {
  namespace supervisor = brastelline_desktop::supervisor;
  if (supervisor::should_supervise())
    if (auto code = supervisor::run_supervisor(argc, argv)) return *code;
  return brastelline_desktop::run_player_module(argc, argv);
}
