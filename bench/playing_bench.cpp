// Playing, against a bare WebKitGTK window (bx_startup_bare) that shows the
// same renderer page with the same picture and video programme, on the same
// 1280x720 display (Xvfb): the CPU time and the proportional memory (PSS) of
// the whole program's process tree (supervisor, player, web processes) and of
// the bare window's tree (the window and its web processes), taken in turns
// over the same stretch of steady playing.
//
//   build/bin/bx_bench_playing [--program PATH] [--runs N] [--seconds S] [--settle S]
//
// PATH defaults to brastelline_desktop beside this tool; RUNS (4) pairs of
// turns, the first of a pair changing from pair to pair; each turn waits for
// the video to play, lets it play SETTLE (5) s, then measures over S (25.5:
// three passes of the 8.5 s programme) s. Aims, as the ratio of the medians:
// CPU within 1.05 times the bare window's, PSS within 1.10 times.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "aims.hpp"
#include "playing_stage.hpp"
#include "support/program_run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Turn {
  double cpu_s = 0, pss_mib = 0;
  std::map<std::string, double> cpu, pss;
};

// Waits for a new page's video to play, lets it settle, and measures the
// tree over `seconds`: its CPU, and its PSS as the mean of three samples.
std::optional<Turn> measure(bx_bench::PlayingStage& stage, pid_t root, double settle, double seconds) {
  const std::int64_t since = bd_test::unix_ms();
  if (!bx_bench::wait_until([&] { return bx_bench::video_playing(stage.service(), since, {}); }, 90s))
    return std::nullopt;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const auto before = bx_bench::sample_tree(root);
  std::vector<bx_bench::Tree> samples;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    samples.push_back(bx_bench::sample_tree(root));
  }
  Turn turn;
  turn.cpu_s = bx_bench::cpu_between(before, samples.back());
  turn.cpu = bx_bench::cpu_by_name(before, samples.back());
  turn.pss_mib = (bx_bench::pss_of(before) + bx_bench::pss_of(samples[0]) + bx_bench::pss_of(samples[1])) / 3;
  turn.pss = bx_bench::pss_by_name(samples.back());
  return turn;
}

std::vector<double> of(const std::vector<Turn>& turns, double Turn::*field) {
  std::vector<double> out;
  for (const auto& t : turns) out.push_back(t.*field);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string program = (self.parent_path() / "brastelline_desktop").string();
  int runs = 4;
  double seconds = 25.5, settle = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--program")) program = argv[i + 1];
    else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1.0, std::atof(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--settle")) settle = std::max(0.0, std::atof(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--program PATH] [--runs N] [--seconds S] [--settle S]\n", argv[0]);
      return 2;
    }
  }
  bx_bench::set_program("bx_bench_playing");
  auto not_measured = [](const std::string& why) {
    bx_bench::report({"CPU while playing, ours / bare", std::nullopt, "s", "<=", 1.05, std::nullopt, why});
    bx_bench::report({"PSS while playing, ours / bare", std::nullopt, "MiB", "<=", 1.10, std::nullopt, why});
  };
  bx_bench::PlayingStage stage(program, {.screen = "1280x720x24"});
  if (const std::string why = stage.prepare(); !why.empty()) {
    not_measured(why);
    return 1;
  }
  auto bare_env = stage.bare_env(stage.env(), stage.bare_load());
  bare_env.push_back("BX_BARE_COVER=1");

  std::vector<Turn> ours, bare;
  int code = 0;
  auto turn = [&](bool mine, int run) {
    const pid_t root = mine ? stage.start_program(stage.env()) : stage.start_bare(bare_env);
    auto measured = root > 0 ? measure(stage, root, settle, seconds) : std::nullopt;
    bx_bench::stop_process(root, 60s);
    const char* who = mine ? "ours" : "bare";
    if (!measured) {
      std::fprintf(stderr, "run %d %s: the video did not play\n", run, who);
      code = 1;
      return;
    }
    (mine ? ours : bare).push_back(*measured);
    std::printf("run %d %s: CPU %.2f s in %.1f s (%s), PSS %.1f MiB (%s)\n", run, who, measured->cpu_s, seconds,
                bx_bench::by_name_text(measured->cpu).c_str(), measured->pss_mib,
                bx_bench::by_name_text(measured->pss).c_str());
    std::fflush(stdout);
  };
  for (int run = 1; run <= runs; ++run) {
    const bool ours_first = run % 2 == 1;
    turn(ours_first, run);
    turn(!ours_first, run);
  }
  if (ours.empty() || bare.empty()) {
    not_measured("a turn did not play");
    return 1;
  }
  const double cpu = bx_bench::median(of(ours, &Turn::cpu_s)), cpu_ref = bx_bench::median(of(bare, &Turn::cpu_s));
  const double pss = bx_bench::median(of(ours, &Turn::pss_mib)), pss_ref = bx_bench::median(of(bare, &Turn::pss_mib));
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("medians of %zu and %zu turns over %.1f s: CPU %.2f s against %.2f s (%.2fx), PSS %.1f MiB against "
              "%.1f MiB (%.2fx); load %.2f %.2f %.2f\n",
              ours.size(), bare.size(), seconds, cpu, cpu_ref, cpu / cpu_ref, pss, pss_ref, pss / pss_ref, load[0],
              load[1], load[2]);
  char note[200];
  std::snprintf(note, sizeof note, "per %.1f s of playing, medians of %zu turns each, taken in turns; 1280x720 Xvfb",
                seconds, ours.size());
  bx_bench::report({"CPU while playing, ours / bare", cpu, "s", "<=", 1.05, cpu_ref, note});
  bx_bench::report({"PSS while playing, ours / bare", pss, "MiB", "<=", 1.10, pss_ref, note});
  return code;
}
