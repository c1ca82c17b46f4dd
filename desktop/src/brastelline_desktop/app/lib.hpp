#pragma once
// The player's start, called by the player module's entry.

#include <memory>
#include <optional>

#include "brastelline_desktop/platform/platform.hpp"
#include "brastelline_desktop/host/shared.hpp"

namespace brastelline_desktop {

// The player process: assembles and runs the desktop application until it
// ends (the player module's entry).
int run(int argc, char** argv);

// The program's end once its loop has ended with `code`: the player's
// runtime stops, then what it carried out, the delayed steps of the commands,
// the shell's tasks and a save of the pairing record under way end, and the
// files written behind reach the disk, each wait within what is left of the
// end's time (one deadline, from the moment the end began). A quit asked
// during a restart's own end turns the restart's code into 0. Answers the
// code to end with; when something did not end, ends the process itself,
// without the clean-up at exit.
int end_program(const std::shared_ptr<Shared>& state, int code);

// The pages' own event commands (listen, unlisten, emit) for the player's windows.
platform::Grant event_grant();

// Another copy was started: the setup window, else the player window, is
// shown and focused.
void on_second_instance(platform::Platform& app);
// Whether an exit request is held back: the user closed the last window of a
// paired screen whose player window exists. Requests with a code always proceed.
bool on_exit_requested(platform::Platform& app, const std::shared_ptr<Shared>& shared, std::optional<int> code);

}  // namespace brastelline_desktop
