// The sensing status: the rate texts, the performance line byte for byte, the
// camera state and rate, the links, the booth object and the preview; and the
// camera's credentials stay out of it.

#include <gtest/gtest.h>

#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/link/status.hpp"
#include "bx_player/sensors/sensor_mode/status.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

TEST(PerfNumber, RoundsToWholeFromTenAndToOneDecimalBelow) {
  // Below ten, one decimal is kept and a trailing ".0" is dropped: 2.0 gives "2", 0.04 gives "0",
  // and 9.96 rounds up to 10.0 and so reads "10". From ten on there are no decimals: 11.96 gives
  // "12".
  struct Case {
    double x;
    const char* text;
  } cases[] = {{10, "10"}, {9.96, "10"}, {9.94, "9.9"}, {0.04, "0"}, {2.0, "2"},
               {29.6, "30"}, {4.96, "5"}, {7.46, "7.5"}, {11.96, "12"}, {24.4, "24"}};
  for (const auto& c : cases) EXPECT_EQ(perf_number(c.x), c.text) << c.x;
}

TEST(PerfLine, BuildsTheLinesOfEachGate) {
  // The warning compares the raw hand rate with 12, not the rounded text: 11.96 prints as "12/s"
  // and still warns, while 12 does not. It belongs to the "tracking" gate alone, so 3.04 while
  // probing stays quiet. A null rate counts as a missing one: "Camera on" for the camera, "Hands
  // starting" for the hands. Stalls are mentioned from 1 upwards, so 0.5 adds nothing.
  struct Case {
    Json source;
    std::string line;
    std::optional<std::string> warning;
  } cases[] = {
      {Json{{"gate", "tracking"}, {"camera_fps", 29.97}, {"hand_fps", 24.4}, {"hand_ms", 18.6}, {"stalls", 2}},
       "Camera 30 fps \u00b7 Hands 24/s (19 ms) \u00b7 reopened 2\u00d7 after the picture stopped", std::nullopt},
      {Json{{"gate", "waiting"}, {"camera_fps", 7.46}, {"face_fps", 4}},
       "Camera 7.5 fps \u00b7 Waiting for someone near (face check 4/s)", std::nullopt},
      {Json{{"gate", "tracking"}, {"camera_fps", nullptr}, {"hand_fps", 9.5}}, "Camera on \u00b7 Hands 9.5/s",
       "Hand tracking only 9.5/s \u2014 the pointer will jump. The device is overloaded or too slow; let a "
       "stronger device sense."},
      {Json{{"gate", "tracking"}, {"hand_fps", 12}}, "Camera on \u00b7 Hands 12/s", std::nullopt},
      {Json{{"gate", "tracking"}, {"hand_fps", 11.96}}, "Camera on \u00b7 Hands 12/s",
       "Hand tracking only 12/s \u2014 the pointer will jump. The device is overloaded or too slow; let a "
       "stronger device sense."},
      {Json{{"gate", "probing"}, {"camera_fps", 25}, {"hand_fps", 3.04}},
       "Camera 25 fps \u00b7 Waiting for someone near \u00b7 looking for hands 3/s", std::nullopt},
      {Json{{"gate", "probing"}}, "Camera on \u00b7 Waiting for someone near \u00b7 looking for hands", std::nullopt},
      {Json{{"gate", "tracking"}, {"hand_fps", nullptr}}, "Camera on \u00b7 Hands starting", std::nullopt},
      {Json{{"gate", nullptr}, {"face_fps", 6}, {"camera_fps", 15}}, "Camera 15 fps \u00b7 Face check 6/s", std::nullopt},
      {Json{{"camera_fps", 15}}, "Camera 15 fps", std::nullopt},
      {Json{{"gate", "waiting"}, {"hand_fps", 2}}, "Camera on \u00b7 Waiting for someone near", std::nullopt},
      {Json{{"camera_fps", 20}, {"stalls", 0.5}}, "Camera 20 fps", std::nullopt},
      {Json{{"camera_fps", 20}, {"stalls", 1}}, "Camera 20 fps \u00b7 reopened 1\u00d7 after the picture stopped",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto perf = perf_line(c.source);
    EXPECT_EQ(perf.line, c.line) << c.source.dump();
    EXPECT_EQ(perf.warning, c.warning) << c.source.dump();
  }
}

TEST(SensingState, NamesTheCameraState) {
  // An absent status, one that is no object, or a "status" that is missing or no string all mean
  // "no_camera", and so does "starting". A text outside the known ones, such as "opening", becomes
  // "error".
  struct Case {
    std::optional<Json> status;
    const char* state;
  } cases[] = {{std::nullopt, "no_camera"},
               {Json("on"), "no_camera"},
               {Json::object(), "no_camera"},
               {Json{{"status", 3}}, "no_camera"},
               {Json{{"status", "on"}}, "on"},
               {Json{{"status", "no_camera"}}, "no_camera"},
               {Json{{"status", "starting"}}, "no_camera"},
               {Json{{"status", "opening"}}, "error"}};
  // The optional becomes a pointer here, since sensing_state takes null for a camera that has
  // reported nothing.
  for (const auto& c : cases) EXPECT_EQ(sensing_state(c.status ? &*c.status : nullptr), c.state);
}

TEST(SensingState, TakesTheFrameRateThroughItsFallbacks) {
  // The order is camera_fps, then hands.camera_fps, then fps. A null is passed over, so this one
  // gives 25 and not 30. A value that is not null ends the search even when it is no number, which
  // is why "n/a" comes back unchanged below.
  const Json a{{"status", "on"}, {"camera_fps", nullptr}, {"hands", {{"camera_fps", 25}}}, {"fps", 30}};
  const Json b{{"status", "on"}, {"fps", 30}};
  const Json c{{"status", "on"}, {"camera_fps", 29.5}, {"fps", 30}};
  const Json d{{"status", "on"}, {"camera_fps", "n/a"}, {"fps", 30}};
  const Json e{{"status", "on"}};
  EXPECT_EQ(camera_fps_of(&a), Json(25));
  EXPECT_EQ(camera_fps_of(&b), Json(30));
  EXPECT_EQ(camera_fps_of(&c), Json(29.5));
  EXPECT_EQ(camera_fps_of(&d), Json("n/a"));
  EXPECT_EQ(camera_fps_of(&e), Json(nullptr));
}

TEST(SourceStatus, LeavesTheHandMembersOutWhenHandsIsNoObject) {
  auto config = config_from_keys(nullptr);
  EXPECT_FALSE(config);
  SensorModeConfig local;
  local.local = LocalCamera{};
  // With a number in place of the hands object there is no gate either, so the line takes its form
  // without a gate and shows the face check rate.
  const Json camera{{"status", "on"}, {"camera_fps", 20}, {"face_fps", 5}, {"hands", 3}};
  Json source = source_status(local, &camera);
  EXPECT_FALSE(source.contains("hand_fps"));
  EXPECT_FALSE(source.contains("hand_ms"));
  EXPECT_FALSE(source.contains("gate"));
  EXPECT_EQ(source["line"], "Camera 20 fps \u00b7 Face check 5/s");
  EXPECT_EQ(source["warning"], nullptr);
  EXPECT_EQ(source["status"], "on");
}

TEST(SourceStatus, HasNoPerformanceMembersUnlessOn) {
  // With neither a local nor a network camera set, the source is still described as local with a
  // null camera. The comparison covers the whole object, so an extra member would fail it.
  SensorModeConfig local;
  Json source = source_status(local, nullptr);
  EXPECT_EQ(source, (Json{{"camera", nullptr}, {"detail", nullptr}, {"fps", nullptr}, {"status", "no_camera"},
                          {"type", "local"}}));
  // The rate is still reported as fps when the camera is in error, but the performance line and
  // the raw camera_fps are left out.
  const Json opening{{"status", "opening"}, {"detail", "the camera is busy"}, {"camera_fps", 3}};
  source = source_status(local, &opening);
  EXPECT_EQ(source["status"], "error");
  EXPECT_EQ(source["detail"], "the camera is busy");
  EXPECT_EQ(source["fps"], 3);
  EXPECT_FALSE(source.contains("line"));
  EXPECT_FALSE(source.contains("camera_fps"));
}

TEST(SensingStatus, DescribesTheSensingOfAConfiguredComputer) {
  testing::FakeCloud cloud;
  bx_test::TempDir dir;
  SensingRuntime s(cloud, dir.path());
  EXPECT_FALSE(s.mode->sensing_status(*s.rt)) << "no record without a configuration";
  status::StatusSources sources;
  s.mode->status(*s.rt, sources);
  EXPECT_FALSE(sources.sensing);

  auto lobby = sensing_target("lobby", {"hands", "presence"});
  // The url's path and query, the user and the password are put in here so that the search at the
  // end of the test has something to find if they leak.
  s.configure(sensing_keys({sensing_key("cam-1", "sender", {lobby, sensing_target("bar")},
                                        Json{{"type", "network"}, {"url", "rtsp://cam.venue.test:554/live?x=1"},
                                             {"user", "admin"}, {"password", "hunter2"}},
                                        true)}));
  // Sensed targets stand in the order of the key's targets, so index 0 is "lobby" and its state
  // shows up as "fact" in the first link. "bar" is left untouched and reports null.
  s.mode->record().sensed_targets[0].fact_state = "near";
  // booth.previews counts the watched targets, not the values stored for them: one entry holding 5
  // is reported as 1.
  s.mode->record().preview_watchers["lobby"] = 5;
  // The hands object's fps and detect_ms feed the hand rate and time of the line: 24.4 reads
  // "24/s" and 18.6 reads "19 ms".
  s.playback->camera = Json{{"status", "on"}, {"camera_fps", 30}, {"hands", {{"fps", 24.4}, {"detect_ms", 18.6}, {"gate", "tracking"}}}};

  auto status = s.mode->sensing_status(*s.rt);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["sensor_id"], "cam-1");
  EXPECT_EQ((*status)["key"], "key-cam-1");
  EXPECT_EQ((*status)["booth"], (Json{{"photos", true}, {"previews", 1}, {"shooting", false}}));
  EXPECT_EQ((*status)["calibration_preview"], nullptr);
  EXPECT_EQ((*status)["source"]["type"], "network");
  EXPECT_EQ((*status)["source"]["host"], "cam.venue.test");
  EXPECT_EQ((*status)["source"]["line"], "Camera 30 fps \u00b7 Hands 24/s (19 ms)");
  ASSERT_EQ((*status)["links"].size(), 2u);
  EXPECT_EQ((*status)["links"][0], (Json{{"detail", nullptr}, {"device_id", nullptr}, {"fact", "near"},
                                         {"lag_ms", nullptr}, {"senses", {"hands", "presence"}},
                                         {"stage_id", "lobby"}, {"transport", "none"}}));
  EXPECT_EQ((*status)["links"][1]["fact"], nullptr);
  // Keys come out in byte order.
  std::vector<std::string> keys;
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"booth", "calibration_preview", "key", "links", "sensor_id", "source"}));
  // Neither the camera's user, password nor path, nor the key's secret.
  const std::string text = status->dump();
  // Searching the whole dumped text catches a leak in any nested member, not just in the source
  // object.
  for (const char* secret : {"admin", "hunter2", "live?x=1", "c2Hmx20rOTAmH3LenB=="})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  s.mode->status(*s.rt, sources);
  ASSERT_TRUE(sources.sensing);
  EXPECT_EQ(*sources.sensing, *status);
}

