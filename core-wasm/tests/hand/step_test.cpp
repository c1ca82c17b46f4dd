// "hand.step" and "hand.release": reading the input and the hands, the state
// handed back or kept under a slot, and the slot map.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

using hand::slots::reset_for_tests;

Json one_hand(double x) { return Json::array({hand_landmarks(x, 0.5)}); }

class HandStep : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
};

// Number of hands a fresh state tracks after one frame with confirm_frames 1.
std::size_t tracked(const Json& input) {
  Json in = input;
  in["tuning"] = {{"hands", {{"confirm_frames", 1}}}};
  Json a = call("hand.step", in);
  EXPECT_TRUE(a.is_object()) << a.dump();
  return a["pointers"].size();
}

TEST_F(HandStep, WhichHandsAreCollected) {
  Json h = hand_landmarks(0.5, 0.5);
  Json h2 = hand_landmarks(0.2, 0.6);
  // [] means no hands even with landmarks given.
  EXPECT_EQ(tracked(step_input(nullptr, Json::array(), 0, {{"landmarks", h}})), 0u);
  // hands not an array: landmarks is the only hand.
  EXPECT_EQ(tracked(step_input(nullptr, Json::object(), 0, {{"landmarks", h}})), 1u);
  // What is no hand is passed over.
  Json mixed = Json::array({nullptr, 5, "x", {{"score", 1}}, {{"landmarks", "no"}}, {{"landmarks", h}}});
  EXPECT_EQ(tracked(step_input(nullptr, mixed, 0)), 1u);
  // Four hands at most (max_hands 2 keeps two tracks); a broken fifth raises nothing.
  Json six = Json::array({h, h2, h, h2, Json::array({Json::array({"x"})}), 7});
  Json in = step_input(nullptr, six, 0);
  EXPECT_EQ(tracked(in), 2u);
  Json broken_fourth = Json::array({h, nullptr, h2, Json::array({Json::array({0.5})})});
  EXPECT_EQ(error_of("hand.step", broken_fourth.is_array() ? step_input(nullptr, broken_fourth, 0) : Json()),
            "a landmark needs y");
}

