// A target's active area saved anew: the real core forgets that target's
// hand memory (and no other), the area is kept for a later apply of the same
// key, and a stage id this computer does not sense for changes no target.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_wasm/lib.hpp"
#include "sensors/sensor_mode/fixture.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

Json saved_square(double a, double b) {
  return Json{{"corners", Json::array({{{"x", a}, {"y", a}}, {{"x", b}, {"y", a}}, {{"x", b}, {"y", b}},
                                       {{"x", a}, {"y", b}}})}};
}

HandFrame one_hand_frame(double now_ms) {
  HandResult hand{"Right", std::vector<std::array<double, 3>>(21, {0.5, 0.5, 0.0}), 0.9};
  return HandFrame{{hand}, now_ms, 16.0 / 9.0, false};
}

struct AreaSaved : SensingTest {
  void SetUp() override {
    SensingTest::SetUp();
    for (int slot : {200, 201}) (void)core_wasm::call_op("hand.forget", Json{{"slot", slot}});
    s.configure(sensing_keys({sensing_key("cam-1", "sender", {sensing_target("lobby"), sensing_target("bar")})}));
    // Both targets' slots hold a hand.
    for (int i = 0; i < 3; ++i) {
      HandFrame frame = one_hand_frame(1'700'000'000'000.0 + 33 * i);
      s.mode->hand_frames(*s.rt, frame);
    }
  }
  void TearDown() override {
    for (int slot : {200, 201}) (void)core_wasm::call_op("hand.forget", Json{{"slot", slot}});
    SensingTest::TearDown();
  }
  // Whether the core still held the slot's memory (it is gone after this).
  static bool held(int slot) {
    auto answer = core_wasm::call_op("hand.forget", Json{{"slot", slot}});
    return answer && (*answer)["released"] == true;
  }
};

TEST_F(AreaSaved, OnlyTheSavedTargetsHandMemoryIsForgottenAndTheAreaKept) {
  ASSERT_FALSE(s.rt->last_error) << s.rt->last_error->dump();
  const Json area = saved_square(0.2, 0.8);
  CalibrationAnswer saved{"lobby", area};
  s.mode->calibration_answer(*s.rt, saved);
  EXPECT_FALSE(held(200)) << "the saved target's slot was forgotten";
  EXPECT_TRUE(held(201)) << "the other target's slot keeps its memory";
  auto& r = s.mode->record();
  ASSERT_TRUE(r.sensed_targets[0].area);
  EXPECT_EQ(r.sensed_targets[0].target.area, area);
  EXPECT_FALSE(r.sensed_targets[1].area);
  ASSERT_TRUE(r.sensor_config);
  EXPECT_EQ(r.sensor_config->targets[0].area, area) << "a later apply of the same key keeps it";
  EXPECT_NE(r.sensor_config->targets[1].area, area);
}

TEST_F(AreaSaved, AStageItDoesNotSenseForChangesNoTarget) {
  CalibrationAnswer saved{"hall", saved_square(0.1, 0.9)};
  s.mode->calibration_answer(*s.rt, saved);
  EXPECT_TRUE(held(200));
  EXPECT_TRUE(held(201));
  for (const auto& t : s.mode->record().sensed_targets) EXPECT_FALSE(t.area) << t.target.stage_id;
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
