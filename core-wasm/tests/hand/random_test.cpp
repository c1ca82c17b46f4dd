// Seeded random input to the hand operations: short hands, extreme
// coordinates, equal or backward times, odd tunings and settings. No call may
// fault; every answered state reads back and writes the same; trails stay
// bounded; cursors stay on the canvas.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

using namespace core_wasm::hand;

// Steps the hand operations through random sessions and checks what must hold whatever the input.
// Gen makes the hands, tunings and settings from one engine; the test runs three seeds of eight
// sessions of 60 frames and feeds the state of one answer into the next frame, or leaves it to a
// slot. expect_bounded and expect_on_canvas check the answers. All draws share the engine, so an
// added, dropped or moved draw changes the input that follows it for that seed.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  // Gives 0 to n - 1. n must be at least 1: for 0 the range would be 0 to -1, which the
  // distribution does not allow.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(double p) { return uniform(0, 1) < p; }

  // A number from the odd corners as well as the plain middle.
  double odd() {
    // 1e300 squared overflows to infinity while 1e150 squared is still finite, so both sides of
    // the limit are met.
    static const double corners[] = {0, -0.0, -1, 1e-300, 1e300, -1e300, 1e150, 0.5, 2, 1e9, -5};
    return chance(0.5) ? corners[pick(std::size(corners))] : uniform(-3, 3);
  }

  Json landmark_list() {
    int kind = pick(10);
    if (kind == 0) {  // short hand
      Json a = Json::array();
      int n = pick(20);
      for (int i = 0; i < n; ++i) a.push_back(Json::array({uniform(0, 1), uniform(0, 1)}));
      return a;
    }
    if (kind == 1) {  // extreme coordinates
      Json a = Json::array();
      for (int i = 0; i < 21; ++i) a.push_back(Json::array({odd(), odd(), odd()}));
      return a;
    }
    return hand_landmarks(uniform(0.1, 0.9), uniform(0.1, 0.9), uniform(0.02, 0.3), uniform(0, 1.5),
                          uniform(-0.1, 0.1));
  }

  // A hand that stays and pinches now and then, with odd company at times.
  Json steady(int frame, double cx, double cy) {
    Json a = Json::array();
    // Swings between 0.05 and 1.15 with a period of about 25 frames (8 pi), so 60 frames open and
    // close the fingers more than twice. Frame 6 gives about 1.15, frame 19 about 0.05.
    double gap = 0.6 + 0.55 * std::sin(frame / 4.0);
    a.push_back({{"landmarks", hand_landmarks(cx + 0.002 * (frame % 7), cy, 0.1, gap)}, {"score", 0.9}});
    // The whole list goes in as one entry. The step reads an array as a hand, so the list's
    // members stand where landmarks should be, which is one way to reach the landmark refusals.
    if (chance(0.2)) a.push_back(hands());
    if (chance(0.1)) a.push_back(landmark_list());
    return a;
  }

  Json hands() {
    Json a = Json::array();
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      switch (pick(6)) {
        case 0: a.push_back(landmark_list()); break;
        case 1: a.push_back(nullptr); break;
        default: {
          Json h = {{"landmarks", landmark_list()}};
          if (chance(0.7)) h["handedness"] = chance(0.5) ? "Left" : "Right";
          if (chance(0.7)) h["score"] = chance(0.8) ? uniform(0, 1) : odd();
          a.push_back(h);
        }
      }
    }
    return a;
  }

  Json tuning() {
    if (chance(0.5)) return Json::object();
    Json t = call("hand.tuning", Json::object());
    // Odd values anywhere in the record form: the step reads them unchecked.
    for (int k = 0; k < 4; ++k) {
      auto it = t.begin();
      std::advance(it, pick(static_cast<int>(t.size())));
      if (it->is_number()) {
        *it = odd();
      } else if (it->is_object()) {
        auto jt = it->begin();
        std::advance(jt, pick(static_cast<int>(it->size())));
        // Null is replaced too, so an optional number that is unset by default can get an odd
        // value.
        if (jt->is_number() || jt->is_null()) *jt = odd();
      }
    }
    if (chance(0.3)) t["algorithm"] = "v1";
    t["max_hands"] = chance(0.5) ? 2.0 : odd();
    return t;
  }

  Json settings() {
    // The counts given to pick below repeat the lengths of these lists; an added word is not drawn
    // until its count is raised.
    static const char* pointing[] = {"relative", "absolute"};
    static const char* click[] = {"pinch", "dwell", "both"};
    static const char* steering[] = {"move", "tilt", "hybrid"};
    Json s = {{"pointing", pointing[pick(2)]},
              {"click", click[pick(3)]},
              {"steering", steering[pick(3)]},
              {"mirror", chance(0.5)},
              {"swipe", chance(0.8)}};
    if (chance(0.3)) s["gain"] = odd();
    if (chance(0.3)) s["aspect"] = chance(0.5) ? odd() : uniform(0.5, 2);
    if (chance(0.2)) s["box"] = {{"top", odd()}, {"right", odd()}, {"bottom", odd()}, {"left", odd()}};
    return s;
  }
};

void expect_bounded(const Json& state) {
  for (const auto& t : state["tracks"]) {
    EXPECT_LE(t["pinch"]["trail"].size(), max_trail);
    EXPECT_LE(t["pinch2"]["hist"].size(), max_trail);
    EXPECT_LE(t["swipes"]["trail"].size(), max_trail);
  }
  // These limits are fixed numbers, whatever max_hands the tuning asks for, even 1e300.
  EXPECT_LE(state["tracks"].size(), 16u);
  EXPECT_LE(state["memory"].size(), 3u);
}

