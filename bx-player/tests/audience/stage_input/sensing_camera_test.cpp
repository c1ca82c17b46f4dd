// The camera of a sensing computer: what sensor mode's targets, booth and
// camera source add to the camera plan beside the stage's own wants, the
// camera started and stopped by sensor mode alone, and the booth previews and
// stills of the real camera threads (over the camera program stand-in)
// reaching sensor mode.

#include <chrono>
#include <thread>

#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "audience/stage_input/fixture.hpp"
#include "support/camera_standin.hpp"
#include "support/eventually.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

using namespace std::chrono_literals;
namespace sm = sensor_mode;
using camera::HandsMode;
using local_sensors::SenderTarget;

SenderTarget target(std::string id, std::vector<std::string> senses, bool measure = false) {
  auto t = sm::sensing_target(std::move(id), std::move(senses));
  t.measure = measure;
  return t;
}

const Json network_source{{"type", "network"}, {"url", "rtsp://127.0.0.1:8554/live"}, {"user", "cam"}};
Json local_source(std::optional<std::string> name) {
  Json s{{"type", "local"}};
  if (name) s["camera"] = *name;
  return s;
}

// A stage input whose runtime holds the real sensor mode.
struct SensingRig : StageInputRig {
  std::shared_ptr<sm::SensorMode> mode = std::make_shared<sm::SensorMode>();
  SensingRig() { rt->parts.sensor_mode = mode; }
  // Holds the configuration of one sender key the way a reset makes it (its targets made now, no links).
  void sense(std::vector<SenderTarget> targets, std::optional<Json> source = std::nullopt, bool booth_photos = false) {
    for (auto& t : targets) t.booths = {t.stage_id};
    const auto keys = sm::sensing_keys({sm::sensing_key("cam-1", "sender", std::move(targets), std::move(source),
                                                        booth_photos)});
    auto& r = mode->record();
    r.sensor_config = sm::config_from_keys(&keys);
    ASSERT_TRUE(r.sensor_config);
    r.sensor_key_digest = sm::key_digest(r.sensor_config->key);
    r.sensed_targets.clear();
    for (const auto& t : r.sensor_config->targets) r.sensed_targets.push_back(sm::sensed_target(t, time->wall_ms()));
  }
  camera::CameraSource plan() {
    bool hands_on = false;
    return input->camera_plan(*rt, hands_on);
  }
};

enum class Shot { none, pending, taken, uploading };

