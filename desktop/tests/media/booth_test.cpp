// The booth view over the player window, on the recording platform: where it
// goes for a state, the flash timers, what reaches the page, the pointer and
// attach messages, the navigation guard and the rebuild after the zone views.
#include "brastelline_desktop/media/booth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "brastelline_desktop/platform/headless_platform.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "support/booth_host_state.hpp"
#include "support/eventually.hpp"

namespace {

brastelline_desktop::platform::WindowOptions window_named(std::string label,
                                                   std::optional<brastelline_desktop::platform::Page> page = {}) {
  brastelline_desktop::platform::WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  return o;
}

using brastelline_desktop::booth::BoothView;
using brastelline_desktop::booth::Box;
using brastelline_desktop::booth::Channel;
using brastelline_desktop::booth::Placement;
using brastelline_desktop::platform::HeadlessPlatform;
using core_wasm::Json;
namespace booth = brastelline_desktop::booth;
namespace platform = brastelline_desktop::platform;
namespace rt = bx_player::runtime;

// Stands in for the page's link: it keeps pictures and state texts in separate lists, so a test
// can count one kind without the other. Both sends report success. The lock covers the pushes
// alone; tests read the lists directly once the call that fills them has returned.
class RecordingChannel : public Channel {
 public:
  bool send_binary(std::string bytes) override {
    std::lock_guard lock(mutex);
    binary.push_back(std::move(bytes));
    return true;
  }
  bool send_text(std::string text) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> binary;
  std::vector<std::string> texts;
};

// Builds a showing state whose box is given in fractions of the window, so x = 0.75 is pixel 750
// in a window 1000 wide. Keys in `extra` replace the defaults whole: passing "rect" swaps the
// entire box, passing "show" overrides the true set here.
Json rect_state(double x, double y, double w, double h, Json extra = Json::object()) {
  Json s{{"t", "booth_draw"}, {"phase", "preview"}, {"show", true}, {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Takes Json rather than integers so that tests can pass fractions, floats and numbers too big for
// a signed 64-bit value. `at` tells one flash from another; `from` and `until` bound it in time.
Json flash_window(Json from, Json until, Json at) { return Json{{"from", from}, {"until", until}, {"at", at}}; }

// Runs a BoothView against the recording platform with time under the test's control: the clock
// moves when a test sets it, and timers are stored, not run. Spawned tasks do run, each on a real
// thread. A test usually calls sync() with a state, then reads the platform's calls, the page's
// events or the runtime events collected here.
class BoothViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.create_window(window_named("player", platform::Page::external("http://bx-asset.localhost/r/")))
                    .ok());
    // 1000 by 800 at scale 1, so a fraction turns into pixels by plain multiplication in the tests
    // below.
    app.set_window_metrics("player", 1.0, platform::PhysicalSize{1000, 800});
    view = make_view();
  }
  void TearDown() override {
    // The tasks use the fixture's members, and destroying a std::thread that was not joined would
    // end the process.
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<BoothView> make_view() {
    booth::Environment env;
    env.app = &app;
    env.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(task));
    };
    env.after = [this](std::int64_t delay, std::function<void()> task) {
      std::lock_guard lock(mutex);
      // Nothing fires by itself: a test checks the delay in `first`, moves the clock and calls
      // `second`.
      timers.emplace_back(delay, std::move(task));
    };
    env.send_event = [this](rt::RuntimeEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      return true;
    };
    env.page_address = [] { return std::string("http://bx-asset.localhost/host/booth.html?ws=ws://127.0.0.1:9/t/"); };
    env.pointer_script = "/* pointer */";
    env.now_ms = [this] { return clock.load(); };
    return std::make_shared<BoothView>(std::move(env));
  }

  std::size_t count(std::string_view op) { return app.calls(op).size(); }
  // Sums the four calls that show, hide, move or size a view. An unchanged sum proves that the
  // view was left where it was.
  std::size_t placing_calls() {
    return count("show_webview") + count("hide_webview") + count("set_webview_position") + count("set_webview_size");
  }
  Json last_event() {
    // The events emitted to the booth page, as opposed to `events`, which holds what the view
    // sends to the runtime. Before the first emit the result is a null Json.
    auto events = app.events_to("player-booth");
    return events.empty() ? Json() : events.back()["payload"];
  }

  // Declared before `view`, whose environment holds a plain pointer to it, so the fixture lets go
  // of the view first.
  HeadlessPlatform app;
  std::shared_ptr<BoothView> view;
  // Flash times in the tests are offsets from this start: 1'000'100 lies 100 ms ahead. It is
  // atomic because the view may read it from a spawned task.
  std::atomic<std::int64_t> clock{1'000'000};
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::vector<std::pair<std::int64_t, std::function<void()>>> timers;
  std::vector<rt::RuntimeEvent> events;
};

