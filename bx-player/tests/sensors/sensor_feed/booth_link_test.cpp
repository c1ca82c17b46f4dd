// Sensor mode as a remote booth camera on its real input link: a screen's
// sensor endpoint on 127.0.0.1 (the real request handler with the screen's
// booth readers) admits the link's booth-capable stream; the screen's
// preview and shot requests reach sensor mode's booth through the link, and
// its answers, sealed previews and the shot's outcome come back on the
// same stream and are read by the screen.

#include <gtest/gtest.h>

#include "bx_player/content/render/upload_policy.hpp"
#include "sensors/sensor_feed/loopback_screen.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace sh = sensor_http;
using sensor_feed_rig::LoopbackScreen;

const std::string link_shot = "0123456789abcdef0123456789abcdef";
const std::string link_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

struct BoothLinkTest : SensingTest {
  testing::FakeCloud hosts_fake;
  testing::BoothHosts hosts{hosts_fake};
  LoopbackScreen screen;

  BoothLinkTest() {
    cloud.route("POST", "/api/player/booth-camera/upload", [this](const testing::Recorded&) {
      return testing::Reply::json({{"upload_url", hosts_fake.base_url() + "/upload/" + link_shot}, {"upload_id", "up-1"}});
    });
    s.mode->upload_policy = render::any_upload_target();
  }
  // Sensor mode ends (its links close) before the screen goes.
  void TearDown() override {
    s.sensors->hold(std::nullopt);
    s.mode->apply(*s.rt);
    SensingTest::TearDown();
  }
  // Sensor mode on, sensing for the screen's stage "lobby" with booth photos on.
  void start() {
    auto target = sensing_target("lobby", {"presence"});
    target.booths = {"lobby"};
    target.receivers = {screen.receiver()};
    s.sensors->hold(sensing_keys({sensing_key("cam-1", "sender", {target}, Json{{"type", "local"}}, true)}));
    s.mode->apply(*s.rt);
    ASSERT_EQ(s.mode->record().target_links.size(), 1u);
  }
  // Plays sensor mode's main loop until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
    return eventually(
        [&] {
          for (auto& e : s.take_events()) {
            if (auto* l = std::get_if<SensingLink>(&e)) {
              if (l->what == "booth") booth_news.push_back(l->booth.is_string() ? l->booth.get<std::string>() : "");
              s.mode->link_event(*s.rt, *l);
            }
            else if (auto* u = std::get_if<BoothPhotoUploaded>(&e)) s.mode->photo_uploaded(*s.rt, *u);
          }
          return done();
        },
        within);
  }
  ::testing::AssertionResult screen_got(const Json& message) {
    const bool got = pump_until([&] {
      for (const auto& m : screen.messages())
        if (m == message) return true;
      return false;
    });
    if (got) return ::testing::AssertionSuccess();
    // Where it stopped: what sensor mode heard from the link, what the screen read.
    auto failure = ::testing::AssertionFailure() << "the screen never read " << message.dump() << "; sensor mode heard";
    for (const auto& b : booth_news) failure << " " << b;
    failure << "; the screen read";
    for (const auto& m : screen.messages()) failure << " " << m.dump();
    return failure;
  }
  std::vector<std::string> booth_news;  // the screen's booth requests as sensor mode got them
};

