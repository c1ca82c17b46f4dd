// The booth, presence and interaction operations, JSON text in and out as the
// player hands them over; booth.which on a value, as stage input builds it. The 50 ms booth ticker makes about six booth calls a
// tick, and presence and interaction run per camera frame or pointer event:
// together they should stay under 1 % of a tick or a frame (booth calls under
// 50 us each, the flash plan under 100 us, presence and interaction under 25 us).
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace {

using core_wasm::Json;

constexpr double now = 1'700'000'000'000;

void run_text(benchmark::State& state, const char* op, const Json& input) {
  const std::string text = core_wasm::to_compact(input);
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto parsed = core_wasm::parse_json(text);
    auto answer = core_wasm::call_op(op, std::move(parsed.value()));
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

// The op on a value, as the player calls it when it builds the input itself
// (a copy of the held input stands for the building) and reads the answer.
void run_value(benchmark::State& state, const char* op, const Json& input) {
  for (auto _ : state) {
    auto answer = core_wasm::call_op(op, Json(input));
    if (!answer.ok()) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer.value());
  }
}

// A visit in its countdown, with a configuration as the service sends it.
Json countdown_machine() {
  return {{"phase", "countdown"}, {"since", now - 1200}, {"block", "page-main:booth_1"}, {"retries_left", 2},
          {"shot_at", now + 1800}, {"flashed_at", now - 60000}, {"error", nullptr}, {"post_id", nullptr},
          {"take_home_url", nullptr}, {"pending", false}};
}

Json booth_config() {
  return {{"mode", "photobooth"},
          {"engagement_id", "eng_2024_summer-party"},
          {"countdown_s", "5"},
          {"flash", {{"on", true}, {"kelvin", " 3400 "}, {"strength", 0.9}}},
          {"retries", 3},
          {"keep_timeout_s", 25},
          {"qr_s", 45},
          {"mirror_preview", true},
          {"camera", {{"type", "input_device"}, {"key", "dev-7f3a"}, {"sensor_id", "s-12"}, {"label", "Phone at the bar"}}}};
}

Json twelve_faces() {
  Json faces = Json::array();
  for (int i = 0; i < 12; ++i)
    faces.push_back({{"x", 0.05 + 0.07 * i}, {"y", 0.3 + 0.01 * (i % 3)}, {"w", 0.06}, {"h", 0.11}, {"score", 0.6 + 0.03 * i}});
  return faces;
}

void BM_booth_step_tick(benchmark::State& state) {
  run_text(state, "booth.step",
           {{"machine", countdown_machine()}, {"event", {{"type", "tick"}}}, {"now", now}, {"booth", booth_config()}});
}
BENCHMARK(BM_booth_step_tick)->Unit(benchmark::kMicrosecond);

void BM_booth_view(benchmark::State& state) {
  run_text(state, "booth.view",
           {{"machine", countdown_machine()}, {"booth", booth_config()}, {"now", now}, {"unavailable", nullptr},
            {"status", {{"opens", "18:00"}, {"retention_days", 30}, {"phone_url", "https://t.example/b/eng"}}},
            {"faces_ok", true}, {"faces", 3}, {"remote_camera", {{"label", "Phone at the bar"}, {"preview", true}}}});
}
BENCHMARK(BM_booth_view)->Unit(benchmark::kMicrosecond);

void BM_booth_effects(benchmark::State& state) {
  Json before = countdown_machine();
  before["phase"] = "preview";
  run_text(state, "booth.effects",
           {{"before", before}, {"after", countdown_machine()}, {"remote", false}, {"camera_open", true}, {"flash_on", true}});
}
BENCHMARK(BM_booth_effects)->Unit(benchmark::kMicrosecond);

void BM_booth_countdown(benchmark::State& state) {
  run_text(state, "booth.countdown", {{"machine", countdown_machine()}, {"now", now}, {"flash_on", true}});
}
BENCHMARK(BM_booth_countdown)->Unit(benchmark::kMicrosecond);

void BM_booth_live_crop_12_faces(benchmark::State& state) {
  run_text(state, "booth.live_crop", {{"w", 1280}, {"h", 720}, {"faces", twelve_faces()}});
}
BENCHMARK(BM_booth_live_crop_12_faces)->Unit(benchmark::kMicrosecond);

void BM_booth_ease_crop(benchmark::State& state) {
  run_text(state, "booth.ease_crop",
           {{"from", {{"x", 0.2188}, {"y", 0}, {"w", 0.5625}, {"h", 1}}},
            {"target", {{"x", 0.3734}, {"y", 0.135}, {"w", 0.2531}, {"h", 0.45}}},
            {"k", 0.18},
            {"steps", 3}});
}
BENCHMARK(BM_booth_ease_crop)->Unit(benchmark::kMicrosecond);

void BM_booth_flash_defaults(benchmark::State& state) { run_text(state, "booth.flash", Json::object()); }
BENCHMARK(BM_booth_flash_defaults)->Unit(benchmark::kMicrosecond);

// Zones of a large stage, every id repeated once, the booth in the last one:
// the repeats are found by lookup, so the time grows with the zones, not their
// square. The player builds this input as a value and reads the answer's
// value (stage input's booth placement): no text on either side.
void BM_booth_which(benchmark::State& state) {
  Json zones = Json::array();
  const auto n = state.range(0);
  for (std::int64_t i = 0; i < n; ++i)
    zones.push_back({{"zone_id", "zone-" + std::to_string(i / 2)}, {"booth", i + 1 == n ? Json{{"mode", "photobooth"}} : Json(false)}});
  zones.push_back({{"zone_id", "last"}, {"booth", {{"mode", "photobooth"}}}});
  run_value(state, "booth.which", {{"zones", zones}});
  state.SetComplexityN(n);
}
BENCHMARK(BM_booth_which)->Arg(100)->Arg(1000)->Arg(10000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_presence_step(benchmark::State& state) {
  run_text(state, "presence.step",
           {{"state", {{"near", false}, {"since", 1700000000000}, {"arriving_at", 1699999999600}, {"seen_at", 1699999999850}}},
            {"at", 1700000000100},
            {"face", 0.18},
            {"settings", {{"distance", "near"}, {"arrive_s", 1.5}, {"leave_s", 8}, {"load", "normal"}, {"hands", true}}},
            {"detect_ms", 23.5}});
}
BENCHMARK(BM_presence_step)->Unit(benchmark::kMicrosecond);

void BM_interaction_step(benchmark::State& state) {
  run_text(state, "interaction.step",
           {{"memory", {{"state", "interactive"}, {"since", now - 5000}, {"last_input_at", now - 800},
                        {"last_seen_at", now - 100}, {"seen_since", now - 9000}, {"source", "hand"}}},
            {"input", {{"kind", "pointing"}}},
            {"now", now},
            {"settings", {{"enabled", true}, {"touch", true}, {"presence", true}, {"hand", true}, {"engage_after_s", 2},
                          {"idle_timeout_s", 30}, {"click", "dwell"}, {"hints", {{"attract", nullptr}, {"coach", nullptr}}}}},
            {"blocked", false}});
}
BENCHMARK(BM_interaction_step)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: Under 1 % of a 50 ms booth tick or a camera frame: booth calls within 50 us each, the flash
// plan within 100 us, presence and interaction within 25 us.
BX_AIM({"BM_booth_step_tick", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_view", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_effects", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_countdown", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_live_crop_12_faces", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_ease_crop", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_booth_flash_defaults", "cpu_time", "<=", 100, "us"});
BX_AIM({"BM_booth_which/100", "cpu_time", "<=", 50, "us"});
// Its zones found by lookup: ten times the zones within 15 times the time, not a hundred.
BX_AIM({"BM_booth_which/10000", "cpu_time", "<=", 15, "x", "BM_booth_which/1000", "booth.which: 10,000 zones against 1,000"});
BX_AIM({"BM_presence_step", "cpu_time", "<=", 25, "us"});
BX_AIM({"BM_interaction_step", "cpu_time", "<=", 25, "us"});
