/*
 * Turns the effective device settings into visible and audible results: scripts run in the player
 * views, sound and log levels, flags in the settings store and events for the setup page. The
 * watcher runs the whole apply step on a change, while a separate thread rechecks only the
 * screen-off schedule. Both paths meet in one atomic flag, which decides when the black overlay is
 * added or removed. Local changes from the setup page go through the settings store and are
 * answered with a freshly built view.
 */
#include "brastelline_desktop/commands/settings_view.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"

namespace brastelline_desktop::settings {
namespace {

namespace bs = bx_player::settings;
constexpr std::string_view settings_target = "brastelline_desktop::settings";

// Shared by the schedule thread and the apply step, hence atomic. It starts as false, so a first
// check that finds the display on changes nothing.
std::atomic<bool> display_off_flag{false};

// One setting the desktop cannot follow. The predicate is true when the value asks for more than
// the desktop does; apply then marks the key with the reason, and clears the mark once the value
// is back to what the desktop does anyway.
struct Unhonoured {
  std::string_view key;
  bool (*applies)(const DeviceSettings&);
  std::string_view reason;
};
constexpr Unhonoured unhonoured_rows[] = {
    {"audio_output", [](const DeviceSettings& s) { return s.audio_output != "auto"; },
     "the desktop plays through the system's output"},
    {"bundle_channel", [](const DeviceSettings& s) { return s.bundle_channel != "stable"; },
     "the desktop app takes the server's stable renderer"},
    {"renderer_pin", [](const DeviceSettings& s) { return s.renderer_pin.has_value(); },
     "pinning a renderer is not supported on the desktop yet"},
    {"net_check_host", [](const DeviceSettings& s) { return s.net_check_host.has_value(); },
     "the desktop app checks the network through the system"},
};

}  // namespace

// Running it twice leaves one cover, because the id is checked first. The cover hangs on the root
// element and not on the body: a body with a transform becomes the frame of reference for fixed
// children, so a rotated page would shift the cover as well.
const std::string_view overlay_script =
    "(function(){if(document.getElementById('bx-off'))return;var d=document.createElement('div');d.id='bx-off';"
    "d.style.cssText='position:fixed;inset:0;background:#000;z-index:2147483647;cursor:none';"
    "document.documentElement.appendChild(d);})();";
const std::string_view removal_script = "(function(){var d=document.getElementById('bx-off');if(d)d.remove();})();";

std::string rotation_style(std::uint32_t rotation) {
  // Width and height are swapped before the turn. On a 1920 by 1080 view the body becomes 1080
  // wide and 1920 high, is centred, and fills the view once rotated.
  if (rotation == 90 || rotation == 270)
    return "html,body{overflow:hidden!important;background:#000}body{position:fixed!important;left:50%;top:50%;"
           "width:100vh!important;height:100vw!important;margin:0;transform:translate(-50%,-50%) rotate(" +
           std::to_string(rotation) + "deg)}";
  if (rotation == 180) return "body{transform:rotate(180deg)}";
  // The empty text matters too: rotation_script writes it over the earlier style, which is how a
  // rotation is undone.
  return {};
}

// Reuses one style element by its id, so repeated calls replace the rotation and do not pile up.
// Dumping the style as JSON gives a quoted and escaped JavaScript string.
std::string rotation_script(std::uint32_t rotation) {
  return "(function(){var s=document.getElementById('bx-mount');if(!s){s=document.createElement('style');"
         "s.id='bx-mount';(document.head||document.documentElement).appendChild(s);}s.textContent=" +
         Json(rotation_style(rotation)).dump() + ";})();";
}

double page_gain(const DeviceSettings& s) { return s.muted ? 0.0 : std::min<std::uint32_t>(s.volume, 100) / 100.0; }

// to_chars ignores the locale, so the number never gets a decimal comma that would break the
// script it is pasted into.
std::string gain_text(double gain) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, gain);
  return ec == std::errc() ? std::string(buffer, end) : std::string("1");
}

