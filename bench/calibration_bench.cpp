// The camera path of sensor mode: "hand.frame" once per target screen per
// camera frame, 4 screens with 4 hands each, slot memory kept by the core.
// Target: one camera frame (4 calls) within 0.2 ms on one core.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <cmath>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace {

using core_wasm::Json;

// 21 landmarks of an open hand whose middle knuckle is at (cx, cy).
Json hand(double cx, double cy, bool pinched, const char* handedness) {
  static const double shape[21][2] = {
      {0, 0.1},        {-0.04, 0.07},  {-0.06, 0.04},  {-0.07, 0.01},   {-0.08, -0.01}, {-0.03, 0.005},
      {-0.03, -0.03},  {-0.03, -0.06}, {-0.03, -0.09}, {0, 0},          {0, -0.04},     {0, -0.07},
      {0, -0.1},       {0.025, 0.005}, {0.025, -0.03}, {0.025, -0.06},  {0.025, -0.085}, {0.045, 0.015},
      {0.045, -0.015}, {0.045, -0.04}, {0.045, -0.06}};
  Json lm = Json::array();
  for (int i = 0; i < 21; ++i) {
    double x = cx + shape[i][0], y = cy + shape[i][1];
    if (i == 4 && pinched) x = cx - 0.03, y = cy - 0.09;
    // Six decimals, as the camera side sends them.
    lm.push_back({std::round(x * 1e6) / 1e6, std::round(y * 1e6) / 1e6, 0.0});
  }
  return {{"landmarks", std::move(lm)}, {"handedness", handedness}, {"score", 0.93}};
}

// The screen's stage settings with a calibration, as sensor mode keeps them.
Json stage() {
  return Json::parse(R"({"camera": {"box": {"top": 0.2, "bottom": 0.05, "left": 0.15, "right": 0.15}, "mirror": true},
    "pointing": "relative", "click": "pinch", "steering": "move",
    "calibration": {"at": 1700000000000, "version": 1, "face": {"share": 0.12},
      "box": {"top": 0.2, "right": 0.15, "bottom": 0.05, "left": 0.15}, "reach": {"x": 6.5, "y": 4.2},
      "pinch": {"close": 0.28, "open": 0.46}, "tilt": {"x0": 0.02, "y0": -0.1, "rx": 0.4, "ry": 0.3}}})");
}

// Frame f for screen s: four hands drifting on the picture, pinching now and then.
Json frame_input(int s, int f, double now) {
  Json hands = Json::array();
  for (int h = 0; h < 4; ++h) {
    const double phase = 0.07 * f + h * 1.3 + s * 0.4;
    hands.push_back(hand(0.2 + 0.15 * h + 0.05 * std::sin(phase), 0.5 + 0.1 * std::cos(phase),
                         (f / 20 + h) % 3 == 0, h % 2 ? "Left" : "Right"));
  }
  return {{"slot", 1000 + s}, {"now", now}, {"at", now}, {"hands", std::move(hands)},
          {"canvas", {{"width", 1920}, {"height", 1080}}}, {"aspect", 16.0 / 9.0}, {"stage", stage()},
          {"trial", nullptr}, {"max_hands", 2}, {"measure", false}};
}

void BM_hand_frame_4_screens_4_hands(benchmark::State& state) {
  constexpr int screens = 4;
  constexpr int frames = 90;
  std::vector<std::vector<Json>> inputs(frames, std::vector<Json>(screens));
  for (int f = 0; f < frames; ++f)
    for (int s = 0; s < screens; ++s) inputs[f][s] = frame_input(s, f, 0);
  double now = 0;
  int f = 0;
  for (auto _ : state) {
    now += 33.3;
    for (int s = 0; s < screens; ++s) {
      Json in = inputs[f][s];
      in["now"] = now;
      in["at"] = now;
      auto r = core_wasm::call_op("hand.frame", std::move(in));
      if (!r) state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(r);
    }
    f = (f + 1) % frames;
  }
  state.SetLabel("one camera frame: 4 calls");
  for (int s = 0; s < screens; ++s) (void)core_wasm::call_op("hand.forget", {{"slot", 1000 + s}});
}
BENCHMARK(BM_hand_frame_4_screens_4_hands)->Unit(benchmark::kMicrosecond);

// The input's own copy, which every call above pays: for comparison.
void BM_hand_frame_input_copy(benchmark::State& state) {
  std::vector<Json> inputs;
  for (int s = 0; s < 4; ++s) inputs.push_back(frame_input(s, 0, 0));
  for (auto _ : state)
    for (const auto& in : inputs) {
      Json copy = in;
      benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_hand_frame_input_copy)->Unit(benchmark::kMicrosecond);

void BM_calibration_fits(benchmark::State& state) {
  Json points = Json::array(), palms = Json::array(), gaps = Json::array();
  for (int i = 0; i < 300; ++i) {
    points.push_back({0.2 + 0.6 * std::fmod(i * 0.37, 1.0), 0.3 + 0.4 * std::fmod(i * 0.61, 1.0)});
    palms.push_back(0.09 + 0.01 * std::sin(i));
    gaps.push_back(0.5 + 0.45 * std::sin(i * 0.2));
  }
  Json box = {{"points", points}, {"palms", palms}, {"aspect", 16.0 / 9.0}};
  Json pinch = {{"gaps", gaps}};
  for (auto _ : state) {
    auto a = core_wasm::call_op("calibration.box", box);
    auto b = core_wasm::call_op("calibration.pinch", pinch);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_calibration_fits)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: One camera frame (4 calls) within 0.2 ms on one core.
BX_AIM({"BM_hand_frame_4_screens_4_hands", "cpu_time", "<=", 200, "us"});