// Checks how a state's box becomes a placement. In the first case x + w is 0.75 + 0.5 = 1.25, so
// the width is cut to 0.25, while y + h is 0.75 and the height stays. A box wholly outside hides
// the view: y = -0.5 with height 0.4 ends at -0.1. Values of the wrong type hide it too; 1 does
// not count as true, nor "0" as a number.
TEST(BoothPlacement, BoxesOfTheBoothBlock) {
  struct Case {
    const char* name;
    Json state;
    Placement placement;
    Box box;
  };
  const std::vector<Case> cases = {
      {"clamped to the window", rect_state(0.75, 0.5, 0.5, 0.25), Placement::Rect, {0.75, 0.5, 0.25, 0.25}},
      {"inside", rect_state(0.1, 0.2, 0.3, 0.4), Placement::Rect, {0.1, 0.2, 0.3, 0.4}},
      {"no width", rect_state(0.1, 0.2, 0, 0.4), Placement::Hidden, {}},
      {"right of the window", rect_state(1.2, 0.2, 0.3, 0.4), Placement::Hidden, {}},
      {"above the window", rect_state(0.1, -0.5, 0.3, 0.4), Placement::Hidden, {}},
      {"not showing", rect_state(0.1, 0.2, 0.3, 0.4, {{"show", false}}), Placement::Hidden, {}},
      {"show not a boolean", rect_state(0.1, 0.2, 0.3, 0.4, {{"show", 1}}), Placement::Hidden, {}},
      {"a text in the box", rect_state(0.1, 0.2, 0.3, 0.4, {{"rect", {{"x", "0"}, {"y", 0}, {"w", 1}, {"h", 1}}}}),
       Placement::Hidden, {}},
      {"whole numbers", rect_state(0, 0, 1, 1), Placement::Rect, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto [placement, box] = booth::decide_placement(&c.state, 0);
    EXPECT_EQ(placement, c.placement) << c.name;
    // For a hidden view the box carries no promise, so only its placement is compared.
    if (c.placement == Placement::Rect) {
      EXPECT_DOUBLE_EQ(box.x, c.box.x) << c.name;
      EXPECT_DOUBLE_EQ(box.y, c.box.y) << c.name;
      EXPECT_DOUBLE_EQ(box.w, c.box.w) << c.name;
      EXPECT_DOUBLE_EQ(box.h, c.box.h) << c.name;
    }
  }
  EXPECT_EQ(booth::decide_placement(nullptr, 0).first, Placement::Hidden);
}

TEST(BoothPlacement, ChosenFlashWindow) {
  // Both windows carry at = 5, so the first check is about the tie; raising one to 6 then makes it
  // the newer.
  Json both{{"flash", flash_window(10, 20, 5)}, {"test", flash_window(30, 40, 5)}};
  ASSERT_TRUE(booth::chosen_flash(both));
  EXPECT_EQ(booth::chosen_flash(both)->from, 30) << "a test flash with the same at wins";
  both["flash"]["at"] = 6;
  EXPECT_EQ(booth::chosen_flash(both)->from, 10) << "a newer flash wins over the test";
  EXPECT_FALSE(booth::chosen_flash(Json{{"flash", flash_window(10.5, 20, 5)}})) << "a fraction is no flash";
  EXPECT_FALSE(booth::chosen_flash(Json{{"flash", flash_window(10.0, 20, 5)}})) << "a float is no whole number";
  // 2^63 is one more than the largest signed 64-bit value, so it must be refused rather than wrap
  // to a negative time.
  EXPECT_FALSE(booth::chosen_flash(Json{{"flash", flash_window(std::uint64_t{1} << 63, 20, 5)}}));
  EXPECT_FALSE(booth::chosen_flash(Json{{"flash", Json{{"from", 1}, {"until", 2}}}}));
  // The test flash has the newer `at`, 9 against 5, but its start is a fraction. It drops out
  // before the two are compared.
  Json fractional_test{{"flash", flash_window(10, 20, 5)}, {"test", flash_window(30.5, 40, 9)}};
  EXPECT_EQ(booth::chosen_flash(fractional_test)->from, 10);

  // During the flash the view covers the window.
  Json state = rect_state(0.1, 0.1, 0.2, 0.2, {{"flash", flash_window(100, 200, 100)}});
  // `from` belongs to the flash and `until` does not: for 100 to 200, the view is full at 100 and
  // 199, and back in its box at 200.
  EXPECT_EQ(booth::decide_placement(&state, 99).first, Placement::Rect);
  EXPECT_EQ(booth::decide_placement(&state, 100).first, Placement::Full);
  EXPECT_EQ(booth::decide_placement(&state, 199).first, Placement::Full);
  EXPECT_EQ(booth::decide_placement(&state, 200).first, Placement::Rect);
}

TEST(BoothPlacement, StateEventBoxes) {
  Json draw{{"t", "booth_draw"}};
  auto rect = booth::state_event(&draw, Placement::Rect, {0.75, 0.5, 0.25, 0.25});
  EXPECT_EQ(rect, (Json{{"t", "state"}, {"draw", draw}, {"box", {{"x", 0.75}, {"y", 0.5}, {"w", 0.25}, {"h", 0.25}}}}));
  // A full placement ignores the box passed in and reports the whole window; a null state becomes
  // a JSON null, not a missing key.
  auto full = booth::state_event(nullptr, Placement::Full, {});
  EXPECT_TRUE(full["draw"].is_null());
  // Comparing Json values treats 1 and 1.0 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(full["box"]["w"].is_number_integer());
  EXPECT_EQ(full["box"], (Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}));
  // JSON has no form for infinity, so that coordinate is expected as null while the event is still
  // built.
  auto odd = booth::state_event(&draw, Placement::Rect, {std::numeric_limits<double>::infinity(), 0, 1, 1});
  EXPECT_TRUE(odd["box"]["x"].is_null());
}

