// The pointer updates of one track: the v2 gate (rejection, jump, fresh
// start), noise estimate, rest lock and speed gate, tilt steering, and the v1
// update.

#include <gtest/gtest.h>

#include "core_wasm/hand/pointer.hpp"
#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

using namespace core_wasm::hand;

// A settled active track at (0.5, 0.5), palm 0.1, 33 ms frames.
Track settled() {
  Track t;
  t.id = 1;
  t.confirmed = t.active = true;
  t.rebase = false;
  t.ab.p = {0.5, 0.5};
  t.sbar = 0.1;
  t.dtbar = 33;
  t.last_t = 0;
  t.filter_t = 0;
  t.f.x = {0.5, 0.5};
  t.base = {0.5, 0.5};
  t.cursor = {960, 540};
  t.noise2 = 0.015 * 0.015;
  return t;
}

struct PointerFrame {
  SeenHand hand;
  Observation obs;
};

PointerFrame at(double x, double y, double palm = 0.1) {
  PointerFrame f;
  f.hand.landmarks.resize(21);
  f.hand.score = 0.9;
  f.obs.m = {x, y, palm, palm, 0.5};
  return f;
}

bool step(Track& t, PointerFrame& f, double now, const HandTuning& tuning = {}, const HandSettings& s = {}) {
  f.obs.hand = &f.hand;
  std::vector<HandEvent> events;
  return pointer_update_v2(t, f.obs, now, now - t.last_t, s, {1920, 1080}, tuning, events, 0);
}

TEST(HandPointerV2, GateRejectsJumpsAndStartsAfresh) {
  Track t = settled();
  PointerFrame far = at(0.6, 0.5);  // 1 palm from the prediction
  EXPECT_FALSE(step(t, far, 33));
  EXPECT_EQ(t.rejects, 1u);
  EXPECT_EQ(t.held, (Point{0.6, 0.5}));
  EXPECT_EQ(t.cursor, (Point{960, 540})) << "the pointer stays";
  // Next to the rejected one: accepted as a jump.
  PointerFrame next = at(0.602, 0.5);
  EXPECT_TRUE(step(t, next, 66));
  EXPECT_EQ(t.ab.p, (Point{0.602, 0.5}));
  EXPECT_EQ(t.rejects, 0u);
  EXPECT_FALSE(t.held);
  // A palm size 50 % off is rejected however near; after reject_frames (2)
  // the next outlier starts the track afresh at itself.
  Track u = settled();
  PointerFrame big = at(0.5, 0.5, 0.15);
  EXPECT_FALSE(step(u, big, 33));
  EXPECT_FALSE(step(u, big, 66));
  EXPECT_EQ(u.rejects, 2u);
  EXPECT_TRUE(step(u, big, 99));
  EXPECT_EQ(u.sbar, 0.15);
  EXPECT_EQ(u.ab.v, (Point{0, 0}));
  EXPECT_EQ(u.f.x, (Point{0.5, 0.5}));
}

TEST(HandPointerV2, NoiseEstimate) {
  HandTuning quiet;
  quiet.motion.noise_ref = 0;
  Track t = settled();
  t.noise2 = 0;
  PointerFrame f = at(0.501, 0.5);
  EXPECT_TRUE(step(t, f, 33, quiet));
  EXPECT_EQ(t.noise2, 0);
  Track n = settled();
  PointerFrame g = at(0.503, 0.5);
  step(n, g, 33);
  EXPECT_GT(n.noise2, 0.015 * 0.015) << "an innovation above the reference raises the estimate";
}

TEST(HandPointerV2, RestLock) {
  HandTuning instant;
  instant.relative.lock_ms = 0;
  Track t = settled();
  PointerFrame still = at(0.5, 0.5);
  step(t, still, 33, instant);
  EXPECT_TRUE(t.locked) << "lock_ms 0 locks on the first calm frame";
  HandTuning none;
  none.relative.lock = 0;
  Track u = settled();
  for (int i = 1; i <= 20; ++i) {
    PointerFrame s = at(0.5, 0.5);
    step(u, s, 33.0 * i, none);
  }
  EXPECT_FALSE(u.locked);
  // Default lock: calm for 180 ms locks; leaving the radius unlocks.
  Track v = settled();
  double now = 0;
  for (int i = 0; i < 10; ++i) {
    PointerFrame s = at(0.5, 0.5);
    step(v, s, now += 33);
  }
  EXPECT_TRUE(v.locked);
  Point held = v.cursor;
  PointerFrame nudge = at(0.5003, 0.5);
  step(v, nudge, now += 33);
  EXPECT_EQ(v.cursor, held) << "a nudge inside the lock radius holds the pointer";
  for (int i = 1; i <= 10 && v.locked; ++i) {
    PointerFrame m = at(0.5 + 0.01 * i, 0.5);
    step(v, m, now += 33);
  }
  EXPECT_FALSE(v.locked);
}

TEST(HandPointerV2, SpeedGateIsAStepWhenV0IsNotBelowV1) {
  HandTuning step_gate;
  step_gate.motion.v0 = 0.5;
  step_gate.motion.v1 = 0.5;
  step_gate.relative.lock = 0;
  // Slow motion (about 0.3 palms/s): no movement at all.
  Track slow = settled();
  double now = 0;
  for (int i = 1; i <= 15; ++i) {
    PointerFrame f = at(0.5 + 0.001 * i, 0.5);
    step(slow, f, now += 33, step_gate);
  }
  EXPECT_EQ(slow.cursor, (Point{960, 540}));
  // Fast motion: full gain.
  Track fast = settled();
  now = 0;
  for (int i = 1; i <= 15; ++i) {
    PointerFrame f = at(0.5 + 0.004 * i, 0.5);
    step(fast, f, now += 33, step_gate);
  }
  EXPECT_GT(fast.cursor.x, 1000);
}

