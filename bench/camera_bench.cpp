// Frame functions of the camera thread on a 1920 × 1080 picture.
#include <benchmark/benchmark.h>

#include "bx_player/camera/frames.hpp"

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

}  // namespace
