// A visit at a booth whose camera is a sensing computer, each runtime in a
// network namespace of its own on one venue network, and the services in a
// third that both reach over links of their own. The screen (booth loop,
// sensor endpoint on its private addresses) multicasts its signed hellos;
// sensor mode on the sensing computer hears them and opens its input link to
// the screen's endpoint (the key names no address for it). The screen's
// booth asks for previews and sends "booth_shoot" over the stream; sensor
// mode accepts, a JPEG made now stands in for the camera's still, the upload
// reaches the PUT target beside the services, and the screen gets
// "booth_shot" "uploaded", fetches the photo and shows it.

#include <gtest/gtest.h>

#include "booth/booth_loop/fixture.hpp"
#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "support/netns_thread.hpp"
#include "wall/lan/netns.hpp"
#include "sensors/sensor_feed/loopback_screen.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::string lan_visit_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// A 64 × 48 colour gradient encoded now.
std::string lan_visit_jpeg() {
  std::vector<std::uint8_t> rgb(64 * 48 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 5) % 251);
  const int qualities[] = {85};
  auto jpeg = camera::encode_jpeg(rgb, 64, 48, 64, qualities, std::nullopt);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

struct BoothVisitLan : ::testing::Test {
  // Screen 1 plays the booth, screen 2 is the sensing computer.
  bx_test::NetnsLab lab{2, false, true};
  bx_test::TempDir sensing_dir;
  // In the services' namespace: the sensing side's service, the screen's,
  // and the host of the upload target and of the screen's pictures.
  std::unique_ptr<testing::FakeCloud> cloud;
  std::unique_ptr<testing::FakeSensing> sensing;
  std::unique_ptr<testing::FakeCloud> screen_cloud;
  std::unique_ptr<testing::BoothService> service;
  std::unique_ptr<testing::FakeCloud> hosts_fake;
  std::unique_ptr<testing::BoothHosts> hosts;
  // The screen: its booth loop and its sensor endpoint.
  std::unique_ptr<booth_loop::LoopRig> screen_rig;
  std::unique_ptr<sensor_feed_rig::LoopbackScreen> screen;
  // The sensing computer, and its loop thread in its namespace: that thread
  // builds the runtime and makes every call of it.
  std::unique_ptr<bx_test::NetnsThread> sensing_loop;
  std::unique_ptr<SensingRuntime> s;

