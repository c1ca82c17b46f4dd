// One wall tick as the runtime runs it four times a second: the wall sync
// driver stepping "sync.step" through the typed entry with the state held as
// a record, on a wall of 16 screens (this one and 15 peers), every fourth
// tick sending the leader's beat over a transport that drops it. Beside it,
// the same tick through the JSON entry for comparison.

#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "bx_player/base/core.hpp"
#include "bx_player/wall/sync.hpp"

namespace {

using bx_player::sync::Json;

constexpr std::int64_t start = 1'700'000'000'000;
constexpr std::int64_t far = start + 1'000'000'000;  // peers stay live for the whole run

struct Drop : bx_player::sync::Transport {
  std::string name() const override { return "lan"; }
  std::string state() const override { return "up"; }
  void start() override {}
  void send(const Json& m) override { benchmark::DoNotOptimize(&m); }
  void stop() override {}
};

Json peer_hello(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "peer-%02d", i);
  return Json{{"v", 1},       {"t", "hello"},      {"group", "w"}, {"device", id}, {"seq", 1},
              {"sent_at", start}, {"playing", "m1"}, {"ready", Json::array({"m1"})},
              {"caps", Json::array({"http:47771"})}};
}

std::unique_ptr<bx_player::sync::Sync> wall_of_16(std::int64_t* mono) {
  auto sync = bx_player::sync::start_sync("a-screen", start, {"http:47771"}, nullptr, [mono] { return *mono; });
  sync->add_transport(std::make_unique<Drop>());
  (void)sync->apply_config(Json{{"group", "w"}, {"transports", {"lan"}}});
  (void)sync->on_playing("m1", start, 0, std::nullopt);
  for (int i = 0; i < 15; ++i) (void)sync->on_received(peer_hello(i), "lan", far);
  return sync;
}

void BM_wall_tick_driver_15_peers(benchmark::State& state) {
  std::int64_t mono = 0;
  auto sync = wall_of_16(&mono);
  std::int64_t now = start;
  for (auto _ : state) {
    now += 250;
    mono += 250;
    auto actions = sync->on_tick(now, false);
    benchmark::DoNotOptimize(actions);
  }
  if (sync->state()->peers_live != 15 || sync->state()->role != "leader") state.SkipWithError("not a wall of 16");
}
BENCHMARK(BM_wall_tick_driver_15_peers)->Unit(benchmark::kMicrosecond);

void BM_wall_tick_json_entry_15_peers(benchmark::State& state) {
  std::int64_t mono = 0;
  auto sync = wall_of_16(&mono);
  Json held = core_wasm::reader::write(*sync->state());
  std::int64_t now = start;
  for (auto _ : state) {
    now += 250;
    auto answer = bx_player::core::sync_step(held, Json{{"type", "tick"}, {"now", now}, {"lan_only", false}, {"jump_ms", 0}});
    held = std::move((*answer)["state"]);
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_wall_tick_json_entry_15_peers)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A wall tick, four times a second, within 1 ms (0.4 % of the tick).
BX_AIM({"BM_wall_tick_driver_15_peers", "cpu_time", "<=", 1000, "us"});