TEST(HandPointerV2, TiltSteering) {
  HandSettings tilt;
  tilt.steering = Steering::tilt;
  tilt.mirror = false;
  Track t = settled();
  PointerFrame f = at(0.5, 0.5);
  f.hand.landmarks[0] = {0.5, 0.6, std::nullopt};
  f.hand.landmarks[9] = {0.5, 0.5, std::nullopt};
  step(t, f, 33, {}, tilt);
  EXPECT_EQ(t.cursor, (Point{960, 540})) << "the first tilt frame is the neutral: centre";
  EXPECT_EQ(t.tilt_neutral, (Point{0, 0}));
  // Yawed by range_x (0.45 rad) for long: the pointer reaches the right edge
  // side, settling `deadzone` short of it.
  double yaw = 0.45 + 0.02;
  for (int i = 2; i < 80; ++i) {
    PointerFrame g = at(0.5, 0.5);
    g.hand.landmarks[0] = {0.5, 0.6, std::nullopt};
    g.hand.landmarks[9] = {0.5 + 0.1 * std::tan(yaw), 0.5, std::nullopt};
    step(t, g, 33.0 * i, {}, tilt);
  }
  EXPECT_NEAR(t.tilt_out.x, 0.45, 1e-3);
  EXPECT_NEAR(t.cursor.x, 1920, 3);
  // A fixed neutral and a range below 0.05 (counted as 0.05).
  HandTuning fixed;
  fixed.tilt.neutral_x = -0.05;
  fixed.tilt.neutral_y = 0;
  fixed.tilt.range_x = 0.01;
  Track u = settled();
  PointerFrame h = at(0.5, 0.5);
  h.hand.landmarks[0] = {0.5, 0.6, std::nullopt};
  h.hand.landmarks[9] = {0.5, 0.5, std::nullopt};
  step(u, h, 33, fixed, tilt);
  EXPECT_EQ(u.cursor.x, 1920) << "0.05 beyond the neutral at a range of 0.05 is the edge";
}

TEST(HandPointerV2, HybridSteering) {
  HandSettings hybrid;
  hybrid.steering = Steering::hybrid;
  hybrid.mirror = false;
  HandTuning no_lock;
  no_lock.relative.lock = 0;
  auto yawed = [](double x, double yaw) {
    PointerFrame g = at(x, 0.5);
    g.hand.landmarks[0] = {0.5, 0.6, std::nullopt};
    g.hand.landmarks[9] = {0.5 + 0.1 * std::tan(yaw), 0.5, std::nullopt};
    return g;
  };
  Track t = settled();
  PointerFrame f = yawed(0.5, 0);
  step(t, f, 33, no_lock, hybrid);
  EXPECT_EQ(t.cursor, (Point{960, 540}));
  // Full tilt (range_x beyond neutral, plus the dead zone) without hand motion.
  for (int i = 2; i < 80; ++i) {
    PointerFrame g = yawed(0.5, 0.47);
    step(t, g, 33.0 * i, no_lock, hybrid);
  }
  EXPECT_NEAR(t.cursor.x - t.moved.x, 960 * 0.35, 1);
  // Hand motion moves the pointer by 0.75 of what move steering would.
  Track m = settled();
  Track h = settled();
  HandSettings move;
  move.mirror = false;
  for (int i = 1; i < 20; ++i) {
    PointerFrame a1 = yawed(0.5 + 0.001 * i, 0);
    PointerFrame a2 = yawed(0.5 + 0.001 * i, 0);
    step(m, a1, 33.0 * i, no_lock, move);
    step(h, a2, 33.0 * i, no_lock, hybrid);
  }
  ASSERT_GT(m.cursor.x - 960, 100);
  ASSERT_LT(m.cursor.x, 1920);
  EXPECT_NEAR(h.moved.x - 960, 0.75 * (m.cursor.x - 960), 2);
}

TEST(HandPointerV1, PalmCentreBoxAndSmoother) {
  HandSettings abs;
  abs.pointing = Pointing::absolute;
  abs.box = {0, 0, 0, 0};
  Track t = settled();
  retune_track(t, HandTuning{}, {1000, 1000}, 1);
  std::vector<Landmark> lm(18);
  for (int i : {0, 5, 9, 13, 17}) lm[i] = {0.2, 0.5, std::nullopt};
  lm[9] = {0.2, 0.4, std::nullopt};
  std::vector<HandEvent> events;
  pointer_update(t, lm, 0, abs, {1000, 1000}, events, 0);
  // Centre x 0.2 mirrored to 0.8; y (0.5 + 2 × (0.5 + 0.4 + 0.5 + 0.5)) / 9.
  EXPECT_EQ(t.cursor.x, 800);
  EXPECT_NEAR(t.cursor.y, (0.5 + 2 * 1.9) / 9 * 1000, 0.01);
  // Too few landmarks: nothing happens.
  Track u = t;
  std::vector<HandEvent> none;
  pointer_update(u, std::vector<Landmark>(17), 33, abs, {1000, 1000}, none, 0);
  EXPECT_TRUE(none.empty());
  // The smoother's output is not rounded.
  for (auto& l : lm) l.x += 0.0123;
  pointer_update(t, lm, 33, abs, {1000, 1000}, events, 0);
  EXPECT_NE(t.cursor.x * 100, std::floor(t.cursor.x * 100 + 0.5));
}

}  // namespace
}  // namespace core_wasm::hand_test
