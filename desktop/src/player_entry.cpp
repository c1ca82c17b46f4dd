// The player module's entry, which the program's entry calls in the player
// process (see brastelline_desktop/platform/player_module.hpp).
#include "brastelline_desktop/app/lib.hpp"

extern "C" __attribute__((visibility("default"))) int brastelline_desktop_player_main(int argc, char** argv) {
  return brastelline_desktop::run(argc, argv);
}
