// The stage's per-frame input glue: one hand report of four hands (two sent
// on to the hand tracker) and one face report, with the core answering at
// once (its own steps have their own benchmarks). The tracker answers one
// pointer move per frame, which goes through the interaction glue and the
// routing to the renderer page of an interacting visitor.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "quiet_host.hpp"

#include <filesystem>
#include <random>

#include "bx_player/base/log.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "support/null_parts.hpp"
#include "support/null_neighbours.hpp"

namespace {

using namespace bx_player::runtime;
using core_wasm::Json;
using bx_bench::QuietHost;

class NoTasksSi final : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()>) override {}
  void spawn_loop(std::function<void()>) override {}
};

HandFrame four_hands() {
  HandFrame f;
  for (int i = 0; i < 4; ++i) {
    HandResult h;
    h.handedness = i % 2 ? "Left" : "Right";
    h.score = 0.93;
    for (int p = 0; p < 21; ++p) h.landmarks.push_back({0.4 + p * 0.01, 0.5 - p * 0.005, -0.02});
    f.hands.push_back(std::move(h));
  }
  f.aspect = 16.0 / 9.0;
  return f;
}

void BM_StageInputFrame(benchmark::State& state) {
  bx_player::log::set_level(bx_player::log::Level::warn);
  const auto dir = std::filesystem::temp_directory_path() / ("bx-bench-si-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto time = std::make_shared<ManualTime>(1714557600000, 0);
  auto host = std::make_shared<QuietHost>();
  // The core answers at once: the tracker a pointer move, the machines nothing new.
  const Json hand_answer{{"state", {{"slots", 2}}},
                         {"events", {{{"kind", "pointer"}, {"phase", "move"}, {"pointer_id", 1}, {"source", "hand"},
                                      {"x", 800.5}, {"y", 400.25}, {"hand", "right"}}}}};
  const Json presence_answer{{"state", {{"near", true}}}, {"presence", {{"near", true}}}, {"hands", true},
                             {"changed", false}, {"next_ms", 250}};
  StageInputHooks hooks;
  hooks.core = [&](std::string_view op, Json) -> core_wasm::Result<Json> {
    if (op == "hand.step") return hand_answer;
    if (op == "presence.step") return presence_answer;
    if (op == "hand.tuning") return Json{{"max_hands", 2}};
    return Json{{"memory", Json::object()}};
  };
  hooks.spawn = [](const std::shared_ptr<bx_player::camera::Shared>&, const std::string&, CameraBody) {};
  hooks.raspberry_pi = [] { return false; };
  hooks.booth = std::make_shared<bx_player::testing::null_neighbours::NullBoothDriver>();
  auto input = std::make_shared<StageInput>(std::move(hooks));
  RuntimeConfig config;
  config.device_id = "bench";
  config.data_dir = dir;
  RuntimeServices services{time, [] { return 0.5; }, std::make_shared<NoTasksSi>(), {}};
  auto playback = std::make_shared<InputPlayback>(input);
  services.parts.playback = playback;
  services.parts.show = std::make_shared<run_show::ShowRunner>(std::make_shared<InputZoneDeck>(input));
  bx_player::testing::fill_null_parts(services.parts);
  auto [tx, rx] = event_channel();
  bx_player::api::HttpClient http = bx_player::api::http_client("bench");
  bx_player::api::ApiClient api(http, std::nullopt, config.device_id, std::nullopt, std::nullopt);
  Runtime rt(config, host, services, tx, http, api);
  rt.link_state = "running";
  rt.renderer_ready = true;
  playback->state.renderer_capabilities = Json::array({"input", "multi_pointer"});
  rt.stage.manifest = std::make_shared<const Json>(
      Json{{"manifest_version", "m1"},
           {"stage", {{"_id", "st"}, {"width", 1920}, {"height", 1080}, {"presence", Json::object()},
                      {"interaction", {{"enabled", true}, {"hand", true}, {"presence", true}}}}}});
  input->apply_stage_presence(rt);
  input->state.presence_hands = true;
  input->state.interaction.state = "interactive";
  input->state.interaction.look_sent = true;
  HandFrame frame = four_hands();
  for (auto _ : state) {
    time->advance(33);
    frame.now_ms = static_cast<double>(time->wall_ms());
    input->hand_pointer(rt, frame);
    input->presence_step(rt, 0.3, 18.0);
  }
  state.counters["page_messages"] = static_cast<double>(host->rendered);
  if (input->state.camera_shared) input->state.camera_shared->release_camera();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StageInputFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: Within 100 us a frame (0.3 % of a 30 fps frame).
BX_AIM({"BM_StageInputFrame", "cpu_time", "<=", 100, "us"});
