// The screen's own camera: its frames (the first confirms the open), its
// failure, the still of the shot, the camera-off check, and the test flash.

#include <cmath>

#include "bx_player/booth/host/host.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

bool camera_phase_is_live(std::string_view p) { return p == "opening" || p == "preview" || p == "countdown"; }

Json camera_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// How long a test flash waits for the booth page: a view made for it paints
// its page within a few seconds, even on a busy screen.
constexpr std::int64_t test_page_wait_ms = 10000;

}  // namespace

BoothActions camera_frame(BoothHost& host, SharedJpeg frame, std::int64_t now) {
  BoothActions out;
  if (!host.camera_open || host.camera.is_object()) return out;
  if (host.camera_opening) {
    host.camera_opening = false;
    if (auto size = frame ? jpeg_info(*frame) : std::nullopt)
      log::info(log_target, "[booth] camera opened at " + std::to_string(size->width) + "\xC3\x97" +
                                std::to_string(size->height));
    step(host, Json{{"type", "opened"}}, now, out);
  }
  if (camera_phase_is_live(phase(host))) {
    const std::uint32_t seq = ++host.frame_seq;
    host.live_shown = true;
    out.push_back(action::Frame{std::move(frame), seq, 1});
  }
  publish_view(host, now, out);
  return out;
}

BoothActions camera_open_failed(BoothHost& host, std::int64_t now) {
  BoothActions out;
  if (host.camera_opening) {
    host.camera_open = false;
    host.camera_opening = false;
    out.push_back(action::Camera{false});
    step(host, Json{{"type", "open_failed"}}, now, out);
  } else if (phase(host) == "countdown" && host.still_id) {
    host.still_id.reset();
    out.push_back(action::StillRequest{std::nullopt, 0});
    step(host, Json{{"type", "shot_failed"}}, now, out);
  }
  publish_view(host, now, out);
  return out;
}

BoothActions still_taken(BoothHost& host, const std::string& id, SharedJpeg still, std::int64_t now) {
  BoothActions out;
  if (!host.still_id || *host.still_id != id) return out;
  host.still_id.reset();
  double width = host.frame_w, height = host.frame_h;
  if (auto size = still ? jpeg_info(*still) : std::nullopt) {
    width = size->width;
    height = size->height;
  }
  Json answer = core_op("booth.live_crop", Json{{"w", camera_finite_or_null(width)},
                                                {"h", camera_finite_or_null(height)},
                                                {"faces", host.face_boxes}});
  store_still(host, std::move(still), core_wasm::member_or_null(answer, "crop"), out);
  step(host, Json{{"type", "shot"}}, now, out);
  publish_view(host, now, out);
  return out;
}

void camera_switched_off(BoothHost& host, std::int64_t now, BoothActions& out) {
  if (host.camera.is_object() || (host.has_camera && host.camera_usable)) return;
  const std::string p = phase(host);
  if (p != "opening" && p != "preview" && p != "countdown" && p != "develop" && p != "review") return;
  log::info(log_target, "[booth] the camera was switched off: the booth cancels");
  step(host, Json{{"type", "cancel"}}, now, out);
}

BoothActions test_flash(BoothHost& host, double kelvin, double strength, std::int64_t now) {
  BoothActions out;
  // A fresh answer: the constants may differ from the cached copy only in tests,
  // but the flash gap is read as the command is given.
  Json constants = core_op("booth.constants", Json::object());
  const auto gap = core_wasm::integer_number(core_wasm::member(core_wasm::member(constants, "flash"), "min_gap_ms"));
  const std::int64_t min_gap = gap.value_or(3000);
  if (host.last_flash_at && now - *host.last_flash_at < min_gap) return out;
  Json answer = core_op("booth.flash", Json{{"kelvin", camera_finite_or_null(kelvin)},
                                            {"strength", camera_finite_or_null(strength)},
                                            {"full_ms", 300.0},
                                            {"step_ms", 16.0}});
  if (answer.is_object()) {
    const auto from = core_wasm::integer_number(core_wasm::member(answer, "from_ms"));
    const std::int64_t at = now - from.value_or(-700);
    host.last_flash_at = at;
    host.test = effect_levels(answer, at);
    // Without a page that paints, the flash waits for the one its view loads.
    // Meanwhile the record runs on to the end of that wait, so that the view
    // stays placed over the screen: a hidden one would never paint.
    if (host.page_ready) {
      host.test_held_since.reset();
    } else {
      host.test_held_since = now;
      const auto until = core_wasm::integer_number(core_wasm::member(*host.test, "until"));
      const std::int64_t waits = core_wasm::arith::sat_add(now, test_page_wait_ms);
      if (!until || *until < waits) (*host.test)["until"] = waits;
    }
    if (!host.ticking) {
      host.ticking = true;
      out.push_back(action::Ticker{true});
    }
  }
  publish_view(host, now, out);
  return out;
}

bool test_flash_waits(BoothHost& host, std::int64_t now) {
  if (!host.test_held_since) return false;
  if (core_wasm::arith::sat_sub(now, *host.test_held_since) < test_page_wait_ms) return true;
  host.test_held_since.reset();
  log::warn(log_target, "[booth] no booth page within 10 s: the test flash is given up");
  return false;
}

BoothActions page_painting(BoothHost& host, std::int64_t now) {
  BoothActions out;
  // The page paints the overlay that is up; with none its view goes.
  host.page_ready = host.last_overlay.has_value();
  if (!host.page_ready || !host.test_held_since) return out;
  host.test_held_since.reset();
  const Json* record = host.test && host.test->is_object() ? &*host.test : nullptr;
  const auto at = core_wasm::integer_number(core_wasm::member(record, "at"));
  const auto from = core_wasm::integer_number(core_wasm::member(record, "from"));
  if (!at || !from) return out;
  // The same curve, begun now: the page sees its whole shape and length.
  const std::int64_t moved = core_wasm::arith::sat_add(now, core_wasm::arith::sat_sub(*at, *from));
  host.test = effect_levels(*record, moved);
  host.last_flash_at = moved;
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
