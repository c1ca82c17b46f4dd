// A booth on a remote camera, through the booth loop: the camera is a
// scripted device on a real admitted booth stream of the sensor endpoint (a
// WebSocket client over a socket pair), its shot goes through the fake
// service, and what the camera sends back (its link state, sealed previews,
// the acknowledgement and the outcome of a shot) reaches the host as the
// runtime's booth events; the host's answers go back on the stream.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "booth/booth_loop/fixture.hpp"
#include "bx_player/booth/camera/link_hooks.hpp"
#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/booth/camera/seal.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "sensors/sensor_streams/rig.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace bc = booth_camera;

const std::string remote_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

std::string remote_photo() {
  std::ifstream in("/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The screen: a booth loop on the fake service whose booth "lobby" shoots
// with the remote camera "cam", and a sensor endpoint that hands what its
// booth streams read to the loop as the runtime does.
struct RemoteScreen {
  testing::FakeCloud cloud;
  testing::FakeCloud pictures_fake;
  testing::BoothService service{cloud};
  testing::BoothHosts pictures{pictures_fake};
  stream_rig::Recorder streams;
  sensor_http::ServeContext context = stream_rig::screen_context(streams, true, {"cam-2"});
  LoopRig rig{cloud.base_url()};

  RemoteScreen() {
    service.set_engagement("e1", Json{{"open", true}});
    rig.rt->api.set_picture_policy(
        [](std::string_view url, const std::string&) -> std::variant<std::string, api::PictureRefusal> {
          return std::string(url);
        });
    sensor_http::set_booth_hooks(context.endpoint, bc::screen_hooks());
    // Handed to the loop first, then noted: what the notes hold is already queued for the loop.
    sensor_http::set_booth_sink(context.endpoint, [this, events = rig.rt->events](sensor_http::BoothEvent e) {
      events.send(remote_camera_event(e));
      std::lock_guard hold(streams.lock);
      streams.booth.push_back(std::move(e));
    });
    rig.driver->hooks.send_to_sensor = sensor_http::sensor_sender(context.endpoint);
  }

  std::int64_t now() const { return rig.rt->system_now(); }
  booth_host::BoothHost& host() { return rig.driver->host; }
  std::string phase() { return booth_host::phase(host()); }

  // Plays the main loop: booth events go to the driver until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 30s) {
    return eventually(
        [&] {
          while (auto e = rig.rx->try_take())
            if (auto* b = std::get_if<BoothEvent>(&*e)) rig.driver->booth_event(*rig.rt, *b, now());
          return done();
        },
        within);
  }

  // The booth "lobby" with its engagement known, then its visitor's start.
  void start_booth() {
    rig.driver->apply_settings(*rig.rt, remote_camera_placement("lobby", "cam"), true, now());
    ASSERT_TRUE(pump_until([&] { return host().engagement.has_value(); }));
  }
  void page(Json message) {
    message["block"] = "b1";
    rig.driver->page_message(*rig.rt, std::nullopt, message, now());
  }
  void visitor_starts() {
    page(Json{{"type", "booth_start"}, {"rect", {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}}}, {"lang", "en"}});
  }
  const booth_host::PendingShot& pending() { return *host().pending; }
};

// The screen's next booth message on the device's stream (acknowledgements passed over).
std::optional<Json> next_booth_message(stream_rig::Device& device) {
  for (int i = 0; i < 20; ++i) {
    auto m = device.read_message(10s);
    if (!m) return std::nullopt;
    if ((*m).value("t", "").rfind("booth_", 0) == 0) return m;
  }
  return std::nullopt;
}

