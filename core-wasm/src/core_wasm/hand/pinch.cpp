/*
 * Turns one pinch gap per frame into press and release outcomes, in two variants. Both start a
 * press below close, end it only above open and report it after commit_ms, so each keeps a timed
 * cursor history to place the press where the cursor was before the fingers closed. The second
 * variant can also require arming by an open hand, and reads the start of a closing or opening
 * from past gaps. update_intent reads the history and arming that earlier update calls left
 * behind.
 */
#include "core_wasm/hand/pinch.hpp"

#include <cmath>

namespace core_wasm::hand {
namespace {

// The newest entry whose time is at or before t, else the oldest. `list` is
// never empty here: the frame's own entry was just appended.
template <class E, class Time>
Point point_at(const std::vector<E>& list, double t, Time time) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (time(*it) <= t) return {it->x, it->y};
  return {list.front().x, list.front().y};
}

double stamped_at(const Stamped& s) { return s.at; }
double sample_t(const Sample& s) { return s.t; }

// Erases from the front, so the newest max_trail entries stay, the current frame's among them.
template <class E>
void cap(std::vector<E>& list) {
  if (list.size() > max_trail) list.erase(list.begin(), list.end() - max_trail);
}

}  // namespace

void reset(PinchDetector& d) {
  d.closed_since.reset();
  d.pinched = false;
  d.trail.clear();
}

// Clearing armed means that, with arm_ms above 0, the fingers must open again for that long before
// the next press.
void reset(PinchV2& d) {
  d.hist.clear();
  d.pinched = false;
  d.closed_since.reset();
  d.intent = false;
  d.quiet_since.reset();
  d.armed = false;
  d.open_since.reset();
  d.last_open.reset();
}

// With the defaults a gap of 0.35 gives (0.5 - 0.35) / 0.2 = 0.75.
double pinch_progress(double gap, const PinchOptions& o) {
  return at_least(at_most((o.open - gap) / (o.open - o.close), 1), 0);
}

PinchOutcome update(PinchDetector& d, const std::vector<Landmark>& lm, Point cursor, double now) {
  const auto& o = d.options;
  d.trail.push_back({cursor.x, cursor.y, now});
  // The press looks back from closed_since, which is older than now, so entries are kept 200 ms
  // longer than lookback_ms. One entry always stays for point_at.
  std::size_t drop = 0;
  while (d.trail.size() - drop >= 2 && d.trail[drop].at < now - o.lookback_ms - 200) ++drop;
  d.trail.erase(d.trail.begin(), d.trail.begin() + static_cast<std::ptrdiff_t>(drop));
  cap(d.trail);

  PinchOutcome out;
  // An unusable frame leaves the state alone: a held pinch stays held and a running closed_since
  // keeps counting.
  if (lm.size() < 10) {
    out.closed = d.pinched;
    return out;
  }
  double palm = std::hypot(lm[9].x - lm[0].x, lm[9].y - lm[0].y);
  if (!(palm > 0)) {
    out.closed = d.pinched;
    return out;
  }
  double gap = std::hypot(lm[8].x - lm[4].x, lm[8].y - lm[4].y) / palm;
  out.progress = pinch_progress(gap, o);
  if (d.pinched) {
    if (gap > o.open) {
      d.pinched = false;
      d.closed_since.reset();
      out.up = true;
      out.up_at = cursor;
      out.closed = false;
    } else {
      out.closed = true;
    }
    return out;
  }
  if (gap < o.close) {
    if (!d.closed_since) d.closed_since = now;
    if (now - *d.closed_since >= o.commit_ms) {
      d.pinched = true;
      out.down = true;
      // With the defaults, a gap closed since 1000 commits at 1060 and the press lands where the
      // cursor was at 720.
      out.down_at = point_at(d.trail, *d.closed_since - o.lookback_ms, stamped_at);
      out.closed = true;
    }
    return out;
  }
  d.closed_since.reset();
  return out;
}

