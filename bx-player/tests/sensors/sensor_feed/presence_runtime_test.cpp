// Presence of the sensed targets in a running sensor mode: the face reports
// and, while they stop, the one-second supervision step the real core's
// presence machine of each target that senses "presence"; the facts of a
// target whose input link is not connected land in the sensor outbox file.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

// The sensing runtime with the real sensor readings part in place of the
// recorded one: its keys are the ones sensor mode reads, and its outbox
// lives in the data folder.
struct PresenceRuntime : SensingTest {
  std::shared_ptr<SensorReadings> sensors = std::make_shared<SensorReadings>();
  std::shared_ptr<SensorMode>& mode = s.mode;
  std::shared_ptr<CameraPlayback>& playback = s.playback;
  std::shared_ptr<ManualTime>& time = s.time;
  std::unique_ptr<Runtime>& rt = s.rt;

  void SetUp() override {
    SensingTest::SetUp();
    rt->parts.sensors = sensors;
    sensors->open_keys(*rt);
  }

  // Senses for these targets under a key that declares the fact's fields.
  void sense(std::vector<local_sensors::SenderTarget> targets) {
    auto key = sensing_key("cam-1", "sender", std::move(targets), Json{{"type", "local"}});
    key.fields = {{"state", "text"}, {"count", "number"}, {"near", "boolean"}};
    {
      std::lock_guard lock(sensors->admission()->lock);
      sensors->admission()->state.set_keys(sensing_keys({key}));
    }
    mode->apply(*rt);
    ASSERT_TRUE(mode->record().sensor_config);
  }
  SensedTarget& target(std::size_t i) { return mode->record().sensed_targets.at(i); }
  void face(std::optional<double> value) {
    Presence e{value, 12.0};
    mode->load_report(*rt, e);
  }
  // The readings in the outbox file on disk.
  Json outbox_file() const {
    const auto path = dir / "sensor_outbox.json";
    if (!std::filesystem::exists(path)) return Json::array();
    const Json doc = Json::parse(bx_test::read_file(path), nullptr, false);
    if (doc.is_array()) return doc;
    if (doc.is_object() && doc.contains("items")) return doc["items"];
    return Json::array();
  }
  std::size_t readings_on_disk() const { return outbox_file().size(); }
};

TEST_F(PresenceRuntime, SilenceStepsThePresenceOnlyAfterMoreThan1500ms) {
  sense({sensing_target("lobby", {"presence"})});
  ASSERT_FALSE(target(0).presence_off) << "a target that senses presence starts with hand frames held back";
  // The latest face report was a moment ago.
  mode->record().face_seen_at = time->wall_ms();
  const std::int64_t seen = time->wall_ms();
  const int starts = playback->camera_starts;

  time->advance(1500);
  mode->supervise(*rt);
  EXPECT_FALSE(target(0).presence_state) << "1500 ms of silence steps nothing";
  EXPECT_FALSE(target(0).presence_off);
  EXPECT_EQ(mode->record().face_seen_at, seen);
  EXPECT_EQ(playback->camera_starts, starts);

  time->advance(1);
  mode->supervise(*rt);
  ASSERT_TRUE(target(0).presence_state) << "1501 ms of silence steps the machine";
  EXPECT_TRUE(target(0).presence_off) << "\"presence\" alone lets hand frames through";
  EXPECT_EQ(mode->record().face_seen_at, seen + 1501) << "the silent report counts as the latest";
  EXPECT_FALSE(mode->record().face_share);
  EXPECT_EQ(playback->camera_starts, starts + 1);

  // Further reports keep "presence" alone letting hand frames through, with no more restarts.
  for (int i = 0; i < 3; ++i) {
    time->advance(1000);
    face(0.9);
    EXPECT_TRUE(target(0).presence_off);
  }
  EXPECT_EQ(playback->camera_starts, starts + 1);
  EXPECT_EQ(mode->record().face_share, 0.9);
}

TEST_F(PresenceRuntime, FactsOfATargetWhoseLinkIsDownLandInTheOutboxFile) {
  sense({sensing_target("lobby", {"presence", "hands"}), sensing_target("bar", {"hands"})});
  ASSERT_TRUE(mode->record().target_links.contains("lobby"));
  face(0.1);
  ASSERT_TRUE(testing::eventually([&] { return readings_on_disk() == 1; }, std::chrono::seconds(20)))
      << outbox_file().dump();
  const Json item = outbox_file()[0];
  EXPECT_EQ(item["sensor_id"], "cam-1");
  EXPECT_EQ(item["via"], "direct");
  EXPECT_EQ(item["received_by"], "sense-1");
  EXPECT_EQ(item["at"], rt->server_now());
  EXPECT_EQ(item["values"], (Json{{"count", "0"}, {"near", "false"}, {"state", "none"}}));
  ASSERT_TRUE(item["id"].is_string());
  const std::string id = item["id"].get<std::string>();
  EXPECT_EQ(id, "fx" + std::to_string(time->wall_ms()) + "0001");
  EXPECT_EQ(target(0).fact_state, "none");

  // The same presence again: no second fact; the target that senses no presence gets none.
  time->advance(1000);
  face(0.1);
  time->advance(1000);
  face(0.1);
  EXPECT_EQ(mode->record().reading_counter, 1u);
  EXPECT_FALSE(target(1).fact_state);
  EXPECT_EQ(sensors->outbox().items().size(), 1u);
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
