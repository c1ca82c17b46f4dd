// A stage's hand settings and the stored calibration, read leniently.

#include <gtest/gtest.h>

#include "core_wasm/hand/calibration.hpp"
#include "helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

using calibration::CalibrationRecord;
using calibration::PresenceSource;
using calibration::read_calibration;
using calibration::settings_from_calibration;

// The box of a settings record as [top, right, bottom, left].
std::array<double, 4> box_of(const hand::ActiveBox& b) { return {b.top, b.right, b.bottom, b.left}; }

// The aspect is left out because it comes from the caller's argument and not from the stage. The
// numbers are compared exactly: a default must arrive as the constant, not as a computed
// neighbour.
void expect_defaults(const calibration::StageHands& s) {
  EXPECT_EQ(box_of(s.settings.box), (std::array<double, 4>{0.3, 0.2, 0.02, 0.2}));
  EXPECT_TRUE(s.settings.mirror);
  EXPECT_EQ(s.settings.pointing, hand::Pointing::relative);
  EXPECT_EQ(s.settings.click, hand::Click::pinch);
  EXPECT_TRUE(s.settings.swipe);
  EXPECT_EQ(s.settings.gain, 1.0);
  EXPECT_EQ(s.settings.steering, hand::Steering::move);
  EXPECT_EQ(s.presence_by, PresenceSource::unset);
  EXPECT_FALSE(s.calibration);
}

// The texts are valid JSON of the wrong kind, plus an object without members; both must end in the
// same defaults. The aspect of 1.5 passes through even then.
TEST(StageSettings, AStageThatIsNoObjectGivesEveryDefault) {
  for (const char* stage : {"null", "\"stage\"", "[1, 2]", "{}", "5"}) {
    SCOPED_TRACE(stage);
    auto s = settings_from_calibration(parse(stage), 1.5);
    expect_defaults(s);
    EXPECT_EQ(s.settings.aspect, 1.5);
  }
  // An aspect of zero or below is replaced by 1.0.
  EXPECT_EQ(settings_from_calibration(nullptr, 0.0).settings.aspect, 1.0);
  EXPECT_EQ(settings_from_calibration(nullptr, -2.0).settings.aspect, 1.0);
}

TEST(StageSettings, WorkedExample) {
  auto s = settings_from_calibration(parse(R"({
      "camera": {"box": {"top": 0.25, "bottom": 0.05, "left": 0.1, "right": 0.15}, "mirror": false},
      "pointing": "absolute", "click": "both", "gain": 5, "steering": "tilt", "presence_by": "face",
      "calibration": {"at": 1700000000000, "version": 1, "face": {"share": 0.12},
                      "pinch": {"close": 0.25, "open": 0.27}}})"),
                                     16.0 / 9.0);
  // The stage names its margins in another order than box_of returns them, so right, 0.15, comes
  // second and left, 0.1, last.
  EXPECT_EQ(box_of(s.settings.box), (std::array<double, 4>{0.25, 0.15, 0.05, 0.1}));
  EXPECT_FALSE(s.settings.mirror);
  EXPECT_EQ(s.settings.pointing, hand::Pointing::absolute);
  EXPECT_EQ(s.settings.click, hand::Click::both);
  EXPECT_TRUE(s.settings.swipe);
  // The stage asks for 5 and gets the upper limit.
  EXPECT_EQ(s.settings.gain, 3.0);
  EXPECT_EQ(s.settings.steering, hand::Steering::tilt);
  EXPECT_EQ(s.presence_by, PresenceSource::face);
  ASSERT_TRUE(s.calibration);
  // Without a min_face of its own the record takes 0.7 of the share: 0.12 * 0.7 = 0.084. The
  // product is rounded, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(*s.calibration->min_face, 0.084);
  // An open threshold of 0.27 lies closer than 0.05 to the close threshold of 0.25, so it is
  // raised to 0.3.
  EXPECT_EQ(s.calibration->pinch, (std::array<double, 2>{0.25, 0.3}));
  EXPECT_FALSE(s.calibration->box);
  EXPECT_FALSE(s.calibration->reach);
  EXPECT_FALSE(s.calibration->tilt);
}

