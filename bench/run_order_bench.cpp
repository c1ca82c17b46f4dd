// run_order.step as the show runner calls it on every selection: a 20-step
// running order with a push of 50 operator commands.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <string>

#include "core_wasm/lib.hpp"

namespace {

using core_wasm::Json;

constexpr std::int64_t kStart = 1700000000000;

Json running_order() {
  Json steps = Json::array();
  for (int i = 0; i < 20; ++i) {
    std::string id = "step-" + std::to_string(i);
    Json step{{"id", id},
              {"trigger", Json::array({"at", kStart + i * 600000})},
              {"program", {{"lobby", "p-" + id}, {"foyer", "p-foyer"}}}};
    if (i % 2 == 0) {
      step["kind"] = "story";
      step["ending"] = {{"ms", 5000}, {"program", {{"lobby", "p-blank"}}}};
    } else {
      step["kind"] = "talk";
      step["intro"] = {{"ms", 3000}};
      step["parts"] = Json::array({Json{{"label", "talk"}, {"ms", 120000}},
                                   Json{{"label", "demo"}, {"ms", 60000}, {"program", {{"lobby", "p-demo"}}}},
                                   Json{{"label", "questions"}, {"ms", 90000}, {"advance", "operator"}}});
      step["outro"] = {{"ms", 10000}};
    }
    steps.push_back(std::move(step));
  }
  Json programs = Json::array();
  for (int i = 0; i < 20; ++i) programs.push_back(Json{{"key", "p-step-" + std::to_string(i)}});
  return Json{{"order", {{"id", "ro-bench"}, {"steps", steps}, {"between", {{"program", {{"lobby", "p-loop"}}}}}}},
              {"programs", programs},
              {"show_id", "show-bench"}};
}

Json commands() {
  const char* actions[] = {"go", "next_part", "hold", "hold", "finish", "go", "back", "go", "finish", "next_part"};
  Json list = Json::array();
  for (int i = 0; i < 50; ++i) {
    Json c{{"seq", i + 1}, {"action", actions[i % 10]}, {"at", kStart + i * 180000}};
    if (i % 7 == 3) c["step"] = "step-" + std::to_string(i % 20);
    list.push_back(std::move(c));
  }
  return list;
}

Json step_input(Json saved) {
  return Json{{"run", running_order()},
              {"saved", std::move(saved)},
              {"push", {{"id", "ro-bench"}, {"commands", commands()}, {"late_at", kStart}, {"late_min", 1.5}}},
              {"generated_at", kStart - 1},
              {"now", kStart + 50 * 180000},
              {"stage_id", "lobby"}};
}

// The first call: every one of the 50 commands is applied.
void BM_run_order_step_all_commands(benchmark::State& state) {
  const Json input = step_input(nullptr);
  for (auto _ : state) {
    auto r = core_wasm::call_op("run_order.step", input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_run_order_step_all_commands);

// Every later call: the saved progress has handled them all already.
void BM_run_order_step_steady(benchmark::State& state) {
  auto first = core_wasm::call_op("run_order.step", step_input(nullptr));
  if (!first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  if (first.value()["saved"]["done"] != 50) {
    state.SkipWithError("the 50 commands were not all handled");
    return;
  }
  const Json input = step_input(first.value()["saved"]);
  for (auto _ : state) {
    auto r = core_wasm::call_op("run_order.step", input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_run_order_step_steady);

// What the caller pays to hand the same input over (call_op takes a copy):
// the floor under the two above.
void BM_run_order_step_input_copy(benchmark::State& state) {
  const Json input = step_input(nullptr);
  for (auto _ : state) {
    Json copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_run_order_step_input_copy);

}  // namespace

// Aims: The running order steps with every selection: within 1 ms, commands and all.
BX_AIM({"BM_run_order_step_all_commands", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_run_order_step_steady", "cpu_time", "<=", 1000, "us"});