// A frame is one byte for the kind, four bytes for the number with the highest first, then the
// picture. 0x01020304 gives 01 02 03 04, and "JPG" after the five leading bytes makes 8. An empty
// picture leaves just those five bytes.
TEST(BoothPlacement, PictureFrames) {
  EXPECT_EQ(booth::picture_frame(2, 0x01020304, ""), std::string("\x02\x01\x02\x03\x04", 5));
  EXPECT_EQ(booth::picture_frame(1, 0xfffffffe, "JPG"), std::string("\x01\xff\xff\xff\xfe" "JPG", 8));
}

// The guard has to compare the scheme and the whole host, not a leading piece of text:
// "bx-asset.localhost.example.net" starts with the allowed name and is still refused. A port, a
// user name or https also makes it another place. Letter case does not matter, and about:blank
// passes only when nothing follows it.
TEST(BoothPlacement, NavigationGuard) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://bx-asset.localhost/host/booth.html?ws=ws://127.0.0.1:5/x/", true},
      {"http://bx-asset.localhost", true},
      {"HTTP://BX-ASSET.LOCALHOST/host/booth.html", true},
      {"about:blank", true},
      {"http://bx-asset.localhost.example.net/", false},
      {"http://bx-asset.localhost:8080/host/booth.html", false},
      {"https://bx-asset.localhost/host/booth.html", false},
      {"http://user@bx-asset.localhost/", false},
      {"http://bx-ext.localhost/", false},
      {"https://example.com/", false},
      {"about:blank#x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(booth::navigation_allowed(c.address), c.allowed) << c.address;
}

TEST(BoothPlacement, PointerMessages) {
  // x is a float and y an integer on purpose: either kind of number is a valid coordinate.
  const Json ok{{"t", "pointer"}, {"kind", "move"}, {"x", 0.5}, {"y", 1}};
  EXPECT_TRUE(booth::is_pointer_message(ok));
  for (const char* kind : {"down", "move", "up", "cancel"}) {
    Json m = ok;
    m["kind"] = kind;
    EXPECT_TRUE(booth::is_pointer_message(m)) << kind;
  }
  // Each entry breaks one rule: an unknown kind, a missing x, x as text, another message type, and
  // a value that is not an object.
  std::vector<Json> bad;
  bad.push_back(Json{{"t", "pointer"}, {"kind", "tap"}, {"x", 0.5}, {"y", 1}});
  bad.push_back(Json{{"t", "pointer"}, {"kind", "down"}, {"y", 1}});
  bad.push_back(Json{{"t", "pointer"}, {"kind", "down"}, {"x", "0.5"}, {"y", 1}});
  bad.push_back(Json{{"t", "touch"}, {"kind", "down"}, {"x", 0.5}, {"y", 1}});
  bad.push_back(Json::array({"pointer"}));
  for (const auto& m : bad) EXPECT_FALSE(booth::is_pointer_message(m)) << m.dump();
}