TEST(BoothRemoteLoop, AScriptedCameraOnARealStreamDrivesAShotFromPreviewToThePhoto) {
  const std::string photo = remote_photo();
  if (photo.empty()) GTEST_SKIP() << "needs the photos of opencv-doc (scripts/install-deps)";
  ASSERT_LE(photo.size(), bc::max_preview_bytes);
  RemoteScreen s;
  s.start_booth();
  ASSERT_FALSE(s.host().remote_lan);

  // The camera's booth stream comes up: the host takes the local link.
  stream_rig::Device camera(s.context, "lobby", "cam", "booth");
  ASSERT_TRUE(camera.ok());
  ASSERT_TRUE(s.pump_until([&] { return s.host().remote_lan; }));

  // The visitor starts: the preview is asked for on the stream.
  s.visitor_starts();
  EXPECT_EQ(s.phase(), "preview");
  auto asked = next_booth_message(camera);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (Json{{"t", "booth_preview"}, {"on", true}, {"booth", "lobby"}}));

  // A sealed preview opens on the screen and reaches the overlay, shared; its faces are looked for.
  camera.send_binary(bc::seal_preview(camera.key(), bc::Direction::s2r, camera.next_count(), photo));
  ASSERT_TRUE(s.pump_until([&] {
    for (const auto& p : s.rig.host->pictures())
      if (p.layer == 1 && p.bytes && *p.bytes == photo) return true;
    return false;
  }));
  EXPECT_TRUE(s.host().remote_live);
  ASSERT_TRUE(s.pump_until([&] { return s.host().frame_w > 0; }, 60s));
  EXPECT_GE(s.host().faces, 1);

  // The shot: the service accepts it for the local link, the command goes out on the stream.
  const std::int64_t shoot_at = s.now() + 3000;
  s.service.script_remote_answers({testing::BoothService::shot_accepted(shoot_at, shoot_at + 6000, remote_token)});
  s.page(Json{{"type", "booth_shoot"}});
  ASSERT_EQ(s.phase(), "countdown");
  ASSERT_TRUE(s.pump_until([&] {
    return s.host().pending && std::holds_alternative<booth_host::shot_stage::LanAck>(s.pending().stage);
  }));
  auto shoot = next_booth_message(camera);
  ASSERT_TRUE(shoot);
  ASSERT_TRUE(s.host().pending);
  const std::string shot = s.pending().shot;
  EXPECT_EQ(*shoot, (Json{{"t", "booth_shoot"},
                          {"shot", shot},
                          {"token", remote_token},
                          {"shoot_at", shoot_at},
                          {"expires_at", shoot_at + 6000},
                          {"booth", "lobby"}}));
  const auto posted = s.service.requests();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().json()["via"], "lan");
  EXPECT_EQ(posted.back().json()["shot"], shot);

  // The camera accepts: the host waits for the upload.
  camera.send(bc::camera_message_text({bc::CameraMessage::Ack{shot, "accepted", std::nullopt}}));
  ASSERT_TRUE(s.pump_until([&] { return std::holds_alternative<booth_host::shot_stage::UploadWait>(s.pending().stage); }));

  // The camera reports the photo uploaded: the host asks the service, fetches the photo and shows it.
  s.pictures.put_picture("shot.jpg", photo);
  s.service.set_remote_status(testing::BoothService::status_uploaded(s.pictures.picture_url("shot.jpg"), "up-9"));
  camera.send(bc::camera_message_text({bc::CameraMessage::Shot{shot, "uploaded", std::nullopt}}));
  ASSERT_TRUE(s.pump_until([&] { return s.host().still != nullptr; }));
  EXPECT_EQ(*s.host().still, photo);
  ASSERT_TRUE(s.host().pending);
  EXPECT_EQ(s.pending().upload_id, "up-9");
  EXPECT_TRUE(std::holds_alternative<booth_host::shot_stage::StillFetched>(s.pending().stage));
  EXPECT_TRUE(s.host().still_crop.has_value());
  bool status_asked = false;
  for (const auto& r : s.service.requests())
    status_asked = status_asked || (r.method == "GET" && r.target.find("/remote/" + shot) != std::string::npos);
  EXPECT_TRUE(status_asked);
}

TEST(BoothRemoteLoop, AnotherSensorsAnswerOnItsOwnStreamLeavesTheShotAlone) {
  RemoteScreen s;
  s.start_booth();
  stream_rig::Device camera(s.context, "lobby", "cam", "booth");
  ASSERT_TRUE(camera.ok());
  ASSERT_TRUE(s.pump_until([&] { return s.host().remote_lan; }));
  s.visitor_starts();
  ASSERT_TRUE(next_booth_message(camera));  // the preview request
  const std::int64_t shoot_at = s.now() + 3000;
  s.service.script_remote_answers({testing::BoothService::shot_accepted(shoot_at, shoot_at + 6000, remote_token)});
  s.page(Json{{"type", "booth_shoot"}});
  ASSERT_TRUE(s.pump_until([&] {
    return s.host().pending && std::holds_alternative<booth_host::shot_stage::LanAck>(s.pending().stage);
  }));
  ASSERT_TRUE(next_booth_message(camera));  // the shot command
  const std::string shot = s.pending().shot;

  // Another admitted sensor's booth stream for the same booth accepts the shot.
  stream_rig::Device other(s.context, "lobby", "cam-2", "booth");
  ASSERT_TRUE(other.ok());
  other.send(bc::camera_message_text({bc::CameraMessage::Ack{shot, "accepted", std::nullopt}}));
  ASSERT_TRUE(s.pump_until([&] {
    for (const auto& e : s.streams.booth_events())
      if (auto* m = std::get_if<sensor_http::BoothMessage>(&e); m && m->sensor_id == "cam-2") return true;
    return false;
  }));
  s.pump_until([] { return true; });
  EXPECT_TRUE(std::holds_alternative<booth_host::shot_stage::LanAck>(s.pending().stage));
  // The camera's own accept moves the shot on.
  camera.send(bc::camera_message_text({bc::CameraMessage::Ack{shot, "accepted", std::nullopt}}));
  EXPECT_TRUE(s.pump_until([&] { return std::holds_alternative<booth_host::shot_stage::UploadWait>(s.pending().stage); }));
}

TEST(BoothRemoteLoop, AShotCommandWithoutAStreamGoesThroughTheServiceBeforeAnythingElse) {
  RemoteScreen s;
  s.start_booth();
  s.visitor_starts();
  // The host believes in the local link, but no stream is open.
  s.host().remote_lan = true;
  const std::int64_t shoot_at = s.now() + 3000;
  s.service.script_remote_answers({testing::BoothService::shot_accepted(shoot_at, shoot_at + 6000, remote_token),
                                   testing::BoothService::shot_accepted(shoot_at, shoot_at + 6000, remote_token)});
  s.page(Json{{"type", "booth_shoot"}});
  ASSERT_TRUE(s.pump_until([&] {
    return s.host().pending && std::holds_alternative<booth_host::shot_stage::UploadWait>(s.pending().stage);
  }));
  EXPECT_FALSE(s.host().remote_lan);
  std::vector<Json> shots;
  for (const auto& r : s.service.requests())
    if (r.method == "POST" && r.target.ends_with("/remote")) shots.push_back(r.json());
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0]["via"], "lan");
  EXPECT_EQ(shots[1]["via"], "cloud");
  EXPECT_EQ(shots[1]["shot"], shots[0]["shot"]);
  EXPECT_EQ(shots[1]["token"], remote_token);
  EXPECT_EQ(shots[1]["shoot_at"], shoot_at);
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
