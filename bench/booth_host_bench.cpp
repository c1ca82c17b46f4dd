// One 50 ms tick of a booth counting down with two faces in the picture: the
// crop easing, the machine's step, the zone view and the overlay state through
// the real core. It runs on the main loop beside everything else, every 50 ms.

#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "bx_player/booth/host/host.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "core_wasm/base/lookup.hpp"

namespace {

using bx_player::booth_host::BoothHost;
using core_wasm::Json;

BoothHost counting_down_booth(std::int64_t now) {
  BoothHost host;
  bx_player::runtime::BoothPlacement p;
  p.booth_key = "stage-1";
  p.device_id = "dev-1";
  p.config = Json{{"mode", "photobooth"}, {"engagement_id", "e1"}, {"countdown_s", 5}};
  p.has_camera = p.can_choose = p.camera_usable = true;
  bx_player::booth_host::apply_settings(host, p, false, now);
  host.engagement = Json{{"open", true}, {"keepsake", {{"titles", {{"de", "Willkommen"}}}, {"show_date", true}}}};
  bx_player::booth_host::set_view_shown(host, std::nullopt, true, now);
  host.rect = Json{{"x", 0.1}, {"y", 0.1}, {"w", 0.6}, {"h", 0.6}};
  host.frame_w = 1280;
  host.frame_h = 720;
  host.face_boxes = Json::array({{{"x", 0.30}, {"y", 0.25}, {"w", 0.12}, {"h", 0.2}, {"score", 0.93}},
                                 {{"x", 0.55}, {"y", 0.28}, {"w", 0.11}, {"h", 0.18}, {"score", 0.88}}});
  host.ticking = true;
  host.camera_open = true;
  host.activity_at = now;
  host.crop_at = now;
  return host;
}

void BM_BoothTickCountdownWithFaces(benchmark::State& state) {
  std::int64_t now = 1'700'000'000'000;
  BoothHost host = counting_down_booth(now);
  std::size_t actions = 0;
  for (auto _ : state) {
    if (bx_player::booth_host::phase(host) != "countdown" ||
        core_wasm::member(host.machine, "shot_at")->get<std::int64_t>() < now + 200) {
      Json m = bx_player::booth_host::initial_machine(now);
      m["phase"] = "countdown";
      m["block"] = "b1";
      m["retries_left"] = 2;
      m["shot_at"] = now + 5000;
      host.machine = m;
    }
    now += 50;
    auto out = bx_player::booth_host::tick(host, now);
    actions += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["actions_per_tick"] = benchmark::Counter(static_cast<double>(actions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BoothTickCountdownWithFaces)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A tick every 50 ms on the main loop: within 1 ms (2 % of it).
BX_AIM({"BM_BoothTickCountdownWithFaces", "cpu_time", "<=", 1000, "us"});
