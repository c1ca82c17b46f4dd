// The GTK harness: a display (the one given, else an Xvfb of its own), the
// real platform, and pages acted on through scripts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "harness.hpp"
#include "support/display.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace bx_test {

using namespace brastelline_desktop::platform;

namespace {

// JSON text is also a valid JavaScript expression, so names and arguments can be pasted into a
// script with their quotes and escapes already right.
std::string js(const Json& value) { return value.dump(); }

// Acts as the page by evaluating scripts in its top frame. An asynchronous act takes a fresh id,
// and its script stores the outcome in window.__r under that id, where answer() picks it up. These
// scripts end in "null" so that their own value is plain and not a promise. The page must have
// loaded first, since its script creates __r and __ev.
class GtkHarness : public Harness {
 public:
  // The platform's folders sit in `folder`, removed once the platform is gone.
  GtkHarness(std::unique_ptr<::bx_test::TempDir> folder, PlatformPaths paths)
      : folder_(std::move(folder)), paths_(paths), platform_(std::move(paths)) {
    register_test_pages(platform_);
  }
  // Built from the same paths, so both copies use the same runtime and autostart folders.
  std::unique_ptr<Platform> second_copy() override { return std::make_unique<GtkPlatform>(paths_); }
  std::optional<PageReply> page_call_with_channel(const std::string& label, const std::string& command) override {
    int id = ++next_;
    std::string script =
        "window.__got = window.__got || []; var channel = window.__bxBridge.channel(function (buffer) { "
        "window.__got.push(Array.from(new Uint8Array(buffer))); }); window.__bxBridge.invoke(" + js(command) +
        ", { channel: channel }).then(function (v) { window.__r[" + std::to_string(id) +
        "] = { ok: true, value: v === undefined ? null : v }; }, function (e) { window.__r[" + std::to_string(id) +
        "] = { ok: false, value: e }; }); null";
    if (!platform_.evaluate(label, script)) return std::nullopt;
    return answer(label, id);
  }
  std::vector<std::string> channel_received(const std::string& label, std::size_t count) override {
    // If fewer messages than asked arrive within 5 s, the poll gives nothing and the result is
    // empty, not partial.
    auto r = poll(label, "(window.__got || []).length >= " + std::to_string(count) + " ? window.__got : '__pending'", 5000);
    std::vector<std::string> out;
    if (r && r->is_array()) {
      for (const auto& message : *r) {
        std::string bytes;
        for (const auto& b : message) bytes += static_cast<char>(b.get<int>());
        out.push_back(bytes);
      }
    }
    return out;
  }
  void page_draws(const std::string& label) override {
    (void)platform_.evaluate(label, "document.body.style.background = 'rgb(' + ((window.__drawn = (window.__drawn || 0) + 40) % 256) + ', 0, 0)'; null");
  }
  bool choose_menu(const std::string& window_label, const std::string& id) override {
    return platform_.activate_menu_item(window_label, id);
  }
  std::optional<Json> evaluate(const std::string& label, const std::string& script) override {
    auto r = platform_.evaluate(label, script);
    if (!r) return std::nullopt;
    return *r;
  }
  Platform& platform() override { return platform_; }
  std::string name() const override { return "gtk"; }
  std::optional<bool> pointer_shown(bool until) override { return x_pointer_shown(until); }

  // Polls a script until it answers something other than "__pending".
  std::optional<Json> poll(const std::string& label, const std::string& script, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      auto r = platform_.evaluate(label, script);
      if (r && !(r->is_string() && *r == "__pending")) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }

  // Three things must hold: the document is complete, its script has run (__r exists), and the
  // foreign frame has said hello (__frame is set). Without the last, a message posted to the frame
  // could arrive before its listeners exist.
  bool wait_loaded(const std::string& label) override {
    auto r = poll(label,
                  "(document.readyState === 'complete' && window.__r && window.__frame) ? true : '__pending'", 30000);
    if (r && *r == true) return true;
    // Gathers the page's state for the failure message, to show which of the conditions was not
    // met.
    auto state = platform_.evaluate(label, "[document.getElementById('f').src, window.frames.length, location.href, document.readyState, typeof window.__r, typeof window.__bxBridge, String(window.__frame)]");
    ADD_FAILURE() << "the page did not load: " << (state ? state->dump() : state.error());
    return false;
  }

  // Waits up to 10 s, poll's default, for the outcome stored under the id. None means that no
  // outcome came, or not an object; a refused command is a reply with ok false. A missing value,
  // as page_listen and page_emit leave on success, becomes null.
  std::optional<PageReply> answer(const std::string& label, int id) {
    auto r = poll(label, "window.__r[" + std::to_string(id) + "] === undefined ? '__pending' : window.__r[" +
                             std::to_string(id) + "]");
    if (!r || !r->is_object()) return std::nullopt;
    return PageReply{(*r)["ok"] == true, r->contains("value") ? (*r)["value"] : Json(nullptr)};
  }

