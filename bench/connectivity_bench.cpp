// The connectivity machines at full size, JSON text in and out as the player
// hands them over: "sync.step" runs four times a second with the whole wall
// state, "realtime.step" on every frame, "cache.plan" over a large library.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/connectivity/degraded.hpp"
#include "core_wasm/connectivity/sync.hpp"
#include "core_wasm/lib.hpp"

namespace {

using core_wasm::Json;

constexpr int peers = 15;
constexpr int seqs_per_peer = 64;
constexpr std::int64_t now = 1'700'000'000'000;

// A follower "d00" of a wall of 16 screens, every peer heard on two transports
// with 64 remembered sequence numbers, ready lists, beats and clock samples.
Json full_sync_state() {
  Json peer_map = Json::object();
  for (int p = 1; p <= peers; ++p) {
    Json seqs = Json::array();
    for (int i = 0; i < seqs_per_peer; ++i) seqs.push_back(100000 + i);
    char id[16];
    std::snprintf(id, sizeof id, "d%02d", p);
    peer_map[id] = {{"heard", {{"lan", now - 300}, {"realtime", now - 2000}}},
                    {"playing", "m-2024-11-08"},
                    {"ready", {"m-2024-11-07", "m-2024-11-08", "m-2024-11-09", "m-2024-11-10"}},
                    {"beat", {now - 600000, 12345, now - 400, now - 300}},
                    {"seqs", seqs}};
  }
  Json samples = Json::array();
  for (int i = 0; i < 16; ++i) samples.push_back(-3 - i);
  return {{"device", "d00"},
          {"caps", {"http:47771", "lan"}},
          {"config", {{"group", "lobby-wall"}, {"transports", {"lan", "realtime"}}, {"beat_ms", 1000}}},
          {"now", now - 250},
          {"seq", 99999},
          {"lan_only", false},
          {"peers", peer_map},
          {"playing", {{"manifest_version", "m-2024-11-08"}, {"epoch", now - 600000}, {"position_ms", 12000},
                       {"at", now - 1000}, {"loop_ms", 60000}}},
          {"staged", {{"manifest_version", "m-2024-11-10"}, {"at", now - 5000}}},
          {"ready", {{{"manifest_version", "m-2024-11-07"}, {"at", 1}},
                     {{"manifest_version", "m-2024-11-08"}, {"at", 2}},
                     {{"manifest_version", "m-2024-11-09"}, {"at", 3}},
                     {{"manifest_version", "m-2024-11-10"}, {"at", 4}}}},
          {"rank", {{"m-2024-11-08", now - 600000}, {"m-2024-11-10", 7}}},
          {"committed", nullptr},
          {"role", "follower"},
          {"leader", "d01"},
          {"last_sent", {{"lan", now - 1000}, {"realtime", now - 6000}}},
          {"offset_ms", -3},
          {"offset_samples", samples},
          {"peers_live", peers}};
}

// One call as the player makes it: text in, answer out as text.
void run_text(benchmark::State& state, const char* op, const std::string& text) {
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto input = core_wasm::parse_json(text);
    auto answer = core_wasm::call_op(op, std::move(input.value()));
    if (!answer.ok()) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    std::string out = core_wasm::to_compact(answer.value());
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}

void BM_sync_step_tick_full_wall(benchmark::State& state) {
  Json input = {{"state", full_sync_state()}, {"event", {{"type", "tick"}, {"now", now}}}};
  run_text(state, "sync.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_sync_step_tick_full_wall)->Unit(benchmark::kMicrosecond);

void BM_sync_step_beat_full_wall(benchmark::State& state) {
  Json msg = {{"t", "beat"}, {"v", 1}, {"group", "lobby-wall"}, {"device", "d01"}, {"seq", 200000},
              {"sent_at", now - 40}, {"playing", "m-2024-11-08"}, {"epoch", now - 600000}, {"position_ms", 13000}};
  Json input = {{"state", full_sync_state()},
                {"event", {{"type", "recv"}, {"msg", msg}, {"transport", "lan"}, {"received_at", now - 20}}}};
  run_text(state, "sync.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_sync_step_beat_full_wall)->Unit(benchmark::kMicrosecond);

// The typed entry as the runtime calls it four times a second: the state kept
// as a record between ticks (one copy per step), only the effects as JSON.
void BM_sync_step_tick_full_wall_typed(benchmark::State& state) {
  auto wall = core_wasm::reader::take<core_wasm::sync::SyncState>(full_sync_state());
  for (auto _ : state) {
    core_wasm::sync::StepInput in{wall, core_wasm::sync::event::Tick{now, false, 0}};
    auto answer = core_wasm::sync::step_record(std::move(in));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_sync_step_tick_full_wall_typed)->Unit(benchmark::kMicrosecond);

void BM_degraded_step_tick_text(benchmark::State& state) {
  Json first = core_wasm::call_op("degraded.step", Json{{"state", nullptr}, {"event", {{"type", "tick"}, {"now", now}}}})
                   .value();
  Json input = {{"state", first["state"]}, {"event", {{"type", "tick"}, {"now", now + 1000}}}};
  run_text(state, "degraded.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_degraded_step_tick_text)->Unit(benchmark::kMicrosecond);

void BM_degraded_step_tick_typed(benchmark::State& state) {
  auto kept = core_wasm::degraded::step_record({std::nullopt, core_wasm::degraded::event::Tick{now}});
  for (auto _ : state) {
    auto answer = core_wasm::degraded::step_record({kept.state, core_wasm::degraded::event::Tick{now + 1000}});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_degraded_step_tick_typed)->Unit(benchmark::kMicrosecond);

// An open channel with 15 subscriptions (a third private with tokens), 15
// memberships and 100 publishes waiting from before.
Json full_realtime_state(bool up) {
  Json subs = Json::array(), joined = Json::array(), pending = Json::array();
  for (int i = 0; i < peers; ++i) {
    const bool priv = i % 3 == 0;
    const std::string channel = (priv ? "private-stage-" : "stage-") + std::to_string(i);
    subs.push_back({{"id", i}, {"channel", channel}, {"private", priv}, {"live", up}, {"gen", 3}, {"asking", false},
                    {"token", priv ? Json("tok-" + std::to_string(i)) : Json()}, {"granted_at", now - 60000},
                    {"retry_at", nullptr}, {"refused_at", nullptr}});
    joined.push_back({{"channel", channel}, {"user_id", "screen-7"}, {"metadata", {{"zone", i}, {"role", "wall"}}},
                      {"token", nullptr}});
  }
  for (int i = 0; i < 100; ++i) pending.push_back({{"channel", "stage-1"}, {"data", {{"n", i}, {"text", "hello"}}}});
  return {{"up", up}, {"attempt", 0}, {"subs", subs}, {"pending", up ? Json::array() : pending},
          {"joined", joined}, {"last_ping", now - 1000}, {"last_presence", now - 1000}};
}

void BM_realtime_step_frame_full(benchmark::State& state) {
  Json frame = {{"event", "message"}, {"channel", "stage-1"}, {"data", {{"cue", 42}, {"text", "next slide"}}}};
  Json input = {{"state", full_realtime_state(true)}, {"event", {{"type", "frame"}, {"frame", frame}}}, {"now", now}};
  run_text(state, "realtime.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_realtime_step_frame_full)->Unit(benchmark::kMicrosecond);

void BM_realtime_step_tick_full(benchmark::State& state) {
  Json input = {{"state", full_realtime_state(true)}, {"event", {{"type", "tick"}}}, {"now", now + 30000}};
  run_text(state, "realtime.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_realtime_step_tick_full)->Unit(benchmark::kMicrosecond);

void BM_realtime_step_open_full(benchmark::State& state) {
  Json input = {{"state", full_realtime_state(false)}, {"event", {{"type", "open"}}}, {"now", now}};
  run_text(state, "realtime.step", core_wasm::to_compact(input));
}
BENCHMARK(BM_realtime_step_open_full)->Unit(benchmark::kMicrosecond);

// A library of n assets: half cached, the needed ones spread over three
// manifest versions, the cache over its cap so that the plan evicts.
void BM_cache_plan(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Json needed = Json::array(), inventory = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string key = "sha256-" + std::to_string((i * 7919) % n);
    const char* version = i % 3 == 0 ? "m1" : (i % 3 == 1 ? "m2" : "m3");
    if (i % 2 == 0)
      needed.push_back({{"key", key}, {"asset_id", "a" + std::to_string(i)}, {"bytes", 1000 + i % 997},
                        {"needed_from", now + (i % 50) * 1000}, {"manifest_version", version},
                        {"url", "https://cdn.example/" + key}, {"failures", i % 5}});
    if (i % 2 == 1 || i % 10 == 0)
      inventory.push_back({{"key", key}, {"bytes", 2000 + i % 991}, {"last_used", now - (i % 313) * 1000},
                           {"pinned", i % 101 == 0}});
  }
  Json input = {{"needed", needed}, {"inventory", inventory}, {"playing", "m1"}, {"staged", "m2"},
                {"free_bytes", 600000000}, {"total_bytes", 4000000000}, {"max_cache_bytes", n * 1000}};
  run_text(state, "cache.plan", core_wasm::to_compact(input));
}
BENCHMARK(BM_cache_plan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: "sync.step" runs four times a second and "realtime.step" on every frame of the channel: each
// within 1 ms (0.4 % of a wall tick); "degraded.step" every second within 100 us; "cache.plan" of a
// 10,000-item library, once per upkeep pass, within 100 ms.
BX_AIM({"BM_sync_step_tick_full_wall", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_sync_step_beat_full_wall", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_sync_step_tick_full_wall_typed", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_degraded_step_tick_typed", "cpu_time", "<=", 100, "us"});
BX_AIM({"BM_realtime_step_frame_full", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_cache_plan/10000", "cpu_time", "<=", 100, "ms"});
