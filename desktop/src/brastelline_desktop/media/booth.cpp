/*
 * Turns a JSON draw state into the place of one web view over the player window, and carries
 * messages between that view's page and the runtime. Free functions do the reading and deciding
 * without side effects, and BoothView applies their result through the platform. A state enters by
 * `sync`, which makes the view, sets timers for both edges of a flash and ends in `place_view`.
 * Timers, window resizes and a newly attached page lead back to `place_view` too. The record is
 * shared between threads under `mutex_`, which is released before platform calls, because several
 * of those paths come back and lock it again.
 */
#include "brastelline_desktop/media/booth.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"

namespace brastelline_desktop::booth {

namespace {

// The booth page's loopback link named in its address ("?ws=ws://127.0.0.1:<port>/<token>/"),
// as an origin the view reaches directly; none without one.
std::vector<std::string> booth_link_origin(const std::string& address) {
  auto at = address.find("?ws=");
  if (at == std::string::npos) at = address.find("&ws=");
  if (at == std::string::npos) return {};
  // Both markers are four characters long, so one offset serves for either. The value ends at the
  // next `&`; without one, `find` gives npos and `substr` keeps the whole rest.
  std::string ws = address.substr(at + 4);
  ws = ws.substr(0, ws.find('&'));
  auto url = bx_player::api::parse_web_url(ws);
  if (!url || url->scheme != "ws" || !url->origin()) return {};
  if (url->host != "127.0.0.1" && url->host != "[::1]" && url->host != "localhost") return {};
  return {*url->origin()};
}

// Whole numbers are converted to double as well. An absent key and a value of another type give
// the same result, none.
std::optional<double> booth_number(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// JSON has no way to write NaN or infinity, so such a number goes out as an explicit null.
Json booth_float(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The order counts: `player_window` takes the first label that exists.
const char* const kBoothPlayerWindows[] = {"player-window", "player"};

// How long the view stays over the window after a flash for the display to
// show a frame drawn after the flash's end: a busy display shows one within
// a second or two.
constexpr std::int64_t kFlashEndWaitMs = 5000;

}  // namespace

// One absent or unusable field voids the whole window. `from` and `until` are not compared here:
// with `until` at or before `from` a window is still returned, but `decide_placement` can find no
// moment inside it.
std::optional<FlashWindow> read_flash(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = value.find(key);
    return it == value.end() ? std::nullopt : core_wasm::integer_number(*it);
  };
  auto from = field("from");
  auto until = field("until");
  auto at = field("at");
  if (!from || !until || !at) return std::nullopt;
  return FlashWindow{*from, *until, *at};
}

// With `flash` at 100, a `test` at 100 wins and a `test` at 99 loses. The clock plays no part: a
// newer `test` is chosen even when its window is already over.
std::optional<FlashWindow> chosen_flash(const Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto read = [&](const char* key) -> std::optional<FlashWindow> {
    auto it = state.find(key);
    return it == state.end() ? std::nullopt : read_flash(*it);
  };
  auto flash = read("flash");
  auto test = read("test");
  if (test && (!flash || test->at >= flash->at)) return test;
  return flash;
}

std::pair<Placement, Box> decide_placement(const Json* state, std::int64_t now_ms) {
  if (state == nullptr) return {Placement::Hidden, {}};
  // The flash is tested before `show` and `rect`, so it covers the window even while the block is
  // hidden. With `from` 1000 and `until` 1500, the times 1000 and 1499 give Full, and 1500 falls
  // through to the block.
  if (auto flash = chosen_flash(*state); flash && flash->from <= now_ms && now_ms < flash->until) {
    return {Placement::Full, {}};
  }
  if (!state->is_object()) return {Placement::Hidden, {}};
  auto show = state->find("show");
  if (show == state->end() || !show->is_boolean() || !show->get<bool>()) return {Placement::Hidden, {}};
  auto rect = state->find("rect");
  if (rect == state->end() || !rect->is_object()) return {Placement::Hidden, {}};
  auto x = booth_number(*rect, "x");
  auto y = booth_number(*rect, "y");
  auto w = booth_number(*rect, "w");
  auto h = booth_number(*rect, "h");
  // Written as `!(w > 0)` so that NaN is turned away together with zero and negative sizes; `w <=
  // 0` would let NaN pass.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return {Placement::Hidden, {}};
  // The two edges are clamped, not the size, so the part inside the window keeps its true extent:
  // x -0.1 with w 0.5 gives edges 0 and 0.4, hence a width of 0.4 and not 0.5.
  double x0 = std::clamp(*x, 0.0, 1.0);
  double y0 = std::clamp(*y, 0.0, 1.0);
  double x1 = std::clamp(*x + *w, 0.0, 1.0);
  double y1 = std::clamp(*y + *h, 0.0, 1.0);
  // A block wholly outside has both edges clamped to the same side: x 1.2 with w 0.3 gives 1 and
  // 1, so no width is left and the view is hidden.
  if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) return {Placement::Hidden, {}};
  return {Placement::Rect, {x0, y0, x1 - x0, y1 - y0}};
}

Json state_event(const Json* state, Placement placement, const Box& box) {
  Json out = Json::object();
  out["t"] = "state";
  out["draw"] = state != nullptr ? *state : Json(nullptr);
  if (placement == Placement::Rect) {
    out["box"] = Json{{"x", booth_float(box.x)}, {"y", booth_float(box.y)}, {"w", booth_float(box.w)},
                      {"h", booth_float(box.h)}};
  } else {
    // Hidden gets the same whole-window box as Full, so a reader of the event cannot tell the two
    // apart by `box`.
    out["box"] = Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  }
  return out;
}

bool is_pointer_message(const Json& message) {
  if (!message.is_object()) return false;
  auto t = message.find("t");
  if (t == message.end() || !t->is_string() || t->get<std::string>() != "pointer") return false;
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  if (k != "down" && k != "move" && k != "up" && k != "cancel") return false;
  // The coordinates are checked to be finite but not held to a range, so a pointer dragged beyond
  // the view still passes.
  auto x = booth_number(message, "x");
  auto y = booth_number(message, "y");
  return x && y && std::isfinite(*x) && std::isfinite(*y);
}

// The header is five bytes, and the shifts fix the byte order whatever the machine's own is.
// Sequence number 258 is written as 0, 0, 1, 2.
std::string picture_frame(std::uint8_t kind, std::uint32_t seq, std::string_view jpeg) {
  std::string frame;
  frame.reserve(jpeg.size() + 5);
  frame.push_back(static_cast<char>(kind));
  frame.push_back(static_cast<char>((seq >> 24) & 0xff));
  frame.push_back(static_cast<char>((seq >> 16) & 0xff));
  frame.push_back(static_cast<char>((seq >> 8) & 0xff));
  frame.push_back(static_cast<char>(seq & 0xff));
  frame.append(jpeg);
  return frame;
}

// The parsed parts are compared instead of a text prefix, so a longer host that merely begins with
// the expected name does not match. An address with a user name or password is refused as well.
bool navigation_allowed(std::string_view address) {
  if (address == "about:blank") return true;
  auto url = bx_player::api::parse_web_url(address);
  if (!url || url->scheme != "http" || url->port || !url->username.empty() || url->password) return false;
  return url->host == "bx-asset.localhost";
}

// ---------------------------------------------------------------- the view

std::int64_t BoothView::now() const {
  if (env_.now_ms) return env_.now_ms();
  auto ms = bx_player::runtime::now_unix_ms();
  // The clock value is unsigned; capping it at the signed maximum keeps the cast from giving a
  // negative time.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

std::optional<std::string> BoothView::player_window() {
  for (const char* label : kBoothPlayerWindows) {
    if (env_.app->window_exists(label)) return std::string(label);
  }
  return std::nullopt;
}

bool BoothView::on_navigation(const std::string& address) {
  if (navigation_allowed(address)) return true;
  // The address comes from the page, so it is cut to 120 characters and passed through `log_safe`
  // before it reaches the log.
  bx_player::log::warn(log_target, "booth: navigation refused: " +
                                       bx_player::runtime::log_safe(bx_player::runtime::clip_chars(address, 120)));
  return false;
}

// Does nothing when the view exists already or no player window is open, so `sync` can call it for
// each state it gets.
void BoothView::create_view() {
  auto& app = *env_.app;
  const std::string label(booth_label);
  if (app.webview_exists(label)) return;
  auto window = player_window();
  if (!window) return;
  platform::WebViewOptions o;
  o.label = label;
  o.page = platform::Page::external(env_.page_address ? env_.page_address() : std::string(booth_page_path));
  o.local_links = booth_link_origin(o.page.value);
  // The size is a placeholder. The true place comes from the `place_view` that callers run
  // afterwards.
  o.x = 0;
  o.y = 0;
  o.width = 1;
  o.height = 1;
  o.bridge = false;  // the page speaks to the shell over its loopback link only
  // The booth is hidden and shown again many times while its page lives, the
  // first time often while the page still loads: never out of the engine's sight.
  o.hide_in_sight = true;
  if (!env_.pointer_script.empty()) o.init_scripts.push_back({env_.pointer_script, platform::InitScript::Frames::all});
  // The callbacks below hold the record weakly, so a view or window that outlives it does not keep
  // it alive. Once the record is gone, the navigation guard falls back to the plain address rule.
  std::weak_ptr<BoothView> weak = weak_from_this();
  o.navigation_guard = [weak](const std::string& address) {
    auto self = weak.lock();
    return self ? self->on_navigation(address) : navigation_allowed(address);
  };
  auto added = app.add_webview(*window, o);
  if (!added) {
    bx_player::log::error(log_target, "booth web view: " + added.error());
    return;
  }
  // The placement that follows hides or shows it.
  {
    std::lock_guard lock(mutex_);
    // With no placement on record the next `place_view` counts as a change, and so applies its
    // result to the new view even if it equals the one the former view had.
    placement_.reset();
  }
  // The view is made many times over one window, but the listener belongs to the window. The
  // exchange lets a single caller install it; a failure clears the flag so that the next view
  // tries again.
  if (!handler_installed_.exchange(true)) {
    auto listened = app.listen_window_events(*window, [weak](platform::WindowEvent event) {
      if (auto self = weak.lock()) self->main_thread_step(event);
    });
    if (!listened) handler_installed_ = false;
  }
  bx_player::log::info(log_target, "booth: the booth view is up");
}

void BoothView::sync(const std::optional<BoothViewState>& state) {
  if (!state) {
    std::optional<std::int64_t> watch;
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      state_.reset();
      channel_.reset();
      // Forgotten so that the same flash gets its timers again if a later state brings it back.
      scheduled_flash_.reset();
      // A flash over the window closes it once its end is on the display.
      held = placement_ == Placement::Full && full_flash_.has_value();
      if (held) {
        close_when_shown_ = true;
        // The wait may already be running from `place_view`; comparing the two marks keeps a
        // second one from being started for the same flash.
        if (end_watched_ != full_flash_) watch = end_watched_ = full_flash_;
      } else {
        placement_.reset();
      }
    }
    // Called after the lock is released: without a view, `watch_flash_end` goes straight into
    // `flash_end_shown`, which locks the same non-recursive mutex.
    if (watch) watch_flash_end(*watch);
    if (!held) close_view();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A new state calls off a close that was waiting for the end of a flash. When that end is
    // shown, the view is placed anew instead.
    close_when_shown_ = false;
  }
  create_view();
  auto flash = chosen_flash(*state);
  bool start_timers = false;
  {
    std::lock_guard lock(mutex_);
    state_ = *state;
    // States may repeat the same flash many times. Its `at` is remembered so that the timers are
    // started once for it.
    if (flash && scheduled_flash_ != flash->at) {
      scheduled_flash_ = flash->at;
      start_timers = true;
    }
  }
  if (start_timers) {
    bx_player::log::debug(log_target, "booth: flash from " + std::to_string(flash->from) + " until " +
                                          std::to_string(flash->until) + " (now " + std::to_string(now()) + ")");
    auto self = shared_from_this();
    // One timer for each edge: the first finds the flash begun, the second finds it over. They
    // hold the record strongly, so it lives until both have run.
    for (std::int64_t t : {flash->from, flash->until}) {
      if (env_.after) {
        env_.after(flash_delay(t), [self] { self->place_view(); });
      } else if (env_.spawn) {
        env_.spawn([self, t] { self->place_task(t); });
      }
    }
  }
  // Applies the state at once; the timers above merely repeat this step at the edges of the flash.
  place_view();
}

// With the clock at 1000, an edge at 1500 gives 505, and an edge at 900, already past, gives the
// minimum of 5.
std::int64_t BoothView::flash_delay(std::int64_t t) const {
  // With the clock held at zero or more, the subtraction below can overflow only for a negative
  // `t`, which is the one case it has to test.
  std::int64_t now_ms = std::max<std::int64_t>(0, now());
  // d = t - now without overflow at the ends of the range.
  std::int64_t d = (t < 0 && now_ms > std::numeric_limits<std::int64_t>::max() + t) ? std::numeric_limits<std::int64_t>::min()
                                                                                     : t - now_ms;
  // 5 ms past the edge, so that the placement then finds the flash begun or ended.
  return d < 1 ? 5 : (d > std::numeric_limits<std::int64_t>::max() - 5 ? d : d + 5);
}

// Clears the record of what was applied, but leaves `state_` and `channel_` alone. The lock ends
// before the platform is asked to close the view.
void BoothView::close_view() {
  {
    std::lock_guard lock(mutex_);
    placement_.reset();
    full_flash_.reset();
    end_watched_.reset();
    close_when_shown_ = false;
  }
  // No view waits for the next booth or flash: its web process would hold
  // tens of MB for weeks, and a flash waits for the page of a new one (the
  // runtime starts its curve once the display shows the page's frame).
  auto& app = *env_.app;
  if (app.webview_exists(std::string(booth_label))) (void)app.close_webview(std::string(booth_label));
}

// Without a timer the sleep occupies a spawned task for the whole delay. With neither `after` nor
// `spawn` the task is not run at all.
void BoothView::later(std::int64_t delay_ms, std::function<void()> task) {
  if (env_.after) {
    env_.after(delay_ms, std::move(task));
  } else if (env_.spawn) {
    env_.spawn([delay_ms, task = std::move(task)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      task();
    });
  }
}

// Two signals race: the display's word and the time limit. Both end in `flash_end_shown`, where
// the first clears the marks and the second then finds no match and returns.
void BoothView::watch_flash_end(std::int64_t at) {
  std::weak_ptr<BoothView> weak = weak_from_this();
  auto watched = env_.app->when_drawn_on_display(std::string(booth_label), [weak, at] {
    if (auto self = weak.lock()) self->flash_end_shown(at, false);
  });
  if (!watched) {
    flash_end_shown(at, false);  // no view is left to keep over the window
    return;
  }
  later(kFlashEndWaitMs, [weak, at] {
    if (auto self = weak.lock()) self->flash_end_shown(at, true);
  });
}

void BoothView::flash_end_shown(std::int64_t at, bool waited) {
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    // Told already, or a newer flash holds the view now.
    if (end_watched_ != at || full_flash_ != at) return;
    // This releases the view: while `full_flash_` is set, `place_view` holds it over the window
    // even though the flash is over.
    full_flash_.reset();
    end_watched_.reset();
    close = close_when_shown_;
  }
  if (waited) {
    bx_player::log::warn(log_target, "booth: the display showed no frame after the flash's end within " +
                                         std::to_string(kFlashEndWaitMs / 1000) + " s: the view is placed all the same");
  } else {
    bx_player::log::debug(log_target, "booth: the flash's end is on the display (now " + std::to_string(now()) + ")");
  }
  if (close)
    close_view();
  else
    place_view();
}

