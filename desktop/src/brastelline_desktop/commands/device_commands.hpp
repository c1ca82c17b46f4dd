#pragma once
// The service's device commands that the desktop carries out: move, reboot,
// unpair, screenshot, upload_logs, restart_app, update_shell. Each answers one sentence
// with whether it was carried out, or a file to upload; none fails.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brastelline_desktop/host/host.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

// How a program the shell waited for ended.
struct ProgramExit {
  bool success = false;
  std::string text;  // "exit code: 1", "signal: 9"
};

// The system programs the device commands run.
struct SystemActions {
  // Runs the program (found on PATH) with the arguments and waits for it; the
  // start's error text when it could not be started.
  std::function<core_wasm::Result<ProgramExit>(const std::vector<std::string>& argv)> run_and_wait;
  // Starts the delayed application restart (the lifecycle's spawn_restart_later).
  std::function<void(const App&, const std::shared_ptr<Shared>&)> restart_app;
};
// Replaces them (tests); empty members restore the computer's own.
void set_system_actions(SystemActions actions);
// The computer's own: posix_spawnp and waitpid.
core_wasm::Result<ProgramExit> run_program_and_wait(const std::vector<std::string>& argv);
// Starts a program without waiting for it (its end is collected by a thread).
core_wasm::Result<void> start_program(const std::vector<std::string>& argv);

// The reboot command line: fixed, never built from the command's arguments.
inline const std::vector<std::string> reboot_command = {"systemctl", "reboot"};
// The largest log text sent (7 MiB).
inline constexpr std::size_t max_log_upload = 7'340'032;

// The outcome for a kind; Unsupported for the kinds the desktop does not carry out.
bx_player::runtime::CommandOutcome device_command(const App& app, const std::shared_ptr<Shared>& shared,
                                                  const std::string& kind, const Json& command);

// The log text to upload: the header, then "player.log.1" and "player.log"
// (each left out when missing or not UTF-8), cut to its last 7 MiB at a
// character boundary.
std::string log_upload_text(const std::filesystem::path& logs);
// The JPEG of a picture, scaled so that its longer side is at most max_px.
core_wasm::Result<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> screenshot_jpeg(
    const platform::Image& image, std::uint32_t max_px);

}  // namespace brastelline_desktop
