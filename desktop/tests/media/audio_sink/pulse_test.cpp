// The real output: the audio thread plays through ALSA's "default" device,
// which the pulse plugin hands to a sound server the test starts with a null
// sink; parec records the sink's monitor, and the level and frequency of what
// arrived are measured.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>
#include <fstream>

#include "../audio/sound_fixtures.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace audio = brastelline_desktop::audio;
namespace rt = bx_player::runtime;
using namespace bx_sound_test;
using bx_player::testing::eventually;
using bx_test::TempDir;
using core_wasm::Json;

namespace {

// A child process ended (by its pid) when the object goes.
class SinkChild {
 public:
  explicit SinkChild(std::vector<std::string> argv, const std::string& out_file = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out_file.empty()) posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SinkChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool have_program(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// RMS of the left channel in 100 ms windows at 48 kHz stereo.
std::vector<double> window_levels(const std::vector<float>& stereo) {
  std::vector<double> out;
  const std::size_t window = 4800;
  for (std::size_t start = 0; (start + window) * 2 <= stereo.size(); start += window) {
    double sum = 0;
    for (std::size_t i = start; i < start + window; ++i) sum += double(stereo[2 * i]) * stereo[2 * i];
    out.push_back(std::sqrt(sum / window));
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(RealSink, AToneArrivesAtTheSoundServerAtItsFrequencyAndVolume) {
  if (!have_program("pulseaudio") || !have_program("parec") || !have_program("pactl"))
    GTEST_SKIP() << "pulseaudio, parec and pactl are needed for the real sink";
  TempDir dir;
  const std::string socket = (dir.path() / "pulse.sock").string();
  const std::string server = "unix:" + socket;
  ::setenv("PULSE_RUNTIME_PATH", (dir.path() / "rt").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (dir.path() / "state").c_str(), 1);
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  std::filesystem::create_directories(dir.path() / "rt");
  SinkChild daemon({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=10", "--use-pid-file=no",
                    "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                    "-L", "module-null-sink sink_name=bxnull rate=48000 channels=2"});
  // It leaves by itself 10 s after its last client, should this test end abruptly.
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(eventually([&] { return std::system("pactl info >/dev/null 2>&1") == 0; }, std::chrono::seconds(30)))
      << "the sound server did not start";

  // A 1 kHz tone at half scale, 20 s long (it is stopped long before).
  std::vector<std::int32_t> tone;
  for (int i = 0; i < 48000 * 20; ++i) {
    const auto v = static_cast<std::int32_t>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0) * 2147483647.0);
    tone.push_back(v);
    tone.push_back(v);
  }
  write_file(dir.path() / "tone.wav", wav_s32(tone, 48000, 2));

  const auto recording = dir.path() / "monitor.raw";
  SinkChild recorder({"parec", "--device=bxnull.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                      "--raw", "--latency-msec=20"},
                     recording.string());
  ASSERT_TRUE(recorder.started());

  auto handle = audio::spawn_output_thread([] { return audio::open_alsa_output("default"); },
                                           bx_player::render::media_client());
  ASSERT_TRUE(handle.output_open->load()) << "ALSA's default device did not open through the pulse plugin";
  audio::send_request(handle, rt::SoundRequest{"play", "tone", Json{{"source", (dir.path() / "tone.wav").string()}, {"volume", 1.0}}});
  auto loud_windows = [&] {
    auto levels = window_levels(read_floats(recording));
    return std::count_if(levels.begin(), levels.end(), [](double l) { return l > 0.3; });
  };
  ASSERT_TRUE(eventually([&] { return loud_windows() >= 8; }, std::chrono::seconds(20)));
  audio::send_request(handle, rt::SoundRequest{"volume", "tone", Json{{"volume", 0.5}}});
  auto quiet_windows = [&] {
    auto levels = window_levels(read_floats(recording));
    return std::count_if(levels.begin(), levels.end(), [](double l) { return l > 0.12 && l < 0.22; });
  };
  ASSERT_TRUE(eventually([&] { return quiet_windows() >= 8; }, std::chrono::seconds(20)));
  audio::send_request(handle, rt::SoundRequest{"stop", "tone", nullptr});

  const auto samples = read_floats(recording);
  const auto levels = window_levels(samples);
  std::vector<double> loud, quiet;
  for (double l : levels)
    if (l > 0.3) loud.push_back(l);
    else if (l > 0.12 && l < 0.22) quiet.push_back(l);
  const double full = median(loud), half = median(quiet);
  // The tone at half scale has an RMS of 0.354; volume 0.5 is 6 dB below it.
  EXPECT_NEAR(full, 0.3536, 0.02);
  EXPECT_NEAR(20 * std::log10(half / full), -6.02, 0.5);

  // The frequency, from the spacing of the rising zero crossings over the
  // loud part: the median spacing, as a loaded machine may drop a few
  // moments of the recording.
  std::size_t first_loud = 0;
  while (first_loud < levels.size() && levels[first_loud] <= 0.3) ++first_loud;
  const std::size_t from = (first_loud + 1) * 4800, to = from + 48000;
  ASSERT_LE(to * 2, samples.size());
  std::vector<double> spacings;
  std::optional<std::size_t> last;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (!(samples[2 * (i - 1)] < 0 && samples[2 * i] >= 0)) continue;
    if (last) spacings.push_back(static_cast<double>(i - *last));
    last = i;
  }
  ASSERT_GE(spacings.size(), 500u) << "too little of the tone was recorded";
  EXPECT_NEAR(48000.0 / median(spacings), 1000.0, 10.0);
}

}  // namespace