TEST_F(HandStep, HandFormsAndLandmarkFailures) {
  auto seen = [](const Json& entry) { return hand::parse_hands(entry); };
  auto r = seen({{"landmarks", Json::array({Json::array({1, 2})})}, {"handedness", "left"}, {"score", "high"}});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_FALSE(r.value()->handedness.has_value());
  EXPECT_EQ(r.value()->score, 1.0);
  r = seen({{"landmarks", Json::array()}, {"handedness", "Right"}, {"score", 0.25}});
  EXPECT_EQ(r.value()->handedness, "Right");
  EXPECT_EQ(r.value()->score, 0.25);
  EXPECT_TRUE(r.value()->landmarks.empty());
  r = seen(j("[[0.1, 0.2, \"deep\", 9]]"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()->landmarks[0].z.has_value());
  r = seen(j("[[0.1, 0.2, 0.3]]"));
  EXPECT_EQ(r.value()->landmarks[0].z, 0.3);
  EXPECT_FALSE(seen(j(R"({"handedness": "Left"})")).value().has_value());
  EXPECT_FALSE(seen(j("true")).value().has_value());

  struct Case {
    const char* landmark;
    const char* text;
  } cases[] = {
      {"[0.5]", "a landmark needs y"},
      {"[\"a\", 1]", "a landmark needs x"},
      {"[]", "a landmark needs x"},
      {"[1, null]", "a landmark needs y"},
      {R"({"x": 1})", "a landmark: missing field `y`"},
      {R"({"x": 1, "y": null})", "a landmark: invalid type: unit value, expected f64"},
      {"null", "a landmark: invalid type: unit value, expected struct Landmark"},
      {"[[1, 2]]", "a landmark needs x"},
  };
  for (const auto& c : cases) {
    Json hands = Json::array({Json::array({j(c.landmark)})});
    EXPECT_EQ(error_of("hand.step", step_input(nullptr, hands, 0)), c.text) << c.landmark;
  }
  EXPECT_EQ(error_of("hand.step", step_input(nullptr, Json::object(), 0, {{"landmarks", j("[[0.5]]")}})),
            "a landmark needs y");
}

TEST_F(HandStep, InputRefusals) {
  struct Case {
    Json input;
    std::string text;
  } cases[] = {
      {j(R"({"canvas": {"width": 1, "height": 1}})"), "hand.step: invalid input: missing field `now`"},
      {j(R"({"now": 1})"), "hand.step: invalid input: missing field `canvas`"},
      {j("5"), "hand.step: invalid input: invalid type: integer `5`, expected struct StepInput"},
      {j(R"({"now": 1, "canvas": [1, 1], "slot": 4294967296})"),
       "hand.step: invalid input: invalid value: integer `4294967296`, expected u32"},
      {j(R"({"now": 1, "canvas": [1, 1], "slot": -1})"),
       "hand.step: invalid input: invalid value: integer `-1`, expected u32"},
      {j(R"({"now": 1, "canvas": [1, 1], "slot": 1.0})"),
       "hand.step: invalid input: invalid type: floating point `1.0`, expected u32"},
      {j(R"({"now": 1, "canvas": [1, 1], "slot": 1e3})"),
       "hand.step: invalid input: invalid type: floating point `1000.0`, expected u32"},
      {j(R"({"now": 1, "canvas": [1, 1], "state": {"closing": 0}})"),
       "hand.step: invalid input: missing field `seeing`"},
      {j(R"({"now": null, "canvas": [1, 1]})"), "hand.step: invalid input: invalid type: unit value, expected f64"},
      {j(R"([null, null, null, null, 5, null])"),
       "hand.step: invalid input: invalid length 6, expected struct StepInput with 8 elements"},
      {j(R"({"now": 1, "canvas": [1]})"),
       "hand.step: invalid input: invalid length 1, expected struct Canvas with 2 elements"},
      {j(R"({"now": 1, "canvas": [1, 1], "tuning": {"sticky": null}})"),
       "hand.step: invalid input: invalid type: unit value, expected f64"},
      {j(R"({"now": 1, "canvas": [1, 1], "tuning": null})"),
       "hand.step: invalid input: invalid type: unit value, expected struct HandTuning"},
      {j(R"({"now": 1, "canvas": [1, 1], "tuning": 5})"),
       "hand.step: invalid input: invalid type: integer `5`, expected struct HandTuning"},
      {j(R"({"now": 1, "canvas": [1, 1], "settings": {"swipe": 1}})"),
       "hand.step: invalid input: invalid type: integer `1`, expected a boolean"},
      {j(R"({"now": 1, "canvas": [1, 1], "settings": {"click": {"dwell": 0}}})"),
       "hand.step: invalid input: invalid type: integer `0`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("hand.step", c.input), c.text) << c.input.dump();
  // The array form with seven elements, and settings null.
  Json a = call("hand.step", j(R"([null, null, [], null, 5, null, [100, 100]])"));
  EXPECT_TRUE(a.is_object()) << a.dump();
}

TEST_F(HandStep, AnswerShape) {
  Json a = call("hand.step", step_input(nullptr, Json::array(), 0));
  ASSERT_TRUE(a.is_object()) << a.dump();
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "pinch", "pointer", "pointers", "seeing", "state"}));
  EXPECT_EQ(a["pinch"], j(R"({"closing": 0.0, "pinched": false})"));
  EXPECT_TRUE(a["pointer"].is_null());
  EXPECT_EQ(a["state"]["seeing"], false);
  EXPECT_TRUE(a["state"]["tracks"].empty());
  // A fresh state on every call with state null.
  Caller c;
  c.extra = {{"tuning", {{"hands", {{"confirm_frames", 1}}}}}};
  Json h = Json::array({hand_landmarks(0.5, 0.5)});
  for (int i = 0; i < 3; ++i) {
    c.state = nullptr;
    Json r = c.step(h, i * 33.0);
    EXPECT_EQ(event_tags(r).front(), "presence:engaged") << i;
  }
}

