// Seeded random frames and traces through the core's entry: no fault, every
// answer well formed, the slot's state always reads back and writes the same,
// lists stay bounded and cursors stay on the canvas.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core_wasm/hand/frame.hpp"
#include "core_wasm/base/reader.hpp"
#include "frame_helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

// A seed fixes the whole run: the draws share one engine, so adding, removing or reordering a draw
// shifts the values that follow it. The builders nest, with hand() drawing through coord() and
// stage() through calibration(), and they mix plausible input with malformed input so that a run
// reaches both the normal paths and the refusals.
class Random {
 public:
  explicit Random(std::uint32_t seed) : gen_(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  // The distribution's bounds are inclusive, hence n - 1: pick(6) gives 0 to 5. n must be at least
  // 1, or the range would be empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool chance(double p) { return uniform(0, 1) < p; }

  // A coordinate: mostly on the picture, sometimes far off it or extreme.
  double coord() {
    // The three special cases take one draw in ten each; the other seven tenths fall to the
    // default.
    switch (pick(10)) {
      case 0: return uniform(-5, 5);
      // 1e300 is itself finite, but its square exceeds the range of a double, so a distance
      // computed from it can turn infinite. That is what the all_finite checks look for.
      case 1: return pick(2) ? 1e300 : -1e300;
      // A continuous draw would hardly ever hit the exact edges, so they get a case of their own.
      case 2: return pick(2) ? 0.0 : 1.0;
      default: return uniform(0.1, 0.9);
    }
  }

  Json hand() {
    // Four of the twelve draws give malformed or scattered hands; the other eight give a coherent
    // one, often enough for hands to be followed from frame to frame.
    switch (pick(12)) {
      case 0: return "not a hand";
      case 1: return Json{{"landmarks", 5}};
      case 2: {  // a short hand
        Json lm = Json::array();
        // n is drawn once, in the loop's initialiser. pick(19) ends at 18, so the list stays below
        // the 21 points used in the next case and may be empty.
        for (int i = 0, n = pick(19); i < n; ++i) lm.push_back({coord(), coord()});
        return lm;
      }
      case 3: {  // scattered landmarks
        Json lm = Json::array();
        for (int i = 0; i < 21; ++i) lm.push_back({coord(), coord(), coord()});
        return Json{{"landmarks", lm}, {"handedness", pick(2) ? "Left" : "left"}, {"score", uniform(0, 1)}};
      }
      default: {
        Json h = hand_object(uniform(0.1, 0.9), uniform(0.1, 0.9), pick(2) ? "Left" : "Right", chance(0.3));
        // This puts one stray point, with two coordinates, into an otherwise coherent hand.
        if (chance(0.05)) h["landmarks"][9] = {coord(), coord()};
        return h;
      }
    }
  }

  Json tuning() {
    switch (pick(6)) {
      case 0: return nullptr;
      case 1: return parse(R"({"max_hands": 1, "hands": {"confirm_frames": 1}})");
      // The two thresholds are drawn independently, so close can lie above open, for example 1.2
      // against 0.4.
      case 2: return {{"pinch", {{"close", uniform(0, 1.5)}, {"open", uniform(0, 1.5)}}},
                      {"swipe", {{"return_ms", uniform(0, 3000)}}}, {"dwell", {{"hold_ms", uniform(300, 3000)}}},
                      {"lost_grace_ms", uniform(0, 1000)}, {"algorithm", pick(2) ? "v1" : "v2"}};
      case 3: return {{"relative", {{"px_per_palm", uniform(400, 4000)}, {"deadzone", uniform(0, 0.05)}}},
                      {"tilt", {{"range_x", uniform(0.1, 1.5)}}}, {"motion", {{"v0", uniform(0, 1)}}}};
      default: return Json::object();
    }
  }

  Json stage() {
    Json s = Json::object();
    if (chance(0.5)) s["camera"] = {{"box", {{"top", uniform(-1, 1)}, {"left", uniform(-1, 1)}}}, {"mirror", chance(0.5)}};
    const char* pointing[] = {"relative", "absolute", "Absolute"};
    // "Absolute" differs from a valid choice only in its capital letter; the settings tests expect
    // it to count as the default, relative.
    s["pointing"] = pointing[pick(3)];
    const char* click[] = {"pinch", "dwell", "both"};
    s["click"] = click[pick(3)];
    const char* steering[] = {"move", "tilt", "hybrid"};
    s["steering"] = steering[pick(3)];
    // The range reaches past both ends of the 0.3 to 3.0 that the settings tests expect a gain to
    // be limited to.
    if (chance(0.5)) s["gain"] = uniform(-1, 5);
    const char* by[] = {"face", "hand", "eyes"};
    s["presence_by"] = by[pick(3)];
    if (chance(0.6)) s["calibration"] = calibration();
    return s;
  }

  // One record in ten gets "at" 0, which makes the whole record read as none. The other members
  // come and go independently, so partial records are common, and their ranges overshoot: a top of
  // 0.5 with a bottom of 0.45 exceeds the 0.9 allowed for a pair.
  Json calibration() {
    Json c = {{"at", chance(0.9) ? uniform(1, 1e12) : 0.0}};
    if (chance(0.5)) c["face"] = {{"share", uniform(-0.2, 1.2)}};
    if (chance(0.5)) c["box"] = {{"top", uniform(0, 0.5)}, {"right", uniform(0, 0.5)}, {"bottom", uniform(0, 0.5)},
                                 {"left", uniform(0, 0.5)}};
    if (chance(0.5)) c["reach"] = {{"x", uniform(-1, 60)}, {"y", uniform(-1, 60)}};
    if (chance(0.5)) c["pinch"] = {{"close", uniform(0, 1)}, {"open", uniform(0, 1.3)}};
    if (chance(0.5)) c["tilt"] = {{"x0", uniform(-3, 3)}, {"y0", uniform(-3, 3)}, {"rx", uniform(0, 2)}, {"ry", uniform(0, 2)}};
    return c;
  }

 private:
  std::mt19937 gen_;
};

// Every number of a value is finite (non-finite ones must have become null).
bool all_finite(const Json& v) {
  // Only floating-point numbers can be infinite or NaN. Integers, strings, booleans and null reach
  // the final true, as does an empty list.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

// No pointer at all is a valid answer. The type check comes before the reads because get<double>()
// throws on a non-number, and its ASSERT leaves only this helper, not the calling test.
void check_on_canvas(const Json& p, double w, double h, const std::string& where) {
  if (p.is_null()) return;
  ASSERT_TRUE(p["x"].is_number() && p["y"].is_number()) << where << " " << p;
  EXPECT_GE(p["x"].get<double>(), 0.0) << where;
  EXPECT_LE(p["x"].get<double>(), w) << where;
  EXPECT_GE(p["y"].get<double>(), 0.0) << where;
  EXPECT_LE(p["y"].get<double>(), h) << where;
}

TEST_F(FrameTest, RandomFramesKeepEverySlotSound) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Random r(seed);
    // The clock restarts for each seed while the slots stay, so the second and third seeds also
    // meet slots whose last frame lies in the future.
    double now = 0;
    for (int i = 0; i < 300; ++i) {
      switch (r.pick(6)) {
        case 0: break;                         // the same time again
        case 1: now -= r.uniform(0, 500); break;  // backwards
        case 2: now += r.uniform(1000, 1e6); break;
        default: now += 33;
      }
      // Twenty slot numbers compete for sixteen places, so evictions happen throughout the run.
      const std::uint32_t s = static_cast<std::uint32_t>(r.pick(20));
      Json hands = Json::array();
      for (int k = 0, n = r.pick(6); k < n; ++k) hands.push_back(r.hand());
      // A slot is one screen: its canvas stays (some screens are odd).
      const double w = s % 7 == 3 ? 1.5 : s % 7 == 5 ? 0.0 : 1920;
      // Slots 3, 10 and 17 get 1.5 by 2.5, slots 5, 12 and 19 get an empty canvas. On the empty
      // one the inclusive bounds leave 0 as the only valid coordinate.
      const double h = s % 7 == 3 ? 2.5 : s % 7 == 5 ? 0.0 : 1080;
      Json f = {{"slot", s}, {"now", now}, {"hands", hands}, {"canvas", {{"width", w}, {"height", h}}},
                {"stage", r.stage()}, {"tuning", r.tuning()}, {"measure", r.chance(0.5)},
                {"face_on", r.chance(0.5)}, {"reset", r.chance(0.05)}, {"aspect", r.uniform(-1, 3)}};
      if (r.chance(0.2)) f["trial"] = r.calibration();
      if (r.chance(0.5)) f["max_hands"] = r.uniform(-2, 4);
      if (r.chance(0.7)) f["face"] = r.chance(0.8) ? Json{{"w", r.uniform(0, 0.5)}} : Json(nullptr);
      if (r.chance(0.3)) f["at"] = r.chance(0.9) ? now : r.uniform(-1e20, 1e20);
      if (r.chance(0.2)) f["steering"] = "tilt";

      auto out = call_op("hand.frame", f);
      if (!out) {
        // Only a landmark may fail, and then as its own text.
        EXPECT_EQ(out.error().rfind("a landmark", 0), 0u) << out.error();
        continue;
      }
      const Json& a = *out;
      const std::string where = "frame " + std::to_string(i);
      EXPECT_TRUE(all_finite(a)) << where << " " << a;
      check_on_canvas(a["pointer"], w, h, where);
      for (const auto& p : a["pointers"]) check_on_canvas(p, w, h, where);
      EXPECT_LE(a["pointers"].size(), 4u);

      const calibration::FrameSlot* held_slot = slot(s);
      // An answered frame must have left its slot held; the lines below dereference this pointer.
      ASSERT_NE(held_slot, nullptr) << where;
      Json state = reader::write(held_slot->stepper);
      EXPECT_TRUE(all_finite(state)) << where;
      auto back = reader::read_result([&] { return reader::read<hand::HandStepper>(state); });
      ASSERT_TRUE(back.ok()) << where << ": " << back.error();
      // The comparison is between the two written forms, so a field that is written but not read
      // back shows up as a difference.
      EXPECT_EQ(reader::write(*back), state) << where;
      EXPECT_LE(held_slot->stepper.tracks.size(), 16u) << where;
      EXPECT_LE(held_slot->stepper.memory.size(), 16u) << where;
      for (const auto& t : held_slot->stepper.tracks) {
        EXPECT_LE(t.swipes.trail.size(), hand::max_trail) << where;
        EXPECT_LE(t.pinch.trail.size(), hand::max_trail) << where;
        EXPECT_LE(t.pinch2.hist.size(), hand::max_trail) << where;
      }
      if (held_slot->presence) EXPECT_TRUE(all_finite(reader::write(*held_slot->presence)));
      // Forgetting comes last because held_slot points into the slot memory and must not be used
      // afterwards.
      if (r.chance(0.03)) answer("hand.forget", {{"slot", s}});
    }
    EXPECT_LE(held(), calibration::FrameSlots::capacity);
  }
}

