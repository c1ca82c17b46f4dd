#pragma once
// The setup window's state document: the pairing record, the shell's state,
// the player's last link status, the pairing progress, the displays and the
// versions, with the screen the page shows (the setup stage) and its colour.

#include <cstdint>
#include <functional>
#include <string_view>

#include "brastelline_desktop/host/host.hpp"
#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/store/store.hpp"

namespace brastelline_desktop {

// The platform word pages and reports carry.
inline constexpr std::string_view platform_tag = "desktop-linux";
// The local server address offered before one was stored.
inline constexpr std::string_view default_local_url = "http://localhost:5173";

enum class SetupStage : std::uint8_t {
  ready_to_pair = 0,
  playing = 1,
  offline = 2,
  waiting_for_network = 3,
  cannot_connect = 4,
  revoked = 5,
};
std::string_view setup_stage_text(SetupStage stage);
// "off", "live" or "warn".
std::string_view setup_stage_dot(SetupStage stage);
// The screen to show: the first rule that applies (not paired; revoked phase;
// no network; cannot connect; waiting for a bundle; no status; offline mode; playing).
SetupStage derive_setup_stage(const Json& status, bool paired, bool waiting_bundle, bool network_up);

// The pairing state as the page reads it: tagged by "state", the poll secret
// never written, with "seconds_left" (whole seconds to the code's end while
// waiting, else 0).
Json pairing_state_json(const bx_player::api::PairingState& state, std::int64_t now_ms);

// The environment of a pairing record: the stored one, else the one its address implies.
bx_player::store::Environment current_environment(const bx_player::store::ShellConfig& config);
// "Production", "Dev" or "Local".
std::string_view environment_label(bx_player::store::Environment environment);
// Pairing over plain http sends the player key in clear: the setup window
// says so (member "server_warning") unless the server is a local one.
inline constexpr std::string_view plain_http_warning =
    "This server is reached over plain http: the player key travels unencrypted. Use https unless the server is on "
    "this network.";
std::optional<std::string> server_warning(const bx_player::store::ShellConfig& config);
// The "environment" member of the setup state.
Json environment_json(const bx_player::store::ShellConfig& config);

// Whether the computer has a usable IPv4 address (not 127.x, not 169.254.x).
bool network_up();

// Switches start with the system on or off (the entry passes "--autostarted");
// a failure is logged as a warning.
void apply_autostart(platform::Platform& app, bool enabled);
// Replaces the network test (tests); none restores the computer's own.
void set_network_probe(std::function<bool()> probe);

// The version of the renderer in use: the stock one while it runs and is
// stored, else the current renderer's; none when neither is stored.
std::optional<std::string> renderer_in_use(const Shared& shared);

// Builds the setup state afresh. Never fails.
Json setup_state_json(platform::Platform& app, Shared& shared);
// Sends the setup state to the setup window as "bx-pair" (dropped when it is not open).
void publish_setup_state(platform::Platform& app, Shared& shared);

}  // namespace brastelline_desktop