TEST_F(BoothViewTest, AStateMakesTheViewAndPlacesItOverTheBoothBlock) {
  // The box is cut to the window first: x = 0.75 and w = 0.25 of 1000 give 750 and 250, y = 0.5
  // and h = 0.25 of 800 give 400 and 200.
  view->sync(rect_state(0.75, 0.5, 0.5, 0.25));
  auto added = app.calls("add_webview");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].label, "player-booth");
  EXPECT_EQ(added[0].detail["window"], "player");
  EXPECT_EQ(added[0].detail["page"]["value"], "http://bx-asset.localhost/host/booth.html?ws=ws://127.0.0.1:9/t/");
  EXPECT_EQ(added[0].detail["init_scripts"].size(), 1u);
  EXPECT_FALSE(app.webview("player-booth")->bridge) << "the booth page reaches the shell over its link only";
  // Its link is the one address of this computer the view reaches past the content proxy.
  EXPECT_EQ(added[0].detail["local_links"], Json::array({"ws://127.0.0.1:9"}));
  // A command sent over the shell's bridge must fail, since this view was made without one.
  EXPECT_FALSE(app.page_call("player-booth", "bx_booth_attach", Json{{"channel", {{"__bxChannel", 1}}}}));
  auto record = app.webview("player-booth");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->visible);
  EXPECT_DOUBLE_EQ(record->x, 750);
  EXPECT_DOUBLE_EQ(record->y, 400);
  EXPECT_DOUBLE_EQ(record->width, 250);
  EXPECT_DOUBLE_EQ(record->height, 200);
  // The page is told its box in fractions of the window, already cut, and not in pixels.
  EXPECT_EQ(last_event()["box"], (Json{{"x", 0.75}, {"y", 0.5}, {"w", 0.25}, {"h", 0.25}}));
  EXPECT_EQ(last_event()["draw"]["t"], "booth_draw");
  EXPECT_EQ(view->placement(), Placement::Rect);
}

// The state the runtime's booth host publishes for a visit that started:
// the view covers the camera window the page reported.
TEST_F(BoothViewTest, TheBoothHostsOwnStatePlacesTheViewOverItsCameraWindow) {
  std::string phase;
  auto state = bd_test::booth_host_overlay(Json{{"x", 0.5}, {"y", 0.25}, {"w", 0.25}, {"h", 0.5}}, clock.load(), &phase);
  ASSERT_TRUE(state);
  ASSERT_EQ(phase, "opening");
  // The pure decision is checked before the view, so a failure shows whether the published state
  // or the placing is at fault.
  auto [placement, box] = booth::decide_placement(&*state, clock.load());
  EXPECT_EQ(placement, Placement::Rect) << state->dump();
  EXPECT_DOUBLE_EQ(box.x, 0.5);
  EXPECT_DOUBLE_EQ(box.w, 0.25);
  view->sync(*state);
  auto record = app.webview("player-booth");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->visible);
  EXPECT_DOUBLE_EQ(record->x, 500);
  EXPECT_DOUBLE_EQ(record->y, 200);
  EXPECT_DOUBLE_EQ(record->width, 250);
  EXPECT_DOUBLE_EQ(record->height, 400);
  // The host's state has to reach the page unchanged under "draw".
  EXPECT_EQ(last_event()["draw"], *state);
}

TEST_F(BoothViewTest, TheSameStateTwiceOnlyTellsThePage) {
  auto state = rect_state(0.1, 0.1, 0.5, 0.5);
  view->sync(state);
  auto channel = std::make_shared<RecordingChannel>();
  view->attach_command("player-booth", channel);
  // The counts are taken after the attach, which sends a state of its own; what is added later
  // comes from the second sync().
  auto before = placing_calls();
  auto emitted = app.events_to("player-booth").size();
  auto sent = channel->texts.size();
  view->sync(state);
  EXPECT_EQ(placing_calls(), before);
  EXPECT_EQ(app.events_to("player-booth").size(), emitted + 1);
  ASSERT_EQ(channel->texts.size(), sent + 1) << "the page's link gets the state again";
  // The link and the platform's event must carry the same content, so the page may follow either
  // one.
  EXPECT_EQ(Json::parse(channel->texts.back()), last_event());
}

TEST_F(BoothViewTest, AHiddenStateHidesAndNoStateClosesAndForgets) {
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  // No width means hidden: the view stays alive but invisible, and the page is told the whole
  // window as its box.
  view->sync(rect_state(0.1, 0.1, 0, 0.5));
  EXPECT_FALSE(app.webview("player-booth")->visible);
  EXPECT_EQ(last_event()["box"], (Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}));
  auto channel = std::make_shared<RecordingChannel>();
  view->attach_command("player-booth", channel);
  // This flash ended long before the clock's 1'000'000, yet its `at` of 7 is recorded as
  // scheduled. That gives the next sync() something to forget.
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5, {{"flash", flash_window(5, 6, 7)}}));
  EXPECT_EQ(view->scheduled_flash(), 7);
  view->sync(std::nullopt);
  EXPECT_FALSE(app.webview_exists("player-booth"));
  EXPECT_FALSE(view->has_channel());
  EXPECT_FALSE(view->scheduled_flash());
  EXPECT_FALSE(view->placement());
  // The test keeps its own reference to the channel, so it can still see whether a picture arrives
  // after the view let go of it.
  view->send_picture(1, 1, "x");
  EXPECT_EQ(channel->binary.size(), 0u) << "no picture after the channel was forgotten";
}

