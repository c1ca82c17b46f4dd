#pragma once
// A runtime record with the sensor mode part and the fake service: request
// tasks run inline and their answers wait in the channel until the test hands
// them to the part. The sensing configuration comes from a sensor keys
// document built here.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include <gtest/gtest.h>

#include "bx_player/audience/sensing/slots.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/temp_dir.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/null_parts.hpp"

namespace bx_player::runtime::sensor_mode {

class InlineSensingTasks : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { task(); }
  void spawn_loop(std::function<void()>) override {}
};

// A wall whose stage channel is a given realtime handle, with the group,
// role and leader the test sets; it records what the admission refresh hands it.
struct HandleWall : bx_player::testing::NullWall {
  std::shared_ptr<realtime::Handle> handle;
  std::optional<std::string> group;
  std::string role = "solo";
  std::optional<std::string> leader;
  std::map<std::string, std::string> peers;
  std::vector<std::vector<std::pair<std::string, std::string>>> pairs;
  std::vector<std::vector<std::string>> caps;
  std::shared_ptr<realtime::Handle> realtime_handle(Runtime&) override { return handle; }
  std::optional<std::string> sensor_group(Runtime&) override { return group; }
  void input_admission(Runtime&, const std::vector<std::pair<std::string, std::string>>& p,
                       std::vector<std::string> c) override {
    pairs.push_back(p);
    caps.push_back(std::move(c));
  }
  std::pair<std::string, std::optional<std::string>> wall_role(Runtime&) override { return {role, leader}; }
  std::optional<std::string> lan_peer_address(Runtime&, const std::string& device) override {
    auto it = peers.find(device);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
};

// Sensor keys the test holds, and the endpoint's admission calls recorded.
struct KeysSensors : bx_player::testing::NullSensors {
  std::shared_ptr<sensor_http::LockedAdmission> keys = std::make_shared<sensor_http::LockedAdmission>();
  std::optional<std::uint16_t> port;
  struct View {
    bool wall = false;
    bool leads = false;
    std::optional<std::string> leader;
  };
  std::vector<View> views;
  std::vector<std::uint16_t> closed_all;
  std::vector<std::map<std::string, std::string>> kid_maps;
  std::vector<std::map<std::string, std::vector<std::string>>> target_maps;
  void hold(std::optional<local_sensors::Keys> next) {
    std::lock_guard lock(keys->lock);
    keys->state.set_keys(std::move(next));
  }
  std::shared_ptr<sensor_http::LockedAdmission> sensor_keys(Runtime&) override { return keys; }
  std::optional<std::uint16_t> endpoint_port(Runtime&) override { return port; }
  void set_input_view(Runtime&, bool wall, bool leads, std::optional<std::string> leader) override {
    views.push_back({wall, leads, std::move(leader)});
  }
  void close_all_streams(Runtime&, std::uint16_t code) override { closed_all.push_back(code); }
  void close_streams_without_key(Runtime&, std::uint16_t code, const std::map<std::string, std::string>& k) override {
    EXPECT_EQ(code, 4401);
    kid_maps.push_back(k);
  }
  void close_streams_off_target(Runtime&, std::uint16_t code,
                                const std::map<std::string, std::vector<std::string>>& t) override {
    EXPECT_EQ(code, 4403);
    target_maps.push_back(t);
  }
};

// Remote input that counts what the admission refresh asks of it.
struct CountingRemoteInput : bx_player::testing::NullRemoteInput {
  int cancels = 0;
  int token_refreshes = 0;
  void cancel_pointers(Runtime&) override { ++cancels; }
  void refresh_tokens(Runtime&) override { ++token_refreshes; }
};

// Playback whose camera status the test sets, counting camera restarts.
struct CameraPlayback : bx_player::testing::NullPlayback {
  std::optional<Json> camera;
  int camera_starts = 0;
  int presence_applies = 0;
  std::optional<Json> last_camera_status(Runtime&) override { return camera; }
  void start_camera_threads(Runtime&) override { ++camera_starts; }
  void apply_stage_presence(Runtime&) override { ++presence_applies; }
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
  std::shared_ptr<KeysSensors> sensors = std::make_shared<KeysSensors>();
  std::shared_ptr<CountingRemoteInput> remote = std::make_shared<CountingRemoteInput>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  SensingRuntime(const testing::FakeCloud& cloud, const std::filesystem::path& dir,
                 std::optional<std::string> proof = "proof-1", bool lan_enabled = false) {
    auto c = testing::test_runtime_config(cloud.base_url(), dir, "sense-1");
    c.lan_enabled = lan_enabled;
    RuntimeParts parts;
    parts.sensor_mode = mode;
    parts.wall = wall;
    parts.playback = playback;
    parts.sensors = sensors;
    parts.remote_input = remote;
    rt = testing::make_test_runtime(c, host, time, std::make_shared<InlineSensingTasks>(), parts, rx);
    rt->api.device_proof = std::move(proof);
  }

  // Applies the configuration of these keys to the record the way a reset does
  // (the targets made now), without links.
  void configure(const local_sensors::Keys& keys) {
    sensors->hold(keys);  // so that the next apply finds the key unchanged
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

// The fake service with the sensing routes (proof "proof-1"), a runtime, and
// the process-wide sensing slots emptied before and after.
struct SensingTest : ::testing::Test {
  testing::FakeCloud cloud;
  testing::FakeSensing sensing{cloud, "proof-1"};
  bx_test::TempDir dir;
  SensingRuntime s{cloud, dir.path()};
  void SetUp() override { bx_player::sensing::reset_slots_for_tests(); }
  void TearDown() override { bx_player::sensing::reset_slots_for_tests(); }
};

}  // namespace bx_player::runtime::sensor_mode
