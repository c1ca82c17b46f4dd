// The page commands: grants per window, name matching, argument checks, the
// player window's commands and the setup window's commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/app/setup.hpp"
#include "support/command_fixture.hpp"
#include "support/report_sink.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
using core_wasm::Json;
using bd_test::CommandFixture;

// ---------------------------------------------------------------- grants and routing

TEST(Commands, EachCommandIsGrantedToItsWindowsOnly) {
  CommandFixture f;
  f.open_setup();
  f.open_player();
  f.add_zones();
  // A channel-test window and a player window under its second label.
  bd::platform::WindowOptions chtest;
  chtest.label = "chtest";
  chtest.page = bd::platform::Page::external("http://bx-asset.localhost/chtest/index.html");
  ASSERT_TRUE(f.platform->create_window(chtest));
  bd::platform::WindowOptions window;
  window.label = "player-window";
  ASSERT_TRUE(f.platform->create_window(window));
  bd::platform::WebViewOptions one;
  // The view and its window carry different labels here, which tells apart a grant by view from a
  // grant by window.
  one.label = "player-1";
  one.page = bd::platform::Page::external("http://bx-asset.localhost/renderer/index.html");
  ASSERT_TRUE(f.platform->add_webview("player-window", one));
  bd::platform::WebViewOptions zones2;

  // The call is made from webview; window is used just for the refusal text that is expected.
  struct Case {
    std::string webview, window, command;
    bool allowed;
  };
  // The last three rows misspell setup_state (a capital, a letter short, a letter too many) and
  // come from the window that is granted the real command, so what refuses them is the match of
  // the name.
  const Case cases[] = {
      {"setup", "setup", "setup_state", true},
      {"setup", "setup", "settings_get", true},
      {"setup", "setup", "bx_zone", false},
      {"setup", "setup", "bx_render", false},
      {"player", "player", "bx_render", true},
      {"player", "player", "bx_render_loaded", true},
      {"player", "player", "setup_state", false},
      {"player", "player", "bx_booth_pointer", false},
      {"player-1", "player-window", "bx_render", true},
      {"chtest", "chtest", "bx_render", false},
      {"chtest", "chtest", "setup_unpair", false},
      {"player-zones", "player", "bx_zone", true},
      // Inside the player window the zones view may use the player's commands too.
      {"player-zones", "player", "bx_render", true},
      {"player-zones", "player", "settings_set_local", false},
      {"setup", "setup", "Setup_state", false},
      {"setup", "setup", "setup_stat", false},
      {"setup", "setup", "setup_stateX", false},
  };
  for (const auto& c : cases) {
    Json args = Json::object();
    // These commands need a msg argument. Without it an allowed call would fail on its arguments,
    // and the row would say nothing about grants. No runtime is started, so the empty object has
    // no further effect.
    if (c.command == "bx_zone" || c.command == "bx_render" || c.command == "bx_booth_pointer") args["msg"] = Json::object();
    auto reply = f.call(c.webview, c.command, args);
    if (c.allowed) {
      EXPECT_TRUE(reply.ok) << c.command << " from " << c.webview << ": " << reply.value;
    } else {
      EXPECT_FALSE(reply.ok) << c.command << " from " << c.webview;
      // Comparing the whole text separates a refusal by grant from an error in the arguments or in
      // the command itself.
      EXPECT_EQ(reply.value, bd::platform::refused_text(c.command, c.window, c.webview)) << c.command;
    }
  }
  // The zones view inside "player-window" is granted by its own label.
  ASSERT_TRUE(f.platform->close_window("player").ok());
  f.platform->drain();
  f.add_zones("player-window");
  EXPECT_TRUE(f.call("player-zones", "bx_zone", Json{{"msg", Json::object()}}).ok);
}

TEST(Commands, NamesMatchWholeAndTheGrantsListEachOnce) {
  const char* names[] = {"setup_link", "setup_state", "setup_flags", "setup_unpair", "setup_reconnect", "setup_close",
                         "setup_quit", "setup_pair_start", "setup_server", "setup_environment",
                         "setup_environment_plan", "setup_show_player", "setup_open_logs", "setup_diagnostics",
                         "setup_menu_action", "settings_get", "settings_set_local", "settings_clear_local",
                         "bx_zone", "bx_render", "bx_render_loaded", "bx_open_setup", "chtest_args",
                         "chtest_report", "monitor_args", "monitor_report", "bx_booth_attach", "bx_booth_pointer",
                         "sensor_mode_state", "sensor_mode_picture", "sensor_mode_picture_stop", "sensor_mode_calibrate_take",
                         "sensor_mode_calibrate_save"};
  // Counts how often a command is named over all grants together, so a command granted twice shows
  // up as 2.
  std::map<std::string, int> listed;
  for (const auto& grant : bd::command_grants())
    for (const auto& c : grant.commands) ++listed[c];
  for (const char* n : names) {
    EXPECT_TRUE(bd::is_command(n)) << n;
    // Reading listed[n] adds a missing name with count 0, so a command that no grant names fails
    // here.
    EXPECT_EQ(listed[n], 1) << n;
  }
  // After the loop listed holds every name above plus whatever else the grants name. Equal sizes
  // therefore mean that no grant names a command outside this list, and a new command has to be
  // added here too.
  EXPECT_EQ(listed.size(), std::size(names));
  // An empty name, a cut name, a wrong case, a longer name, a trailing space and a bare prefix all
  // fail: names are compared whole, byte for byte, with no trimming.
  for (const char* n : {"", "bx_zon", "bx_zonE", "BX_ZONE", "setup_environment_planX", "setup_state ", "settings"})
    EXPECT_FALSE(bd::is_command(n)) << n;
}