// A test flash on a screen without a booth: no view waits for it. The flash
// makes the view, which covers the window at once; the page, attaching while
// the flash lasts, is told the flash; the flash's end closes the view again,
// once the display shows a frame the view drew after it.
TEST_F(BoothViewTest, ATestFlashWithoutABoothMakesTheViewAndItsEndClosesIt) {
  EXPECT_FALSE(app.webview_exists("player-booth"));
  // Nothing here asks for a booth: show is false and there is no box. The test flash alone,
  // running from the clock's present time, calls for the view.
  Json test_only{{"t", "booth_draw"}, {"photobooth", false}, {"show", false}, {"rect", nullptr},
                 {"test", flash_window(1'000'000, 1'001'500, 1'000'700)}};
  view->sync(test_only);
  ASSERT_TRUE(app.webview_exists("player-booth"));
  EXPECT_EQ(view->placement(), Placement::Full);
  EXPECT_TRUE(app.webview("player-booth")->visible);
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->width, 1000);
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->height, 800);

  // 300 ms into a flash of 1500 ms, so the page attaches late but still in time.
  clock = 1'000'300;
  auto channel = std::make_shared<RecordingChannel>();
  view->attach_command("player-booth", channel);
  ASSERT_FALSE(channel->texts.empty()) << "the page is told the state as it attaches";
  EXPECT_EQ(Json::parse(channel->texts.back())["draw"]["test"]["at"], 1'000'700);
  EXPECT_EQ(Json::parse(channel->texts.back())["box"], (Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}));

  // 5 ms after the flash's end at 1'001'500. The channel and the scheduled flash are forgotten at
  // once, while closing the view waits for the display.
  clock = 1'001'505;
  view->sync(std::nullopt);
  EXPECT_FALSE(view->has_channel());
  EXPECT_FALSE(view->scheduled_flash());
  // A busy display may not show the flash's end yet: the view stays over the window.
  EXPECT_TRUE(app.webview_exists("player-booth"));
  EXPECT_EQ(view->placement(), Placement::Full);
  EXPECT_EQ(count("when_drawn_on_display"), 1u);
  EXPECT_EQ(count("hide_webview"), 0u);
  // Reports a frame of this view on the display; drain() then lets the waiting work run, and that
  // closes the view.
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_FALSE(app.webview_exists("player-booth")) << "no view is kept for the next flash";
  EXPECT_EQ(count("close_webview"), 1u);
  EXPECT_FALSE(view->placement());
}

// The page tells that it paints: a flash held for it begins once the display
// shows the view's frame, which may come long after on a busy display.
TEST_F(BoothViewTest, ThePagesWordThatItPaintsGoesOnOnceTheDisplayShowsTheView) {
  view->sync(Json{{"t", "booth_draw"}, {"photobooth", false}, {"test", flash_window(1'000'000, 1'010'000, 1'000'700)}});
  view->attach_command("player-booth", std::make_shared<RecordingChannel>());
  // Attaching sends a runtime event of its own; dropping it lets the counts below start from zero.
  events.clear();
  const Json painting{{"t", "painting"}};
  view->pointer_command("player-zones", painting);
  EXPECT_EQ(count("when_drawn_on_display"), 0u) << "another view's word";
  view->pointer_command("player-booth", painting);
  ASSERT_EQ(app.calls("when_drawn_on_display").size(), 1u);
  EXPECT_EQ(app.calls("when_drawn_on_display")[0].label, "player-booth");
  app.drain();
  EXPECT_TRUE(events.empty()) << "nothing on the display yet";
  app.view_drawn("player-zones");
  app.drain();
  EXPECT_TRUE(events.empty()) << "another view drew";

  clock = 1'001'900;
  app.view_drawn("player-booth");
  app.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<rt::BoothAttach>(events[0]));
  // The same event type reports an attach and the first painting, so the flag is what tells them
  // apart.
  EXPECT_TRUE(std::get<rt::BoothAttach>(events[0]).painting);
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_EQ(events.size(), 1u) << "told once";

  // A word from a page whose view is gone tells nothing.
  view->pointer_command("player-booth", painting);
  // The view goes away between the page's word and the drawn frame. The late frame must add no
  // event, so the count stays at 1.
  ASSERT_TRUE(app.close_webview("player-booth").ok());
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_EQ(events.size(), 1u);
}

