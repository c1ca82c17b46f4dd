// The sensing computer's hand-frame feed: one camera frame with two hands fed
// to four sensed targets (each with an active area, events and measures),
// through a stub core that answers at once and through the real core's
// "hand.frame". A 30 fps camera leaves 33 ms per frame for the whole main
// loop: the feed should take under 1 ms with the stub and under 3 ms with the core.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <array>
#include <string>
#include <vector>

#include "bx_player/sensors/sensor_mode/hand_feed.hpp"
#include "core_wasm/lib.hpp"

namespace {

using bx_player::runtime::HandFrame;
using bx_player::runtime::HandResult;
namespace sm = bx_player::runtime::sensor_mode;
using core_wasm::Json;

HandResult bench_hand(double cx, double cy) {
  HandResult h;
  h.handedness = cx < 0.5 ? "Left" : "Right";
  h.score = 0.93;
  for (int i = 0; i < 21; ++i) h.landmarks.push_back({cx + 0.004 * (i % 5), cy - 0.01 * (i / 4), 0.0});
  return h;
}

struct BenchTargets {
  std::vector<bx_player::local_sensors::SenderTarget> targets = std::vector<bx_player::local_sensors::SenderTarget>(4);
  std::vector<std::optional<bx_player::sensing::Quad>> areas = std::vector<std::optional<bx_player::sensing::Quad>>(4);
  std::vector<std::int64_t> since = std::vector<std::int64_t>(4, 1000);
  std::vector<std::optional<std::int64_t>> measure_at = std::vector<std::optional<std::int64_t>>(4);
  std::vector<sm::FeedTarget> view;
  BenchTargets() {
    for (std::size_t i = 0; i < 4; ++i) {
      targets[i].stage_id = "stage-" + std::to_string(i);
      targets[i].senses = {"hands"};
      targets[i].measure = true;
      areas[i] = bx_player::sensing::Quad{{0.1, 0.1, 0.9, 0.12, 0.88, 0.9, 0.12, 0.88}};
      view.push_back(sm::FeedTarget{i, &targets[i], &areas[i], true, &since[i], &measure_at[i]});
    }
  }
};

void run_feed(benchmark::State& state, sm::FeedServices services) {
  BenchTargets t;
  std::size_t sent = 0;
  services.send = [&sent](const std::string&, std::string frame) { sent += frame.size(); };
  services.record_error = [](const std::string&) {};
  double now = 1'700'000'000'000.0;
  std::int64_t wall = 1'700'000'000'000;
  for (auto _ : state) {
    const double x = 0.3 + 0.2 * ((static_cast<std::int64_t>(now) / 33) % 10) / 10.0;
    HandFrame frame{{bench_hand(x, 0.5), bench_hand(x + 0.3, 0.55)}, now, 16.0 / 9.0, false};
    sm::hand_frames(t.view, frame, sm::FeedClock{wall, wall, 0.4}, services);
    now += 33;
    wall += 33;
  }
  benchmark::DoNotOptimize(sent);
}

void BM_HandFramesStubCore(benchmark::State& state) {
  sm::FeedServices s;
  s.core = [](std::string_view, Json) -> core_wasm::Result<Json> {
    return Json{{"events", Json::array({Json{{"kind", "pointer"}, {"phase", "move"}, {"x", 900}, {"y", 500},
                                             {"source", "hand"}, {"pointer_id", 1}}})},
                {"measure", nullptr}};
  };
  run_feed(state, std::move(s));
}
BENCHMARK(BM_HandFramesStubCore)->Unit(benchmark::kMicrosecond);

void BM_HandFramesRealCore(benchmark::State& state) {
  for (int i = 0; i < 4; ++i) (void)core_wasm::call_op("hand.forget", Json{{"slot", 200 + i}});
  run_feed(state, sm::FeedServices{});
}
BENCHMARK(BM_HandFramesRealCore)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A 30 fps camera leaves 33 ms per frame for the whole main loop: the feed within 1 ms with the
// stub and within 3 ms with the core.
BX_AIM({"BM_HandFramesStubCore", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_HandFramesRealCore", "cpu_time", "<=", 3000, "us"});
