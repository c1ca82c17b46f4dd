// Memory over a long run of changing content, against a bare WebKitGTK window
// (bx_startup_bare) beside it on a display of its own. The service changes the
// manifest (with a new picture among the programme's shots) and the data
// document every 15 s, and sends a command every 30 s ("resync" and "reload"
// in turn). The bare window is handed the same page and programmes as often
// as the program's page is: it reloads its page when the program's page is
// loaded anew, and is handed a new load message when the program's page gets
// one. Both process trees' proportional memory (PSS) is sampled as they run.
//
//   build/bin/bx_bench_soak [--program PATH] [--minutes M] [--skip M] [--every S]
//
// The short run (for scripts/bench) lasts 10 minutes, sampled every 30 s, its
// first 3 minutes left out; `--minutes 60 --skip 10 --every 60` is the full
// one. Aim: the tree's growth (least-squares slope of PSS) after the skipped
// minutes within the bare window's tree's growth + 0.2 MiB a minute, for
// PSS and for private memory: PSS moves when other programs come to share
// the same libraries or leave them, private memory does not.

#include <signal.h>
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
#include "support/fake_cloud_commands.hpp"
#include "support/program_run.hpp"
#include "support/screen.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bx_player::testing::Json;

namespace {

constexpr std::int64_t change_every_ms = 15000;
constexpr std::int64_t command_every_ms = 30000;

// MiB a minute: the least-squares slope of (minute, MiB).
double slope(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// What the pages of each tree did: documents (hello) and load messages, by
// instance; the bare window's pages are those at "/bare/".
struct Pages {
  std::size_t documents = 0;
  std::size_t later_loads = 0;  // load messages beyond each document's first
};

std::pair<Pages, Pages> pages_of(const bd_test::PlayerService& service) {
  std::map<std::string, bool> bare_instance;
  std::map<std::string, std::size_t> loads;
  for (auto& r : service.reports()) {
    if (r["what"] == "hello") bare_instance[r["instance"]] = r["href"].find("/bare/") != std::string::npos;
    if (r["what"] == "load") ++loads[r["instance"]];
  }
  Pages ours, bare;
  for (const auto& [instance, is_bare] : bare_instance) {
    Pages& p = is_bare ? bare : ours;
    ++p.documents;
    if (auto it = loads.find(instance); it != loads.end() && it->second > 1) p.later_loads += it->second - 1;
  }
  return {ours, bare};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string program = (self.parent_path() / "brastelline_desktop").string();
  double minutes = 10, skip = 3, every_s = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--program")) program = argv[i + 1];
    else if (!std::strcmp(argv[i], "--minutes")) minutes = std::max(1.0, std::atof(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--skip")) skip = std::max(0.0, std::atof(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--every")) every_s = std::max(5.0, std::atof(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--program PATH] [--minutes M] [--skip M] [--every S]\n", argv[0]);
      return 2;
    }
  }
  if (skip >= minutes) skip = minutes / 2;
  bx_bench::set_program("bx_bench_soak");
  char figure[120], private_figure[120];
  std::snprintf(figure, sizeof figure, "PSS growth after minute %.0f of %.0f minutes of churn", skip, minutes);
  std::snprintf(private_figure, sizeof private_figure, "private memory growth after minute %.0f of %.0f minutes of churn",
                skip, minutes);
  auto not_measured = [&](const std::string& why) {
    bx_bench::report({figure, std::nullopt, "MiB/min", "<=", 0.2, std::nullopt, why, false});
    bx_bench::report({private_figure, std::nullopt, "MiB/min", "<=", 0.2, std::nullopt, why, false});
  };

  bx_bench::PlayingStage stage(program, {.screen = "1280x720x24"});
  bx_player::testing::HeartbeatCommands commands(stage.cloud());
  if (const std::string why = stage.prepare(); !why.empty()) {
    not_measured(why);
    return 1;
  }
  const std::string second = stage.add_display();
  if (second.empty()) {
    not_measured("Xvfb could not start a second display");
    return 1;
  }

  auto& service = stage.service();
  auto& cloud = stage.cloud();
  const std::string base = cloud.base_url();
  const fs::path load_file = stage.dir() / "bare-load.json";
  // Version n of the content: the picture, the video and picture n; data n.
  auto change = [&](int n) {
    const std::string name = "churn-" + std::to_string(n) + ".png";
    const auto shade = static_cast<std::uint8_t>(40 + (n * 37) % 200);
    service.serve(name, bd_test::png_bytes(bd_test::Screen::filled(320, 180, {shade, 90, static_cast<std::uint8_t>(255 - shade)})));
    const std::string churn = "a-churn-" + std::to_string(n);
    const std::vector<bd_test::Shot> shots = {bd_test::Shot{"a-img", "image", 2500}, bd_test::Shot{"a-vid", "video", 6000},
                                              bd_test::Shot{churn, "image", 2500}};
    const std::int64_t now = bd_test::unix_ms();
    // Due to expire within the five minutes before which the screen asks again.
    service.play("m" + std::to_string(n + 1),
                 Json::array({service.asset("k-img", "a-img", "img.png", "image/png"),
                              service.asset("k-vid", "a-vid", "clip.mp4", "video/mp4"),
                              service.asset("k-churn-" + std::to_string(n), churn, name, "image/png")}),
                 shots, Json{{"expires_at", now + 300000 + change_every_ms}});
    cloud.set_data(Json{{"data_version", "d" + std::to_string(n + 1)},
                        {"data", {{"headline", "Update " + std::to_string(n)}}},
                        {"assets", Json::array()},
                        {"refresh_at", now + change_every_ms}});
    Json load = stage.bare_load();
    load["program"] = bd_test::programme_of(shots);
    load["urls"][churn] = base + "/files/" + name;
    bx_test::write_file(load_file, load.dump());
  };
  change(0);

  const pid_t ours = stage.start_program(stage.env());
  auto bare_env = stage.bare_env(stage.env_on(second, "bare"), stage.bare_load(), load_file);
  bare_env.push_back("BX_BARE_COVER=1");
  const pid_t bare = stage.start_bare(bare_env);
  if (ours <= 0 || bare <= 0) {
    not_measured("a program did not start");
    return 1;
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto minute = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60; };
  std::vector<std::pair<double, double>> ours_points, bare_points, ours_private, bare_private;
  std::map<std::string, std::vector<std::pair<double, double>>> ours_parts, bare_parts;
  int changes = 1, command_turn = 0;
  std::int64_t next_change = change_every_ms, next_command = command_every_ms;
  double next_sample = 0;
  Pages mirrored;  // what the bare window was handed so far, after its first document
  std::printf("minute  ours PSS MiB (by process)  |  bare PSS MiB (by process)  |  documents, later loads: ours / bare\n");
  while (minute() < minutes) {
    const auto ms = static_cast<std::int64_t>(minute() * 60000);
    if (ms >= next_change) {
      change(changes++);
      next_change += change_every_ms;
    }
    if (ms >= next_command) {
      const std::string kind = command_turn % 2 == 0 ? "resync" : "reload";
      commands.queue({Json{{"id", "soak-" + std::to_string(command_turn)}, {"kind", kind}}});
      ++command_turn;
      next_command += command_every_ms;
    }
    // The bare window follows the program's page.
    auto [mine, theirs] = pages_of(service);
    if (mine.documents > 1 && mirrored.documents + 1 < mine.documents && theirs.documents > 0) {
      ::kill(bare, SIGUSR1);
      mirrored.documents = mine.documents - 1;
    } else if (mirrored.later_loads < mine.later_loads && theirs.documents > 0) {
      ::kill(bare, SIGUSR2);
      mirrored.later_loads = mine.later_loads;
    }
    if (minute() * 60 >= next_sample) {
      next_sample += every_s;
      const auto a = bx_bench::sample_tree(ours), b = bx_bench::sample_tree(bare);
      const double m = minute();
      ours_points.emplace_back(m, bx_bench::pss_of(a));
      bare_points.emplace_back(m, bx_bench::pss_of(b));
      ours_private.emplace_back(m, bx_bench::private_of(a));
      bare_private.emplace_back(m, bx_bench::private_of(b));
      for (const auto& [name, v] : bx_bench::pss_by_name(a)) ours_parts[name].emplace_back(m, v);
      for (const auto& [name, v] : bx_bench::pss_by_name(b)) bare_parts[name].emplace_back(m, v);
      std::printf("%6.1f  %.1f (%s; private %.1f)  |  %.1f (%s; private %.1f)  |  %zu, %zu / %zu, %zu\n", m,
                  ours_points.back().second, bx_bench::by_name_text(bx_bench::pss_by_name(a)).c_str(),
                  ours_private.back().second, bare_points.back().second,
                  bx_bench::by_name_text(bx_bench::pss_by_name(b)).c_str(), bare_private.back().second,
                  mine.documents, mine.later_loads, theirs.documents, theirs.later_loads);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(1s);
  }
  const bool ours_alive = ::kill(ours, 0) == 0, bare_alive = ::kill(bare, 0) == 0;
  bx_bench::stop_process(ours);
  bx_bench::stop_process(bare);

  auto after_skip = [&](const std::vector<std::pair<double, double>>& points) {
    std::vector<std::pair<double, double>> out;
    for (auto p : points)
      if (p.first >= skip) out.push_back(p);
    return out;
  };
  const double ours_growth = slope(after_skip(ours_points)), bare_growth = slope(after_skip(bare_points));
  const double ours_private_growth = slope(after_skip(ours_private)),
               bare_private_growth = slope(after_skip(bare_private));
  auto parts_text = [&](const std::map<std::string, std::vector<std::pair<double, double>>>& parts) {
    std::map<std::string, double> growth;
    for (const auto& [name, points] : parts) growth[name] = slope(after_skip(points));
    return bx_bench::by_name_text(growth);
  };
  const auto [mine, theirs] = pages_of(service);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("growth after minute %.0f (MiB a minute): ours %.3f (%s), bare %.3f (%s); private memory: ours %.3f, "
              "bare %.3f; documents %zu / %zu, later loads %zu / %zu; %d content changes, %d commands; load %.2f "
              "%.2f %.2f\n",
              skip, ours_growth, parts_text(ours_parts).c_str(), bare_growth, parts_text(bare_parts).c_str(),
              ours_private_growth, bare_private_growth, mine.documents, theirs.documents,
              mine.later_loads, theirs.later_loads, changes, command_turn, load[0], load[1], load[2]);
  if (!ours_alive || !bare_alive) {
    not_measured(std::string(!ours_alive ? "the program" : "the bare window") + " ended during the run");
    return 1;
  }
  char note[200];
  std::snprintf(note, sizeof note,
                "aim: the bare window's growth + 0.2; PSS %.0f -> %.0f MiB against %.0f -> %.0f; %zu documents",
                after_skip(ours_points).front().second, ours_points.back().second, after_skip(bare_points).front().second,
                bare_points.back().second, mine.documents);
  bx_bench::report({figure, ours_growth, "MiB/min", "<=", bare_growth + 0.2, bare_growth, note, false});
  std::snprintf(note, sizeof note, "aim: the bare window's growth + 0.2; %.0f -> %.0f MiB against %.0f -> %.0f",
                after_skip(ours_private).front().second, ours_private.back().second,
                after_skip(bare_private).front().second, bare_private.back().second);
  bx_bench::report({private_figure, ours_private_growth, "MiB/min", "<=", bare_private_growth + 0.2,
                    bare_private_growth, note, false});
  return 0;
}