  std::optional<PageReply> page_call(const std::string& label, const std::string& command, Json args) override {
    int id = ++next_;
    std::string script = "window.__bxBridge.invoke(" + js(command) + ", " + js(args) +
                         ").then(function (v) { window.__r[" + std::to_string(id) +
                         "] = { ok: true, value: v === undefined ? null : v }; }, function (e) { window.__r[" +
                         std::to_string(id) + "] = { ok: false, value: e }; }); null";
    if (!platform_.evaluate(label, script)) return std::nullopt;
    return answer(label, id);
  }

  // The script only posts a message to the frame. The frame makes the call itself and posts an
  // "answer" with the same id, which the outer page's listener files in __r, so answer() works as
  // it does for page_call.
  std::optional<PageReply> foreign_frame_call(const std::string& label, const std::string& command,
                                              Json args) override {
    int id = ++next_;
    std::string script = "document.getElementById('f').contentWindow.postMessage({ kind: 'call', id: " +
                         std::to_string(id) + ", cmd: " + js(command) + ", args: " + js(args) + " }, '*'); null";
    if (!platform_.evaluate(label, script)) return std::nullopt;
    return answer(label, id);
  }

  // The foreign frame is asked to open the cached document, and the call travels in the address's
  // fragment: encoded here as JSON, decoded there from location.hash. The document posts its
  // answer straight to the top frame under the same id.
  std::optional<PageReply> cached_frame_call(const std::string& label, const std::string& command,
                                             Json args) override {
    int id = ++next_;
    Json call{{"id", id}, {"cmd", command}, {"args", args}};
    std::string script = "document.getElementById('f').contentWindow.postMessage({ kind: 'open', src: " +
                         js(platform_.page_address(cached_document_address())) +
                         " + '#' + encodeURIComponent(JSON.stringify(" + js(call) + ")) }, '*'); null";
    if (!platform_.evaluate(label, script)) return std::nullopt;
    return answer(label, id);
  }

  std::optional<bool> media_request(const std::string& label, bool top_frame, bool camera, bool microphone) override {
    int id = ++next_;
    const std::string asked = "{ video: " + std::string(camera ? "true" : "false") +
                              ", audio: " + std::string(microphone ? "true" : "false") + " }";
    std::string script;
    if (top_frame) {
      // The tracks are stopped at once, so one request leaves no capture running into the next.
      script = "navigator.mediaDevices.getUserMedia(" + asked + ").then(function (s) { s.getTracks().forEach("
               "function (t) { t.stop(); }); window.__r[" + std::to_string(id) + "] = { ok: true }; }, function (e) {"
               " window.__r[" + std::to_string(id) + "] = { ok: false, value: String(e && e.name) }; }); null";
    } else {
      script = "document.getElementById('f').contentWindow.postMessage({ kind: 'media', id: " + std::to_string(id) +
               ", video: " + (camera ? "true" : "false") + ", audio: " + (microphone ? "true" : "false") +
               " }, '*'); null";
    }
    if (!platform_.evaluate(label, script)) return std::nullopt;
    auto r = answer(label, id);
    if (!r) return std::nullopt;
    // Only NotAllowedError is a refusal. Another error, such as a missing device, would also come
    // back as false and pass for one, so it is reported as a test failure.
    if (!r->ok && r->value != "NotAllowedError") ADD_FAILURE() << "getUserMedia failed otherwise: " << r->value;
    return r->ok;
  }

  std::optional<bool> scriptless_frame_media_request(const std::string& label) override {
    int id = ++next_;
    const std::string done = "window.__r[" + std::to_string(id) + "]";
    std::string script =
        "var s = document.createElement('iframe'); s.setAttribute('sandbox', 'allow-same-origin');"
        " s.onload = function () { try { s.contentWindow.navigator.mediaDevices.getUserMedia({ video: true })"
        ".then(function (m) { m.getTracks().forEach(function (t) { t.stop(); }); " + done + " = { ok: true }; },"
        " function (e) { " + done + " = { ok: false, value: String(e && e.name) }; }); } catch (e) { " + done +
        " = { ok: false, value: String(e) }; } }; s.src = '/other.html'; document.body.appendChild(s); null";
    if (!platform_.evaluate(label, script)) return std::nullopt;
    auto r = answer(label, id);
    if (!r) return std::nullopt;
    return r->ok;
  }

