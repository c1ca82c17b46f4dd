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

// The pages' own event commands (listen, unlisten, emit) for the player's windows.
platform::Grant event_grant();

// Another copy was started: the setup window, else the player window, is
// shown and focused.
void on_second_instance(platform::Platform& app);
// Whether an exit request is held back: the user closed the last window of a
// paired screen whose player window exists. Requests with a code always proceed.
bool on_exit_requested(platform::Platform& app, const std::shared_ptr<Shared>& shared, std::optional<int> code);

}  // namespace brastelline_desktop
