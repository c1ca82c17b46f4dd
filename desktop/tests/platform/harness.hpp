#pragma once
// One set of platform tests for both implementations: a harness runs a
// scenario on a thread of its own while the platform's loop runs on the main
// thread, and acts as the pages (their calls, listeners and navigations).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brastelline_desktop/platform/headless_platform.hpp"
#include "brastelline_desktop/platform/platform.hpp"

namespace bx_test {

using brastelline_desktop::platform::Json;
using brastelline_desktop::platform::PageReply;
using brastelline_desktop::platform::Platform;

class Harness {
 public:
  virtual ~Harness() = default;
  virtual Platform& platform() = 0;
  virtual std::string name() const = 0;
  // Runs the scenario on another thread while the loop runs here; the loop
  // ends when the scenario returns. Answers the loop's exit code.
  int run_scenario(std::function<void()> scenario);
  // The address of a test page served by the harness's "bx-asset" scheme:
  // "/page.html" (a page that embeds a frame of "http://bx-ext.localhost").
  static std::string page_address() { return "http://bx-asset.localhost/page.html"; }
  static std::string other_page_address() { return "http://bx-asset.localhost/other.html"; }
  static std::string foreign_page_address() { return "http://bx-ext.localhost/frame.html"; }

  // -- acting as the page (from the scenario thread)
  virtual bool wait_loaded(const std::string& label) = 0;
  virtual std::optional<PageReply> page_call(const std::string& label, const std::string& command, Json args) = 0;
  // The same call made from the page's frame of a foreign origin.
  virtual std::optional<PageReply> foreign_frame_call(const std::string& label, const std::string& command,
                                                      Json args) = 0;
  // The same call made by a cached document (served by the shell's own asset
  // routes at `cached_document_address()`, with the reply they give a cached
  // HTML asset) that the foreign frame opens in a frame of its own, as a
  // widget can: it tries the top frame's bridge (which any frame of the top
  // frame's origin could reach), then the engine's message handler.
  virtual std::optional<PageReply> cached_frame_call(const std::string& label, const std::string& command,
                                                     Json args) = 0;
  static std::string cached_document_address() { return "http://bx-asset.localhost/a/frame-doc"; }
  // Whether the foreign frame can see the bridge of the top frame.
  virtual bool foreign_frame_sees_bridge(const std::string& label) = 0;
  virtual bool page_listen(const std::string& label, const std::string& event) = 0;
  // The payloads of `event` the page received, waiting up to 5 s for `count`.
  virtual std::vector<Json> events_received(const std::string& label, const std::string& event,
                                            std::size_t count) = 0;
  virtual bool page_emit(const std::string& label, const std::string& event, const Json& payload) = 0;
  // The page goes to an address itself; answers the address it shows afterwards.
  virtual std::string page_navigates(const std::string& label, const std::string& address) = 0;
  // Which init-script markers the top frame and the foreign frame carry ("top", "all").
  virtual std::vector<std::string> markers(const std::string& label, bool top_frame) = 0;
  // The page makes a channel and passes it to `command` as its "channel"
  // argument; answers the page's reply.
  virtual std::optional<PageReply> page_call_with_channel(const std::string& label, const std::string& command) = 0;
  // The bytes the page received through its channel, waiting up to 5 s for `count` messages.
  virtual std::vector<std::string> channel_received(const std::string& label, std::size_t count) = 0;
  // The page shows something new: its web view draws a frame.
  virtual void page_draws(const std::string& label) = 0;
  // The person at the screen chooses a menu item in a window.
  virtual bool choose_menu(const std::string& window_label, const std::string& id) = 0;
  // Runs a script in the page's top frame (none where pages run no scripts).
  virtual std::optional<Json> evaluate(const std::string& label, const std::string& script) = 0;
  // Whether the screen shows a mouse pointer where it rests now, waiting up to
  // 5 s for the answer `until` (none where no pointer can be seen).
  virtual std::optional<bool> pointer_shown(bool until) = 0;
  // A frame of the page asks for the camera and/or the microphone with
  // getUserMedia: the top frame, or the page's frame of the foreign origin.
  // Whether the page got its stream.
  virtual std::optional<bool> media_request(const std::string& label, bool top_frame, bool camera,
                                            bool microphone) = 0;
  // The top frame asks for the camera through the getUserMedia of a frame of
  // its own origin that runs no scripts of its own (none where pages run no scripts).
  virtual std::optional<bool> scriptless_frame_media_request(const std::string& label) = 0;
  // Another copy of the program's platform, sharing this one's files.
  virtual std::unique_ptr<Platform> second_copy() = 0;
  // Waits until the web view shows `address` (5 s).
  bool wait_address(const std::string& label, const std::string& address);
};

// Scripts the contract installs: each sets a marker the harness reads.
inline const char* kTopMarkerScript = "window.__bxMarks = (window.__bxMarks || []).concat(['top']);";
inline const char* kAllMarkerScript = "window.__bxMarks = (window.__bxMarks || []).concat(['all']);";

std::unique_ptr<Harness> make_headless_harness();
// None when no display can be had; `why` then says why.
std::unique_ptr<Harness> make_gtk_harness(std::string& why);

// The player window of the test page ("player", 640 × 360 on black).
brastelline_desktop::platform::WindowOptions player_window();

// The scheme handler of the test pages; registered by each harness.
void register_test_pages(Platform& platform);
// The test pages' route "/hold" answers only once the hold is let go (60 s at
// most): a page's synchronous request to it keeps its web process busy until then.
void hold_pages();
// Waits until a request has reached the held route.
bool wait_pages_held(std::chrono::milliseconds within);
void let_pages_go();

// Whether the X server shows a pointer where it rests (any pixel of its picture
// not fully transparent), waiting up to 5 s for `until`; none without X.
// Apart from the rest (x_pointer.cpp): Xlib's macros stay out of other files.
std::optional<bool> x_pointer_shown(bool until);

}  // namespace bx_test