  void SetUp() override {
    if (!lab.ok()) GTEST_SKIP() << lab.error();
    bx_player::sensing::reset_slots_for_tests();
    ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.service(), [&] {
      testing::FakeCloud::Options o;
      o.address = lab.service_address();
      cloud = std::make_unique<testing::FakeCloud>(o);
      screen_cloud = std::make_unique<testing::FakeCloud>(o);
      hosts_fake = std::make_unique<testing::FakeCloud>(o);
    }));
    sensing = std::make_unique<testing::FakeSensing>(*cloud, "proof-1");
    service = std::make_unique<testing::BoothService>(*screen_cloud);
    hosts = std::make_unique<testing::BoothHosts>(*hosts_fake);
    cloud->route("POST", "/api/player/booth-camera/upload", [this](const testing::Recorded& r) {
      const std::string shot = r.json().value("shot", "");
      return testing::Reply::json({{"upload_id", "up-7"}, {"upload_url", upload_target(shot)}});
    });
    service->set_engagement("e1", Json{{"open", true}});

    in_screen([&] {
      screen_rig = std::make_unique<booth_loop::LoopRig>(screen_cloud->base_url());
      screen = std::make_unique<sensor_feed_rig::LoopbackScreen>(
          sensor_feed_rig::ScreenPlace{lab.address(1), lab.name(1)});
    });
    ASSERT_TRUE(screen && screen->ok()) << (screen ? screen->error() : "no screen");
    screen_rig->rt->api.set_picture_policy(
        [](std::string_view url, const std::string&) -> std::variant<std::string, api::PictureRefusal> {
          return std::string(url);
        });
    screen->forward_booth([events = screen_rig->rt->events](const sensor_http::BoothEvent& e) {
      events.send(booth_loop::remote_camera_event(e));
    });
    screen_rig->driver->hooks.send_to_sensor = sensor_http::sensor_sender(screen->context.endpoint);

    // The sensing computer may use the venue network: it listens for hellos.
    sensing_loop = std::make_unique<bx_test::NetnsThread>(lab.name(2));
    in_sensing([&] { s = std::make_unique<SensingRuntime>(*cloud, sensing_dir.path(), "proof-1", true); });
    ASSERT_TRUE(s);
    // The upload target sits beside the services on a private address: the
    // player's own rule keeps photos off such addresses, so this test lets it through.
    s->mode->upload_policy = render::any_upload_target();
  }
  void TearDown() override {
    if (s) {
      s->sensors->hold(std::nullopt);
      in_sensing([&] { s->mode->apply(*s->rt); });
    }
    bx_player::sensing::reset_slots_for_tests();
  }

  std::string upload_target(const std::string& shot) const { return hosts_fake->base_url() + "/upload/" + shot; }
  void in_screen(const std::function<void()>& fn) { ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), fn)); }
  void in_sensing(const std::function<void()>& fn) { ASSERT_TRUE(sensing_loop && sensing_loop->run(fn)); }

  booth_host::BoothHost& booth() { return screen_rig->driver->host; }
  std::int64_t screen_now() const { return screen_rig->rt->system_now(); }
  void page(Json message) {
    message["block"] = "b1";
    in_screen([&] { screen_rig->driver->page_message(*screen_rig->rt, std::nullopt, message, screen_now()); });
  }
  // Plays both main loops, each in its own namespace, and the screen's
  // hellos, until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
    return eventually(
        [&] {
          screen->hello_step();
          in_sensing([&] {
            for (auto& e : s->take_events()) {
              if (auto* l = std::get_if<SensingLink>(&e)) s->mode->link_event(*s->rt, *l);
              else if (auto* u = std::get_if<BoothPhotoUploaded>(&e)) s->mode->photo_uploaded(*s->rt, *u);
            }
          });
          in_screen([&] {
            while (auto e = screen_rig->rx->try_take())
              if (auto* b = std::get_if<BoothEvent>(&*e))
                screen_rig->driver->booth_event(*screen_rig->rt, *b, screen_now());
          });
          return done();
        },
        within);
  }
  // The screen's input address the sensing computer learned from its hellos.
  std::optional<std::string> heard_address() {
    auto& table = *s->mode->record().lan_peers;
    std::lock_guard lock(table.lock);
    auto it = table.peers.find("dev-1");
    if (it == table.peers.end()) return std::nullopt;
    return it->second.address;
  }
  // The screen's booth "lobby" shoots with the remote camera "cam"; this
  // computer senses for "lobby" with booth photos on, its key naming the
  // screen but no address of it. The screen's hellos tell where its endpoint
  // is, the link comes up over the LAN, the visitor starts and shoots: the
  // command goes over the stream, sensor mode accepts, and the screen waits
  // for the upload. Gives the shot.
  void shoot_until_the_upload_wait(std::string& shot) {
    in_screen([&] {
      screen_rig->driver->apply_settings(*screen_rig->rt, booth_loop::remote_camera_placement("lobby", "cam"), true,
                                         screen_now());
    });
    auto target = sensing_target("lobby", {"presence"});
    target.booths = {"lobby"};
    target.receivers = {screen->receiver(false)};
    s->sensors->hold(sensing_keys({sensing_key("cam-1", "sender", {target}, Json{{"type", "local"}}, true)}));
    in_sensing([&] { s->mode->apply(*s->rt); });
    ASSERT_TRUE(s->mode->record().hello_listener);

    // The sensing side learns of its LAN link by an event of its own loop: wait for both sides.
    ASSERT_TRUE(pump_until([&] {
      if (!booth().engagement.has_value() || !booth().remote_lan) return false;
      const auto st = s->mode->sensing_status(*s->rt);
      return st && (*st)["links"].size() == 1u && (*st)["links"][0]["transport"] == "lan";
    }));
    // Heard over the venue network: the endpoint on the screen's venue address.
    EXPECT_EQ(heard_address(), "ws://" + lab.address(1) + ":" + std::to_string(screen->port()) + "/bx/v1/input");
    const auto status = s->mode->sensing_status(*s->rt);
    ASSERT_TRUE(status && (*status)["links"].size() == 1u);
    EXPECT_EQ((*status)["links"][0]["transport"], "lan");
    EXPECT_EQ((*status)["links"][0]["device_id"], "dev-1");

    // The visitor starts: the preview request reaches sensor mode over the stream.
    page(Json{{"type", "booth_start"}, {"rect", {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}}}, {"lang", "en"}});
    ASSERT_TRUE(pump_until([&] { return s->mode->record().preview_watchers.contains("lobby"); }));

    // The shot: the screen's service accepts it for the local link; the command goes over the stream.
    const std::int64_t shoot_at = s->rt->server_now() + 1000;
    service->script_remote_answers({testing::BoothService::shot_accepted(shoot_at, shoot_at + 3000, lan_visit_token)});
    page(Json{{"type", "booth_shoot"}});
    ASSERT_TRUE(pump_until([&] {
      return booth().pending && std::holds_alternative<booth_host::shot_stage::UploadWait>(booth().pending->stage);
    }));
    ASSERT_TRUE(s->mode->record().pending_shot);
    shot = booth().pending->shot;
    EXPECT_EQ(s->mode->record().pending_shot->shot, shot);
    EXPECT_EQ(s->mode->record().pending_shot->token, lan_visit_token);
    EXPECT_FALSE(s->mode->record().pending_shot->via_cloud);
  }
  // Whether the screen read that message from the camera.
  bool screen_heard(const Json& message) {
    for (const auto& m : screen->messages())
      if (m == message) return true;
    return false;
  }
  // The end reports sensor mode gave the service.
  std::vector<Json> done_reports() {
    std::vector<Json> out;
    for (const auto& r : cloud->requests())
      if (r.path == "/api/player/booth-camera/done") out.push_back(r.json());
    return out;
  }
};