TEST(RandomTraces, FittingNeverFaults) {
  Random r(7);
  for (int i = 0; i < 300; ++i) {
    // n can be 0, which hands the fits empty traces.
    const int n = r.pick(40);
    Json points = Json::array(), palms = Json::array(), shares = Json::array(), xs = Json::array(),
         ys = Json::array(), gaps = Json::array();
    for (int k = 0; k < n; ++k) {
      points.push_back({r.coord(), r.coord()});
      palms.push_back(r.chance(0.1) ? r.coord() : r.uniform(0, 0.2));
      shares.push_back(r.uniform(-0.5, 1.5));
      xs.push_back(r.coord());
      // One entry in ten is a string, so xs and ys keep equal lengths while some pairs have no
      // usable number.
      ys.push_back(r.chance(0.1) ? Json("x") : Json(r.coord()));
      gaps.push_back(r.chance(0.1) ? r.coord() : r.uniform(-0.2, 1.5));
    }
    for (auto [op, in] : {std::pair<const char*, Json>{"calibration.box", {{"points", points}, {"palms", palms},
                                                                            {"aspect", r.uniform(-1, 3)}}},
                          {"calibration.face", {{"shares", shares}}},
                          {"calibration.tilt", {{"xs", xs}, {"ys", ys}}},
                          {"calibration.pinch", {{"gaps", gaps}}}}) {
      Json a = answer(op, in);
      EXPECT_TRUE(all_finite(a)) << op << " " << a;
    }
    Json box = answer("calibration.box", {{"points", points}, {"palms", palms}});
    // An answer that is not an object is accepted; it carries no margins to check.
    if (box.is_object()) {
      for (const auto& m : box["box"]) {
        EXPECT_GE(m.get<double>(), 0.0);
        EXPECT_LE(m.get<double>(), 0.9);
      }
    }
  }
}

}  // namespace
}  // namespace core_wasm::calibration_test
