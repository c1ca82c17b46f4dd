// "hand.frame": reading its input, the settings and calibration it applies,
// presence, measurement and the answer, through the core's entry.

#include <gtest/gtest.h>

#include <cmath>

#include "core_wasm/hand/frame.hpp"
#include "core_wasm/base/reader.hpp"
#include "frame_helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

using calibration::FrameInput;
using calibration::setup_frame;

// Reads the input directly instead of through the core's entry, so tests can look at its members
// and hand it to setup_frame without an operation running.
FrameInput input(const Json& v) { return reader::read<FrameInput>(v); }

// ---------------------------------------------------------------- reading the input

TEST_F(FrameTest, RefusesInputThatDoesNotRead) {
  struct Case {
    Json input;
    const char* text;
  };
  // The texts tell a wrong kind from a value out of range: 4294967296 is one past the largest u32,
  // while 3.0 is refused as a float although it is whole. The array form has a lower and an upper
  // length: 2 elements are too few, and 16 are one more than the 15 members.
  const Case cases[] = {
      {frame(0, 0), ""},
      {parse(R"({"slot": 4294967296, "now": 0, "canvas": [1, 1]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {parse(R"({"slot": 3.0, "now": 0, "canvas": [1, 1]})"), "invalid type: floating point `3.0`, expected u32"},
      {parse(R"({"slot": -1, "now": 0, "canvas": [1, 1]})"), "invalid value: integer `-1`, expected u32"},
      {parse(R"({"slot": 3, "now": "1000", "canvas": [1, 1]})"), "invalid type: string \"1000\", expected f64"},
      {parse(R"({"now": 0, "canvas": [1, 1]})"), "missing field `slot`"},
      {parse(R"({"slot": 3, "canvas": [1, 1]})"), "missing field `now`"},
      {parse(R"({"slot": 3, "now": 0})"), "missing field `canvas`"},
      {parse(R"({"slot": 3, "now": 0, "canvas": {"width": 5}})"), "missing field `height`"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "at": "5"})"), "invalid type: string \"5\", expected f64"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "aspect": true})"),
       "invalid type: boolean `true`, expected f64"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "max_hands": "2"})"),
       "invalid type: string \"2\", expected f64"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "face_on": null})"), "invalid type: null, expected a boolean"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "reset": 1})"), "invalid type: integer `1`, expected a boolean"},
      {parse(R"({"slot": 3, "now": 0, "canvas": [1, 1], "measure": "yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {parse(R"([7, 1000])"), "invalid length 2, expected struct FrameInput with 15 elements"},
      {parse(R"([7, 1000, null, null, [1, 1], null, null, null, null, null, null, false, false, false, null, 1])"),
       "invalid length 16, expected fewer elements in array"},
      {parse(R"("frame")"), "invalid type: string \"frame\", expected struct FrameInput"},
      {parse(R"(null)"), "invalid type: null, expected struct FrameInput"},
  };
  for (const auto& c : cases) {
    // A case without a text is not sent. A frame that reads would create its slot and upset the
    // count after the loop.
    if (*c.text == 0) continue;
    // The comparison is exact, so the reader's wording and the operation's name in front of it are
    // both part of what callers may rely on.
    EXPECT_EQ(refusal("hand.frame", c.input), std::string("hand.frame: invalid input: ") + c.text) << c.input;
  }
  // A refused input must leave no slot behind, so reading has to be finished before the slot
  // memory is touched.
  EXPECT_EQ(held(), 0u);
}

// JSON text has no way to write NaN or infinity, so the values are put into the Json directly.
// Only the start of the message is compared: rfind with position 0 can match nowhere but at the
// beginning.
TEST_F(FrameTest, RefusesATimeThatIsNoFiniteNumber) {
  // Only a caller in the process can hand over such a value; it must not reach the tracker.
  for (double now : {std::nan(""), HUGE_VAL})
    EXPECT_EQ(refusal("hand.frame", frame(1, now)).rfind("hand.frame: invalid input: invalid value: ", 0), 0u);
  EXPECT_EQ(held(), 0u);
}

