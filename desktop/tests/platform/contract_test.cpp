// The platform contract: both implementations pass the same tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "harness.hpp"
#include "support/eventually.hpp"
#include "support/program_run.hpp"

namespace bx_test {
namespace {

using namespace brastelline_desktop::platform;

// Fixture that runs every test against two platforms, chosen by the test parameter. A test sets
// its handlers and grants on p(), then hands a scenario to the harness, which runs the platform's
// loop while the scenario body works on another thread. Whatever handlers and the scenario share
// is therefore atomic or under a mutex, and results are mostly checked after run_scenario has
// returned.
class PlatformContract : public ::testing::TestWithParam<std::string> {
 protected:
  // "headless" makes its harness unconditionally; the other value needs a display. Without one
  // harness_ stays null, and a skip raised in SetUp keeps the test body from running, so the
  // bodies may use p() without a check.
  void SetUp() override {
    if (GetParam() == "headless") {
      harness_ = make_headless_harness();
    } else {
      std::string why;
      harness_ = make_gtk_harness(why);
      if (!harness_) GTEST_SKIP() << "no display for the GTK platform: " << why;
    }
  }
  // Dereferences harness_, so it is valid only after a SetUp that did not skip.
  Platform& p() { return harness_->platform(); }

  // A player window with the test page, the marker scripts and a guard that
  // refuses addresses containing "deny".
  void open_player() {
    WindowOptions o = player_window();
    o.init_scripts = {{kTopMarkerScript, InitScript::Frames::top}, {kAllMarkerScript, InitScript::Frames::all}};
    // The guard records an address before it judges it, so refused addresses are in guarded_ too.
    // It may be called on another thread than the test's, hence the lock.
    o.navigation_guard = [this](const std::string& address) {
      std::lock_guard lock(mutex_);
      guarded_.push_back(address);
      // A plain substring match: "other.html?deny=1" is refused, the two test pages pass.
      return address.find("deny") == std::string::npos;
    };
    // Returns only once the page has loaded, so that a call from the page made right after this
    // finds its scripts in place.
    auto made = p().create_window(o);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(harness_->wait_loaded("player"));
  }

  // set_grants replaces the whole list, so a second call here would drop the commands of the
  // first. Tests call this before open_player.
  void grant_player(std::vector<std::string> commands) {
    p().set_grants({Grant{"player", {"player", "player-window"}, {"player", "player-1"}, std::move(commands)}});
  }

  std::unique_ptr<Harness> harness_;
  // Guards guarded_, which the navigation guard fills while the scenario runs.
  std::mutex mutex_;
  std::vector<std::string> guarded_;
};

// What a handler saw of one call, copied out of the PageCall so that it can be checked after the
// call and its reply are gone.
struct SeenCall {
  std::string command;
  Json args;
  std::string window;
  std::string webview;
  bool on_main = false;
};

// A window asked to hide the pointer shows none from its first frame, before
// the mouse moves; an ordinary one shows it. Seen where the X server can be
// asked (under Xvfb); the headless platform records the option.
TEST_P(PlatformContract, PointerHiddenFromTheFirstFrame) {
  // Carries the "cannot be seen" result out of the scenario: a skip inside the lambda would return
  // only from the lambda, so it is raised after run_scenario instead.
  bool seen = true;
  harness_->run_scenario([&] {
    // The windowed one first: the kiosk one then opens over it.
    for (const bool hidden : {false, true}) {
      WindowOptions o;
      o.label = hidden ? "kiosk" : "windowed";
      o.page = Page::external(Harness::page_address());
      o.fullscreen = true;  // under the pointer, wherever it rests
      o.decorations = false;
      o.pointer_hidden = hidden;
      o.background = Rgba{0, 0, 0, 255};
      o.init_scripts = {{kTopMarkerScript, InitScript::Frames::top}, {kAllMarkerScript, InitScript::Frames::all}};
      auto made = p().create_window(o);
      ASSERT_TRUE(made.ok()) << made.error();
      ASSERT_TRUE(harness_->wait_loaded(o.label));
      // The argument is the state expected, the result the state found. An empty result means that
      // this platform cannot tell, which is different from a pointer that is hidden.
      auto shown = harness_->pointer_shown(!hidden);
      if (!shown) {
        seen = false;
        return;
      }
      EXPECT_EQ(*shown, !hidden) << o.label;
    }
  });
  if (!seen) GTEST_SKIP() << "no pointer to see on the " << harness_->name() << " platform";
}

TEST_P(PlatformContract, PageCommandsReachTheHandlerAndReplies) {
  std::mutex mutex;
  std::vector<SeenCall> seen;
  // "bx_unknown" is granted on purpose: it has to pass the grants to reach the handler, which then
  // turns it down.
  grant_player({"bx_render", "bx_open_setup", "bx_render_loaded", "bx_unknown", "bx_later"});
  p().set_command_handler([&](PageCall call) {
    {
      // The handler fills the list while the test thread may still be running its scenario, so
      // both sides take this lock. It is released before the reply is given.
      std::lock_guard lock(mutex);
      seen.push_back({call.command, call.args, call.window_label, call.webview_label, p().on_main_thread()});
    }
    if (call.command == "bx_render") {
      call.reply.ok(Json{{"echo", call.args}});
    } else if (call.command == "bx_open_setup") {
      call.reply.error("Not now.");
    } else if (call.command == "bx_render_loaded") {
      call.reply.ok();
    } else if (call.command == "bx_later") {
      // Answered later, from another thread.
      std::thread([reply = std::move(call.reply)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.ok("later");
      }).detach();
    } else {
      // False means that the command is not known here, and the platform then answers the page
      // itself. A known command returns true even if its reply is an error or comes later.
      return false;
    }
    return true;
  });
  harness_->run_scenario([&] {
    open_player();
    // Goes the whole way: the page calls, the grants let it through, the handler wraps the
    // arguments in "echo", and the reply comes back to the page as the value.
    auto r = harness_->page_call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->value, (Json{{"echo", {{"msg", {{"type", "ready"}}}}}}));

    r = harness_->page_call("player", "bx_open_setup", Json::object());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "Not now.");

    // A reply without a value reaches the page as null and still counts as a success.
    r = harness_->page_call("player", "bx_render_loaded", Json::object());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->value.is_null());

