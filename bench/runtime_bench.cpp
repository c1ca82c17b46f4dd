// Events through the runtime's channel and its handler: page messages,
// pointer input and camera frames all reach the main loop as events, so the
// loop must take well over 100,000 a second on one core.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "quiet_host.hpp"

#include <atomic>
#include <filesystem>
#include <random>

#include "bx_player/loop/runtime.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using core_wasm::Json;
using bx_bench::QuietHost;

// Counts what reaches playback.
struct Counting final : bx_player::testing::NullPlayback {
  std::atomic<std::int64_t> seen{0};
  void renderer_message(Runtime&, Json&) override { seen.fetch_add(1, std::memory_order_relaxed); }
  void booth_pointer(Runtime&, BoothPointer&) override { seen.fetch_add(1, std::memory_order_relaxed); }
  void hand_pointer(Runtime&, HandFrame&) override { seen.fetch_add(1, std::memory_order_relaxed); }
};

struct Loop {
  std::filesystem::path dir;
  std::shared_ptr<TaskPools> pools = std::make_shared<TaskPools>(1, 1, 1);
  std::shared_ptr<Counting> counting = std::make_shared<Counting>();
  EventSender tx;

  Loop() {
    dir = std::filesystem::temp_directory_path() / ("bx-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    RuntimeConfig config;
    config.device_id = "bench";
    config.data_dir = dir;
    RuntimeServices services;
    services.spawner = pools;
    services.parts.playback = counting;
    bx_player::testing::fill_null_parts(services.parts);
    tx = Runtime::boot(std::move(config), std::make_shared<QuietHost>(), std::move(services));
  }
  ~Loop() {
    tx.send(Stop{});
    pools->join_loops();
    std::filesystem::remove_all(dir);
  }
  void wait_for(std::int64_t n) const {
    while (counting->seen.load(std::memory_order_relaxed) < n) std::this_thread::yield();
  }
};

template <class Make>
void run(benchmark::State& state, Make make) {
  Loop loop;
  constexpr std::int64_t batch = 1000;
  std::int64_t sent = 0;
  std::vector<RuntimeEvent> events;
  events.reserve(batch);
  for (auto _ : state) {
    // The events are made by their senders (pages, camera threads), not by the loop.
    state.PauseTiming();
    events.clear();
    for (std::int64_t i = 0; i < batch; ++i) events.emplace_back(make(sent + i));
    state.ResumeTiming();
    for (auto& e : events) loop.tx.send(std::move(e));
    sent += batch;
    loop.wait_for(sent);
  }
  state.SetItemsProcessed(sent);
}

void BM_page_messages(benchmark::State& state) {
  run(state, [](std::int64_t i) {
    return RenderMessage{Json{{"type", "played"}, {"story_id", "s1"}, {"seq", i}}};
  });
}
BENCHMARK(BM_page_messages)->UseRealTime();

void BM_pointer_input(benchmark::State& state) {
  run(state, [](std::int64_t i) {
    return BoothPointer{Json{{"t", "pointer"}, {"kind", "move"}, {"x", 0.25 + (i % 100) * 0.001}, {"y", 0.5}}};
  });
}
BENCHMARK(BM_pointer_input)->UseRealTime();

void BM_camera_frames(benchmark::State& state) {
  std::vector<HandResult> hands;
  for (int h = 0; h < 2; ++h) {
    HandResult hand{h == 0 ? "Left" : "Right", {}, 0.97};
    for (int p = 0; p < 21; ++p) hand.landmarks.push_back({0.1 * h, 0.01 * p, 0.0});
    hands.push_back(std::move(hand));
  }
  run(state, [&](std::int64_t i) { return HandFrame{hands, 1.7e12 + static_cast<double>(i) * 33, 16.0 / 9, false}; });
}
BENCHMARK(BM_camera_frames)->UseRealTime();

// The channel alone: one send and one take.
void BM_channel_send_take(benchmark::State& state) {
  auto [tx, rx] = event_channel();
  for (auto _ : state) {
    tx.send(Wake{});
    auto e = rx.try_take();
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_channel_send_take);

}  // namespace

// Aims: Well over 100,000 events a second on one core: at least 200,000 (an iteration is a batch).
BX_AIM({"BM_page_messages/real_time", "items_per_second", ">=", 200000, "/s"});
BX_AIM({"BM_pointer_input/real_time", "items_per_second", ">=", 200000, "/s"});
BX_AIM({"BM_camera_frames/real_time", "items_per_second", ">=", 200000, "/s"});
