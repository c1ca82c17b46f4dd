// The filters, pinch detectors, relative pointer, dwell tracker and swipe
// detector on their own records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

using namespace core_wasm::hand;

TEST(HandFilters, FitCanvasAndBox) {
  EXPECT_EQ(fit_coord(-3, 100), 0);
  EXPECT_EQ(fit_coord(150, 100), 100);
  EXPECT_EQ(fit_coord(99.996, 200), 100.0);
  EXPECT_EQ(fit_coord(12.344, 200), 12.34);
  EXPECT_EQ(fit_coord(std::nan(""), 200), 0);
  EXPECT_EQ(fit_coord(5000, std::nan("")), 5000);
  EXPECT_EQ(fit_coord(1e308, std::numeric_limits<double>::infinity()), 1e308) << "too large to round stays";
  ActiveBox box{0.3, 0.2, 0.02, 0.2};
  Point p = box_to_canvas({0.5, 0.65}, box, 1920, 1080);
  EXPECT_NEAR(p.x, 960, 0.01);
  EXPECT_NEAR(p.y, (0.35 / 0.68) * 1080, 0.01);
  // left + right ≥ 1: every point lands on an edge.
  ActiveBox wide{0, 0.6, 0, 0.6};
  EXPECT_EQ(box_to_canvas({0.59, 0.5}, wide, 100, 100).x, 0);
  EXPECT_EQ(box_to_canvas({0.61, 0.5}, wide, 100, 100).x, 100);
}

TEST(HandFilters, OneEuroChannel) {
  OneEuro ch{std::nullopt, 5, 0};
  OneEuroOptions o;
  EXPECT_EQ(filter(ch, 10, 100, o), 10);
  EXPECT_EQ(ch.dx, 5) << "the first sample keeps dx";
  EXPECT_EQ(ch.at, 100);
  // Same time stamp: dt is 1/60 s.
  OneEuro same = ch;
  double v = filter(same, 20, 100, o);
  double dt = 1.0 / 60;
  double a_d = 1 / ((1 / (o.d_cutoff * two_pi)) / dt + 1);
  double dx = 5 + a_d * ((20 - 10) / dt - 5);
  double cutoff = o.min_cutoff + o.beta * std::abs(dx);
  double a = 1 / ((1 / (cutoff * two_pi)) / dt + 1);
  EXPECT_DOUBLE_EQ(v, 10 + a * 10);
  // An earlier time also uses 1/60 s and moves `at` back.
  OneEuro back = ch;
  EXPECT_DOUBLE_EQ(filter(back, 20, 50, o), v);
  EXPECT_EQ(back.at, 50);
}

TEST(HandPinch, FirstAlgorithm) {
  PinchDetector d;
  auto lm = [](double gap) {
    std::vector<Landmark> l(10);
    l[0] = {0, 0, std::nullopt};
    l[9] = {0, 1, std::nullopt};
    l[8] = {1, 1, std::nullopt};
    l[4] = {1, 1 + gap, std::nullopt};
    return l;
  };
  // Trail points 0, 100, 200, ... with the cursor moving right.
  PinchOutcome out;
  for (int i = 0; i < 5; ++i) out = update(d, lm(1.0), {i * 10.0, 0}, i * 100.0);
  EXPECT_FALSE(out.closed);
  EXPECT_EQ(out.progress, 0);
  out = update(d, lm(0.3), {50, 0}, 500);
  EXPECT_FALSE(d.closed_since) << "a gap equal to close is not closing";
  out = update(d, lm(0.2), {60, 0}, 600);
  EXPECT_EQ(d.closed_since, 600);
  EXPECT_FALSE(out.down);
  EXPECT_EQ(out.progress, 1);
  out = update(d, lm(0.2), {70, 0}, 660);
  ASSERT_TRUE(out.down);
  EXPECT_TRUE(out.closed);
  // onset 600 − 280 = 320: the newest trail point at or before it is t=300.
  EXPECT_EQ(out.down_at, (Point{30, 0}));
  out = update(d, lm(0.5), {80, 0}, 700);
  EXPECT_TRUE(out.closed) << "a gap equal to open keeps the pinch";
  // Too few landmarks: held flag, progress 0, nothing else.
  out = update(d, std::vector<Landmark>(9), {85, 0}, 720);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.progress, 0);
  out = update(d, lm(0.6), {90, 0}, 740);
  EXPECT_TRUE(out.up);
  EXPECT_EQ(out.up_at, (Point{90, 0})) << "the first algorithm releases at the current cursor";
  EXPECT_FALSE(d.pinched);
  // Every trail entry is newer than the onset: the oldest is the press point.
  PinchDetector e;
  e.options.commit_ms = 0;
  out = update(e, lm(0.1), {5, 5}, 1000);
  ASSERT_TRUE(out.down);
  EXPECT_EQ(out.down_at, (Point{5, 5}));
}

