// The setup window, the player window and the zones view, on both platforms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/log.hpp"
#include "harness.hpp"

namespace bx_test {
namespace {

using namespace brastelline_desktop;
using namespace brastelline_desktop::platform;

// ---------------------------------------------------------------- addresses

TEST(PlayerUrls, EachBundleStateHasItsAddress) {
  PlayerUrlSources s;
  // The space and the slash are here to show the escaping: in the expected legacy addresses the
  // key reads k%201%2F2.
  s.config.player_key = "k 1/2";
  s.config.server_url = "https://cloud.example/";
  s.renderer_version = "2.1.0";
  s.stock_version = "1.9 stock";
  s.player_version = "0.9";
  struct Case {
    BundleState state;
    bool stock;
    std::optional<std::string> stock_version;
    std::optional<std::string> renderer_version;
    std::optional<std::string> cell;
    std::string expected;
  };
  // The bundle version goes into the query and is escaped too (1.9 stock becomes 1.9%20stock). A
  // missing version leaves an empty "v=" rather than dropping the parameter, whereas a missing
  // cell drops "&cell=" altogether. Key and server travel behind the "#", in the fragment, which a
  // browser does not send with the request. Idle and Waiting share one page.
  std::vector<Case> cases = {
      {BundleState::Renderer, false, "1.9 stock", "2.1.0", {}, "http://bx-asset.localhost/renderer/index.html?v=2.1.0"},
      {BundleState::Renderer, true, "1.9 stock", "2.1.0", {}, "http://bx-asset.localhost/renderer/index.html?v=1.9%20stock"},
      // The stock flag without a stock bundle: the current renderer.
      {BundleState::Renderer, true, std::nullopt, "2.1.0", {}, "http://bx-asset.localhost/renderer/index.html?v=2.1.0"},
      {BundleState::Renderer, false, std::nullopt, std::nullopt, {}, "http://bx-asset.localhost/renderer/index.html?v="},
      {BundleState::Legacy, false, {}, {}, std::nullopt,
       "http://bx-asset.localhost/player/index.html?v=0.9#key=k%201%2F2&api=https%3A%2F%2Fcloud.example%2F"},
      {BundleState::Legacy, false, {}, {}, "3,1",
       "http://bx-asset.localhost/player/index.html?v=0.9#key=k%201%2F2&api=https%3A%2F%2Fcloud.example%2F&cell=3%2C1"},
      {BundleState::Idle, false, {}, {}, {}, "http://bx-asset.localhost/host/waiting.html"},
      {BundleState::Waiting, false, {}, {}, {}, "http://bx-asset.localhost/host/waiting.html"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so nothing leaks from one to the next. The key, the server
    // address and the player version come from the shared sources; the stock flag, both bundle
    // versions and the cell are replaced by the case's own.
    PlayerUrlSources in = s;
    in.stock_renderer = c.stock;
    in.stock_version = c.stock_version;
    in.renderer_version = c.renderer_version;
    in.config.cell = c.cell;
    EXPECT_EQ(player_urls(in, c.state), c.expected) << bundle_state_name(c.state);
  }
  // With nothing filled in, the legacy address keeps its parameter names with empty values.
  PlayerUrlSources bare;
  EXPECT_EQ(player_urls(bare, BundleState::Legacy), "http://bx-asset.localhost/player/index.html?v=#key=&api=");
}

TEST(ZonesLayout, ViewsDelayAndPayload) {
  // A layout has views when "views" is an array with at least one entry. An empty array, an object
  // in its place, a layout that is itself an array, and null all answer false instead of throwing.
  EXPECT_TRUE(layout_has_views(Json{{"views", {Json::object()}}}));
  EXPECT_FALSE(layout_has_views(Json{{"views", Json::array()}}));
  EXPECT_FALSE(layout_has_views(Json{{"views", Json::object()}}));
  EXPECT_FALSE(layout_has_views(Json::array({1})));
  EXPECT_FALSE(layout_has_views(nullptr));

  struct Case {
    Json layout;
    std::int64_t now;
    std::int64_t delay;
  };
  // The delay is at - offset_ms - now, and never below 0. With now at 5000, an offset of 2000
  // gives 10000 - 2000 - 5000 = 3000, and an offset of -2000 gives 7000. A time already past
  // (4000) gives 0. A value that is not an integer in the signed 64-bit range counts as 0 by
  // itself: a bad "at" makes the whole delay 0, while a bad offset of 1.5 still leaves 10000 -
  // 5000 = 5000.
  std::vector<Case> cases = {
      {Json{{"at", 10000}, {"offset_ms", 0}}, 5000, 5000},
      {Json{{"at", 10000}, {"offset_ms", 2000}}, 5000, 3000},
      {Json{{"at", 10000}, {"offset_ms", -2000}}, 5000, 7000},
      {Json{{"at", 4000}}, 5000, 0},
      {Json{{"at", 10000.0}}, 5000, 0},  // a floating-point number counts as 0
      {Json{{"at", "10000"}}, 5000, 0},
      {Json{{"at", 18446744073709551615ull}}, 5000, 0},  // beyond the signed range
      {Json{{"at", 10000}, {"offset_ms", 1.5}}, 5000, 5000},
      {Json::object(), 5000, 0},
      {Json(nullptr), 5000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_delay_ms(c.layout, c.now), c.delay) << c.layout.dump();

  // The renderer address is added inside the layout, beside its own keys. That needs an object: a
  // layout that is a plain number, as below, is wrapped unchanged and the address is left out.
  EXPECT_EQ(zones_layout_payload(Json{{"views", Json::array()}}, "r"),
            (Json{{"t", "layout"}, {"layout", {{"views", Json::array()}, {"renderer", "r"}}}}));
  EXPECT_EQ(zones_layout_payload(Json(7), "r"), (Json{{"t", "layout"}, {"layout", 7}}));
}

// ---------------------------------------------------------------- the state the windows read

class FakeState : public ViewsState {
 public:
  // A std::thread destroyed while still joinable terminates the process, so the threads are joined
  // before the members go.
  ~FakeState() override { join(); }
  // This getter and the next three return copies made under the lock, so a caller on another
  // thread holds no reference into the state.
  bx_player::store::ShellConfig pairing_record() override {
    std::lock_guard lock(mutex);
    return sources.config;
  }
  PlayerUrlSources player_url_sources() override {
    std::lock_guard lock(mutex);
    return sources;
  }
  BundleState start_bundle() override {
    std::lock_guard lock(mutex);
    return bundle;
  }
  std::optional<std::uint32_t> rotation() override {
    std::lock_guard lock(mutex);
    return rotation_value;
  }
  // Handed out by reference, unlike the values above: the slot carries its own mutex, which a
  // reader takes instead of this class's.
  ZonesLayoutSlot& zones_layout() override { return slot; }
  // Each task gets a real thread and runs alongside the test body. The thread is kept so that
  // join() can wait for it.
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.emplace_back(std::move(task));
  }
  // Sleeps the whole time and always answers false, so a test cannot cut a wait short: join()
  // lasts as long as the longest wait still running.
  bool wait_unless_ending(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    return false;
  }
  void views_ready() override { views_ready_count.fetch_add(1); }
  void join() {
    // The threads are moved out under the lock but joined without it. A running task may call
    // spawn() or a getter, which take the same mutex; joining with it held would then deadlock. A
    // thread added meanwhile is left for the next call.
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(tasks);
    }
    for (auto& t : running) t.join();
  }

  std::mutex mutex;
  PlayerUrlSources sources;
  BundleState bundle = BundleState::Idle;
  std::optional<std::uint32_t> rotation_value;
  ZonesLayoutSlot slot;
  std::vector<std::thread> tasks;
  std::atomic<int> views_ready_count{0};
};

// Each test runs once per platform name. The headless platform records the calls made to it, so
// tests can check exact options and counts; under GTK the same steps drive real windows, and the
// checks ask the page or the window instead.
class Windows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "headless") {
      harness_ = make_headless_harness();
    } else {
      std::string why;
      harness_ = make_gtk_harness(why);
      // The skip returns from SetUp at once, with harness_ still null and no hooks set. GoogleTest
      // then leaves out the test body but still runs TearDown, which therefore must not touch
      // harness_.
      if (!harness_) GTEST_SKIP() << "no display for the GTK platform: " << why;
    }
    // The capital letters are deliberate: the widget host hook is expected to receive the address
    // exactly as configured.
    state_.sources.config.server_url = "https://Cloud.Example";
    state_.sources.config.player_key = "key";
    state_.sources.config.kiosk = false;
    state_.sources.renderer_version = "7";
    ViewHooks hooks;
    // A missing address is recorded as a visible entry, so a call that passes none still counts
    // among the calls.
    hooks.set_widget_host = [this](std::optional<std::string> url) {
      std::lock_guard lock(mutex_);
      widget_hosts_.push_back(url.value_or("(none)"));
    };
    // Marker scripts take the place of the real ones. Each leaves its mark in the frames it runs
    // in, so a test can read back from the page which scripts ran there and in what order.
    hooks.render_shim_script = kTopMarkerScript;
    hooks.mouse_pointer_script = kAllMarkerScript;
    hooks.player_navigation = [](const std::string& address) { return address.find("deny") == std::string::npos; };
    hooks.zones_navigation = hooks.player_navigation;
    // Counts how often a handler is installed; the handler itself answers false to every request.
    hooks.install_media_handler = [this](Platform& app, const std::string& label) -> Result<void> {
      ++media_installs_;
      return app.set_media_permission_handler(label, [](const std::string&, bool, bool) { return false; });
    };
    hooks.on_zones_ready = [this] { ++zones_ready_; };
    set_view_hooks(hooks);
  }
  void TearDown() override {
    // Join first, then clear the hooks: a task still running might call one. The hooks are set
    // through a free function and hold this fixture's pointer, so they must be gone before the
    // fixture is destroyed.
    state_.join();
    set_view_hooks({});
  }
  Platform& p() { return harness_->platform(); }
  // The cast is valid because the harness's name is checked first. Under GTK the result is null,
  // which is what the "if (auto* h = headless())" branches in the tests rely on.
  HeadlessPlatform* headless() {
    return harness_->name() == "headless" ? &static_cast<HeadlessPlatform&>(p()) : nullptr;
  }
  // Worked out anew from the current state at each call: it ends in v=7 as set up, and follows
  // when a test changes renderer_version.
  std::string renderer() { return player_urls(state_, BundleState::Renderer); }

  // Members are destroyed in reverse order, so state_, which joins its threads, goes before the
  // harness and its platform. Keep harness_ declared first.
  std::unique_ptr<Harness> harness_;
  FakeState state_;
  std::mutex mutex_;
  std::vector<std::string> widget_hosts_;
  std::atomic<int> media_installs_{0};
  std::atomic<int> zones_ready_{0};
};

