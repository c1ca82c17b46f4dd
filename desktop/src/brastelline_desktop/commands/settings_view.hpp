#pragma once
// The desktop's side of the device settings: the settings view the setup page
// reads, its local changes, and applying the effective settings to the
// desktop (sound level, rotation, the screen-off overlay, the log level, the
// settings this desktop cannot honour, the restart flag, the setup window's
// orientation), with the screen-off schedule.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/host/host.hpp"
#include "bx_player/settings/settings.hpp"

namespace brastelline_desktop::settings {

using bx_player::settings::DeviceSettings;

// The web views of the player window that show pages with media.
inline constexpr std::string_view player_views[] = {"player", "player-zones"};

// The style text of a rotation (90/270: the page turned inside a swapped box;
// 180: turned; else empty).
std::string rotation_style(std::uint32_t rotation);
std::string rotation_script(std::uint32_t rotation);
// The gain of the pages: 0 when muted, else min(volume, 100) / 100.
double page_gain(const DeviceSettings& settings);
// The gain in shortest decimal form (1, 0.5, 0.07, 0).
std::string gain_text(double gain);
// Sets every media element to its first volume times the page's current gain;
// media added later are set with the gain in force when they appear.
std::string volume_script(double gain);
extern const std::string_view overlay_script;
extern const std::string_view removal_script;

// The settings view: "failed", "local", "locked", "mount_css", "settings", "version".
Json settings_view(Shared& shared);
// A local change from the setup page: the view, with "refused" listing the
// changed keys whose values their rules refused; or an error sentence.
core_wasm::Result<Json> set_local(Shared& shared, const Json& patch, bool keep_local);
Json clear_local(Shared& shared, const std::string& key);

// Whether the screen-off schedule has the display off now.
bool display_off();
// The check of the screen-off schedule at a moment (Unix ms), in the venue's zone.
void apply_power_window_at(platform::Platform& app, Shared& shared, const DeviceSettings& settings,
                           std::int64_t now_ms);
void apply_power_window(platform::Platform& app, Shared& shared, const DeviceSettings& settings);
// Every 30 s, the check with the effective settings. Never returns.
[[noreturn]] void power_window_loop(App app, std::shared_ptr<Shared> shared);

// Rotation, volume and (while the display is off) the overlay in every player view.
void apply_display_overlay(platform::Platform& app, const DeviceSettings& settings);
// The apply step, run for every change of the effective settings.
void apply(platform::Platform& app, Shared& shared, const DeviceSettings& settings);
// Registers the watcher, applies once and starts the screen-off thread (unless
// `schedule_thread` is false).
void start_watcher(const App& app, const std::shared_ptr<Shared>& shared, bool schedule_thread = true);

}  // namespace brastelline_desktop::settings
