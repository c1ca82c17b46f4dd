// What the service learns of a playing screen from its heartbeats: the
// status snapshot as the service receives it, with the members that tell who
// the screen is, what it plays, its cache, its renderer, its settings, its
// network, its printers, the commands it carried out, its camera with the
// audience's presence, visitor interaction and the booth's remote camera.

#include <cstdlib>
#include <filesystem>

#include "bx_player/audience/camera/capture.hpp"
#include "bx_player/wire/addresses.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/private_cupsd.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::RunOptions;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

TEST(StatusScenario, TheHeartbeatCarriesTheStatusSnapshot) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  std::string why_not;
  auto* cupsd = bx_test::PrivateCupsd::shared(why_not);  // the program finds it through CUPS_SERVER
  if (!cupsd) GTEST_SKIP() << "no private print scheduler: " << why_not;
  const std::string queue = "bx_scenario_status";
  ASSERT_TRUE(cupsd->add_queue(queue)) << "lpadmin did not add the test queue";

  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
  // The stage senses the audience's presence with the camera, lets visitors
  // interact, and its booth shoots with the remote camera of sensor "cam-7".
  Json stage = {{"_id", "st"},
                {"name", "Lobby"},
                {"presence", Json::object()},
                {"interaction", {{"enabled", true}, {"touch", true}}},
                {"booth", {{"mode", "display"},
                           {"camera", {{"type", "input_device"}, {"key", "booth-cam"}, {"sensor_id", "cam-7"}}}}}};
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}},
               Json{{"stage", stage}});

  // The camera: the camera program stand-in (a still photo with a face, looped)
  // in place of ffmpeg reading the V4L2 device the setting names.
  RunOptions options{.name = "status"};
  bx_test::TempDir standin_dir;  // where the stand-in records how it was started
  const char* source_dir = std::getenv("BX_SOURCE_DIR");
  const std::filesystem::path standin =
      std::filesystem::path(source_dir ? source_dir : ".") / "bx-player/tests/support/camera/ffmpeg";
  const std::string face = "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg";
  const bool camera = std::filesystem::exists("/usr/bin/ffmpeg") && std::filesystem::exists(face) &&
                      std::filesystem::exists(standin);
  if (camera) {
    const char* path = std::getenv("PATH");
    options.env = {"PATH=" + standin.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"),
                   "BX_CAMERA=/dev/video9", "BX_STANDIN_DIR=" + standin_dir.path().string(), "BX_STANDIN_PICTURE=" + face};
  }
  ProgramRun run(options);
  run.pair(cloud.base_url(), "status-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << story();
  // A device command (a screenshot, uploaded to the service) whose outcome the snapshot keeps.
  commands.queue({Json{{"id", "status-shot"}, {"kind", "screenshot"}}});

  // A heartbeat sent once the programme plays from the cache in the renderer
  // that told it is ready (on a busy machine the programme's cache can come
  // before the renderer's word).
  Json report;
  ASSERT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, "status-screen");
    if (reports.empty()) return false;
    report = reports.back();
    return report["playing"].value("manifest_version", Json(nullptr)) == "m1" && report["cache"]["assets"] == 1 &&
           report["render"].value("ready", Json(nullptr)) == true;
  }, 120s)) << "no heartbeat told of the playing programme in a ready renderer" << story();
  EXPECT_EQ(report["app_version"], "0.4.18");
  EXPECT_EQ(report["platform"], "desktop-linux");
  EXPECT_EQ(report["bundle_version"], "e2e-1");
  EXPECT_EQ(report["render"]["bundle"], "e2e-1");
  EXPECT_EQ(report["render"]["ready"], true);
  EXPECT_TRUE(report["state"].is_string()) << report.dump();
  EXPECT_TRUE(report["cache"]["last_error"].is_null());

  // The members the snapshot adds to the report's base.
  for (const char* member : {"actions", "lan", "media", "perf", "settings", "rotation", "printers"})
    EXPECT_TRUE(report.contains(member)) << "the heartbeat has no \"" << member << "\": " << report.dump();
  EXPECT_NE(report.value("printers", Json(nullptr)).dump().find("\"id\":\"" + queue + "\""), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["rotation"], 0);
  EXPECT_TRUE(report["settings"].contains("applied")) << report.dump();
  EXPECT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, "status-screen");
    return !reports.empty() && reports.back().value("actions", Json(nullptr)).dump().find("status-shot") != std::string::npos;
  }, 90s)) << "the command's outcome did not reach the heartbeat" << story();

  // The connected cameras: the names of this computer's V4L2 capture devices,
  // once the program's first listing of them is done.
  const Json cameras = bx_player::camera::camera_names(*bx_player::camera::capture_backend());
  EXPECT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, "status-screen");
    return !reports.empty() && reports.back().value("cameras", Json(nullptr)) == cameras;
  }, 60s)) << "the heartbeat does not name the cameras " << cameras.dump() << story();
  // The venue network: this computer's venue addresses; no sensor endpoint
  // listens without sensor keys.
  Json addresses = Json::array();
  for (const auto& a : bx_player::input_stream::local_addresses())
    addresses.push_back(bx_player::local_sensors::address_text(a));
  EXPECT_EQ(report["lan"]["addresses"], addresses) << report.dump();
  ASSERT_TRUE(report["lan"].contains("sensor_port")) << report.dump();
  EXPECT_TRUE(report["lan"]["sensor_port"].is_null()) << report.dump();
  // Visitors may interact; nobody does.
  EXPECT_EQ(report["interaction_active"], false) << report.dump();
  // The booth's remote camera: reached through the service, no preview yet.
  EXPECT_EQ(report["booth_ok"], true);
  EXPECT_EQ(report["booth_camera"], (Json{{"path", "cloud"}, {"preview", false}, {"sensor_id", "cam-7"}}))
      << report.dump();

  // The camera, once it delivers pictures, with the presence it sees. The
  // camera is on from its first picture; its face checks have a rate once a
  // few were made, and someone is near once the face was seen for a while:
  // the heartbeats between tell of the camera on, with no rate yet or nobody
  // near yet. So the heartbeat looked at is the first of the camera on that
  // tells of someone near and of the face checks' rate.
  if (!camera) {
    std::cout << "[ SKIPPED  ] the camera part: needs ffmpeg, opencv-doc and the camera program stand-in\n";
  } else {
    Json first_on, on;
    EXPECT_TRUE(run.wait_for([&] {
      for (auto& r : bd_test::heartbeat_reports(cloud, "status-screen")) {
        if (!r["camera"].is_object() || r["camera"].value("status", Json(nullptr)) != "on") continue;
        if (first_on.is_null()) first_on = r;
        if (r["camera"].value("near", Json(nullptr)) == true && r["camera"].value("face_fps", Json(nullptr)).is_number()) {
          on = r;
          return true;
        }
      }
      return false;
    }, 120s)) << (first_on.is_null() ? "no heartbeat told of the camera on"
                                     : "no heartbeat of the camera on told of someone near and a face check rate; the first: " +
                                           first_on.dump())
              << story();
    EXPECT_EQ(on["camera"]["source"], "v4l2") << on.dump();
    EXPECT_TRUE(on["camera"]["face_fps"].is_number()) << on.dump();
    // The photo shows a face close up: someone is near.
    EXPECT_EQ(on["camera"]["near"], true) << on.dump();
  }
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
