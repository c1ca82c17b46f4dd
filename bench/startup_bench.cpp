// Start-up of the whole program with a warm cache: the time from starting
// the program (supervisor and player, as the README starts it) to the first
// frame of the first programme, and the resident memory of the program and
// its web processes together while it plays. A timed tool, run against the
// fake cloud service on a display of its own (Xvfb):
//
//   build-san/bin/bx_startup_bench [PROGRAM] [RUNS]
//
// PROGRAM defaults to brastelline_desktop beside this tool; give a release
// build's program (build/bin/brastelline_desktop) for figures without the
// sanitizers. One pairing and a first run fill the cache; then RUNS (5) warm
// starts are timed. Targets: first frame under 3 s.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto status = bd_test::wait_exit(pid, 60s);
  if (!status) {
    ::kill(pid, SIGKILL);
    bd_test::wait_exit(pid, 10s);
  }
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::set<std::string> instances(const bd_test::PlayerService& service) {
  std::set<std::string> out;
  for (auto& hello : service.reports("hello")) out.insert(hello["instance"]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string program = argc > 1 ? argv[1] : (self.parent_path() / "brastelline_desktop").string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 1;
  }
  const std::string xvfb = bd_test::find_program("Xvfb"), ffmpeg = bd_test::find_program("ffmpeg");
  if (xvfb.empty() || ffmpeg.empty()) {
    std::fprintf(stderr, "needs Xvfb and ffmpeg (scripts/install-deps installs them)\n");
    return 1;
  }

  bx_test::TempDir tmp;
  const std::string clip = (tmp / "clip.mp4").string(), image = (tmp / "img.png").string();
  const std::string make = ffmpeg + " -v error -y -f lavfi -i testsrc=duration=4:size=320x180:rate=25 -pix_fmt yuv420p "
                                    "-c:v libx264 -g 25 -movflags +faststart " + clip + " && " + ffmpeg +
                           " -v error -y -f lavfi -i color=c=red:s=320x180 -frames:v 1 " + image;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the programme's files\n");
    return 1;
  }
  bx_player::testing::FakeCloud cloud;
  bx_player::testing::FakePairing pairing(cloud);
  bd_test::PlayerService service(cloud, bx_test::read_file(image), bx_test::read_file(clip));
  fs::create_directories(tmp / "fb");
  pid_t display = -1;
  const std::string number = bd_test::start_display(xvfb, tmp / "fb", display);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb could not start a display\n");
    return 1;
  }
  auto env = bd_test::program_env(tmp.path(), number);
  bx_test::write_file(tmp / "data" / "config.json",
                      R"({"server_url": ")" + cloud.base_url() + R"(", "device_id": "bench-device", "player_key": null})");
  const fs::path errors = tmp / "stderr.txt";
  int code = 0;

  // The first run: pairing, the bundle and the programme's files into the cache.
  pid_t pid = bd_test::start_program(program, env, errors);
  bool warm = wait_until([&] { return !pairing.codes().empty(); }, 120s);
  if (warm) {
    pairing.enter(0, "bxd.bench-1.secret", nullptr);
    warm = wait_until([&] { return bd_test::video_advancing(service.reports("video"), 0).has_value(); }, 180s);
  }
  stop(pid);
  if (!warm) {
    std::fprintf(stderr, "the first run did not play from the cache; standard error:\n%s\n",
                 bx_test::read_file(errors).c_str());
    code = 1;
  }

  std::vector<std::int64_t> frames;
  std::vector<std::uint64_t> memory;
  for (int run = 0; warm && run < runs; ++run) {
    const auto old = instances(service);
    const std::int64_t started = bd_test::unix_ms();
    pid = bd_test::start_program(program, env, errors);
    std::optional<std::int64_t> frame;
    wait_until(
        [&] {
          for (auto& report : service.reports("frame"))
            if (!old.count(report["instance"])) frame = bd_test::number_of(report, "at") - started;
          return frame.has_value();
        },
        60s);
    const bool playing =
        wait_until([&] { return bd_test::video_advancing(service.reports("video"), started, old).has_value(); }, 60s);
    std::uint64_t rss = playing ? bd_test::tree_rss_kib(pid) : 0;
    std::string parts;
    if (playing)
      for (const auto& [name, kib] : bd_test::tree_rss_by_name(pid))
        parts += "  " + name + " " + std::to_string(kib / 1024) + " MiB";
    stop(pid);
    if (!frame || !playing) {
      std::fprintf(stderr, "run %d: no first frame or no video\n", run + 1);
      code = 1;
      continue;
    }
    frames.push_back(*frame);
    memory.push_back(rss);
    std::printf("run %d: first frame %lld ms, resident memory while playing %.1f MiB (%s )\n", run + 1,
                static_cast<long long>(*frame), static_cast<double>(rss) / 1024.0, parts.c_str());
  }
  ::kill(display, SIGTERM);
  ::waitpid(display, nullptr, 0);
  if (!frames.empty()) {
    std::sort(frames.begin(), frames.end());
    std::sort(memory.begin(), memory.end());
    std::printf("first frame with a warm cache: median %lld ms, best %lld ms (target under 3000 ms)\n",
                static_cast<long long>(frames[frames.size() / 2]), static_cast<long long>(frames.front()));
    std::printf("resident memory while playing (program and web processes): median %.1f MiB\n",
                static_cast<double>(memory[memory.size() / 2]) / 1024.0);
  }
  return code;
}