// Elements are matched by position. Five reach as far as the canvas, the last member that must be
// given, so the rest may be left off. The canvas itself reads as an object or as a pair.
TEST_F(FrameTest, ReadsTheArrayForm) {
  Json a = answer("hand.frame", parse(R"([7, 1000, null, null, {"width": 1920, "height": 1080}])"));
  EXPECT_EQ(a["seeing"], false);
  EXPECT_NE(slot(7), nullptr);
  // Later positions may be given too: face_on true, face null.
  a = answer("hand.frame", parse(R"([7, 1100, 1100, [], [1920, 1080], 1.5, null, null, null, 1, null, true])"));
  // face_on is the twelfth element and is false by default, so a reader that shifted its positions
  // by one would fail here.
  EXPECT_EQ(a["visitor"]["face_on"], true);
}

// The two cases must stay apart after reading because they act differently: a null face is a frame
// in which no face was found and steps the presence, while a missing member leaves the presence as
// it was.
TEST_F(FrameTest, FaceNullAndFaceMissingDiffer) {
  EXPECT_FALSE(input(frame(1, 0)).face);
  auto with_null = input(frame(1, 0, Json::array(), {{"face", nullptr}}));
  ASSERT_TRUE(with_null.face);
  EXPECT_TRUE(with_null.face->is_null());
}

// ---------------------------------------------------------------- settings of a frame

TEST(FrameSetup, AspectFallsBackToOne) {
  // Zero, a negative number and null all count as no usable aspect. X coordinates are multiplied
  // by the aspect, so a zero let through would flatten the hand.
  for (Json aspect : {Json(0), Json(-1.5), Json(nullptr)}) {
    auto s = setup_frame(input(frame(1, 0, Json::array(), {{"aspect", aspect}})));
    EXPECT_EQ(s.aspect, 1.0) << aspect;
    // The aspect is held twice, in the setup and in the settings within it, and both must carry
    // the corrected value.
    EXPECT_EQ(s.settings.aspect, 1.0) << aspect;
  }
  EXPECT_EQ(setup_frame(input(frame(1, 0))).aspect, 1.0);
  EXPECT_EQ(setup_frame(input(frame(1, 0, Json::array(), {{"aspect", 1.5}}))).settings.aspect, 1.5);
}

// The wish is rounded and then held between 1 and the tuning's own count, which is 2 by default.
// So 1.5 gives 2 but 1.4999 gives 1, 0.4 rounds to 0 and is raised to 1, and a wish of 2 under a
// tuning of 1 stays 1.
TEST(FrameSetup, HandCountCanBeLoweredNeverRaised) {
  struct Case {
    Json max_hands;
    Json tuning;
    double want;
  };
  const Case cases[] = {
      {0.4, nullptr, 1.0}, {1.5, nullptr, 2.0}, {7, nullptr, 2.0},   {-3, nullptr, 1.0},
      {nullptr, nullptr, 2.0}, {2, parse(R"({"max_hands": 1})"), 1.0}, {1.4999, nullptr, 1.0},
  };
  for (const auto& c : cases) {
    Json extra = {{"tuning", c.tuning}};
    // A null in the table means that the member is left out of the frame, not sent as null.
    if (!c.max_hands.is_null()) extra["max_hands"] = c.max_hands;
    EXPECT_EQ(setup_frame(input(frame(1, 0, Json::array(), extra))).tuning.max_hands, c.want) << extra;
  }
}