// The first volume seen is kept on the element, so gains do not multiply. An element at 0.8 goes
// to 0.4 under gain 0.5 and then to 0.2 under gain 0.25, not to 0.1. Only one observer is
// installed per page, however often the script runs.
std::string volume_script(double gain) {
  // The observer reads the gain in force each time it runs, so media added
  // after a later change get that change's gain.
  return "(function(g){window.__bxMasterGain=g;var f=function(){var k=window.__bxMasterGain;"
         "document.querySelectorAll('video,audio').forEach(function(m){if(m.__bxBase===undefined)m.__bxBase=m.volume;"
         "m.volume=Math.max(0,Math.min(1,m.__bxBase*k));});};f();if(!window.__bxGainObs){window.__bxGainObs="
         "new MutationObserver(f);window.__bxGainObs.observe(document.documentElement,{subtree:true,childList:true});}})(" +
         gain_text(gain) + ");";
}

// ---------------------------------------------------------------- the view and its commands

Json settings_view(Shared& shared) {
  const DeviceSettings effective = shared.settings->effective();
  const Json layers = shared.settings->view();
  Json out = Json::object();
  out["failed"] = core_wasm::member_or_null(layers, "failed");
  out["local"] = core_wasm::member_or_null(layers, "local");
  out["locked"] = core_wasm::member_or_null(layers, "locked");
  // The same style text that rotation_script puts into the player views.
  out["mount_css"] = rotation_style(effective.rotation);
  out["settings"] = effective.serialize();
  out["version"] = core_wasm::member_or_null(layers, "version");
  return out;
}

core_wasm::Result<Json> set_local(Shared& shared, const Json& patch, bool keep_local) {
  std::vector<std::string> refused;
  // The patch is laid over the settings that merge_local hands in, and an error from the callback
  // ends the change. The callback also fills the list of refused keys, so that list is read only
  // after the call has returned.
  auto built = shared.settings->merge_local(
      [&](const DeviceSettings& current) -> core_wasm::Result<DeviceSettings> {
        if (!patch.is_object()) return core_wasm::Error{"Settings are an object."};
        Json merged = current.serialize();
        for (auto it = patch.begin(); it != patch.end(); ++it) {
          // One such key fails the whole patch: a volume sent along with it is not changed either.
          if (it.key() == "environment") return core_wasm::Error{"The server is switched in Settings → Server."};
          merged[it.key()] = *it;
        }
        // Reads the merged whole, not the patch alone, so a value of the wrong type is reported
        // before any single rule is checked.
        auto candidate = DeviceSettings::read(merged);
        if (!candidate) return core_wasm::Error{"That setting is not valid: " + candidate.error()};
        // The changed keys whose values their rules refuse are left out of the change.
        const Json changes = bs::changed_entries(current, *candidate);
        for (auto it = changes.begin(); it != changes.end(); ++it)
          if (!bs::validate_value(it.key(), *it)) refused.push_back(it.key());
        return *candidate;
      },
      keep_local);
  if (!built) return core_wasm::Error{built.error()};
  for (const auto& key : refused)
    bx_player::log::warn(settings_target,
                         "setting " + bx_player::runtime::log_safe(key) + " refused: value out of its rule");
  Json view = settings_view(shared);
  view["refused"] = refused;
  return view;
}

// The view is returned whatever the outcome of the clearing, so the page shows the state that now
// holds.
Json clear_local(Shared& shared, const std::string& key) {
  (void)shared.settings->clear_local(key);
  return settings_view(shared);
}

// ---------------------------------------------------------------- screen-off schedule

bool display_off() { return display_off_flag.load(); }

void apply_power_window_at(platform::Platform& app, Shared& shared, const DeviceSettings& settings,
                           std::int64_t now_ms) {
  const bool off = bs::screen_off_at(settings.power, now_ms, shared.settings->time_zone());
  // Exchange and comparison are one atomic step. If the schedule thread and the apply step see the
  // same switch at once, only one of them logs it and runs the scripts.
  if (display_off_flag.exchange(off) == off) return;
  bx_player::log::info(settings_target, std::string("screen-off window: display ") + (off ? "off" : "on"));
  for (auto label : player_views) {
    const std::string view(label);
    // A view that does not exist at the switch gets nothing here; apply_display_overlay reads the
    // flag and covers it when it next runs.
    if (!app.webview_exists(view)) continue;
    (void)app.eval(view, std::string(off ? overlay_script : removal_script));
  }
}

void apply_power_window(platform::Platform& app, Shared& shared, const DeviceSettings& settings) {
  apply_power_window_at(app, shared, settings, static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
}

// Sleeps first, since start_watcher has already made a check before it starts this thread. The
// thread owns its pointers by value, which keeps the app and the shared state alive while it runs.
void power_window_loop(App app, std::shared_ptr<Shared> shared) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    apply_power_window(*app, *shared, shared->settings->effective());
  }
}

