// The camera state, the camera thread with the camera program stand-in
// (tests/support/camera/ffmpeg over the system's ffmpeg), and the watch rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bx_player/audience/camera/scripted_capture.hpp"
#include "bx_player/audience/camera/thread.hpp"
#include "support/camera_events.hpp"
#include "support/camera_standin.hpp"

namespace bx_player::camera {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SharedState, ClaimAndStillRequests) {
  Events ev;
  Shared s(CameraSource{}, ev.fn());
  const auto t = Clock::now();
  s.request_booth_still(StillRequest{"a", t});
  s.set_claimed(true);
  EXPECT_TRUE(s.has_booth_still());
  s.set_claimed(false);
  EXPECT_FALSE(s.has_booth_still());
  s.request_booth_still(StillRequest{"b", t});
  s.request_booth_still(std::nullopt);
  EXPECT_FALSE(s.take_due_booth_still(t + 1s));
  // A request due later is not taken by an earlier frame; the second replaces the first.
  s.request_remote_still(StillRequest{"one", t + 200ms});
  s.request_remote_still(StillRequest{"two", t + 200ms});
  EXPECT_FALSE(s.take_due_remote_still(t + 199ms));
  auto r = s.take_due_remote_still(t + 200ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shot, "two");
  EXPECT_FALSE(s.take_due_remote_still(t + 300ms));
}

TEST(SharedState, SleepOutlastsWakeUpsAndEndsOnRelease) {
  Shared s(CameraSource{}, [](CameraEvent) {});
  const auto start = Clock::now();
  std::thread poke([&] {
    std::this_thread::sleep_for(50ms);
    s.set_source(CameraSource{});
  });
  s.sleep(300ms);
  poke.join();
  EXPECT_GE(Clock::now() - start, 300ms);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    s.release_camera();
  });
  const auto before = Clock::now();
  s.sleep(30s);
  release.join();
  EXPECT_LT(Clock::now() - before, 5s);
  const auto again = Clock::now();
  s.sleep(30s);  // already stopped: at once
  EXPECT_LT(Clock::now() - again, 1s);
}

// A camera thread counts itself out only once it has let go of the state:
// when the wait for the threads returns, nothing of them holds the state.
// Repeated, since a reference let go late loses only a race.
TEST(SharedState, TheWaitForTheThreadsEndsWhenTheyHoldTheStateNoMore) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto shared = std::make_shared<Shared>(CameraSource{}, [](CameraEvent) {});
    for (const char* name : {"bx-camera", "bx-camera-watch"})
      spawn_camera_thread(shared, name, [](std::shared_ptr<Shared> sp) {
        while (!sp->stop.load()) sp->sleep(1s);
      });
    std::weak_ptr<Shared> held = shared;
    shared->release_camera();
    ASSERT_TRUE(shared->wait_threads_ended(60s));
    shared.reset();
    ASSERT_TRUE(held.expired());
  }
}

TEST(CaptureRequestOf, Table) {
  CameraSource s;
  s.hands = HandsMode::off;
  EXPECT_EQ(capture_request(s, false), (CaptureRequest{320, 240, 4, false}));
  s.hands = HandsMode::open;
  EXPECT_EQ(capture_request(s, false), (CaptureRequest{640, 480, 30, true}));
  EXPECT_EQ(capture_request(s, true), (CaptureRequest{640, 480, 15, true}));
  s.camera_load = "low";
  EXPECT_EQ(capture_request(s, false), (CaptureRequest{640, 480, 15, true}));
  EXPECT_EQ(capture_request(s, true), (CaptureRequest{640, 480, 10, true}));
}