void BoothView::place_task(std::int64_t t) {
  // The delay is worked out when the task begins to run, so time spent waiting to be started is
  // not added to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(flash_delay(t)));
  place_view();
}

void BoothView::place_view() {
  auto& app = *env_.app;
  Placement placement;
  Box box;
  bool changed = false;
  std::optional<Json> state;
  std::optional<std::int64_t> watch;
  {
    // The decision and the record of it are made under one lock, so two threads placing at once
    // cannot mix their results.
    std::lock_guard lock(mutex_);
    std::int64_t now_ms = now();
    std::tie(placement, box) = decide_placement(state_ ? &*state_ : nullptr, now_ms);
    if (placement == Placement::Full) {
      // Full comes out of `decide_placement` only for a flash that `chosen_flash` found in this
      // same state, so both the state and the flash are present here.
      full_flash_ = chosen_flash(*state_)->at;
    } else if (placement_ == Placement::Full && full_flash_) {
      // The flash is over, but the display may not show its end yet.
      placement = Placement::Full;
      // Marks the end as awaited under the lock; the wait itself starts at the bottom, after the
      // unlock. Further placements meanwhile find the mark and start none.
      if (end_watched_ != full_flash_) watch = end_watched_ = full_flash_;
    }
    // The box counts for Rect alone. A repeated Full or Hidden is no change, and a Rect is one
    // when any of its four fractions moved.
    changed = !placement_ || *placement_ != placement || (placement == Placement::Rect && !(box_ == box));
    placement_ = placement;
    if (placement == Placement::Rect) box_ = box;
    // Copied so that the event can be built and sent after the unlock, while another thread may
    // already be replacing the state.
    state = state_;
  }
  const std::string label(booth_label);
  if (!app.webview_exists(label)) return;
  if (changed) {
    if (placement == Placement::Hidden) {
      (void)app.hide_webview(label);
    } else {
      if (auto window = player_window()) {
        auto scale = app.scale_factor(*window);
        // The inner size is divided by the scale factor before the fractions are applied: 1600
        // wide at scale 2 gives W 800, and a box x of 0.25 lands at 200. An unknown or
        // non-positive scale counts as 1.
        double s = scale && *scale > 0 ? *scale : 1.0;
        if (auto inner = app.inner_size(*window)) {
          double W = inner->width / s;
          double H = inner->height / s;
          double x = 0, y = 0, w = W, h = H;
          if (placement == Placement::Rect) {
            x = box.x * W;
            y = box.y * H;
            w = box.w * W;
            h = box.h * H;
          }
          (void)app.set_webview_position(label, x, y);
          (void)app.set_webview_size(label, std::max(1.0, w), std::max(1.0, h));
        }
      }
      (void)app.show_webview(label);
    }
    bx_player::log::debug(log_target, std::string("booth: view ") +
                                          (placement == Placement::Hidden ? "hidden" : placement == Placement::Full ? "full" : "in its block") +
                                          " (now " + std::to_string(now()) + ")");
    if (env_.on_placed) env_.on_placed(placement);
  }
  // Sent even when the placement stayed the same, since the state may hold news for the page that
  // does not move the view.
  Json event = state_event(state ? &*state : nullptr, placement, box);
  (void)app.emit_to(label, "bx:booth", event);
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied under the lock and used outside it, so a page attaching at this moment
    // can replace `channel_` without ending the send.
    channel = channel_;
  }
  if (channel) (void)channel->send_text(event.dump());
  if (watch) watch_flash_end(*watch);
}

