// The calibration preview's costs: the camera thread's copy of a 1920 × 1080
// frame into the preview slot (every 60 ms while a console watches), and one
// turn of the preview loop (take the frame, make its 480 × 270 JPEG, seal it).
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <limits>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/calib_preview/seal.hpp"
#include "bx_player/audience/sensing/slots.hpp"

namespace {

using namespace bx_player;

// Smooth content with some noise, closer to a camera picture than pure noise.
std::vector<std::uint8_t> calib_bench_picture(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out(w * h * 3);
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    s = s * 1664525 + 1013904223;
    out[i] = static_cast<std::uint8_t>((i / 3 % w) / 8 + (i / 3 / w) / 6 + (s >> 28));
  }
  return out;
}

// The preview wanted for good, so that every call below stores its frame.
void calib_bench_arm() {
  sensing::reset_slots_for_tests();
  (void)sensing::take_preview_jpeg_at(std::numeric_limits<std::int64_t>::max() - sensing::preview_wanted_ms);
}

void BM_PreviewFrame1080p(benchmark::State& state) {
  const auto rgb = calib_bench_picture(1920, 1080);
  calib_bench_arm();
  std::int64_t now = 0;
  for (auto _ : state) {
    now += sensing::preview_store_every_ms;
    sensing::preview_frame_at(now, rgb.data(), rgb.size(), 1920, 1080);
  }
  sensing::reset_slots_for_tests();
}
BENCHMARK(BM_PreviewFrame1080p)->Unit(benchmark::kMillisecond);

calib_preview::PreviewSession calib_bench_session() {
  EVP_PKEY* console = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char pub[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(console, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len);
  EVP_PKEY_free(console);
  calib_preview::SessionArgs args;
  args.session = "0123456789abcdef0123456789abcdef";
  args.epk = bx_player::base64url_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
  args.channel = "private-bx-calib-" + args.session;
  return *calib_preview::PreviewSession::open(args, 0, 0);
}

// A new 1920 × 1080 frame each turn, so that each take encodes its JPEG.
void BM_PreviewTurn(benchmark::State& state) {
  const auto rgb = calib_bench_picture(1920, 1080);
  auto session = calib_bench_session();
  calib_bench_arm();
  std::int64_t now = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    now += sensing::preview_store_every_ms;
    sensing::preview_frame_at(now, rgb.data(), rgb.size(), 1920, 1080);
    state.ResumeTiming();
    auto frame = sensing::take_preview_jpeg_at(std::numeric_limits<std::int64_t>::max() - sensing::preview_wanted_ms);
    auto message = calib_preview::frame_message(session, *frame->jpeg);
    bytes = frame->jpeg->size();
    benchmark::DoNotOptimize(message);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  sensing::reset_slots_for_tests();
}
BENCHMARK(BM_PreviewTurn)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: The copy every 60 ms within 2 ms; a preview turn within 20 ms.
BX_AIM({"BM_PreviewFrame1080p", "cpu_time", "<=", 2, "ms"});
BX_AIM({"BM_PreviewTurn", "cpu_time", "<=", 20, "ms"});