TEST(FailurePlan, BackOffs) {
  std::uint32_t net = 0, stall = 0;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(failure_plan(true, false, false, 1s, net, stall).wait.count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  auto p = failure_plan(true, true, true, 60s, net, stall);  // streamed a minute: starts again at 1 s
  EXPECT_EQ(p.wait, 1000ms);
  EXPECT_EQ(p.status, "no_camera");
  EXPECT_EQ(p.detail, "the network camera stopped");
  EXPECT_TRUE(p.counts_stall);
  EXPECT_EQ(failure_plan(true, false, false, 1s, net, stall).detail, "the network camera does not answer");
  // Local stalls: 1 s, then 2 s; reset after more than 10 s of streaming.
  EXPECT_EQ(failure_plan(false, true, true, 5s, net, stall).wait, 1000ms);
  EXPECT_EQ(failure_plan(false, true, true, 5s, net, stall).wait, 2000ms);
  EXPECT_EQ(failure_plan(false, true, true, 11s, net, stall).wait, 1000ms);
  p = failure_plan(false, false, false, 1s, net, stall);
  EXPECT_EQ(p.detail, "the camera could not be opened");
  EXPECT_EQ(p.wait, 5000ms);
  EXPECT_FALSE(p.counts_stall);
  EXPECT_EQ(failure_plan(false, false, true, 10s, net, stall).detail, "the camera stopped");
}

TEST(WatchStalled, Limits) {
  struct Case {
    bool network;
    std::uint64_t now, last, opened, frames;
    bool want;
  } cases[] = {
      {true, 20000, 10000, 0, 5, false},   {true, 20001, 10000, 0, 5, true},
      {false, 13000, 10000, 0, 5, false},  {false, 13001, 10000, 0, 5, true},
      {false, 20000, 19999, 0, 0, false},  {false, 20001, 20001, 0, 0, true},
      {false, 5, 10, 10, 0, false},  // a frame after now: 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(watch_stalled(c.network, c.now, c.last, c.opened, c.frames), c.want) << c.now << " " << c.frames;
}

// The camera thread against the stand-in. Skips when the system's ffmpeg or
// the stand-in's picture is missing.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!standin.prepare("bx-standin-")) GTEST_SKIP() << CameraStandIn::missing;
    script = standin.script;
    dir = standin.dir;
  }
  void TearDown() override {
    if (shared) shared->release_camera();
    std::this_thread::sleep_for(100ms);  // the threads see the stop flag
    shared.reset();
    ::unsetenv("BX_FFMPEG");
    ::unsetenv("BX_STANDIN_MODE");
    if (!dir.empty()) fs::remove_all(dir);
  }
  void start(CameraSource source) {
    shared = std::make_shared<Shared>(std::move(source), events.fn());
    spawn_camera_thread(shared, "bx-camera", camera_thread);
    spawn_camera_thread(shared, "bx-camera-watch", camera_watch_thread);
  }
  static CameraSource network_source(bool stills) {
    CameraSource s;
    s.network = NetworkCamera{"rtsp://127.0.0.1:8554/live", "user", "pa'ss"};
    s.stills = stills;
    s.faces = !stills;
    return s;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has_concat_files() {
    for (const auto& e : fs::directory_iterator(dir / "run"))
      if (e.path().filename().string().starts_with("bx-cam-")) return true;
    return false;
  }

  CameraStandIn standin;
  fs::path script, dir;
  Events events;
  std::shared_ptr<Shared> shared;
};

TEST_F(StandIn, StillsPublishFramesAndRatesAndAnswerAStillOnce) {
  start(network_source(true));
  shared->request_remote_still(StillRequest{"shot-1", Clock::now() + 200ms});
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 3; }, 30s));
  const auto latest = shared->latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->width, 320u);
  EXPECT_EQ(latest->height, 240u);
  EXPECT_EQ(latest->rgb->size(), 320u * 240 * 3);
  // handSrc.jpg is 640 × 480: fitted without cover, nothing cut.
  EXPECT_DOUBLE_EQ(latest->crop, 1.0);
  const auto st = events.statuses();
  EXPECT_EQ(st[0]["status"], "starting");
  EXPECT_EQ(st[1]["status"], "on");
  EXPECT_EQ(st[1]["source"], "network");
  EXPECT_TRUE(st[1]["camera_fps"].is_null());
  EXPECT_TRUE(st[2]["camera_fps"].is_number());
  EXPECT_GT(st[2]["camera_fps"].get<double>(), 5.0);
  const auto stills = events.of<event::RemoteStill>();
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_EQ(stills[0].shot, "shot-1");
  EXPECT_EQ(stills[0].jpeg[0], 0xFF);
  // The program saw the concat file, never the address; the file is gone.
  const auto argv = read(dir / "argv");
  EXPECT_EQ(argv.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(argv.find("concat"), std::string::npos);
  EXPECT_NE(read(dir / "concat").find("file 'rtsp://user:pa'\\''ss@127.0.0.1:8554/live'"), std::string::npos);
  EXPECT_FALSE(has_concat_files());
}

