#pragma once
// A runtime record with the sensor part and the fake service, driven step by
// step: request tasks run inline and their answers wait in the channel until
// the test hands them to the part.

#include <memory>
#include <optional>

#include "bx_player/api/client.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/null_parts.hpp"

namespace bx_player::runtime {

class InlineSensorRequests : public TaskSpawner {
 public:
  void spawn(Pool, std::function<void()> task) override { task(); }
  void spawn_loop(std::function<void()>) override {}
};

// A wall whose LAN transport is up with a given number of live peers.
struct RelayingWall : bx_player::testing::NullWall {
  std::optional<std::string> group = "wall-1";
  std::optional<std::uint64_t> peers = 3;
  std::vector<Json> sent;
  std::optional<std::string> sensor_group(Runtime&) override { return group; }
  std::optional<std::uint64_t> relay_on_lan(Runtime&, const Json& m) override {
    if (!peers) return std::nullopt;
    sent.push_back(m);
    return peers;
  }
};

struct CountingShow : bx_player::testing::NullShow {
  int selections = 0;
  std::vector<Json> notified;  // what went to the pages through the shell
  void select_show(Runtime&) override { ++selections; }
  void notify_shell(Runtime&, const Json& message) override { notified.push_back(message); }
};

struct SensorRuntime {
  std::shared_ptr<ManualTime> time;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  std::shared_ptr<SensorReadings> sensors = std::make_shared<SensorReadings>();
  std::shared_ptr<RelayingWall> wall = std::make_shared<RelayingWall>();
  std::shared_ptr<CountingShow> show = std::make_shared<CountingShow>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  SensorRuntime(const testing::FakeCloud& cloud, const std::filesystem::path& dir,
                std::shared_ptr<ManualTime> clock, std::string device_id = "dev-1") : time(std::move(clock)) {
    auto c = testing::test_runtime_config(cloud.base_url(), dir, std::move(device_id));
    RuntimeParts parts;
    parts.sensors = sensors;
    parts.wall = wall;
    parts.show = show;
    rt = testing::make_test_runtime(c, host, time, std::make_shared<InlineSensorRequests>(), parts, rx);
    rt->store = store::KvStore::open_kv(dir);
    sensors->ensure_proof(*rt);
    sensors->open_keys(*rt);
    rt->link_state = "running";
    rt->logged_in = true;
  }

  // Hands the answers the request tasks posted to the part; how many.
  int pump() {
    int n = 0;
    while (auto e = rx->try_take()) {
      if (auto* k = std::get_if<SensorKeysAnswer>(&*e)) sensors->keys_answer(*rt, *k), ++n;
      if (auto* r = std::get_if<ReadingsAnswer>(&*e)) sensors->readings_answer(*rt, *r), ++n;
    }
    return n;
  }
  // A manifest naming that keys version (none: no "local_sensors").
  void manifest(std::optional<std::string> version) {
    Json m = Json::object();
    if (version) m["local_sensors"] = Json{{"version", *version}};
    rt->stage.manifest = std::make_shared<const Json>(std::move(m));
    sensors->manifest_applied(*rt);
  }
  bool keys_held() {
    std::lock_guard lock(sensors->admission()->lock);
    return sensors->admission()->state.keys.has_value();
  }
};

}  // namespace bx_player::runtime
