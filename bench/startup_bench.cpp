// Start-up of the whole program with a warm cache, step by step, against a
// bare WebKitGTK window (bx_startup_bare) that shows the same renderer page
// with the same picture, in the same run on the same display (Xvfb). For each
// run it prints, for the program and for the bare window, the time from the
// start to the renderer page's first line of script (its hello), from there
// to the page's load message, and from the load to the first frame of the
// picture; for the program also the supervisor's own start (from the start to
// its fork of the player). It also times the player alone to its exit where
// there is no display, with its peak memory, and the resident memory of the
// program and its web processes while playing.
//
//   build/bin/bx_startup_bench [PROGRAM] [RUNS]
//
// PROGRAM defaults to brastelline_desktop beside this tool (the bare window
// is bx_startup_bare beside it too); give a release build's program for
// figures without the sanitizers. One pairing and a first run fill the cache;
// then RUNS (5) warm starts of each are timed, taking turns, the first to
// start changing from run to run. Aims: first frame within 1.1 times the bare
// window's (the median of the pairs' ratios), the
// supervisor's own start within 20 ms, and the first frame under 3 s.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aims.hpp"
#include "playing_stage.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bx_bench::instances;
using bx_bench::median;
using bx_bench::wait_until;

// The page's first report of a kind from an instance not in `old`: its time (Unix ms).
std::optional<std::int64_t> first_report(const bd_test::PlayerService& service, const std::string& what,
                                         const std::set<std::string>& old) {
  std::optional<std::int64_t> at;
  for (auto& report : service.reports(what)) {
    if (old.count(report["instance"])) continue;
    const std::int64_t t = bd_test::number_of(report, "at");
    if (!at || t < *at) at = t;
  }
  return at;
}

// The steps of one start, in ms from the start.
struct Steps {
  std::optional<std::int64_t> fork, hello, load, frame;
};

// Waits (polling closely) for the first child of `pid`: ms from `started`.
std::optional<double> fork_after(pid_t pid, std::chrono::steady_clock::time_point started) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  while (std::chrono::steady_clock::now() - started < 10s) {
    std::ifstream in(children);
    std::string first;
    if (in >> first)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!in.is_open()) return std::nullopt;  // the process ended
    std::this_thread::sleep_for(100us);
  }
  return std::nullopt;
}

Steps watch_start(const bd_test::PlayerService& service, const std::set<std::string>& old, std::int64_t started) {
  Steps steps;
  wait_until(
      [&] {
        auto since = [&](const char* what) -> std::optional<std::int64_t> {
          auto at = first_report(service, what, old);
          if (!at) return std::nullopt;
          return *at - started;
        };
        steps.hello = since("hello");
        steps.load = since("load");
        steps.frame = since("frame");
        return steps.frame.has_value();
      },
      60s);
  return steps;
}

std::vector<std::string> without_display(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY="); });
  return env;
}

