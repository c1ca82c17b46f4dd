/*
 * Moves an active track's cursor by one camera frame and appends the frame's events. Both pointer
 * updates follow the same path: hand position, smoothing, mapping to the canvas, pinch detection
 * on the resulting cursor, then emit_track_events. The second one first compares the observation
 * with a prediction and may hold it back, in which case the frame gives no events. All state lives
 * in the Track, and many steps read what an earlier step of the same frame wrote, so their order
 * matters.
 */
#include "core_wasm/hand/pointer.hpp"

#include <algorithm>
#include <cmath>

namespace core_wasm::hand {
namespace {

double len(Point p) { return std::hypot(p.x, p.y); }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point mul(Point a, double k) { return {a.x * k, a.y * k}; }

// min(ts, dtbar / 1000 + 0.066), ts when the second is not a number.
double horizon(double ts, double dtbar) {
  // Keeps a long pause from throwing the prediction far ahead: with dtbar 33 and a step of 0.25 s
  // it reaches only 0.099 s.
  double second = dtbar / 1000 + 0.066;
  return std::isnan(second) ? ts : std::min(ts, second);
}

PointerEvent pointer_event(const Track& t, Point at, const char* phase) {
  return PointerEvent{t.id, t.hand, at.x, at.y, phase};
}

}  // namespace

double step_aspect(const HandSettings& settings) {
  return settings.aspect && *settings.aspect > 0 ? *settings.aspect : 1.0;
}

// Takes every observation without a gate and touches neither cursor nor events.
void plain_update(Track& t, const HandMeasure& m, double now, double dt, const HandTuning& tuning) {
  // The lower limit also keeps the division by ts below away from zero.
  double ts = clamp(dt, 4, 250) / 1000;
  double h = horizon(ts, t.dtbar);
  Point q = add(t.ab.p, mul(t.ab.v, h));
  Point r = sub({m.x, m.y}, q);
  t.ab.p = add(q, mul(r, 0.5));
  t.ab.v = add(t.ab.v, mul(r, (1.0 / 6) / ts));
  double k = clamp(dt, 4, 100);
  // Capped at 100 ms so that one late frame cannot replace the smoothed palm size outright.
  double tau = tuning.measure.scale_tau_ms;
  double w = tau + k > 0 ? k / (tau + k) : 1;
  t.sbar = t.sbar + w * (m.palm - t.sbar);
  t.z = {m.x, m.y};
  t.rejects = 0;
  t.last_t = now;
}

// Call it after the pinch update, whose new state decides whether swipe and dwell run. Press and
// release go out before the move because they may lie at earlier cursor positions.
void emit_track_events(Track& t, const PinchOutcome& out, bool pinch_clicks, Point pos, Point swipe_pos,
                       double now, Click click, bool swipe, std::vector<HandEvent>& events) {
  if (pinch_clicks) {
    t.closing = out.progress;
    events.push_back(PinchEvent{t.id, t.hand, out.progress, out.closed});
    if (out.down) {
      events.push_back(pointer_event(t, out.down_at, "down"));
      // Discards the dwell built up before the press, so it cannot add a second click.
      t.dwell.anchor.reset();
      t.dwell.since = 0;
      t.dwell.until = now;
    }
    if (out.up) events.push_back(pointer_event(t, out.up_at, "up"));
  }
  events.push_back(pointer_event(t, pos, "move"));
  // Read after this frame's pinch step: the press frame already blocks swipe and dwell, the
  // release frame allows them again.
  bool holds = t.pinch.pinched || t.pinch2.pinched;
  if (swipe && !holds) {
    if (auto dir = update(t.swipes, swipe_pos.x, swipe_pos.y, now))
      events.push_back(SwipeEvent{t.id, t.hand, *dir});
  }
  if (click != Click::pinch && !holds) {
    DwellStep d = update(t.dwell, pos.x, pos.y, now);
    events.push_back(DwellEvent{t.id, t.hand, d.progress, pos.x, pos.y});
    if (d.clicked) {
      events.push_back(pointer_event(t, pos, "down"));
      events.push_back(pointer_event(t, pos, "up"));
    }
  }
}

void pointer_update(Track& t, const std::vector<Landmark>& lm, double now, const HandSettings& settings,
                    const Canvas& canvas, std::vector<HandEvent>& events, double gap) {
  if (lm.size() < 18 || !t.relative) return;
  double palm = std::hypot(lm[9].x - lm[0].x, lm[9].y - lm[0].y);
  // The four points count twice and point 0 once, hence 9. With the four at 0.5 and point 0 at
  // 0.41 the result is 0.49.
  Point c{((lm[5].x + lm[9].x + lm[13].x + lm[17].x) * 2 + lm[0].x) / 9,
          ((lm[5].y + lm[9].y + lm[13].y + lm[17].y) * 2 + lm[0].y) / 9};
  if (settings.mirror) c.x = 1 - c.x;
  if (gap > 0) {
    regrip_check(*t.relative, c, palm);
    if (t.dwell.anchor) t.dwell.since += gap;
  }
  // The pinch flag is still the previous frame's, since the detector below needs the cursor this
  // line leads to.
  Point target = settings.pointing == Pointing::absolute
                     ? box_to_canvas(c, settings.box, canvas.width, canvas.height)
                     : update(*t.relative, c, palm, t.pinch.pinched, now);
  t.cursor = filter(t.smoother, target.x, target.y, now);
  PinchOutcome out = update(t.pinch, lm, t.cursor, now);
  emit_track_events(t, out, settings.click != Click::dwell, t.cursor, t.cursor, now, settings.click,
                    settings.swipe, events);
}

// obs.hand must be set whenever steering or pinch clicks are on, as it is dereferenced there.
// Positions and speeds are divided by the smoothed palm size, so thresholds hold for near and far
// hands alike.
bool pointer_update_v2(Track& t, const Observation& obs, double now, double dt, const HandSettings& settings,
                       const Canvas& canvas, const HandTuning& tuning, std::vector<HandEvent>& events,
                       double gap) {
  const HandMeasure& m = obs.m;
  const double aspect = step_aspect(settings);
  const double W = canvas.width;
  const double H = canvas.height;
  const Point q{m.x, m.y};
  const double w = m.palm;
  const auto& motion = tuning.motion;
  const auto& gate = tuning.gate;
  const auto& rel = tuning.relative;
  const auto& tilt = tuning.tilt;

  // 1. Prediction.
  const double o = clamp(dt, 4, 250) / 1000;
  const double h = horizon(o, t.dtbar);
  const Point g = add(t.ab.p, mul(t.ab.v, h));
  // 2. Time away does not count towards a dwell.
  if (gap > 0 && t.dwell.anchor) t.dwell.since += gap;
  // 3. Start afresh after a rebase, or after a gap much longer than the usual frame time.
  bool afresh = t.rebase || (gap > 0 && dt > 2.5 * t.dtbar);
  // 4. The noise estimate starts at the reference noise.
  if (t.noise2 <= 0) t.noise2 = motion.noise_ref * motion.noise_ref;
  // 5. Gate.
  bool jump = false;
  double e = 0;
  if (!afresh) {
    // Prediction error in palm sizes.
    e = len(sub(q, g)) / t.sbar;
    // Allows for acceleration, noise and the hand's own travel. With o 0.05, a_max 20, g_min 0.1,
    // a small noise term and 2 palms per second it is 0.3 + 0.1 + 0.1 = 0.5.
    double radius = 6 * gate.a_max * o * o +
                    std::max(gate.g_min, 8 * std::min(std::sqrt(t.noise2), 3 * motion.noise_ref)) +
                    o * len(t.ab.v) / t.sbar;
    // Size change relative to the smaller palm: 0.10 against 0.14 gives 0.4 and fails the 0.35
    // limit.
    double c = std::abs(w - t.sbar) / std::min(w, t.sbar);
    if (e <= radius && c <= 0.35) {
      // accepted
    } else if (e > radius && c <= 0.35 && t.held && len(sub(q, g)) > len(sub(q, *t.held))) {
      // A second far observation that lies nearer to the held one than to the prediction is a real
      // fast move. The tracker is put on it with the speed between the two, and the cursor carries
      // the movement on.
      jump = true;
      t.ab.p = q;
      t.ab.v = mul(sub(q, *t.held), 1 / o);
    } else if (t.rejects < gate.reject_frames) {
      // The track coasts on its prediction while the cursor, the filter and the pinch detector
      // stay as they were. With reject_frames 2, a third rejection in a row starts afresh instead.
      if (t.rejects < UINT32_MAX) ++t.rejects;
      t.held = q;
      t.ab.p = g;
      t.last_t = now;
      return false;
    } else {
      afresh = true;
    }
  }
  // 6. The observation is taken.
  t.z = q;
  t.last_t = now;
  t.rejects = 0;
  // Only an observation held back since the last accepted one may confirm a jump.
  t.held.reset();
  // Saved before the filter overwrites it; the motion step needs the difference.
  const Point prev_fx = t.f.x;
  Point x;
  double dt_f;
  if (afresh) {
    // 7. Afresh: every filter starts at the observation.
    t.rebase = false;
    t.ab.p = q;
    t.ab.v = {0, 0};
    t.sbar = w;
    t.f.x = q;
    t.f.d = {0, 0};
    // With base on the observation, relative mapping sees no movement, so the cursor does not leap
    // to where the hand reappeared.
    t.base = q;
    t.vel = {0, 0};
    // Moves the rest point along, or the new position would break the lock at once.
    if (t.locked) t.rest = q;
    t.filter_t = now;
    x = q;
    dt_f = o;
  } else {
    // 8. The alpha-beta tracker follows the observation, and the noise estimate with it.
    if (!jump) {
      // Learns noise only from slow hands, where the error is mostly jitter. The squared error is
      // capped at 16 times the current value, so a single outlier counts as at most four times the
      // noise.
      if (motion.noise_ref > 0 && len(t.ab.v) / t.sbar < 1) {
        double F = clamp(dt, 4, 100);
        t.noise2 = t.noise2 + (std::min(e * e, 16 * std::max(t.noise2, motion.noise_ref * motion.noise_ref)) -
                               t.noise2) *
                                  F / (1000 + F);
      }
      Point r = sub(q, g);
      t.ab.p = add(g, mul(r, 0.5));
      t.ab.v = add(t.ab.v, mul(r, (1.0 / 6) / o));
    }
    // 9. The palm scale and the smoothing filter.
    double F = clamp(dt, 4, 100);
    double tau = tuning.measure.scale_tau_ms;
    double factor = tau + F > 0 ? F / (tau + F) : 1;
    t.sbar = t.sbar + (w - t.sbar) * factor;
    // Measured from the last accepted frame: filter_t stands still on rejected ones, so their time
    // is included.
    dt_f = clamp(now - t.filter_t, 4, 250) / 1000;
    t.filter_t = now;
    x = step(t.f, q, dt_f, tuning.filter.min_cutoff, tuning.filter.beta, tuning.filter.d_cutoff, t.sbar);
  }
  // 10. The pinch intent from the normalised pinch gap.
  const double gn = m.gap / t.sbar;
  // Runs before this frame's pinch update because the mapping below already needs the result.
  const bool slow = update_intent(t.pinch2, gn, now, settings.click);
  // 11. Under steering, movement goes on from the moved position, not from where the tilt put the cursor.
  const bool steer = settings.steering != Steering::move;
  Point K = t.cursor;
  if (steer && t.tilt_neutral) {
    K = t.moved;
    t.cursor = t.moved;
  }
  // 12. Motion.
  Point delta = afresh ? Point{0, 0} : sub(x, prev_fx);
  double T = 1000 * dt_f;
  // The velocity smoothing weight depends on elapsed time: a 40 ms frame counts for half.
  double k = 40 + T <= 0 ? 1 : T / (40 + T);
  t.vel = add(t.vel, mul(sub(mul(delta, 1 / dt_f), t.vel), k));
  const double P = len(t.vel) / t.sbar;
  // A separate path for swipes, free of rest lock, gain and steering, so a swipe is seen even
  // while the cursor is held.
  t.vc = add(t.vc, mul(delta, motion.swipe_px_per_palm / t.sbar));
  // 13. Noise factor: a noisy hand needs larger thresholds, up to three times.
  const double Q = motion.noise_ref > 0 ? clamp(std::sqrt(t.noise2) / motion.noise_ref, 1, 3) : 1;
  // 14. Rest lock.
  Point U;
  const double R = rel.lock * Q;
  bool held_still = false;
  if (R > 0) {
    if (t.locked) {
      // Breaking the lock by speed takes two fast frames in a row, so one spike is not enough.
      t.fast = P > 4 * motion.v_rest * Q ? (t.fast < UINT32_MAX ? t.fast + 1 : t.fast) : 0;
      double Wd = len(sub(x, t.rest)) / t.sbar;
      if (t.fast <= 1 && Wd <= R) {
        // Lets base follow the hand so that drift inside the lock is not saved up.
        t.base = x;
        U = K;
        held_still = true;
      } else {
        t.locked = false;
        t.calm_since.reset();
        t.fast = 0;
        // Only travel beyond the lock radius reaches the cursor: with R 0.05 and a distance of
        // 0.08, 0.03 palms are mapped. Leaving by speed inside the radius puts base at x and moves
        // nothing.
        t.base = add(t.rest, mul(sub(x, t.rest), Wd > 0 ? std::min(Wd, R) / Wd : 0));
      }
    } else if (P < motion.v_rest * Q) {
      // The lock needs an unbroken calm stretch of lock_ms; a frame at or above the rest speed
      // clears it.
      if (!t.calm_since) t.calm_since = now;
      if (now - *t.calm_since >= rel.lock_ms) {
        t.locked = true;
        t.rest = x;
        t.base = x;
        t.fast = 0;
        U = K;
        held_still = true;
      }
    } else if (P >= motion.v_rest * Q) {
      t.calm_since.reset();
    }
  }
  // 15. Mapping.
  if (!held_still) {
    if (settings.pointing == Pointing::absolute) {
      // The x of a measure carries the aspect factor, which is divided out for the box.
      U = box_to_canvas({x.x / aspect, x.y}, settings.box, W, H);
    } else {
      double a = motion.v0 * Q;
      double b = motion.v1 * Q;
      double s;
      // Smooth ramp from 0 at a to 1 at b; a quarter of the way gives 0.156. If the two do not lie
      // in order, a plain step at b avoids dividing by zero.
      if (a < b) {
        double u = clamp((P - a) / (b - a), 0, 1);
        s = u * u * (3 - 2 * u);
      } else {
        s = P >= b ? 1 : 0;
      }
      double mm = clamp((P - b) / motion.v_acc, 0, 1);
      // Pixels per palm. With px_per_palm 400, gain 1, acceleration 1, mm 0.5 and s 1 it is 600,
      // so 0.1 palms move the cursor 60 px.
      double G = rel.px_per_palm * settings.gain * (1 + rel.acceleration * mm) * s;
      if (slow) G *= rel.pinched_gain;
      G /= t.sbar;
      U = fit_canvas(add(K, mul(sub(x, t.base), G)), W, H);
    }
    t.cursor = U;
    // Advances even when s is 0, so movement too slow to count is dropped rather than applied
    // later.
    t.base = x;
  }
  // 16. Steering.
  if (steer) {
    if (settings.steering == Steering::hybrid) {
      U = fit_canvas(add(K, mul(sub(U, K), tilt.hybrid_move)), W, H);
      t.cursor = U;
    }
    // The position without tilt, from which the next frame's movement starts.
    t.moved = U;
    const auto& lm = obs.hand->landmarks;
    if (lm.size() >= 10) {
      double sgn = settings.mirror ? -1 : 1;
      // Scaling x by the aspect keeps the angle true in a frame that is not square. An upright
      // hand has negative dy and thus yaw 0.
      double dx = sgn * aspect * (lm[9].x - lm[0].x);
      double dy = lm[9].y - lm[0].y;
      if (dx * dx + dy * dy > 0) {
        double yaw = std::atan2(dx, -dy);
        double pitch = std::atan2(aspect * (lm[0].z.value_or(0) - lm[9].z.value_or(0)), std::sqrt(dx * dx + dy * dy));
        if (!t.tilt_neutral) {
          t.tilt_f.x = {yaw, pitch};
          t.tilt_f.d = {0, 0};
          t.tilt_out = {yaw, pitch};
          // The first pose becomes neutral on each axis the tuning leaves open, so the cursor
          // starts without an offset there.
          t.tilt_neutral = Point{tilt.neutral_x.value_or(yaw), tilt.neutral_y.value_or(pitch)};
        } else {
          double dt_t = clamp(now - t.tilt_t, 4, 250) / 1000;
          step(t.tilt_f, {yaw, pitch}, dt_t, tilt.min_cutoff, tilt.beta, tilt.d_cutoff, 1);
          // The tilt filter keeps running, but its output freezes during a pinch so that closing
          // the fingers does not steer the cursor.
          if (!afresh && !slow) {
            Point d = sub(t.tilt_f.x, t.tilt_out);
            double ld = len(d);
            // The output trails by the dead zone: a difference of 0.05 with a dead zone of 0.02
            // moves it 0.03, without a jump at the edge.
            if (ld > tilt.deadzone) t.tilt_out = add(t.tilt_out, mul(d, (ld - tilt.deadzone) / ld));
          }
        }
        t.tilt_t = now;
        // The floor of 0.05 keeps a tiny or zero range from blowing up the offset.
        Point ot{(t.tilt_out.x - t.tilt_neutral->x) / at_least(tilt.range_x, 0.05),
                 (t.tilt_out.y - t.tilt_neutral->y) / at_least(tilt.range_y, 0.05)};
        if (settings.steering == Steering::tilt) {
          // An offset of 1 reaches the canvas edge, 0 its centre.
          t.cursor = fit_canvas({W / 2 + W / 2 * ot.x, H / 2 + H / 2 * ot.y}, W, H);
        } else {
          t.cursor = fit_canvas({U.x + W / 2 * tilt.hybrid_reach * ot.x, U.y + H / 2 * tilt.hybrid_reach * ot.y},
                                W, H);
        }
      }
    }
  }
  // 17. Pinch.
  PinchOutcome out;
  if (settings.click != Click::dwell) {
    // Detection uses the steered cursor, so a press looks back along the path the user saw.
    bool allowed = m.facing >= tuning.pinch.min_facing && obs.hand->score >= tuning.pinch.min_score;
    out = update(t.pinch2, gn, t.cursor, now, allowed);
  }
  // 18. The events of this frame.
  emit_track_events(t, out, settings.click != Click::dwell, t.cursor, t.vc, now, settings.click, settings.swipe,
                    events);
  return true;
}

}  // namespace core_wasm::hand
