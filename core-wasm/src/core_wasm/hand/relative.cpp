/*
 * Turns palm travel between frames into cursor travel: each step is measured in smoothed palm
 * sizes, passes the jump, lock and deadzone tests, and is then scaled to pixels and fitted to the
 * canvas. After regrip_check clears the reference point, the next update only takes a new one and
 * leaves the cursor still.
 */
#include "core_wasm/hand/relative.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/hand/filters.hpp"

namespace core_wasm::hand {

Point update(RelativePointer& r, Point c, double palm, bool pinched, double now) {
  const auto& o = r.options;
  if (!(palm > 0) || !r.last) {
    r.last = c;
    r.span = palm;
    r.rest = c;
    r.calm_since.reset();
    return r.cursor;
  }
  r.span = r.span > 0 ? 0.2 * palm + 0.8 * r.span : palm;
  Point u{(c.x - r.last->x) / r.span, (c.y - r.last->y) / r.span};
  r.last = c;
  double w = std::hypot(u.x, u.y);
  if (o.jump && w > *o.jump) {
    r.rest = c;
    return r.cursor;
  }
  if (o.lock > 0) {
    if (r.rest) {
      // Measured from the resting point, not the last frame, so slow drift adds up until it breaks
      // the lock.
      if (std::hypot(c.x - r.rest->x, c.y - r.rest->y) / r.span < o.lock) return r.cursor;
      r.rest.reset();
      r.calm_since.reset();
    } else if (w < o.lock / 3) {
      if (!r.calm_since) r.calm_since = now;
      if (now - *r.calm_since >= o.lock_ms) {
        r.rest = c;
        return r.cursor;
      }
    } else {
      r.calm_since.reset();
    }
  }
  if (w < o.deadzone) return r.cursor;
  // With the default options w = 0.06 gives k = 0.5 and a factor of 1800 * 1.45 = 2610, about 157
  // px.
  double k = std::min(w / 0.12, 1.0);
  double factor = o.px_per_palm * (1 + o.acceleration * k) * (pinched ? o.pinched_gain : 1.0);
  r.cursor = fit_canvas({r.cursor.x + u.x * factor, r.cursor.y + u.y * factor}, r.canvas.width,
                        r.canvas.height);
  return r.cursor;
}

void regrip_check(RelativePointer& r, Point c, double palm) {
  if (!r.last) return;
  double s = r.span > 0 ? r.span : palm;
  if (s > 0 && r.options.regrip &&
      std::hypot(c.x - r.last->x, c.y - r.last->y) / s > *r.options.regrip) {
    r.last.reset();
    r.rest.reset();
    r.calm_since.reset();
  }
}

}  // namespace core_wasm::hand
