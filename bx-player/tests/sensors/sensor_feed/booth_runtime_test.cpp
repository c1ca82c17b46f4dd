// Sensor mode as a remote booth camera inside a runtime record: the
// service's shot and cancel commands, refused and expired shots reported to
// the fake service, and a still uploaded once to a loopback upload host.

#include <gtest/gtest.h>

#include "bx_player/content/render/upload_policy.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/fake_cloud_booth.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

const std::string shot_a = "0123456789abcdef0123456789abcdef";
const std::string shot_b = "fedcba9876543210fedcba9876543210";
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

struct BoothRuntimeTest : ::testing::Test {
  testing::FakeCloud cloud;
  testing::FakeCloud hosts_fake;
  testing::BoothHosts hosts{hosts_fake};
  bx_test::TempDir dir;
  SensingRuntime s{cloud, dir.path()};

  BoothRuntimeTest() {
    cloud.route("POST", "/api/player/booth-camera/upload", [this](const testing::Recorded&) {
      return testing::Reply::json({{"upload_url", hosts_fake.base_url() + "/upload/" + shot_a}, {"upload_id", "up-1"}});
    });
    s.mode->upload_policy = render::any_upload_target();
  }
  void configure(bool photos) {
    auto target = sensing_target("screen-1", {"presence"});
    target.booths = {"screen-1"};
    s.configure(sensing_keys({sensing_key("cam-1", "sender", {target}, std::nullopt, photos)}));
  }
  Json shoot(const std::string& shot, std::int64_t lead, const std::string& sensor = "cam-1") {
    const std::int64_t now = s.rt->server_now();
    return Json{{"kind", "booth_shoot"},
                {"args", {{"sensor_id", sensor}, {"shot", shot}, {"token", token}, {"target", "screen-1"},
                          {"shoot_at", now + lead}, {"expires_at", now + lead + 3000}}}};
  }
  void command(Json c) {
    const std::string kind = c["kind"];
    s.mode->command(*s.rt, kind, c);
  }
  std::vector<Json> dones() const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests())
      if (r.path == "/api/player/booth-camera/done") out.push_back(r.json());
    return out;
  }
  void pump_uploads() {
    for (auto& e : s.take_events())
      if (auto* u = std::get_if<BoothPhotoUploaded>(&e)) s.mode->photo_uploaded(*s.rt, *u);
  }
};

TEST_F(BoothRuntimeTest, CommandsOutsideSensorModeOrForAnotherSensorDoNothing) {
  command(shoot(shot_a, 1000));  // not in sensor mode
  configure(true);
  command(shoot(shot_a, 1000, "cam-2"));
  command(Json{{"kind", "booth_shoot"}, {"args", {{"sensor_id", "cam-1"}}}});  // unreadable
  EXPECT_FALSE(s.mode->record().pending_shot);
  EXPECT_TRUE(dones().empty());
}

TEST_F(BoothRuntimeTest, RefusedCloudShotsAreReportedWithTheirReason) {
  configure(false);
  command(shoot(shot_a, 1000));
  command(shoot(shot_b, 60000));  // "ignore": nothing is reported
  const auto d = dones();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "failed");
  EXPECT_EQ(d[0]["reason"], "photos_off");
  EXPECT_EQ(d[0]["shot"], shot_a);
  EXPECT_EQ(d[0]["sensor_id"], "cam-1");
}

TEST_F(BoothRuntimeTest, ExpiredCloudShotIsReportedNoCamera) {
  configure(true);
  command(shoot(shot_a, 1000));
  ASSERT_TRUE(s.mode->record().pending_shot);
  EXPECT_TRUE(s.mode->record().pending_shot->via_cloud);
  s.time->advance(4000);  // expires_at is 4000 ms ahead: still in time
  s.mode->booth_tick(*s.rt);
  EXPECT_TRUE(s.mode->record().pending_shot);
  s.time->advance(1);
  s.mode->booth_tick(*s.rt);
  EXPECT_FALSE(s.mode->record().pending_shot);
  const auto d = dones();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["reason"], "no_camera");
  // A late copy of the same command is answered from memory: nothing more.
  command(shoot(shot_a, -500));
  EXPECT_FALSE(s.mode->record().pending_shot);
  EXPECT_EQ(dones().size(), 1u);
}

TEST_F(BoothRuntimeTest, CancelDropsAPendingShot) {
  configure(true);
  command(shoot(shot_a, 1000));
  command(Json{{"kind", "booth_cancel"}, {"args", {{"sensor_id", "cam-2"}, {"shot", shot_a}}}});
  EXPECT_TRUE(s.mode->record().pending_shot);
  command(Json{{"kind", "booth_cancel"}, {"args", {{"sensor_id", "cam-1"}, {"shot", shot_a}}}});
  EXPECT_FALSE(s.mode->record().pending_shot);
}

TEST_F(BoothRuntimeTest, TwoStillsGiveOneUpload) {
  configure(true);
  command(shoot(shot_a, 1000));
  auto jpeg = std::make_shared<const std::string>("\xff\xd8still\xff\xd9");
  SensingStill other{shot_b, jpeg};
  s.mode->upload_still(*s.rt, other);  // not the pending shot
  EXPECT_TRUE(hosts.uploads().empty());
  SensingStill still{shot_a, jpeg};
  s.mode->upload_still(*s.rt, still);
  s.mode->upload_still(*s.rt, still);
  ASSERT_EQ(hosts.uploads().size(), 1u);
  EXPECT_EQ(hosts.uploads()[0].body, *jpeg);
  // A cancel after the still arrived changes nothing.
  command(Json{{"kind", "booth_cancel"}, {"args", {{"sensor_id", "cam-1"}, {"shot", shot_a}}}});
  ASSERT_TRUE(s.mode->record().pending_shot);
  pump_uploads();
  EXPECT_FALSE(s.mode->record().pending_shot);
  EXPECT_FALSE(s.mode->record().shot_stop);
  const auto d = dones();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "uploaded");
  EXPECT_EQ(d[0]["upload_id"], "up-1");
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