TEST_F(HandStep, SlotsKeepTheState) {
  Json h = Json::array({hand_landmarks(0.5, 0.5)});
  Json in = step_input(nullptr, h, 0, {{"slot", 7}});
  in.erase("state");
  Json a = call("hand.step", in);
  EXPECT_TRUE(a["state"].is_null());
  // The next calls continue: the third frame confirms the hand.
  in["now"] = 33;
  a = call("hand.step", in);
  EXPECT_TRUE(a["pointers"].empty());
  in["now"] = 66;
  a = call("hand.step", in);
  ASSERT_EQ(a["pointers"].size(), 1u) << a.dump();
  EXPECT_EQ(a["events"][0], j(R"({"count": 1, "kind": "presence", "state": "engaged"})"));

  // A landmark failure leaves the slot as it was.
  Json bad = in;
  bad["hands"] = Json::array({hand_landmarks(0.5, 0.5), Json::array({Json::array({0.5})})});
  bad["now"] = 99;
  EXPECT_EQ(error_of("hand.step", bad), "a landmark needs y");
  in["now"] = 99;
  a = call("hand.step", in);
  EXPECT_EQ(a["pointers"].size(), 1u);
  EXPECT_EQ(a["events"][0]["kind"], "pinch") << "no second presence event: the slot kept its state";

  // A given state is stepped and replaces the slot's.
  Json with_state = step_input(j(R"({"seeing": false, "closing": 0})"), Json::array(), 120, {{"slot", 7}});
  a = call("hand.step", with_state);
  EXPECT_TRUE(a["state"].is_null());
  in["now"] = 130;
  in["hands"] = Json::array();
  a = call("hand.step", in);
  EXPECT_TRUE(a["pointers"].empty());
  EXPECT_EQ(a["seeing"], false);

  EXPECT_EQ(call("hand.release", {{"slot", 7}}), j(R"({"released": true})"));
  EXPECT_EQ(call("hand.release", {{"slot", 7}}), j(R"({"released": false})"));
}

TEST_F(HandStep, SeventeenthSlotEvictsTheSmallest) {
  Json h = Json::array({hand_landmarks(0.5, 0.5)});
  for (int s = 1; s <= 17; ++s) {
    Json in = step_input(nullptr, h, 0, {{"slot", s * 10}});
    in.erase("state");
    call("hand.step", in);
  }
  EXPECT_EQ(hand::slots::size(), 16u);
  EXPECT_EQ(call("hand.release", {{"slot", 10}}), j(R"({"released": false})"));
  EXPECT_EQ(call("hand.release", {{"slot", 20}}), j(R"({"released": true})"));
  // Stepping a held slot evicts nobody.
  Json in = step_input(nullptr, h, 0, {{"slot", 30}});
  in.erase("state");
  call("hand.step", in);
  EXPECT_EQ(hand::slots::size(), 15u);
}

TEST_F(HandStep, ReleaseRefusals) {
  for (const char* bad : {R"({"slot": -1})", R"({"slot": 1.5})", R"({"slot": 3.0})", R"({"slot": 1e3})",
                          R"({"slot": 4294967296})", R"({"slot": "1"})", R"({})", "5", "null", "[1]"})
    EXPECT_EQ(error_of("hand.release", j(bad)), "hand.release: a slot number is required") << bad;
  EXPECT_EQ(call("hand.release", j(R"({"slot": 4294967295, "other": 1})")), j(R"({"released": false})"));
}

TEST_F(HandStep, AFaultUnderTheLockBreaksTheMap) {
  Json h = Json::array({hand_landmarks(0.5, 0.5)});
  Json in = step_input(nullptr, h, 0, {{"slot", 3}});
  in.erase("state");
  call("hand.step", in);
  hand::slots::set_fault_hook([] { throw std::runtime_error("lock fault"); });
  EXPECT_EQ(error_of("hand.step", in), "hand.step: internal fault: lock fault");
  hand::slots::set_fault_hook(nullptr);
  EXPECT_TRUE(hand::slots::broken());
  // From now on the slot works as empty, nothing is stored, no error is given.
  for (int i = 0; i < 4; ++i) {
    in["now"] = 33 * i;
    Json a = call("hand.step", in);
    ASSERT_TRUE(a.is_object()) << a.dump();
    EXPECT_TRUE(a["state"].is_null());
    EXPECT_TRUE(a["pointers"].empty()) << "every call starts afresh";
  }
  EXPECT_EQ(call("hand.release", {{"slot", 3}}), j(R"({"released": false})"));
  // Calls without a slot are untouched.
  Json free = call("hand.step", step_input(nullptr, h, 0));
  EXPECT_TRUE(free["state"].is_object());
}