PinchOutcome update(PinchV2& d, double gap, Point cursor, double now, bool allowed) {
  const auto& o = d.options;
  bool had = !d.hist.empty();
  d.hist.push_back({now, gap, cursor.x, cursor.y});
  if (had) {
    std::size_t drop = 0;
    double limit = now - (o.lookback_max + o.commit_ms + 150);
    while (d.hist.size() - drop >= 2 && d.hist[drop].t < limit) ++drop;
    d.hist.erase(d.hist.begin(), d.hist.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  cap(d.hist);
  const auto& h = d.hist;
  const std::size_t n = h.size();

  PinchOutcome out;
  out.progress = pinch_progress(gap, o);

  if (d.pinched) {
    if (gap > o.open) {
      d.pinched = false;
      d.closed_since.reset();
      d.open_since = now;
      d.last_open = now;
      // Walks back to where the opening began, at most release_lookback_max. One step without a
      // rise above 0.01 is tolerated, two in a row end the walk. Gaps 0.20, 0.20, 0.20, 0.35, 0.55
      // put the release at the third sample, before the opening fingers moved the cursor.
      std::size_t cand = n - 1;
      bool pause = false;
      for (std::size_t k = n - 1; k-- > 0;) {
        if (!(h[k].t >= now - o.release_lookback_max)) break;
        if (h[k + 1].g - h[k].g > 0.01) {
          cand = k;
          pause = false;
        } else if (pause) {
          break;
        } else {
          pause = true;
        }
      }
      out.up = true;
      out.up_at = point_at(h, h[cand].t, sample_t);
      out.closed = false;
    } else {
      out.closed = true;
    }
    return out;
  }

  // Arming.
  if (gap > o.open) {
    // Arming needs an unbroken open stretch of arm_ms; any frame at or below open restarts it.
    if (!d.open_since) d.open_since = now;
    d.last_open = now;
    if (now - *d.open_since >= o.arm_ms) d.armed = true;
  } else {
    d.open_since.reset();
    // Fingers that hover half closed for longer than close_within_ms after the last open frame
    // lose their arming.
    if (o.close_within_ms > 0 && d.armed && d.last_open && now - *d.last_open > o.close_within_ms)
      d.armed = false;
  }
  if (o.arm_ms > 0 && !d.armed) {
    d.closed_since.reset();
    out.progress = 0;
    return out;
  }

  // Closing.
  if (!allowed) {
    // Only a new press is gated: a held pinch has returned above, so it survives a frame that is
    // not allowed.
    d.closed_since.reset();
    return out;
  }
  if (!(gap < o.close)) {
    d.closed_since.reset();
    return out;
  }
  if (!d.closed_since) d.closed_since = now;
  if (!(now - *d.closed_since >= o.commit_ms)) return out;

  // Press.
  d.pinched = true;
  d.intent = false;
  d.armed = false;
  d.quiet_since.reset();
  const double v = *d.closed_since;
  double candidate = v - o.lookback_ms;
  std::optional<std::size_t> g;
  for (std::size_t k = n - 1; k >= 1; --k) {
    if (h[k].t <= v) {
      g = k;
      break;
    }
  }
  // Walks back over the falling gaps to the start of the closing. It replaces the fixed look-back
  // only if it spans two samples or more and began at least 0.1 above close. Gaps 0.60, 0.60,
  // 0.45, 0.25 at 880, 920, 960, 1000 give 920.
  if (g) {
    std::size_t f = *g;
    bool pause = false;
    for (std::size_t k = *g; k >= 1; --k) {
      if (h[k - 1].g - h[k].g > 0.01) {
        f = k - 1;
        pause = false;
      } else if (pause) {
        break;
      } else {
        pause = true;
      }
    }
    if (*g - f >= 2 && o.onset == Onset::automatic && h[f].g >= o.close + 0.1) candidate = h[f].t;
  }
  // The upper bound is applied last, so lookback_min wins if the two bounds cross.
  double onset = at_most(at_least(candidate, v - o.lookback_max), v - o.lookback_min);
  out.down = true;
  out.down_at = point_at(h, onset, sample_t);
  out.closed = true;
  return out;
}

bool update_intent(PinchV2& d, double gap, double now, Click click) {
  const auto& o = d.options;
  if (click == Click::dwell) return false;
  if (d.pinched) return true;
  if (o.arm_ms > 0 && !d.armed) {
    d.intent = false;
    d.quiet_since.reset();
    return false;
  }
  double s = 0;
  if (!d.hist.empty()) {
    // Comparing with a sample several frames back evens out jitter in the speed, which is gap
    // change per second and negative while closing.
    const Sample& ref = d.hist.size() > 2 ? d.hist[d.hist.size() - 3] : d.hist[0];
    s = now > ref.t ? (gap - ref.g) * 1000 / (now - ref.t) : 0;
  }
  // A gap falling from 0.80 to 0.60 in 100 ms has speed -2, which passes the default 1.5 and sets
  // the flag.
  if (o.intent_speed > 0 && s < -o.intent_speed && gap < o.intent_gap) {
    d.intent = true;
    d.quiet_since.reset();
    return true;
  }
  if (!d.intent) return false;
  // A short halt does not end the intent; the gap must go without shrinking for 100 ms.
  if (s >= 0) {
    if (!d.quiet_since) d.quiet_since = now;
    if (now - *d.quiet_since >= 100) {
      d.intent = false;
      d.quiet_since.reset();
      return false;
    }
    return true;
  }
  d.quiet_since.reset();
  return true;
}

}  // namespace core_wasm::hand
