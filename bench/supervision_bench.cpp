// One pass of the one-second supervision on a large venue screen: a running
// link with its session, a manifest in force with 1,000 bookings, 200
// conditional rules and 8 zones, the content playing in a session, and the
// renderer answering. It runs every second on small venue machines, so a pass
// must stay well under a millisecond. The show selection itself is the show
// runner's and is measured by bx_bench_select.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "quiet_host.hpp"

#include <atomic>
#include <filesystem>
#include <random>

#include "bx_player/link/degraded.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/watchdog.hpp"
#include "bx_player/store/store.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using core_wasm::Json;
using bx_bench::QuietHost;

// Tasks are counted, not run: a pass must start none in the steady state.
class CountingSpawner final : public TaskSpawner {
 public:
  std::atomic<std::int64_t> spawned{0};
  void spawn(Pool, std::function<void()>) override { spawned.fetch_add(1); }
  void spawn_loop(std::function<void()>) override {}
};

Json bookings(const std::string& stage, int n) {
  static const char* repeats[] = {"daily", "weekly", "biweekly", "monthly_date", "monthly_weekday", "once"};
  Json sheet = Json::array();
  for (int i = 0; i < n; ++i) {
    const int start = (i * 37) % 1380;
    sheet.push_back({{"_id", stage + "-b" + std::to_string(i)},
                     {"story_id", "story-" + std::to_string(i % 200)},
                     {"stage_id", stage},
                     {"days", {i % 7, (i + 2) % 7}},
                     {"start_min", start},
                     {"end_min", (start + 30 + i % 120) % 1440},
                     {"enabled", i % 13 != 0},
                     {"rule", {{"repeat", repeats[i % 6]}, {"date_start", "2024-01-01"}, {"date_end", "2024-12-31"}}}});
  }
  return sheet;
}

Json rules(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", i},
                    {"source", {{"kind", "story"}, {"story_id", "rule-story-" + std::to_string(i)}}},
                    {"when", {{{"sensor", "clock"}, {"value", {{"from", "08:00"}, {"to", "10:30"}}}}}},
                    {"match", "all"}});
  return list;
}

Json large_manifest(std::int64_t now) {
  Json zones = Json::array();
  for (int z = 0; z < 8; ++z) {
    const std::string id = "zone-" + std::to_string(z);
    zones.push_back({{"stage", {{"_id", id}}},
                     {"rect", {{"x", 320 * z}, {"y", 0}, {"w", 320}, {"h", 1080}}},
                     {"schedule", {{"callSheet", bookings(id, 125)}, {"conditional", rules(25)}}}});
  }
  Json assets = Json::array();
  for (int i = 0; i < 300; ++i) assets.push_back({{"key", "a" + std::to_string(i)}, {"url", "/a/" + std::to_string(i)}});
  return {{"manifest_version", "bench"},
          {"expires_at", now + 86'400'000},
          {"stage", {{"_id", "lobby"}, {"wall", {{"cols", 2}, {"rows", 1}}}, {"plays_audio", true}}},
          {"schedule", {{"callSheet", bookings("lobby", 1000)}, {"conditional", rules(200)}}},
          {"programs", Json::array()},
          {"assets", assets},
          {"zones", zones}};
}

// Stage playback holding the large manifest and a session playing.
struct Holding final : bx_player::testing::NullPlayback {
  Json manifest;
  Json content = {{"session", {{"_id", "s1"}, {"status", "live"}}}};
  std::optional<Json> assets;
  const Json* programmes_manifest(Runtime&) override { return &manifest; }
  const Json* current_manifest(Runtime&) override { return &manifest; }
  std::optional<std::string> playing_run_key(Runtime&) override { return std::string("session:s1"); }
  const Json* playing_content(Runtime&) override { return &content; }
  std::optional<std::string> session_id(Runtime&) override { return std::string("s1"); }
  std::optional<Json> current_assets(Runtime&) override { return assets; }
};

void BM_supervision_pass(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("bx-bench-sup-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    auto time = std::make_shared<SystemTime>();
    auto spawner = std::make_shared<CountingSpawner>();
    auto playback = std::make_shared<Holding>();
    playback->manifest = large_manifest(time->wall_ms());
    playback->assets = playback->manifest["assets"];
    RuntimeConfig config;
    config.device_id = "bench";
    config.server_url = "http://127.0.0.1:9";
    config.player_key = "bxd.key_1.s3cret";
    config.cell = "p1";
    config.data_dir = dir;
    RuntimeParts parts;
    parts.link = std::make_shared<PlayerLink>();
    parts.playback = playback;
    bx_player::testing::fill_null_parts(parts);
    auto [tx, rx] = event_channel();
    bx_player::api::HttpClient http = bx_player::api::http_client("bench");
    bx_player::api::ApiClient api(http, config.server_url, config.device_id, config.player_key, config.cell);
    Runtime rt(config, std::make_shared<QuietHost>(), RuntimeServices{time, [] { return 0.5; }, spawner, parts}, tx,
               http, api);
    rt.store = bx_player::store::KvStore::open_kv(dir);
    rt.docs_dir = bx_player::store::docs_dir(dir, config.player_key);
    // A running link in its steady state: session, combined route, confirmed
    // manifest, data checked, the renderer answering, the boot screen over.
    rt.link_state = "running";
    rt.logged_in = true;
    rt.sync_route = Runtime::SyncRoute::works;
    rt.degraded->on_http(rt.server_now(), true);
    rt.manifest_confirmed_at = rt.server_now();
    rt.data_check_at = rt.server_now() + 3'600'000;
    rt.last_heartbeat_at = rt.server_now();
    rt.held_clock_saved_at = rt.server_now();
    rt.due_poll_at = time->wall_ms() + 3'600'000;
    rt.renderer_loaded_at = time->wall_ms();
    rt.renderer_ready = true;
    rt.booted_at = time->wall_ms();
    rt.boot_progress.emplace();
    rt.boot_progress->mode = "simple";
    rt.boot_progress->finished = true;
    rt.presenter_watch->session = "s1";
    rt.presenter_watch->connection = "connected";
    rt.presenter_watch->room = "live";
    rt.supervise();
    for (auto _ : state) {
      // Keep the pass in its steady state: no heartbeat or manifest poll falls due.
      rt.last_heartbeat_at = rt.server_now();
      rt.manifest_confirmed_at = rt.server_now();
      rt.renderer_beat_at = time->wall_ms();
      rt.supervise();
    }
    state.counters["tasks_started"] = static_cast<double>(spawner->spawned.load());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_supervision_pass)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: Well under a millisecond: a pass within 500 us.
BX_AIM({"BM_supervision_pass", "cpu_time", "<=", 500, "us"});