// A pinch has to open at a wider gap than it closes at, or it would flicker. Closing at 0.6 lies
// above the default opening of 0.5, so the opening is moved up to 0.75.
TEST(FrameSetup, TuningIsReadWithItsLimitsAndPinchFix) {
  auto s = setup_frame(input(frame(1, 0, Json::array(), {{"tuning", parse(R"({"pinch": {"close": 0.6}})")}})));
  EXPECT_EQ(s.tuning.pinch.close, 0.6);
  EXPECT_EQ(s.tuning.pinch.open, 0.75);
  s = setup_frame(input(frame(1, 0, Json::array(), {{"tuning", parse(R"({"pinch": {"close": 0.95}})")}})));
  // A value beyond its limit falls back to the default of 0.3; it is not cut to the nearest limit.
  EXPECT_EQ(s.tuning.pinch.close, 0.3);
  // A tuning that is no object gives the defaults.
  s = setup_frame(input(frame(1, 0, Json::array(), {{"tuning", parse(R"([1, 2])")}})));
  EXPECT_EQ(s.tuning, hand::HandTuning{});
}

// Works on a copy of `more`, so one stage can be used for several cases; a calibration already in
// it is replaced.
Json stage_with(const Json& calibration, const Json& more = Json::object()) {
  Json stage = more;
  stage["calibration"] = calibration;
  return stage;
}

// The numbers within each group differ, so two members swapped on the way from the record to the
// tuning or the box would show.
TEST(FrameSetup, RecordGoesIntoTheTuningAndSettings) {
  Json cal = parse(R"({"at": 5, "pinch": {"close": 0.2, "open": 0.4},
                       "tilt": {"x0": 0.1, "y0": -0.2, "rx": 0.3, "ry": 0.4},
                       "box": {"top": 0.1, "right": 0.15, "bottom": 0.2, "left": 0.25},
                       "face": {"share": 0.2, "min_face": 0.15}})");
  auto s = setup_frame(input(frame(1, 0, Json::array(), {{"stage", stage_with(cal)}})));
  EXPECT_EQ(s.tuning.pinch.close, 0.2);
  EXPECT_EQ(s.tuning.pinch.open, 0.4);
  EXPECT_EQ(s.tuning.tilt.neutral_x, 0.1);
  EXPECT_EQ(s.tuning.tilt.neutral_y, -0.2);
  EXPECT_EQ(s.tuning.tilt.range_x, 0.3);
  EXPECT_EQ(s.tuning.tilt.range_y, 0.4);
  EXPECT_EQ(s.settings.box, (hand::ActiveBox{0.1, 0.15, 0.2, 0.25}));
  // The record's min_face goes before its share. Derived from the share of 0.2, the threshold
  // would come out different from 0.15.
  EXPECT_EQ(s.min_face, 0.15);
  // A record overrides the tuning's own pinch.
  s = setup_frame(input(
      frame(1, 0, Json::array(), {{"stage", stage_with(cal)}, {"tuning", parse(R"({"pinch": {"close": 0.5}})")}})));
  EXPECT_EQ(s.tuning.pinch.close, 0.2);
}

TEST(FrameSetup, GainFromReach) {
  struct Case {
    const char* reach;
    const char* pointing;
    Json tuning;
    double gain;
  };
  const Case cases[] = {
      {R"({"x": 1, "y": 1})", "relative", nullptr, 0.547},   // max(1280, 720) / 1800 / 1.3
      {R"({"x": 4, "y": 3})", "relative", nullptr, 0.3},     // 480 / 1800 / 1.3 = 0.205, raised
      {R"({"x": 1, "y": 1})", "absolute", nullptr, 1.7},     // the stage's gain stands
      {R"({"x": 1.6, "y": 40})", "relative", parse(R"({"relative": {"px_per_palm": 400}})"), 2.308},
      {R"({"x": 0.3, "y": 0.3})", "relative", parse(R"({"relative": {"px_per_palm": 400}})"), 2.462},
  };
  for (const auto& c : cases) {
    // The stage brings a gain of 1.7 in all cases, so any other result shows that the reach has
    // replaced it.
    Json stage = stage_with({{"at", 1}, {"reach", parse(c.reach)}}, {{"pointing", c.pointing}, {"gain", 1.7}});
    auto s = setup_frame(input(frame(1, 0, Json::array(), {{"stage", stage}, {"tuning", c.tuning}})));
    EXPECT_EQ(s.settings.gain, c.gain) << c.reach << " " << c.pointing;
  }
}