// The view stays over the window after a flash until the display shows its
// end, 5 s at most: a display that shows nothing more does not keep it there.
TEST_F(BoothViewTest, TheViewStaysOverTheWindowFiveSecondsAtMostAfterAFlash) {
  bx_player::log::RecordGuard guard;
  auto& logs = guard.recorder();
  // The flash already covers the clock's present time, so the view is full straight from sync(),
  // without a timer having fired.
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5, {{"flash", flash_window(1'000'000, 1'000'300, 42)}}));
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(view->placement(), Placement::Full);
  clock = 1'000'305;
  // Copied out of the vector before the call: arming another timer appends to `timers`, which may
  // move its entries and destroy the function while it runs.
  auto until_timer = timers[1].second;  // it arms another timer
  until_timer();
  EXPECT_EQ(view->placement(), Placement::Full);
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_EQ(timers[2].first, 5000);
  EXPECT_FALSE(logs.contains("the view is placed all the same"));
  // 1'000'305 plus the 5000 ms of the new timer. With no frame reported, this timer alone brings
  // the view back to its box.
  clock = 1'005'305;
  auto wait_timer = timers[2].second;
  wait_timer();
  EXPECT_EQ(view->placement(), Placement::Rect);
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->width, 500);
  EXPECT_TRUE(logs.contains(bx_player::log::Level::warn,
                            "booth: the display showed no frame after the flash's end within 5 s: the view is placed all the same"));
  // The display's late word moves nothing.
  const auto placing = placing_calls();
  // The frame arrives after the wait was given up. It must not place the view a second time, which
  // the unchanged number of placing calls shows.
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_EQ(view->placement(), Placement::Rect);
  EXPECT_EQ(placing_calls(), placing);
}

TEST_F(BoothViewTest, FlashTimersStartOncePerFlashAndPlaceTheView) {
  bx_player::log::RecordGuard guard;
  auto& logs = guard.recorder();
  auto state = rect_state(0.1, 0.1, 0.5, 0.5, {{"flash", flash_window(1'000'100, 1'000'300, 42)}});
  view->sync(state);
  ASSERT_EQ(timers.size(), 2u);
  // The flash begins 100 ms and ends 300 ms after the clock's present time; each timer runs 5 ms
  // later than that, at 105 and 305, so it finds the moment already passed.
  EXPECT_EQ(timers[0].first, 105);
  EXPECT_EQ(timers[1].first, 305);
  view->sync(state);
  EXPECT_EQ(timers.size(), 2u) << "the same at starts no more timers";
  // The clock has not moved, so the flash is still ahead and the box counts.
  EXPECT_EQ(view->placement(), Placement::Rect);

  clock = 1'000'105;
  timers[0].second();
  EXPECT_EQ(view->placement(), Placement::Full);
  auto full = app.webview("player-booth");
  EXPECT_DOUBLE_EQ(full->x, 0);
  EXPECT_DOUBLE_EQ(full->y, 0);
  EXPECT_DOUBLE_EQ(full->width, 1000);
  EXPECT_DOUBLE_EQ(full->height, 800);
  EXPECT_EQ(last_event()["box"], (Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}));

  clock = 1'000'305;
  auto until_timer = timers[1].second;  // it arms another timer
  until_timer();
  // Over, the flash keeps the view over the window until the display shows a
  // frame drawn after its end.
  EXPECT_EQ(view->placement(), Placement::Full);
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->width, 1000);
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_EQ(view->placement(), Placement::Rect);
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->width, 500);
  EXPECT_FALSE(logs.contains("the view is placed all the same"));

  // A flash in the past still gets its timers, 5 ms out.
  state["flash"] = flash_window(10, 20, 43);
  // A new `at`, 43 instead of 42, makes this another flash and earns it two timers. Its times are
  // far in the past, so the remaining time counts as zero and just the 5 ms are left.
  view->sync(state);
  ASSERT_EQ(timers.size(), 5u);  // the third: the wait for the display after the first flash
  EXPECT_EQ(timers[3].first, 5);
  EXPECT_EQ(timers[4].first, 5);
}

TEST_F(BoothViewTest, AFractionalFlashStartsNoTimers) {
  // Half a millisecond in `from` disqualifies the whole flash, so neither its start nor its end is
  // timed and nothing is recorded as scheduled.
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5, {{"flash", flash_window(1'000'100.5, 1'000'300, 42)}}));
  EXPECT_TRUE(timers.empty());
  EXPECT_FALSE(view->scheduled_flash());
}