void BoothView::main_thread_step(platform::WindowEvent event) {
  if (event == platform::WindowEvent::resized) {
    {
      std::lock_guard lock(mutex_);
      // The fractions stay equal when the window changes size, so without this reset `place_view`
      // would see no change and leave the view at its old size.
      placement_.reset();
    }
    place_view();
  } else if (event == platform::WindowEvent::destroyed) {
    // Lets `create_view` install a listener on the next player window.
    handler_installed_ = false;
  }
}

void BoothView::on_zones_ready() {
  auto& app = *env_.app;
  const std::string label(booth_label);
  if (!app.webview_exists(label)) return;
  (void)app.close_webview(label);
  {
    std::lock_guard lock(mutex_);
    // The link belongs to the page just closed. `state_` is kept, so the new view is placed from
    // the same state.
    channel_.reset();
    placement_.reset();
    full_flash_.reset();
    end_watched_.reset();
  }
  auto self = shared_from_this();
  // `create_task` sleeps, so it is moved off the calling thread where possible; without `spawn`
  // the caller waits through it.
  if (env_.spawn) {
    env_.spawn([self] { self->create_task(); });
  } else {
    create_task();
  }
}

// `create_view` returns early while the label is still taken, so the closed view gets up to 20
// steps of 50 ms, one second in all, to disappear first.
void BoothView::create_task() {
  const std::string label(booth_label);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!env_.app->webview_exists(label)) break;
  }
  create_view();
  place_view();
}

