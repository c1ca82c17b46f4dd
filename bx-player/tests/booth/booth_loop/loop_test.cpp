// The booth loop carrying out actions: pages, overlay and remembered
// pictures, camera and stills, ticks, activity, remote commands, the face
// detector and the request tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "booth/booth_loop/fixture.hpp"
#include "bx_player/base/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

namespace act = booth_host::action;
using testing::eventually;

Picture jpeg_of(std::string bytes) { return booth_host::share_jpeg(std::move(bytes)); }

std::string read_photo(const std::string& name) {
  std::ifstream in("/usr/share/doc/opencv-doc/opencv4/html/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BoothLoop, AnEmptyListDoesNothing) {
  LoopRig rig;
  rig.run({});
  EXPECT_TRUE(rig.host->calls().empty());
  EXPECT_TRUE(rig.booth_events().empty());
}

TEST(BoothLoop, MessagesGoToTheirZoneOrTheRenderer) {
  LoopRig rig;
  rig.run({act::Message{"z1", Json{{"type", "booth_view"}}}, act::Message{std::nullopt, Json{{"type", "booth_flash"}}}});
  EXPECT_EQ(rig.host->ops(), (std::vector<std::string>{"zones_message", "emit_render"}));
  EXPECT_EQ(rig.host->calls("zones_message")[0]["zone"], "z1");
  EXPECT_EQ(rig.host->rendered()[0], (Json{{"type", "booth_flash"}}));
}

TEST(BoothLoop, PicturesAreRememberedPerLayerSharedAndReplayedOnAttach) {
  LoopRig rig;
  const Picture live1 = jpeg_of("live-1"), still = jpeg_of("still"), live2 = jpeg_of("live-2");
  rig.run({act::Frame{live1, 1, 1}, act::Frame{still, 2, 2}, act::Frame{live2, 3, 1},
           act::Frame{booth_host::share_jpeg({}), 4, 2}, act::Overlay{Json{{"show", true}}}});
  // Every picture reached the host as the very buffer of the action, the empty one too.
  auto shown = rig.host->pictures();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].bytes.get(), live1.get());
  EXPECT_EQ(shown[1].bytes.get(), still.get());
  EXPECT_EQ(shown[2].bytes.get(), live2.get());
  EXPECT_TRUE(shown[3].bytes->empty());
  EXPECT_EQ(shown[3].layer, 2);

  // The page attaches: the overlay state again, then the last live frame; the cleared still stays away.
  rig.host->clear();
  rig.host->forget_pictures();
  rig.driver->page_attached(*rig.rt);
  EXPECT_EQ(rig.host->ops(), (std::vector<std::string>{"booth_sync", "booth_picture"}));
  EXPECT_EQ(rig.host->calls("booth_sync")[0]["state"], (Json{{"show", true}}));
  shown = rig.host->pictures();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].layer, 1);
  EXPECT_EQ(shown[0].seq, 3u);
  EXPECT_EQ(shown[0].bytes.get(), live2.get());
  EXPECT_EQ(rig.driver->loop.booth_frames.at(1).frame.get(), live2.get());

  // An overlay without state forgets the pictures too.
  rig.run({act::Overlay{std::nullopt}});
  rig.host->clear();
  rig.host->forget_pictures();
  rig.driver->page_attached(*rig.rt);
  EXPECT_EQ(rig.host->ops(), (std::vector<std::string>{"booth_sync"}));
  EXPECT_EQ(rig.host->calls("booth_sync")[0]["state"], nullptr);
}

TEST(BoothLoop, ABoothPageBeforeAnyOverlayGetsNoState) {
  LoopRig rig;
  rig.driver->page_attached(*rig.rt);
  ASSERT_EQ(rig.host->calls("booth_sync").size(), 1u);
  EXPECT_EQ(rig.host->calls("booth_sync")[0]["state"], nullptr);
}