TEST_P(Windows, TheSetupWindowFollowsTheRotation) {
  // Answers true to a request without an exit code and false to one with a code. The scenario
  // closes its own window halfway and has to carry on after that.
  p().set_exit_request_handler([](std::optional<int> code) { return !code.has_value(); });
  harness_->run_scenario([&] {
    // A quarter turn (270) gives the upright window, 600 x 940; the half turn (180) further down
    // gives 940 x 600, with width and height swapped. The rotation is set before the call because
    // the size is fixed when the window is made.
    state_.rotation_value = 270;
    show_setup_window(p(), state_);
    EXPECT_TRUE(p().window_exists("setup"));
    EXPECT_TRUE(setup_portrait());
    if (auto* h = headless()) {
      auto made = h->calls("create_window");
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(made[0].detail["width"], 600);
      EXPECT_EQ(made[0].detail["height"], 940);
      EXPECT_EQ(made[0].detail["min_width"], 520);
      EXPECT_EQ(made[0].detail["min_height"], 760);
      EXPECT_EQ(made[0].detail["title"], "Brastelline Player");
      EXPECT_EQ(made[0].detail["page"], (Json{{"kind", "app_asset"}, {"value", "index.html"}}));
      EXPECT_EQ(made[0].detail["effects"], (Json{"underWindowBackground", "mica", "acrylic"}));
    } else {
      EXPECT_TRUE(harness_->wait_address("setup", app_asset_address("index.html")));
    }
    // Shown again: brought forward, not made twice.
    show_setup_window(p(), state_);
    // The counts run from the start of the scenario, so one show and one focus also mean that
    // making the window recorded neither.
    if (auto* h = headless()) {
      EXPECT_EQ(h->calls("create_window").size(), 1u);
      EXPECT_EQ(h->calls("show_window").size(), 1u);
      EXPECT_EQ(h->calls("focus_window").size(), 1u);
    }
    ASSERT_TRUE(p().close_window("setup").ok());
    // Closing may finish later than the call. The headless queue is drained by hand on each turn,
    // and the wait ends after about 2 s (200 x 10 ms). Without it the next call could find the old
    // window and bring it forward instead of making one in the new shape.
    for (int i = 0; i < 200 && p().window_exists("setup"); ++i) {
      if (auto* h = headless()) h->drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state_.rotation_value = 180;
    show_setup_window(p(), state_);
    EXPECT_FALSE(setup_portrait());
    EXPECT_TRUE(p().window_exists("setup"));
    if (auto* h = headless()) {
      auto made = h->calls("create_window");
      ASSERT_EQ(made.size(), 2u);
      EXPECT_EQ(made[1].detail["width"], 940);
      EXPECT_EQ(made[1].detail["height"], 600);
    }
  });
}

TEST_P(Windows, ThePlayerWindowIsMadeOnceAndThenRetargeted) {
  bx_player::log::RecordGuard logs;
  harness_->run_scenario([&] {
    EXPECT_FALSE(find_player_window(p()));
    open_player_window(p(), state_, renderer());
    // An ASSERT inside the scenario returns from this lambda alone; the checks after run_scenario
    // still run.
    ASSERT_TRUE(p().webview_window_exists("player"));
    EXPECT_TRUE(find_player_window(p()));
    EXPECT_TRUE(harness_->wait_address("player", renderer()));
    EXPECT_EQ(media_installs_.load(), 1);
    // The shim in the top frame only, the pointer script everywhere, in that order.
    ASSERT_TRUE(harness_->wait_loaded("player"));
    EXPECT_EQ(harness_->markers("player", true), (std::vector<std::string>{"top", "all"}));
    EXPECT_EQ(harness_->markers("player", false), (std::vector<std::string>{"all"}));
    if (auto* h = headless()) {
      auto made = h->calls("create_window");
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(made[0].detail["width"], 1280);
      EXPECT_EQ(made[0].detail["height"], 720);
      EXPECT_EQ(made[0].detail["background"], (Json{0, 0, 0, 255}));
      EXPECT_EQ(made[0].detail["decorations"], true);
      EXPECT_EQ(made[0].detail["fullscreen"], false);
      EXPECT_EQ(made[0].detail["navigation_guard"], true);
    }

    // Later starts navigate the same window.
    std::string waiting = player_urls(state_, BundleState::Waiting);
    open_player_window(p(), state_, waiting);
    EXPECT_TRUE(harness_->wait_address("player", waiting));
    // Text that is no address leaves the window on the page it already shows.
    open_player_window(p(), state_, "not an address");
    EXPECT_TRUE(harness_->wait_address("player", waiting));
    EXPECT_EQ(p().window_labels(), (std::vector<std::string>{"player"}));
    // Still one after two more openings: the media handler is installed with the window, not with
    // each page it is sent to.
    EXPECT_EQ(media_installs_.load(), 1);
  });
  std::lock_guard lock(mutex_);
  // One entry for each open_player_window call, the one with the unusable address included.
  EXPECT_EQ(widget_hosts_, (std::vector<std::string>(3, "https://Cloud.Example")));
}

TEST_P(Windows, AKioskPlayerFillsTheScreenWithoutDecorations) {
  // Set before the window is opened, since full screen and decorations are among the options it is
  // created with.
  state_.sources.config.kiosk = true;
  harness_->run_scenario([&] {
    open_player_window(p(), state_, renderer());
    ASSERT_TRUE(p().window_exists("player"));
    if (auto* h = headless()) {
      auto made = h->calls("create_window");
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(made[0].detail["fullscreen"], true);
      EXPECT_EQ(made[0].detail["decorations"], false);
    } else {
      // Full screen on the Xvfb screen (1280 x 1024).
      std::optional<PhysicalSize> size;
      for (int i = 0; i < 200; ++i) {
        auto now = p().inner_size("player");
        // The height is what tells the two states apart: a plain player window is 1280 x 720,
        // already as wide as the screen, so its width would match before the window had filled
        // anything. The window system resizes in its own time, hence up to 4 s of polling (200 x
        // 20 ms).
        if (now && now->height == 1024) {
          size = *now;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(size.has_value()) << "the window did not fill the screen";
      EXPECT_EQ(size->width, 1280u);
    }
  });
}

TEST_P(Windows, AFailedMediaHookIsLoggedAndTheWindowStays) {
  bx_player::log::RecordGuard logs;
  // Replaces the whole set from SetUp, so the other hooks are left at their defaults here.
  ViewHooks hooks;
  hooks.install_media_handler = [](Platform&, const std::string&) -> Result<void> {
    return Result<void>::failure("no engine access");
  };
  set_view_hooks(hooks);
  harness_->run_scenario([&] { open_player_window(p(), state_, renderer()); });
  // The hook's own error text is carried behind the fixed start of the warning, so the log tells
  // the cause.
  EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::warn, "no media hook: no engine access"));
}

TEST_P(Windows, ReloadingReloadsInPlaceOrNavigates) {
  harness_->run_scenario([&] {
    // No player window: made on the renderer address.
    reload_player_views(p(), state_);
    ASSERT_TRUE(p().webview_window_exists("player"));
    ASSERT_TRUE(harness_->wait_address("player", renderer()));
    ASSERT_TRUE(harness_->wait_loaded("player"));

    // Showing exactly the renderer address: reloaded in place (a fresh document).
    if (auto* h = headless()) {
      // Dropping the calls from making the window lets the counts below speak for this reload
      // alone.
      h->clear_calls();
      reload_player_views(p(), state_);
      EXPECT_EQ(h->calls("eval").size(), 1u);
      EXPECT_EQ(h->calls("eval")[0].detail, "location.reload()");
      EXPECT_TRUE(h->calls("navigate").empty());
    } else {
      // A property on window lives as long as its document. It is read back first, because its
      // absence later proves a reload only if it was there before.
      ASSERT_TRUE(p().eval("player", "window.__reloadMark = 1;").ok());
      auto marked = harness_->evaluate("player", "window.__reloadMark === 1");
      ASSERT_TRUE(marked && *marked == true);
      reload_player_views(p(), state_);
      bool fresh = false;
      for (int i = 0; i < 250 && !fresh; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Both conditions are needed: the mark is gone once a new document is in place, and
        // "complete" says that document has finished loading. An evaluation may yield no value
        // while the pages change over; that turn just counts as not yet.
        auto now = harness_->evaluate("player", "window.__reloadMark === undefined && document.readyState === 'complete'");
        fresh = now && *now == true;
      }
      EXPECT_TRUE(fresh) << "the page was not reloaded";
      EXPECT_TRUE(harness_->wait_address("player", renderer()));
    }

    // Showing another address (the waiting page): sent to the renderer address.
    ASSERT_TRUE(p().navigate("player", player_urls(state_, BundleState::Waiting)).ok());
    ASSERT_TRUE(harness_->wait_address("player", player_urls(state_, BundleState::Waiting)));
    // With a new version the renderer address changes as well, so the reload must work it out
    // afresh rather than return to the one the window was made with.
    state_.sources.renderer_version = "8";
    reload_player_views(p(), state_);
    EXPECT_TRUE(harness_->wait_address("player", renderer()));
    EXPECT_NE(renderer().find("v=8"), std::string::npos);
  });
}

TEST_P(Windows, EachBuildOfThePlayersViewsTellsThePlayer) {
  harness_->run_scenario([&] {
    // The player window made: told once; sent elsewhere later: not told.
    open_player_window(p(), state_, renderer());
    ASSERT_TRUE(harness_->wait_loaded("player"));
    // The checks compare a running total, not a count per step: 1 once the window is made, still 1
    // after it is sent elsewhere, 2 and 3 after the two reloads, 4 with the zones view, and still
    // 4 after a second layout.
    EXPECT_EQ(state_.views_ready_count.load(), 1);
    open_player_window(p(), state_, player_urls(state_, BundleState::Waiting));
    ASSERT_TRUE(harness_->wait_address("player", player_urls(state_, BundleState::Waiting)));
    EXPECT_EQ(state_.views_ready_count.load(), 1);

    // Reloaded after a renderer change, by navigating and then in place: told each time.
    reload_player_views(p(), state_);
    ASSERT_TRUE(harness_->wait_address("player", renderer()));
    EXPECT_EQ(state_.views_ready_count.load(), 2);
    reload_player_views(p(), state_);
    EXPECT_EQ(state_.views_ready_count.load(), 3);

    // The zones view added over the player: told; a later layout for it: not told.
    state_.bundle = BundleState::Renderer;
    // The nested braces build an array holding one object, with its zone name and its rectangle;
    // one entry is enough for the layout to count as having views.
    Json with_views{{"views", {{{"zone", "a"}, {"rect", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}}}}}};
    build_views(p(), state_, with_views);
    ASSERT_TRUE(p().webview_exists("player-zones"));
    EXPECT_EQ(state_.views_ready_count.load(), 4);
    build_views(p(), state_, with_views);
    EXPECT_EQ(state_.views_ready_count.load(), 4);
  });
}