TEST(Commands, TheCheckPagesCommandsBelongToTheirWindows) {
  CommandFixture f;
  for (const char* label : {"chtest", "monitor"}) {
    bd::platform::WindowOptions o;
    o.label = label;
    o.page = bd::platform::Page::external("http://bx-asset.localhost/" + std::string(label) + "/index.html");
    ASSERT_TRUE(f.platform->create_window(o));
  }
  f.shared->chtests = std::make_shared<bd::chtest::ChannelTests>(bd::chtest::Surroundings{});
  f.shared->monitors = std::make_shared<bd::monitor::LiveMonitors>(bd::monitor::Surroundings{});
  // These texts come from the commands themselves, which shows that the grant let the call through
  // and that the absence of a running check is an ordinary error reply.
  EXPECT_EQ(f.call("chtest", "chtest_args").value, "No channel test is running.");
  EXPECT_EQ(f.call("monitor", "monitor_args").value, "No live monitor is running.");
  auto sink = std::make_shared<bx_test::RecordingSink>();
  bd::chtest::ChannelTestArgs args;
  args.test_id = "test-1";
  args.source_url = "https://cdn.example/live.m3u8";
  args.transport = "hls";
  f.shared->chtests->start(args, sink);
  auto page_args = f.call("chtest", "chtest_args");
  ASSERT_TRUE(page_args.ok);
  // The page gets a relay route instead of the source address. The source is percent-encoded as a
  // whole, with the colon as %3A and each slash as %2F, so that it fits into one query parameter.
  EXPECT_EQ(page_args.value["proxy_url"], "/chtest/s?u=https%3A%2F%2Fcdn.example%2Flive.m3u8");
  // The missing key is found before the report is passed on; the sink's list further down has no
  // trace of this call.
  auto refused = f.call("chtest", "chtest_report", Json{{"reason", "offline"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "command chtest_report missing required key status");
  EXPECT_TRUE(f.call("chtest", "chtest_report", Json{{"status", "live"}, {"stats", nullptr}}).ok);
  // "tuning" was recorded without any report from the page, and "live" comes from its one accepted
  // report.
  EXPECT_EQ(sink->statuses(), (std::vector<std::string>{"tuning", "live"}));
  // Null stats count as not given, so the sink sees none.
  EXPECT_FALSE(sink->all().back().stats);
  // Each window has only its own two commands.
  EXPECT_FALSE(f.call("monitor", "chtest_args").ok);
  EXPECT_FALSE(f.call("chtest", "monitor_report", Json{{"status", "live"}}).ok);
  f.open_setup();
  EXPECT_FALSE(f.call("setup", "chtest_args").ok);
  f.shared->chtests->end(std::nullopt);
}

TEST(Commands, TheDispatcherRefusesWhatItDoesNotKnow) {
  CommandFixture f;
  bd::platform::PageCall call;
  call.command = "setup_nothing";
  bool answered = false;
  call.reply = bd::platform::Reply([&](bool, Json) { answered = true; });
  // The result tells whether the command name is known, not whether the command succeeded: false
  // here, but true for the known command below that is answered with an error.
  EXPECT_FALSE(bd::invoke_handler(f.app, f.shared, std::move(call)));
  // Before the state exists a known command is answered with an error.
  bd::platform::PageCall early;
  early.command = "setup_state";
  std::optional<std::pair<bool, Json>> got;
  early.reply = bd::platform::Reply([&](bool ok, Json v) { got = std::pair{ok, v}; });
  EXPECT_TRUE(bd::invoke_handler(f.app, nullptr, std::move(early)));
  // The reply has to come before invoke_handler returns, since nothing here waits for it.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
}

// ---------------------------------------------------------------- arguments

TEST(Commands, ArgumentsAreCheckedBeforeTheBodyRuns) {
  CommandFixture f;
  f.open_setup();
  // This copy is compared after three refused calls, to show that none of them stored the volume
  // from its patch.
  const auto before = f.shared->settings->state();

  auto missing = f.call("setup", "settings_set_local", Json{{"patch", {{"volume", 40}}}});
  EXPECT_FALSE(missing.ok);
  // The message names both the missing key and the command, so a page's author can find the faulty
  // call.
  EXPECT_NE(missing.value.get<std::string>().find("keepLocal"), std::string::npos);
  EXPECT_NE(missing.value.get<std::string>().find("settings_set_local"), std::string::npos);
  // Keys are matched exactly in camel case; keep_local is just an unknown extra key, and keepLocal
  // still counts as missing.
  auto snake = f.call("setup", "settings_set_local", Json{{"patch", {{"volume", 40}}}, {"keep_local", true}});
  EXPECT_FALSE(snake.ok);
  EXPECT_NE(snake.value.get<std::string>().find("keepLocal"), std::string::npos);
  // A text is not converted to a boolean, not even an obvious "yes".
  auto wrong = f.call("setup", "settings_set_local", Json{{"patch", {{"volume", 40}}}, {"keepLocal", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(f.shared->settings->state(), before);

  // A display of 1.5 or -1 is refused; null counts as none.
  f.open_player();
  // The player window must be open first. Without it the command has an error of its own about the
  // player not running, which does not name the argument. The text "0" is refused although the
  // number 0 would be an index.
  for (Json display : {Json(1.5), Json(-1), Json("0")}) {
    auto r = f.call("setup", "setup_show_player", Json{{"display", display}});
    EXPECT_FALSE(r.ok) << display;
    EXPECT_NE(r.value.get<std::string>().find("display"), std::string::npos);
  }
  // A refused index must not have moved the window on the way.
  EXPECT_TRUE(f.platform->calls("set_outer_position").empty());
  EXPECT_TRUE(f.call("setup", "setup_show_player", Json{{"display", nullptr}}).ok);
  // Null is accepted but chooses no display, so the window is shown where it is.
  EXPECT_TRUE(f.platform->calls("set_outer_position").empty());

  // A text argument given as a number, or missing.
  EXPECT_FALSE(f.call("setup", "setup_server", Json{{"url", 5}}).ok);
  EXPECT_FALSE(f.call("setup", "settings_clear_local", Json::object()).ok);
  // An optional argument is still checked for its type when it is given, even next to an
  // environment whose address does not depend on it.
  EXPECT_FALSE(f.call("setup", "setup_environment", Json{{"environment", "dev"}, {"local", 3}}).ok);
  // Extra keys are ignored; optional null is absent.
  EXPECT_TRUE(f.call("setup", "setup_state", Json{{"x", 1}}).ok);
  EXPECT_TRUE(f.call("setup", "setup_flags", Json{{"autostart", nullptr}}).ok);
  // The number 1 is not taken as true.
  EXPECT_FALSE(f.call("setup", "setup_flags", Json{{"kiosk", 1}}).ok);
}

// ---------------------------------------------------------------- the player window's commands

TEST(Commands, ZonesMessagesReachTheRuntimeFromTheZonesViewOnly) {
  CommandFixture f;
  f.open_player();
  f.add_zones();
  // No runtime: nothing happens.
  EXPECT_TRUE(f.call("player-zones", "bx_zone", Json{{"msg", {{"t", "loaded"}}}}).ok);
  // From here on a runtime receives the messages, so events can be counted.
  f.run_player();
  struct Case {
    Json msg;
    int events;  // 0 none, 1 loaded, 2 zone message
  };
  // A zone name may have 1 to 128 characters: 128 pass, 129 and none are dropped. The inner msg
  // must be an object, and an unknown t or a msg that is no object is dropped as well.
  const Case cases[] = {
      {{{"t", "loaded"}}, 1},
      {{{"t", "msg"}, {"zone", "a"}, {"msg", Json::object()}}, 2},
      {{{"t", "msg"}, {"zone", std::string(128, 'z')}, {"msg", {{"k", 1}}}}, 2},
      {{{"t", "msg"}, {"zone", std::string(129, 'z')}, {"msg", Json::object()}}, 0},
      {{{"t", "msg"}, {"zone", ""}, {"msg", Json::object()}}, 0},
      {{{"t", "msg"}, {"zone", "a"}, {"msg", Json::array()}}, 0},
      {{{"t", "other"}}, 0},
      {Json::array(), 0},
  };
  for (const auto& c : cases) {
    auto reply = f.call("player-zones", "bx_zone", Json{{"msg", c.msg}});
    // A dropped message gets the same null reply as a delivered one, so the page cannot tell them
    // apart; only the runtime's events show the difference.
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    // Taking the events also clears them, so each row is counted on its own.
    auto events = f.runtime_events();
    if (c.events == 0) {
      EXPECT_TRUE(events.empty()) << c.msg;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.msg;
      if (c.events == 1) EXPECT_TRUE(std::holds_alternative<rt::ZonesLoaded>(events[0]));
      if (c.events == 2) {
        auto& m = std::get<rt::ZoneMessage>(events[0]);
        EXPECT_EQ(m.zone, c.msg["zone"]);
        EXPECT_EQ(m.msg, c.msg["msg"]);
      }
    }
  }
  // The renderer's view is not granted it; were it called from another view,
  // the body itself would do nothing.
  EXPECT_FALSE(f.call("player", "bx_zone", Json{{"msg", {{"t", "loaded"}}}}).ok);
  // The platform refuses this call because of its grants. The call is built by hand and given
  // straight to invoke_handler, which goes past that check and reaches the command's own test of
  // the view label.
  bd::platform::PageCall call;
  call.command = "bx_zone";
  call.args = Json{{"msg", {{"t", "loaded"}}}};
  call.window_label = "player";
  call.webview_label = "player";
  std::optional<Json> answer;
  call.reply = bd::platform::Reply([&](bool ok, Json v) {
    EXPECT_TRUE(ok);
    answer = v;
  });
  EXPECT_TRUE(bd::invoke_handler(f.app, f.shared, std::move(call)));
  // An unanswered call would leave answer empty, which is not equal to null, so this also checks
  // that a reply came.
  EXPECT_EQ(answer, Json(nullptr));
  EXPECT_TRUE(f.runtime_events().empty());
}

TEST(Commands, RendererMessagesAndTheSetupWindowFromThePlayer) {
  CommandFixture f;
  f.open_player();
  f.run_player();
  EXPECT_TRUE(f.call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}}).ok);
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  // The message is passed on as it was sent; the command does not interpret its type.
  EXPECT_EQ(std::get<rt::RenderMessage>(events[0]).message, (Json{{"type", "ready"}}));
  EXPECT_FALSE(f.call("player", "bx_render", Json::object()).ok);

  EXPECT_FALSE(f.platform->window_exists("setup"));
  // One command covers both cases: it creates the setup window when there is none and, after the
  // hide below, shows the existing one again.
  EXPECT_TRUE(f.call("player", "bx_open_setup").ok);
  EXPECT_TRUE(f.platform->window_exists("setup"));
  ASSERT_TRUE(f.platform->hide_window("setup"));
  EXPECT_TRUE(f.call("player", "bx_open_setup", Json{{"any", 1}}).ok);
  EXPECT_TRUE(f.platform->window("setup")->visible);
}

TEST(Commands, RendererLoadedNamesTheServedBundle) {
  using bx_player::bundle::BundleKind;
  // The fields renderer and stock say which bundles are stored, and stock_flag says which of them
  // should be in use. The last two are the expected version and the expected custom mark.
  struct Case {
    const char* name;
    bool renderer, stock, stock_flag;
    std::optional<std::string> version;
    bool differs;
  };
  // The stock flag counts only if a stock bundle is stored; in the fourth row there is none and
  // the renderer's "r2" is reported. Custom is true when the renderer in use differs from a stored
  // stock bundle, so with nothing to compare, as in the last row, it stays false.
  const Case cases[] = {
      {"no bundles", false, false, false, std::nullopt, false},
      {"renderer and a different stock", true, true, false, "r2", true},
      {"stock in use", true, true, true, "s1", false},
      {"stock flag without a stock bundle", true, false, true, "r2", false},
      {"renderer alone", true, false, false, "r2", false},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    // The bundles and the flag are set before the player window opens, so the page that loads is
    // already the one described by the row.
    if (c.renderer) f.current_bundle(BundleKind::Renderer, "r2", "<html>r2</html>");
    if (c.stock) f.current_bundle(BundleKind::StockRenderer, "s1", "<html>s1</html>");
    f.shared->stock_renderer = c.stock_flag;
    f.open_player();
    f.run_player();
    // Opening the window may run scripts too. Clearing the calls makes sure that the eval found
    // below comes from bx_render_loaded.
    f.platform->clear_calls();
    EXPECT_TRUE(f.call("player", "bx_render_loaded").ok) << c.name;
    auto events = f.runtime_events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto& loaded = std::get<rt::RendererLoaded>(events[0]);
    EXPECT_EQ(loaded.bundle, c.version) << c.name;
    // The hash goes with the version: both are given or neither is.
    EXPECT_EQ(loaded.sha256.has_value(), c.version.has_value()) << c.name;
    EXPECT_EQ(loaded.custom, c.differs) << c.name;
    // The display overlay went into the reloaded page.
    EXPECT_FALSE(f.platform->calls("eval").empty()) << c.name;
  }
}

// ---------------------------------------------------------------- the setup window's commands

// In kiosk mode the pointer is hidden over the player window from its first
// frame, before any mouse move; a windowed player shows it.
TEST(Commands, KioskPlayerWindowHidesThePointerFromTheStart) {
  for (const bool kiosk : {true, false}) {
    CommandFixture f;
    // The flag must be stored before the window opens, because the window takes its options from
    // the store when it is created.
    ASSERT_TRUE(f.shared->store->set_flags(std::nullopt, kiosk));
    f.open_player();
    const auto made = f.platform->calls("create_window");
    ASSERT_EQ(made.size(), 1u) << kiosk;
    EXPECT_EQ(made[0].label, "player");
    // The values are read from the create call itself, so a window that is created first and
    // changed by a later call would not pass.
    EXPECT_EQ(made[0].detail["pointer_hidden"], kiosk);
    EXPECT_EQ(made[0].detail["fullscreen"], kiosk);
  }
}

TEST(Commands, FlagsReachTheStoreAndThePlayerWindow) {
  CommandFixture f;
  f.open_setup();
  f.open_player();
  // The window is put in full screen by hand, so that leaving it further down is a real change and
  // not the state it started with.
  ASSERT_TRUE(f.platform->set_fullscreen("player", true));
  auto before = f.shared->store->config();
  // Without arguments the command stores nothing, yet it applies the stored flags again. The calls
  // for autostart and decorations below show this, so it can also repair a window that has drifted
  // from the store.
  auto empty = f.call("setup", "setup_flags");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value["kiosk"], before.kiosk);
  EXPECT_EQ(f.shared->store->config(), before);
  EXPECT_FALSE(f.platform->calls("set_autostart").empty());
  // Decorations are the opposite of kiosk: a kiosk window has no frame.
  EXPECT_EQ(f.platform->calls("set_decorations").back().detail, !before.kiosk);

  auto off = f.call("setup", "setup_flags", Json{{"kiosk", false}});
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value["kiosk"], false);
  EXPECT_FALSE(f.platform->window("player")->fullscreen);
  EXPECT_TRUE(f.platform->window("player")->options.decorations);
  EXPECT_FALSE(f.shared->store->config().kiosk);
  // Flags that are not given keep their value, so kiosk stays off from the call before.
  auto autostart = f.call("setup", "setup_flags", Json{{"autostart", false}});
  EXPECT_EQ(autostart.value["autostart"], false);
  EXPECT_EQ(autostart.value["kiosk"], false);
  // This asks the platform and not the store, to show that the flag was carried through to the
  // system.
  EXPECT_FALSE(*f.platform->autostart_enabled());
}