// A start that ends at once for want of a display: ms to its exit and its
// peak resident memory (of the process and the children it waited for).
std::optional<std::pair<double, double>> to_no_display(const std::string& program, const std::vector<std::string>& env,
                                                       const fs::path& errors) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = bd_test::start_program(program, env, errors);
  if (pid < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return std::pair{ms, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::uint64_t own_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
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
  bx_bench::PlayingStage stage(program, {});
  if (!stage.problem().empty()) {
    std::fprintf(stderr, "%s\n", stage.problem().c_str());
    return 1;
  }
  auto& service = stage.service();
  const auto& env = stage.env();
  const fs::path errors = stage.errors();
  int code = 0;

  // The first run: pairing, the bundle and the programme's files into the cache.
  const bool warm = stage.warm();
  if (!warm) {
    std::fprintf(stderr, "%s\n", stage.problem().c_str());
    code = 1;
  }

  // The bare window shows the renderer page from the service with the picture
  // from the service, handed the load message the player would send.
  const std::string bare = stage.bare_program();
  const bool with_bare = stage.has_bare();
  if (!with_bare) std::fprintf(stderr, "no bare window at %s: the reference is left out\n", bare.c_str());
  const auto bare_env = stage.bare_env(env, stage.bare_load());
  pid_t pid = -1;

  std::vector<Steps> player_steps, bare_steps;
  std::vector<double> frames, bare_frames, forks, memory, supervisor_memory;
  std::vector<double> pair_ratios;
  for (int run = 0; warm && run < runs; ++run) {
    std::optional<double> mine_frame, bare_frame;
    auto time_program = [&] {
      const auto old = instances(service);
      const std::int64_t started = bd_test::unix_ms();
      const auto t0 = std::chrono::steady_clock::now();
      pid = stage.start_program(env);
      const auto fork = fork_after(pid, t0);
      Steps steps = watch_start(service, old, started);
      if (fork) steps.fork = static_cast<std::int64_t>(*fork + 0.5);
      const bool playing =
          wait_until([&] { return bd_test::video_advancing(service.reports("video"), started, old).has_value(); }, 60s);
      std::uint64_t rss = playing ? bd_test::tree_rss_kib(pid) : 0;
      const std::uint64_t own = own_rss_kib(pid);
      std::string parts;
      if (playing)
        for (const auto& [name, kib] : bd_test::tree_rss_by_name(pid))
          parts += "  " + name + " " + std::to_string(kib / 1024) + " MiB";
      bx_bench::stop_process(pid);
      if (!steps.frame || !playing) {
        std::fprintf(stderr, "run %d: no first frame or no video\n", run + 1);
        code = 1;
      } else {
        player_steps.push_back(steps);
        frames.push_back(static_cast<double>(*steps.frame));
        mine_frame = static_cast<double>(*steps.frame);
        if (fork) forks.push_back(*fork);
        memory.push_back(static_cast<double>(rss) / 1024.0);
        supervisor_memory.push_back(static_cast<double>(own) / 1024.0);
        std::printf("run %d program: fork %.1f ms, hello %lld ms, load %lld ms, first frame %lld ms; "
                    "resident memory while playing %.1f MiB (%s ), the supervisor %.1f MiB\n",
                    run + 1, fork.value_or(-1), static_cast<long long>(steps.hello.value_or(-1)),
                    static_cast<long long>(steps.load.value_or(-1)), static_cast<long long>(*steps.frame),
                    static_cast<double>(rss) / 1024.0, parts.c_str(), static_cast<double>(own) / 1024.0);
      }
    };
    auto time_bare = [&] {
      if (!with_bare) return;
      const auto old = instances(service);
      const std::int64_t started = bd_test::unix_ms();
      pid_t reference = stage.start_bare(bare_env);
      Steps steps = watch_start(service, old, started);
      ::kill(reference, SIGTERM);
      if (!bd_test::wait_exit(reference, 20s)) {
        ::kill(reference, SIGKILL);
        bd_test::wait_exit(reference, 10s);
      }
      if (!steps.frame) {
        // What it did reach, and the end of what it said, to tell a slow page from a crash.
        std::string said = bx_test::read_file(errors);
        if (said.size() > 1000) said = "..." + said.substr(said.size() - 1000);
        std::fprintf(stderr, "run %d: the bare window showed no frame (hello %lld ms, load %lld ms); it said:\n%s\n",
                     run + 1, static_cast<long long>(steps.hello.value_or(-1)),
                     static_cast<long long>(steps.load.value_or(-1)), said.c_str());
        code = 1;
      } else {
        bare_steps.push_back(steps);
        bare_frames.push_back(static_cast<double>(*steps.frame));
        bare_frame = static_cast<double>(*steps.frame);
        std::printf("run %d bare window: hello %lld ms, load %lld ms, first frame %lld ms\n", run + 1,
                    static_cast<long long>(steps.hello.value_or(-1)), static_cast<long long>(steps.load.value_or(-1)),
                    static_cast<long long>(*steps.frame));
      }
    };
    // Turns: the first to start changes from run to run, so that neither is
    // always the one that starts right after the other has ended.
    if (run % 2 == 0) {
      time_program();
      time_bare();
    } else {
      time_bare();
      time_program();
    }
    if (mine_frame && bare_frame) pair_ratios.push_back(*mine_frame / *bare_frame);
  }
  // Loading the player where there is no display: it loads what it needs and
  // ends at once (supervised, it would be started again as after a crash).
  std::vector<double> alone_ms, alone_mib;
  auto alone = without_display(env);
  alone.push_back("BX_NO_SUPERVISOR=1");
  for (int run = 0; run < std::max(3, runs); ++run) {
    if (auto r = to_no_display(program, alone, errors)) {
      alone_ms.push_back(r->first);
      alone_mib.push_back(r->second);
    }
  }

  auto step_median = [](const std::vector<Steps>& all, auto pick) {
    std::vector<double> v;
    for (const auto& s : all)
      if (auto x = pick(s)) v.push_back(static_cast<double>(*x));
    return median(v);
  };
  auto print_steps = [&](const char* who, const std::vector<Steps>& all) {
    const double hello = step_median(all, [](const Steps& s) { return s.hello; });
    const double load = step_median(all, [](const Steps& s) {
      return s.hello && s.load ? std::optional<std::int64_t>(*s.load - *s.hello) : std::nullopt;
    });
    const double frame = step_median(all, [](const Steps& s) {
      return s.load && s.frame ? std::optional<std::int64_t>(*s.frame - *s.load) : std::nullopt;
    });
    std::printf("%-12s start to hello %6.0f ms, hello to load %6.0f ms, load to first frame %6.0f ms\n", who, hello,
                load, frame);
  };
  if (!frames.empty()) {
    std::printf("steps (medians):\n");
    print_steps("program", player_steps);
    if (!bare_steps.empty()) print_steps("bare window", bare_steps);
    const double mine = median(frames);
    std::printf("first frame with a warm cache: median %.0f ms, best %.0f ms (aim: under 3000 ms): %s\n", mine,
                *std::min_element(frames.begin(), frames.end()), mine < 3000 ? "met" : "MISSED");
    if (!pair_ratios.empty()) {
      std::printf("first frame against the bare window: %.0f ms against %.0f ms (medians); the pairs' ratios",
                  mine, median(bare_frames));
      for (double r : pair_ratios) std::printf(" %.2f", r);
      std::printf(", median %.2f (aim: at most 1.10): %s\n", median(pair_ratios),
                  median(pair_ratios) <= 1.10 ? "met" : "MISSED");
    }
    bx_bench::set_program("bx_startup_bench");
    bx_bench::report({"first frame with a warm cache, median", mine, "ms", "<=", 3000, std::nullopt, ""});
    if (!pair_ratios.empty()) {
      char note[160];
      std::snprintf(note, sizeof note,
                    "bare WebKitGTK window showing the same page; median of %zu pairs' ratios; %.0f ms against %.0f ms",
                    pair_ratios.size(), mine, median(bare_frames));
      bx_bench::report({"first frame against the bare window, ours / bare", median(pair_ratios), "x", "<=", 1.10,
                        std::nullopt, note});
    }
    if (!forks.empty())
      bx_bench::report({"the supervisor's own start to its fork, median", median(forks), "ms", "<=", 20,
                        std::nullopt, ""});
    if (!forks.empty())
      std::printf("the supervisor's own start (start to its fork of the player): median %.1f ms (aim: at most 20 ms): %s\n",
                  median(forks), median(forks) <= 20 ? "met" : "MISSED");
    std::printf("resident memory while playing (program and web processes): median %.1f MiB, the supervisor %.1f MiB\n",
                median(memory), median(supervisor_memory));
  }
  if (!alone_ms.empty())
    std::printf("the player alone to its exit without a display: median %.0f ms, peak %.1f MiB\n", median(alone_ms),
                median(alone_mib));
  return code;
}
