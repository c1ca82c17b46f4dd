/*
 * Advances a hold-still click and a swipe one pointer sample at a time. The dwell side measures
 * how long the pointer stays near an anchor; the swipe side keeps a short trail of samples and
 * tests the displacement from its first to its newest. Both keep their state in the tracker passed
 * in, take the time in milliseconds from the caller and stay quiet until `until` after a report.
 */
#include "core_wasm/hand/gestures.hpp"

#include <cmath>

namespace core_wasm::hand {

DwellStep update(DwellTracker& d, double x, double y, double now) {
  const auto& o = d.options;
  if (d.until > now) return {};
  if (!d.anchor) {
    d.anchor = Point{x, y};
    d.since = now;
    return {};
  }
  if (std::hypot(x - d.anchor->x, y - d.anchor->y) > o.radius_px) {
    d.anchor = Point{x, y};
    d.since = now;
    return {};
  }
  // With the defaults, an anchor set at 1000 gives progress 0.5 at 1450 and clicks at 1900;
  // samples before 2600 are then ignored, and the first one from there on only sets a new anchor.
  if (now - d.since >= o.hold_ms) {
    d.until = now + o.cooldown_ms;
    d.anchor.reset();
    return {1, true};
  }
  return {at_most((now - d.since) / o.hold_ms, 1), false};
}

std::optional<SwipeDir> update(SwipeDetector& s, double x, double y, double now) {
  const auto& o = s.options;
  // Needs a strictly older sample, since equal times would divide by zero.
  if (s.prev && s.prev->at < now) {
    double speed = std::hypot(x - s.prev->x, y - s.prev->y) / ((now - s.prev->at) / 1000);
    if (speed > o.rest_speed_px_s) {
      s.still_since.reset();
    } else {
      if (!s.still_since) s.still_since = now;
      if (s.last && now - *s.still_since >= o.rest_ms) s.rested = true;
    }
  }
  s.prev = Stamped{x, y, now};
  s.trail.push_back({x, y, now});
  std::size_t drop = 0;
  while (drop < s.trail.size() && s.trail[drop].at < now - o.window_ms) ++drop;
  s.trail.erase(s.trail.begin(), s.trail.begin() + static_cast<std::ptrdiff_t>(drop));
  if (s.trail.size() > max_trail) s.trail.erase(s.trail.begin(), s.trail.end() - max_trail);
  if (s.trail.empty()) return std::nullopt;
  if (s.until > now || s.trail.size() == 1) return std::nullopt;

  const Stamped& first = s.trail.front();
  double dx = x - first.x;
  double dy = y - first.y;
  double elapsed = at_least(now - first.at, 1) / 1000;
  SwipeDir dir;
  if (std::abs(dx) >= std::abs(dy)) {
    // At the default 700 px/s a stroke filling the whole 450 ms window needs 315 px; the 260 px
    // minimum decides only for strokes shorter than about 371 ms.
    if (!(std::abs(dx) >= o.distance_px && std::abs(dx) / elapsed >= o.speed_px_s)) return std::nullopt;
    dir = dx > 0 ? SwipeDir::right : SwipeDir::left;
  } else {
    if (!(std::abs(dy) >= o.distance_px && std::abs(dy) / elapsed >= o.speed_px_s)) return std::nullopt;
    dir = dy > 0 ? SwipeDir::down : SwipeDir::up;
  }
  s.trail.clear();
  // An opposite stroke soon after a report, with no rest between, counts as the hand coming back:
  // it is swallowed, and forgetting `last` lets the next stroke report.
  if (o.return_ms > 0 && s.last && dir == opposite(s.last->dir) && now - s.last->at < o.return_ms &&
      !s.rested) {
    s.last.reset();
    return std::nullopt;
  }
  s.until = now + o.cooldown_ms;
  s.last = SwipeLast{dir, now};
  s.rested = false;
  s.still_since.reset();
  return dir;
}

void reset(DwellTracker& d) {
  d.anchor.reset();
  d.since = 0;
  d.until = 0;
}

void reset(SwipeDetector& s) {
  s.trail.clear();
  s.until = 0;
  s.last.reset();
  s.still_since.reset();
  s.rested = false;
  s.prev.reset();
}

SwipeLastKind::type SwipeLastKind::operator()(Json& v) const {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) reader::invalid_type(v, "a tuple of size 2");
  if (v.size() != 2) reader::invalid_length(v.size(), "a tuple of size 2");
  SwipeLast out;
  out.dir = reader::take<SwipeDir>(std::move(v[0]));
  out.at = reader::f64(v[1]);
  return out;
}

Json SwipeLastKind::write(const type& l) const {
  if (!l) return nullptr;
  return Json::array({std::string(reader::enum_name(l->dir)), number_or_null(l->at)});
}

}  // namespace core_wasm::hand