// The override is matched exactly, including case. "Tilt" is not known and leaves the stage's
// "hybrid" in force; a number is ignored too, and without a stage the default "move" remains.
TEST_F(FrameTest, SteeringOverride) {
  Json stage = {{"steering", "hybrid"}};
  EXPECT_EQ(answer("hand.frame", frame(1, 0, {}, {{"stage", stage}, {"steering", "Tilt"}}))["applied"]["steering"],
            "hybrid");
  EXPECT_EQ(answer("hand.frame", frame(1, 0, {}, {{"stage", stage}, {"steering", "tilt"}}))["applied"]["steering"],
            "tilt");
  EXPECT_EQ(answer("hand.frame", frame(1, 0, {}, {{"steering", 2}}))["applied"]["steering"], "move");
}

// A trial takes the place of the whole record and is not merged with it member by member. Even an
// empty one brings back the defaults 0.3, 0.5 and 0.1, while a null trial counts as none.
TEST_F(FrameTest, TrialReplacesTheStagesCalibration) {
  Json stage = stage_with(parse(R"({"at": 5, "pinch": {"close": 0.2, "open": 0.4}, "face": {"share": 0.3}})"));
  Json applied = answer("hand.frame", frame(1, 0, {}, {{"stage", stage}, {"trial", Json::object()}}))["applied"];
  EXPECT_EQ(applied["close"], 0.3);
  EXPECT_EQ(applied["open"], 0.5);
  EXPECT_EQ(applied["min_face"], 0.1);
  applied = answer("hand.frame", frame(1, 0, {}, {{"stage", stage}, {"trial", nullptr}}))["applied"];
  EXPECT_EQ(applied["close"], 0.2);
  EXPECT_EQ(applied["open"], 0.4);
  // This record has a share but no min_face, so the threshold is worked out from the share: 0.3 ×
  // 0.7 = 0.21.
  EXPECT_DOUBLE_EQ(applied["min_face"].get<double>(), 0.21);
  Json trial = parse(R"({"at": 9, "pinch": {"close": 0.35, "open": 0.6}})");
  applied = answer("hand.frame", frame(1, 0, {}, {{"stage", stage}, {"trial", trial}}))["applied"];
  EXPECT_EQ(applied["close"], 0.35);
  EXPECT_EQ(applied["min_face"], 0.1);  // the trial has no face member
}

// The whole text is compared, so a member added, dropped or renamed, or a number that turns from
// 1.0 into 1, fails here. The values under "applied" are the defaults other tests count on.
TEST_F(FrameTest, AnswerOfAnEmptyFrame) {
  Json a = answer("hand.frame", frame(3, 1000));
  EXPECT_EQ(text(a),
            R"({"applied":{"box":{"bottom":0.02,"left":0.2,"right":0.2,"top":0.3},"close":0.3,"gain":1.0,)"
            R"("min_face":0.1,"open":0.5,"steering":"move"},"events":[],"measure":null,)"
            R"("pinch":{"closing":0.0,"pinched":false},"pointer":null,"pointers":[],"seeing":false,)"
            R"("visitor":{"face_near":false,"face_on":false,"present":false}})");
}

// ---------------------------------------------------------------- hands

