// The programme choice of a large venue screen, as the player's show runner
// asks for it up to once a second: a screen with 1,000 bookings and 200
// conditional rules, split into zones; 8 zone manifests, 6 of them laid out by
// the chosen arrangement (an arrangement holds at most 6 zones), each with the
// number of bookings the benchmark's argument gives and a rule per 5 bookings.
// The rules mix clock and weekday conditions, presence, traits and "records"
// conditions over a 200-row flight feed.
//
// And a screen of 1,000 to 30,000 zone manifests, 6 of them laid out, from the
// manifest's text to the answer's text, against the floor under any choice in
// the same run: parsing the text and printing the answer. Aim: at most 1.3×
// the floor (the "ratio" counter; "aim" states it).
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <chrono>
#include <string>

#include "core_wasm/lib.hpp"
#include "core_wasm/selection/manifest.hpp"

namespace {

using core_wasm::Json;

constexpr std::int64_t kNow = 1714557600000;  // 2024-05-01T10:00:00Z, a Wednesday
constexpr std::int64_t kDayStart = 1714521600000;

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Bookings of `stage` and of other stages, spread over the day and the week,
// with the repeat rules a venue uses and a few overrides' worth of variety.
Json bookings(const std::string& stage, int n, int stories) {
  static const char* repeats[] = {"daily", "weekly", "biweekly", "monthly_date", "monthly_weekday", "once"};
  Json sheet = Json::array();
  for (int i = 0; i < n; ++i) {
    const int start = (i * 37) % 1380;
    Json rule = {{"repeat", repeats[i % 6]}, {"date_start", "2024-01-01"}, {"date_end", "2024-12-31"},
                 {"day_of_month", 1 + i % 28}, {"ordinal", 1 + i % 4}};
    if (i % 9 == 0) rule["exclude_dates"] = {"2024-05-0" + std::to_string(1 + i % 9)};
    sheet.push_back({{"_id", stage + "-b" + std::to_string(i)},
                     {"story_id", "story-" + std::to_string(i % stories)},
                     {"stage_id", i % 4 == 0 ? stage : stage + "-other-" + std::to_string(i % 7)},
                     {"days", {i % 7, (i + 2) % 7, (i + 4) % 7}},
                     {"start_min", start},
                     {"end_min", (start + 30 + i % 120) % 1440},
                     {"enabled", i % 13 != 0},
                     {"rule", rule}});
  }
  return sheet;
}

// One rule of the mix: i % 4 picks clock and weekday, presence, a trait, or
// a records condition over the flight feed.
Json rule_of(int i) {
  Json when;
  switch (i % 4) {
    case 0:
      when = {{{"sensor", "weekday"}, {"value", {{"days", {1, 2, 3, 4, 5}}}}},
              {{"sensor", "clock"},
               {"value", {{"from", two(6 + i % 12) + ":00"}, {"to", two(8 + i % 12) + ":30"}}}}};
      break;
    case 1:
      when = {{{"sensor", "presence"}, {"op", i % 8 == 1 ? "near" : "near_for"}, {"value", {{"seconds", 20}}}}};
      break;
    case 2:
      when = {{{"sensor", "trait"}, {"value", {{"trait", i % 8 == 2 ? "busy" : "evening"}}}}};
      break;
    default:
      when = {{{"sensor", "records"},
               {"op", "any_within"},
               {"value", {{"collection_id", "flights"},
                          {"where", {{"status", "boarding|gate open"}, {"gate", "B" + std::to_string(i % 20)}}},
                          {"minutes", 30}}}}};
  }
  Json source;
  switch (i % 5) {
    case 0: source = {{"kind", "story"}, {"story_id", "rule-story-" + std::to_string(i)}}; break;
    case 1: source = {{"kind", "channel"}, {"channel_id", "ch-" + std::to_string(i)}}; break;
    case 2: source = {{"kind", "theme"}, {"theme_id", "th-" + std::to_string(i)}}; break;
    case 3: source = {{"kind", "layout"}, {"layout_id", "side"}, {"keep", {"ticker"}}}; break;
    default: source = {{"kind", "blank"}};
  }
  return {{"id", i}, {"group_id", "g" + std::to_string(i % 10)}, {"source", source}, {"when", when},
          {"match", i % 3 == 0 ? "any" : "all"}};
}

Json rules(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(rule_of(i));
  return list;
}

Json sensors() {
  return {{"traits",
           {{"busy", {{"when", {{{"sensor", "presence"}, {"op", "near"}}}}}},
            {"evening", {{"when", {{{"sensor", "clock"}, {"value", {{"from", "18:00"}, {"to", "23:00"}}}}}}}}}}};
}

Json programmes(int stories) {
  Json list = Json::array();
  for (int i = 0; i < stories; ++i)
    list.push_back({{"key", "p-" + std::to_string(i)}, {"story_id", "story-" + std::to_string(i)},
                    {"valid_from", kDayStart + i}, {"valid_to", kDayStart + 86400000}});
  return list;
}

Json zone_manifest(int z, int n) {
  const std::string id = "zone-" + std::to_string(z);
  return {{"stage", {{"_id", id}, {"idle", {{"mode", "story"}, {"story_id", "story-1"}}}}},
          {"rect", {{"x", 320 * z}, {"y", 0}, {"w", 320}, {"h", 1080}}},
          {"schedule", {{"callSheet", bookings(id, n, 40)}, {"conditional", rules(n / 5)}, {"sensors", sensors()}}},
          {"programs", programmes(40)}};
}

Json flights() {
  Json rows = Json::array();
  for (int i = 0; i < 200; ++i)
    rows.push_back({{"values", {{"flight", "BX " + std::to_string(100 + i)},
                                {"status", i % 3 == 0 ? "boarding" : "scheduled"},
                                {"gate", "B" + std::to_string(i % 20)},
                                {"at", "2024-05-01T" + two(6 + i % 14) + ":" + two(i % 60) + ":00Z"}}}});
  return rows;
}

Json large_input(int zone_bookings) {
  Json zones = Json::array();
  for (int z = 0; z < 8; ++z) zones.push_back(zone_manifest(z, zone_bookings));
  Json arrangements = {{{"id", "grid"}, {"zone_ids", {"zone-0", "zone-1", "zone-2", "zone-3", "zone-4", "zone-5"}}},
                       {{"id", "pair"}, {"zone_ids", {"zone-6", "zone-7"}}}};
  Json facets = {{"lobby", {{"arrangement", "grid"}}}};
  Json manifest = {{"manifest_version", "bench"},
                   {"expires_at", kNow + 86400000},
                   {"stage", {{"_id", "lobby"}, {"arrangements", arrangements}}},
                   {"schedule",
                    {{"callSheet", bookings("lobby", 1000, 200)},
                     {"conditional", rules(200)},
                     {"sensors", sensors()},
                     {"facets", facets},
                     {"storyTitles", {{"story-1", "One"}, {"story-2", "Two"}}}}},
                   {"programs", programmes(200)},
                   {"zones", zones}};
  Json zone_facts = Json::object();
  for (int z = 0; z < 8; ++z)
    zone_facts["zone-" + std::to_string(z)] = {{"presence", {{"near", z % 2 == 0}, {"since", kNow - 30000}}}};
  return {{"manifest", manifest},
          {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}}},
          {"now", kNow},
          {"online", true},
          {"presence", {{"near", true}, {"since", kNow - 30000}}},
          {"collections", {{"flights", flights()}}},
          {"zones", zone_facts}};
}