TEST(HandPinch, TrailsStayBoundedWhenTimeStalls) {
  PinchDetector d;
  PinchV2 v;
  SwipeDetector s;
  v.options.arm_ms = 0;
  std::vector<Landmark> lm(10);
  lm[9] = {0, 1, std::nullopt};
  lm[4] = {1, 2, std::nullopt};
  lm[8] = {1, 1, std::nullopt};
  for (int i = 0; i < 2000; ++i) {
    update(d, lm, {1, 1}, 5);
    update(v, 1.0, {1, 1}, 5, true);
    update(s, i, 0, 5);
  }
  EXPECT_LE(d.trail.size(), max_trail);
  EXPECT_LE(v.hist.size(), max_trail);
  EXPECT_LE(s.trail.size(), max_trail);
  // Huge windows, time moving on.
  PinchV2 w;
  w.options.lookback_max = 1e300;
  for (int i = 0; i < 2000; ++i) update(w, 1.0, {1, 1}, i * 10.0, true);
  EXPECT_EQ(w.hist.size(), max_trail);
  EXPECT_EQ(w.hist.back().t, 19990) << "the oldest are dropped";
}

// Feeds PinchV2 one gap per 20 ms frame from `t`, the cursor x equal to the time.
PinchOutcome feed(PinchV2& d, std::initializer_list<double> gaps, double& t, bool allowed = true) {
  PinchOutcome out;
  for (double g : gaps) {
    out = update(d, g, {t, 0}, t, allowed);
    t += 20;
  }
  return out;
}