TEST_F(HandStep, NonFiniteClosingIsWrittenNull) {
  // open equal to close makes the progress 0/0 for a gap at the threshold:
  // NaN takes the lower bound, so no NaN reaches the answer or the state.
  EXPECT_EQ(hand::pinch_progress(0.3, hand::PinchOptions{.close = 0.3, .open = 0.3}), 0);
  EXPECT_EQ(hand::pinch_progress(0.2, hand::PinchOptions{.close = 0.3, .open = 0.3}), 1);
  EXPECT_EQ(hand::pinch_progress(0.4, hand::PinchOptions{.close = 0.3, .open = 0.3}), 0);
}

TEST_F(HandStep, SlotsFromManyThreads) {
  // Four callers each step their own slot while a fifth releases slot 99 over
  // and over; every caller's slot carries its tracks from call to call.
  std::vector<std::thread> threads;
  std::vector<std::size_t> confirmed(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([k, &confirmed] {
      Json in = step_input(nullptr, one_hand(0.2 + 0.15 * k), 0, {{"slot", k}});
      in.erase("state");
      for (int i = 0; i < 40; ++i) {
        in["now"] = 33.0 * i;
        auto r = call_op("hand.step", in);
        if (r.ok()) confirmed[k] = r.value()["pointers"].size();
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(call_op("hand.release", Json{{"slot", 99}}).ok());
  });
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(confirmed[k], 1u) << k;
  EXPECT_EQ(hand::slots::size(), 4u);
}

TEST_F(HandStep, NonFiniteNumbersNeverReachTheState) {
  // An unlimited tuning makes the swipe cursor overflow within a few frames of
  // motion; times far apart make the frame interval infinite. The state must
  // still read back, or the caller, which keeps its state after an error,
  // would have dead hand input from then on.
  Caller c;
  c.extra = {{"tuning", {{"hands", {{"confirm_frames", 1}}}, {"motion", {{"swipe_px_per_palm", 1e308}}}}}};
  double now = 0;
  for (int i = 0; i < 30; ++i) {
    now = i == 20 ? 1.5e308 : (i == 21 ? -1.5e308 : now + 33);
    Json a = c.step(one_hand(0.3 + 0.02 * i), now);
    ASSERT_TRUE(a.is_object());
    auto back = hand::read_record<hand::HandStepper>(c.state);
    ASSERT_TRUE(back.ok()) << "frame " << i << ": " << back.error();
    for (const auto& t : c.state["tracks"]) {
      EXPECT_TRUE(t["vc"]["x"].is_number()) << "frame " << i;
      EXPECT_TRUE(t["dtbar"].is_number()) << "frame " << i;
    }
    EXPECT_TRUE(a["pinch"]["closing"].is_number());
  }
}

TEST_F(HandStep, AHandWithANonFiniteMeasureIsNoHand) {
  // Coordinates whose palm size overflows: the hand is passed over.
  Json big = Json::array();
  for (int i = 0; i < 21; ++i) big.push_back(Json::array({i % 2 ? 1e308 : -1e308, i % 3 ? 1e308 : -1e308}));
  Json in = step_input(nullptr, Json::array({big}), 0, {{"tuning", {{"hands", {{"confirm_frames", 1}}}}}});
  Json a = call("hand.step", in);
  ASSERT_TRUE(a.is_object()) << a.dump();
  EXPECT_TRUE(a["state"]["tracks"].empty());
  std::vector<hand::Landmark> lm(21);
  for (int i = 0; i < 21; ++i) lm[i] = {i % 2 ? 1e308 : -1e308, i % 3 ? 1e308 : -1e308, std::nullopt};
  EXPECT_FALSE(hand::measure_hand(lm, 1, true, 1.25).has_value());
  for (auto& l : lm) l = {0.5, 0.5, std::nullopt};
  EXPECT_FALSE(hand::measure_hand(lm, 1, true, 1.25).has_value()) << "palm size 0";
}

}  // namespace
}  // namespace core_wasm::hand_test