TEST(Commands, UnpairStopsThePlayerAndForgetsThePairing) {
  CommandFixture f;
  f.pair(true, "2,3");
  f.open_setup();
  f.open_player();
  f.run_player();
  // The start bundle and the pending pairing are set to something other than their resting values.
  // Otherwise the idle mode and the null pairing in the reply would prove nothing.
  f.shared->set_start_bundle(bd::BundleState::Renderer);
  f.shared->pairing = bx_player::api::pairing_state::Requesting{};
  // The reply is built after the change, so the page can redraw from it without a second request.
  auto state = f.call("setup", "setup_unpair");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["paired"], false);
  EXPECT_EQ(state.value["panel"], "ready_to_pair");
  EXPECT_EQ(state.value["mode"], "idle");
  EXPECT_EQ(state.value["pairing"], nullptr);
  auto events = f.runtime_events();
  // The runtime gets a single Stop and no other event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[0]));
  // The cell is dropped together with the key, so a later pairing does not inherit the old place.
  EXPECT_FALSE(f.shared->store->config().player_key);
  EXPECT_FALSE(f.shared->store->config().cell);
  // The window is closed through the platform's queue, so it is gone only after the drain.
  f.platform->drain();
  EXPECT_FALSE(f.platform->window_exists("player"));
  EXPECT_TRUE(f.platform->window_exists("setup"));
  // Again, with no player window: the state still comes back.
  EXPECT_TRUE(f.call("setup", "setup_unpair").ok);
}

