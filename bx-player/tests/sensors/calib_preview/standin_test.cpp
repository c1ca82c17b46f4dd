// End to end on a sensing computer: the camera thread reads the camera
// program stand-in (handSrc.jpg), its frames pass through the preview slot and
// its JPEG, and the console opens the sealed pictures from the realtime channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <turbojpeg.h>

#include "bx_player/audience/camera/thread.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/base/tasks.hpp"
#include "sensors/calib_preview/console.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::runtime {
namespace {

using core_wasm::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Unlike the loop's own tests, this one sets no frame hook and no clock, so pictures take the real
// way from the camera thread to the loop and the waits run in real time.
TEST(PreviewFromTheCamera, RealFramesReachTheConsole) {
  const char* src = std::getenv("BX_SOURCE_DIR");
  const fs::path script = fs::path(src ? src : ".") / "bx-player/tests/support/camera/ffmpeg";
  // Without these files the test is skipped and not failed, since they belong to the machine and
  // not to the code.
  if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/share/doc/opencv-doc/opencv4/html/handSrc.jpg") ||
      !fs::exists(script))
    GTEST_SKIP() << "needs ffmpeg, opencv-doc and the camera stand-in (scripts/install-deps)";
  const fs::path dir = fs::temp_directory_path() / ("bx-calib-standin-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  ::setenv("BX_FFMPEG", script.c_str(), 1);
  ::setenv("BX_STANDIN_DIR", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  // The slots are shared by the whole process; a frame left by another test would otherwise be the
  // first to go out. They are cleared again at the end for the same reason.
  sensing::reset_slots_for_tests();

  camera::CameraSource source;
  source.network = camera::NetworkCamera{"rtsp://127.0.0.1:8554/live", "", ""};
  source.stills = true;
  auto cam = std::make_shared<camera::Shared>(source, [](camera::CameraEvent) {});
  // The thread starts only after the environment is set and the run directory exists, since the
  // program it starts depends on both.
  camera::spawn_camera_thread(cam, "bx-camera", camera::camera_thread);

  testing::FakeRealtime fake;
  auto handle = realtime::spawn(fake.url(), "sensing-1");
  ASSERT_TRUE(testing::eventually([&] { return handle->up(); }));
  TaskPool pool(2);
  auto shared = std::make_shared<PreviewShared>();
  shared->executor = pool.executor();
  PreviewContext ctx;
  ctx.now_wall = 1'700'000'000'000;
  ctx.sensor_id = "sn-1";
  ctx.targets = {"st-1"};
  ctx.realtime = handle;

  testing::ConsoleKey console;
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::string channel = "private-bx-calib-" + sid;
  start_preview(shared, ctx,
                Json{{"session", sid}, {"epk", console.epk_standard()}, {"channel", channel}, {"sensor_id", "sn-1"},
                     {"target", "st-1"}, {"token", fake.grant(channel)}, {"until", ctx.now_wall + 60000},
                     {"fps", 5}});
  // One supervision check hands the realtime connection to the loop, as the running stage would
  // do.
  check_preview(*shared, ctx);
  auto frames = [&] {
    std::vector<Json> out;
    for (const auto& f : fake.frames())
      if (f.value("channel", "") == channel && f["data"].value("t", "") == "calib_frame") out.push_back(f["data"]);
    return out;
  };
  // Two pictures show that the stream goes on after the first. The limit is long because a real
  // program has to start before there is anything to send.
  ASSERT_TRUE(testing::eventually([&] { return frames().size() >= 2; }, 20s));
  for (const auto& f : frames()) {
    auto jpeg = console.open(f, console.epk_standard());
    ASSERT_TRUE(jpeg);
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w, &h, &sub,
                                  &cs),
              0);
    tjDestroy(d);
    // The stills camera runs at 320 × 240: kept as it is.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
  }
  // Numbering from 1 shows that no earlier picture was sealed and then lost.
  EXPECT_EQ(frames()[0]["n"], 1);

  // The loop ends first, while the pool, the connection and the camera it uses are all still
  // there.
  publish_state(*shared, std::nullopt, "stopped");
  ASSERT_TRUE(testing::eventually([&] { return !shared->running.load(); }));
  // The camera thread works on the same shared object, so it is told to stop and given a moment
  // before this reference is dropped.
  cam->release_camera();
  std::this_thread::sleep_for(100ms);  // the camera thread sees the stop flag
  cam.reset();
  handle->close();
  sensing::reset_slots_for_tests();
  ::unsetenv("BX_FFMPEG");
  // The directory goes last, when the camera has been told to stop using it.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bx_player::runtime
