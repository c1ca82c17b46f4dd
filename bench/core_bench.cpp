// The dispatcher's own cost: the same entry serves per-frame hand tracking.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "core_wasm/lib.hpp"

namespace {

void BM_call_op_version(benchmark::State& state) {
  for (auto _ : state) {
    auto r = core_wasm::call_op("version", nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_call_op_version);

void BM_call_op_unknown(benchmark::State& state) {
  for (auto _ : state) {
    auto r = core_wasm::call_op("run_order.nothing", core_wasm::Json::object());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_call_op_unknown);

void BM_call_op_last_in_table(benchmark::State& state) {
  for (auto _ : state) {
    auto r = core_wasm::call_op("run_order.report", nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_call_op_last_in_table);

}  // namespace

// Aims: The dispatcher runs under every per-frame call of the core: it should cost at most 2 us a call.
BX_AIM({"BM_call_op_version", "cpu_time", "<=", 2, "us"});
BX_AIM({"BM_call_op_unknown", "cpu_time", "<=", 2, "us"});
BX_AIM({"BM_call_op_last_in_table", "cpu_time", "<=", 2, "us"});
