// The dispatcher's own cost: the same entry serves per-frame hand tracking.
//
// Aims: the dispatcher runs under every per-frame call of the core: it should
// cost at most 2 us a call. An unknown name (the whole table scanned, the
// refusal written) is the dispatcher's own work and is judged whole. Where a
// call's time is mostly the operation's own work, the figure is what the
// dispatch adds to it, both timed in the same run, batch for batch, the
// operation's own time shown beside it as the reference:
// - "version": call_op("version") against copying an equal answer (41 op
//   names, each a text of its own on the heap: the floor of any answer equal
//   to it);
// - the table's last row: call_op("run_order.report", null) against calling
//   that row's handler directly with the same input (refusing null as its
//   record throws inside the reader).
#include <benchmark/benchmark.h>

#include <chrono>

#include "aims.hpp"

#include "core_wasm/lib.hpp"
#include "core_wasm/op.hpp"
#include "core_wasm/run_order/run_host.hpp"

namespace {

using core_wasm::Json;

// Each iteration: a batch through call_op, then the same batch of the
// operation's own work. Alternating batches share the machine's moment, so
// the difference is the dispatch alone.
template <class Through, class Direct>
void dispatch_against(benchmark::State& state, Through through, Direct direct) {
  using clock = std::chrono::steady_clock;
  constexpr int batch = 16;
  clock::duration through_time{};
  clock::duration direct_time{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < batch; ++i) {
      auto r = through();
      benchmark::DoNotOptimize(r);
    }
    const auto t1 = clock::now();
    for (int i = 0; i < batch; ++i) {
      auto r = direct();
      benchmark::DoNotOptimize(r);
    }
    const auto t2 = clock::now();
    through_time += t1 - t0;
    direct_time += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  auto us = [&](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / calls; };
  state.counters["call_op_us"] = us(through_time);
  state.counters["own_us"] = us(direct_time);
  state.counters["dispatch_us"] = us(through_time) - us(direct_time);
}

void BM_call_op_version(benchmark::State& state) {
  const Json answer = core_wasm::call_op("version", nullptr).value();
  dispatch_against(
      state, [] { return core_wasm::call_op("version", nullptr); }, [&] { return Json(answer); });
}
BENCHMARK(BM_call_op_version);

void BM_call_op_unknown(benchmark::State& state) {
  for (auto _ : state) {
    auto r = core_wasm::call_op("run_order.nothing", Json::object());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_call_op_unknown);

void BM_call_op_last_in_table(benchmark::State& state) {
  constexpr std::string_view name = "run_order.report";
  dispatch_against(
      state, [&] { return core_wasm::call_op(name, nullptr); },
      [&] { return core_wasm::op<core_wasm::run_host::report>(name, Json(nullptr)); });
}
BENCHMARK(BM_call_op_last_in_table);

}  // namespace

BX_AIM({"BM_call_op_version", "dispatch_us", "<=", 2, "us", "@own_us",
        "call_op's dispatch of version (a copy of its answer beside it)", false});
BX_AIM({"BM_call_op_unknown", "cpu_time", "<=", 2, "us"});
BX_AIM({"BM_call_op_last_in_table", "dispatch_us", "<=", 2, "us", "@own_us",
        "call_op's dispatch of the last row (its handler beside it)", false});
