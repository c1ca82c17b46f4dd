// A calibration session as the console runs it: frames measured with
// "hand.frame", the traces fitted by the calibration operations, the answers
// stored as the stage's calibration, and the next frames applying them.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_helpers.hpp"

namespace core_wasm::calibration_test {
namespace {

TEST_F(FrameTest, MeasuredTracesCalibrateTheStage) {
  const Json unmirrored = {{"camera", {{"mirror", false}}}};
  const double aspect = 16.0 / 9.0;
  Json points = Json::array(), palms = Json::array(), gaps = Json::array(), xs = Json::array(),
       ys = Json::array();
  // Sweep the hand over x 0.3 ... 0.7, y 0.35 ... 0.65 of the picture, pinching now and then.
  double now = 0;
  for (int i = 0; i < 120; ++i, now += 33) {
    const double x = 0.3 + 0.4 * (i % 20) / 19.0;
    const double y = 0.35 + 0.3 * (i / 20) / 5.0;
    const bool pinched = (i / 6) % 2 == 1;
    Json f = frame(11, now, Json::array({hand_landmarks(x, y, pinched)}),
                   {{"measure", true}, {"aspect", aspect}, {"stage", unmirrored}});
    Json m = answer("hand.frame", f)["measure"];
    ASSERT_TRUE(m.is_object()) << i;
    points.push_back({m["x"], m["y"]});
    palms.push_back(m["palm"]);
    gaps.push_back(m["gap"]);
    xs.push_back(m["tilt"]["x"]);
    ys.push_back(m["tilt"]["y"]);
  }
  Json box = answer("calibration.box", {{"points", points}, {"palms", palms}, {"aspect", aspect}});
  Json pinch = answer("calibration.pinch", {{"gaps", gaps}});
  Json tilt = answer("calibration.tilt", {{"xs", xs}, {"ys", ys}});
  Json face = answer("calibration.face", {{"shares", {0.18, 0.2, 0.22, 0.19}}});
  ASSERT_TRUE(box.is_object());
  ASSERT_TRUE(box["reach"].is_object());
  EXPECT_EQ(pinch["cycles"], 9);
  ASSERT_TRUE(tilt.is_object());

  // The palm centre sits 0.01375 right of the middle knuckle; the 5 % quantiles
  // take the second and nineteenth of the 20 columns: x 0.335 ... 0.693.
  EXPECT_NEAR(box["box"]["left"].get<double>(), 0.2811, 0.001);
  EXPECT_NEAR(box["box"]["right"].get<double>(), 0.2537, 0.001);
  EXPECT_NEAR(box["box"]["top"].get<double>() + box["box"]["bottom"].get<double>(), 0.61, 0.03);

  Json calibration = box;
  calibration["at"] = 1700000000000.0;
  calibration["version"] = 1;
  calibration["pinch"] = pinch;
  calibration["tilt"] = tilt;
  calibration["face"] = face;
  Json stage = unmirrored;
  stage["calibration"] = calibration;
  Json applied = answer("hand.frame", frame(11, now, {}, {{"stage", stage}, {"aspect", aspect}}))["applied"];
  EXPECT_EQ(applied["box"], box["box"]);
  EXPECT_EQ(applied["close"], pinch["close"]);
  EXPECT_EQ(applied["open"], pinch["open"]);
  EXPECT_DOUBLE_EQ(applied["min_face"].get<double>(), face["min_face"].get<double>());
  const double rx = box["reach"]["x"], ry = box["reach"]["y"];
  const double gain = std::max(1920 / std::max(rx, 1.5), 1080 / std::max(ry, 1.5)) / 1800 / 1.3;
  EXPECT_EQ(applied["gain"], std::round(std::clamp(gain, 0.3, 3.0) * 1000) / 1000);

  // A trial without a pinch member falls back to the tuning's thresholds.
  Json trial = {{"at", 5}, {"box", box["box"]}};
  applied = answer("hand.frame", frame(11, now + 33, {}, {{"stage", stage}, {"trial", trial}}))["applied"];
  EXPECT_EQ(applied["close"], 0.3);
  EXPECT_EQ(applied["box"], box["box"]);
}

}  // namespace
}  // namespace core_wasm::calibration_test
