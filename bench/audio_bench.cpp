// The shell's sound: decoding and converting to 48 kHz float per format (as
// times real time on one core), mixing eight looping players per 10 ms
// period, and the CPU share of eight looping sounds written to ALSA's "null"
// device (which takes data at once, so only the output's own pacing keeps it
// from spinning). The sounds are made by the ffmpeg program at start.

#include <benchmark/benchmark.h>

#include "aims.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brastelline_desktop/media/audio.hpp"
#include "bx_player/content/render/fetch.hpp"

namespace audio = brastelline_desktop::audio;

namespace {

const std::filesystem::path& bench_sound_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("bx-bench-audio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

struct BenchFormat {
  const char* file;
  const char* codec;
};
const std::vector<BenchFormat>& bench_formats() {
  static const std::vector<BenchFormat> formats = {
      {"tone.mp3", "-c:a libmp3lame -b:a 192k"}, {"tone.m4a", "-c:a aac -b:a 192k"}, {"alac.m4a", "-c:a alac"},
      {"tone.flac", "-c:a flac"},                {"tone.ogg", "-c:a libvorbis"},      {"tone.wav", "-c:a pcm_s16le"},
      {"ms.wav", "-c:a adpcm_ms"},               {"ima.wav", "-c:a adpcm_ima_wav"},   {"tone.caf", "-c:a pcm_s24le"},
      {"tone.mkv", "-c:a flac"},                 {"tone.mov", "-c:a pcm_s16le"}};
  return formats;
}

// Ten seconds of a 44.1 kHz stereo tone (so every sound is resampled to 48 kHz).
std::filesystem::path bench_sound(const BenchFormat& f) {
  const auto path = bench_sound_dir() / f.file;
  if (!std::filesystem::exists(path)) {
    const std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                        "sine=frequency=440:sample_rate=44100:duration=10 -ac 2 ") +
                            f.codec + " '" + path.string() + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return path;
}

double bench_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_DecodeAndResampleTo48k(benchmark::State& state) {
  const BenchFormat& f = bench_formats()[static_cast<std::size_t>(state.range(0))];
  const auto path = bench_sound(f);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the sound");
    return;
  }
  state.SetLabel(f.file);
  double audio_seconds = 0;
  for (auto _ : state) {
    audio::MemoryOutput out(2, 48000);
    auto player = audio::decode_sound(out, audio::SoundFile{path}, false, std::nullopt, 0);
    if (!player) {
      state.SkipWithError(player.error().c_str());
      return;
    }
    (*player)->play();
    std::vector<float> period(480 * 2);
    while (!(*player)->empty()) {
      out.mixer().mix(period.data(), 480);
      audio_seconds += 0.01;
      benchmark::DoNotOptimize(period.data());
    }
  }
  state.counters["x_real_time"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndResampleTo48k)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

// One 10 ms period of eight players, each a looping section of an MP3 (decoded
// in the pull path on their first pass, then replayed from memory).
void BM_MixEightLoopingPlayers(benchmark::State& state) {
  const auto path = bench_sound(bench_formats()[0]);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the sound");
    return;
  }
  audio::MemoryOutput out(2, 48000);
  std::vector<std::shared_ptr<audio::Player>> players;
  for (int i = 0; i < 8; ++i) {
    auto p = audio::decode_sound(out, audio::SoundFile{path}, true, audio::LoopSection{500 * i, 2000}, 0);
    if (!p) {
      state.SkipWithError(p.error().c_str());
      return;
    }
    (*p)->set_volume(0.1f);
    (*p)->play();
    players.push_back(*p);
  }
  std::vector<float> period(480 * 2);
  // The first pass decodes each section (skipping to it); later periods replay what is kept.
  for (int i = 0; i < 600; ++i) out.mixer().mix(period.data(), 480);
  for (auto _ : state) {
    out.mixer().mix(period.data(), 480);
    benchmark::DoNotOptimize(period.data());
  }
}
BENCHMARK(BM_MixEightLoopingPlayers)->Unit(benchmark::kMicrosecond);

// Eight looping sounds on ALSA's "null" device: the share of one core the
// process used over two seconds once the sections are kept.
void BM_NullDeviceEightLoops(benchmark::State& state) {
  const auto path = bench_sound(bench_formats()[0]);
  for (auto _ : state) {
    auto output = audio::open_alsa_output("null");
    if (!output) {
      state.SkipWithError(output.error().c_str());
      return;
    }
    std::vector<std::shared_ptr<audio::Player>> players;
    for (int i = 0; i < 8; ++i) {
      auto p = audio::decode_sound(**output, audio::SoundFile{path}, true, audio::LoopSection{500 * i, 2000}, 0);
      if (p) {
        (*p)->play();
        players.push_back(*p);
      }
    }
    // Past the sections' first pass (decoded as they play), then measured.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double cpu0 = bench_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = bench_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["core_share"] = cpu / wall;
  }
}
BENCHMARK(BM_NullDeviceEightLoops)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// A Play of a cached sound to its first sample handed to the sound system:
// the output writes through ALSA's "file" plugin into a FIFO (its slave is
// "null", so the output keeps its own pacing) and a reader notes when the
// first sample that is not silence comes out. The plugin passes data on a
// buffer (about 40 ms) at a time, so this is an upper bound of what a sound
// card would see. 30 plays of a WAV tone, each stopped and followed by
// silence before the next.
void BM_PlayToFirstSample(benchmark::State& state) {
  const auto path = bench_sound(bench_formats()[5]);  // tone.wav
  const auto fifo = bench_sound_dir() / "sink.fifo";
  std::filesystem::remove(fifo);
  if (path.empty() || ::mkfifo(fifo.c_str(), 0600) != 0) {
    state.SkipWithError("cannot make the tone or the FIFO");
    return;
  }
  using clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> first_sound_ns{0};  // 0: silence so far
  std::atomic<std::int64_t> silent_chunks{0};
  // The reader keeps its end open until the output has closed the FIFO (its
  // end of file): the output's writer may write up to its close.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<float> chunk(1024);
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size() * sizeof(float));
      if (n <= 0) break;
      const auto count = static_cast<std::size_t>(n) / sizeof(float);
      const bool sound = std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count),
                                     [](float v) { return v != 0.0f; });
      if (sound) {
        std::int64_t none = 0;
        first_sound_ns.compare_exchange_strong(
            none, std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
        silent_chunks.store(0);
      } else {
        silent_chunks.fetch_add(1);
      }
    }
    ::close(fd);
  });
  const std::string device = "file:FILE=" + fifo.string() + ",FORMAT=raw";
  std::vector<double> ms;
  std::shared_future<void> output_ended;
  {
    auto handle = audio::spawn_output_thread([device] { return audio::open_alsa_output(device); },
                                             bx_player::render::media_client());
    output_ended = handle.ended;
    if (!handle.output_open->load()) {
      state.SkipWithError("the ALSA file output did not open");
    } else {
      for (auto _ : state) {
        for (int i = 0; i < 30; ++i) {
          // Silence flowing again (the last play stopped) before the next play.
          silent_chunks.store(0);
          while (silent_chunks.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          first_sound_ns.store(0);
          audio::SoundPlay play;
          play.id = "bench";
          play.path = path.string();
          const auto t0 = clock::now();
          audio::send_request(handle, audio::SoundAsk{play});
          while (first_sound_ns.load() == 0 && clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          const auto at = first_sound_ns.load();
          if (at == 0) {
            state.SkipWithError("no sound reached the sink within 5 s");
            break;
          }
          ms.push_back(double(at - std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) /
                       1e6);
          audio::send_request(handle, audio::SoundAsk{audio::StopRequest{"bench"}});
        }
      }
    }
  }
  // The last sender went: the output thread stops its writer, closes the
  // device and with it the FIFO, which ends the reader.
  output_ended.wait();
  // A reader still waiting for a writer (the output never opened the FIFO) is
  // let go by one that opens and closes it.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  reader.join();
  std::filesystem::remove(fifo);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_PlayToFirstSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Aims: every format decoded at least 20 times faster than it plays, on one core; a 10 ms period of
// eight players mixed within 0.5 ms (5 % of it); eight looping sounds within 5 % of a core; a Play
// heard within 100 ms at p95.
[[maybe_unused]] static const int audio_decode_aims = [] {
  for (int format = 0; format <= 10; ++format)
    bx_bench::register_aim({"BM_DecodeAndResampleTo48k/" + std::to_string(format), "x_real_time", ">=", 20, "x"});
  return 0;
}();
BX_AIM({"BM_MixEightLoopingPlayers", "cpu_time", "<=", 500, "us"});
BX_AIM({"BM_NullDeviceEightLoops/iterations:1/real_time", "core_share", "<=", 0.05, "of a core"});
BX_AIM({"BM_PlayToFirstSample/iterations:1/real_time", "p95_ms", "<=", 100, "ms"});
