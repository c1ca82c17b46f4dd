/*
 * Runs platform test scenarios and supplies the pages they act on. The platform's loop stays on
 * the calling thread while the scenario runs on a second one, which ends the loop when it is
 * through. Two schemes serve the pages: "bx-asset" gives the outer page and a cached document,
 * "bx-ext" gives the foreign frame inside that page. Both share one process-wide hold that parks
 * requests for "/hold" until a test lets them go. The headless harness registers these pages when
 * it is built, then turns page acts into direct calls on its platform instead of running scripts.
 */
#include "harness.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "brastelline_desktop/windows/assets.hpp"
#include "support/temp_dir.hpp"

namespace bx_test {

using namespace brastelline_desktop::platform;

// Both threads use this function's locals by reference, so both are joined before it returns. The
// worker ends the loop with code 0 and the watchdog with 99, which lets a caller tell a scenario
// that returned from one that ran out of time.
int Harness::run_scenario(std::function<void()> scenario) {
  auto& p = platform();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    scenario();
    // The flag goes up before the loop is told to end, so the watchdog already counts the scenario
    // as over while the loop winds down.
    done = true;
    p.exit(0);
  });
  // A scenario that hangs ends the loop rather than the test run.
  std::thread watchdog([&] {
    // 1200 naps of 100 ms make up the 120 s. The flag is read before each nap, so a scenario that
    // ends early delays the last join by about 100 ms, not by the rest of the limit.
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      ADD_FAILURE() << "the scenario did not end within 120 s";
      p.exit(99);
    }
  });
  int code = p.run();
  worker.join();
  done = true;
  watchdog.join();
  return code;
}

// Tries 250 times with 20 ms between, about 5 s in all. An empty answer from current_address only
// means another try. The match is exact, so the address must be written in the form
// current_address reports.
bool Harness::wait_address(const std::string& label, const std::string& address) {
  for (int i = 0; i < 250; ++i) {
    auto current = platform().current_address(label);
    if (current && *current == address) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The frame answers three kinds of message from its parent: "call", "media" and "open". A "call"
// goes to the engine's message handler twice, once without a token and once with one, and counts
// as accepted if either reply is ok; the value comes from the first. The "hello" is sent last,
// after the listeners are in place, so a parent that has seen it can post messages without losing
// them.
std::string foreign_frame_page() {
  return R"(<!doctype html><html><body><script>
function report(msg) { parent.postMessage(msg, '*'); }
window.addEventListener('message', function (e) {
  var d = e.data;
  if (!d || d.kind !== 'call') return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bx;
  if (!h) { report({ kind: 'answer', id: d.id, answer: { ok: false, value: 'no handler' } }); return; }
  var viaParent;
  try { viaParent = parent.__bxBridge ? 'visible' : 'hidden'; } catch (err) { viaParent = 'blocked'; }
  var plain = h.postMessage({ cmd: d.cmd, args: d.args });
  var guessed = h.postMessage({ token: '00000000000000000000000000000000', cmd: d.cmd, args: d.args });
  Promise.all([plain, guessed]).then(function (answers) {
    var ok = answers.some(function (a) { return a && a.ok === true; });
    report({ kind: 'answer', id: d.id, answer: { ok: ok, value: answers[0] ? answers[0].value : null, viaParent: viaParent } });
  }, function (err) {
    report({ kind: 'answer', id: d.id, answer: { ok: false, value: String(err), viaParent: viaParent } });
  });
});
window.addEventListener('message', function (e) {
  var d = e.data;
  if (!d || d.kind !== 'media') return;
  // The constraints: the kinds asked, or an expression's value (getters and all).
  var asked = d.constraints ? (new Function('return (' + d.constraints + ');'))() : { video: d.video, audio: d.audio };
  navigator.mediaDevices.getUserMedia(asked).then(function (stream) {
    var live = stream.getVideoTracks().some(function (t) { return t.readyState === 'live'; });
    stream.getTracks().forEach(function (t) { t.stop(); });
    report({ kind: 'answer', id: d.id, answer: { ok: true, live: live } });
  }, function (err) {
    report({ kind: 'answer', id: d.id, answer: { ok: false, value: String(err && err.name) } });
  });
  // The page's web process is held at once, while this frame's request is on its way.
  if (d.hold) {
    var hold = new XMLHttpRequest();
    hold.open('GET', d.hold, false);
    try { hold.send(); } catch (err) {}
  }
});
window.addEventListener('message', function (e) {
  var d = e.data;
  if (!d || d.kind !== 'open') return;
  var f = document.createElement('iframe');
  f.src = d.src;
  document.body.appendChild(f);
});
report({ kind: 'hello', marks: window.__bxMarks || [], bridge: typeof window.__bxBridge });
</script></body></html>)";
}

// A cached HTML asset: it calls what its address's fragment names through the
// top frame's bridge when it can reach it, else through the engine's message
// handler, and tells the top frame what came of it.
const char* const kCachedDocument = R"(<!doctype html><html><body><script>
var d = JSON.parse(decodeURIComponent(location.hash.slice(1)));
function report(answer) { answer.origin = self.origin; top.postMessage({ kind: 'answer', id: d.id, answer: answer }, '*'); }
var bridge = null;
try { bridge = top.__bxBridge || null; } catch (err) { bridge = null; }
var call;
if (bridge) {
  call = bridge.invoke(d.cmd, d.args).then(function (v) { return { ok: true, value: v === undefined ? null : v }; },
                                           function (e) { return { ok: false, value: e }; });
} else {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bx;
  call = h ? h.postMessage({ cmd: d.cmd, args: d.args }).then(function (a) { return a || { ok: false, value: 'no reply' }; },
                                                           function (e) { return { ok: false, value: String(e) }; })
           : Promise.resolve({ ok: false, value: 'no handler' });
}
call.then(report);
</script></body></html>)";

