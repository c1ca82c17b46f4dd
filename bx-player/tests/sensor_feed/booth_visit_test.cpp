// A visit at a booth whose camera is a sensing computer, with both runtimes
// in play: the screen's booth loop on its fake service and its sensor
// endpoint on 127.0.0.1, and sensor mode on its own fake service with its
// input link to that endpoint. The screen's booth asks for previews and
// sends "booth_shoot" over the stream; sensor mode accepts, a JPEG made now
// stands in for the camera's still, the upload reaches a loopback PUT
// target, and the screen gets "booth_shot" "uploaded", fetches the photo and
// shows it.

#include <gtest/gtest.h>

#include "booth_loop/fixture.hpp"
#include "bx_player/camera/frames.hpp"
#include "bx_player/render/upload_policy.hpp"
#include "sensor_feed/loopback_screen.hpp"
#include "sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::string visit_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// A 64 × 48 colour gradient encoded now.
std::string visit_jpeg() {
  std::vector<std::uint8_t> rgb(64 * 48 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 5) % 251);
  const int qualities[] = {85};
  auto jpeg = camera::encode_jpeg(rgb, 64, 48, 64, qualities, std::nullopt);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

struct BoothVisitTest : SensingTest {
  // The sensing side's upload target and the screen's picture host.
  testing::FakeCloud hosts_fake;
  testing::BoothHosts hosts{hosts_fake};
  // The screen: its service, its booth loop and its sensor endpoint.
  testing::FakeCloud screen_cloud;
  testing::BoothService service{screen_cloud};
  booth_loop::LoopRig screen_rig{screen_cloud.base_url()};
  sensor_feed_rig::LoopbackScreen screen;

  BoothVisitTest() {
    cloud.route("POST", "/api/player/booth-camera/upload", [this](const testing::Recorded& r) {
      const std::string shot = r.json().value("shot", "");
      return testing::Reply::json({{"upload_url", hosts_fake.base_url() + "/upload/" + shot}, {"upload_id", "up-7"}});
    });
    s.mode->upload_policy = render::any_upload_target();
    service.set_engagement("e1", Json{{"open", true}});
    screen_rig.rt->api.set_picture_policy(
        [](std::string_view url, const std::string&) -> std::variant<std::string, api::PictureRefusal> {
          return std::string(url);
        });
    screen.forward_booth([events = screen_rig.rt->events](const sensor_http::BoothEvent& e) {
      events.send(booth_loop::remote_camera_event(e));
    });
    screen_rig.driver->hooks.send_to_sensor = sensor_http::sensor_sender(screen.context.endpoint);
  }
  void TearDown() override {
    s.sensors->hold(std::nullopt);
    s.mode->apply(*s.rt);
    SensingTest::TearDown();
  }

  booth_host::BoothHost& booth() { return screen_rig.driver->host; }
  std::int64_t screen_now() const { return screen_rig.rt->system_now(); }
  void page(Json message) {
    message["block"] = "b1";
    screen_rig.driver->page_message(*screen_rig.rt, std::nullopt, message, screen_now());
  }
  // Plays both main loops until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 30s) {
    return eventually(
        [&] {
          for (auto& e : s.take_events()) {
            if (auto* l = std::get_if<SensingLink>(&e)) s.mode->link_event(*s.rt, *l);
            else if (auto* u = std::get_if<BoothPhotoUploaded>(&e)) s.mode->photo_uploaded(*s.rt, *u);
          }
          while (auto e = screen_rig.rx->try_take())
            if (auto* b = std::get_if<BoothEvent>(&*e)) screen_rig.driver->booth_event(*screen_rig.rt, *b, screen_now());
          return done();
        },
        within);
  }
};

TEST_F(BoothVisitTest, TheScreensShotIsTakenUploadedAndShownThroughTheStream) {
  const std::string jpeg = visit_jpeg();
  ASSERT_FALSE(jpeg.empty());

  // The screen's booth "lobby" shoots with the remote camera "cam".
  screen_rig.driver->apply_settings(*screen_rig.rt, booth_loop::remote_camera_placement("lobby", "cam"), true,
                                    screen_now());

  // This computer senses for "lobby" with booth photos on; its link reaches the screen.
  auto target = sensing_target("lobby", {"presence"});
  target.booths = {"lobby"};
  target.receivers = {screen.receiver()};
  s.sensors->hold(sensing_keys({sensing_key("cam-1", "sender", {target}, Json{{"type", "local"}}, true)}));
  s.mode->apply(*s.rt);
  ASSERT_TRUE(pump_until([&] { return booth().engagement.has_value() && booth().remote_lan; }));

  // The visitor starts: the preview request reaches sensor mode over the stream.
  page(Json{{"type", "booth_start"}, {"rect", {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}}}, {"lang", "en"}});
  ASSERT_TRUE(pump_until([&] { return s.mode->record().preview_watchers.contains("lobby"); }));

  // The shot: the screen's service accepts it for the local link; the command goes over the stream.
  const std::int64_t shoot_at = s.rt->server_now() + 1000;
  service.script_remote_answers({testing::BoothService::shot_accepted(shoot_at, shoot_at + 3000, visit_token)});
  page(Json{{"type", "booth_shoot"}});
  ASSERT_TRUE(pump_until([&] {
    return booth().pending && std::holds_alternative<booth_host::shot_stage::UploadWait>(booth().pending->stage);
  }));
  ASSERT_TRUE(s.mode->record().pending_shot);
  const std::string shot = booth().pending->shot;
  EXPECT_EQ(s.mode->record().pending_shot->shot, shot);
  EXPECT_EQ(s.mode->record().pending_shot->token, visit_token);
  EXPECT_FALSE(s.mode->record().pending_shot->via_cloud);

  // The still: uploaded once to the PUT target; the screen hears "uploaded" and fetches the photo.
  hosts.put_picture("still.jpg", jpeg);
  service.set_remote_status(testing::BoothService::status_uploaded(hosts.picture_url("still.jpg"), "up-7"));
  SensingStill still{shot, std::make_shared<const std::string>(jpeg)};
  s.mode->upload_still(*s.rt, still);
  ASSERT_TRUE(pump_until([&] { return booth().still != nullptr; }));
  EXPECT_EQ(*booth().still, jpeg);
  ASSERT_EQ(hosts.uploads().size(), 1u);
  EXPECT_EQ(hosts.uploads()[0].method, "PUT");
  EXPECT_EQ(hosts.uploads()[0].body, jpeg);
  EXPECT_FALSE(s.mode->record().pending_shot);
  bool heard = false;
  for (const auto& m : screen.messages())
    heard = heard || m == Json{{"t", "booth_shot"}, {"shot", shot}, {"status", "uploaded"}};
  EXPECT_TRUE(heard);
  std::vector<Json> dones;
  for (const auto& r : cloud.requests())
    if (r.path == "/api/player/booth-camera/done") dones.push_back(r.json());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0]["status"], "uploaded");
  EXPECT_EQ(dones[0]["upload_id"], "up-7");
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
