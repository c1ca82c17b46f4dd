// The host pages and the render-protocol shim: the waiting page as carried in
// the program, and the shim in the real web view (its host object, posts,
// host fetches, the message port and the settings key).
#include "brastelline_desktop/windows/host_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "brastelline_desktop/windows/assets.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "support/display.hpp"

namespace bd = brastelline_desktop;
namespace bp = brastelline_desktop::platform;

namespace {

// Checks the embedded host page and scripts first as plain text, then runs the scripts in a real
// web view. The Shim fixture serves two small pages of its own over the bx-asset scheme and
// records each command that a page sends. Its run() keeps the GTK loop on the test's thread while
// the scenario works from a second one, so the recorded calls are shared under a mutex. Scenarios
// create their window, wait for a sign that the page is ready, and only then evaluate scripts,
// emit events and look at the calls.
TEST(HostPages, CarriedInTheProgram) {
  auto waiting = bd::host_pages::embedded("/host/waiting.html");
  ASSERT_TRUE(waiting);
  EXPECT_NE(waiting->find("<title>Brastelline Player</title>"), std::string::npos);
  EXPECT_NE(waiting->find("Waiting for the server"), std::string::npos);
  EXPECT_NE(waiting->find("This screen is paired, but it has not downloaded its player yet."), std::string::npos);
  EXPECT_EQ(waiting->find("<script"), std::string::npos);
  EXPECT_NE(bd::host_pages::render_shim_script().find("__bxHost"), std::string::npos);
  EXPECT_NE(bd::host_pages::mouse_pointer_script().find("bx-no-cursor"), std::string::npos);
  // A route that isn't carried answers with an empty optional, not with an empty page.
  EXPECT_FALSE(bd::host_pages::embedded("/host/nothing.html"));
}

// The port arrives with the "bx-render-port" message. `__port` starts as null so that a scenario
// can poll for it, and the list is made before `onmessage` is set because setting that handler
// starts delivery of queued messages.
const char* kRenderer = R"(<!doctype html><html><body><script>
window.__port = null;
window.addEventListener("message", function (e) {
  if (e.data === "bx-render-port" && e.ports && e.ports[0]) {
    window.__port = e.ports[0];
    window.__portMessages = [];
    window.__port.onmessage = function (m) { window.__portMessages.push(m.data); };
  }
});
</script></body></html>)";

// The frame's relative address keeps it on the page's own origin, which is what lets the pointer
// test read `contentDocument`.
const char* kFramed = R"(<!doctype html><html><body style="margin:0">
<iframe id="f" src="/host/waiting.html"></iframe></body></html>)";

class Shim : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the scenarios can rely on `app_` being set.
  void SetUp() override {
    if (auto problem = bx_test::ensure_display()) GTEST_SKIP() << "no display: " << *problem;
    app_ = std::make_unique<bp::GtkPlatform>();
    auto sources = std::make_shared<bd::AssetSources>();
    // The test's two pages take their routes first. Everything else falls through to the program's
    // pages, which the frame in kFramed needs for its waiting page.
    sources->embedded = [](std::string_view route) -> std::optional<std::string_view> {
      if (route == "/host/zones.html") return std::string_view(kRenderer);
      if (route == "/host/booth.html") return std::string_view(kFramed);
      return bd::host_pages::embedded(route);
    };
    ASSERT_TRUE(app_->register_scheme("bx-asset", bd::asset_scheme_handler([sources] { return sources; })).ok());
    app_->set_command_origins({"http://bx-asset.localhost"});
    // The grant names the label "player" and the commands the shim sends. A window under another
    // label isn't in it.
    app_->set_grants({bp::Grant{"player",
                                {"player"},
                                {},
                                {"bx_render", "bx_render_loaded", "bx_open_setup", std::string(bp::kEventListen),
                                 std::string(bp::kEventUnlisten)}}});
    // Each call is recorded and answered with null, whatever its command, so promises in the page
    // settle.
    app_->set_command_handler([this](bp::PageCall call) {
      {
        // The inner block ends the lock before the reply goes out, so replying never happens with
        // `mutex_` held.
        std::lock_guard lock(mutex_);
        calls_.push_back({call.command, call.args});
      }
      call.reply.ok(nullptr);
      return true;
    });
  }

  // Returns copies in order of arrival, so a caller can walk them without the lock while new calls
  // come in.
  std::vector<std::pair<std::string, bp::Json>> calls(const std::string& command) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, bp::Json>> out;
    for (const auto& c : calls_) {
      if (c.first == command) out.push_back(c);
    }
    return out;
  }

  // Waits until `pred` holds of the calls (10 s).
  bool wait_for(const std::function<bool()>& pred) {
    // The predicate runs without the lock here. It takes the lock itself through calls(), and
    // holding it around `pred` would deadlock.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Evaluates the script again and again until it gives something other than '__pending'. A failed
  // evaluation counts as not ready too, and after 10 s the answer is empty.
  std::optional<bp::Json> poll(const std::string& script) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto r = app_->evaluate("player", script);
      if (r && !(r->is_string() && *r == "__pending")) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }

  // An ASSERT that fails in the scenario returns only from the lambda, so exit() is still reached
  // and the loop ends. The join comes before the return because the thread uses the caller's
  // locals by reference.
  void run(std::function<void()> scenario) {
    std::thread thread([&] {
      scenario();
      app_->exit(0);
    });
    app_->run();
    thread.join();
  }

  std::unique_ptr<bp::GtkPlatform> app_;
  // Guards `calls_`, which the command handler fills while the scenario reads it.
  std::mutex mutex_;
  std::vector<std::pair<std::string, bp::Json>> calls_;
};