TEST(Commands, ReconnectCloseAndQuit) {
  CommandFixture f;
  f.open_setup();
  f.run_player();
  // The runtime is told that the network is back without asking whether it ever went away, which
  // is what makes it connect again.
  EXPECT_TRUE(f.call("setup", "setup_reconnect").value.is_object());
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<rt::NetworkChanged>(events[0]).online);

  // Unpaired: the setup window stays.
  EXPECT_EQ(f.call("setup", "setup_close").value, nullptr);
  // The queue is drained first; otherwise a close that is still waiting would look like a window
  // that stayed.
  f.platform->drain();
  EXPECT_TRUE(f.platform->window_exists("setup"));
  f.pair();
  // The reply is null whether the window closes or stays, so the pairing just made is what changes
  // the outcome.
  EXPECT_EQ(f.call("setup", "setup_close").value, nullptr);
  f.platform->drain();
  EXPECT_FALSE(f.platform->window_exists("setup"));

  f.open_setup();
  EXPECT_EQ(f.call("setup", "setup_quit").value, nullptr);
  EXPECT_EQ(f.platform->exit_code(), 0);
  // The events were last taken after the reconnect, so a single Stop also shows that closing the
  // setup window sent nothing to the runtime.
  events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[0]));
}

TEST(Commands, ServerAddressChanges) {
  CommandFixture f;
  f.pair();
  f.open_setup();
  f.run_player();
  // A pending pairing is set up so that both outcomes can be seen: it survives the same address
  // and is dropped with a new one.
  f.shared->pairing = bx_player::api::pairing_state::Requesting{};
  const std::string stored = *f.shared->store->config().server_url;

  // The same address: nothing stops, the pairing stays.
  auto same = f.call("setup", "setup_server", Json{{"url", "  " + stored + "/ "}});
  // The address is trimmed and loses its final slash before it is compared, so the padded text
  // equals the stored one and counts as no change.
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_TRUE(f.runtime_events().empty());
  EXPECT_TRUE(f.shared->pairing.has_value());
  EXPECT_TRUE(f.shared->store->config().player_key);

  auto ftp = f.call("setup", "setup_server", Json{{"url", "ftp://example.com"}});
  EXPECT_FALSE(ftp.ok);
  EXPECT_EQ(ftp.value, "That is not a server address (https://…).");
  // The address is checked before anything is changed, so a refusal leaves the stored server as it
  // was.
  EXPECT_EQ(f.shared->store->config().server_url, stored);

  // A name without a scheme gets https, and the host is put in lower case.
  auto bare = f.call("setup", "setup_server", Json{{"url", "Example.COM"}});
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.value["server"], "https://example.com");
  // A new address drops the player key and the pending pairing and stops the runtime, as the next
  // checks show.
  EXPECT_FALSE(f.shared->store->config().player_key);
  EXPECT_FALSE(f.shared->pairing.has_value());
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[0]));
}

