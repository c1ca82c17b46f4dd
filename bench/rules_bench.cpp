// The conditional schedule: a venue-sized rule list, and what hostile
// manifests cost (shared traits worked out once, placeholder texts bounded).
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"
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

// Traits t0 .. t(n-1), each needing the next one twice (all true): 2^n
// evaluations unless each trait is worked out once.
Json doubling_traits(int n) {
  Json traits = Json::object();
  for (int i = 0; i < n; ++i) {
    Json next = {{"sensor", "trait"}, {"value", {{"trait", "t" + std::to_string(i + 1)}}}};
    traits["t" + std::to_string(i)] = {{"when", Json::array({next, next})}};
  }
  traits["t" + std::to_string(n)] = {{"when", Json::array({{{"sensor", "weekday"}, {"op", "not_in"}}})}};
  return traits;
}

void BM_facts_shared_traits(benchmark::State& state) {
  Json rules = Json::array();
  rules.push_back({{"source", {{"kind", "blank"}}},
                   {"when", Json::array({{{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}})}});
  const Json facts = {{"now", kNow}, {"traits", doubling_traits(static_cast<int>(state.range(0)))}};
  const core_wasm::resolve::VenueClock clock{"2024-05-01", 3, 600};
  for (auto _ : state) {
    auto m = core_wasm::rules::facts(rules.get_ref<const Json::array_t&>(), clock, &facts);
    if (m.limited || m.playback == nullptr) state.SkipWithError("the shared traits did not hold");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_facts_shared_traits)->Arg(17)->Arg(60)->Unit(benchmark::kMillisecond);

// A whole `resolve` answer from its JSON text, as bx-core gives it.
void answer_resolve(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto input = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
    if (!input) {
      state.SkipWithError("the input does not parse");
      break;
    }
    auto answer = core_wasm::call_op("resolve", std::move(input).value());
    if (!answer) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

Json resolve_input(Json sensors, Json rule) {
  return {{"stageId", "s"},
          {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}}},
          {"sensors", std::move(sensors)},
          {"conditional", Json::array({std::move(rule)})}};
}

// The 17-level shared-trait manifest.
void BM_resolve_shared_traits_17(benchmark::State& state) {
  const Json input = resolve_input(
      {{"now", kNow}, {"traits", doubling_traits(17)}},
      {{"source", {{"kind", "blank"}}}, {"when", Json::array({{{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}})}});
  answer_resolve(state, core_wasm::to_compact(input));
}
BENCHMARK(BM_resolve_shared_traits_17)->Unit(benchmark::kMillisecond);

// A records condition whose "where" text holds 4,500 bytes of "{x}", the
// record's x being 1,000 numbers of 309 digits each once written out: about
// 460 MB of text unbounded.
void BM_resolve_placeholders(benchmark::State& state) {
  std::string where;
  while (where.size() < 4500) where += "{x}";
  Json x = Json::array();
  for (int i = 0; i < 1000; ++i) x.push_back(1e308);
  const Json input = resolve_input(
      {{"now", kNow},
       {"collections", {{"flights", Json::array({{{"values", {{"gate", "B1"}}}}})}}},
       {"records", {{"r", {{"x", x}}}}}},
      {{"source", {{"kind", "blank"}}},
       {"record_ref", "r"},
       {"when", Json::array({{{"sensor", "records"}, {"op", "any_is"},
                              {"value", {{"collection_id", "flights"}, {"where", {{"gate", where}}}}}}})}});
  answer_resolve(state, core_wasm::to_compact(input));
}
BENCHMARK(BM_resolve_placeholders)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: The rules run with every show selection, once a second on small venue machines: a venue's
// list within 1 ms, hostile manifests within 20 ms (2 % of the second).
BX_AIM({"BM_facts_venue/100", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_facts_shared_traits/60", "cpu_time", "<=", 20, "ms"});
BX_AIM({"BM_resolve_shared_traits_17", "cpu_time", "<=", 20, "ms"});
BX_AIM({"BM_resolve_placeholders", "cpu_time", "<=", 20, "ms"});
