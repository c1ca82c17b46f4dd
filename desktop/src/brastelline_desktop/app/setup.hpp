#pragma once
// The set-up step: decides the data and logs folders, installs the log
// writer, builds the shell's shared state, starts the background jobs and
// either starts the player (a paired screen) or shows the setup window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/host/host.hpp"
#include "brastelline_desktop/platform/folders.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

namespace audio {
struct AudioHandle;
}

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

// Opens the logs folder's "player.log" of this data folder (only this user
// may read it) as the log at the level BX_LOG names; the records held since
// the start reach it first.
void install_player_log(const std::filesystem::path& data_dir);

}  // namespace brastelline_desktop