// ---------------------------------------------------------------- applying

void apply_display_overlay(platform::Platform& app, const DeviceSettings& settings) {
  const std::string rotation = rotation_script(settings.rotation);
  const std::string volume = volume_script(page_gain(settings));
  // This function only ever adds the overlay; taking it away is left to apply_power_window_at.
  const bool off = display_off();
  for (auto label : player_views) {
    const std::string view(label);
    if (!app.webview_exists(view)) continue;
    (void)app.eval(view, rotation);
    (void)app.eval(view, volume);
    if (off) (void)app.eval(view, std::string(overlay_script));
  }
}

// The sound level is stored in thousandths: volume 35 becomes 350, anything from 100 up becomes
// 1000, and muted is 0. Views are refreshed before the schedule is checked, so a display that
// switches off through this very change gets its overlay in step 6.
void apply(platform::Platform& app, Shared& shared, const DeviceSettings& settings) {
  // 1: the level of the shell's own sounds.
  shared.master_level.store(settings.muted ? 0 : std::min<std::uint32_t>(settings.volume, 100) * 10);
  // 2: the player's views.
  apply_display_overlay(app, settings);
  // 3: the log level (BX_LOG, when set, keeps the level it chose).
  using bx_player::log::Level;
  if (std::getenv("BX_LOG") == nullptr) {
  // A text other than the three named here counts as info.
  const auto& l = settings.log_level;
  bx_player::log::set_level(l == "error" ? Level::error : l == "warn" ? Level::warn : l == "debug" ? Level::debug
                                                                                                   : Level::info);
  }
  // 4: what this desktop cannot honour.
  for (const auto& row : unhonoured_rows)
    shared.settings->mark_unhonoured(row.key, row.applies(settings) ? std::optional<std::string>(std::string(row.reason))
                                                                    : std::nullopt);
  // 5: whether the running player needs a restart to take a change.
  std::optional<DeviceSettings> started;
  {
    // Held only for the copy; the comparison below runs without it.
    std::lock_guard lock(shared.start_settings_mutex);
    started = shared.start_settings;
  }
  // Before a player has started there is nothing to compare and the flag is left alone. Going back
  // to the values the player started with clears it again.
  if (started)
    shared.settings->set_shell_flag(started->render_tier != settings.render_tier ||
                                    started->cache_limit_mb != settings.cache_limit_mb ||
                                    started->cache_reserve_mb != settings.cache_reserve_mb);
  // 6: the screen-off schedule.
  apply_power_window(app, shared, settings);
  // 7: the setup window's orientation.
  const bool portrait = settings.rotation % 180 != 0;
  // The swap stands first in the condition so that it runs even when no setup window is open.
  // Rotations 90 and 270 count as portrait, 0 and 180 do not.
  if (swap_setup_portrait(portrait) != portrait && app.window_exists("setup")) {
    (void)app.set_min_size("setup", portrait ? 520 : 760, portrait ? 760 : 520);
    auto size = app.inner_size("setup");
    auto scale = app.scale_factor("setup");
    // Hands the window its present size again, divided by the scale: 1560 pixels at scale 2 become
    // 780. The check on the scale prevents a division by zero.
    if (size && scale && *scale > 0) (void)app.set_size("setup", size->width / *scale, size->height / *scale);
  }
  // 8: the setup page redraws its settings.
  if (app.webview_exists("setup")) (void)app.emit_to("setup", "bx-settings", settings_view(shared));
}

void start_watcher(const App& app, const std::shared_ptr<Shared>& shared, bool schedule_thread) {
  std::weak_ptr<Shared> weak = shared;
  App a = app;
  // The settings store is part of the shared state, so a strong pointer in its own callback would
  // form a cycle. Registering before the first apply means that a change arriving in between still
  // reaches the watcher.
  shared->settings->watch([a, weak](const DeviceSettings& settings) {
    if (auto s = weak.lock()) apply(*a, *s, settings);
  });
  apply(*app, *shared, shared->settings->effective());
  if (schedule_thread) std::thread(power_window_loop, app, shared).detach();
}

}  // namespace brastelline_desktop::settings