TEST(Commands, PlayerLinks) {
  CommandFixture f;
  f.pair(true, "1,1");
  // Bundles are served so that the start which follows the pairing can run through to the boot
  // counted below.
  f.serve_bundles("r1");
  f.open_setup();
  f.run_player();
  const auto before = f.shared->store->config();

  auto refused = f.call("setup", "setup_link", Json{{"link", "https://h.example/nothing"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "That is not a player link. Copy it from the stage card on Stages.");
  EXPECT_FALSE(f.call("setup", "setup_link", Json{{"link", 5}}).ok);
  EXPECT_EQ(f.shared->store->config(), before);
  // Neither refusal may stop the running player: the link is read in full before the old runtime
  // is touched.
  EXPECT_TRUE(f.runtime_events().empty());

  // A link without a server pairs with the stored one and restarts the player.
  auto paired = f.call("setup", "setup_link", Json{{"link", "x-player://h.example/play/K9/cell/2/3"}});
  // From the path /play/K9/cell/2/3 come the key "K9" and the cell "2,3". The host in the link is
  // not taken as the server; the stored address stays.
  ASSERT_TRUE(paired.ok) << paired.value;
  EXPECT_EQ(paired.value["paired"], true);
  EXPECT_EQ(paired.value["cell"], "2,3");
  EXPECT_EQ(paired.value["server"], *before.server_url);
  EXPECT_EQ(f.shared->store->config().player_key, "K9");
  // The old runtime is told to stop before the new key is used for a start.
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[0]));
  // The start runs in the background, so the test polls for up to 300 times 10 ms, about three
  // seconds. It waits for both signs: a counted boot alone could come while the task is still
  // running.
  for (int i = 0; i < 300 && (f.boot_count() == 0 || f.shared->start_task_running); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.boot_count(), 1u);
  EXPECT_EQ(f.boots[0].player_key, "K9");

  // A link naming its server; then no server anywhere.
  const std::string local_server = "http://localhost:" + std::to_string(f.cloud.port());
  auto whole = f.call("setup", "setup_link",
                      Json{{"link", "https://h.example/play/K1/panel/Lobby-Left#api=" + local_server}});
  ASSERT_TRUE(whole.ok) << whole.value;
  // The part after #api= names the server and takes the place of the stored address.
  EXPECT_EQ(whole.value["server"], local_server);
  // The panel name is stored in lower case: "Lobby-Left" becomes "lobby-left".
  EXPECT_EQ(whole.value["cell"], "lobby-left");
  // The start task has to end before the store is replaced below, so that it does not run across
  // the change.
  for (int i = 0; i < 300 && f.shared->start_task_running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This configuration has a device id and no server address, so neither the store nor the next
  // link can supply one.
  bx_player::store::ShellConfig none;
  none.device_id = "d";
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "c2.json", none);
  // The bare key is accepted as a link, so the error asks for the server and does not call the
  // text a wrong link.
  EXPECT_EQ(f.call("setup", "setup_link", Json{{"link", "bxd.abc-1.s3cr_et"}}).value,
            "Enter the server address first, or paste the whole link.");
  // The key from that link must not be kept when the pairing cannot be completed.
  EXPECT_FALSE(f.shared->store->config().player_key);
}