// The operation on an input the caller hands over (its copy is not timed).
void BM_manifest_select(benchmark::State& state) {
  const Json input = large_input(static_cast<int>(state.range(0)));
  {
    auto check = core_wasm::call_op("manifest.select", input);
    if (!check) state.SkipWithError(check.error().c_str());
    else if ((*check)["zones"].size() != 6) state.SkipWithError("expected six laid-out zones");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = input;
    state.ResumeTiming();
    auto answer = core_wasm::call_op("manifest.select", std::move(copy));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_manifest_select)->Arg(20)->Arg(125)->Unit(benchmark::kMicrosecond);

// What copying the input costs a caller that keeps its manifest.
void BM_manifest_select_input_copy(benchmark::State& state) {
  const Json input = large_input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_manifest_select_input_copy)->Arg(20)->Arg(125)->Unit(benchmark::kMicrosecond);

// The floor under the operation: reading the handed-over input into its
// records and freeing them, without any choice.
void BM_manifest_select_read_only(benchmark::State& state) {
  const Json input = large_input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = input;
    state.ResumeTiming();
    auto in = core_wasm::manifest::SelectInput::from_value(std::move(copy));
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_manifest_select_read_only)->Arg(20)->Arg(125)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The player's per-second choice: the manifest read once and held, the facts
// of the moment handed over on each call (their copy is not timed).
void BM_manifest_select_held(benchmark::State& state) {
  Json input = large_input(static_cast<int>(state.range(0)));
  auto held = core_wasm::manifest::HeldManifest::read(std::move(input["manifest"]));
  if (!held) {
    state.SkipWithError(held.error().c_str());
    return;
  }
  input["manifest"] = Json{{"stage", {{"_id", "lobby"}}}};
  auto read = core_wasm::manifest::SelectInput::from_value(input);
  if (!read) {
    state.SkipWithError(read.error().c_str());
    return;
  }
  const core_wasm::manifest::SelectInput& in = *read;
  auto facts_of = [&] {
    return core_wasm::manifest::SelectFacts{in.clock, in.now,        in.online, in.vars,
                                            in.presence, in.collections, in.facts, in.zones};
  };
  {
    auto facts = facts_of();
    if (core_wasm::manifest::select_held(*held, facts)["zones"].size() != 6)
      state.SkipWithError("expected six laid-out zones");
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto facts = facts_of();
    state.ResumeTiming();
    Json answer = core_wasm::manifest::select_held(*held, facts);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_manifest_select_held)->Arg(20)->Arg(125)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A screen of n zone manifests whose default arrangement lays out 6 of them,
// spread over the list. With `scheduled` each zone has two bookings, a rule
// and two programmes; without, only its stage and rectangle.
Json many_zones(int n, bool scheduled) {
  Json zones = Json::array();
  for (int z = 0; z < n; ++z) {
    const std::string id = "zone-" + std::to_string(z);
    Json zone = {{"stage", {{"_id", id}, {"idle", {{"mode", "story"}, {"story_id", "story-1"}}}}},
                 {"rect", {{"x", 320 * (z % 6)}, {"y", 0}, {"w", 320}, {"h", 1080}}}};
    if (scheduled) {
      zone["schedule"] = {{"callSheet", bookings(id, 2, 2)}, {"conditional", rules(1)}};
      zone["programs"] = programmes(2);
    }
    zones.push_back(std::move(zone));
  }
  Json laid_out = Json::array();
  for (int i = 0; i < 6; ++i) laid_out.push_back("zone-" + std::to_string(i * (n - 1) / 5));
  Json manifest = {{"manifest_version", "bench"},
                   {"expires_at", kNow + 86400000},
                   {"stage", {{"_id", "wall"},
                              {"arrangements", {{{"id", "grid"}, {"zone_ids", laid_out}}}},
                              {"default_arrangement", "grid"}}},
                   {"schedule", {{"callSheet", bookings("wall", 20, 10)}, {"sensors", sensors()}}},
                   {"programs", programmes(10)},
                   {"zones", std::move(zones)}};
  return {{"manifest", std::move(manifest)},
          {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}}},
          {"now", kNow},
          {"online", true}};
}