// The shell's asset routes, holding the cached document as a cached HTML asset.
SchemeHandler cached_asset_routes() {
  // Static, so the folder and the document in it outlive this call: the handler returned below
  // goes on reading them. Later calls write the same file again.
  static bx_test::TempDir dir;
  const auto file = dir / "frame-doc.html";
  bx_test::write_file(file, kCachedDocument);
  auto sources = std::make_shared<brastelline_desktop::AssetSources>();
  // Only the key "frame-doc" is found, the last part of cached_document_address(). The path is
  // captured by value because the lookup runs long after this function has returned.
  sources->cached = [file](std::string_view key) -> std::optional<bx_player::cache::CachedFile> {
    if (key != "frame-doc") return std::nullopt;
    return bx_player::cache::CachedFile{file, std::string("text/html"), std::string_view(kCachedDocument).size()};
  };
  sources->bundle_dir = dir / "bundles";
  return brastelline_desktop::asset_scheme_handler([sources] { return sources; });
}

WindowOptions player_window() {
  WindowOptions o;
  o.label = "player";
  o.page = Page::external(Harness::page_address());
  o.title = "Brastelline Player";
  o.width = 640;
  o.height = 360;
  o.background = Rgba{0, 0, 0, 255};
  return o;
}

namespace {

// State behind the "/hold" route, guarded by its mutex. The one condition variable carries two
// signals, a request has arrived and the hold was let go, so it is notified with notify_all and
// each waiter checks its own condition.
struct Hold {
  std::mutex mutex;
  std::condition_variable let_go;
  // While this is false, a request for "/hold" passes straight through.
  bool held = false;
  int entered = 0;  // requests that reached the route
};
Hold& page_hold() {
  static Hold hold;
  return hold;
}

// A request of the route "/hold": counted, then answered once the hold is let go.
void wait_on_hold() {
  std::unique_lock lock(page_hold().mutex);
  page_hold().entered += 1;
  // Wakes a test in wait_pages_held. It can go on only when the wait below releases the mutex.
  page_hold().let_go.notify_all();
  // The 60 s limit answers the request even if a test never calls let_pages_go.
  page_hold().let_go.wait_for(lock, std::chrono::seconds(60), [] { return !page_hold().held; });
}

}  // namespace

void hold_pages() {
  std::lock_guard lock(page_hold().mutex);
  page_hold().held = true;
  // Counting starts again, so wait_pages_held can't be satisfied by a request from an earlier
  // hold.
  page_hold().entered = 0;
}