    // A granted name the dispatcher does not know: the platform's not-found error.
    r = harness_->page_call("player", "bx_unknown", Json::object());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, not_found_text("bx_unknown"));

    if (harness_->name() == "gtk") {  // the headless page does not wait for a later reply
      r = harness_->page_call("player", "bx_later", Json::object());
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->ok);
      EXPECT_EQ(r->value, "later");
    }
  });
  std::lock_guard lock(mutex);
  // Four calls are made on both platforms; the later reply adds a fifth on GTK alone, so the count
  // is a lower bound.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].command, "bx_render");
  EXPECT_EQ(seen[0].window, "player");
  EXPECT_EQ(seen[0].webview, "player");
  EXPECT_EQ(seen[0].args, (Json{{"msg", {{"type", "ready"}}}}));
}

TEST_P(PlatformContract, CommandsOutsideTheGrantsAreRefusedBeforeTheHandler) {
  std::atomic<int> calls{0};
  grant_player({"bx_render"});
  p().set_command_handler([&](PageCall call) {
    ++calls;
    call.reply.ok();
    return true;
  });
  harness_->run_scenario([&] {
    open_player();
    // Near misses of the one granted name: "BX_render" differs in case and "bx_rende" is one
    // letter short, so matching must be exact, neither case-blind nor by prefix.
    for (const char* name : {"bx_zone", "BX_render", "bx_rende", "setup_state"}) {
      auto r = harness_->page_call("player", name, Json::object());
      ASSERT_TRUE(r.has_value()) << name;
      EXPECT_FALSE(r->ok) << name;
      // The page is told the command and both labels, and the handler's counter below stays at 0:
      // the refusal comes from the platform before any handler runs.
      EXPECT_EQ(r->value, refused_text(name, "player", "player")) << name;
    }
  });
  EXPECT_EQ(calls.load(), 0);
}

TEST_P(PlatformContract, AForeignFrameCannotCallPageCommands) {
  std::atomic<int> calls{0};
  // The command is granted to the player window, so a refusal of the foreign frame can only come
  // from which frame asks, not from a missing grant.
  grant_player({"bx_render", std::string(kEventListen)});
  p().set_command_handler([&](PageCall call) {
    ++calls;
    call.reply.ok("done");
    return true;
  });
  harness_->run_scenario([&] {
    open_player();
    // The page's own call goes first to show that the command works; without it a broken bridge
    // would look like a refusal.
    auto own = harness_->page_call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}});
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->ok);

    auto foreign = harness_->foreign_frame_call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}});
    ASSERT_TRUE(foreign.has_value());
    EXPECT_FALSE(foreign->ok);
    EXPECT_EQ(foreign->value, foreign_frame_text("bx_render"));
    EXPECT_FALSE(harness_->foreign_frame_sees_bridge("player"));
  });
  // One call is the page's own. A count of 2 would mean that the foreign frame's call had reached
  // the handler although its reply was an error.
  EXPECT_EQ(calls.load(), 1);
}