// One window serves all the steps, so the calls pile up from step to step. That is why the later
// checks pick bx_render calls by type instead of counting them all.
TEST_F(Shim, HostObjectPostsFetchesAndPort) {
  run([&] {
    bp::WindowOptions o;
    o.label = "player";
    o.page = bp::Page::external("http://bx-asset.localhost/host/zones.html");
    o.init_scripts.push_back({bd::host_pages::render_shim_script(), bp::InitScript::Frames::top});
    ASSERT_TRUE(app_->create_window(o).ok());
    // The shim reports the fresh document once it listens.
    ASSERT_TRUE(wait_for([&] { return calls("bx_render_loaded").size() == 1; }));
    // The script stays pending until the page holds its port, so the later port steps need no wait
    // of their own.
    auto host = poll("window.__port ? { kind: window.__bxHost.kind, v: window.__bxHost.v, "
                     "asset: window.__bxHost.assetUrl('a b/c?'), hls: window.__bxHost.hlsUrl, "
                     "same: window.__brastelline.fetch === window.__bxHost.fetch } : '__pending'");
    ASSERT_TRUE(host);
    EXPECT_EQ((*host)["v"], 1);
    // The whole name is encoded as one path segment: the space becomes %20, the slash %2F and the
    // question mark %3F.
    EXPECT_EQ((*host)["asset"], "http://bx-asset.localhost/a/a%20b%2Fc%3F");
    EXPECT_EQ((*host)["hls"], "http://bx-asset.localhost/host/hls.min.js");
    EXPECT_EQ((*host)["same"], true);

    // post: objects only, v and type filled in.
    ASSERT_TRUE(app_->evaluate("player", "__bxHost.post('text'); __bxHost.post({ t: 'hello' }); "
                                         "__bxHost.post({ type: 'x', t: 'y', v: 3 }); null").ok());
    // Waits for the last of the three posts, so the earlier ones are recorded by the time they are
    // counted.
    ASSERT_TRUE(wait_for([&] {
      for (const auto& c : calls("bx_render")) {
        if (c.second["msg"].value("type", "") == "x") return true;
      }
      return false;
    }));
    std::vector<bp::Json> posted;
    for (const auto& c : calls("bx_render")) {
      // Messages of type "_beat" can turn up among the posts and would upset the count.
      if (c.second["msg"].value("type", "") != "_beat") posted.push_back(c.second["msg"]);
    }
    // Three posts give two messages, because the bare text 'text' is dropped.
    ASSERT_EQ(posted.size(), 2u);
    // Without `v` and `type` the message gets v 1 and takes its type from `t`.
    EXPECT_EQ(posted[0], (bp::Json{{"t", "hello"}, {"v", 1}, {"type", "hello"}}));
    // Values the page gave itself win: v stays 3 and type stays "x", although `t` is "y".
    EXPECT_EQ(posted[1], (bp::Json{{"t", "y"}, {"v", 3}, {"type", "x"}}));

    // A host fetch: posted as "fetch", settled by the native "fetch_result".
    ASSERT_TRUE(app_->evaluate("player", "__bxHost.fetch('https://x.example/a', { method: 'GET' }).then("
                                         "function (r) { window.__f1 = r; }); __bxHost.fetch('https://x.example/b').then(null, "
                                         "function (e) { window.__f2 = e; }); null").ok());
    ASSERT_TRUE(wait_for([&] {
      int n = 0;
      // The comparison adds 1 for a fetch and 0 for anything else.
      for (const auto& c : calls("bx_render")) n += c.second["msg"].value("type", "") == "fetch";
      return n == 2;
    }));
    std::vector<bp::Json> fetches;
    for (const auto& c : calls("bx_render")) {
      if (c.second["msg"].value("type", "") == "fetch") fetches.push_back(c.second["msg"]);
    }
    // Ids count up from 1 in the order of the fetches. The two events below name them to settle
    // the matching promise.
    EXPECT_EQ(fetches[0]["id"], "__bxh:1");
    EXPECT_EQ(fetches[0]["url"], "https://x.example/a");
    EXPECT_EQ(fetches[0]["init"], (bp::Json{{"method", "GET"}}));
    // A fetch without options is posted with an empty object, not with null.
    EXPECT_EQ(fetches[1]["init"], bp::Json::object());
    ASSERT_TRUE(app_->emit_to("player", "bx:render", {{"type", "fetch_result"}, {"id", "__bxh:1"}, {"status", 200}}).ok());
    ASSERT_TRUE(app_->emit_to("player", "bx:render", {{"type", "fetch_result"}, {"id", "__bxh:2"}, {"error", "refused"}}).ok());
    auto results = poll("window.__f1 && window.__f2 ? [window.__f1, window.__f2] : '__pending'");
    ASSERT_TRUE(results);
    EXPECT_EQ((*results)[0]["status"], 200);
    // An `error` in the result rejects the promise: the text "refused" becomes the message and the
    // code is "network".
    EXPECT_EQ((*results)[1], (bp::Json{{"code", "network"}, {"message", "refused"}}));

    // Native messages reach the listeners and the port; the port's texts are posted.
    ASSERT_TRUE(app_->evaluate("player", "window.__got = []; __bxHost.onMessage(function (m) { window.__got.push(m); }); "
                                         "window.__port.postMessage(JSON.stringify({ t: 'from-port' })); "
                                         "window.__port.postMessage('not json'); null").ok());
    ASSERT_TRUE(app_->emit_to("player", "bx:render", {{"type", "play"}, {"n", 1}}).ok());
    auto got = poll("window.__got.length && window.__portMessages.length ? [window.__got, window.__portMessages] : '__pending'");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0][0], (bp::Json{{"type", "play"}, {"n", 1}}));
    // The listener gets an object but the port gets JSON text, hence the parse. As "play" is the
    // port's first message, the two fetch results before it were not passed on to the port.
    EXPECT_EQ(bp::Json::parse((*got)[1][0].get<std::string>()), (bp::Json{{"type", "play"}, {"n", 1}}));
    ASSERT_TRUE(wait_for([&] {
      for (const auto& c : calls("bx_render")) {
        if (c.second["msg"].value("t", "") == "from-port") return true;
      }
      return false;
    }));

    // Ctrl+Shift+s opens the settings.
    ASSERT_TRUE(app_->evaluate("player", "window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, "
                                         "shiftKey: true, cancelable: true })); null").ok());
    EXPECT_TRUE(wait_for([&] { return calls("bx_open_setup").size() == 1; }));
  });
}