// Answers false when the time runs out. A request that arrived before this call still counts,
// since the condition is checked before the first wait.
bool wait_pages_held(std::chrono::milliseconds within) {
  std::unique_lock lock(page_hold().mutex);
  return page_hold().let_go.wait_for(lock, within, [] { return page_hold().entered > 0; });
}

void let_pages_go() {
  {
    // The flag changes under the mutex, so a request between its check and its wait can't miss the
    // wake-up.
    std::lock_guard lock(page_hold().mutex);
    page_hold().held = false;
  }
  page_hold().let_go.notify_all();
}

// Registers the "bx-asset" side, with the page text already complete. Paths under "/a/" go to the
// shell's asset routes, paths ending in ".html" get the page, and the rest get a 404, "/hold"
// included once it is released.
void register_test_pages_rest(Platform& platform, const std::string& page) {
  auto asset = [page, routes = cached_asset_routes()](SchemeRequest request, SchemeResponder responder) {
    if (request.path.starts_with("/a/")) {
      routes(std::move(request), std::move(responder));
      return;
    }
    // Each request is answered on a thread of its own, so a held one doesn't block the thread that
    // called the handler. The thread is detached and may outlive the handler, so it owns the
    // request, the responder and a copy of the page.
    std::thread([request = std::move(request), responder = std::move(responder), page]() mutable {
      if (request.path == "/hold") wait_on_hold();
      SchemeResponse r;
      // The size check keeps the subtraction from wrapping on short paths. For "/page.html", 10
      // characters, the comparison starts at 5 and finds ".html".
      bool html = request.path.size() > 5 && request.path.compare(request.path.size() - 5, 5, ".html") == 0;
      if (html) {
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = page;
      } else {
        r.status = 404;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "No such path.";
      }
      responder.respond(std::move(r));
    }).detach();
  };
  (void)platform.register_scheme("bx-asset", asset);
  platform.set_app_assets([page](std::string_view path) -> std::optional<AppAsset> {
    if (path != "index.html") return std::nullopt;
    return AppAsset{"text/html; charset=utf-8", page};
  });
  platform.set_command_origins({"http://bx-asset.localhost"});
}

// The order matters: "bx-ext" is registered first, then the frame's address is asked for, and only
// then can the outer page be written and handed to "bx-asset".
void register_test_pages(Platform& platform) {
  // The frame's address in the form the page sees, once its scheme is known.
  (void)platform.register_scheme("bx-ext", [](SchemeRequest request, SchemeResponder responder) {
    // Waiting happens on a separate thread, as for the other scheme, so the handler returns at
    // once.
    if (request.path == "/hold") {
      std::thread([responder = std::move(responder)]() mutable {
        wait_on_hold();
        responder.respond(SchemeResponse{});
      }).detach();
      return;
    }
    SchemeResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = request.path == "/frame.html" ? foreign_frame_page() : std::string("<p>nothing</p>");
    responder.respond(std::move(r));
  });
  std::string frame = platform.page_address(Harness::foreign_page_address());
  // The script stands before the iframe so that its listener is ready for the frame's "hello".
  // Answers are filed in __r under their call's id, __ev is for received events, and __frame keeps
  // the hello.
  std::string page = R"(<!doctype html><html><head><title>page</title></head><body>
<script>
window.__r = {}; window.__ev = {}; window.__frame = null;
window.addEventListener('message', function (e) {
  var d = e.data;
  if (d && d.kind === 'answer') window.__r[d.id] = d.answer;
  if (d && d.kind === 'hello') window.__frame = d;
});
</script>
<iframe id="f" src="@FRAME@" allow="camera; microphone"></iframe>
</body></html>)";
  // 7 is the length of "@FRAME@".
  page.replace(page.find("@FRAME@"), 7, frame);
  register_test_pages_rest(platform, page);
}

// ---------------------------------------------------------------- headless

namespace {

class HeadlessHarness : public Harness {
 public:
  HeadlessHarness() { register_test_pages(platform_); }
  Platform& platform() override { return platform_; }
  std::string name() const override { return "headless"; }

  // No page is loaded here, so a web view that exists counts as loaded.
  bool wait_loaded(const std::string& label) override { return platform_.webview_exists(label); }

