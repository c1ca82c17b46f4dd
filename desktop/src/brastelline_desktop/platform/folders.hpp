#pragma once
// The shell's data and logs folders.

#include <filesystem>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

// The data folder: BX_DATA_DIR unchanged, else the user's application-data
// folder joined with the application identifier, else a private folder
// "brastelline-player" under the temporary folder (refused when it belongs to
// another user or is open to others).
core_wasm::Result<std::filesystem::path> resolve_data_dir();
// The logs folder: "logs" in BX_DATA_DIR when set; else the user's local
// state folder joined with the application identifier and "logs"; else
// "logs" in the data folder.
std::filesystem::path resolve_logs_dir(const std::filesystem::path& data_dir);

// The process-wide logs folder, set once by the set-up step; empty before.
std::filesystem::path logs_dir();
// Sets it; only the first call takes effect.
void set_logs_dir(const std::filesystem::path& dir);

}  // namespace brastelline_desktop
