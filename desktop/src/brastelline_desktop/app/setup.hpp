#pragma once
// The set-up step: decides the data and logs folders, installs the log
// writer, builds the shell's shared state, starts the background jobs and
// either starts the player (a paired screen) or shows the setup window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brastelline_desktop/app/host.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

namespace audio {
struct AudioHandle;
}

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

// Switches start with the system on or off (the entry passes "--autostarted");
// a failure is logged as a warning.
void apply_autostart(platform::Platform& app, bool enabled);

// What the set-up step needs beyond the platform; the program fills it with
// the real ones, tests with their own.
struct SetupServices {
  // Boots the player runtime; none: the runtime's own boot.
  decltype(Shared::boot_runtime) boot_runtime;
  // The primary monitor's size in physical pixels, when it can be read.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> monitor_size;
  // Keeps the computer awake and the display on for the life of the process.
  std::function<void()> keep_awake;
  // Starts the network watcher (a thread of its own) and the bundle watch.
  bool start_watchers = true;
  // Starts the audio thread on the default sound output.
  bool start_audio = true;
  // An audio thread already started (the program starts it beside the
  // display's set-up, which takes longer than opening the output): used
  // instead of one started here.
  std::shared_ptr<audio::AudioHandle> audio;
};

// The set-up step. The shared state on success; an error stops the program.
core_wasm::Result<std::shared_ptr<Shared>> setup_app(const App& app, SetupServices services);

}  // namespace brastelline_desktop
