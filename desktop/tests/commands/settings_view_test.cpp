// The settings commands, applying settings to the desktop, and the screen-off
// schedule.
#include <gtest/gtest.h>

#include "brastelline_desktop/commands/settings_view.hpp"
#include "support/command_fixture.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace bs = bx_player::settings;
using bd_test::CommandFixture;
using core_wasm::Json;

// The tests follow a settings change from the page's command through the store and the watcher to
// the windows, the master level and the restart flag. The pure script and gain helpers are checked
// first, then the commands on a fixture whose headless platform records its calls, so the effects
// are read back from that record and from the shared state. Tests that count events or calls start
// the watcher and clear the record before the change they measure. The screen-off tests pass the
// time in and read a dark state that belongs to the process, so it carries over from one test to
// the next.
std::vector<std::string> evals(bd::platform::HeadlessPlatform& p, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& c : p.calls("eval"))
    if (c.label == label) out.push_back(c.detail.is_string() ? c.detail.get<std::string>() : c.detail.dump());
  return out;
}

// A substring is enough here: callers look for a telling fragment, such as the gain at a script's
// end, and not for the whole script.
bool has(const std::vector<std::string>& scripts, std::string_view part) {
  for (const auto& s : scripts)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

TEST(SettingsView, Scripts) {
  EXPECT_EQ(bd::settings::rotation_style(0), "");
  EXPECT_EQ(bd::settings::rotation_style(180), "body{transform:rotate(180deg)}");
  // A quarter turn swaps the page's sides, so the width is taken from the viewport's height and
  // the height from its width.
  EXPECT_NE(bd::settings::rotation_style(90).find("width:100vh!important;height:100vw!important"), std::string::npos);
  EXPECT_TRUE(bd::settings::rotation_style(270).ends_with("rotate(270deg)}"));
  // No rotation still yields a script, one that sets the style to nothing; without it a page
  // turned earlier would stay turned.
  EXPECT_TRUE(bd::settings::rotation_script(0).ends_with("s.textContent=\"\";})();"));
  for (auto [gain, text] : {std::pair{1.0, "1"}, {0.5, "0.5"}, {0.07, "0.07"}, {0.0, "0"}, {0.4, "0.4"}})
    EXPECT_EQ(bd::settings::gain_text(gain), text);
  bs::DeviceSettings s;
  s.volume = 40;
  // The volume is a percentage: 40 / 100 = 0.4.
  EXPECT_EQ(bd::settings::page_gain(s), 0.4);
  s.volume = 250;
  // A volume above 100 is capped at full gain, so 250 gives 1.0 and not 2.5.
  EXPECT_EQ(bd::settings::page_gain(s), 1.0);
  s.muted = true;
  // Muting wins over the volume, which is still 250 here.
  EXPECT_EQ(bd::settings::page_gain(s), 0.0);
  // Media added later take the gain in force then, not the first one.
  const auto script = bd::settings::volume_script(0.5);
  // The gain is the argument of the script's closing call. Other tests rely on this ending to tell
  // which gain a view was sent.
  EXPECT_TRUE(script.ends_with("})(0.5);"));
  EXPECT_NE(script.find("var k=window.__bxMasterGain;"), std::string::npos);
  EXPECT_NE(script.find("m.__bxBase*k"), std::string::npos);
}

TEST(SettingsView, LocalChanges) {
  CommandFixture f;
  f.open_setup();
  bd::settings::start_watcher(f.app, f.shared, false);
  f.platform->clear_calls();
  auto set = [&](Json patch, bool keep) {
    return f.call("setup", "settings_set_local", Json{{"patch", patch}, {"keepLocal", keep}});
  };
  auto settings_events = [&] {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so this counts the bx-settings events sent to the setup window
    // since the record was last cleared.
    for (const auto& e : f.platform->events_to("setup")) n += e["event"] == "bx-settings";
    return n;
  };

  // Nothing changed: nothing written, no event.
  auto empty = set(Json::object(), false);
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value["settings"]["volume"], 100);
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "settings.json"));
  EXPECT_EQ(settings_events(), 0u);
  // An unknown key is ignored rather than refused: the call succeeds and still writes no file.
  EXPECT_TRUE(set(Json{{"no_such_setting", 1}}, true).ok);
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "settings.json"));

  // Refusals store nothing.
  EXPECT_EQ(set(Json::array(), false).value, "Settings are an object.");
  // One forbidden key refuses the whole patch. The volume of 40 beside it is not stored either, as
  // the check for 100 below shows.
  EXPECT_EQ(set(Json{{"volume", 40}, {"environment", "dev"}}, false).value,
            "The server is switched in Settings → Server.");
  // A value of the wrong type fails the whole call, unlike a number out of range, which is left
  // out while the call succeeds.
  auto typed = set(Json{{"volume", "loud"}}, false);
  EXPECT_FALSE(typed.ok);
  EXPECT_TRUE(typed.value.get<std::string>().starts_with("That setting is not valid: ")) << typed.value;
  EXPECT_EQ(f.shared->settings->effective().volume, 100u);

  // Muted and kept local; the watcher ran and told the page.
  auto muted = set(Json{{"muted", true}}, true);
  ASSERT_TRUE(muted.ok);
  EXPECT_EQ(muted.value["local"], (Json{{"muted", true}}));
  EXPECT_EQ(muted.value["locked"], Json::array({"muted"}));
  EXPECT_EQ(muted.value["refused"], Json::array());
  EXPECT_TRUE(std::filesystem::exists(f.tmp / "settings.json"));
  // Exactly one event: the empty, unknown and refused patches before this one sent none.
  EXPECT_EQ(settings_events(), 1u);
  EXPECT_EQ(f.shared->master_level.load(), 0u);
  // Without keepLocal the lock goes, but the key stays among the local values, now as false.
  auto back = set(Json{{"muted", false}}, false);
  EXPECT_EQ(back.value["locked"], Json::array());
  EXPECT_EQ(back.value["local"], (Json{{"muted", false}}));
  // The same value with another lock choice changes nothing.
  EXPECT_EQ(set(Json{{"muted", false}}, true).value["locked"], Json::array());

  // A value its rule refuses is left out, logged and named to the page.
  auto refused = set(Json{{"volume", 400}, {"render_tier", "lite"}}, false);
  ASSERT_TRUE(refused.ok) << refused.value;
  EXPECT_EQ(refused.value["refused"], Json::array({"volume"}));
  // The refused 400 is not clamped to 100; the volume simply keeps the value it had.
  EXPECT_EQ(refused.value["settings"]["volume"], 100);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn, "setting volume refused"));

  // Clearing a key that is not local writes nothing.
  const auto before = f.shared->settings->state();
  auto cleared = f.call("setup", "settings_clear_local", Json{{"key", "camera"}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(f.shared->settings->state(), before);
  // This key is local, so clearing it removes it, in contrast to the camera key above.
  cleared = f.call("setup", "settings_clear_local", Json{{"key", "muted"}});
  EXPECT_FALSE(cleared.value["local"].contains("muted"));

  // The view: six keys, and the rotation's style.
  auto rotated = set(Json{{"rotation", 180}}, false);
  EXPECT_EQ(rotated.value["mount_css"], "body{transform:rotate(180deg)}");
  auto view = f.call("setup", "settings_get").value;
  // The sizes are exact, so a member added to the view or a new setting has to be counted here
  // too.
  EXPECT_EQ(view.size(), 6u);
  EXPECT_EQ(view["settings"].size(), 28u);
  EXPECT_EQ(view["version"], nullptr);
}

TEST(SettingsView, ApplyingReachesEveryPlayerView) {
  CommandFixture f;
  f.open_setup();
  f.open_player();
  f.add_zones();
  bd::settings::start_watcher(f.app, f.shared, false);
  f.platform->clear_calls();
  bs::DeviceSettings s = f.shared->settings->effective();
  s.volume = 40;
  // The changed copy is applied directly, without going through the store, so what the views
  // receive comes from this call alone.
  bd::settings::apply(*f.platform, *f.shared, s);
  // The master level is the gain in thousandths: 0.4 becomes 400.
  EXPECT_EQ(f.shared->master_level.load(), 400u);
  for (const char* view : {"player", "player-zones"}) {
    auto scripts = evals(*f.platform, view);
    EXPECT_TRUE(has(scripts, "bx-mount")) << view;
    EXPECT_TRUE(has(scripts, "})(0.4);")) << view;
  }
  s.muted = true;
  bd::settings::apply(*f.platform, *f.shared, s);
  EXPECT_EQ(f.shared->master_level.load(), 0u);
  // The scripts of the first apply are still in the record, but they end in 0.4, which this
  // fragment does not match.
  EXPECT_TRUE(has(evals(*f.platform, "player-zones"), "})(0);"));
}

TEST(SettingsView, UnhonouredSettingsAndTheRestartFlag) {
  CommandFixture f;
  f.open_setup();
  bd::settings::start_watcher(f.app, f.shared, false);
  auto set = [&](Json patch) {
    auto r = f.call("setup", "settings_set_local", Json{{"patch", patch}, {"keepLocal", false}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  };
  // A setting the desktop cannot honour is still accepted; it is reported under failed with a
  // reason and not refused.
  auto failed = set(Json{{"audio_output", "hdmi"}})["failed"];
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (Json{{"key", "audio_output"}, {"reason", "the desktop plays through the system's output"}}));
  EXPECT_EQ(set(Json{{"audio_output", "auto"}})["failed"], Json::array());
  failed = set(Json{{"net_check_host", "example.com"}, {"renderer_pin", "1.2.3"}})["failed"];
  ASSERT_EQ(failed.size(), 2u);
  // The list keeps an order of its own: renderer_pin comes first although the patch names
  // net_check_host first.
  EXPECT_EQ(failed[0]["key"], "renderer_pin");
  EXPECT_EQ(failed[1]["key"], "net_check_host");

  // Before a player start the flag keeps its value.
  EXPECT_FALSE(f.shared->settings->state().needs_restart);
  {
    std::lock_guard lock(f.shared->start_settings_mutex);
    // The current settings, including the pin and host set above, become the baseline, so only
    // later differences from them can raise the flag.
    f.shared->start_settings = f.shared->settings->effective();
  }
  set(Json{{"volume", 30}});
  EXPECT_FALSE(f.shared->settings->state().needs_restart);
  set(Json{{"render_tier", "lite"}});
  EXPECT_TRUE(f.shared->settings->state().needs_restart);
  set(Json{{"render_tier", "auto"}});
  // The flag is a comparison with the start settings and not a latch: putting the old value back
  // lowers it again.
  EXPECT_FALSE(f.shared->settings->state().needs_restart);
  set(Json{{"cache_limit_mb", 2048}});
  EXPECT_TRUE(f.shared->settings->state().needs_restart);
}

TEST(SettingsView, SetupWindowOrientationFollowsTheRotation) {
  CommandFixture f;
  f.open_setup();
  bd::settings::start_watcher(f.app, f.shared, false);
  auto rotate = [&](int degrees) {
    // Clearing inside the helper makes the counts below cover one rotation only.
    f.platform->clear_calls();
    EXPECT_TRUE(f.call("setup", "settings_set_local", Json{{"patch", {{"rotation", degrees}}}, {"keepLocal", false}}).ok);
    return f.platform->calls("set_min_size");
  };
  auto min = rotate(90);
  ASSERT_EQ(min.size(), 1u);
  EXPECT_EQ(min[0].detail, Json::array({520, 760}));
  EXPECT_EQ(f.platform->calls("set_size").size(), 1u);
  // From 90 to 270 the window stays upright, so its minimum size is not set again.
  EXPECT_TRUE(rotate(270).empty());
  min = rotate(180);
  ASSERT_EQ(min.size(), 1u);
  EXPECT_EQ(min[0].detail, Json::array({760, 520}));
}

// A venue in Berlin, dark from 22:00 to 07:00 every day, across the night the
// clocks go forward (29 March 2026, 02:00 CET becomes 03:00 CEST).
TEST(SettingsView, ScreenOffAcrossADaylightSavingChange) {
  CommandFixture f;
  f.open_player();
  f.add_zones();
  // The venue's zone comes with the service's settings document.
  (void)f.shared->settings->apply_remote(Json{{"settings", {{"values", Json::object()}, {"tz", "Europe/Berlin"}}}});
  // The expected times hold only in this zone, so the test stops if the zone was not taken.
  ASSERT_EQ(f.shared->settings->time_zone(), "Europe/Berlin");
  bs::DeviceSettings s;
  // The limits are minutes after local midnight: 22 x 60 = 1320 and 7 x 60 = 420. An end below the
  // start means the window runs into the next morning.
  s.power = {bs::PowerWindow{{0, 1, 2, 3, 4, 5, 6}, 1320, 420}};
  struct Step {
    const char* utc;
    std::int64_t ms;
    bool off;
  };
  // 2026-03-28T20:59Z is 21:59 CET; 21:00Z 22:00 CET; 2026-03-29T04:59Z is
  // 06:59 CEST; 05:00Z 07:00 CEST (06:00 had the clocks not moved).
  const Step steps[] = {
      {"2026-03-28T20:59:00Z", 1774731540000, false},
      {"2026-03-28T21:00:00Z", 1774731600000, true},
      {"2026-03-29T00:59:00Z", 1774745940000, true},
      {"2026-03-29T01:00:00Z", 1774746000000, true},
      {"2026-03-29T04:59:00Z", 1774760340000, true},
      {"2026-03-29T05:00:00Z", 1774760400000, false},
      {"2026-03-29T05:30:00Z", 1774762200000, false},
  };
  f.platform->clear_calls();
  // The dark state outlives a fixture, so the starting value is read rather than assumed.
  bool previous = bd::settings::display_off();
  std::size_t lines = 0;
  for (const auto& step : steps) {
    f.logs.recorder().clear();
    bd::settings::apply_power_window_at(*f.platform, *f.shared, s, step.ms);
    EXPECT_EQ(bd::settings::display_off(), step.off) << step.utc;
    const bool changed = previous != step.off;
    const std::string line = std::string("screen-off window: display ") + (step.off ? "off" : "on");
    // The line is expected only when the state flips. With the recorder cleared before each step,
    // a repeat during the dark hours would be caught.
    EXPECT_EQ(f.logs.recorder().contains(bx_player::log::Level::info, line), changed) << step.utc;
    lines += changed;
    previous = step.off;
  }
  // The overlay went into both views when it turned dark, and left them when it turned light.
  for (const char* view : {"player", "player-zones"}) {
    auto scripts = evals(*f.platform, view);
    // Exactly one overlay for four dark steps shows that it is sent on the change and not on each
    // check.
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                            [](const std::string& s) { return s == bd::settings::overlay_script; }),
              1)
        << view;
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                            [](const std::string& s) { return s == bd::settings::removal_script; }),
              1)
        << view;
  }
  EXPECT_GE(lines, 2u);
  // A page reloaded while dark gets the overlay again.
  bd::settings::apply_power_window_at(*f.platform, *f.shared, s, 1774731600000);
  f.platform->clear_calls();
  EXPECT_TRUE(f.call("player", "bx_render_loaded").ok);
  // The record was cleared after the display went dark, so this overlay can only come from the
  // page's loaded call.
  EXPECT_TRUE(has(evals(*f.platform, "player"), "bx-off"));
  // The display is left light, so later tests do not start out dark.
  bd::settings::apply_power_window_at(*f.platform, *f.shared, s, 1774762200000);
}