TEST_F(StandIn, ClaimedCameraSendsLivePicturesAndSmallFrames) {
  start(network_source(true));
  shared->set_claimed(true);
  ASSERT_TRUE(events.wait([&] { return events.of<event::BoothLive>().size() >= 3; }, 30s));
  const auto small = shared->take_small_frame(2s);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 320u);  // 640 × 480 → 320 × 240
  EXPECT_EQ(small->height, 240u);
  // Over a while: live pictures at most every 36 ms (41 less the 5 ms of
  // slack; frames that a busy machine delivers in bursts are skipped), small
  // frames at most every 125 ms.
  const auto seq0 = shared->latest()->seq;
  const auto live0 = events.of<event::BoothLive>().size();
  const auto begin = Clock::now();
  int small_frames = 0;
  while (Clock::now() - begin < 1500ms)
    if (shared->take_small_frame(200ms)) ++small_frames;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  const auto frames = static_cast<long>(shared->latest()->seq - seq0);
  const auto live = static_cast<long>(events.of<event::BoothLive>().size() - live0);
  EXPECT_GE(frames, 3);
  EXPECT_GE(live, 1);
  EXPECT_LE(live, frames + 1);
  EXPECT_LE(live, elapsed_ms / 36 + 2);
  EXPECT_GE(small_frames, 1);
  EXPECT_LE(small_frames, elapsed_ms / 125 + 1);
  shared->request_booth_still(StillRequest{"booth", Clock::now()});
  ASSERT_TRUE(events.wait([&] { return !events.of<event::BoothStill>().empty(); }, 30s));
  EXPECT_EQ(events.of<event::BoothStill>()[0].shot, "booth");
  // The claim ends: a pending still is dropped and live pictures stop.
  shared->request_booth_still(StillRequest{"later", Clock::now() + 1h});
  shared->set_claimed(false);
  EXPECT_FALSE(shared->has_booth_still());
}

TEST_F(StandIn, HandsOnReopensAtTheirSize) {
  start(network_source(false));  // faces only: 320 × 240, 4 fps
  ASSERT_TRUE(events.wait([&] { return shared->latest().has_value(); }, 30s));
  EXPECT_EQ(shared->latest()->width, 320u);
  auto src = shared->source();
  src.hands = HandsMode::open;
  shared->set_source(src);
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->width == 640; }, 30s));
  EXPECT_EQ(shared->latest()->height, 480u);
  EXPECT_NE(read(dir / "argv").find("fps=30,scale=640:480:force_original_aspect_ratio=increase,crop=640:480"),
            std::string::npos);
}

TEST_F(StandIn, AFailingProgramBacksOff) {
  ::setenv("BX_STANDIN_MODE", "exit", 1);
  start(network_source(true));
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 3; }, 30s));
  const auto st = events.statuses();
  EXPECT_EQ(st[1]["status"], "no_camera");
  EXPECT_EQ(st[1]["detail"], "the network camera does not answer");
  EXPECT_EQ(st[2]["detail"], "the network camera does not answer");
  EXPECT_FALSE(has_concat_files());
}

TEST_F(StandIn, AnAddressWithALineBreakNeverReachesTheConcatFile) {
  CameraSource s = network_source(true);
  s.network->url = "rtsp://cam/live'\nfile '/etc/passwd";
  start(s);
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  const auto st = events.statuses();
  EXPECT_EQ(st[1]["status"], "error");
  EXPECT_EQ(st[1]["detail"], "the network camera address is not usable");
  EXPECT_FALSE(fs::exists(dir / "argv"));
  EXPECT_FALSE(has_concat_files());
}

TEST_F(StandIn, AMissingProgramIsUnsupportedAndLeavesNoConcatFile) {
  ::setenv("BX_FFMPEG", (dir / "absent" / "ffmpeg").c_str(), 1);
  start(network_source(true));
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  const auto st = events.statuses();
  EXPECT_EQ(st[1]["status"], "unsupported");
  EXPECT_EQ(st[1]["source"], "network");
  EXPECT_EQ(st[1]["detail"], "ffmpeg is not installed");
  EXPECT_FALSE(has_concat_files());
}