TEST_F(BoothViewTest, TimersWithoutATimerServiceSleepOnTasks) {
  // Neither a timer service nor a clock is given, so the view must sleep on spawned tasks and read
  // real time. That is why this test waits instead of setting a clock.
  booth::Environment env;
  env.app = &app;
  env.spawn = [this](std::function<void()> task) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(task));
  };
  auto real = std::make_shared<BoothView>(std::move(env));
  auto now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  // 150 ms of lead leaves time to see the box placement first, and the flash then lasts 150 ms
  // more.
  real->sync(rect_state(0.1, 0.1, 0.5, 0.5, {{"flash", flash_window(now + 150, now + 300, now)}}));
  EXPECT_EQ(real->placement(), Placement::Rect);
  EXPECT_TRUE(bx_player::testing::eventually([&] { return real->placement() == Placement::Full; }));
  // Over, the flash waits for the display to show its end.
  ASSERT_TRUE(bx_player::testing::eventually([&] { return count("when_drawn_on_display") == 1; }));
  // Asking for the display's frame any earlier could mistake a frame drawn during the flash for
  // its end.
  EXPECT_GE(static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()), now + 300);
  app.view_drawn("player-booth");
  app.drain();
  EXPECT_EQ(real->placement(), Placement::Rect);
}

TEST_F(BoothViewTest, AResizePlacesTheViewAgain) {
  view->sync(rect_state(0.5, 0.5, 0.5, 0.5));
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->width, 500);
  // No new state is sent: the window's own event has to make the view apply the last box to the
  // new size. Half of 2000 by 1000 gives 1000 and 500.
  app.user_resizes("player", platform::PhysicalSize{2000, 1000});
  app.drain();
  auto record = app.webview("player-booth");
  EXPECT_DOUBLE_EQ(record->x, 1000);
  EXPECT_DOUBLE_EQ(record->y, 500);
  EXPECT_DOUBLE_EQ(record->width, 1000);
  EXPECT_DOUBLE_EQ(record->height, 500);
  EXPECT_EQ(view->placement(), Placement::Rect);
}

TEST_F(BoothViewTest, LogicalUnitsOnAScaledWindow) {
  // 2000 by 1600 physical pixels at scale 2 are 1000 by 800 logical ones. Half of that is 500 and
  // 400; a result of 1000 would mean the scale was left out.
  app.set_window_metrics("player", 2.0, platform::PhysicalSize{2000, 1600});
  view->sync(rect_state(0.5, 0.5, 0.5, 0.5));
  auto record = app.webview("player-booth");
  EXPECT_DOUBLE_EQ(record->x, 500);
  EXPECT_DOUBLE_EQ(record->width, 500);
  EXPECT_DOUBLE_EQ(record->height, 400);
}

TEST_F(BoothViewTest, PointerAndAttachFromTheBoothViewOnly) {
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  auto other = std::make_shared<RecordingChannel>();
  // The label names the view the command came from. One from another view must neither store its
  // channel nor send it a state nor tell the runtime.
  view->attach_command("player-zones", other);
  EXPECT_FALSE(view->has_channel());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(other->texts.empty());

  auto channel = std::make_shared<RecordingChannel>();
  view->attach_command("player-booth", channel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rt::BoothAttach>(events[0]));
  ASSERT_EQ(channel->texts.size(), 1u) << "the attached page gets the state";
  EXPECT_EQ(core_wasm::Json::parse(channel->texts[0])["t"], "state");

  Json pointer{{"t", "pointer"}, {"kind", "down"}, {"x", 0.25}, {"y", 0.75}};
  view->pointer_command("player-booth", pointer);
  view->pointer_command("player-zones", pointer);
  // Of the three messages one gets through: the second comes from another view and the third has
  // an unknown kind. Together with the attach that makes two events.
  view->pointer_command("player-booth", Json{{"t", "pointer"}, {"kind", "press"}, {"x", 0.25}, {"y", 0.75}});
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<rt::BoothPointer>(events[1]));
  EXPECT_EQ(std::get<rt::BoothPointer>(events[1]).message, pointer);

  view->send_picture(2, 9, "");
  view->send_picture(1, 10, "\xff\xd8jpeg");
  ASSERT_EQ(channel->binary.size(), 2u);
  // The length is given because the frame contains zero bytes, at which a plain C string would
  // stop. The second frame has 5 leading bytes and 6 of picture, 11 in all.
  EXPECT_EQ(channel->binary[0], std::string("\x02\x00\x00\x00\x09", 5));
  EXPECT_EQ(channel->binary[1], std::string("\x01\x00\x00\x00\x0a\xff\xd8jpeg", 11));
}

