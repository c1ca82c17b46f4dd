#pragma once
// Start with the system on a Linux desktop: an XDG autostart entry
// ("<folder>/<app id>.desktop") that runs the program with its arguments.

#include <string>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::platform {

// The folder of autostart entries: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string default_autostart_dir();
// The text of the entry.
std::string autostart_entry(const std::string& app_name, const std::string& executable,
                            const std::vector<std::string>& args);
// Writes the entry (enabled) or removes it; a missing entry is already off.
core_wasm::Result<void> write_autostart(const std::string& folder, const std::string& app_id,
                                        const std::string& app_name, const std::string& executable,
                                        const std::vector<std::string>& args, bool enabled);
bool autostart_present(const std::string& folder, const std::string& app_id);
// The path of the running program.
std::string running_executable();

}  // namespace brastelline_desktop::platform