TEST(BoothLoop, StillRequestsReachTheCameraStateOnlyWhenThereIsOne) {
  LoopRig rig;
  const std::int64_t now = rig.time->wall_ms();
  // No camera state: dropped, pending_still untouched.
  rig.run({act::StillRequest{"s0", now}});
  EXPECT_FALSE(rig.driver->loop.pending_still);

  rig.with_camera();
  rig.run({act::StillRequest{"s1", now - 5000}});  // in the past: due at once
  ASSERT_TRUE(rig.driver->loop.pending_still);
  EXPECT_EQ(rig.driver->loop.pending_still->shot, "s1");
  auto due = rig.camera->take_due_booth_still(camera::Clock::now());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->shot, "s1");

  rig.run({act::StillRequest{"s2", now + 60000}});  // a minute ahead: not due now
  EXPECT_FALSE(rig.camera->take_due_booth_still(camera::Clock::now()));
  EXPECT_TRUE(rig.camera->take_due_booth_still(camera::Clock::now() + std::chrono::seconds(61)));

  rig.run({act::StillRequest{"s3", now + 60000}});
  auto camera = rig.camera;
  rig.camera.reset();  // the camera threads stopped
  rig.run({act::StillRequest{"s4", now}});
  EXPECT_EQ(rig.driver->loop.pending_still->shot, "s3");

  // Without id: both the copy and the camera's slot are emptied.
  rig.camera = camera;
  rig.run({act::StillRequest{std::nullopt, now}});
  EXPECT_FALSE(rig.driver->loop.pending_still);
  EXPECT_FALSE(rig.camera->take_due_booth_still(camera::Clock::now() + std::chrono::hours(1)));
}

TEST(BoothLoop, BorrowingAndHandingBackTheCamera) {
  LoopRig rig;
  rig.with_camera();
  log::RecordGuard guard;
  rig.run({act::Camera{true}, act::StillRequest{"s1", rig.time->wall_ms() + 1000}});
  EXPECT_TRUE(rig.driver->camera_borrowed());
  EXPECT_TRUE(rig.camera->claimed.load());
  EXPECT_EQ(rig.camera_starts.load(), 1);
  EXPECT_TRUE(guard.recorder().contains(log::Level::info, "[booth] borrowing the camera"));

  rig.run({act::Camera{false}});
  EXPECT_FALSE(rig.driver->camera_borrowed());
  EXPECT_FALSE(rig.camera->claimed.load());
  EXPECT_FALSE(rig.driver->pending_still());  // the unanswered still request is lost
  EXPECT_FALSE(rig.camera->take_due_booth_still(camera::Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(rig.camera_starts.load(), 2);
  EXPECT_TRUE(guard.recorder().contains(log::Level::info, "[booth] handing back the camera"));
}

TEST(BoothLoop, StaleTicksAreDroppedAndOneTickerLives) {
  LoopRig rig;
  // A busy booth whose activity report is due: every tick that reaches the host reports activity.
  rig.driver->host.machine = booth_host::initial_machine(0);
  rig.driver->host.machine["phase"] = "posting";
  const std::int64_t now = rig.time->wall_ms();

  rig.run({act::Ticker{true}, act::Ticker{true}});
  EXPECT_EQ(rig.driver->loop.ticker_generation->load(), 2u);
  // A tick of the first ticker, still queued, is dropped.
  rig.driver->booth_event(*rig.rt, tick_event(1), now);
  EXPECT_EQ(rig.activities.load(), 0);
  rig.driver->booth_event(*rig.rt, tick_event(2), now);
  EXPECT_EQ(rig.activities.load(), 1);

  // Only the second ticker's ticks keep coming.
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : rig.booth_events())
      if (auto g = tick_generation(e)) seen.push_back(*g);
    return std::count(seen.begin(), seen.end(), 2u) >= 3;
  }));
  EXPECT_LE(std::count(seen.begin(), seen.end(), 1u), 1);

  // Ticker {false} starts nothing; a tick queued before it is dropped.
  rig.run({act::Ticker{false}});
  rig.driver->booth_event(*rig.rt, tick_event(2), now + 10000);
  EXPECT_EQ(rig.activities.load(), 1);
}

TEST(BoothLoop, ActivityReachesTheInteractionGlue) {
  LoopRig rig;
  rig.run({act::Activity{}, act::Activity{}});
  EXPECT_EQ(rig.activities.load(), 2);
}