// The pointer hides 2 s after the last move, in the page and its frames, only
// while the page fills the screen.
TEST_F(Shim, PointerHidesOnlyInFullScreen) {
  run([&] {
    // Answers a pair, page first and frame second. A failed evaluation gives its error text
    // instead, which then shows up in the failed comparison.
    auto hidden = [&](const std::string& label) -> bp::Json {
      auto r = app_->evaluate(label, "[document.documentElement.classList.contains('bx-no-cursor'), "
                                     "document.getElementById('f').contentDocument.documentElement.classList.contains('bx-no-cursor')]");
      if (!r) return bp::Json(r.error());
      return *r;
    };
    // Both windows load the same page and script and differ in label, decorations and full screen,
    // so the ordinary one is the control.
    for (bool full : {false, true}) {
      bp::WindowOptions o;
      o.label = full ? "player" : "player-window";
      o.page = bp::Page::external("http://bx-asset.localhost/host/booth.html");
      o.width = 400;
      o.height = 300;
      o.fullscreen = full;
      o.decorations = !full;
      // The frame has a document and a class list of its own, so the script has to run in all
      // frames.
      o.init_scripts.push_back({bd::host_pages::mouse_pointer_script(), bp::InitScript::Frames::all});
      ASSERT_TRUE(app_->create_window(o).ok());
    }
    for (const char* label : {"player", "player-window"}) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        // The `&&` leaves the frame alone until the outer document is complete, when the element
        // is sure to exist.
        auto r = app_->evaluate(label, "document.readyState === 'complete' && "
                                       "document.getElementById('f').contentDocument.readyState === 'complete'");
        if (r && *r == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    auto size = app_->evaluate("player", "[innerWidth, innerHeight, screen.width, screen.height]");
    ASSERT_TRUE(size.ok()) << size.error();
    // Full screen shows as an inner size equal to the screen's. A window still at 400 by 300 on a
    // larger screen skips the test.
    if ((*size)[0] != (*size)[2] || (*size)[1] != (*size)[3]) GTEST_SKIP() << "no full-screen window here: " << size->dump();
    // The 2 s of the hiding delay plus 600 ms of slack.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    EXPECT_EQ(hidden("player"), (bp::Json{true, true}));
    EXPECT_EQ(hidden("player-window"), (bp::Json{false, false}));
    // A move inside the frame shows the pointer again everywhere.
    ASSERT_TRUE(app_->evaluate("player", "document.getElementById('f').contentWindow.dispatchEvent("
                                         "new MouseEvent('mousemove')); null").ok());
    // Long enough for the move to take effect, yet well under 2 s, so the pointer can't have been
    // hidden again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hidden("player"), (bp::Json{false, false}));
  });
}

}  // namespace
