// Hand tracking per camera frame: "hand.step" with its state in and out as a
// JSON value (as the player calls it), the state's text parse and print
// beside it, and the track step alone.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "core_wasm/hand/hand.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace {

using core_wasm::Json;

// 21 landmarks of an open hand around (cx, cy), `gap` palms between thumb and index tips.
Json landmarks(double cx, double cy, double gap) {
  const double palm = 0.1;
  std::vector<std::array<double, 2>> p(21, {cx, cy});
  auto at = [&](int i, double dx, double dy) { p[i] = {cx + dx * palm, cy + dy * palm}; };
  at(0, 0, 0.55);
  at(5, -0.3, -0.3);
  at(9, 0, -0.45);
  at(13, 0.2, -0.4);
  at(17, 0.35, -0.3);
  for (int i : {6, 7, 10, 11, 12, 14, 15, 16, 18, 19, 20}) at(i, 0.05 * (i % 5), -0.6 - 0.05 * i);
  at(8, -0.3, -0.9);
  p[4] = {p[8][0], p[8][1] + gap * palm};
  Json a = Json::array();
  for (auto& q : p) a.push_back(Json::array({q[0], q[1], 0.0}));
  return a;
}

// Four hands moving and pinching on frame i.
Json hands(int i) {
  Json a = Json::array();
  for (int h = 0; h < 4; ++h) {
    double x = 0.2 + 0.2 * h + 0.01 * std::sin(i / 10.0 + h);
    double gap = 0.6 + 0.5 * std::sin(i / 7.0 + h);
    a.push_back({{"landmarks", landmarks(x, 0.55, gap)}, {"handedness", h % 2 ? "Left" : "Right"}, {"score", 0.9}});
  }
  return a;
}

Json input(const Json& state, int i) {
  return {{"state", state},
          {"hands", hands(i)},
          {"now", 33.0 * i},
          {"canvas", {{"width", 1920}, {"height", 1080}}},
          {"settings", {{"click", "both"}}},
          {"tuning", {{"max_hands", 2}}}};
}

// A state with its tracks warmed up by a second of frames.
Json warm_state() {
  Json state = nullptr;
  for (int i = 0; i < 30; ++i) state = core_wasm::call_op("hand.step", input(state, i)).value()["state"];
  return state;
}

void BM_hand_step_json_state(benchmark::State& st) {
  Json state = warm_state();
  std::vector<Json> frames;
  for (int i = 30; i < 94; ++i) frames.push_back(hands(i));
  int i = 0;
  for (auto _ : st) {
    Json in = input(state, 30 + (i % 64));
    in["hands"] = frames[i % 64];
    in["now"] = 33.0 * (30 + i);
    auto r = core_wasm::call_op("hand.step", std::move(in));
    state = std::move(r.value()["state"]);
    ++i;
  }
  st.counters["tracks"] = static_cast<double>(state["tracks"].size());
}
BENCHMARK(BM_hand_step_json_state)->Unit(benchmark::kMicrosecond);

void BM_hand_state_text_parse(benchmark::State& st) {
  std::string text = core_wasm::to_compact(warm_state());
  for (auto _ : st) {
    auto v = core_wasm::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  st.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_hand_state_text_parse)->Unit(benchmark::kMicrosecond);

void BM_hand_state_text_print(benchmark::State& st) {
  Json state = warm_state();
  for (auto _ : st) {
    auto s = core_wasm::to_compact(state);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_hand_state_text_print)->Unit(benchmark::kMicrosecond);

// The track step alone, its state kept in memory.
void BM_step_tracks(benchmark::State& st) {
  namespace h = core_wasm::hand;
  h::HandStepper stepper = h::read_record<h::HandStepper>(warm_state()).value();
  std::vector<std::vector<h::SeenHand>> frames;
  for (int i = 30; i < 94; ++i) {
    std::vector<h::SeenHand> list;
    for (const auto& e : hands(i)) list.push_back(*h::parse_hands(e).value());
    frames.push_back(std::move(list));
  }
  h::HandSettings settings;
  settings.click = h::Click::both;
  h::HandTuning tuning;
  int i = 0;
  for (auto _ : st) {
    auto r = h::step_tracks(stepper, frames[i % 64], 33.0 * (30 + i), settings, {1920, 1080}, tuning);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}
BENCHMARK(BM_step_tracks)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A 30 fps camera leaves 33 ms a frame: the hand step within 0.5 ms (1.5 %), state and all.
BX_AIM({"BM_hand_step_json_state", "cpu_time", "<=", 500, "us"});
