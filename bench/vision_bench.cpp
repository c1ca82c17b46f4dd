// The face and hand models and the geometry around them, on one core: our
// preparation must not count next to inference. The photos come from Debian's
// opencv-doc; the models are the embedded ones.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <time.h>

#include <fstream>
#include <sstream>

#include "bx_player/audience/hands/hands.hpp"
#include "bx_player/audience/detect.hpp"
#include "bx_player/print/compose.hpp"

namespace {

using namespace bx_player;

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct BenchPhoto {
  std::vector<std::uint8_t> rgb;
  std::size_t w = 0, h = 0;
};

// The photo as RGB, or a smooth synthetic picture when the photo is missing.
BenchPhoto bench_photo(const char* name, std::size_t w, std::size_t h) {
  std::ifstream in(std::string("/usr/share/doc/opencv-doc/opencv4/html/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pic = print::compose::load_picture(ss.str());
  BenchPhoto out;
  if (pic.ok()) {
    out.w = pic->width;
    out.h = pic->height;
    out.rgb.resize(out.w * out.h * 3);
    for (std::size_t i = 0; i < out.w * out.h; ++i)
      for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = pic->rgba[i * 4 + c];
    return out;
  }
  out.w = w;
  out.h = h;
  out.rgb.resize(w * h * 3);
  for (std::size_t i = 0; i < out.rgb.size(); ++i) out.rgb[i] = static_cast<std::uint8_t>((i / 3 % w) / 3);
  return out;
}

// A warm-up run before the timed ones; when it fails the benchmark is
// skipped with its error (false), as a failing timed run would skip it.
template <class R>
bool warmed_up(benchmark::State& state, const R& result) {
  if (result.ok()) return true;
  state.SkipWithError(result.error().c_str());
  return false;
}

void BM_Letterbox640x480(benchmark::State& state) {
  const auto photo = bench_photo("handSrc.jpg", 640, 480);
  std::vector<float> out(hands::geom::palm_input_len);
  for (auto _ : state) {
    hands::geom::letterbox(photo.rgb, photo.w, photo.h, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Letterbox640x480)->Unit(benchmark::kMillisecond);

void BM_CropTransform640x480(benchmark::State& state) {
  const auto photo = bench_photo("handSrc.jpg", 640, 480);
  std::vector<float> out(hands::geom::landmark_input_len);
  const hands::geom::Region region{0.4f, 0.5f, 0.5f, 0.66f, 0.7f};
  for (auto _ : state) {
    hands::geom::crop_transform(photo.rgb, photo.w, photo.h, region, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CropTransform640x480)->Unit(benchmark::kMillisecond);

void BM_PrepareFrame640x480(benchmark::State& state) {
  const auto photo = bench_photo("handSrc.jpg", 640, 480);
  for (auto _ : state) {
    auto p = presence::prepare_frame(photo.rgb.data(), photo.rgb.size(), photo.w, photo.h, true);
    benchmark::DoNotOptimize(p.input.data());
  }
}
BENCHMARK(BM_PrepareFrame640x480)->Unit(benchmark::kMillisecond);

// A tracking frame: the hand is followed, so only the landmark model runs.
void BM_TrackLandmarks640x480(benchmark::State& state) {
  const bool lite = state.range(0) != 0;
  auto models = hands::load_models(lite);
  if (!models.ok()) {
    state.SkipWithError(models.error().c_str());
    return;
  }
  hands::Tracker tracker(*models, 1, 1);
  const auto photo = bench_photo("handSrc.jpg", 640, 480);
  if (!warmed_up(state, hands::track_landmarks(tracker, photo.rgb.data(), photo.rgb.size(), photo.w, photo.h))) return;
  for (auto _ : state) {
    auto r = hands::track_landmarks(tracker, photo.rgb.data(), photo.rgb.size(), photo.w, photo.h);
    if (!r.ok() || r->hands.empty()) {
      state.SkipWithError("the hand was lost");
      return;
    }
  }
}
BENCHMARK(BM_TrackLandmarks640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LandmarkModelBare(benchmark::State& state) {
  auto models = hands::load_models(state.range(0) != 0);
  if (!models.ok()) {
    state.SkipWithError(models.error().c_str());
    return;
  }
  std::vector<float> input(hands::geom::landmark_input_len, 0.5f);
  const std::int64_t shape[] = {1, 224, 224, 3};
  if (!warmed_up(state, models->landmarks->run(input, shape))) return;
  for (auto _ : state) benchmark::DoNotOptimize(models->landmarks->run(input, shape).ok());
}
BENCHMARK(BM_LandmarkModelBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A detection frame: the palm detector and the landmark model.
void BM_PalmModelBare(benchmark::State& state) {
  auto models = hands::load_models(state.range(0) != 0);
  if (!models.ok()) {
    state.SkipWithError(models.error().c_str());
    return;
  }
  std::vector<float> input(hands::geom::palm_input_len, 0.5f);
  const std::int64_t shape[] = {1, 192, 192, 3};
  if (!warmed_up(state, models->palm->run(input, shape))) return;
  for (auto _ : state) benchmark::DoNotOptimize(models->palm->run(input, shape).ok());
}
BENCHMARK(BM_PalmModelBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The detector on a photo and its bare model in turns, each timed on the
// thread's CPU clock: a machine that slows down or speeds up during the run
// moves both alike, where two benchmarks run one after the other may each
// meet another speed (their ratio then swung from 0.9 to 1.3).
void BM_DetectFaces(benchmark::State& state) {
  auto detector = presence::load_face_model();
  if (!detector.ok()) {
    state.SkipWithError(detector.error().c_str());
    return;
  }
  const auto photo = bench_photo("face_swapped.jpg", 320, 320);
  std::vector<float> input(3 * 128 * 128, 0.0f);
  const std::int64_t shape[] = {1, 3, 128, 128};
  if (!warmed_up(state, presence::detect_faces(*detector, photo.rgb.data(), photo.rgb.size(), photo.w, photo.h)) ||
      !warmed_up(state, detector->model->run(input, shape)))
    return;
  double detector_ns = 0, bare_ns = 0;
  bool detector_first = true;
  for (auto _ : state) {
    auto detect = [&] {
      const auto t0 = thread_cpu_ns();
      benchmark::DoNotOptimize(presence::detect_faces(*detector, photo.rgb.data(), photo.rgb.size(), photo.w, photo.h).ok());
      detector_ns += thread_cpu_ns() - t0;
    };
    auto bare = [&] {
      const auto t0 = thread_cpu_ns();
      benchmark::DoNotOptimize(detector->model->run(input, shape).ok());
      bare_ns += thread_cpu_ns() - t0;
    };
    if (detector_first) {
      detect();
      bare();
    } else {
      bare();
      detect();
    }
    detector_first = !detector_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us"] = detector_ns / n / 1000.0;
  state.counters["bare_us"] = bare_ns / n / 1000.0;
}
BENCHMARK(BM_DetectFaces)->Unit(benchmark::kMillisecond);

void BM_FaceModelBare(benchmark::State& state) {
  auto detector = presence::load_face_model();
  if (!detector.ok()) {
    state.SkipWithError(detector.error().c_str());
    return;
  }
  std::vector<float> input(3 * 128 * 128, 0.0f);
  const std::int64_t shape[] = {1, 3, 128, 128};
  if (!warmed_up(state, detector->model->run(input, shape))) return;
  for (auto _ : state) benchmark::DoNotOptimize(detector->model->run(input, shape).ok());
}
BENCHMARK(BM_FaceModelBare)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: Our preparation must not count next to inference: the tracker within 1.2 x its bare landmark
// model, a frame's preparation within 0.1 x the bare face model, and the face detector within 1.2 x its
// bare model (the two measured in turns).
BX_AIM({"BM_TrackLandmarks640x480/0", "cpu_time", "<=", 1.2, "x", "BM_LandmarkModelBare/0"});
BX_AIM({"BM_PrepareFrame640x480", "cpu_time", "<=", 0.1, "x", "BM_FaceModelBare"});
BX_AIM({"BM_DetectFaces", "us", "<=", 1.2, "x", "@bare_us"});
