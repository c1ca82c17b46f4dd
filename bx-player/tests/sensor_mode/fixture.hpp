#pragma once
// A runtime record with the sensor mode part and the fake service: request
// tasks run inline and their answers wait in the channel until the test hands
// them to the part. The sensing configuration comes from a sensor keys
// document built here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/local_sensors/keys.hpp"
#include "bx_player/runtime/runtime.hpp"
#include "bx_player/runtime/sensor_mode/sensor_mode.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"

namespace bx_player::runtime::sensor_mode {

class InlineSensingTasks : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { task(); }
  void spawn_loop(std::function<void()>) override {}
};

// A wall whose stage channel is a given realtime handle.
struct HandleWall : WallPart {
  std::shared_ptr<realtime::Handle> handle;
  std::shared_ptr<realtime::Handle> realtime_handle(Runtime&) override { return handle; }
};

// Playback whose camera status the test sets.
struct CameraPlayback : PlaybackPart {
  std::optional<Json> camera;
  std::optional<Json> last_camera_status(Runtime&) override { return camera; }
};

// A sender target with receivers left out.
inline local_sensors::SenderTarget sensing_target(std::string stage_id, std::vector<std::string> senses = {"hands"}) {
  local_sensors::SenderTarget t;
  t.stage_id = std::move(stage_id);
  t.senses = std::move(senses);
  return t;
}

// A sensor key with an input block of that role and those sender targets.
inline local_sensors::SensorKey sensing_key(std::string sensor_id, std::string role,
                                            std::vector<local_sensors::SenderTarget> targets,
                                            std::optional<Json> source = std::nullopt, bool booth_photos = false) {
  local_sensors::SensorKey key;
  key.sensor_id = std::move(sensor_id);
  key.key = "key-" + key.sensor_id;
  key.kind = "camera";
  key.kid = "kid-" + key.sensor_id;
  key.secret = "c2Vuc29yLXNlY3JldA==";
  local_sensors::InputBlock input;
  input.role = std::move(role);
  local_sensors::SenderBlock sender;
  sender.source = std::move(source);
  sender.targets = std::move(targets);
  sender.booth_photos = booth_photos;
  input.sender = std::move(sender);
  key.input = std::move(input);
  return key;
}

inline local_sensors::Keys sensing_keys(std::vector<local_sensors::SensorKey> sensors) {
  local_sensors::Keys keys;
  keys.v = 1;
  keys.version = "k1";
  keys.device_id = "sense-1";
  keys.sensors = std::move(sensors);
  return keys;
}

struct SensingRuntime {
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  std::shared_ptr<SensorMode> mode = std::make_shared<SensorMode>();
  std::shared_ptr<HandleWall> wall = std::make_shared<HandleWall>();
  std::shared_ptr<CameraPlayback> playback = std::make_shared<CameraPlayback>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  SensingRuntime(const testing::FakeCloud& cloud, const std::filesystem::path& dir,
                 std::optional<std::string> proof = "proof-1") {
    auto c = testing::test_runtime_config(cloud.base_url(), dir, "sense-1");
    RuntimeParts parts;
    parts.sensor_mode = mode;
    parts.wall = wall;
    parts.playback = playback;
    rt = testing::make_test_runtime(c, host, time, std::make_shared<InlineSensingTasks>(), parts, rx);
    rt->api.device_proof = std::move(proof);
  }

  // Applies the configuration of these keys to the record the way a reset does
  // (the targets made now), without links.
  void configure(const local_sensors::Keys& keys) {
    auto& r = mode->record();
    r.sensor_config = config_from_keys(&keys);
    r.sensed_targets.clear();
    if (!r.sensor_config) return;
    r.sensor_key_digest = key_digest(r.sensor_config->key);
    for (const auto& t : r.sensor_config->targets) r.sensed_targets.push_back(sensed_target(t, time->wall_ms()));
  }

  // The events the tasks sent, taken out.
  std::vector<RuntimeEvent> take_events() {
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  // Hands the grant answers to the part; how many.
  int pump_grants() {
    int n = 0;
    for (auto& e : take_events())
      if (auto* a = std::get_if<SensorTokenAnswer>(&e)) mode->token_answer(*rt, *a), ++n;
    return n;
  }
};

}  // namespace bx_player::runtime::sensor_mode