TEST_P(Windows, TheZonesViewIsBuiltOnlyForARendererAndHiddenAfterTheCut) {
  bx_player::log::RecordGuard logs;
  harness_->run_scenario([&] {
    Json with_views{{"views", {{{"zone", "a"}, {"rect", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}}}}}};
    // Legacy: no zones view, the layout is still kept and sent (to nobody).
    state_.bundle = BundleState::Legacy;
    open_player_window(p(), state_, player_urls(state_, BundleState::Legacy));
    build_views(p(), state_, with_views);
    EXPECT_FALSE(p().webview_exists("player-zones"));
    {
      // The block gives the slot's mutex back before the next build_views, which stores its own
      // layout in the same slot.
      std::lock_guard lock(state_.slot.mutex);
      ASSERT_TRUE(state_.slot.layout.has_value());
      EXPECT_EQ(*state_.slot.layout, with_views);
    }
    if (auto* h = headless()) {
      // The layout is emitted and the view asked to show even though no such web view exists;
      // neither is treated as an error.
      ASSERT_EQ(h->calls("emit_to").size(), 1u);
      EXPECT_EQ(h->calls("emit_to")[0].label, "player-zones");
      EXPECT_EQ(h->calls("show_webview").size(), 1u);
    }

    // Renderer: made over the whole player window, then sent the layout.
    state_.bundle = BundleState::Renderer;
    build_views(p(), state_, with_views);
    ASSERT_TRUE(p().webview_exists("player-zones"));
    // Exactly one, so the legacy build above did not trigger the hook.
    EXPECT_EQ(zones_ready_.load(), 1);
    EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::info, "zones: the zones web view is up"));
    EXPECT_TRUE(harness_->wait_address("player-zones", "http://bx-asset.localhost/host/zones.html"));
    if (auto* h = headless()) {
      auto added = h->calls("add_webview");
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].detail["window"], "player");
      EXPECT_EQ(added[0].detail["width"], 1280);
      EXPECT_EQ(added[0].detail["height"], 720);
      auto events = h->events_to("player-zones");
      ASSERT_FALSE(events.empty());
      // Layouts may have been sent before this one, so the last event is the one compared.
      EXPECT_EQ(events.back()["event"], "bx:zones");
      EXPECT_EQ(events.back()["payload"]["t"], "layout");
      EXPECT_EQ(events.back()["payload"]["layout"]["renderer"], renderer());
    } else {
      // The zones page listens, and the next layout reaches it with the renderer's address.
      p().set_grants({Grant{"zones", {}, {"player-zones"}, {std::string(kEventListen)}}});
      ASSERT_TRUE(harness_->wait_loaded("player-zones"));
      // Listening goes through the grant set above, and it has to come before the next
      // build_views: the layout sent when the view was made went out before the page listened.
      ASSERT_TRUE(harness_->page_listen("player-zones", "bx:zones"));
      build_views(p(), state_, with_views);
      auto got = harness_->events_received("player-zones", "bx:zones", 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["layout"]["views"], with_views["views"]);
      EXPECT_EQ(got[0]["layout"]["renderer"], p().page_address(renderer()));
    }

    // A layout without views hides the view only once it takes effect.
    auto now = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (auto* h = headless()) h->clear_calls();
    // Takes effect about 400 ms from now. The look after 200 ms must find the view still showing.
    build_views(p(), state_, Json{{"views", Json::array()}, {"at", now + 400}, {"offset_ms", 0}});
    if (auto* h = headless()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(h->calls("hide_webview").empty()) << "hidden before the cut";
      // Joining waits out the delay, but the hide itself may still be on its way to the main
      // thread, hence the polling for up to 2 s afterwards.
      state_.join();
      for (int i = 0; i < 200 && h->calls("hide_webview").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(h->calls("hide_webview").size(), 1u);
      EXPECT_FALSE(h->webview("player-zones")->visible);
    } else {
      state_.join();
    }

    // A layout with views during the wait keeps the view.
    if (auto* h = headless()) h->clear_calls();
    build_views(p(), state_, Json{{"views", Json::array()}, {"at", now + 300}});
    build_views(p(), state_, with_views);
    state_.join();
    // What the main thread was given has run once a later task has.
    std::atomic<bool> flushed{false};
    ASSERT_TRUE(p().run_on_main([&] { flushed = true; }));
    for (int i = 0; i < 500 && !flushed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flushed.load());
    if (auto* h = headless()) {
      // That no hide was recorded means something only now that the main thread has worked through
      // what it was given earlier.
      EXPECT_TRUE(h->calls("hide_webview").empty());
      EXPECT_TRUE(h->webview("player-zones")->visible);
    }
  });
}