TEST(SensingCameraPlan, TheTargetsWantsJoinTheStagesOwn) {
  struct Row {
    const char* name;
    Json interaction;                    // null: the stage gives none
    std::optional<bool> presence_hands;  // presence configured, with the presence machine's hands answer
    std::vector<SenderTarget> targets;
    std::optional<Json> source;
    bool booth_photos = false;
    Shot shot = Shot::none;
    bool tuning_knows = false;  // the core's hand tuning has "max_hands"
    bool camera_off = false;    // the device's camera setting is "off"
    Json caps = Json::object();
    // The plan.
    bool network = false;
    std::optional<std::string> label;
    bool strict = false;
    HandsMode hands = HandsMode::off;
    std::uint64_t max_hands = 1;
    bool faces = false;
    bool stills = false;
  };
  const Json hand_input{{"enabled", true}, {"hand", true}};
  const Json hand_input_desk{{"enabled", true}, {"hand", true}, {"camera", {{"label", "Desk Cam"}}}};
  const Row rows[] = {
      {.name = "a hands target that asks for frames, alone",
       .interaction = nullptr, .targets = {target("a", {"hands"})}, .source = local_source("Front Cam"),
       .label = "Front Cam", .strict = true, .hands = HandsMode::open},
      {.name = "a presence and hands target waits for its presence step",
       .interaction = nullptr, .targets = {target("a", {"presence", "hands"})}, .source = local_source(std::nullopt),
       .hands = HandsMode::gated, .faces = true},
      {.name = "signs with a tuning that knows max_hands follow two hands",
       .interaction = nullptr, .targets = {target("a", {"signs"})}, .tuning_knows = true,
       .hands = HandsMode::open, .max_hands = 2},
      {.name = "a measuring target wants faces only",
       .interaction = nullptr, .targets = {target("a", {}, true)}, .faces = true},
      {.name = "the network camera wins; the stage's choice stays its own",
       .interaction = hand_input_desk, .targets = {target("a", {"presence"})}, .source = network_source,
       .network = true, .label = "Desk Cam", .hands = HandsMode::open, .faces = true},
      {.name = "the stage's camera choice comes before the sender's",
       .interaction = hand_input_desk, .targets = {target("a", {"presence"})}, .source = local_source("Front Cam"),
       .label = "Desk Cam", .hands = HandsMode::open, .faces = true},
      {.name = "stage hands waiting turn on when a target asks for frames",
       .interaction = hand_input, .presence_hands = false, .targets = {target("a", {"hands"})},
       .hands = HandsMode::open, .faces = true},
      {.name = "stage hands waiting stay waiting while no target asks",
       .interaction = hand_input, .presence_hands = false, .targets = {target("a", {"presence", "hands"})},
       .hands = HandsMode::gated, .faces = true},
      {.name = "max_hands is the larger of the stage's and the targets'",
       .interaction = hand_input, .targets = {target("a", {"presence", "hands"})}, .tuning_knows = true,
       .caps = Json::array({"input"}), .hands = HandsMode::open, .max_hands = 2, .faces = true},
      {.name = "camera off without a network camera: the targets' wants are ignored",
       .interaction = nullptr, .targets = {target("a", {"presence", "hands"}, true)},
       .source = local_source("Front Cam"), .booth_photos = true, .shot = Shot::pending, .camera_off = true},
      {.name = "camera off with a network camera: the targets are served",
       .interaction = nullptr, .targets = {target("a", {"hands"})}, .source = network_source, .booth_photos = true,
       .shot = Shot::pending, .camera_off = true, .network = true, .hands = HandsMode::open, .stills = true},
      {.name = "a pending shot with booth photos wants stills",
       .interaction = nullptr, .targets = {target("a", {"presence"})}, .booth_photos = true, .shot = Shot::pending,
       .faces = true, .stills = true},
      {.name = "a shot whose still was handed to its upload still wants stills",
       .interaction = nullptr, .targets = {target("a", {"presence"})}, .booth_photos = true, .shot = Shot::taken,
       .faces = true, .stills = true},
      {.name = "a shot whose upload runs still wants stills",
       .interaction = nullptr, .targets = {target("a", {"presence"})}, .booth_photos = true,
       .shot = Shot::uploading, .faces = true, .stills = true},
      {.name = "booth photos without a shot want no stills",
       .interaction = nullptr, .targets = {target("a", {"presence"})}, .booth_photos = true, .faces = true},
      {.name = "a pending shot without booth photos wants no stills",
       .interaction = nullptr, .targets = {target("a", {"presence"})}, .shot = Shot::pending, .faces = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SensingRig f;
    f.core.answer("hand.tuning", row.tuning_knows ? Json{{"max_hands", 2}} : Json{{"smoothing", 1}});
    f.renderer(row.caps);
    if (row.camera_off) f.settings_with([](settings::DeviceSettings& d) { d.camera = "off"; });
    if (!row.interaction.is_null()) f.interaction(row.interaction);
    if (row.presence_hands) {
      f.input->state.presence_settings = Json::object();
      f.input->state.presence_hands = *row.presence_hands;
    }
    f.sense(row.targets, row.source, row.booth_photos);
    auto& r = f.mode->record();
    if (row.shot != Shot::none) {
      r.pending_shot = sm::PendingShot{"shot-1", "token-1", "a", 0, 0, false, row.shot != Shot::pending};
      if (row.shot == Shot::uploading) r.shot_stop = std::make_pair(std::string("shot-1"), std::make_shared<sm::ShotStop>());
    }
    const auto p = f.plan();
    EXPECT_EQ(p.network.has_value(), row.network);
    if (row.network) {
      EXPECT_EQ(p.network->url, "rtsp://127.0.0.1:8554/live");
      EXPECT_EQ(p.network->user, "cam");
    }
    EXPECT_EQ(p.chosen ? p.chosen->name : std::nullopt, row.label);
    if (p.chosen) EXPECT_FALSE(p.chosen->id);
    EXPECT_EQ(p.strict, row.strict);
    EXPECT_EQ(p.hands, row.hands);
    EXPECT_EQ(p.max_hands, row.max_hands);
    EXPECT_EQ(p.faces, row.faces);
    EXPECT_EQ(p.stills, row.stills);
  }
}

TEST(SensingCameraPlan, WithoutAConfigurationSensorModeAddsNothing) {
  SensingRig f;
  f.sense({target("a", {"presence", "hands"})}, network_source, true);
  f.mode->record().sensor_config.reset();
  const auto p = f.plan();
  EXPECT_FALSE(p.network);
  EXPECT_FALSE(p.faces);
  EXPECT_EQ(p.hands, HandsMode::off);
}

TEST(SensingCameraPlan, APreviewOfTheCameraThreadsBecomesOneSharedRuntimeEvent) {
  SensingRig f;
  auto forward = camera_event_forwarder(f.rt->events);
  forward(camera::event::Preview{std::make_shared<const camera::Bytes>(camera::Bytes{0xFF, 0xD8, 7, 0xFF, 0xD9})});
  forward(camera::event::Preview{nullptr});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto* preview = std::get_if<SensingPreview>(&events[0]);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(preview->item);
  ASSERT_TRUE(preview->item->is_binary());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(preview->item->get_binary()),
            (std::vector<std::uint8_t>{0xFF, 0xD8, 7, 0xFF, 0xD9}));
}