TEST(Commands, MenuActionIsTakenOnce) {
  CommandFixture f;
  f.open_setup();
  EXPECT_EQ(f.call("setup", "setup_menu_action").value, nullptr);
  // The action is placed in the shared state as a menu would do it. Reading it also clears it, so
  // the second request gets null and a reloaded page does not repeat the action.
  f.shared->menu_action = "server:local";
  EXPECT_EQ(f.call("setup", "setup_menu_action").value, "server:local");
  EXPECT_EQ(f.call("setup", "setup_menu_action").value, nullptr);
}

TEST(Commands, ShowPlayerOnAChosenDisplay) {
  CommandFixture f;
  f.open_setup();
  // The player window is looked for before a display is chosen, and the command does not open one
  // by itself.
  EXPECT_EQ(f.call("setup", "setup_show_player").value, "The player is not running yet.");
  f.open_player();
  // The first display has no name. The state then names it by its position counted from one,
  // "Display 1", although the index in the command counts from zero.
  f.platform->set_displays(std::vector<bd::platform::DisplayInfo>{{"", 0, 0, 1920, 1080}, {"Side", 1920, 0, 1280, 1024}});
  // With two displays the valid indexes are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(f.call("setup", "setup_show_player", Json{{"display", 2}}).value, "That display is not connected.");
  f.platform->clear_calls();
  auto shown = f.call("setup", "setup_show_player", Json{{"display", 1}});
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.value["displays"][0]["name"], "Display 1");
  EXPECT_EQ(shown.value["displays"][1]["name"], "Side");
  // Calls for other windows are left out, and each one is written as operation and detail, so a
  // single comparison covers the order and the values.
  std::vector<std::string> order;
  for (const auto& c : f.platform->calls())
    if (c.label == "player") order.push_back(c.op + ":" + c.detail.dump());
  // The position is the origin of the second display. The window leaves full screen before the
  // move and enters it again after it is shown, so that it fills the display it was moved to.
  // Changing this order could leave it on the old one.
  EXPECT_EQ(order, (std::vector<std::string>{"set_fullscreen:false", "set_outer_position:[1920,0]", "show_window:null",
                                             "set_fullscreen:true", "set_decorations:false", "focus_window:null"}));
  // When the displays cannot be listed, the platform's own text is the reply, even for an index
  // that was valid before.
  f.platform->set_displays(bd::platform::Result<std::vector<bd::platform::DisplayInfo>>::failure("no monitors"));
  EXPECT_EQ(f.call("setup", "setup_show_player", Json{{"display", 0}}).value, "no monitors");
}

