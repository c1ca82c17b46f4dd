// The wall's role reaches the endpoint: a screen of a wall group that stops
// leading tells its endpoint (which then refuses input streams as
// "not_leader") the moment the role changes, without waiting for the next
// pass of the endpoint's supervision; a screen that leaves the group is
// solo again for the endpoint.
#include <gtest/gtest.h>

#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wall_view_cases {

namespace rt_ns = bx_player::runtime;
namespace sh = bx_player::sensor_http;
using rt_ns::Json;

// A runtime record with the real wall, sensor and sensor mode parts, driven
// from the test's thread (no main loop).
class WallViewOfTheEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = bx_player::testing::test_runtime_config("http://127.0.0.1:9", dir.path(), "dev-5");
    rt_ns::RuntimeParts parts;
    parts.wall = wall;
    parts.sensors = sensors;
    parts.sensor_mode = std::make_shared<rt_ns::sensor_mode::SensorMode>();
    rt = bx_player::testing::make_test_runtime(c, host, time, nullptr, parts, rx);
    sensors->endpoint_state(*rt, rt->events);
    wall->start_sync(*rt, time->wall_ms(), {});
    wall->apply_transports(*rt, Json{{"group", "w"}, {"transports", Json::array()}});
  }

  // A beat of a peer that leads the group.
  void beat_from(const std::string& device, std::int64_t seq) {
    Json beat{{"v", 1},        {"t", "beat"},  {"group", "w"},     {"device", device},
              {"seq", seq},    {"sent_at", time->wall_ms()},       {"playing", "m1"},
              {"epoch", 1000}, {"position_ms", 5}};
    wall->received(*rt, beat, "lan", time->wall_ms());
    wall->leader_position(*rt);
  }

  bx_test::TempDir dir;
  std::shared_ptr<rt_ns::ManualTime> time =
      std::make_shared<rt_ns::ManualTime>(bx_player::testing::wall_start, 0);
  std::shared_ptr<bx_player::testing::RecordingHost> host = std::make_shared<bx_player::testing::RecordingHost>();
  std::shared_ptr<rt_ns::WallSync> wall = std::make_shared<rt_ns::WallSync>();
  std::shared_ptr<rt_ns::SensorReadings> sensors = std::make_shared<rt_ns::SensorReadings>();
  std::optional<rt_ns::EventReceiver> rx;
  std::unique_ptr<rt_ns::Runtime> rt;
};

TEST_F(WallViewOfTheEndpoint, AScreenThatStopsLeadingTellsItsEndpointAtOnce) {
  // Alone in its group, the screen leads.
  ASSERT_EQ(wall->wall_role(*rt).first, "leader");
  const auto alone = sh::read_view(sensors->endpoint());
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->leads);
  beat_from("dev-0", 1);
  ASSERT_EQ(wall->wall_role(*rt).first, "follower");
  const auto view = sh::read_view(sensors->endpoint());
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->leads);
  // The LAN knows no address of the leader: refusals name none.
  EXPECT_EQ(view->leader_url, std::nullopt);
}

TEST_F(WallViewOfTheEndpoint, LeavingTheGroupMakesTheScreenSoloForTheEndpoint) {
  beat_from("dev-0", 1);
  ASSERT_TRUE(sh::read_view(sensors->endpoint()));
  wall->apply_transports(*rt, std::nullopt);
  EXPECT_EQ(wall->wall_role(*rt).first, "solo");
  EXPECT_FALSE(sh::read_view(sensors->endpoint()));
}

}  // namespace wall_view_cases
