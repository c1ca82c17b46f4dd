// Sealing and opening one booth preview of the largest size (98,304 bytes):
// a stream carries up to 12 a second, on threads that serve other streams too,
// so each should stay well under 0.2 ms.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <string>

#include "bx_player/booth/camera/seal.hpp"

namespace {

namespace bc = bx_player::booth_camera;

std::string booth_bench_picture() {
  std::string p(bc::max_preview_bytes, '\0');
  std::uint32_t s = 7;
  for (auto& c : p) {
    s = s * 1664525 + 1013904223;
    c = static_cast<char>(s >> 24);
  }
  return p;
}

const std::string booth_bench_key(32, '\x5a');

void BM_SealPreview96K(benchmark::State& state) {
  const auto picture = booth_bench_picture();
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bc::seal_preview(booth_bench_key, bc::Direction::s2r, seq++, picture));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture.size()));
}
BENCHMARK(BM_SealPreview96K)->Unit(benchmark::kMicrosecond);

void BM_OpenPreview96K(benchmark::State& state) {
  const auto frame = bc::seal_preview(booth_bench_key, bc::Direction::s2r, 42, booth_bench_picture());
  for (auto _ : state) {
    auto opened = bc::open_preview(booth_bench_key, bc::Direction::s2r, 42, frame);
    if (!opened) state.SkipWithError("the frame did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_OpenPreview96K)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: each within 0.2 ms.
BX_AIM({"BM_SealPreview96K", "cpu_time", "<=", 200, "us"});
BX_AIM({"BM_OpenPreview96K", "cpu_time", "<=", 200, "us"});