TEST(Commands, OpenLogsNeedsALogsFolder) {
  CommandFixture f;
  f.open_setup();
  std::vector<std::filesystem::path> opened;
  // The opener is replaced so that no file manager starts during the test and the requested folder
  // can be checked.
  bd::set_folder_opener([&](const std::filesystem::path& p) -> core_wasm::Result<void> {
    opened.push_back(p);
    return {};
  });
  // The logs folder belongs to the whole process, and something earlier may have set it. The case
  // without a folder can therefore be checked only while it is still empty.
  if (bd::logs_dir().empty()) {
    EXPECT_EQ(f.call("setup", "setup_open_logs").value, "This player writes no log file.");
    bd::set_logs_dir(f.tmp / "logs");
  }
  EXPECT_EQ(f.call("setup", "setup_open_logs").value, nullptr);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], bd::logs_dir());
  // The second opener always fails, to show that its error text reaches the page unchanged.
  bd::set_folder_opener([](const std::filesystem::path&) -> core_wasm::Result<void> {
    return core_wasm::Error{"No such file or directory"};
  });
  EXPECT_EQ(f.call("setup", "setup_open_logs").value, "No such file or directory");
  // The opener outlives the fixture, so it is cleared here; left in place, it would make later
  // tests in the same process fail to open folders.
  bd::set_folder_opener({});
}

// ---------------------------------------------------------------- environments

TEST(Commands, EnvironmentPlans) {
  CommandFixture f;
  f.open_setup();
  const std::string prod(bx_player::store::production_base_url);
  const std::string dev(bx_player::store::alternative_base_url);
  auto plan = [&](Json args) { return f.call("setup", "setup_environment_plan", args); };

  // Unpaired on the production server.
  auto config = f.shared->store->config();
  // The environment is cleared, so the command has to work out the current one from the server
  // address alone.
  config.server_url = prod;
  config.environment.reset();
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  // The name is trimmed and compared without regard to case, and the production address with no
  // stored environment counts as production.
  EXPECT_EQ(plan({{"environment", " PRODUCTION "}}).value, (Json{{"kind", "same"}}));
  EXPECT_EQ(plan({{"environment", "staging"}}).value, "Unknown server.");
  // An unknown name is an error reply, while a missing or bad local address is an accepted call
  // whose kind says "bad_local". The page has to handle the two in different ways.
  EXPECT_FALSE(plan({{"environment", "staging"}}).ok);
  EXPECT_EQ(plan({{"environment", "local"}}).value, (Json{{"kind", "bad_local"}}));
  EXPECT_EQ(plan({{"environment", "local"}, {"local", "ftp://x"}}).value, (Json{{"kind", "bad_local"}}));
  EXPECT_EQ(plan({{"environment", "dev"}}).value,
            (Json{{"kind", "confirm"}, {"environment", "dev"}, {"url", dev}, {"unpairs", false}}));
  // Paired: leaving costs the pairing.
  config.player_key = "bxd.k";
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  // The plan only tells what would happen: the page can warn that the pairing will be lost before
  // it asks for the switch.
  EXPECT_EQ(plan({{"environment", " DEV "}}).value["unpairs"], true);
  // No stored environment, the alternative address: dev.
  config.server_url = dev;
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  EXPECT_EQ(plan({{"environment", "dev"}}).value, (Json{{"kind", "same"}}));
}