void BoothView::attach_command(const std::string& webview_label, std::shared_ptr<Channel> channel) {
  if (webview_label != booth_label) return;
  {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
  }
  bx_player::log::info(log_target, "booth: the booth page is attached");
  // Comes after the channel is stored, so that the new page receives the current state at once and
  // need not wait for the next `sync`.
  place_view();
  if (env_.send_event) (void)env_.send_event(bx_player::runtime::BoothAttach{});
}

void BoothView::pointer_command(const std::string& webview_label, const Json& message) {
  if (webview_label != booth_label) return;
  // Reading `t` as JSON with a null default lets a missing or non-string value compare unequal
  // instead of throwing.
  if (message.is_object() && message.value("t", Json(nullptr)) == "painting") {
    bx_player::log::debug(log_target, "booth: the booth page paints");
    // A busy display shows the page's frames long after the page painted
    // them: a flash held for the page begins once the display shows its frame.
    std::weak_ptr<BoothView> weak = weak_from_this();
    // Taken before the wait, so `page_shown` can log how long the display lagged behind the page.
    const std::int64_t told = now();
    auto watched = env_.app->when_drawn_on_display(std::string(booth_label), [weak, told] {
      if (auto self = weak.lock()) self->page_shown(told);
    });
    if (!watched) bx_player::log::debug(log_target, "booth: the booth page paints in no view: " + watched.error());
    return;
  }
  if (!is_pointer_message(message)) return;
  if (env_.send_event) (void)env_.send_event(bx_player::runtime::BoothPointer{message});
}

