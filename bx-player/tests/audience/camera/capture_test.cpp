// Native capture over the scripted backend (format choice, the capture
// thread's link, the open wait, the camera list cache), the packed YUV
// conversions, and the V4L2 backend against a real device when there is one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bx_player/audience/camera/capture.hpp"
#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/audience/camera/scripted_capture.hpp"
#include "bx_player/audience/camera/v4l2_capture.hpp"

namespace bx_player::camera {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ScriptedCamera camera(std::string name, std::vector<PixelFormat> formats = {PixelFormat::nv12, PixelFormat::yuyv}) {
  ScriptedCamera c;
  c.id = "usb-" + name;
  c.name = std::move(name);
  c.formats = std::move(formats);
  return c;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(PackedYuv, Nv12AndYuyvByTheLimitedRangeFormula) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> rgb;
  } cases[] = {{16, 128, 128, {0, 0, 0}}, {235, 128, 128, {255, 255, 255}}, {81, 90, 240, {255, 0, 0}}};
  for (const auto& c : cases) {
    // 2 × 2 NV12 with a padded stride of 4: the padding is never read as a pixel.
    std::vector<std::uint8_t> nv12 = {c.y, c.y, 7, 7, c.y, c.y, 7, 7, c.u, c.v, 7, 7};
    std::vector<std::uint8_t> rgb(12, 9);
    nv12_to_rgb(nv12, 4, rgb, 2, 2);
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ((std::array<std::uint8_t, 3>{rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2]}), c.rgb) << int(c.y);
    std::vector<std::uint8_t> yuyv = {c.y, c.u, c.y, c.v, 0, 0};  // stride 6
    std::vector<std::uint8_t> line(6, 9);
    yuyv_to_rgb(yuyv, 6, line, 2, 1);
    EXPECT_EQ((std::array<std::uint8_t, 3>{line[3], line[4], line[5]}), c.rgb);
  }
}

TEST(PackedYuv, ChromaPairsAreSharedAndShortInputWritesNothing) {
  // 4 × 1 YUYV: the first pair is red, the second grey.
  std::vector<std::uint8_t> yuyv = {81, 90, 81, 240, 128, 128, 128, 128};
  std::vector<std::uint8_t> rgb(12, 0);
  yuyv_to_rgb(yuyv, 8, rgb, 4, 1);
  EXPECT_EQ(rgb[0], 255);
  EXPECT_EQ(rgb[3], 255);
  EXPECT_EQ(rgb[6], rgb[7]);
  EXPECT_EQ(rgb[7], rgb[8]);
  std::vector<std::uint8_t> untouched(12, 5);
  yuyv_to_rgb(std::span(yuyv).first(7), 8, untouched, 4, 1);
  nv12_to_rgb(std::span(yuyv).first(5), 4, untouched, 4, 1);  // needs 4 + 4 bytes
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(12, 5));
  EXPECT_EQ(nv12_length(640, 480), 640u * 480 * 3 / 2);
  EXPECT_EQ(yuyv_length(1280, 480), 1280u * 480);
}

TEST(ClosestFormat, SizesAndRates) {
  const std::vector<FrameSize> sizes = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  EXPECT_EQ(closest_size(sizes, 640, 480), (FrameSize{640, 480}));
  EXPECT_EQ(closest_size(sizes, 1920, 1080), (FrameSize{1920, 1080}));
  EXPECT_EQ(closest_size({{640, 480}, {1280, 720}}, 1920, 1080), (FrameSize{1280, 720}));
  EXPECT_EQ(closest_size({{600, 480}, {680, 480}}, 640, 480), (FrameSize{680, 480}));  // a tie: the larger
  EXPECT_FALSE(closest_size({}, 640, 480));
  EXPECT_EQ(closest_rate({5, 15, 25}, 30), 25.0);
  EXPECT_EQ(closest_rate({20, 40}, 30), 40.0);
  EXPECT_FALSE(closest_rate({}, 30));
}

TEST(ChooseFormat, Nv12FirstThenYuyvAtTheClosestSize) {
  ScriptedCaptureBackend backend({camera("Front"), camera("Old", {PixelFormat::yuyv})});
  auto a = choose_format(backend, 0, false);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CaptureDevice>>(a));
  auto b = choose_format(backend, 0, true);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CaptureDevice>>(b));
  auto c = choose_format(backend, 1, false);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CaptureDevice>>(c));
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{
                                 "open 0 NV12 640x480@30", "opened 640x480@30", "start 0",
                                 "open 0 NV12 1920x1080@30", "opened 1920x1080@30", "start 0",
                                 "open 1 NV12 640x480@30", "open 1 YUYV 640x480@30", "opened 640x480@30", "start 1"}));
}