TEST(Commands, EnvironmentSwitch) {
  CommandFixture f;
  f.pair(true, "3");
  f.open_setup();
  f.open_player();
  f.run_player();
  f.shared->set_start_bundle(bd::BundleState::Renderer);
  // The status is given a value so that its clearing by the real move can be seen further down.
  f.shared->server_status = Json{{"phase", "ok"}};
  f.shared->pairing = bx_player::api::pairing_state::Idle{};

  auto bad = f.call("setup", "setup_environment", Json{{"environment", "local"}});
  EXPECT_EQ(bad.value, "That is not a web address. It should look like http://localhost:5173.");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(f.call("setup", "setup_environment", Json{{"environment", "moon"}}).value, "Unknown server.");
  // Both refusals come before anything is stopped or forgotten, so a typing error does not cost
  // the pairing.
  EXPECT_TRUE(f.runtime_events().empty());
  EXPECT_TRUE(f.shared->store->config().player_key);

  // The same address under another name: only the name is stored.
  const std::string current = *f.shared->store->config().server_url;
  auto same = f.call("setup", "setup_environment", Json{{"environment", "local"}, {"local", current}});
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_TRUE(f.runtime_events().empty());
  EXPECT_TRUE(f.shared->store->config().player_key);
  // The pairing depends on the address and not on the name, so a new name for the same address
  // leaves the key and the runtime alone.
  EXPECT_EQ(f.shared->store->config().environment, bx_player::store::Environment::local);

  // An address without a scheme gets https even when it is a local one; a plain http server has to
  // be typed with its scheme.
  auto moved = f.call("setup", "setup_environment", Json{{"environment", "local"}, {"local", "192.168.1.9:5173"}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value["server"], "https://192.168.1.9:5173");
  EXPECT_EQ(moved.value["environment"]["local_url"], "https://192.168.1.9:5173");
  EXPECT_EQ(moved.value["paired"], false);
  EXPECT_EQ(moved.value["mode"], "idle");
  EXPECT_EQ(moved.value["pairing"], nullptr);
  // The status described the old server, so it must not be shown for the new one.
  EXPECT_EQ(f.shared->server_status, nullptr);
  auto events = f.runtime_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::Stop>(events[0]));
  // The player window closes through the queue, as it does on unpairing.
  f.platform->drain();
  EXPECT_FALSE(f.platform->window_exists("player"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "server: local https://192.168.1.9:5173"));
}

// ---------------------------------------------------------------- the problem report

TEST(Commands, ProblemReportLayout) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"App", "1"}, {"Core", "2"}};
  // An empty log leaves out the whole section, heading included.
  EXPECT_EQ(bd::problem_report_text(entries, ""), "Brastelline Player — problem report\n\nApp: 1\nCore: 2\n");
  std::string log;
  // The report keeps the last 80 lines. With 81 lines, exactly the first one has to fall out.
  for (int i = 1; i <= 81; ++i) log += "line " + std::to_string(i) + "\n";
  const auto report = bd::problem_report_text(entries, log);
  EXPECT_EQ(report.find("line 1\n"), std::string::npos);
  EXPECT_NE(report.find("\nLast log lines:\nline 2\nline 3\n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("line 80\nline 81\n"));
  // Windows line ends become plain newlines, and a last line without an end gets one.
  EXPECT_TRUE(bd::problem_report_text(entries, "a\r\nb").ends_with("Last log lines:\na\nb\n"));
  EXPECT_TRUE(bd::problem_report_text(entries, "only").ends_with("\n\nLast log lines:\nonly\n"));
  // The final newline ends a line and does not start another: "x\n\n" is the line "x" and one
  // empty line, and the empty one is kept.
  EXPECT_TRUE(bd::problem_report_text(entries, "x\n\n").ends_with("Last log lines:\nx\n\n"));
}

TEST(Commands, DiagnosticsGatherTheFacts) {
  CommandFixture f;
  f.open_setup();
  f.pair(true, "3");
  f.current_bundle(bx_player::bundle::BundleKind::Renderer, "r7", "<html>7</html>");
  f.shared->stock_renderer = true;  // no stock bundle: the renderer's version
  {
    // These facts are shared under a mutex. The block releases it before the command runs and
    // reads them.
    std::lock_guard lock(f.shared->device_facts_mutex);
    f.shared->device_facts.os = "Debian GNU/Linux 12";
    f.shared->device_facts.model = "lobby-pc";
  }
  auto report = f.call("setup", "setup_diagnostics").value.get<std::string>();
  const auto config = f.shared->store->config();
  // A value that is not known, here the stage, the phase and the mode, is printed as a dash, so
  // the layout of the report stays the same.
  EXPECT_NE(report.find("App: 0.4.18 (desktop-linux)\nCore: 0.1.0\nRenderer: r7\nOS: Debian GNU/Linux 12\n"
                        "Model: lobby-pc\nDevice: " + config.device_id + "\nServer: " +
                        std::string(bd::environment_label(bd::current_environment(config))) + " · " + *config.server_url +
                        "\nPaired: yes (panel 3)\nStage: —\nState: — · —\n"),
            std::string::npos)
      << report;
  // The mode is a number and not a text, so it is shown as a dash while the stage and phase from
  // the same status are printed.
  f.shared->server_status = Json{{"stage_name", "Lobby"}, {"phase", "live"}, {"mode", 3}};
  // Pairing again without a cell drops the panel in brackets and leaves a plain "yes".
  f.pair(true);
  report = f.call("setup", "setup_diagnostics").value.get<std::string>();
  EXPECT_NE(report.find("Paired: yes\nStage: Lobby\nState: live · —\n"), std::string::npos) << report;
}

}  // namespace
