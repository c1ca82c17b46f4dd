// The operations whose lists strangers can grow (zone stages and manifests
// from the service, story steps, a page's subscriptions, LAN peers, bookings
// and overrides), each at n = 10,000 and 3n in one run: their time must grow
// in proportion (a ratio of about 3, at most 4 with a sort), not with the
// square of the list.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <functional>
#include <string>

#include "core_wasm/lib.hpp"
#include "support/large_inputs.hpp"

namespace {

using core_wasm::Json;

void run(benchmark::State& state, const char* op, const std::function<Json(int)>& make) {
  const Json input = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = core_wasm::call_op(op, input);
    if (!answer.ok()) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetComplexityN(state.range(0));
}

// Five repetitions of each size, judged by their median: at 3n a brief run
// makes only two or three calls, and one slowed by the machine moved the
// ratio past 4 by itself.
#define BX_SIZES \
  ->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->Repetitions(5)

void BM_zones_resolve_zone_stages(benchmark::State& s) { run(s, "zones.resolve", core_wasm::large::zones_resolve); }
BENCHMARK(BM_zones_resolve_zone_stages) BX_SIZES;

void BM_manifest_select_zone_manifests(benchmark::State& s) { run(s, "manifest.select", core_wasm::large::select_zones); }
BENCHMARK(BM_manifest_select_zone_manifests) BX_SIZES;

void BM_run_order_view_steps_with_endings(benchmark::State& s) { run(s, "run_order.view", core_wasm::large::run_order_view); }
BENCHMARK(BM_run_order_view_steps_with_endings) BX_SIZES;

void BM_realtime_open_subscriptions(benchmark::State& s) { run(s, "realtime.step", core_wasm::large::realtime_open); }
BENCHMARK(BM_realtime_open_subscriptions) BX_SIZES;

void BM_sync_tick_peers(benchmark::State& s) { run(s, "sync.step", core_wasm::large::sync_tick); }
BENCHMARK(BM_sync_tick_peers) BX_SIZES;

void BM_resolve_bookings_overrides(benchmark::State& s) { run(s, "resolve", core_wasm::large::resolve_bookings); }
BENCHMARK(BM_resolve_bookings_overrides) BX_SIZES;

void BM_manifest_select_bookings_overrides(benchmark::State& s) { run(s, "manifest.select", core_wasm::large::select_bookings); }
BENCHMARK(BM_manifest_select_bookings_overrides) BX_SIZES;

}  // namespace

// Aims: each at 3n within 4x its time at n (medians of the repetitions), measured in the same run.
[[maybe_unused]] static const int growth_aims = [] {
  for (const char* name : {"BM_zones_resolve_zone_stages", "BM_manifest_select_zone_manifests",
                           "BM_run_order_view_steps_with_endings", "BM_realtime_open_subscriptions",
                           "BM_sync_tick_peers", "BM_resolve_bookings_overrides",
                           "BM_manifest_select_bookings_overrides"})
    bx_bench::register_aim({std::string(name) + "/30000/repeats:5", "cpu_time", "<=", 4, "x",
                            std::string(name) + "/10000/repeats:5",
                            std::string(name) + ": 3n against n"});
  return 0;
}();
