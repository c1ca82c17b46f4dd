// The zone deck's work of one second on a screen of six zones: the zone
// layout step and the playback of each zone for an unchanged selection (the
// steady state of a playing screen), one good performance report from every
// zone view, and the play refresh of every zone.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <filesystem>
#include <random>

#include "bx_player/base/log.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_play.hpp"
#include "quiet_host.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"
#include "support/null_neighbours.hpp"

namespace {

using namespace bx_player::runtime;
using core_wasm::Json;
using bx_bench::QuietHost;

class NoTasks final : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()>) override {}
  void spawn_loop(std::function<void()>) override {}
};

void BM_SixZonesSecond(benchmark::State& state) {
  bx_player::log::set_level(bx_player::log::Level::warn);
  const auto dir = std::filesystem::temp_directory_path() / ("bx-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto time = std::make_shared<ManualTime>(1714557600000, 0);
  auto host = std::make_shared<QuietHost>();
  RuntimeConfig config;
  config.device_id = "bench";
  config.data_dir = dir;
  RuntimeServices services{time, [] { return 0.5; }, std::make_shared<NoTasks>(), {}};
  auto deck = std::make_shared<bx_player::testing::null_neighbours::ZoneDeckWithoutInput>();
  services.parts.playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  services.parts.show = std::make_shared<run_show::ShowRunner>(deck);
  bx_player::testing::fill_null_parts(services.parts);
  auto [tx, rx] = event_channel();
  bx_player::api::HttpClient http = bx_player::api::http_client("bench");
  bx_player::api::ApiClient api(http, std::nullopt, config.device_id, std::nullopt, std::nullopt);
  Runtime rt(config, host, services, tx, http, api);
  rt.zone_budget = 6;  // the most zones a host runs

  Json zones = Json::array(), entries = Json::array(), answers = Json::object();
  for (int i = 0; i < 6; ++i) {
    const std::string id = "z" + std::to_string(i);
    zones.push_back({{"zone_id", id}, {"rect", {{"x", (i % 3) * 640}, {"y", (i / 3) * 540}, {"w", 640}, {"h", 540}}},
                     {"audio", i == 0}});
    Json shots = Json::array();
    for (int s = 0; s < 20; ++s) shots.push_back({{"durationMs", 4000 + s}});
    entries.push_back({{"stage", {{"_id", id}}},
                       {"programs", {{{"key", "k"}, {"valid_from", 0}, {"program", {{"shots", shots}}}}}}});
    answers[id] = {{"playback", {{"kind", "program"}, {"key", "k"}, {"epoch", 1714550000000}, {"vars", {{"channel", "c"}}}}}};
  }
  rt.stage.manifest = std::make_shared<const Json>(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}}},
                                                        {"zones", entries}});
  rt.stage.selection = Json{{"arrangement", {{"id", "grid"}, {"zones", zones}, {"gap", 8}}}, {"zones", answers}};
  const Json clock = {{"date", "2024-05-01"}, {"day", 3}, {"min", 720}};
  const Json perf = {{"type", "perf"}, {"long_tasks", 2}, {"longest_task_ms", 40}};
  deck->zone_layout(rt, rt.stage.selection, *rt.stage.manifest, rt.server_now());
  deck->zone_playback(rt, rt.stage.selection, clock);

  for (auto _ : state) {
    time->advance(1000);
    deck->zone_layout(rt, rt.stage.selection, *rt.stage.manifest, rt.server_now());
    deck->zone_playback(rt, rt.stage.selection, clock);
    for (int i = 0; i < 6; ++i) deck->drive_zones(rt, "z" + std::to_string(i), perf);
    deck->refresh_zone_plays(rt);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SixZonesSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A second of six zones within 2 ms (0.2 % of it).
BX_AIM({"BM_SixZonesSecond", "cpu_time", "<=", 2000, "us"});