TEST(ChooseFormat, FailuresTellTheCause) {
  ScriptedCamera broken = camera("Broken");
  broken.stream_error = "the stream is busy";
  ScriptedCaptureBackend backend({camera("Mjpeg", {}), broken});
  auto a = choose_format(backend, 0, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(a));
  EXPECT_EQ(std::get<std::string>(a), "this camera offers no NV12 or YUYV picture (the camera offers no YUYV picture)");
  auto b = choose_format(backend, 1, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(b));
  EXPECT_EQ(std::get<std::string>(b), "the stream is busy");
  const auto calls = backend.calls();
  // The stream failure closes the camera; YUYV is not tried after it.
  EXPECT_TRUE(contains(calls, "close 1"));
  EXPECT_FALSE(contains(calls, "open 1 YUYV 640x480@30"));
}

TEST(NativeCapture, FramesThenTheUnplugReachTheReader) {
  auto cam = camera("Front");
  cam.unplug_after = 3;
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector{cam});
  auto opened = open_native(backend, 0, false, 2s);
  ASSERT_TRUE(std::holds_alternative<NativeReader>(opened));
  auto& reader = std::get<NativeReader>(opened);
  int frames = 0;
  std::optional<std::string> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto m = reader.receive(200ms);
    if (!m) continue;
    if (auto* f = std::get_if<RgbFrame>(&*m)) {
      EXPECT_EQ(f->width, 640u);
      EXPECT_EQ(f->rgb.size(), 640u * 480 * 3);
      ++frames;
    } else {
      failure = std::get<std::string>(*m);
    }
  }
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(failure, "the camera is gone");
  EXPECT_TRUE(eventually([&] { return contains(backend->calls(), "close 0"); }));
  EXPECT_TRUE(contains(backend->calls(), "stop 0"));
}

TEST(NativeCapture, DroppingTheReaderEndsAThreadWaitingToSend) {
  auto cam = camera("Front");
  cam.frame_gap = 0ms;
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector{cam});
  {
    auto opened = open_native(backend, 0, false, 2s);
    ASSERT_TRUE(std::holds_alternative<NativeReader>(opened));
    // Nobody reads: two frames queue and the thread waits to send the third.
    ASSERT_TRUE(eventually([&] { return backend->pictures() >= 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(backend->pictures(), 3u);
    const auto before = std::chrono::steady_clock::now();
    { auto gone = std::move(opened); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  const auto calls = backend->calls();
  EXPECT_TRUE(contains(calls, "stop 0"));
  EXPECT_TRUE(contains(calls, "close 0"));
}

TEST(NativeCapture, ACameraTooSlowToOpenClosesWhenItFinallyOpens) {
  auto cam = camera("Slow");
  cam.open_delay = 400ms;
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector{cam});
  auto opened = open_native(backend, 0, false, 100ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "the camera did not open");
  ASSERT_TRUE(eventually([&] { return contains(backend->calls(), "close 0"); }));
  EXPECT_EQ(backend->pictures(), 0u);
  // A failure report is answered as the open failure's text.
  auto missing = open_native(backend, 5, false, 2s);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "this camera offers no NV12 or YUYV picture (the camera is no longer connected)");
}

TEST(CameraNames, CleanedForTheSnapshot) {
  std::vector<ScriptedCamera> cams = {camera("Front cam"), camera("Front cam"), camera("   "),
                                      camera(std::string(100, 'x'))};
  for (int i = 0; i < 15; ++i) cams.push_back(camera("Cam " + std::to_string(i)));
  ScriptedCaptureBackend backend(cams);
  const auto names = camera_names(backend);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "Front cam");
  EXPECT_EQ(names[1], std::string(80, 'x'));
  EXPECT_EQ(names[2], "Cam 0");
  backend.set_list_fails(true);
  EXPECT_TRUE(camera_names(backend).empty());
}

TEST(CameraListCache, RefreshesInTheBackgroundAtMostEvery180Seconds) {
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector{camera("Front")});
  auto now = Clock::now();
  std::vector<std::function<void()>> jobs;
  bool refuse = false;
  CameraListCache cache([&] { return backend; }, [&] { return now; },
                        [&](std::function<void()> job) {
                          if (refuse) return false;
                          jobs.push_back(std::move(job));
                          return true;
                        });
  auto lists = [&] {
    int n = 0;
    for (const auto& c : backend->calls()) n += c == "list";
    return n;
  };
  refuse = true;  // the system refuses the thread: the next call tries again
  EXPECT_FALSE(cache.list_cameras());
  EXPECT_TRUE(jobs.empty());
  refuse = false;
  EXPECT_FALSE(cache.list_cameras());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(cache.list_cameras());  // still refreshing: no second job
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(lists(), 0);  // never on the caller's thread
  jobs[0]();
  EXPECT_EQ(cache.list_cameras(), (std::vector<std::string>{"Front"}));
  backend->set_cameras({camera("Front"), camera("Back")});
  now += 100s;
  EXPECT_EQ(cache.list_cameras(), (std::vector<std::string>{"Front"}));
  EXPECT_EQ(jobs.size(), 1u);
  now += 80s;  // 180 s since the store
  EXPECT_EQ(cache.list_cameras(), (std::vector<std::string>{"Front"}));
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  EXPECT_EQ(cache.list_cameras(), (std::vector<std::string>{"Front", "Back"}));
  EXPECT_EQ(lists(), 2);
}