TEST(HandPinch, SecondAlgorithmArmsBeforePressing) {
  PinchV2 d;
  double t = 0;
  // First seen already pinched: no press until open for 100 ms, progress 0.
  PinchOutcome out = feed(d, {0.1, 0.1, 0.1}, t);
  EXPECT_FALSE(out.down);
  EXPECT_EQ(out.progress, 0);
  out = feed(d, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  EXPECT_TRUE(d.armed);
  // Closing below `close` for commit_ms presses.
  out = feed(d, {0.2, 0.2, 0.2}, t);
  EXPECT_FALSE(out.down);
  out = feed(d, {0.2}, t);
  EXPECT_TRUE(out.down);
  EXPECT_FALSE(d.armed) << "the press uses the arming up";
  out = feed(d, {0.5}, t);
  EXPECT_TRUE(out.closed);
  out = feed(d, {0.6}, t);
  EXPECT_TRUE(out.up);
  EXPECT_EQ(d.open_since, t - 20);
}

TEST(HandPinch, SecondAlgorithmGateAndDeadline) {
  PinchV2 d;
  double t = 0;
  feed(d, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  ASSERT_TRUE(d.armed);
  // Not allowed (facing or score): no press, closing restarts, progress reported.
  PinchOutcome out = feed(d, {0.2, 0.2, 0.2, 0.2, 0.2}, t, false);
  EXPECT_FALSE(out.down);
  EXPECT_FALSE(d.closed_since);
  EXPECT_EQ(out.progress, 1);
  // Between close and open for more than close_within_ms: arming lost, progress 0.
  PinchV2 e;
  t = 0;
  feed(e, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  for (int i = 0; i < 60; ++i) out = feed(e, {0.4}, t);
  EXPECT_FALSE(e.armed);
  EXPECT_EQ(out.progress, 0);
}

TEST(HandPinch, AutoOnsetAndReleasePoint) {
  PinchV2 d;
  double t = 0;
  feed(d, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);  // armed, flat
  double start = t;  // the 0.9 sample of the falling run
  PinchOutcome out = feed(d, {0.9, 0.8, 0.6, 0.35, 0.25, 0.25, 0.25, 0.25}, t);
  ASSERT_TRUE(d.pinched);
  // closed_since is the 0.25 sample at start + 80; the onset is the 0.9 sample
  // at start, 80 ms before: between lookback_min 60 and lookback_max 400.
  (void)out;
  PinchV2 again;
  t = 0;
  feed(again, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  PinchOutcome press;
  for (double g : {0.9, 0.8, 0.6, 0.35, 0.25, 0.25, 0.25, 0.25}) {
    PinchOutcome o = update(again, g, {t, 0}, t, true);
    if (o.down) press = o;
    t += 20;
  }
  ASSERT_TRUE(press.down);
  EXPECT_EQ(press.down_at.x, start);
  // With onset fixed the onset is 280 ms before the start of closing.
  PinchV2 fixed;
  fixed.options.onset = Onset::fixed;
  t = 0;
  feed(fixed, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  double closing_at = t + 80;
  press = {};
  for (double g : {0.9, 0.8, 0.6, 0.35, 0.25, 0.25, 0.25, 0.25}) {
    PinchOutcome o = update(fixed, g, {t, 0}, t, true);
    if (o.down) press = o;
    t += 20;
  }
  ASSERT_TRUE(press.down);
  EXPECT_EQ(press.down_at.x, closing_at - 280);
  // Release: the gap rose over the last three frames; up_at is where the rise began.
  PinchOutcome up;
  for (double g : {0.25, 0.25, 0.3, 0.4, 0.6}) {
    PinchOutcome o = update(fixed, g, {t, 0}, t, true);
    if (o.up) up = o;
    t += 20;
  }
  ASSERT_TRUE(up.up);
  EXPECT_EQ(up.up_at.x, t - 20 * 4) << "the last 0.25 sample";
  // A press with a single sample uses the fixed onset and that sample's point.
  PinchV2 single;
  single.options.arm_ms = 0;
  single.options.commit_ms = 0;
  PinchOutcome o = update(single, 0.1, {7, 8}, 1000, true);
  ASSERT_TRUE(o.down);
  EXPECT_EQ(o.down_at, (Point{7, 8}));
}

TEST(HandPinch, Intent) {
  PinchV2 d;
  double t = 0;
  feed(d, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, t);
  // Falling faster than 1.5 palms/s below 0.85.
  EXPECT_TRUE(update_intent(d, 0.7, t, Click::pinch));
  EXPECT_FALSE(update_intent(d, 0.7, t, Click::dwell)) << "dwell never slows";
  update(d, 0.7, {0, 0}, t, true);
  t += 20;
  // The gap stops falling: intent holds for 100 ms, then ends.
  bool slow = true;
  double stop = t;
  while (slow && t < stop + 500) {
    slow = update_intent(d, 0.7, t, Click::pinch);
    update(d, 0.7, {0, 0}, t, true);
    t += 20;
  }
  EXPECT_GE(t - 20 - stop, 100);
  EXPECT_LE(t - 20 - stop, 140);
}

TEST(HandRelative, LockDeadzoneJumpAndRegrip) {
  RelativePointer r;
  r.canvas = {4000, 4000};
  r.cursor = {500, 500};
  // First frame: no motion, locked at the start.
  EXPECT_EQ(update(r, {0.5, 0.5}, 0.1, false, 0), (Point{500, 500}));
  ASSERT_TRUE(r.rest);
  // Inside the lock radius (0.06 palms): held.
  EXPECT_EQ(update(r, {0.505, 0.5}, 0.1, false, 20), (Point{500, 500}));
  // Out of the lock: full acceleration at 0.12 palms or more per frame.
  Point p = update(r, {0.52, 0.5}, 0.1, false, 40);
  EXPECT_FALSE(r.rest);
  double u = 0.015 / 0.1;
  EXPECT_NEAR(p.x, round_px(500 + u * 1800 * 1.9), 0.011);
  // Pinched: 0.3 of the motion.
  RelativePointer q = r;
  Point before = q.cursor;
  Point pp = update(q, {0.535, 0.5}, 0.1, true, 60);
  EXPECT_NEAR(pp.x - before.x, 0.15 * 1800 * 1.9 * 0.3, 0.02);
  // Deadzone: under 0.01 palms per frame is dropped.
  RelativePointer dz = r;
  dz.options.lock = 0;
  Point c0 = dz.cursor;
  EXPECT_EQ(update(dz, {0.5205, 0.5}, 0.1, false, 60), c0);
  // A leap beyond 2.5 palms: cursor stays, locked at the new position.
  RelativePointer jp = r;
  Point c1 = jp.cursor;
  EXPECT_EQ(update(jp, {0.9, 0.5}, 0.1, false, 60), c1);
  EXPECT_EQ(jp.rest, (Point{0.9, 0.5}));
  jp.options.jump.reset();
  jp.rest.reset();
  Point moved = update(jp, {0.1, 0.5}, 0.1, false, 80);
  EXPECT_EQ(moved.x, 0) << "no jump limit: the leap moves the cursor to the edge";
  // Regrip: back more than 0.12 palms away starts afresh; null never does.
  RelativePointer g = r;
  regrip_check(g, {0.6, 0.5}, 0.1);
  EXPECT_FALSE(g.last);
  RelativePointer near = r;
  regrip_check(near, {0.52 + 0.005, 0.5}, 0.1);
  EXPECT_TRUE(near.last);
  RelativePointer none = r;
  none.options.regrip.reset();
  regrip_check(none, {5, 5}, 0.1);
  EXPECT_TRUE(none.last);
  // Calm for lock_ms with motion under lock / 3 locks.
  RelativePointer calm;
  calm.canvas = {1000, 1000};
  calm.options.lock = 0.06;
  update(calm, {0.5, 0.5}, 0.1, false, 0);
  update(calm, {0.6, 0.5}, 0.1, false, 20);  // out of the first lock
  ASSERT_FALSE(calm.rest);
  double t = 40;
  while (!calm.rest && t < 1000) {
    update(calm, {0.6 + t * 1e-6, 0.5}, 0.1, false, t);
    t += 20;
  }
  EXPECT_EQ(t - 20 - 40, 180);
}

TEST(HandDwell, HoldCooldownAndRadius) {
  DwellTracker d;
  EXPECT_EQ(update(d, 100, 100, 0).progress, 0);
  EXPECT_NEAR(update(d, 110, 100, 450).progress, 0.5, 1e-12);
  // Exactly the radius away: continues.
  EXPECT_NEAR(update(d, 124, 100, 600).progress, 600.0 / 900, 1e-12);
  DwellStep s = update(d, 124, 100, 900);
  EXPECT_TRUE(s.clicked);
  EXPECT_EQ(s.progress, 1);
  EXPECT_FALSE(d.anchor);
  EXPECT_EQ(update(d, 124, 100, 1000).progress, 0);
  EXPECT_FALSE(d.anchor) << "no anchor during the cooldown";
  update(d, 124, 100, 1600);
  EXPECT_EQ(d.anchor, (Point{124, 100}));
  // A step of more than the radius restarts.
  EXPECT_EQ(update(d, 150, 100, 1700).progress, 0);
  EXPECT_EQ(d.since, 1700);
}

std::vector<SwipeDir> stroke(SwipeDetector& s, double x0, double dx, double ms, double t0, int frames = 0) {
  std::vector<SwipeDir> out;
  int n = frames ? frames : static_cast<int>(ms / 10);
  for (int i = 0; i <= n; ++i) {
    if (auto d = update(s, x0 + dx * i / n, 500, t0 + ms * i / n)) out.push_back(*d);
  }
  return out;
}

TEST(HandSwipe, DistanceSpeedWindowAndDirections) {
  SwipeDetector a;
  EXPECT_EQ(stroke(a, 0, 300, 300, 0), std::vector<SwipeDir>{SwipeDir::right});
  SwipeDetector slow;
  EXPECT_TRUE(stroke(slow, 0, 300, 600, 0).empty());
  SwipeDetector shortd;
  EXPECT_TRUE(stroke(shortd, 0, 200, 100, 0).empty());
  // Up is towards smaller y; diagonal ties go horizontal.
  SwipeDetector up;
  std::optional<SwipeDir> got;
  for (int i = 0; i <= 10; ++i)
    if (auto d = update(up, 500, 500 - 30.0 * i, i * 20.0)) got = d;
  EXPECT_EQ(got, SwipeDir::up);
  SwipeDetector diag;
  got.reset();
  for (int i = 0; i <= 10; ++i)
    if (auto d = update(diag, 500 - 30.0 * i, 500 + 30.0 * i, i * 20.0)) got = d;
  EXPECT_EQ(got, SwipeDir::left);
}

TEST(HandSwipe, CooldownAndReturnSuppression) {
  SwipeDetector s;
  EXPECT_EQ(stroke(s, 0, 300, 300, 0), std::vector<SwipeDir>{SwipeDir::right});
  // Within 600 ms: nothing, whatever the direction.
  SwipeDetector c = s;
  EXPECT_TRUE(stroke(c, 300, 300, 200, 350).empty());
  // Back left 800 ms later without a pause: the return is suppressed once.
  EXPECT_TRUE(stroke(s, 300, -300, 300, 800).empty());
  EXPECT_FALSE(s.last);
  EXPECT_EQ(stroke(s, 0, -300, 300, 1200), std::vector<SwipeDir>{SwipeDir::left});
  // A rest between the two lets both through.
  SwipeDetector r;
  stroke(r, 0, 300, 300, 0);
  for (double t = 310; t <= 860; t += 10) update(r, 300, 500, t);
  EXPECT_TRUE(r.rested);
  EXPECT_EQ(stroke(r, 300, -900, 300, 870), std::vector<SwipeDir>{SwipeDir::left});
}

}  // namespace
}  // namespace core_wasm::hand_test