TEST_P(Windows, TheZonesViewGoesOnThePlainPlayerWindowWhenThereIsOne) {
  harness_->run_scenario([&] {
    state_.bundle = BundleState::Renderer;
    // A window made directly through the platform, under the second label that find_player_window
    // accepts.
    WindowOptions plain;
    plain.label = "player-window";
    plain.width = 800;
    plain.height = 450;
    ASSERT_TRUE(p().create_window(plain).ok());
    EXPECT_TRUE(find_player_window(p()));
    // 1600 x 900 physical pixels at a scale of 2 are 800 x 450 logical ones. At a scale of 1 both
    // sizes would be equal, and a forgotten division would go unnoticed.
    if (auto* h = headless()) h->set_window_metrics("player-window", 2.0, PhysicalSize{1600, 900});
    build_views(p(), state_, Json{{"views", {Json::object()}}});
    ASSERT_TRUE(p().webview_exists("player-zones"));
    if (auto* h = headless()) {
      auto added = h->calls("add_webview");
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].detail["window"], "player-window");
      EXPECT_EQ(added[0].detail["width"], 800);  // physical size over the scale
      EXPECT_EQ(added[0].detail["height"], 450);
    }
    // No window at all: nothing is made.
    ASSERT_TRUE(p().close_window("player-window").ok());
  });
}