TEST_F(BoothLinkTest, AShotFromTheScreensStreamIsTakenAndItsOutcomeGoesBackOnIt) {
  start();
  ASSERT_TRUE(pump_until([&] { return screen.attached() && s.mode->record().target_links.at("lobby").booth_up(); }));

  // The screen asks for previews: sensor mode follows and says so on the stream.
  ASSERT_TRUE(screen.send(Json{{"t", "booth_preview"}, {"on", true}, {"booth", "lobby"}}));
  ASSERT_TRUE(screen_got(Json{{"t", "booth_preview_state"}, {"booth", "lobby"}, {"on", true}}));
  EXPECT_TRUE(s.mode->record().preview_watchers.contains("lobby"));

  // A camera preview is sealed for the stream and opens on the screen.
  const std::string picture = "\xff\xd8 preview picture \xff\xd9";
  auto item = std::make_shared<const Json>(Json::binary(std::vector<std::uint8_t>(picture.begin(), picture.end())));
  SensingPreview preview{item};
  s.mode->relay_preview(*s.rt, preview);
  ASSERT_TRUE(eventually([&] { return !screen.previews().empty(); }));
  EXPECT_EQ(screen.previews(), (std::vector<std::string>{picture}));

  // A shot for another booth is answered by the link itself; the lobby's shot by sensor mode.
  const std::int64_t now = s.rt->server_now();
  Json shoot{{"t", "booth_shoot"}, {"shot", link_shot}, {"token", link_token},
             {"shoot_at", now + 1000},    {"expires_at", now + 4000}, {"booth", "hall"}};
  ASSERT_TRUE(screen.send(shoot));
  ASSERT_TRUE(screen_got(Json{{"t", "booth_ack"}, {"shot", link_shot}, {"status", "refused"}, {"reason", "not_target"}}));
  EXPECT_FALSE(s.mode->record().pending_shot);
  shoot["booth"] = "lobby";
  ASSERT_TRUE(screen.send(shoot));
  ASSERT_TRUE(screen_got(Json{{"t", "booth_ack"}, {"shot", link_shot}, {"status", "accepted"}}));
  ASSERT_TRUE(s.mode->record().pending_shot);
  EXPECT_FALSE(s.mode->record().pending_shot->via_cloud);

  // The still goes up once; the screen learns the outcome on the stream.
  auto jpeg = std::make_shared<const std::string>("\xff\xd8 the still \xff\xd9");
  SensingStill still{link_shot, jpeg};
  s.mode->upload_still(*s.rt, still);
  ASSERT_TRUE(screen_got(Json{{"t", "booth_shot"}, {"shot", link_shot}, {"status", "uploaded"}}));
  ASSERT_EQ(hosts.uploads().size(), 1u);
  EXPECT_EQ(hosts.uploads()[0].body, *jpeg);
  EXPECT_FALSE(s.mode->record().pending_shot);
}

TEST_F(BoothLinkTest, AShotThatExpiresOnTheLinkIsReportedToTheScreenAndTheService) {
  start();
  ASSERT_TRUE(pump_until([&] { return screen.attached(); }));
  const std::int64_t now = s.rt->server_now();
  ASSERT_TRUE(screen.send(Json{{"t", "booth_shoot"}, {"shot", link_shot}, {"token", link_token},
                               {"shoot_at", now + 1000}, {"expires_at", now + 2000}, {"booth", "lobby"}}));
  ASSERT_TRUE(screen_got(Json{{"t", "booth_ack"}, {"shot", link_shot}, {"status", "accepted"}}));
  s.time->advance(2001);
  s.mode->booth_tick(*s.rt);
  ASSERT_TRUE(screen_got(Json{{"t", "booth_shot"}, {"shot", link_shot}, {"status", "failed"}, {"reason", "no_camera"}}));
  std::vector<Json> dones;
  for (const auto& r : cloud.requests())
    if (r.path == "/api/player/booth-camera/done") dones.push_back(r.json());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0]["reason"], "no_camera");
  EXPECT_EQ(dones[0]["shot"], link_shot);
}

// A shot the service asked for ends on the service alone: its expiry puts
// nothing on the screen's stream.
TEST_F(BoothLinkTest, AnExpiredCloudShotIsReportedToTheServiceAndNotOnTheLink) {
  start();
  ASSERT_TRUE(pump_until([&] { return screen.attached() && s.mode->record().target_links.at("lobby").booth_up(); }));
  const std::int64_t now = s.rt->server_now();
  Json command{{"kind", "booth_shoot"},
               {"args", {{"sensor_id", "cam-1"}, {"shot", link_shot}, {"token", link_token}, {"target", "lobby"},
                         {"shoot_at", now + 1000}, {"expires_at", now + 2000}}}};
  s.mode->command(*s.rt, "booth_shoot", command);
  ASSERT_TRUE(s.mode->record().pending_shot);
  EXPECT_TRUE(s.mode->record().pending_shot->via_cloud);
  s.time->advance(2001);
  s.mode->booth_tick(*s.rt);
  EXPECT_FALSE(s.mode->record().pending_shot);
  // Whatever the expiry put on the stream comes before the answer to this request.
  ASSERT_TRUE(screen.send(Json{{"t", "booth_preview"}, {"on", true}, {"booth", "lobby"}}));
  ASSERT_TRUE(screen_got(Json{{"t", "booth_preview_state"}, {"booth", "lobby"}, {"on", true}}));
  for (const auto& m : screen.messages()) EXPECT_NE(m.value("t", ""), "booth_shot") << m.dump();
  std::vector<Json> dones;
  for (const auto& r : cloud.requests())
    if (r.path == "/api/player/booth-camera/done") dones.push_back(r.json());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0]["status"], "failed");
  EXPECT_EQ(dones[0]["reason"], "no_camera");
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