TEST_F(FrameTest, LooksAtTheFirstFourElementsOnly) {
  // Reading this hand would refuse the whole call, as its landmark has a text for x. At positions
  // 4 and 5 it shows that those elements are not even read. The two texts in front are skipped but
  // still use up two of the four places.
  Json broken = Json::array({Json::array({"a", 1})});
  Json hands = Json::array({"x", "y", hand_landmarks(0.3, 0.5), hand_object(0.7, 0.5), broken, broken});
  // The mirror is switched off so that x comes back as it was put in, not as 1 − x.
  Json a = answer("hand.frame", frame(1, 0, hands, {{"measure", true}, {"stage", {{"camera", {{"mirror", false}}}}}}));
  ASSERT_TRUE(a["measure"].is_object()) << a;
  // The measured centre is a weighted mean of wrist and knuckles, not the middle knuckle alone.
  // For this hand it lies 0.11 / 8 = 0.014 to the right, at 0.314, hence the tolerance.
  EXPECT_NEAR(a["measure"]["x"].get<double>(), 0.3, 0.02);  // element 2 is the first hand read
}

TEST_F(FrameTest, AnUnreadableLandmarkEndsTheCallBeforeTheLock) {
  // Track a hand for a few frames, then send a broken one: the slot stays as it was.
  for (int i = 0; i < 5; ++i) answer("hand.frame", frame(1, i * 33.0, Json::array({hand_object(0.5, 0.5)})));
  // The stepper is written out to compare its content by value; the pointer from slot() would show
  // the changed state on both sides.
  Json before = reader::write(slot(1)->stepper);
  struct Case {
    Json hands;
    const char* text;
  };
  // In the first case a good hand precedes the broken one, so stepping hands while still reading
  // them would already have changed the slot.
  const Case cases[] = {
      {Json::array({hand_object(0.5, 0.5), Json::array({Json::array({"a", 1})})}), "a landmark needs x"},
      {Json::array({Json{{"landmarks", Json::array({Json::array({0.5})})}}}), "a landmark needs y"},
      {Json::array({Json{{"landmarks", Json::array({Json{{"x", 1}}})}}}), "a landmark: missing field `y`"},
  };
  // These texts come without the "invalid input" prefix: the input itself has been read, and the
  // refusal arises when its hands are turned into landmarks.
  for (const auto& c : cases) EXPECT_EQ(refusal("hand.frame", frame(1, 200, c.hands)), c.text) << c.hands;
  EXPECT_EQ(reader::write(slot(1)->stepper), before);
  // A hand element {"landmarks": "none"} is skipped; so is a number.
  EXPECT_TRUE(call_op("hand.frame", frame(1, 233, Json::array({Json{{"landmarks", "none"}}, 5}))).ok());
}

// ---------------------------------------------------------------- measure

