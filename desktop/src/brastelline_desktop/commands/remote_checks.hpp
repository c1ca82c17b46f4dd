#pragma once
// Sets up the channel test and the live monitor in the shell's state: their
// off-screen pages, timers on the shell's task runtime, the probe's HTTP
// client and the window capture.

#include <memory>

#include "brastelline_desktop/platform/platform.hpp"

namespace brastelline_desktop {

struct Shared;

void install_remote_checks(const std::shared_ptr<platform::Platform>& app, const std::shared_ptr<Shared>& shared);

}  // namespace brastelline_desktop
