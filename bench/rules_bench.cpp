// The conditional schedule: a venue-sized rule list, and the worst a hostile
// manifest can make one evaluation cost (shared traits cut at the work bound).
#include <benchmark/benchmark.h>

#include <string>

#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_conditions.hpp"

namespace {

using core_wasm::Json;

constexpr double kNow = 1714557600000.0;

Json venue_rules(int n) {
  Json rules = Json::array();
  for (int i = 0; i < n; ++i) {
    Json when = Json::array({
        {{"sensor", "weekday"}, {"value", {{"days", {1, 2, 3, 4, 5}}}}},
        {{"sensor", "clock"}, {"value", {{"from", "0" + std::to_string(i % 10) + ":00"}, {"to", "22:00"}}}},
        {{"sensor", "records"}, {"op", "any_within"},
         {"value", {{"collection_id", "flights"}, {"where", {{"status", "open|boarding"}}}, {"minutes", 30}}}},
        {{"sensor", "trait"}, {"value", {{"trait", "busy"}}}},
    });
    rules.push_back({{"source", {{"kind", "story"}, {"story_id", "s" + std::to_string(i)}}},
                     {"when", when},
                     {"match", i % 2 ? "any" : "all"}});
  }
  return rules;
}

Json venue_facts() {
  Json flights = Json::array();
  for (int i = 0; i < 200; ++i)
    flights.push_back({{"values", {{"status", i % 3 ? "open" : "closed"},
                                   {"at", "2024-05-01T1" + std::to_string(i % 10) + ":00:00Z"}}}});
  return {{"now", kNow},
          {"collections", {{"flights", flights}}},
          {"presence", {{"near", true}, {"since", kNow - 5000}}},
          {"traits", {{"busy", {{"when", Json::array({{{"sensor", "presence"}, {"op", "near"}}})}}}}}};
}

void BM_facts_venue(benchmark::State& state) {
  const Json rules = venue_rules(static_cast<int>(state.range(0)));
  const Json facts = venue_facts();
  const core_wasm::resolve::VenueClock clock{"2024-05-01", 3, 600};
  for (auto _ : state) {
    auto m = core_wasm::rules::facts(rules.get_ref<const Json::array_t&>(), clock, &facts);
    if (m.limited) state.SkipWithError("a venue-sized schedule reached the bound");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_facts_venue)->Arg(10)->Arg(100);

// Sixty traits, each needing the next one twice: 2^60 evaluations unbounded.
void BM_facts_hostile_traits(benchmark::State& state) {
  Json traits = Json::object();
  for (int i = 0; i < 60; ++i) {
    Json next = {{"sensor", "trait"}, {"value", {{"trait", "t" + std::to_string(i + 1)}}}};
    traits["t" + std::to_string(i)] = {{"when", Json::array({next, next})}};
  }
  traits["t60"] = {{"when", Json::array({{{"sensor", "weekday"}, {"op", "not_in"}}})}};
  Json rules = Json::array();
  rules.push_back({{"source", {{"kind", "blank"}}},
                   {"when", Json::array({{{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}})}});
  const Json facts = {{"now", kNow}, {"traits", traits}};
  const core_wasm::resolve::VenueClock clock{"2024-05-01", 3, 600};
  for (auto _ : state) {
    auto m = core_wasm::rules::facts(rules.get_ref<const Json::array_t&>(), clock, &facts);
    if (!m.limited) state.SkipWithError("the bound was not reached");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_facts_hostile_traits)->Unit(benchmark::kMillisecond);

}  // namespace