  bool foreign_frame_sees_bridge(const std::string& label) override {
    auto r = poll(label, "window.__frame ? window.__frame.bridge : '__pending'");
    // The frame reports typeof window.__bxBridge in its hello, so "undefined" is the one answer
    // that means hidden. A frame that never reported counts as seeing the bridge, so silence can't
    // pass for isolation.
    return !r || *r != "undefined";
  }

  // Returns only after the page's listen call has settled, so after true an event can be emitted
  // without racing the registration. Payloads gather in window.__ev under the event's name, where
  // events_received reads them.
  bool page_listen(const std::string& label, const std::string& event) override {
    int id = ++next_;
    std::string script = "window.__bxBridge.listen(" + js(event) + ", function (e) { (window.__ev[" + js(event) +
                         "] = window.__ev[" + js(event) + "] || []).push(e.payload); }).then(function () { window.__r[" +
                         std::to_string(id) + "] = { ok: true }; }, function (e) { window.__r[" + std::to_string(id) +
                         "] = { ok: false, value: e }; }); null";
    if (!platform_.evaluate(label, script)) return false;
    auto r = answer(label, id);
    return r && r->ok;
  }

  std::vector<Json> events_received(const std::string& label, const std::string& event, std::size_t count) override {
    std::string script = "(window.__ev[" + js(event) + "] || []).length >= " + std::to_string(count) +
                         " ? window.__ev[" + js(event) + "] : '__pending'";
    auto r = poll(label, script, 5000);
    // Too few events within 5 s is not an error here: whatever has arrived is returned, so a test
    // can see what is missing or confirm that nothing came.
    if (!r) {
      auto now = platform_.evaluate(label, "window.__ev[" + js(event) + "] || []");
      r = now ? *now : Json::array();
    }
    std::vector<Json> out;
    if (r->is_array()) {
      for (const auto& e : *r) out.push_back(e);
    }
    return out;
  }

  bool page_emit(const std::string& label, const std::string& event, const Json& payload) override {
    int id = ++next_;
    std::string script = "window.__bxBridge.emit(" + js(event) + ", " + js(payload) +
                         ").then(function () { window.__r[" + std::to_string(id) +
                         "] = { ok: true }; }, function (e) { window.__r[" + std::to_string(id) +
                         "] = { ok: false, value: e }; }); null";
    if (!platform_.evaluate(label, script)) return false;
    auto r = answer(label, id);
    return r && r->ok;
  }

  std::string page_navigates(const std::string& label, const std::string& address) override {
    // The script needs the address in the form the page uses, while wait_address and the returned
    // value keep the platform's form.
    std::string target = platform_.page_address(address);
    (void)platform_.evaluate(label, "location.href = " + js(target) + "; null");
    // An allowed navigation shows the address soon; a refused one never does.
    if (!wait_address(label, address)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto current = platform_.current_address(label);
    return current ? *current : std::string();
  }

  // The top frame's markers are read now. The foreign frame's come from its hello, so they show
  // what had run before the frame's own script, and poll waits for that hello if needed.
  std::vector<std::string> markers(const std::string& label, bool top_frame) override {
    std::optional<Json> r;
    if (top_frame) {
      auto now = platform_.evaluate(label, "window.__bxMarks || []");
      if (now) r = *now;
    } else {
      r = poll(label, "window.__frame ? window.__frame.marks : '__pending'");
    }
    std::vector<std::string> out;
    if (r && r->is_array()) {
      for (const auto& m : *r) out.push_back(m.get<std::string>());
    }
    return out;
  }

 private:
  // Declared before platform_ because members are destroyed in reverse order: the platform goes
  // first, then its folder is removed.
  std::unique_ptr<::bx_test::TempDir> folder_;
  PlatformPaths paths_;
  GtkPlatform platform_;
  // The last id handed out; the first call gets 1. It is shared by the calls that store into __r
  // and has no lock, so those calls belong on one thread, the scenario's.
  int next_ = 0;
};

}  // namespace

// The display comes first: without one, the reason goes into why, and neither a folder nor a
// platform is created.
std::unique_ptr<Harness> make_gtk_harness(std::string& why) {
  if (auto problem = ensure_display()) {
    why = *problem;
    return nullptr;
  }
  auto folder = std::make_unique<::bx_test::TempDir>();
  PlatformPaths paths;
  // The paths are read from the folder here, before its ownership moves into the harness below.
  paths.runtime_dir = (folder->path() / "run").string();
  paths.autostart_dir = (folder->path() / "autostart").string();
  paths.engine_test_devices = true;
  return std::make_unique<GtkHarness>(std::move(folder), paths);
}

}  // namespace bx_test