TEST(SensingStatus, ShowsTheRunningCalibrationPreviewWithItsRemainingTime) {
  testing::FakeCloud cloud;
  bx_test::TempDir dir;
  SensingRuntime s(cloud, dir.path());
  s.configure(sensing_keys({sensing_key("cam-1", "both", {sensing_target("lobby")})}));
  ASSERT_TRUE(s.rt->preview);
  const std::int64_t up = s.rt->preview->uptime();
  {
    // The session is shared state under session_mutex. The scope gives the lock back before
    // sensing_status is called, which has to read the same session.
    std::lock_guard guard(s.rt->preview->session_mutex);
    s.rt->preview->session.emplace();
    s.rt->preview->session->target = "lobby";
    // The deadline is on the uptime clock but the status speaks in server time, so the time left
    // is carried over: 4000 ms remaining gives server_now() + 4000.
    s.rt->preview->session->deadline = up + 4000;
  }
  auto status = s.mode->sensing_status(*s.rt);
  EXPECT_EQ((*status)["calibration_preview"], (Json{{"target", "lobby"}, {"until", s.rt->server_now() + 4000}}));
  // This goes 2000 ms past the deadline. The time left is held at zero instead of turning
  // negative, so until equals the current server time and does not lie before it.
  s.time->advance(6000);
  status = s.mode->sensing_status(*s.rt);
  EXPECT_EQ((*status)["calibration_preview"]["until"], s.rt->server_now()) << "an ended preview ends now";
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