// A widget (the foreign frame) opens a cached HTML asset of the shell's own
// routes in a frame: the asset runs apart from the player's pages, so it
// reaches neither the top frame's bridge nor, without its secret, the commands.
TEST_P(PlatformContract, ACachedDocumentInAFrameCannotCallPageCommands) {
  std::atomic<int> calls{0};
  grant_player({"bx_render", std::string(kEventListen)});
  p().set_command_handler([&](PageCall call) {
    ++calls;
    call.reply.ok("done");
    return true;
  });
  harness_->run_scenario([&] {
    open_player();
    auto cached = harness_->cached_frame_call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}});
    // An empty result means no answer at all, which is a failure here: silence would not show that
    // the call was refused.
    ASSERT_TRUE(cached.has_value()) << "the cached document did not answer";
    EXPECT_FALSE(cached->ok) << cached->value.dump();
    EXPECT_EQ(cached->value, foreign_frame_text("bx_render"));
    // The top frame itself still calls.
    auto own = harness_->page_call("player", "bx_render", Json{{"msg", {{"type", "ready"}}}});
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->ok);
  });
  // Only the top frame's call is counted; the cached document's call was turned down before the
  // handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_P(PlatformContract, EventsReachTheListeningPage) {
  grant_player({std::string(kEventListen), std::string(kEventUnlisten)});
  harness_->run_scenario([&] {
    open_player();
    // The page must listen before the first event is sent, since the count of two below relies on
    // both being received.
    ASSERT_TRUE(harness_->page_listen("player", "bx:render"));
    ASSERT_TRUE(p().emit_to("player", "bx:render", Json{{"type", "play"}, {"n", 1}}).ok());
    // U+2028 may stand raw in a JSON string, but older JavaScript takes it for a line end inside a
    // string literal, so it is a hard case for a payload carried as script. The escape takes
    // exactly four hex digits, so the "b" after it is a letter of its own.
    ASSERT_TRUE(p().emit_to("player", "bx:render", Json{{"type", "play"}, {"n", 2}, {"text", "a\u2028b"}}).ok());
    auto got = harness_->events_received("player", "bx:render", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"type", "play"}, {"n", 1}}));
    EXPECT_EQ(got[1]["text"], "a\u2028b");
    // No web view has this label, and sending to it is reported as an error instead of being
    // dropped silently.
    EXPECT_FALSE(p().emit_to("player-zones", "bx:zones", nullptr).ok());
  });
}

