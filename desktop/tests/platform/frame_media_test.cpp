// Camera and microphone requests of real WebKitGTK frames, with the engine's
// stand-in devices: a frame's constraints are read once and the engine is
// given what was judged, and a frame's grant serves only that frame's own
// request, also while the request is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "bx_player/base/log.hpp"
#include "harness.hpp"
#include "support/eventually.hpp"

namespace bx_test {
namespace {

using namespace brastelline_desktop::platform;
using bx_player::testing::eventually;

// The widgets' origin: the page's frame.
constexpr const char* kWidgets = "http://bx-ext.localhost";

class FrameMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    harness_ = make_gtk_harness(why);
    if (!harness_) GTEST_SKIP() << "no display for the GTK platform: " << why;
  }
  Platform& p() { return harness_->platform(); }

  // The player window with the test page; the widgets' origin may have the camera.
  void open_player() {
    ASSERT_TRUE(p().create_window(player_window()).ok());
    ASSERT_TRUE(harness_->wait_loaded("player"));
    auto made = p().set_media_permission_handler("player", [this](const std::string& origin, bool camera, bool microphone) {
      std::lock_guard lock(mutex_);
      asked_.push_back(origin + (camera ? " camera" : " -") + (microphone ? " microphone" : " -"));
      return origin == kWidgets && !microphone;
    });
    ASSERT_TRUE(made.ok()) << made.error();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // What a request of the page came to: {ok, live} or {ok: false, value: the error's name}.
  std::optional<Json> result(const std::string& name) {
    std::optional<Json> got;
    eventually([&] {
      auto r = harness_->evaluate("player", "window.__r[" + Json(name).dump() + "] === undefined ? null : window.__r[" +
                                                Json(name).dump() + "]");
      if (r && !r->is_null()) got = *r;
      return got.has_value();
    });
    return got;
  }
  // Runs getUserMedia in the top frame (the shell's own origin) with the
  // constraints an expression gives; its outcome goes under `name`.
  void top_frame_asks(const std::string& name, const std::string& constraints) {
    const std::string slot = "window.__r[" + Json(name).dump() + "]";
    ASSERT_TRUE(harness_->evaluate(
        "player", "navigator.mediaDevices.getUserMedia(" + constraints + ").then(function (s) {"
                  " var live = s.getVideoTracks().some(function (t) { return t.readyState === 'live'; });"
                  " s.getTracks().forEach(function (t) { t.stop(); }); " + slot + " = { ok: true, live: live }; },"
                  " function (e) { " + slot + " = { ok: false, value: String(e && e.name) }; }); null"));
  }
  // The same in the page's frame of the widgets' origin.
  void widget_asks(const std::string& name, const std::string& constraints) {
    Json message = {{"kind", "media"}, {"id", name}, {"constraints", constraints}};
    ASSERT_TRUE(harness_->evaluate(
        "player", "document.getElementById('f').contentWindow.postMessage(" + message.dump() + ", '*'); null"));
  }
  std::size_t refusals() {
    std::size_t n = 0;
    for (const auto& r : logs_.recorder().records())
      if (r.message.find("media request refused in web view player") != std::string::npos) ++n;
    return n;
  }

  bx_player::log::RecordGuard logs_;
  std::unique_ptr<Harness> harness_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A getter or a proxy that answers one way and then another: what the guard
// read once is what the shell decides and what the engine is given. A frame
// without a grant that first says "neither" never has the engine asked for
// the camera; a granted frame whose getter says "no" the second time still
// gets the camera it was granted.
TEST_F(FrameMedia, TheConstraintsAreReadOnceAndTheEngineIsGivenWhatWasJudged) {
  // Counts its reads: false, then true.
  const std::string turning = "(function () { var n = 0; return { get video() { return n++ > 0; }, audio: false }; })()";
  const std::string turning_audio =
      "(function () { var n = 0; return { video: false, get audio() { return n++ > 0; } }; })()";
  const std::string turning_proxy =
      "(function () { var n = 0; return new Proxy({}, { get: function (t, k) {"
      " return k === 'video' ? (n++ > 0 ? { width: 320 } : undefined) : undefined; } }); })()";
  // True, then false.
  const std::string fading = "(function () { var n = 0; return { get video() { return n++ === 0; }, audio: false }; })()";
  struct Case {
    const char* what;
    bool widget;
    std::string constraints;
    bool gets_camera;
    std::string error;  // when it gets nothing
    std::size_t asked;  // questions to the media handler
  };
  const std::vector<Case> cases = {
      {"the top frame's video getter turning on", false, turning, false, "TypeError", 0},
      {"the top frame's audio getter turning on", false, turning_audio, false, "TypeError", 0},
      {"the top frame's proxy turning on", false, turning_proxy, false, "TypeError", 0},
      {"the widget's video getter turning off", true, fading, true, "", 1},
  };
  harness_->run_scenario([&] {
    open_player();
    int n = 0;
    for (const auto& c : cases) {
      const std::string name = "read-once-" + std::to_string(n++);
      const auto asked_before = asked().size();
      const auto refused_before = refusals();
      if (c.widget) widget_asks(name, c.constraints);
      else top_frame_asks(name, c.constraints);
      auto got = result(name);
      ASSERT_TRUE(got) << c.what << ": no outcome";
      EXPECT_EQ((*got)["ok"] == true, c.gets_camera) << c.what << ": " << got->dump();
      if (c.gets_camera) EXPECT_EQ((*got)["live"], true) << c.what;
      else EXPECT_EQ((*got)["value"], c.error) << c.what;
      EXPECT_EQ(asked().size() - asked_before, c.asked) << c.what;
      EXPECT_EQ(refusals(), refused_before) << c.what << ": the engine asked for what the shell never judged";
    }
  });
}

// A grant serves the frame that asked for it and no other, also while its
// request is on its way: the widget is granted the camera, and the top frame
// (not granted) asks the engine through a frame of its own origin that runs
// no scripts, right before; it gets nothing, and the widget then gets its
// camera. The shell's loop waits until the page has made both requests and
// is held (a synchronous request the test answers last), so that the other
// request is decided before the widget's reaches the engine.
TEST_F(FrameMedia, AFrameWithoutAGrantGetsNothingWhileAGrantedFramesRequestIsOnItsWay) {
  harness_->run_scenario([&] {
    open_player();
    ASSERT_TRUE(harness_->evaluate("player", R"JS((function () {
  var s = document.createElement('iframe');
  s.setAttribute('sandbox', 'allow-same-origin');
  s.onload = function () { window.__r.scriptless = true; };
  s.src = '/other.html';
  document.body.appendChild(s);
  window.__scriptless = s;
  return null;
})())JS"));
    ASSERT_TRUE(result("scriptless"));
    hold_pages();
    const auto refused_before = refusals();
    const Json ask = {{"kind", "media"}, {"id", "granted"}, {"constraints", "{ video: true, audio: false }"},
                      {"hold", "/hold"}};
    ASSERT_TRUE(harness_->evaluate("player", R"JS(setTimeout(function () {
  window.__scriptless.contentWindow.navigator.mediaDevices.getUserMedia({ video: true }).then(function (m) {
    var live = m.getVideoTracks().some(function (t) { return t.readyState === 'live'; });
    m.getTracks().forEach(function (t) { t.stop(); });
    window.__r.other = { ok: true, live: live };
  }, function (err) { window.__r.other = { ok: false, value: String(err && err.name) }; });
  document.getElementById('f').contentWindow.postMessage()JS" + ask.dump() + R"JS(, '*');
}, 100); null)JS"));
    ASSERT_TRUE(p().run_on_main([] { wait_pages_held(std::chrono::seconds(20)); }));
    ASSERT_TRUE(wait_pages_held(std::chrono::seconds(1)));
    // Let go, the page first answers the engine's check of the other request
    // (asked before the widget's grant came back): that request is decided
    // before the widget calls the engine.
    let_pages_go();
    auto other = result("other");
    auto granted = result("granted");
    ASSERT_TRUE(other && granted);
    EXPECT_EQ(*other, (Json{{"ok", false}, {"value", "NotAllowedError"}})) << "the frame without a grant";
    EXPECT_EQ(*granted, (Json{{"ok", true}, {"live", true}})) << "the granted widget";
    EXPECT_EQ(refusals(), refused_before + 1);
    EXPECT_EQ(asked(), (std::vector<std::string>{std::string(kWidgets) + " camera -"}));
  });
}

}  // namespace
}  // namespace bx_test