TEST_F(StandIn, ANetworkCameraThatStopsAfterFramesIsRetriedAfterOneSecond) {
  ::setenv("BX_STANDIN_MODE", "stop", 1);  // three frames, then the program ends
  start(network_source(false));
  auto failures = [&] {
    std::vector<nlohmann::json> out;
    for (auto& st : events.statuses())
      if (st["status"] == "no_camera") out.push_back(st);
    return out;
  };
  ASSERT_TRUE(events.wait([&] { return failures().size() >= 2; }, 30s));
  EXPECT_EQ(failures()[0]["detail"], "the network camera stopped");
  EXPECT_EQ(failures()[1]["detail"], "the network camera stopped");
  EXPECT_FALSE(has_concat_files());
}

// The camera programs named by BX_CAMERA, found first in PATH.
class StandInPath : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    if (IsSkipped()) return;
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (script.parent_path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    StandIn::TearDown();
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("BX_CAMERA");
  }
  std::string old_path;
};

TEST_F(StandInPath, RpicamDeliversYuvFramesOfTheRequest) {
  ::setenv("BX_CAMERA", "  rpicam ", 1);
  CameraSource s;
  s.faces = true;
  start(s);
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->seq >= 2; }, 30s));
  const auto l = shared->latest();
  EXPECT_EQ(l->width, 320u);
  EXPECT_EQ(l->rgb->size(), 320u * 240 * 3);
  // handSrc.jpg has real colour: the frame is not one grey.
  const auto& px = *l->rgb;
  EXPECT_NE(std::count(px.begin(), px.end(), px[0]), static_cast<long>(px.size()));
  EXPECT_NE(read(dir / "argv").find("-n\n--codec\nyuv420\n--width\n320\n--height\n240\n--framerate\n4\n-o\n-\n"), std::string::npos);
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  EXPECT_EQ(events.statuses()[1]["source"], "rpicam");
}

TEST_F(StandInPath, ANetworkCameraIgnoresTheSetting) {
  ::setenv("BX_CAMERA", "rpicam", 1);
  start(network_source(false));
  ASSERT_TRUE(events.wait([&] { return shared->latest().has_value(); }, 30s));
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  EXPECT_EQ(events.statuses()[1]["source"], "network");
  EXPECT_NE(read(dir / "argv").find("concat"), std::string::npos);
}

TEST_F(StandInPath, V4l2DeviceThroughFfmpegWithHandsAt640) {
  ::setenv("BX_CAMERA", "/dev/video9", 1);
  CameraSource s;
  s.hands = HandsMode::open;
  start(s);
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->seq >= 2; }, 30s));
  EXPECT_EQ(shared->latest()->width, 640u);
  EXPECT_DOUBLE_EQ(shared->latest()->crop, 1.0);  // the program crops: the pipe's frames are whole
  const auto argv = read(dir / "argv");
  EXPECT_NE(argv.find("-f\nv4l2\n-video_size\n640x480\n-i\n/dev/video9\n-vf\n"), std::string::npos);
  EXPECT_EQ(argv.find("-an"), std::string::npos);
}

TEST_F(StandIn, AFixedPipeNeverAnswersAStill) {
  start(network_source(false));  // faces only: frames of the request, no full-size picture
  shared->request_remote_still(StillRequest{"shot", Clock::now()});
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->seq >= 3; }, 30s));
  EXPECT_TRUE(events.of<event::RemoteStill>().empty());
  EXPECT_TRUE(shared->take_due_remote_still(Clock::now()));  // still pending
}

TEST_F(StandIn, ReleaseEndsTheProgram) {
  ::setenv("BX_STANDIN_MODE", "silent", 1);
  start(network_source(true));
  ASSERT_TRUE(events.wait([&] { return fs::exists(dir / "argv"); }, 30s));
  std::this_thread::sleep_for(200ms);
  const auto before = Clock::now();
  shared->release_camera();
  EXPECT_LT(Clock::now() - before, 1s);
}


// The camera thread with native cameras of the scripted capture backend.
class Native : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BX_CAMERA");
    backend = std::make_shared<ScriptedCaptureBackend>();
    previous = set_capture_backend(backend);
  }
  void TearDown() override {
    if (shared) shared->release_camera();
    std::this_thread::sleep_for(300ms);  // the camera thread drops its reader
    shared.reset();
    set_capture_backend(previous);
  }
  void start(CameraSource source) {
    shared = std::make_shared<Shared>(std::move(source), events.fn());
    spawn_camera_thread(shared, "bx-camera", camera_thread);
  }
  static ScriptedCamera cam(std::string name) {
    ScriptedCamera c;
    c.id = "usb-" + name;
    c.name = std::move(name);
    return c;
  }
  bool called(const std::string& call) {
    const auto calls = backend->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  Events events;
  std::shared_ptr<ScriptedCaptureBackend> backend;
  std::shared_ptr<CaptureBackend> previous;
  std::shared_ptr<Shared> shared;
};