TEST(BoothLoop, AnUndeliveredRemoteCommandTakesTheRemoteCameraOffTheLink) {
  LoopRig rig;
  std::vector<Json> sent;
  bool deliver = true;
  rig.driver->hooks.send_to_sensor = [&](const std::string& sensor, const std::string& target, const Json& m) {
    sent.push_back(Json{{"sensor", sensor}, {"target", target}, {"message", m}});
    return deliver;
  };
  rig.driver->host.remote_lan = true;
  rig.run({act::RemoteCommand{"sn1", "z1", Json{{"t", "booth_preview"}, {"on", true}}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "z1");
  EXPECT_TRUE(rig.driver->host.remote_lan);

  deliver = false;
  rig.run({act::RemoteCommand{"sn1", "z1", Json{{"t", "booth_preview"}, {"on", false}}}, act::Activity{}});
  EXPECT_FALSE(rig.driver->host.remote_lan);
  EXPECT_EQ(rig.activities.load(), 1);  // the rest of the list still ran
}

TEST(BoothLoop, FacesAreFoundOffTheMainLoopOnARealPhoto) {
  const std::string photo = read_photo("face_swapped.jpg");
  if (photo.empty()) GTEST_SKIP() << "needs the photos of opencv-doc (scripts/install-deps)";
  LoopRig rig;
  rig.run({act::DetectFaces{jpeg_of("not a picture")}, act::DetectFaces{jpeg_of(photo)}});
  std::vector<BoothEvent> faces;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : rig.booth_events()) faces.push_back(std::move(e));
        return !faces.empty();
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(faces.size(), 1u);  // the undecodable picture gives nothing
  const auto size = booth_host::jpeg_info(photo);
  ASSERT_TRUE(size);
  EXPECT_EQ(faces[0].event["kind"], "faces");
  EXPECT_EQ(faces[0].event["width"], size->width);
  EXPECT_EQ(faces[0].event["height"], size->height);
  ASSERT_GE(faces[0].event["faces"].size(), 1u);
  EXPECT_TRUE(faces[0].event["faces"][0].contains("score"));
}

TEST(BoothLoop, StillAnalysisFallsBackToTheMarkersAndRefusesNonJpegs) {
  const std::string photo = read_photo("face_swapped.jpg");
  if (photo.empty()) GTEST_SKIP() << "needs the photos of opencv-doc (scripts/install-deps)";
  presence::BoothSlot detector;
  auto real = analyse_still(jpeg_of(photo), detector);
  ASSERT_TRUE(std::holds_alternative<StillInfo>(real));
  EXPECT_GE(std::get<StillInfo>(real).faces.size(), 1u);

  // A JPEG whose header reads but whose picture cannot be decoded: marker size, no faces.
  std::string cut = photo.substr(0, 700);
  auto size = booth_host::jpeg_info(cut);
  if (size) {
    auto fallback = analyse_still(jpeg_of(cut), detector);
    ASSERT_TRUE(std::holds_alternative<StillInfo>(fallback));
    EXPECT_EQ(std::get<StillInfo>(fallback).width, size->width);
    EXPECT_TRUE(std::get<StillInfo>(fallback).faces.empty());
  }
  auto none = analyse_still(jpeg_of("GIF89a not a jpeg at all"), detector);
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_EQ(std::get<std::string>(none), "not a JPEG");
}

TEST(BoothLoop, RequestTasksAnswerThroughTheEventChannel) {
  testing::FakeCloud cloud;
  testing::FakeCloud hosts_fake;
  testing::BoothService service{cloud};
  testing::BoothHosts hosts{hosts_fake};
  service.set_upload_base(hosts_fake.base_url());
  LoopRig rig(cloud.base_url());
  rig.rt->api.set_picture_policy(
      [](std::string_view url, const std::string&) -> std::variant<std::string, api::PictureRefusal> {
        return std::string(url);
      });
  hosts.put_picture("logo.png", "LOGO");
  const Picture still = jpeg_of(std::string(500, 's'));
  rig.run({act::FetchEngagement{"e1"}, act::CloudShot{"e1", Json{{"n", 1}}},
           act::UploadStill{"e1", "z1", Json{{"w", 1}}, "0123456789abcdef0123456789abcdef", still},
           act::CancelShot{"e1", "s1", std::nullopt}, act::FetchLogo{hosts.picture_url("logo.png")},
           act::FetchLogo{hosts.picture_url("missing.png")}});
  std::vector<BoothAnswer> answers;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : rig.booth_events())
      if (auto a = read_answer(e)) answers.push_back(std::move(*a));
    return answers.size() >= 4 && service.requests().size() >= 5;
  }));
  std::map<std::size_t, const BoothAnswer*> by_kind;
  for (const auto& a : answers) by_kind[a.index()] = &a;
  EXPECT_EQ(answers.size(), 4u);  // the discard and the missing logo answer nothing
  ASSERT_TRUE(by_kind.count(0) && by_kind.count(1) && by_kind.count(2) && by_kind.count(5));
  EXPECT_EQ(std::get<answer::Engagement>(*by_kind[0]).engagement_id, "e1");
  EXPECT_EQ(std::get<answer::ShotRequest>(*by_kind[2]).shot, "");  // the body had no text "shot"
  const auto& post = std::get<Json>(std::get<answer::Post>(*by_kind[1]).result);
  EXPECT_EQ(post["take_home_url"], "https://take.home/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*std::get<answer::Logo>(*by_kind[5]).picture, "LOGO");
  ASSERT_EQ(hosts.uploads().size(), 1u);
  EXPECT_EQ(hosts.uploads()[0].body, *still);
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