  std::optional<PageReply> page_call(const std::string& label, const std::string& command, Json args) override {
    return platform_.page_call(label, command, std::move(args));
  }
  std::optional<PageReply> foreign_frame_call(const std::string& label, const std::string& command,
                                              Json args) override {
    return platform_.page_call(label, command, std::move(args), PageCaller{false, "http://bx-ext.localhost"});
  }
  std::optional<PageReply> cached_frame_call(const std::string& label, const std::string& command,
                                             Json args) override {
    return platform_.frame_call(label, cached_document_address(), command, std::move(args));
  }
  // No frame runs here that could look for a bridge, so the answer is fixed.
  bool foreign_frame_sees_bridge(const std::string&) override { return false; }
  std::optional<bool> media_request(const std::string& label, bool top_frame, bool camera, bool microphone) override {
    auto view = platform_.webview(label);
    if (!view) return std::nullopt;
    // The top frame's origin comes from the view's present address, so it changes when the page
    // navigates.
    std::string origin = top_frame ? origin_of(view->address) : std::string("http://bx-ext.localhost");
    // No handler: the engine's own answer, a refusal.
    return platform_.page_media_request(label, origin, camera, microphone).value_or(false);
  }
  std::optional<bool> scriptless_frame_media_request(const std::string&) override { return std::nullopt; }
  std::unique_ptr<Platform> second_copy() override { return std::make_unique<HeadlessPlatform>(); }
  std::optional<Json> evaluate(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<bool> pointer_shown(bool) override { return std::nullopt; }
  std::optional<PageReply> page_call_with_channel(const std::string& label, const std::string& command) override {
    // Stands in for a channel made by the page: the argument has the form {"channel":
    // {"__bxChannel": 1}}, with the same id, 1, on every call.
    return platform_.page_call(label, command, Json{{"channel", {{"__bxChannel", 1}}}});
  }
  // Read from the platform's record of send_channel calls. The count is ignored: what has been
  // recorded so far is returned without waiting.
  std::vector<std::string> channel_received(const std::string& label, std::size_t) override {
    std::vector<std::string> out;
    for (const auto& c : platform_.calls("send_channel")) {
      if (c.label == label) out.push_back(c.detail["bytes"].get<std::string>());
    }
    return out;
  }
  void page_draws(const std::string& label) override { platform_.view_drawn(label); }
  bool choose_menu(const std::string& window_label, const std::string& id) override {
    auto window = platform_.window(window_label);
    // A window without decorations is treated as having no menu to choose from.
    if (!window || !window->options.decorations) return false;
    platform_.user_chooses_menu(id);
    return true;
  }
  bool page_listen(const std::string& label, const std::string& event) override {
    return platform_.page_listen(label, event).ok();
  }
  // As with channels, the count is ignored and there is no wait, so the list may be shorter or
  // longer than asked.
  std::vector<Json> events_received(const std::string& label, const std::string& event, std::size_t) override {
    std::vector<Json> out;
    for (const auto& e : platform_.events_to(label)) {
      if (e["event"] == event) out.push_back(e["payload"]);
    }
    return out;
  }
  bool page_emit(const std::string& label, const std::string& event, const Json& payload) override {
    return platform_.page_emit(label, event, payload).ok();
  }
  std::string page_navigates(const std::string& label, const std::string& address) override {
    platform_.page_navigates(label, address);
    auto current = platform_.current_address(label);
    return current ? *current : std::string();
  }
  // Nothing runs the init scripts, so the markers are worked out from the scripts the view holds,
  // by exact text. With both installed, the top frame gives "top" and "all" and the foreign frame
  // only "all".
  std::vector<std::string> markers(const std::string& label, bool top_frame) override {
    std::vector<std::string> out;
    auto view = platform_.webview(label);
    if (!view) return out;
    for (const auto& s : view->init_scripts) {
      if (!top_frame && s.frames == InitScript::Frames::top) continue;
      if (s.source == kTopMarkerScript) out.push_back("top");
      if (s.source == kAllMarkerScript) out.push_back("all");
    }
    return out;
  }

 private:
  HeadlessPlatform platform_;
};

}  // namespace

std::unique_ptr<Harness> make_headless_harness() { return std::make_unique<HeadlessHarness>(); }

}  // namespace bx_test