TEST_F(FrameTest, MeasureOfTheFirstHand) {
  // Aspect 2, mirrored: X = (1 − x) × 2.
  Json lm = Json::array();
  // All 21 points must be there, but only those set below enter the expected values.
  for (int i = 0; i < 21; ++i) lm.push_back({0.5, 0.5, 0.0});
  lm[0] = {0.5, 0.6, 0.0};
  // Two numbers are enough for a landmark; the depth may be left out.
  lm[4] = {0.4, 0.45};
  lm[5] = {0.45, 0.5, 0.0};
  lm[8] = {0.45, 0.4, 0.0};
  lm[9] = {0.52, 0.5, -0.05};
  lm[13] = {0.55, 0.5, 0.0};
  lm[17] = {0.6, 0.52, 0.0};
  Json a = answer("hand.frame", frame(1, 0, Json::array({lm}), {{"measure", true}, {"aspect", 2.0}}));
  const Json& m = a["measure"];
  ASSERT_TRUE(m.is_object()) << a;
  // Multiplying by the aspect puts x into units of the picture height like y, so that lengths are
  // the same in both directions.
  auto X = [&](int i) { return (1 - lm[i][0].get<double>()) * 2; };
  auto Y = [&](int i) { return lm[i][1].get<double>(); };
  // The weights 1, 1, 2, 2 and 2 add up to 8. Here X is 7.42 / 8 = 0.9275, which divided by the
  // aspect gives 0.464 as a share of the width.
  const double cx = (X(0) + X(5) + 2 * X(9) + 2 * X(13) + 2 * X(17)) / 8;
  const double cy = (Y(0) + Y(5) + 2 * Y(9) + 2 * Y(13) + 2 * Y(17)) / 8;
  // The larger of two lengths is taken, so a hand tipped towards the camera does not shrink to
  // nothing. Here wrist to middle knuckle is 0.108 and the knuckle row 1.25 × 0.301 = 0.376, so
  // the row decides.
  const double palm = std::max(std::hypot(X(9) - X(0), Y(9) - Y(0)), 1.25 * std::hypot(X(17) - X(5), Y(17) - Y(5)));
  const double gap = std::hypot(X(4) - X(8), Y(4) - Y(8));
  // Twice the area of the triangle of wrist, index and little knuckle, over the palm squared:
  // 0.028 / 0.141 = 0.198. It nears 0 when the hand is seen edge-on.
  const double facing =
      std::abs((X(5) - X(0)) * (Y(17) - Y(0)) - (X(17) - X(0)) * (Y(5) - Y(0))) / (palm * palm);
  EXPECT_DOUBLE_EQ(m["x"].get<double>(), cx / 2);
  EXPECT_DOUBLE_EQ(m["y"].get<double>(), cy);
  EXPECT_DOUBLE_EQ(m["palm"].get<double>(), palm);
  EXPECT_DOUBLE_EQ(m["gap"].get<double>(), gap / palm);
  EXPECT_DOUBLE_EQ(m["facing"].get<double>(), facing);
  const double dx = -2 * (0.52 - 0.5);
  const double dy = 0.5 - 0.6;
  EXPECT_DOUBLE_EQ(m["tilt"]["x"].get<double>(), std::atan2(dx, -dy));
  // Depth is scaled by the aspect like x, and its sign is turned: a middle knuckle nearer than the
  // wrist, with negative z, gives a positive angle. Here atan2(0.1, 0.108) is about 0.75 radians.
  EXPECT_DOUBLE_EQ(m["tilt"]["y"].get<double>(), std::atan2(-2 * (-0.05), std::sqrt(dx * dx + dy * dy)));
}

TEST_F(FrameTest, MeasureIsNullWithoutAMeasurableHand) {
  Json unmirrored = {{"camera", {{"mirror", false}}}};
  EXPECT_TRUE(answer("hand.frame", frame(1, 0, {}, {{"measure", true}}))["measure"].is_null());
  // Seventeen landmarks end at index 16, just short of the little knuckle that the centre, palm
  // and facing need.
  Json short_hand = Json::array({hand_landmarks(0.5, 0.5, false, 17)});
  EXPECT_TRUE(answer("hand.frame", frame(1, 0, short_hand, {{"measure", true}}))["measure"].is_null());
  Json full = Json::array({hand_landmarks(0.5, 0.5)});
  EXPECT_TRUE(answer("hand.frame", frame(1, 0, full))["measure"].is_null());  // not asked for
  // Wrist straight below the middle knuckle, equal depth: both tilt angles 0.
  Json m = answer("hand.frame", frame(1, 0, full, {{"measure", true}, {"stage", unmirrored}}))["measure"];
  EXPECT_EQ(m["tilt"]["x"], 0.0);
  EXPECT_EQ(m["tilt"]["y"], 0.0);
  // Wrist on the middle knuckle: no tilt.
  Json lm = hand_landmarks(0.5, 0.5);
  // With both points equal there is no direction to take an angle from. The palm still has a size
  // from the knuckle row, so the rest of the measure stands.
  lm[0] = lm[9];
  m = answer("hand.frame", frame(1, 0, Json::array({lm}), {{"measure", true}}))["measure"];
  ASSERT_TRUE(m.is_object());
  EXPECT_TRUE(m["tilt"].is_null());
}

// ---------------------------------------------------------------- presence