// Opposite margins are judged as a pair. When top and bottom add up to more than 0.9 both fall
// back to 0.3 and 0.02, while left and right keep their values, as the first row shows with 0.5 +
// 0.5. A single margin that is missing or no number takes its own default before the sum is
// formed.
TEST(StageSettings, MarginPairs) {
  struct Case {
    const char* box;
    std::array<double, 4> want;  // top, right, bottom, left
  };
  const Case cases[] = {
      {R"({"top": 0.5, "bottom": 0.5, "left": 0.1, "right": 0.1})", {0.3, 0.1, 0.02, 0.1}},  // sum 1.0
      {R"({"top": 2})", {0.3, 0.2, 0.02, 0.2}},      // 0.9 + 0.02 is too much: both defaults
      {R"({"top": -0.2})", {0.0, 0.2, 0.02, 0.2}},   // raised to 0
      {R"({"top": 0.6, "bottom": 0.3})", {0.6, 0.2, 0.3, 0.2}},  // exactly 0.9 is used
      {R"({"left": 0.45, "right": 0.45})", {0.3, 0.45, 0.02, 0.45}},
      {R"({"left": "0.1", "right": null})", {0.3, 0.2, 0.02, 0.2}},
  };
  for (const auto& c : cases) {
    Json stage = {{"camera", {{"box", parse(c.box)}}}};
    EXPECT_EQ(box_of(settings_from_calibration(stage, 1).settings.box), c.want) << c.box;
  }
  // A camera or box of the wrong type counts as missing.
  EXPECT_EQ(box_of(settings_from_calibration(parse(R"({"camera": {"box": [0.1, 0.1]}})"), 1).settings.box),
            (std::array<double, 4>{0.3, 0.2, 0.02, 0.2}));
  // The mirror flag stands beside the camera here, not inside it, so it has no effect and the
  // default of true remains.
  EXPECT_TRUE(settings_from_calibration(parse(R"({"camera": [1], "mirror": false})"), 1).settings.mirror);
}

// The choices are case sensitive and an unknown word is no error: four capitalised values leave
// exactly the defaults.
TEST(StageSettings, ChoicesMatchExactly) {
  auto s = settings_from_calibration(
      parse(R"({"pointing": "Absolute", "click": "Both", "steering": "Hybrid", "presence_by": "Face"})"), 1);
  expect_defaults(s);
  s = settings_from_calibration(parse(R"({"click": "dwell", "steering": "hybrid", "presence_by": "hand"})"), 1);
  EXPECT_EQ(s.settings.click, hand::Click::dwell);
  EXPECT_EQ(s.settings.steering, hand::Steering::hybrid);
  EXPECT_EQ(s.presence_by, PresenceSource::hand);
}

// A number outside 0.3 to 3.0 is limited to the nearer end, whereas a string such as "2" is not
// converted and gives 1.0. Swipe is switched off by a literal false alone; 0 and null leave it on.
TEST(StageSettings, GainAndSwipe) {
  struct Case {
    const char* stage;
    double gain;
    bool swipe;
  };
  const Case cases[] = {
      {R"({"gain": 10})", 3.0, true},        {R"({"gain": 0})", 0.3, true},
      {R"({"gain": "2"})", 1.0, true},       {R"({"gain": 1.7, "swipe": false})", 1.7, false},
      {R"({"swipe": 0})", 1.0, true},        {R"({"gain": -1e300, "swipe": null})", 0.3, true},
  };
  for (const auto& c : cases) {
    auto s = settings_from_calibration(parse(c.stage), 1);
    EXPECT_EQ(s.settings.gain, c.gain) << c.stage;
    EXPECT_EQ(s.settings.swipe, c.swipe) << c.stage;
  }
}

// A record needs a numeric "at" above 0. A numeric version above 1 rejects it, even 1.0000001,
// while a version of -3 or one given as a string does not.
TEST(CalibrationRecordReading, WhenTheWholeRecordIsNone) {
  for (const char* value : {"null", "[]", "\"x\"", "{}", R"({"at": 0})", R"({"at": -5})", R"({"at": "1"})",
                            R"({"at": 1, "version": 2})", R"({"at": 1, "version": 1.0000001})"})
    EXPECT_FALSE(read_calibration(parse(value))) << value;
  for (const char* value : {R"({"at": 1})", R"({"at": 1, "version": "2"})", R"({"at": 1, "version": 1})",
                            R"({"at": 0.5, "version": -3})"})
    EXPECT_TRUE(read_calibration(parse(value))) << value;
  // A stage without a calibration member has no record; one whose member does not read has none too.
  EXPECT_FALSE(settings_from_calibration(parse(R"({"gain": 1})"), 1).calibration);
  // A record that does not read leaves the field empty; it does not make the stage fail.
  EXPECT_FALSE(settings_from_calibration(parse(R"({"calibration": {"version": 2, "at": 5}})"), 1).calibration);
}

// Each member test needs a record that reads as a whole, so a valid "at" is added here. EXPECT is
// used because ASSERT cannot stand in a function that returns a value; on failure an empty record
// goes back.
CalibrationRecord record(const char* members) {
  Json v = parse(members);
  v["at"] = 1700000000000;
  auto r = read_calibration(v);
  EXPECT_TRUE(r) << members;
  return r ? *r : CalibrationRecord{};
}