TEST(SettingsView, ScheduleEdges) {
  CommandFixture f;
  (void)f.shared->settings->apply_remote(Json{{"settings", {{"values", Json::object()}, {"tz", "UTC"}}}});
  // Weekdays 18:00 to 08:00 the next morning. 2026-03-02 is a Monday.
  bs::DeviceSettings s;
  // 18 x 60 = 1080 and 8 x 60 = 480. The days name the evening a window starts, with 1 for Monday.
  s.power = {bs::PowerWindow{{1, 2, 3, 4, 5}, 1080, 480}};
  const std::int64_t monday = 1772409600000;  // 2026-03-02T00:00Z
  // The day counts from Monday as 0, unlike the window's day numbers. Day 1 at 07:59 is (24 + 7) x
  // 60 + 59 = 1919 minutes, or 115,140,000 ms after Monday's midnight.
  auto at = [&](int day, int hour, int minute) { return monday + ((day * 24 + hour) * 60 + minute) * 60'000LL; };
  struct Case {
    int day, hour, minute;
    bool off;
  };
  // The pairs sit on both sides of a limit: the start minute is already dark and the end minute is
  // light again. Sunday 07:59 is light because no window starts on Saturday.
  const Case cases[] = {
      {0, 17, 59, false}, {0, 18, 0, true}, {1, 7, 59, true}, {1, 8, 0, false},
      {5, 7, 59, true},  // Saturday morning: Friday's window runs on
      {5, 8, 0, false}, {6, 7, 59, false},
  };
  for (const auto& c : cases) {
    bd::settings::apply_power_window_at(*f.platform, *f.shared, s, at(c.day, c.hour, c.minute));
    EXPECT_EQ(bd::settings::display_off(), c.off) << c.day << " " << c.hour << ":" << c.minute;
  }
  // No windows: never dark.
  bd::settings::apply_power_window_at(*f.platform, *f.shared, bs::DeviceSettings{}, at(0, 20, 0));
  // Monday 20:00 lies inside the weekday window used above, so only the missing windows can
  // explain a light screen.
  EXPECT_FALSE(bd::settings::display_off());
}

}  // namespace