TEST_F(Native, OpensTheFirstCameraAndPublishesAtTheRequestedRate) {
  auto front = cam("Front");
  front.sizes = {{160, 120}};  // small pictures: quick to convert in a sanitised build
  backend->set_cameras({front, cam("Back")});
  CameraSource s;
  s.faces = true;  // 320 × 240 at 4 per second
  start(s);
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->seq >= 2; }, 30s));
  const auto l = shared->latest();
  EXPECT_EQ(l->width, 320u);
  EXPECT_EQ(l->rgb->size(), 320u * 240 * 3);
  EXPECT_DOUBLE_EQ(l->crop, 1.0);
  EXPECT_TRUE(called("open 0 NV12 640x480@30"));
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  EXPECT_EQ(events.statuses()[1]["source"], "native");
  // Pictures come every 10 ms; at 4 per second most are dropped unconverted.
  const auto seq = l->seq;
  const auto pictures = backend->pictures();
  std::this_thread::sleep_for(600ms);
  const auto published = shared->latest()->seq - seq;
  EXPECT_LE(published, 4u);
  EXPECT_GE(backend->pictures() - pictures, 10u);
}

TEST_F(Native, TheChosenCameraByNameOrNoneWhenStrict) {
  backend->set_cameras({cam("Front"), cam("Back Camera (046d:0825)")});
  CameraSource s;
  s.faces = true;
  s.chosen = ChosenCamera{std::nullopt, "back camera"};
  start(s);
  ASSERT_TRUE(events.wait([&] { return shared->latest().has_value(); }, 30s));
  EXPECT_TRUE(called("open 1 NV12 640x480@30"));
  EXPECT_FALSE(called("open 0 NV12 640x480@30"));
  shared->release_camera();
  std::this_thread::sleep_for(300ms);

  Events strict_events;
  s.chosen = ChosenCamera{"usb-gone", "Gone"};
  s.strict = true;
  shared = std::make_shared<Shared>(s, strict_events.fn());
  spawn_camera_thread(shared, "bx-camera", camera_thread);
  ASSERT_TRUE(strict_events.wait([&] { return strict_events.statuses().size() >= 2; }, 30s));
  EXPECT_EQ(strict_events.statuses()[1]["status"], "no_camera");
  EXPECT_EQ(strict_events.statuses()[1]["detail"], "the chosen camera is not connected");
}

TEST_F(Native, NoCameraAtAll) {
  CameraSource s;
  s.faces = true;
  start(s);
  ASSERT_TRUE(events.wait([&] { return events.statuses().size() >= 2; }, 30s));
  EXPECT_EQ(events.statuses()[1]["status"], "no_camera");
  EXPECT_TRUE(events.statuses()[1]["detail"].is_null());
  EXPECT_TRUE(events.statuses()[1]["source"].is_null());
}

TEST_F(Native, StillsComeFromTheFullSizePictureAndAnUnplugIsAnError) {
  auto c = cam("Front");
  c.unplug_after = 10;
  c.frame_gap = 20ms;
  c.sizes = {{320, 180}};
  backend->set_cameras({c});
  CameraSource s;
  s.stills = true;
  start(s);
  shared->request_booth_still(StillRequest{"booth-1", Clock::now()});
  ASSERT_TRUE(events.wait([&] { return !events.of<event::BoothStill>().empty(); }, 30s));
  EXPECT_TRUE(called("open 0 NV12 1920x1080@30"));
  const auto still = events.of<event::BoothStill>()[0];
  EXPECT_EQ(still.shot, "booth-1");
  EXPECT_EQ(still.jpeg[0], 0xFF);
  ASSERT_TRUE(events.wait(
      [&] {
        for (const auto& st : events.statuses())
          if (st["status"] == "error") return true;
        return false;
      },
      5s));
  for (const auto& st : events.statuses())
    if (st["status"] == "error") {
      EXPECT_EQ(st["source"], "native");
      EXPECT_EQ(st["detail"], "the camera could not be opened");  // it ran less than 3 s
    }
}


