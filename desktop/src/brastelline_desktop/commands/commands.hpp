#pragma once
// The page commands: the dispatcher that matches a page call's name, reads its
// arguments and runs its body; the grants that say which window may call
// which command; and the bodies of the player window's commands and of the
// setup window's commands (state, flags, unpairing, reconnecting, closing,
// quitting, pairing, the server and its environment, showing the player,
// the logs folder, the problem report, the menu action, the settings).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastelline_desktop/host/host.hpp"

namespace brastelline_desktop {

// The grant rows of the shell's commands (setup, player, zones) with the
// platform's own event commands each row may use.
std::vector<platform::Grant> command_grants();
// Whether a name is one of the shell's commands.
bool is_command(std::string_view name);

// Takes one page call; true when its name is one of the shell's commands
// (the reply is then answered, with the body's answer or an argument error).
bool invoke_handler(const App& app, const std::shared_ptr<Shared>& shared, platform::PageCall call);
// The handler to install; looks the shared state up for every call (a call
// before the state exists is answered with an error).
platform::CommandHandler make_command_handler(App app, std::function<std::shared_ptr<Shared>()> shared);

// ---- bodies (also called by the menu and the tests)

// The environment switch check ({"kind": "same" | "bad_local" | "confirm", ...}).
core_wasm::Result<Json> environment_plan(Shared& shared, const std::string& environment,
                                         const std::optional<std::string>& local);
// The switch: stops the player and forgets the old server's pairing when the address changes.
core_wasm::Result<Json> switch_environment(const App& app, const std::shared_ptr<Shared>& shared,
                                           const std::string& environment, const std::optional<std::string>& local);
// The unpair steps of the setup page (no setup window shown).
void unpair_steps(const App& app, Shared& shared);

// The problem report: the header, the ten entries and the last 80 log lines.
std::string problem_report_text(const std::vector<std::pair<std::string, std::string>>& entries,
                                std::string_view log_text);
std::string setup_diagnostics(Shared& shared);

// The setup page's save of a sensed target's area: hands it to the running
// player and waits for its answer at most `limit`; the answer, or the
// player's refusal, or the text of no player, a stopped player or no answer in time.
core_wasm::Result<Json> sensor_mode_calibrate_save(Shared& shared, const std::string& target, const Json& corners,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// The folder opener of setup_open_logs (the computer's file browser; tests replace it).
void set_folder_opener(std::function<core_wasm::Result<void>(const std::filesystem::path&)> opener);

}  // namespace brastelline_desktop