// ---------------------------------------------------------------- sensor mode drives the camera

struct SensingComputer : ::testing::Test, SensingRig {
  std::shared_ptr<sm::KeysSensors> sensors = std::make_shared<sm::KeysSensors>();
  SensingComputer() { rt->parts.sensors = sensors; }
  ~SensingComputer() override {
    sensors->hold(std::nullopt);
    mode->apply(*rt);
  }
  void hold_keys(std::vector<SenderTarget> targets, bool booth_photos = false) {
    for (auto& t : targets) t.booths = {t.stage_id};
    sensors->hold(sm::sensing_keys({sm::sensing_key("cam-1", "sender", std::move(targets), local_source(std::nullopt),
                                                    booth_photos)}));
  }
  Json shoot_args(const std::string& shot) {
    const std::int64_t now = rt->server_now();
    return Json{{"sensor_id", "cam-1"}, {"shot", shot}, {"token", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456"},
                {"target", "a"}, {"shoot_at", now + 500}, {"expires_at", now + 10000}};
  }
  static Json shoot_command(Json args) { return Json{{"id", "c1"}, {"kind", "booth_shoot"}, {"args", std::move(args)}}; }
};

TEST_F(SensingComputer, TheTargetsAloneStartAndStopTheCamera) {
  // No stage: no interaction, no presence; nothing asks for the camera.
  input->start_camera_threads(*rt);
  EXPECT_FALSE(input->state.camera_shared);
  // A configuration applied: its hands target starts the camera.
  hold_keys({target("a", {"hands"})});
  mode->apply(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_EQ(spawned.size(), 5u);
  EXPECT_EQ(input->state.camera_shared->source().hands, HandsMode::open);
  EXPECT_EQ(input->state.camera_status, (Json{{"status", "starting"}}));
  // The supervision's call keeps the same plan and threads.
  input->start_camera_threads(*rt);
  EXPECT_EQ(spawned.size(), 5u);
  // The configuration dropped: the camera stops.
  auto shared = input->state.camera_shared;
  sensors->hold(std::nullopt);
  mode->apply(*rt);
  EXPECT_FALSE(input->state.camera_shared);
  EXPECT_TRUE(shared->stop.load());
}

TEST_F(SensingComputer, AnAcceptedShotWantsStillsUntilItEnds) {
  hold_keys({target("a", {"presence"})}, true);
  mode->apply(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_FALSE(input->state.camera_shared->source().stills);
  Json shoot = shoot_command(shoot_args("0123456789abcdef0123456789abcdef"));
  mode->command(*rt, "booth_shoot", shoot);
  ASSERT_TRUE(mode->record().pending_shot);
  EXPECT_TRUE(input->state.camera_shared->source().stills);
  // Cancelled before its still came: no stills wanted any more.
  Json cancel{{"id", "c2"}, {"kind", "booth_cancel"},
              {"args", {{"sensor_id", "cam-1"}, {"shot", "0123456789abcdef0123456789abcdef"}}}};
  mode->command(*rt, "booth_cancel", cancel);
  EXPECT_FALSE(mode->record().pending_shot);
  EXPECT_FALSE(input->state.camera_shared->source().stills);
}

// ---------------------------------------------------------------- the real camera threads

struct SensingCameraThreads : SensingComputer {
  camera::CameraStandIn standin;
  void SetUp() override {
    if (!standin.prepare("bx-sensing-camera-")) GTEST_SKIP() << camera::CameraStandIn::missing;
    ::setenv("BX_STANDIN_PICTURE", "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", 1);
    // The camera threads run for real.
    input->hooks.spawn = standard_camera_spawn();
    input->hooks.bodies = CameraBodies::standard();
  }
  void TearDown() override {
    if (input->state.camera_shared) input->state.camera_shared->release_camera();
    input->state.camera_shared.reset();
    ::unsetenv("BX_STANDIN_PICTURE");
    ::unsetenv("BX_FFMPEG");
    if (!standin.dir.empty()) std::filesystem::remove_all(standin.dir);
  }
  // Sensor mode over the network camera (the stand-in streams the photo for it).
  void hold_network_keys(std::vector<SenderTarget> targets) {
    for (auto& t : targets) t.booths = {t.stage_id};
    sensors->hold(sm::sensing_keys({sm::sensing_key("cam-1", "sender", std::move(targets), network_source, true)}));
  }
  // Plays the main loop's share of the camera's events until `done` holds.
  bool pump_until(const std::function<bool()>& done) {
    return bx_player::testing::eventually(
        [&] {
          for (auto& e : drain()) {
            if (std::holds_alternative<SensingPreview>(e) || std::holds_alternative<SensingStill>(e) ||
                std::holds_alternative<BoothEvent>(e))
              seen.push_back(e);
            if (std::holds_alternative<SensingPreview>(e) || std::holds_alternative<SensingStill>(e))
              rt->handle_event(std::move(e));
          }
          return done();
        },
        60s);
  }
  template <class T>
  std::vector<T> seen_of() const {
    std::vector<T> out;
    for (const auto& e : seen)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  std::vector<RuntimeEvent> seen;
};

TEST_F(SensingCameraThreads, APreviewOfTheCameraReachesTheRelay) {
  hold_network_keys({target("a", {"presence"})});
  mode->apply(*rt);
  // A shot keeps the camera on full-size pictures; a screen follows the preview.
  mode->record().preview_watchers["a"] = rt->server_now();
  Json args = shoot_args("0123456789abcdef0123456789abcdef");
  args["shoot_at"] = rt->server_now() + 11000;  // the still is not what this test waits for
  args["expires_at"] = rt->server_now() + 20000;
  Json command = shoot_command(std::move(args));
  mode->command(*rt, "booth_shoot", command);
  ASSERT_TRUE(input->state.camera_shared);
  ASSERT_TRUE(input->state.camera_shared->source().stills);
  ASSERT_TRUE(input->state.camera_shared->preview_wanted.load());
  ASSERT_TRUE(pump_until([&] { return !seen_of<SensingPreview>().empty(); }));
  const auto previews = seen_of<SensingPreview>();
  ASSERT_TRUE(previews[0].item);
  ASSERT_TRUE(previews[0].item->is_binary());
  const auto& jpeg = previews[0].item->get_binary();
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_LE(jpeg.size(), 98'304u);
}

TEST_F(SensingCameraThreads, TheStillOfAShotGoesToSensorModesUpload) {
  hold_network_keys({target("a", {"presence"})});
  mode->apply(*rt);
  const std::string shot = "0123456789abcdef0123456789abcdef";
  Json command = shoot_command(shoot_args(shot));
  mode->command(*rt, "booth_shoot", command);
  ASSERT_TRUE(mode->record().pending_shot);
  ASSERT_TRUE(pump_until([&] { return !seen_of<SensingStill>().empty() || !seen_of<BoothEvent>().empty(); }));
  // The still is sensor mode's, not the local booth's.
  EXPECT_TRUE(seen_of<BoothEvent>().empty());
  const auto stills = seen_of<SensingStill>();
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_EQ(stills[0].shot, shot);
  ASSERT_TRUE(stills[0].jpeg);
  EXPECT_EQ(static_cast<unsigned char>((*stills[0].jpeg)[0]), 0xFF);
  // Handed to the upload: the shot is taken, and its upload keeps the camera on stills.
  ASSERT_TRUE(mode->record().pending_shot);
  EXPECT_TRUE(mode->record().pending_shot->taken);
  ASSERT_TRUE(mode->record().shot_stop);
  EXPECT_EQ(mode->record().shot_stop->first, shot);
  EXPECT_TRUE(input->state.camera_shared->source().stills);
  // The upload's end (a failure here: there is no service) ends the shot, and with it the stills.
  ASSERT_TRUE(bx_player::testing::eventually([&] {
    for (auto& e : drain())
      if (std::holds_alternative<BoothPhotoUploaded>(e)) rt->handle_event(std::move(e));
    return !mode->record().pending_shot;
  }));
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_FALSE(input->state.camera_shared->source().stills);
}

// The runtime stops in the very moment a shot's upload has reported back and
// the camera reopens without stills: when the stop returns, every camera
// thread has ended (none runs on into the program's end, where what it
// touches is freed). Several rounds, each a stop while the reopening runs.
TEST_F(SensingCameraThreads, TheRuntimesStopEndsTheCameraThreadsWhileTheCameraReopens) {
  hold_network_keys({target("a", {"presence"})});
  mode->apply(*rt);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The runtime of the round before was stopped: it runs again, and so does its camera.
    rt->stopping = false;
    input->start_camera_threads(*rt);
    ASSERT_TRUE(input->state.camera_shared);
    const std::string shot = "0123456789abcdef0123456789abcde" + std::string(1, "0123456789abcdef"[round]);
    Json command = shoot_command(shoot_args(shot));
    mode->command(*rt, "booth_shoot", command);
    ASSERT_TRUE(mode->record().pending_shot);
    ASSERT_TRUE(pump_until([&] {
      for (const auto& still : seen_of<SensingStill>())
        if (still.shot == shot) return true;
      return false;
    }));
    // The upload's report (a failure: there is no service) plans the camera again without stills.
    ASSERT_TRUE(bx_player::testing::eventually([&] {
      for (auto& e : drain())
        if (std::holds_alternative<BoothPhotoUploaded>(e)) rt->handle_event(std::move(e));
      return !mode->record().pending_shot;
    }));
    ASSERT_TRUE(input->state.camera_shared);
    ASSERT_FALSE(input->state.camera_shared->source().stills);
    std::weak_ptr<camera::Shared> threads = input->state.camera_shared;
    rt->shut_down();
    EXPECT_FALSE(input->state.camera_shared);
    ASSERT_TRUE(threads.expired()) << "a camera thread runs on after the runtime's stop";
  }
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