// The real player window under Xvfb: its page calls a page command, receives
// an event, and the same call from a foreign frame is refused.
TEST_P(Windows, ThePlayerPageTalksToTheShellAndAForeignFrameCannot) {
  std::atomic<int> renders{0};
  p().set_grants({Grant{"player", {"player", "player-window"}, {"player", "player-1"},
                        {"bx_render", "bx_render_loaded", "bx_open_setup", std::string(kEventListen),
                         std::string(kEventUnlisten), std::string(kEventEmit)}}});
  // Returning false leaves a command to others. A command taken here must also be answered through
  // its reply, since the page waits for the outcome.
  p().set_command_handler([&](PageCall call) {
    if (call.command != "bx_render") return false;
    ++renders;
    call.reply.ok();
    return true;
  });
  harness_->run_scenario([&] {
    state_.bundle = BundleState::Renderer;
    open_player_window(p(), state_, renderer());
    ASSERT_TRUE(harness_->wait_loaded("player"));
    auto r = harness_->page_call("player", "bx_render", Json{{"msg", {{"type", "_beat"}}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    // The page listens before the event is sent, so that there is a listener to receive it.
    ASSERT_TRUE(harness_->page_listen("player", "bx:render"));
    ASSERT_TRUE(p().emit_to("player", "bx:render", Json{{"type", "play"}}).ok());
    auto got = harness_->events_received("player", "bx:render", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"type", "play"}}));
    // The command and its arguments are the same as in the accepted call above, so the frame it
    // comes from is what makes the difference.
    auto foreign = harness_->foreign_frame_call("player", "bx_render", Json{{"msg", {{"type", "_beat"}}}});
    // A refusal is still an answer. This check keeps it apart from a call that got no reply at
    // all.
    ASSERT_TRUE(foreign.has_value());
    EXPECT_FALSE(foreign->ok);
  });
  // One, not two: the refused call was stopped before it reached the command handler.
  EXPECT_EQ(renders.load(), 1);
}

// SetUp compares the parameter with "headless" and treats any other value as GTK. The parameter
// also becomes the end of the test's name, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Both, Windows, ::testing::Values("headless", "gtk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bx_test