TEST_F(BoothVisitLan, TheScreensShotIsTakenUploadedAndShownThroughTheStream) {
  const std::string jpeg = lan_visit_jpeg();
  ASSERT_FALSE(jpeg.empty());
  std::string shot;
  shoot_until_the_upload_wait(shot);
  if (HasFatalFailure()) return;

  // The player's own rule would refuse this upload target: a venue-range address.
  const auto refused = render::check_upload_url(upload_target(shot), cloud->base_url());
  ASSERT_TRUE(std::holds_alternative<render::UrlVerdict>(refused));
  EXPECT_EQ(std::get<render::UrlVerdict>(refused).code, "venue");

  // The still: uploaded once to the PUT target; the screen hears "uploaded" and fetches the photo.
  hosts->put_picture("still.jpg", jpeg);
  service->set_remote_status(testing::BoothService::status_uploaded(hosts->picture_url("still.jpg"), "up-7"));
  SensingStill still{shot, std::make_shared<const std::string>(jpeg)};
  in_sensing([&] { s->mode->upload_still(*s->rt, still); });
  ASSERT_TRUE(pump_until([&] { return booth().still != nullptr; }));
  EXPECT_EQ(*booth().still, jpeg);
  ASSERT_EQ(hosts->uploads().size(), 1u);
  EXPECT_EQ(hosts->uploads()[0].method, "PUT");
  EXPECT_EQ(hosts->uploads()[0].body, jpeg);
  EXPECT_FALSE(s->mode->record().pending_shot);
  EXPECT_TRUE(screen_heard(Json{{"t", "booth_shot"}, {"shot", shot}, {"status", "uploaded"}}));
  const auto dones = done_reports();
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0]["status"], "uploaded");
  EXPECT_EQ(dones[0]["upload_id"], "up-7");
}

TEST_F(BoothVisitLan, WithThePlayersOwnRuleTheVenueUploadTargetIsRefusedAndTheScreenHearsIt) {
  const std::string jpeg = lan_visit_jpeg();
  ASSERT_FALSE(jpeg.empty());
  s->mode->upload_policy = render::standard_upload_policy();
  std::string shot;
  shoot_until_the_upload_wait(shot);
  if (HasFatalFailure()) return;

  // The service names an upload target on a venue-range address: no byte of the
  // photo goes there, the service hears the shot failed, and so does the screen.
  service->set_remote_status(testing::BoothService::status_refused("error"));
  SensingStill still{shot, std::make_shared<const std::string>(jpeg)};
  in_sensing([&] { s->mode->upload_still(*s->rt, still); });
  ASSERT_TRUE(pump_until([&] { return !booth().pending; }));
  EXPECT_TRUE(hosts->uploads().empty());
  EXPECT_EQ(booth().still, nullptr);
  EXPECT_FALSE(s->mode->record().pending_shot);
  EXPECT_TRUE(
      screen_heard(Json{{"t", "booth_shot"}, {"shot", shot}, {"status", "failed"}, {"reason", "error"}}));
  const auto dones = done_reports();
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0]["status"], "failed");
  EXPECT_EQ(dones[0]["reason"], "error");
  bool status_asked = false;
  for (const auto& r : service->requests())
    status_asked = status_asked || (r.method == "GET" && r.target.find("/remote/" + shot) != std::string::npos);
  EXPECT_TRUE(status_asked);
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
