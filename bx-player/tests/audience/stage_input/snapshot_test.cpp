// The status snapshot as the stage's input, the venue sensors and remote input
// fill it through the program's own parts: the camera status with the
// presence's "near", visitor interaction, the sensor endpoint's "lan" and the
// first remote input source, and the remote booth camera the booth loop drives.
#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/booth/booth_loop.hpp"
#include "bx_player/service/health.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "audience/stage_input/fixture.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

struct Snapshot : StageInputFixture {
  std::shared_ptr<SensorReadings> sensors = std::make_shared<SensorReadings>();
  std::shared_ptr<remote_input::RemoteInputRuntime> remote = std::make_shared<remote_input::RemoteInputRuntime>();

  Snapshot() {
    rt->parts.sensors = sensors;
    rt->parts.remote_input = remote;
    hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}}}});
  }
  Json report() {
    auto r = health_report(*rt);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
  // A sensor key that makes this screen a receiver of the sensor's input.
  void receiver_key(const std::string& sensor_id) {
    local_sensors::SensorKey k;
    k.sensor_id = sensor_id;
    k.kid = "k1";
    k.secret = "c2Vuc29yLXNlY3JldA==";
    local_sensors::InputBlock block;
    block.role = "receiver";
    block.targets.push_back({"st", {}});
    k.input = block;
    local_sensors::Keys keys;
    keys.sensors = {k};
    std::lock_guard g(sensors->admission()->lock);
    sensors->admission()->state.keys = keys;
  }
};

TEST_F(Snapshot, NothingSensedNothingToSay) {
  const Json r = report();
  EXPECT_FALSE(r.contains("camera")) << r.dump();
  // Visitor interaction is refused ("off") until the stage's settings allow it.
  EXPECT_FALSE(r.contains("interaction_active"));
  ASSERT_TRUE(r["lan"]["addresses"].is_array());
  EXPECT_TRUE(r["lan"]["sensor_port"].is_null()) << "no endpoint listens";
}

TEST_F(Snapshot, TheCameraWithThePresenceAndTheInteraction) {
  input->state.camera_status = Json{{"source", "local"}, {"state", "on"}};
  rt->stage.presence = Json{{"near", true}, {"since", wall_start}};
  input->state.interaction.refusal.reset();
  input->state.interaction.state = "interactive";
  Json r = report();
  EXPECT_EQ(r["camera"]["state"], "on") << r.dump();
  EXPECT_EQ(r["camera"]["near"], true);
  EXPECT_EQ(r["interaction_active"], true);

  input->state.interaction.state = "attract";
  rt->stage.presence.reset();
  r = report();
  EXPECT_EQ(r["interaction_active"], false);
  ASSERT_TRUE(r["camera"].contains("near"));
  EXPECT_TRUE(r["camera"]["near"].is_null());
}

TEST_F(Snapshot, TheFirstRemoteSourceJoinsTheCamera) {
  receiver_key("sensor-a");
  // No camera of its own: the remote object is the camera; no frame yet, so lost on the LAN road.
  Json r = report();
  ASSERT_TRUE(r.contains("camera")) << r.dump();
  EXPECT_EQ(r["camera"]["source"], "remote");
  EXPECT_EQ(r["camera"]["sensor_id"], "sensor-a");
  EXPECT_EQ(r["camera"]["status"], "lost");
  EXPECT_EQ(r["camera"]["transport"], "lan");
  EXPECT_TRUE(r["camera"]["lag_ms"].is_null());

  // With a camera of its own, the remote source sits inside it.
  input->state.camera_status = Json{{"source", "local"}, {"state", "on"}};
  r = report();
  EXPECT_EQ(r["camera"]["state"], "on");
  EXPECT_EQ(r["camera"]["remote"]["sensor_id"], "sensor-a");
}

TEST_F(Snapshot, TheBoothLoopsRemoteCameraUnderTheBundleFlag) {
  // The program's booth: the booth loop as the stage's booth driver.
  auto loop = std::make_shared<booth_loop::BoothLoopDriver>();
  input->hooks.booth = loop;
  loop->attach_stage(input);
  BoothPlacement placement;
  placement.booth_key = "st";
  placement.device_id = "dev-1";
  placement.config = Json{{"mode", "display"},
                          {"camera", {{"type", "input_device"}, {"key", "booth-cam"}, {"sensor_id", "cam-7"}}}};
  loop->apply_settings(*rt, placement, true, wall_start);

  host->answers.booth_ok = true;
  Json r = report();
  EXPECT_EQ(r["booth_ok"], true) << r.dump();
  EXPECT_EQ(r["booth_camera"], (Json{{"path", "cloud"}, {"preview", false}, {"sensor_id", "cam-7"}})) << r.dump();

  // Without the renderer bundle neither is reported.
  host->answers.booth_ok = false;
  r = report();
  EXPECT_FALSE(r.contains("booth_ok")) << r.dump();
  EXPECT_FALSE(r.contains("booth_camera")) << r.dump();

  // A booth without a remote camera has no entry.
  placement.config = Json{{"mode", "display"}};
  loop->apply_settings(*rt, placement, true, wall_start);
  host->answers.booth_ok = true;
  r = report();
  EXPECT_EQ(r["booth_ok"], true);
  EXPECT_FALSE(r.contains("booth_camera")) << r.dump();
}

TEST_F(Snapshot, AnyBoothDriverOfTheStageGivesTheRemoteCamerasHealth) {
  // No booth loop attached: the stage asks the booth driver it holds.
  host->answers.booth_ok = true;
  booth->answers.remote_camera_health = Json{{"path", "lan"}, {"preview", true}, {"sensor_id", "cam-2"}};
  Json r = report();
  EXPECT_EQ(r["booth_camera"], (Json{{"path", "lan"}, {"preview", true}, {"sensor_id", "cam-2"}})) << r.dump();
  booth->answers.remote_camera_health.reset();
  r = report();
  EXPECT_FALSE(r.contains("booth_camera")) << r.dump();
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