TEST_F(FrameTest, FaceOffFollowsTheHandAndClearsPresence) {
  Json stage = {{"presence_by", "face"}};
  // Build up a near presence first.
  for (int t = 0; t <= 1000; t += 250)
    answer("hand.frame", frame(1, t, {}, {{"face_on", true}, {"face", {{"w", 0.3}}}, {"stage", stage}}));
  ASSERT_TRUE(slot(1)->face_near);
  ASSERT_TRUE(slot(1)->presence);
  // face_on is left out and so false. The face sent along must then be ignored, and the stored
  // presence dropped, so that switching the face on again starts from nothing.
  Json a = answer("hand.frame", frame(1, 1250, {}, {{"face", {{"w", 0.3}}}, {"stage", stage}}));
  EXPECT_EQ(a["visitor"]["present"], a["seeing"]);
  EXPECT_EQ(a["visitor"]["face_near"], false);
  EXPECT_EQ(a["visitor"]["face_on"], false);
  EXPECT_FALSE(slot(1)->presence);
  EXPECT_FALSE(slot(1)->face_near);
}

// The share of 0.2 is above the record's threshold of 0.15. Sightings at 0, 250 and 500 span the
// half second, so the third one turns near.
TEST_F(FrameTest, FaceSightingsTurnNearAfterHalfASecond) {
  Json stage = {{"presence_by", "face"}, {"calibration", parse(R"({"at": 1, "face": {"share": 0.2, "min_face": 0.15}})")}};
  auto step = [&](double t, const Json& face) {
    return answer("hand.frame", frame(1, t, {}, {{"face_on", true}, {"face", face}, {"stage", stage}}));
  };
  Json first = step(0, {{"w", 0.2}});
  EXPECT_EQ(first["visitor"]["face_near"], false);
  EXPECT_EQ(first["applied"]["min_face"], 0.15);
  EXPECT_EQ(step(250, {{"w", 0.2}})["visitor"]["face_near"], false);
  Json near = step(500, {{"w", 0.2}});
  EXPECT_EQ(near["visitor"]["face_near"], true);
  EXPECT_EQ(near["visitor"]["present"], true);  // presence by face
  // Frames without a face (a text, another member, null) let it go after 3 s.
  EXPECT_EQ(step(1000, {{"w", "0.2"}})["visitor"]["face_near"], true);
  // The last sighting was at 500, so 2500 is 2 s later and still near, while 4000 is 3.5 s later
  // and past the limit.
  EXPECT_EQ(step(2500, {{"share", 0.2}})["visitor"]["face_near"], true);
  EXPECT_EQ(step(4000, nullptr)["visitor"]["face_near"], false);
  // A face below the threshold is no face either.
  for (double t = 5000; t <= 6000; t += 250) EXPECT_EQ(step(t, {{"w", 0.1}})["visitor"]["face_near"], false);
}

TEST_F(FrameTest, PresenceIsNotSteppedWithoutAFaceMember) {
  auto step = [&](double t, bool with_face) {
    Json extra = {{"face_on", true}};
    if (with_face) extra["face"] = {{"w", 0.3}};
    return answer("hand.frame", frame(1, t, {}, extra));
  };
  for (int t = 0; t <= 600; t += 200) step(t, true);
  ASSERT_EQ(step(800, true)["visitor"]["face_near"], true);
  // This must be a copy. A reference into the slot would be compared with itself after the next
  // frame.
  const auto kept = *slot(1)->presence;
  // Long after: without `face` the machine is left alone and near stays.
  Json a = step(60000, false);
  EXPECT_EQ(a["visitor"]["face_near"], true);
  EXPECT_EQ(a["visitor"]["present"], true);  // unset source: seeing or face_near
  EXPECT_EQ(reader::write(*slot(1)->presence), reader::write(kept));
}

