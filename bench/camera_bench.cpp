// Frame functions of the camera thread on a 1920 × 1080 picture.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/audience/camera/thread.hpp"

namespace {

using namespace bx_player::camera;

std::vector<std::uint8_t> picture(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525 + 1013904223;
    // Smooth content with some noise, closer to a camera picture than pure noise.
    out[i] = static_cast<std::uint8_t>((i / 3 % 1920) / 8 + (s >> 28));
  }
  return out;
}

void BM_Yuv420pToRgb1080p(benchmark::State& state) {
  const auto yuv = picture(1920 * 1080 * 3 / 2);
  std::vector<std::uint8_t> rgb(1920 * 1080 * 3);
  for (auto _ : state) {
    yuv420p_to_rgb(yuv, rgb, 1920, 1080);
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(BM_Yuv420pToRgb1080p)->Unit(benchmark::kMillisecond);

void BM_ResizeRgb1080pTo640Cover(benchmark::State& state) {
  const auto rgb = picture(1920 * 1080 * 3);
  std::vector<std::uint8_t> out(640 * 480 * 3);
  for (auto _ : state) {
    resize_rgb(rgb, 1920, 1080, CaptureRequest{640, 480, 30, true}, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResizeRgb1080pTo640Cover)->Unit(benchmark::kMillisecond);

void BM_EncodeJpegLive1280(benchmark::State& state) {
  const auto rgb = picture(1920 * 1080 * 3);
  const int q[] = {70, 55};
  for (auto _ : state) {
    auto jpeg = encode_jpeg(rgb, 1920, 1080, 1280, q, std::nullopt);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_EncodeJpegLive1280)->Unit(benchmark::kMillisecond);


// CPU time of the thread "bx-camera" (its scheduler statistics, nanoseconds).
std::optional<double> camera_thread_cpu_ms() {
  namespace fs = std::filesystem;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "bx-camera") continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) return ns / 1e6;
  }
  return std::nullopt;
}

// The camera thread against the camera program stand-in (the system's ffmpeg
// looping a 640 × 480 picture at 15 per second): CPU per frame, with full-size
// pictures (YUV to RGB and resize every frame) and without.
void BM_CameraThreadCpuPerStandInFrame(benchmark::State& state) {
  const std::string script = std::string(BX_SOURCE_DIR) + "/bx-player/tests/support/camera/ffmpeg";
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) {
    state.SkipWithError("needs ffmpeg (scripts/install-deps)");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / "bx-camera-bench";
  std::filesystem::create_directories(dir);
  ::setenv("BX_FFMPEG", script.c_str(), 1);
  ::setenv("BX_STANDIN_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    CameraSource source;
    source.network = NetworkCamera{"rtsp://127.0.0.1:8554/live", std::nullopt, std::nullopt};
    source.stills = state.range(0) != 0;
    source.hands = HandsMode::open;
    auto shared = std::make_shared<Shared>(source, [](CameraEvent) {});
    spawn_camera_thread(shared, "bx-camera", camera_thread);
    // Settle, then measure over three seconds.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto cpu0 = camera_thread_cpu_ms();
    const auto seq0 = shared->latest() ? shared->latest()->seq : 0;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto cpu1 = camera_thread_cpu_ms();
    const auto seq1 = shared->latest() ? shared->latest()->seq : 0;
    shared->release_camera();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!cpu0 || !cpu1 || seq1 <= seq0) {
      state.SkipWithError("the camera thread published no frames");
      return;
    }
    state.counters["cpu_ms_per_frame"] = (*cpu1 - *cpu0) / static_cast<double>(seq1 - seq0);
    state.counters["frames_per_s"] = static_cast<double>(seq1 - seq0) / 3.0;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CameraThreadCpuPerStandInFrame)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: A 30 fps camera leaves 33 ms a frame: a 1080p conversion within 10 ms, the resize within 5 ms,
// a live JPEG within 15 ms, and the camera thread within 10 ms of CPU a frame.
BX_AIM({"BM_Yuv420pToRgb1080p", "cpu_time", "<=", 10, "ms"});
BX_AIM({"BM_ResizeRgb1080pTo640Cover", "cpu_time", "<=", 5, "ms"});
BX_AIM({"BM_EncodeJpegLive1280", "cpu_time", "<=", 15, "ms"});
BX_AIM({"BM_CameraThreadCpuPerStandInFrame/0/iterations:1", "cpu_ms_per_frame", "<=", 10, "ms"});
BX_AIM({"BM_CameraThreadCpuPerStandInFrame/1/iterations:1", "cpu_ms_per_frame", "<=", 10, "ms"});