void expect_on_canvas(const Json& p, double w, double h, const std::string& where) {
  if (p.is_null()) return;
  EXPECT_TRUE(p["x"].is_number() && p["y"].is_number()) << where << p.dump();
  // EXPECT_TRUE records a failure and goes on, so this return is what keeps a null or a text from
  // being converted to double, which would throw.
  if (!p["x"].is_number() || !p["y"].is_number()) return;
  double x = p["x"], y = p["y"];
  EXPECT_TRUE(x >= 0 && x <= w && y >= 0 && y <= h) << where << " " << p.dump() << " on " << w << "x" << h;
}

TEST(HandRandom, NoFaultStatesReadBackListsBoundedCursorsOnCanvas) {
  static const char* nine[] = {"hand.step",       "hand.tuning",       "hand.release",
                               "hand.frame",      "hand.forget",       "calibration.box",
                               "calibration.pinch", "calibration.face", "calibration.tilt"};
  std::map<std::string, int> seen;  // event tags met, to show the run reached the gestures
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Gen g(seed);
    for (int session = 0; session < 8; ++session) {
      const double w = g.chance(0.2) ? 0 : std::floor(g.uniform(1, 4000));
      const double h = g.chance(0.2) ? 0 : std::floor(g.uniform(1, 3000));
      Json tuning = g.tuning();
      Json settings = g.settings();
      // The v1 smoother overshoots with cutoffs below 0: no canvas bound then.
      bool bounded_cursor = !(tuning.contains("smoothing") && (tuning["smoothing"]["min_cutoff"] <= 0 ||
                                                               tuning["smoothing"]["beta"] < 0));
      Json state = nullptr;
      const bool steady = g.chance(0.6);
      const double cx = g.uniform(0.2, 0.8), cy = g.uniform(0.3, 0.8);
      double now = g.uniform(-1e6, 1e6);
      std::optional<std::uint32_t> slot;
      // The slot stays for the session and is not cleared after it, so a later session that draws
      // the same number can continue from its state.
      if (g.chance(0.3)) slot = static_cast<std::uint32_t>(g.pick(20));
      for (int frame = 0; frame < 60; ++frame) {
        switch (g.pick(8)) {
          case 0: break;                              // equal time
          case 1: now -= g.uniform(0, 500); break;    // backwards
          // After a step of 1e300 the usual 10 to 60 are lost in rounding, so the frames that
          // follow have equal times.
          case 2: now += g.odd(); break;              // anything
          default: now += g.uniform(10, 60);
        }
        Json in = {{"hands", steady ? g.steady(frame, cx, cy) : g.hands()},
                   {"now", now},
                   {"canvas", {{"width", w}, {"height", h}}},
                   {"settings", settings},
                   {"tuning", tuning}};
        if (slot)
          in["slot"] = *slot;
        else
          in["state"] = state;
        if (g.chance(0.05)) in["tuning"] = g.tuning();
        auto r = call_op("hand.step", in);
        if (!r.ok()) {
          // Only landmarks may be refused here, and then as their own text.
          EXPECT_TRUE(r.error().starts_with("a landmark")) << r.error();
          // state keeps the last good answer, so the next frame goes on from before the refusal.
          continue;
        }
        const Json& a = r.value();
        for (const auto& tag : event_tags(a)) ++seen[tag];
        if (!slot) {
          // A non-finite number is written as null, and null is refused where a number is
          // required, so a stray NaN in such a member shows here as a failed read.
          auto back = read_record<HandStepper>(a["state"]);
          ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << back.error();
          ASSERT_EQ(write_record(back.value()), a["state"]) << "seed " << seed;
          expect_bounded(a["state"]);
          state = a["state"];
        }
        EXPECT_TRUE(a["pinch"]["closing"].is_number()) << a["pinch"].dump();
        if (bounded_cursor) {
          expect_on_canvas(a["pointer"], w, h, "pointer");
          for (const auto& p : a["pointers"]) expect_on_canvas(p, w, h, "summary");
          for (const auto& e : a["events"])
            if (e["kind"] == "pointer" && e["phase"] != "cancel") expect_on_canvas(e, w, h, "event");
        }
        if (g.chance(0.05)) {
          // Slots from -5 to 24: negative ones are refused, and 0 to 19 may free the slot of this
          // session, which then starts afresh at the next frame.
          Json junk = g.chance(0.5) ? Json{{"slot", g.pick(30) - 5}} : g.hands();
          auto rr = call_op("hand.release", junk);
          (void)rr;
        }
        if (g.chance(0.05)) {
          auto other = call_op(nine[g.pick(9)], g.chance(0.5) ? in : g.tuning());
          (void)other;  // answers or refuses; never faults
        }
      }
    }
  }
  // seen counts over all seeds and sessions, and seen[tag] makes a 0 for a tag that was not met,
  // so a missing gesture fails by name.
  for (const char* tag : {"presence:engaged", "presence:none", "pointer:move", "pointer:cancel", "pinch", "dwell",
                          "pointer:down"})
    EXPECT_GT(seen[tag], 0) << tag;
}

}  // namespace
}  // namespace core_wasm::hand_test