// The time in `at` goes before `now` for the presence; with `now` the first sighting would be at
// 0. Converting 1e30 to a 64-bit integer without a bound is undefined in C++, so the value has to
// be limited first.
TEST_F(FrameTest, AtDrivesPresenceAndIsRoundedHalvesAway) {
  auto step = [&](double now, double at) {
    return answer("hand.frame",
                  frame(1, now, {}, {{"face_on", true}, {"face", {{"w", 0.3}}}, {"at", at}}));
  };
  step(0, 1000.5);
  EXPECT_EQ(*slot(1)->presence->seen_at, 1001);
  step(10, 1e30);  // held at the 64-bit top, no fault
  EXPECT_EQ(*slot(1)->presence->seen_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(FrameTest, PresentByHandIgnoresTheFace) {
  Json stage = {{"presence_by", "hand"}};
  for (int t = 0; t <= 1000; t += 250) {
    Json a = answer("hand.frame", frame(1, t, {}, {{"face_on", true}, {"face", {{"w", 0.3}}}, {"stage", stage}}));
    // The face is still followed and turns near by the last frame; only its effect on `present` is
    // switched off by the stage.
    EXPECT_EQ(a["visitor"]["present"], false);
    if (t == 1000) EXPECT_EQ(a["visitor"]["face_near"], true);
  }
}

// ---------------------------------------------------------------- tracking

TEST_F(FrameTest, TracksLikeTheHandStep) {
  // The frame operation steps the same tracker as "hand.step" with the same
  // settings and tuning: events, pointers and pointer agree frame by frame.
  Json state = nullptr;
  // The aspect is given here because the frame operation fills in 1.0 by itself, and both sides
  // must track with the same value.
  Json settings = {{"aspect", 1.0}};
  std::size_t events = 0;
  for (int i = 0; i < 40; ++i) {
    const double x = 0.3 + 0.01 * i;
    // The run covers a hand moving, a pinch in frames 20 to 27 with its release, and the hand gone
    // from frame 35 on, so that the rarer events are compared too.
    const bool pinched = i >= 20 && i < 28;
    Json hands = i < 35 ? Json::array({hand_object(x, 0.5, "Right", pinched)}) : Json::array();
    Json f = answer("hand.frame", frame(9, i * 33.0, hands));
    auto step = call_op("hand.step", {{"state", state}, {"hands", hands}, {"now", i * 33.0},
                                      {"settings", settings}, {"canvas", canvas()}});
    if (!step) GTEST_SKIP() << "hand.step answers: " << step.error();
    // "hand.step" keeps nothing between calls, so its state is passed back in, while the frame
    // operation finds its own in slot 9.
    state = step->at("state");
    for (const char* key : {"events", "pointer", "pointers", "seeing", "pinch"})
      EXPECT_EQ((*step)[key], f[key]) << "frame " << i << " " << key;
    events += f["events"].size();
  }
  // Without this, two trackers that both stayed silent would count as agreeing.
  EXPECT_GT(events, 5u);
}

TEST_F(FrameTest, HandednessIsTakenOnlyWhenExact) {
  // Each spelling gets a slot of its own, so the second run does not continue the first one's
  // track. Only the last frame's pointers are returned.
  auto hands_seen = [&](std::uint32_t s, const char* handedness) {
    Json a;
    for (int i = 0; i < 20; ++i)
      a = answer("hand.frame", frame(s, i * 33.0, Json::array({hand_object(0.3 + 0.01 * i, 0.5, handedness)})));
    return a["pointers"];
  };
  Json lower = hands_seen(1, "left");
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_TRUE(lower[0]["hand"].is_null());
  Json exact = hands_seen(2, "Left");
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(exact[0]["hand"].is_string()) << exact;
}

// With nothing to clear, a reset must still go on to create the slot and answer like an ordinary
// frame.
TEST_F(FrameTest, ResetOnAFreshSlotCreatesIt) {
  Json a = answer("hand.frame", frame(42, 0, {}, {{"reset", true}}));
  EXPECT_EQ(a["seeing"], false);
  ASSERT_NE(slot(42), nullptr);
  EXPECT_TRUE(slot(42)->stepper.tracks.empty());
}

}  // namespace
}  // namespace core_wasm::calibration_test