// The share must lie strictly between 0 and 1, and min_face alone is not enough. The result is
// kept within 0.02 and 0.6: a share of 0.01 gives 0.007, which is raised to 0.02, and a given
// min_face of 0.9 is lowered to 0.6.
TEST(CalibrationRecordReading, FaceShare) {
  EXPECT_DOUBLE_EQ(*record(R"({"face": {"share": 0.5}})").min_face, 0.35);
  EXPECT_EQ(*record(R"({"face": {"share": 0.01}})").min_face, 0.02);
  EXPECT_EQ(*record(R"({"face": {"share": 0.5, "min_face": 0.9}})").min_face, 0.6);
  EXPECT_EQ(*record(R"({"face": {"share": 0.5, "min_face": 0.0}})").min_face, 0.02);
  EXPECT_EQ(*record(R"({"face": {"share": 0.5, "min_face": 0.25}})").min_face, 0.25);
  for (const char* bad : {R"({"face": {"share": 1.0}})", R"({"face": {"share": 0}})", R"({"face": {"min_face": 0.2}})",
                          R"({"face": 0.2})", R"({"face": {"share": "0.2"}})"})
    EXPECT_FALSE(record(bad).min_face) << bad;
}

// The stored box is stricter than the camera box of a stage: a missing or negative margin drops it
// whole instead of being repaired. The second bad row fails on its pair, 0.5 + 0.41 = 0.91.
TEST(CalibrationRecordReading, Box) {
  auto r = record(R"({"box": {"top": 0.1, "right": 0.2, "bottom": 0.3, "left": 0.4}})");
  ASSERT_TRUE(r.box);
  EXPECT_EQ(box_of(*r.box), (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));
  for (const char* bad : {
           R"({"box": {"top": 0.95, "right": 0, "bottom": 0, "left": 0}})",
           R"({"box": {"top": 0.5, "right": 0, "bottom": 0.41, "left": 0}})",
           R"({"box": {"top": 0.1, "right": 0.1, "bottom": 0.1}})",
           R"({"box": {"top": -0.01, "right": 0, "bottom": 0, "left": 0}})",
           R"({"box": [0.1, 0.1, 0.1, 0.1]})",
       })
    EXPECT_FALSE(record(bad).box) << bad;
  // An invalid member leaves the others standing.
  auto mixed = record(R"({"box": {"top": 0.95}, "reach": {"x": 3, "y": 2}})");
  EXPECT_FALSE(mixed.box);
  EXPECT_EQ(mixed.reach, (std::array<double, 2>{3, 2}));
}

// Both axes are required. A value above 40 is capped, but one that is too small, here 0.2, drops
// the pair.
TEST(CalibrationRecordReading, Reach) {
  EXPECT_FALSE(record(R"({"reach": {"x": 0.2, "y": 5}})").reach);
  EXPECT_EQ(record(R"({"reach": {"x": 50, "y": 5}})").reach, (std::array<double, 2>{40, 5}));
  EXPECT_FALSE(record(R"({"reach": {"x": 2}})").reach);
}

TEST(CalibrationRecordReading, Pinch) {
  EXPECT_EQ(record(R"({"pinch": {"close": 0.3, "open": 0.32}})").pinch, (std::array<double, 2>{0.3, 0.35}));
  EXPECT_FALSE(record(R"({"pinch": {"close": 0.05, "open": 0.5}})").pinch);
  EXPECT_EQ(record(R"({"pinch": {"close": 0.95, "open": 1.1}})").pinch, (std::array<double, 2>{0.9, 1.1}));
  // The cap on close comes before the minimum gap: 1.18 becomes 0.9, and 1.2 is then far enough
  // away. In the other order open would have been raised to 1.23.
  EXPECT_EQ(record(R"({"pinch": {"close": 1.18, "open": 1.2}})").pinch, (std::array<double, 2>{0.9, 1.2}));
  EXPECT_FALSE(record(R"({"pinch": {"close": 0.4, "open": 0.4}})").pinch);
  EXPECT_FALSE(record(R"({"pinch": {"close": 0.4, "open": 1.25}})").pinch);
}

// A range of 0.05 drops the member while 0.07 is raised to 0.1. Centres are limited to -1.5 and
// 1.5 and ranges to at most 1.5, so a centre of 3 and a range of 2 both become 1.5.
TEST(CalibrationRecordReading, Tilt) {
  EXPECT_FALSE(record(R"({"tilt": {"x0": 0, "y0": 0, "rx": 0.05, "ry": 0.3}})").tilt);
  EXPECT_EQ(record(R"({"tilt": {"x0": 0, "y0": 0, "rx": 0.07, "ry": 0.3}})").tilt,
            (std::array<double, 4>{0, 0, 0.1, 0.3}));
  EXPECT_EQ(record(R"({"tilt": {"x0": 3, "y0": -2, "rx": 2, "ry": 0.3}})").tilt,
            (std::array<double, 4>{1.5, -1.5, 1.5, 0.3}));
  EXPECT_FALSE(record(R"({"tilt": {"x0": 0, "rx": 0.3, "ry": 0.3}})").tilt);
}

}  // namespace
}  // namespace core_wasm::calibration_test