TEST(V4l2Nodes, OnlyNumberedNodesThatAnswerAsCaptureDevices) {
  const auto dir = fs::temp_directory_path() / ("bx-v4l2-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : {"video0", "video", "videox", "media0"}) std::ofstream(dir / name) << "x";
  // Plain files answer no capability query: nothing is listed.
  EXPECT_TRUE(v4l2_capture_nodes(dir, dir / "by-id").empty());
  EXPECT_TRUE(v4l2_capture_nodes(dir / "missing", dir / "by-id").empty());
  fs::remove_all(dir);
}

// The V4L2 backend against a real device: a camera, or a loopback device
// that ffmpeg feeds. Skips, saying why, when the machine has neither.
TEST(V4l2Device, StreamsRgbFramesFromARealDevice) {
  auto nodes = v4l2_capture_nodes();
  std::string why = "no V4L2 capture device";
  pid_t feeder = -1;
  if (nodes.empty() && !fs::exists("/dev/video0")) {
    if (::geteuid() != 0) {
      why += " and not root to load v4l2loopback";
    } else if (std::system("modprobe v4l2loopback devices=1 exclusive_caps=1 card_label=bx-loopback "
                           ">/dev/null 2>&1") != 0) {
      why += "; the kernel cannot load v4l2loopback (install v4l2loopback-dkms where the running kernel has "
             "module and V4L2 support; the CI machines have neither)";
    }
  }
  if (nodes.empty()) {
    // A loopback output node shows capture only once something writes to it.
    for (int i = 0; i < 8 && feeder < 0; ++i) {
      const auto path = "/dev/video" + std::to_string(i);
      std::ifstream name("/sys/class/video4linux/video" + std::to_string(i) + "/name");
      std::string card;
      std::getline(name, card);
      if (card != "bx-loopback" || !fs::exists("/usr/bin/ffmpeg")) continue;
      feeder = ::fork();
      if (feeder == 0) {
        ::execl("/usr/bin/ffmpeg", "ffmpeg", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
                "testsrc=size=640x480:rate=30", "-pix_fmt", "yuyv422", "-f", "v4l2", path.c_str(), nullptr);
        ::_exit(127);
      }
      eventually([&] { return !(nodes = v4l2_capture_nodes()).empty(); }, 5s);
    }
  }
  if (nodes.empty()) {
    if (feeder > 0) ::kill(feeder, SIGKILL);
    GTEST_SKIP() << why;
  }
  auto backend = make_v4l2_backend();
  const auto listed = backend->list_cameras();
  ASSERT_FALSE(listed.empty());
  EXPECT_FALSE(listed[0].id.empty());
  auto opened = choose_format(*backend, 0, false);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CaptureDevice>>(opened)) << std::get<std::string>(opened);
  auto& device = std::get<std::unique_ptr<CaptureDevice>>(opened);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    auto take = device->next_frame(stop);
    ASSERT_TRUE(take.frame) << take.error.value_or("stopped");
    EXPECT_GT(take.frame->width, 0u);
    EXPECT_EQ(take.frame->rgb.size(), std::size_t{take.frame->width} * take.frame->height * 3);
  }
  stop = true;
  EXPECT_FALSE(device->next_frame(stop).frame);  // the stop flag is seen
  device->stop_stream();
  device.reset();
  if (feeder > 0) {
    ::kill(feeder, SIGKILL);
    ::waitpid(feeder, nullptr, 0);
  }
}

}  // namespace
}  // namespace bx_player::camera