TEST_F(BoothViewTest, NavigationOutsideIsRefusedAndLoggedCut) {
  bx_player::log::RecordGuard guard;
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  std::string outside = "https://example.com/" + std::string(200, 'a');
  EXPECT_FALSE(app.page_navigates("player-booth", outside));
  EXPECT_TRUE(app.page_navigates("player-booth", "about:blank"));
  EXPECT_FALSE(app.page_navigates("player-booth", "http://bx-asset.localhost.example.net/"));
  // The address has 20 + 200 = 220 characters, and the log keeps the first 120, that is the 20 of
  // the front and 100 letters.
  std::string expected = "booth: navigation refused: " + outside.substr(0, 120);
  bool found = false;
  for (const auto& r : guard.recorder().records()) {
    // The record must match in text, level and target together, so the whole list is searched.
    if (r.message == expected && r.level == bx_player::log::Level::warn && r.target == booth::log_target) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(BoothViewTest, NoPlayerWindowRecordsTheDecisionOnly) {
  HeadlessPlatform bare;
  booth::Environment env;
  // Just the platform is set, and it has no window. The decision is still kept, so placement()
  // answers although no view could be made.
  env.app = &bare;
  auto lone = std::make_shared<BoothView>(std::move(env));
  lone->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  EXPECT_FALSE(bare.webview_exists("player-booth"));
  EXPECT_EQ(lone->placement(), Placement::Rect);
}

TEST_F(BoothViewTest, AFailedAddIsLoggedAndTheNextSyncTriesAgain) {
  bx_player::log::RecordGuard guard;
  // Makes one add fail. The second sync() brings the same state, so a failed try must not count as
  // placed, or the view would never appear.
  app.fail_next("add_webview", "no room");
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  EXPECT_FALSE(app.webview_exists("player-booth"));
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::error, "booth web view: no room"));
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  EXPECT_TRUE(app.webview_exists("player-booth"));
  EXPECT_TRUE(app.webview("player-booth")->visible);
}

TEST_F(BoothViewTest, TheRebuildAfterTheZoneViewsKeepsTheBoothWorking) {
  view->sync(rect_state(0.25, 0.25, 0.5, 0.5));
  view->attach_command("player-booth", std::make_shared<RecordingChannel>());
  // From here on the counts show the rebuild alone.
  app.clear_calls();
  view->on_zones_ready();
  EXPECT_FALSE(view->has_channel()) << "the new page attaches again";
  // The rebuild may finish on a spawned task, so the test polls until the new view exists and its
  // page has been told a state.
  ASSERT_TRUE(bx_player::testing::eventually([&] { return count("add_webview") == 1 && count("emit_to") >= 1; }));
  EXPECT_EQ(count("close_webview"), 1u);
  auto record = app.webview("player-booth");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->visible);
  EXPECT_DOUBLE_EQ(record->x, 250);
  // The rebuilt view takes up the box of the last state without a new sync(): 0.25 and 0.5 of 1000
  // give 250 and 500.
  EXPECT_DOUBLE_EQ(record->width, 500);
  // The booth goes on working: a new state places it.
  view->sync(rect_state(0.5, 0.5, 0.5, 0.5));
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->x, 500);

  // Without a booth view the zone views change nothing.
  view->sync(std::nullopt);
  // With no state the view is closed, so the same signal must not bring one into being.
  app.clear_calls();
  view->on_zones_ready();
  EXPECT_EQ(count("add_webview"), 0u);
}

TEST_F(BoothViewTest, TheWindowHandlerIsInstalledOncePerWindow) {
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  view->sync(std::nullopt);
  view->sync(rect_state(0.1, 0.1, 0.5, 0.5));
  // Closing and remaking the view in the same window must not add a second handler, or one resize
  // would be handled twice.
  EXPECT_EQ(count("listen_window_events"), 1u);
  // A new player window gets the handler again.
  view->sync(std::nullopt);
  // The second window exists before the first one closes, and the next sync() has to find it under
  // its other label. Half of its width of 800 puts the view at 400.
  ASSERT_TRUE(app.create_window(window_named("player-window")).ok());
  app.set_window_metrics("player-window", 1.0, platform::PhysicalSize{800, 600});
  app.user_closes("player");
  app.drain();
  view->sync(rect_state(0.5, 0, 0.5, 1));
  EXPECT_EQ(count("listen_window_events"), 2u);
  EXPECT_EQ(app.webview("player-booth")->window_label, "player-window");
  EXPECT_DOUBLE_EQ(app.webview("player-booth")->x, 400);
}

}  // namespace
