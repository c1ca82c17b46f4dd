// The runtime's work of one second while a stage plays a programme: the
// supervision (degraded tick, link marker and supervision), the show selection
// through the held manifest, and the wall's manifest switch check. The stage
// holds a manifest of 300 daily bookings over 50 stories and 200 assets; the
// selection's answer stays the same from one second to the next, so nothing
// is sent to the page (the steady state of a playing screen).
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "quiet_host.hpp"

#include <filesystem>
#include <random>

#include "bx_player/base/log.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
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

Json stage_manifest() {
  Json sheet = Json::array(), programs = Json::array(), assets = Json::array();
  for (int i = 0; i < 200; ++i)
    assets.push_back({{"key", "asset-" + std::to_string(i)}, {"asset_id", "a" + std::to_string(i)},
                      {"url", "/files/" + std::to_string(i) + ".png"}, {"bytes", 1000 + i}});
  for (int s = 0; s < 50; ++s) {
    Json urls = Json::object();
    for (int k = 0; k < 4; ++k) urls["a" + std::to_string((s * 4 + k) % 200)] = "";
    programs.push_back({{"key", "p" + std::to_string(s)}, {"story_id", "story-" + std::to_string(s)},
                        {"valid_from", 0}, {"valid_to", 4'000'000'000'000},
                        {"program", {{"urls", urls}, {"shots", {{{"durationMs", 5000}}, {{"durationMs", 7000}}}}}}});
  }
  for (int i = 0; i < 300; ++i) {
    const int start = (i * 37) % 1380;
    sheet.push_back({{"_id", "b" + std::to_string(i)}, {"story_id", "story-" + std::to_string(i % 50)},
                     {"stage_id", "st"}, {"start_min", start}, {"end_min", start + 30}, {"enabled", true},
                     {"rule", {{"repeat", "daily"}}}});
  }
  return {{"manifest_version", "m1"}, {"time_zone", "Europe/Paris"}, {"stage", {{"_id", "st"}}},
          {"assets", assets},       {"programs", programs},        {"schedule", {{"callSheet", sheet}}}};
}

void BM_PlayingStageSecond(benchmark::State& state) {
  bx_player::log::set_level(bx_player::log::Level::warn);
  const auto dir = std::filesystem::temp_directory_path() / ("bx-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto time = std::make_shared<ManualTime>(1714557600000, 0);  // a Wednesday, 12:00 in Paris
  auto host = std::make_shared<QuietHost>();
  host->asset_prefix = "http://bx-asset.localhost/a/";
  RuntimeConfig config;
  config.device_id = "bench";
  config.data_dir = dir;
  RuntimeServices services{time, [] { return 0.5; }, std::make_shared<NoTasks>(), {}};
  auto link = std::make_shared<PlayerLink>();
  auto playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  auto show = bx_player::testing::null_neighbours::show_alone();
  services.parts.link = link;
  services.parts.playback = playback;
  services.parts.show = show;
  bx_player::testing::fill_null_parts(services.parts);
  auto [tx, rx] = event_channel();
  bx_player::api::HttpClient http = bx_player::api::http_client("bench");
  bx_player::api::ApiClient api(http, std::nullopt, config.device_id, std::nullopt, std::nullopt);
  Runtime rt(config, host, services, tx, http, api);
  rt.store = bx_player::store::KvStore::open_kv(dir);
  rt.docs_dir = dir / "docs";
  rt.link_state = "running";
  rt.logged_in = true;
  rt.renderer_ready = true;
  playback->install_manifest(rt, stage_manifest(), std::nullopt);
  if (!rt.stage.playing.is_programme()) state.SkipWithError("no programme plays");
  const std::size_t sent = host->rendered;
  for (auto _ : state) {
    time->advance(1000);
    rt.supervise();
    show->select_show(rt);
    playback->refresh_manifest_assets(rt);
  }
  state.counters["page_messages"] = static_cast<double>(host->rendered - sent);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlayingStageSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A second of a playing stage within 1 ms (0.1 % of it).
BX_AIM({"BM_PlayingStageSecond", "cpu_time", "<=", 1000, "us"});