// From the input's text to the answer's text, each round beside the floor:
// the same text parsed (and freed) and the same answer printed, the two
// going first in turn. The time shown
// is the operation's; "floor_ms" is the floor's, "ratio" the one over the other.
void BM_manifest_select_many_zones(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string text = many_zones(static_cast<int>(state.range(0)), state.range(1) != 0).dump();
  const auto first = core_wasm::call_op("manifest.select", Json::parse(text));
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  if ((*first)["zones"].size() != 6) {
    state.SkipWithError("expected six laid-out zones");
    return;
  }
  double op_seconds = 0;
  double floor_seconds = 0;
  auto timed = [](auto&& work) {
    const auto start = clock::now();
    work();
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  auto op = [&] {
    auto answer = core_wasm::call_op("manifest.select", Json::parse(text));
    std::string out = answer->dump();
    benchmark::DoNotOptimize(out);
  };
  // In the operation's order: the input read and freed, then the answer printed.
  auto floor = [&] {
    {
      Json parsed = Json::parse(text);
      benchmark::DoNotOptimize(parsed);
    }
    std::string out = first->dump();
    benchmark::DoNotOptimize(out);
  };
  bool op_first = true;
  for (auto _ : state) {
    // The two take turns at going first: the one after frees the other's
    // memory, which the allocator tidies on its next large request.
    double op_time = 0;
    if (op_first) {
      op_time = timed(op);
      floor_seconds += timed(floor);
    } else {
      floor_seconds += timed(floor);
      op_time = timed(op);
    }
    op_first = !op_first;
    state.SetIterationTime(op_time);
    op_seconds += op_time;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_seconds / rounds * 1e3;
  state.counters["ratio"] = floor_seconds > 0 ? op_seconds / floor_seconds : 0;
  state.counters["aim"] = 1.3;
  state.SetLabel(state.range(1) != 0 ? "scheduled zones" : "plain zones");
}
BENCHMARK(BM_manifest_select_many_zones)
    ->ArgsProduct({{1000, 3000, 10000, 30000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: a choice of the large venue screen within 10 ms (1 % of the second it runs in); with many zone
// manifests at most 1.3x the parse-and-print floor.
BX_AIM({"BM_manifest_select/125", "cpu_time", "<=", 10, "ms"});
BX_AIM({"BM_manifest_select_held/125", "cpu_time", "<=", 10, "ms"});
[[maybe_unused]] static const int many_zones_aims = [] {
  for (int zones : {1000, 3000, 10000, 30000})
    for (int scheduled : {0, 1})
      bx_bench::register_aim({"BM_manifest_select_many_zones/" + std::to_string(zones) + "/" + std::to_string(scheduled) +
                                  "/manual_time",
                              "ratio", "<=", 1.3, "x of the floor"});
  return 0;
}();
