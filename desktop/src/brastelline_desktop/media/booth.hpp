#pragma once
// The booth view: a transparent web view labelled "player-booth" laid over the
// player window where the booth block reserves its box (the whole window
// during a flash). The shell keeps the one booth record of the process,
// creates, places, shows and hides the view, runs the flash timers, hands the
// booth state to the page ("bx:booth"), forwards pictures to it and passes its
// pointer input to the runtime.
//
// The page reaches the shell over its own loopback WebSocket link (the view
// gets no page-command bridge): text messages carry the state one way and the
// pointer messages the other, binary messages the picture frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/loop/events.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop::booth {

using core_wasm::Json;

inline constexpr std::string_view log_target = "brastelline_desktop::booth";
inline constexpr std::string_view booth_label = "player-booth";
inline constexpr std::string_view booth_page_path = "/host/booth.html";

// The state the booth host builds ({"t": "booth_draw", ...}); the view reads
// `flash`, `test`, `rect` and `show` of it, the page the rest.
using BoothViewState = Json;

// A flash: shown from `from` up to `until` (excluded), Unix epoch ms; `at` is its identity.
struct FlashWindow {
  std::int64_t from = 0;
  std::int64_t until = 0;
  std::int64_t at = 0;
  bool operator==(const FlashWindow&) const = default;
};

enum class Placement { Hidden, Rect, Full };

// x, y, w, h in fractions of the player window.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

// A flash window read from an object: none unless `from`, `until` and `at`
// are all whole numbers within the signed 64-bit range.
std::optional<FlashWindow> read_flash(const Json& value);
// The flash window of a state: `test` when it is at least as new as `flash`.
std::optional<FlashWindow> chosen_flash(const Json& state);
// Where the view goes for a state (none: no state) at `now_ms`.
std::pair<Placement, Box> decide_placement(const Json* state, std::int64_t now_ms);
// The "bx:booth" payload.
Json state_event(const Json* state, Placement placement, const Box& box);
// A pointer message as the booth host reads it: {"t": "pointer", "kind":
// "down"|"move"|"up"|"cancel", "x": finite, "y": finite}.
bool is_pointer_message(const Json& message);
// One picture frame: the kind, the sequence number big-endian, the JPEG bytes.
std::string picture_frame(std::uint8_t kind, std::uint32_t seq, std::string_view jpeg);
// Whether the booth view may open an address: the shell's own origin exactly
// (http, host bx-asset.localhost, no port) or "about:blank".
bool navigation_allowed(std::string_view address);

// The page's end of the link: pictures (binary) and states (text) go through it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send_binary(std::string bytes) = 0;
  virtual bool send_text(std::string text) = 0;
};

// What the booth view takes from the shell.
struct Environment {
  platform::Platform* app = nullptr;
  // Runs a task on the shell's task runtime.
  std::function<void(std::function<void()>)> spawn;
  // Runs `task` after `delay_ms` without holding a thread while waiting (the
  // flash timers); none: a task of `spawn` sleeps.
  std::function<void(std::int64_t delay_ms, std::function<void()> task)> after;
  // Sends an event to the running runtime; false when none runs.
  std::function<bool(bx_player::runtime::RuntimeEvent)> send_event;
  // The address the view loads (the booth page with its link).
  std::function<std::string()> page_address;
  std::string pointer_script;  // the mouse-pointer init script of the player views
  // Told each placement that was applied to the view (after its show or hide).
  std::function<void(Placement)> on_placed;
  // The system clock in Unix epoch ms; none: the real one.
  std::function<std::int64_t()> now_ms;
};

// The one booth record of the process and the view's steps.
class BoothView : public std::enable_shared_from_this<BoothView> {
 public:
  explicit BoothView(Environment env) : env_(std::move(env)) {}

  // Host operations (from the runtime's main loop).
  void sync(const std::optional<BoothViewState>& state);
  void send_picture(std::uint8_t kind, std::uint32_t seq, std::string_view jpeg);
  // The page attached its link (a new one replaces the former).
  void attach_command(const std::string& webview_label, std::shared_ptr<Channel> channel);
  // A pointer message, or the page's word that it paints ({"t": "painting"}:
  // its first frame since it was placed), which starts a flash held for it
  // once the display shows the view's frame.
  void pointer_command(const std::string& webview_label, const Json& message);
  // Called once the zone views are built: the view is made again above them.
  void on_zones_ready();

  void create_view();
  void place_view();
  bool on_navigation(const std::string& address);
  void main_thread_step(platform::WindowEvent event);

  // What was last applied (for the shell's tests).
  std::optional<Placement> placement() const;
  Box box() const;
  std::optional<std::int64_t> scheduled_flash() const;
  bool has_channel() const;

 private:
  std::int64_t now() const;
  std::int64_t flash_delay(std::int64_t t) const;
  void place_task(std::int64_t t);
  void create_task();
  std::optional<std::string> player_window();
  // Runs `task` after `delay_ms` (the environment's timer, else a task that sleeps).
  void later(std::int64_t delay_ms, std::function<void()> task);
  void close_view();
  // The display shows the view's frame: that of the page that told it paints
  // at `told`, or one drawn after the end of the flash `at` (or the wait for
  // that is over: `waited`).
  void page_shown(std::int64_t told);
  void watch_flash_end(std::int64_t at);
  void flash_end_shown(std::int64_t at, bool waited);

  Environment env_;
  mutable std::mutex mutex_;
  std::optional<Json> state_;
  std::shared_ptr<Channel> channel_;
  std::optional<std::int64_t> scheduled_flash_;
  std::optional<Placement> placement_;
  Box box_;
  // A flash placed the view over the window (`full_flash_`, its `at`): a busy
  // display shows the page's frames late, so the view stays so until a frame
  // drawn after the flash's end is on the display (`end_watched_`, the `at`
  // whose end is awaited), and a sync without state closes it only then.
  std::optional<std::int64_t> full_flash_;
  std::optional<std::int64_t> end_watched_;
  bool close_when_shown_ = false;
  std::atomic<bool> handler_installed_{false};
};

}  // namespace brastelline_desktop::booth