void BoothView::page_shown(std::int64_t told) {
  bx_player::log::debug(log_target, "booth: the display shows the booth page, " + std::to_string(now() - told) +
                                        " ms after its word (now " + std::to_string(now()) + ")");
  // The same event as on attaching, but with its flag set: here the display has shown the page's
  // frame, whereas `attach_command` reports just the link.
  if (env_.send_event) (void)env_.send_event(bx_player::runtime::BoothAttach{true});
}

// A picture that arrives while no page is attached is dropped, not kept for the next one.
void BoothView::send_picture(std::uint8_t kind, std::uint32_t seq, std::string_view jpeg) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (!channel) return;
  (void)channel->send_binary(picture_frame(kind, seq, jpeg));
}

// None means that nothing has been applied since the last reset, which differs from Hidden.
std::optional<Placement> BoothView::placement() const {
  std::lock_guard lock(mutex_);
  return placement_;
}

// Keeps the last Rect's box while the view is Hidden or Full, so it has to be read together with
// `placement`.
Box BoothView::box() const {
  std::lock_guard lock(mutex_);
  return box_;
}

std::optional<std::int64_t> BoothView::scheduled_flash() const {
  std::lock_guard lock(mutex_);
  return scheduled_flash_;
}

bool BoothView::has_channel() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(channel_);
}

}  // namespace brastelline_desktop::booth