TEST_P(PlatformContract, PagesEmitApplicationEvents) {
  std::mutex mutex;
  std::vector<std::pair<Json, std::string>> got;
  // The listener is bound to one event name and gets the label of the page that sent the event
  // with the payload.
  auto id = p().listen_app_event("bx:renderer", [&](const Json& payload, const std::string& label) {
    std::lock_guard lock(mutex);
    got.emplace_back(payload, label);
  });
  (void)id;
  // Emitting needs its own grant; no command is granted here.
  p().set_grants({Grant{"player", {"player"}, {}, {std::string(kEventEmit)}}});
  harness_->run_scenario([&] {
    open_player();
    EXPECT_TRUE(harness_->page_emit("player", "bx:renderer", Json{{"type", "ready"}}));
    // The grant covers emitting as such, so an event nobody listens for is accepted too. It does
    // not reach the "bx:renderer" listener, which is why one entry is expected at the end.
    EXPECT_TRUE(harness_->page_emit("player", "bx:other", 5));
    // Clearing the grants takes effect on the page already open: the next emit fails without a
    // reload.
    p().set_grants({});
    EXPECT_FALSE(harness_->page_emit("player", "bx:renderer", Json{{"type", "late"}}));
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, (Json{{"type", "ready"}}));
  EXPECT_EQ(got[0].second, "player");
}

TEST_P(PlatformContract, InitScriptsRunInTheirFrames) {
  harness_->run_scenario([&] {
    open_player();
    // The flag picks the top frame or a frame inside it. The top frame runs both scripts in the
    // order they were given to the window; the inner frame runs only the one meant for all frames.
    EXPECT_EQ(harness_->markers("player", true), (std::vector<std::string>{"top", "all"}));
    EXPECT_EQ(harness_->markers("player", false), (std::vector<std::string>{"all"}));
  });
}

// A camera or microphone request is decided by the origin of the frame that
// asks, as the handler sees it: the page's frame of the widgets' origin gets
// the camera, the top frame (the shell's own origin) does not. A refusal is
// not remembered against the frame, and a request that no frame was granted
// (a frame without scripts of its own, driven by the top frame) is refused
// whatever the handler would say.
TEST_P(PlatformContract, MediaRequestsAreDecidedByTheFrameThatAsks) {
  std::mutex asked_mutex;
  std::vector<std::string> asked;  // "<origin> camera|- microphone|-"
  // Two switches of the handler: granting turns the camera grant off and on, anything makes it say
  // yes to whatever it is asked.
  std::atomic<bool> granting{true}, anything{false};
  // Returns a copy made under the lock, so the comparison runs on a list that the handler can no
  // longer change.
  auto asked_now = [&] {
    std::lock_guard lock(asked_mutex);
    return asked;
  };
  harness_->run_scenario([&] {
    open_player();
    // Logs the question before answering, so refused requests are in the list as well. The rule
    // grants the camera alone to the widgets' origin: asking for camera and microphone together is
    // refused as a whole.
    auto made = p().set_media_permission_handler("player", [&](const std::string& origin, bool camera, bool microphone) {
      {
        std::lock_guard lock(asked_mutex);
        asked.push_back(origin + (camera ? " camera" : " -") + (microphone ? " microphone" : " -"));
      }
      if (anything) return true;
      return granting && origin == "http://bx-ext.localhost" && camera && !microphone;
    });
    ASSERT_TRUE(made.ok()) << made.error();
    // The flags after the label are top frame, camera and microphone. The same request is repeated
    // below after the grant is withdrawn and given back, to show that each one is asked anew.
    EXPECT_EQ(harness_->media_request("player", false, true, false), true) << "the widget's frame";
    EXPECT_EQ(harness_->media_request("player", true, true, false), false) << "the top frame";
    EXPECT_EQ(harness_->media_request("player", false, true, true), false) << "more than it was granted";
    granting = false;
    EXPECT_EQ(harness_->media_request("player", false, true, false), false) << "the grant taken back";
    granting = true;
    EXPECT_EQ(harness_->media_request("player", false, true, false), true) << "granted again";
    const std::string ext = "http://bx-ext.localhost camera -", own = "http://bx-asset.localhost camera -";
    // Five requests gave five questions: the widget's frame, the top frame, camera with
    // microphone, and the widget's frame twice more, refused and then granted. A remembered answer
    // would make the list shorter.
    EXPECT_EQ(asked_now(), (std::vector<std::string>{ext, own, "http://bx-ext.localhost camera microphone", ext, ext}));
    anything = true;
    // From here the handler would agree to anything, so a refusal must be the platform's own. The
    // result is empty where the harness cannot make such a request, and the checks are then passed
    // over.
    if (auto got = harness_->scriptless_frame_media_request("player")) {
      EXPECT_FALSE(*got) << "a request no frame was granted";
      EXPECT_EQ(asked_now().size(), 5u) << "not a frame's question: the handler was not asked";
    }
  });
}

TEST_P(PlatformContract, TheNavigationGuardDecidesWherePagesGo) {
  harness_->run_scenario([&] {
    open_player();
    std::string denied = "http://bx-asset.localhost/other.html?deny=1";
    // The result is the address the page ends up at: for a refused one that is still the page it
    // was on, for the allowed one below it is the new address.
    EXPECT_EQ(harness_->page_navigates("player", denied), Harness::page_address());
    std::string allowed = Harness::other_page_address();
    EXPECT_EQ(harness_->page_navigates("player", allowed), allowed);
    // The shell's own navigations pass the guard too.
    ASSERT_TRUE(p().navigate("player", Harness::page_address()).ok());
    EXPECT_TRUE(harness_->wait_address("player", Harness::page_address()));
  });
  // The scenario is over, yet the guard's list is still read under its lock. Both the refused and
  // the allowed address must be in it.
  std::lock_guard lock(mutex_);
  // The guard sees the shell's form of every address.
  EXPECT_NE(std::find(guarded_.begin(), guarded_.end(), "http://bx-asset.localhost/other.html?deny=1"), guarded_.end());
  EXPECT_NE(std::find(guarded_.begin(), guarded_.end(), Harness::other_page_address()), guarded_.end());
}

TEST_P(PlatformContract, WindowsAndWebViewsByLabel) {
  harness_->run_scenario([&] {
    open_player();
    EXPECT_TRUE(p().window_exists("player"));
    EXPECT_TRUE(p().webview_window_exists("player"));
    EXPECT_FALSE(p().window_exists("setup"));

    // No page is given, so this becomes a bare window: it exists as a window but does not count as
    // one with its own web view.
    WindowOptions plain;
    plain.label = "player-window";
    plain.width = 320;
    plain.height = 200;
    ASSERT_TRUE(p().create_window(plain).ok());
    EXPECT_TRUE(p().window_exists("player-window"));
    EXPECT_FALSE(p().webview_window_exists("player-window"));
    EXPECT_FALSE(p().create_window(plain).ok()) << "a label is taken once";

    auto size = p().inner_size("player-window");
    ASSERT_TRUE(size.ok());
    // Only a positive width is asked for, not the 320 requested, so the test does not depend on
    // the exact size the window was given.
    EXPECT_GT(size->width, 0u);
    auto scale = p().scale_factor("player-window");
    ASSERT_TRUE(scale.ok());
    EXPECT_GE(*scale, 1.0);

    WebViewOptions v;
    v.label = "player-zones";
    v.page = Page::external(Harness::other_page_address());
    v.width = 320;
    v.height = 200;
    // The web view goes into the bare window, and closing that window further down must remove it
    // too.
    ASSERT_TRUE(p().add_webview("player-window", v).ok());
    EXPECT_TRUE(p().webview_exists("player-zones"));
    EXPECT_TRUE(harness_->wait_address("player-zones", Harness::other_page_address()));
    EXPECT_TRUE(p().hide_webview("player-zones").ok());
    EXPECT_TRUE(p().show_webview("player-zones").ok());
    // The label of the window is checked as well as that of the view: an unknown window cannot
    // take a view, and an unknown view cannot be shown.
    EXPECT_FALSE(p().add_webview("nowhere", v).ok());
    EXPECT_FALSE(p().show_webview("player-booth").ok());

    EXPECT_TRUE(p().show_window("player").ok());
    EXPECT_TRUE(p().focus_window("player").ok());
    EXPECT_FALSE(p().show_window("setup").ok());

    ASSERT_TRUE(p().close_window("player-window").ok());
    // Closing may finish after close_window has returned, so this waits up to 200 times 10 ms,
    // about two seconds. The headless platform's queue is drained by hand on each turn; its name
    // vouches for the cast.
    for (int i = 0; i < 200 && p().window_exists("player-window"); ++i) {
      if (harness_->name() == "headless") static_cast<HeadlessPlatform&>(p()).drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(p().window_exists("player-window"));
    EXPECT_FALSE(p().webview_exists("player-zones")) << "a window's web views go with it";
    EXPECT_TRUE(p().window_exists("player"));
  });
}

// A web view, or a window with its own, takes the engine's processes it
// brought (its web process and its network process) with it when it closes:
// those left are the ones before it.
TEST_P(PlatformContract, AClosedViewTakesItsEngineProcessesWithIt) {
  if (harness_->name() != "gtk") GTEST_SKIP() << "the headless platform runs no engine processes";
  // Linux keeps only 15 characters of a process name, hence the cut names. The search covers the
  // tree below this process, so engines of other programs do not count.
  auto engine = [] {
    auto pids = bd_test::tree_pids_named(::getpid(), "WebKitWebProces");
    pids.merge(bd_test::tree_pids_named(::getpid(), "WebKitNetworkPr"));
    return pids;
  };
  auto networks = [] { return bd_test::tree_pids_named(::getpid(), "WebKitNetworkPr").size(); };
  // A view or a window of the other test page.
  auto other_page = [](auto options, const std::string& label) {
    options.label = label;
    options.page = Page::external(Harness::other_page_address());
    options.width = 320;
    options.height = 200;
    return options;
  };
  struct Case {
    const char* what;
    std::string label;  // the view's
    bool own_window;    // a window with its own web view, else a web view on the player window
  };
  const std::vector<Case> cases = {{"a web view on the window", "player-booth", false},
                                   {"a window with its own web view", "monitor", true}};
  harness_->run_scenario([&] {
    open_player();
    // Taken after the player has loaded, so its own engine processes belong to the baseline. Both
    // cases are measured against it, since each has to return to it before the next begins.
    const auto playing = engine();
    const auto networks_playing = networks();
    for (const auto& c : cases) {
      ASSERT_TRUE(c.own_window ? p().create_window(other_page(WindowOptions{}, c.label)).ok()
                               : p().add_webview("player", other_page(WebViewOptions{}, c.label)).ok())
          << c.what;
      ASSERT_TRUE(harness_->wait_loaded(c.label)) << c.what;
      EXPECT_EQ(networks(), networks_playing + 1) << c.what << ": a view of its own label has a network process of its own";
      ASSERT_TRUE(c.own_window ? p().close_window(c.label).ok() : p().close_webview(c.label).ok()) << c.what;
      // The processes end some time after the close, so this polls. It compares the process ids,
      // not their number: a player process that was replaced by a new one would fail too.
      EXPECT_TRUE(bx_player::testing::eventually([&] { return engine() == playing; }))
          << c.what << ": " << engine().size() << " engine processes against " << playing.size() << " before it";
    }
  });
}

// What a web view draws reaches the display some time later: a waiter is
// told once, on the main thread, after the view drew and the display has
// it; one whose view goes first is never told; there is none for a view
// that is not there.
TEST_P(PlatformContract, AWaiterIsToldOnceTheViewsFrameIsOnTheDisplay) {
  harness_->run_scenario([&] {
    open_player();
    EXPECT_FALSE(p().when_drawn_on_display("no-such-view", [] {}).ok());
    std::atomic<int> told{0};
    std::atomic<bool> off_main{false};
    // off_main is only ever set, so one check at the end covers every time this waiter was told.
    auto waiter = [&] {
      if (!p().on_main_thread()) off_main = true;
      ++told;
    };
    // Two waiters are registered before a single draw. Each must be told once, which brings the
    // count to exactly 2.
    ASSERT_TRUE(p().when_drawn_on_display("player", waiter).ok());
    ASSERT_TRUE(p().when_drawn_on_display("player", waiter).ok());
    harness_->page_draws("player");
    EXPECT_TRUE(bx_player::testing::eventually([&] { return told == 2; })) << told;

    WebViewOptions other;
    other.label = "player-booth";
    other.page = Page::external(Harness::other_page_address());
    other.width = 320;
    other.height = 200;
    ASSERT_TRUE(p().add_webview("player", other).ok());
    ASSERT_TRUE(harness_->wait_loaded("player-booth"));
    std::atomic<int> gone_told{0};
    std::atomic<bool> asked{false};
    // Asked and closed in one turn of the loop: the view draws nothing in between.
    ASSERT_TRUE(p().run_on_main([&] {
      EXPECT_TRUE(p().when_drawn_on_display("player-booth", [&] { ++gone_told; }).ok());
      EXPECT_TRUE(p().close_webview("player-booth").ok());
      asked = true;
    }));
    ASSERT_TRUE(bx_player::testing::eventually([&] { return asked.load(); }));
    // The display answers in order: once a later waiter is told, the one of
    // the closed view would have been.
    ASSERT_TRUE(p().when_drawn_on_display("player", waiter).ok());
    harness_->page_draws("player");
    EXPECT_TRUE(bx_player::testing::eventually([&] { return told == 3; })) << told;
    EXPECT_EQ(gone_told, 0);
    EXPECT_FALSE(off_main);
  });
}

TEST_P(PlatformContract, TheMainThreadQueueRunsTasksOnTheMainThread) {
  std::atomic<bool> ran_on_main{false};
  std::atomic<int> order{0};
  harness_->run_scenario([&] {
    EXPECT_FALSE(p().on_main_thread());
    std::atomic<bool> done{false};
    ASSERT_TRUE(p().run_on_main([&] {
      ran_on_main = p().on_main_thread();
      order = 1;
    }));
    // Moves the order to 2 only if the first task has already made it 1, so a final 2 proves that
    // tasks run in the order they were queued. Run the other way round, the order would end at 1.
    ASSERT_TRUE(p().run_on_main([&] {
      if (order == 1) order = 2;
      done = true;
    }));
    // Waits up to 500 times 10 ms, about five seconds. The second task sets done last, so the wait
    // covers both tasks.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load());
  });
  EXPECT_TRUE(ran_on_main.load());
  EXPECT_EQ(order.load(), 2);
  EXPECT_FALSE(p().run_on_main([] {})) << "the queue is closed once the loop has ended";
}

// Work that ends with the loop (the player's runtime) is told once the loop is
// to end, and the loop serves its tasks until that work has ended; work that
// does not end within its limit holds the end no longer.
TEST_P(PlatformContract, TheLoopServesOnUntilWhatEndsWithItHasEnded) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the work ends" : "the work never ends");
    // The first pass has ended its loop, and a closed queue takes no more tasks, so the second
    // pass needs a fresh harness.
    if (!ends) SetUp();  // a platform of its own
    std::atomic<int> told{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> served_on_main{false};
    // Takes what to call when the end is asked, a test of whether the work has ended, and a limit.
    // With 60000 ms the first pass is meant to end through the flag; in the second the flag stays
    // false and the 200 ms limit ends the wait.
    p().hold_end([&] { ++told; }, [&] { return ended.load(); },
                 ends ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(200));
    // Declared outside the scenario because it must outlive it: the end is asked only after the
    // scenario body has returned, and the work waits for that. Joining it inside would leave the
    // two waiting for each other.
    std::thread work;
    const int code = harness_->run_scenario([&] {
      work = std::thread([&] {
        // The work's last steps still reach the main thread once the end was asked.
        ASSERT_TRUE(bx_player::testing::eventually([&] { return told.load() > 0; }));
        // Leaves without setting ended, so only the limit can release the loop.
        if (!ends) return;
        std::atomic<bool> served{false};
        ASSERT_TRUE(p().run_on_main([&] {
          served_on_main = p().on_main_thread();
          served = true;
        }));
        ASSERT_TRUE(bx_player::testing::eventually([&] { return served.load(); }));
        ended = true;
      });
    });
    work.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(told.load(), 1);
    // True in the first pass, where a task ran on the main thread during the held end; false in
    // the second, where none was queued.
    EXPECT_EQ(served_on_main.load(), ends);
  }
}

// The first end asked gives the loop's code: an exit asked while that end is
// held (a quit while a restart's end waits, or the other way round) is told
// to the exit request handler and changes neither the code nor the wait.
TEST_P(PlatformContract, AnExitAskedDuringAHeldEndChangesNothing) {
  std::mutex mutex;
  std::vector<std::optional<int>> requests;
  p().set_exit_request_handler([&](std::optional<int> code) {
    std::lock_guard lock(mutex);
    requests.push_back(code);
    // False lets an exit go ahead, so nothing but hold_end keeps the loop running in this test.
    return false;
  });
  std::atomic<int> told{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> served_after_the_second{false};
  p().hold_end([&] { ++told; }, [&] { return ended.load(); }, std::chrono::milliseconds(60000));
  const int code = harness_->run_scenario([&] {
    std::thread second([&] {
      // Waiting until the hold has been told makes sure that the exit with 75 came first, so the
      // exit with 0 falls within the held end.
      ASSERT_TRUE(bx_player::testing::eventually([&] { return told.load() > 0; }));
      p().exit(0);
      // The loop still serves the end's work after the second exit.
      std::atomic<bool> served{false};
      EXPECT_TRUE(p().run_on_main([&] { served = true; }));
      served_after_the_second = bx_player::testing::eventually([&] { return served.load(); });
      // Set last: it releases the held end, after which the queue may close and the task above
      // could no longer be served.
      ended = true;
    });
    p().exit(75);
    second.join();
  });
  EXPECT_EQ(code, 75);
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(served_after_the_second.load());
  std::lock_guard lock(mutex);
  // A lower bound, as the end of the scenario may ask for an exit once more. The first two are in
  // a fixed order because the second thread waited for the hold.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::optional<int>(75));
  EXPECT_EQ(requests[1], std::optional<int>(0)) << "the second exit is told to the handler";
}

TEST_P(PlatformContract, ClosingTheLastWindowAsksWhetherToExit) {
  std::mutex mutex;
  std::vector<std::optional<int>> requests;
  p().set_exit_request_handler([&](std::optional<int> code) {
    std::lock_guard lock(mutex);
    requests.push_back(code);
    return true;  // hold back what may be held back
  });
  int code = harness_->run_scenario([&] {
    open_player();
    ASSERT_TRUE(p().close_window("player").ok());
    // The request comes some time after the close, so this waits up to about five seconds for it.
    // The lock is released before the sleep so that the handler can get in.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!requests.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(p().window_exists("player"));
    EXPECT_TRUE(p().run_on_main([] {})) << "a held exit leaves the loop running";
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2u);
  // Closing the last window asks without a code, and the handler's true holds that exit back. The
  // exit at the end of the scenario carries the code 0 and goes ahead although the handler returns
  // true again.
  EXPECT_EQ(requests[0], std::nullopt);
  EXPECT_EQ(requests[1], std::optional<int>(0)) << "the program's own exit is told and proceeds";
}

TEST_P(PlatformContract, ASecondCopyHandsOverToTheFirst) {
  std::mutex mutex;
  std::vector<std::vector<std::string>> handed;
  std::atomic<bool> on_main{false};
  // Claimed before the loop runs. The callback belongs to the first copy and is given the
  // arguments of a later one.
  auto first = p().acquire_single_instance("bx-contract-test", {"first"}, [&](const std::vector<std::string>& args,
                                                                               const std::string&) {
    std::lock_guard lock(mutex);
    handed.push_back(args);
    on_main = p().on_main_thread();
  });
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, InstanceClaim::first);
  harness_->run_scenario([&] {
    auto copy = harness_->second_copy();
    // The same name makes the claim collide. This copy needs no callback, since it is expected to
    // hand over and not to become the first.
    auto second = copy->acquire_single_instance("bx-contract-test", {"--autostarted"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, InstanceClaim::handed_over);
    // Keeps the scenario, and with it the loop, alive until the arguments have arrived, for about
    // five seconds at most.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!handed.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(handed.size(), 1u);
  // These are the second copy's arguments, not the "first" given with the original claim.
  EXPECT_EQ(handed[0], (std::vector<std::string>{"--autostarted"}));
  EXPECT_TRUE(on_main.load());
}

TEST_P(PlatformContract, StartWithTheSystemSwitchesOnAndOff) {
  // Needs no scenario: the setting is written and read back without the loop. The test ends with
  // it switched off.
  ASSERT_TRUE(p().set_autostart(true, {"--autostarted"}).ok());
  auto on = p().autostart_enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  ASSERT_TRUE(p().set_autostart(false, {"--autostarted"}).ok());
  auto off = p().autostart_enabled();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_TRUE(p().set_autostart(false, {}).ok()) << "switching off twice is fine";
}

TEST_P(PlatformContract, MenuItemsReachTheMenuHandler) {
  std::mutex mutex;
  std::vector<std::string> chosen;
  // Items are chosen by id, whichever submenu holds them: "reconnect" and "server:dev" sit in
  // different ones. The platform items carry no id here, only a kind and sometimes a text.
  p().set_menu({MenuItem::submenu("Brastelline Player",
                                  {MenuItem::platform_item(MenuItem::Kind::about, "About Brastelline Player"),
                                   MenuItem::separator(), MenuItem::item("settings", "Player Settings…", "CmdOrCtrl+,"),
                                   MenuItem::item("reconnect", "Reconnect", "CmdOrCtrl+R"), MenuItem::separator(),
                                   MenuItem::platform_item(MenuItem::Kind::quit, "Quit Brastelline Player")}),
                MenuItem::submenu("Server", {MenuItem::item("server:dev", "Dev")}),
                MenuItem::submenu("Edit", {MenuItem::platform_item(MenuItem::Kind::copy),
                                           MenuItem::platform_item(MenuItem::Kind::paste)})},
               [&](const std::string& id) {
                 std::lock_guard lock(mutex);
                 // A call on the wrong thread changes the recorded text, for example to "reconnect
                 // (off the main thread)", so the one comparison at the end checks the ids, their
                 // order and the thread.
                 chosen.push_back(id + (p().on_main_thread() ? "" : " (off the main thread)"));
               });
  harness_->run_scenario([&] {
    open_player();
    EXPECT_TRUE(harness_->choose_menu("player", "reconnect"));
    EXPECT_TRUE(harness_->choose_menu("player", "server:dev"));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (chosen.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(chosen, (std::vector<std::string>{"reconnect", "server:dev"}));
}

TEST_P(PlatformContract, BytesReachThePageThroughItsChannel) {
  std::mutex mutex;
  std::optional<PageChannel> kept;
  grant_player({"bx_booth_attach"});
  p().set_command_handler([&](PageCall call) {
    // A missing argument becomes null, and an unreadable one gives no channel; the page then gets
    // an error. The channel is tied to the web view that made the call.
    auto channel = read_channel(call.args.value("channel", Json()), call.webview_label);
    if (!channel) {
      call.reply.error("invalid args `channel` for command bx_booth_attach");
      return true;
    }
    std::lock_guard lock(mutex);
    kept = channel;
    call.reply.ok();
    return true;
  });
  harness_->run_scenario([&] {
    open_player();
    auto r = harness_->page_call_with_channel("player", "bx_booth_attach");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok) << r->value.dump();
    // Copied out under the lock, so the lock is not held while bytes are sent.
    std::optional<PageChannel> channel;
    {
      std::lock_guard lock(mutex);
      channel = kept;
    }
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(channel->webview_label, "player");
    // The length is given because of the zero byte: without it the string would stop after the
    // first two of its 11 bytes. The bytes above 0x7f are not valid UTF-8, so a way through text
    // would spoil them.
    std::string picture("\xff\xd8\x00\x01 jpeg \x7f", 11);
    ASSERT_TRUE(p().send_channel(*channel, picture).ok());
    // An empty message is a message too: it must arrive as a second entry and not be swallowed.
    ASSERT_TRUE(p().send_channel(*channel, std::string()).ok());
    auto got = harness_->channel_received("player", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], picture);
    EXPECT_EQ(got[1], "");
    // The id alone is not enough: the same id with the label of a view that does not exist is an
    // error.
    EXPECT_FALSE(p().send_channel(PageChannel{"player-booth", channel->id}, "x").ok());
  });
}

TEST_P(PlatformContract, AWindowCanBeSavedAsAPicture) {
  if (harness_->name() != "gtk") GTEST_SKIP() << "the headless platform draws nothing";
  // The process id in the name keeps runs at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() / ("bx-snapshot-" + std::to_string(::getpid()) + ".png");
  harness_->run_scenario([&] {
    open_player();
    auto* gtk = dynamic_cast<GtkPlatform*>(&p());
    ASSERT_NE(gtk, nullptr);
    auto saved = gtk->snapshot_png("player", path.string());
    ASSERT_TRUE(saved.ok()) << saved.error();
  });
  std::ifstream in(path, std::ios::binary);
  // Filled with zeros, so a missing or short file leaves bytes that differ from the eight-byte PNG
  // signature and the comparison fails.
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  std::filesystem::remove(path);
}

TEST(HeadlessFrames, DocumentsThatRunInAnOpaqueOrigin) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A sandbox directive makes the origin opaque unless it also has allow-same-origin. Header and
  // directive names ignore case, and spaces or tabs may surround them. Policies can be joined by a
  // comma or come in repeated headers, and one sandboxing policy is enough. A report-only header
  // enforces nothing, and a header of another name does not count.
  const std::pair<Headers, bool> cases[] = {
      {{}, false},
      {{{"Content-Security-Policy", "sandbox"}}, true},
      {{{"content-security-policy", "sandbox allow-scripts"}}, true},
      {{{"Content-Security-Policy", "sandbox allow-scripts allow-same-origin"}}, false},
      {{{"Content-Security-Policy", "default-src 'self'"}}, false},
      {{{"Content-Security-Policy", "default-src 'none';  SANDBOX\tallow-forms"}}, true},
      {{{"Content-Security-Policy", "frame-ancestors 'none', sandbox"}}, true},
      {{{"Content-Security-Policy", "default-src *"}, {"Content-Security-Policy", "sandbox"}}, true},
      {{{"Content-Security-Policy-Report-Only", "sandbox"}}, false},
      {{{"X-Sandbox", "sandbox"}}, false},
  };
  for (const auto& [headers, sandboxed] : cases) {
    // Names the failing case by the value of its last header; the case without headers has none to
    // show.
    SCOPED_TRACE(headers.empty() ? std::string("(none)") : headers.back().second);
    EXPECT_EQ(sandboxed_document(headers), sandboxed);
  }
}

// The parameter becomes the end of the test's name, as in
// "Both/PlatformContract.InitScriptsRunInTheirFrames/gtk". GoogleTest wants such names unique and
// made of letters, digits and underscores, so a new platform's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Both, PlatformContract, ::testing::Values("headless", "gtk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bx_test
