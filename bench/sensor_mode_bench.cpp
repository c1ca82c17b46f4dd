// Sensor mode on a computer sensing for eight screens: `apply` with unchanged
// keys (the digest alone, as after every endpoint refresh and sync change) and
// the sensing status built every second.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "quiet_host.hpp"

#include <filesystem>
#include <random>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using core_wasm::Json;
using bx_bench::QuietHost;

class NoTasksSm final : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()>) override {}
  void spawn_loop(std::function<void()>) override {}
};

struct CameraOn final : bx_player::testing::NullPlayback {
  std::optional<Json> last_camera_status(Runtime&) override {
    return Json{{"status", "on"}, {"camera_fps", 29.97}, {"face_fps", 4},
                {"hands", {{"fps", 24.4}, {"detect_ms", 18.6}, {"gate", "tracking"}}}, {"stalls", 1}};
  }
};

bx_player::local_sensors::Keys eight_targets() {
  using namespace bx_player::local_sensors;
  SensorKey key;
  key.sensor_id = "cam-1";
  key.key = "key-cam-1";
  key.kind = "camera";
  key.kid = "kid-1";
  key.secret = "c2Vuc29yLXNlY3JldA==";
  InputBlock input;
  input.role = "sender";
  SenderBlock sender;
  sender.source = Json{{"type", "local"}, {"camera", "front"}};
  for (int i = 0; i < 8; ++i) {
    SenderTarget t;
    t.stage_id = "stage-" + std::to_string(i);
    t.name = "Screen " + std::to_string(i);
    t.senses = {"hands", "presence"};
    t.canvas = Canvas{1920, 1080};
    // A closed port on this computer: each link is refused at once and waits
    // to try again, as with a screen that is switched off.
    t.receivers.push_back(
        Receiver{"dev-" + std::to_string(i), t.stage_id, "rk", "c2VjcmV0", {"ws://127.0.0.1:9/bx/v1/input"}});
    sender.targets.push_back(std::move(t));
  }
  input.sender = std::move(sender);
  key.input = std::move(input);
  Keys keys;
  keys.v = 1;
  keys.version = "k1";
  keys.device_id = "bench";
  keys.sensors.push_back(std::move(key));
  return keys;
}

struct SensingBench {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bx-bench-sm-" + std::to_string(std::random_device{}()));
  std::shared_ptr<sensor_mode::SensorMode> mode = std::make_shared<sensor_mode::SensorMode>();
  std::shared_ptr<SensorReadings> sensors = std::make_shared<SensorReadings>();
  std::unique_ptr<Runtime> rt;

  SensingBench() {
    bx_player::log::set_level(bx_player::log::Level::warn);
    std::filesystem::create_directories(dir);
    RuntimeConfig config;
    config.device_id = "bench";
    config.data_dir = dir;
    RuntimeServices services{std::make_shared<ManualTime>(1714557600000, 0), [] { return 0.5; },
                             std::make_shared<NoTasksSm>(), {}};
    services.parts.sensor_mode = mode;
    services.parts.sensors = sensors;
    services.parts.playback = std::make_shared<CameraOn>();
    bx_player::testing::fill_null_parts(services.parts);
    auto [tx, rx] = event_channel();
    bx_player::api::HttpClient http = bx_player::api::http_client("bench");
    bx_player::api::ApiClient api(http, std::nullopt, config.device_id, std::nullopt, std::nullopt);
    rt = std::make_unique<Runtime>(config, std::make_shared<QuietHost>(), services, tx, http, api);
    {
      std::lock_guard lock(sensors->admission()->lock);
      sensors->admission()->state.set_keys(eight_targets());
    }
    mode->apply(*rt);  // the first apply builds the eight targets
  }
  ~SensingBench() { std::filesystem::remove_all(dir); }
};

// One sensing computer for the whole run: its eight links stay up, as they do
// on a computer that senses for eight screens.
SensingBench& sensing_bench() {
  static auto* bench = new SensingBench();
  return *bench;
}

void BM_SensorModeApplyUnchanged(benchmark::State& state) {
  SensingBench& b = sensing_bench();
  for (auto _ : state) b.mode->apply(*b.rt);
  state.counters["targets"] = static_cast<double>(b.mode->record().sensed_targets.size());
}
BENCHMARK(BM_SensorModeApplyUnchanged)->Unit(benchmark::kMicrosecond);

void BM_SensingStatusEightLinks(benchmark::State& state) {
  SensingBench& b = sensing_bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.mode->sensing_status(*b.rt));
}
BENCHMARK(BM_SensingStatusEightLinks)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: `apply` unchanged runs after every endpoint refresh: within 100 us; the status every second within 1 ms.
BX_AIM({"BM_SensorModeApplyUnchanged", "cpu_time", "<=", 100, "us"});
BX_AIM({"BM_SensingStatusEightLinks", "cpu_time", "<=", 1000, "us"});