TEST_F(Native, TheWatchReopensACameraThatStopsSendingPictures) {
  auto c = cam("Front");
  c.sizes = {{160, 120}};
  c.hang_after = 3;
  backend->set_cameras({c});
  CameraSource s;
  s.faces = true;
  start(s);
  spawn_camera_thread(shared, "bx-camera-watch", camera_watch_thread);
  // Three pictures, then none: more than 3 s later the watch declares a stall,
  // the camera thread reports it, waits 1 s and opens the camera again.
  ASSERT_TRUE(events.wait(
      [&] {
        const auto calls = backend->calls();
        return std::count(calls.begin(), calls.end(), "open 0 NV12 640x480@30") >= 2;
      },
      8s));
  EXPECT_EQ(shared->stalls.load(), 1u);
  bool reported = false;
  for (const auto& st : events.statuses())
    if (st["status"] == "error") {
      EXPECT_EQ(st["source"], "native");
      EXPECT_EQ(st["detail"], "the camera stopped sending pictures; opening it again");
      reported = true;
    }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(called("close 0"));
}


TEST_F(Native, IdleUntilNeededAndOnlyRequestChangesReopen) {
  auto c = cam("Front");
  c.sizes = {{160, 120}};
  backend->set_cameras({c});
  CameraSource s;  // hands off, no faces, no stills: nobody needs the camera
  s.chosen = ChosenCamera{"usb-gone", "Gone"};  // not connected, not strict: the first camera
  start(s);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(backend->calls().empty());
  s.faces = true;
  shared->set_source(s);
  ASSERT_TRUE(events.wait([&] { return shared->latest().has_value(); }, 30s));
  EXPECT_EQ(shared->latest()->width, 320u);
  s.hands = HandsMode::open;  // 640 × 480 now: a reopen
  shared->set_source(s);
  ASSERT_TRUE(events.wait([&] { auto l = shared->latest(); return l && l->width == 640; }, 30s));
  auto opens = [&] {
    const auto calls = backend->calls();
    return std::count(calls.begin(), calls.end(), "open 0 NV12 640x480@30");
  };
  EXPECT_EQ(opens(), 2);
  s.faces = false;  // the request stays the same: no reopen
  shared->set_source(s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(opens(), 2);
  EXPECT_EQ(shared->latest()->width, 640u);
}

TEST_F(Native, TheReportAmendsTheHandsStatusWithTheGate) {
  auto c = cam("Front");
  c.sizes = {{160, 120}};
  backend->set_cameras({c});
  CameraSource s;
  s.hands = HandsMode::gated;
  shared = std::make_shared<Shared>(s, events.fn());
  shared->set_hands_status({{"status", "on"}, {"model", "lite"}});
  shared->set_gate(Gate::waiting);
  spawn_camera_thread(shared, "bx-camera", camera_thread);
  auto reports = [&] {
    std::vector<nlohmann::json> out;
    for (auto& st : events.statuses())
      if (st["status"] == "on") out.push_back(st);
    return out;
  };
  ASSERT_TRUE(events.wait([&] { return !reports().empty(); }, 30s));
  auto h = reports()[0]["hands"];
  EXPECT_EQ(h["status"], "gated");
  EXPECT_TRUE(h["fps"].is_null());
  EXPECT_EQ(h["gate"], "waiting");
  EXPECT_EQ(h["frame"], "640x480");
  EXPECT_EQ(h["model"], "lite");
  EXPECT_TRUE(reports()[0]["fps"].is_null());
  shared->set_gate(Gate::probing);
  shared->hand_steps.fetch_add(10);
  ASSERT_TRUE(events.wait([&] { return reports().size() >= 2; }, 30s));
  h = reports()[1]["hands"];
  EXPECT_EQ(h["status"], "gated");
  EXPECT_EQ(h["gate"], "probing");
  ASSERT_TRUE(h["fps"].is_number());
  EXPECT_GT(h["fps"].get<double>(), 0.0);
  EXPECT_TRUE(h["camera_fps"].is_number());
  EXPECT_TRUE(reports()[1]["face_fps"].is_null());  // no faces wanted
}

}  // namespace
}  // namespace bx_player::camera
