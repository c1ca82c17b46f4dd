// The headless browser of a live monitor does not outlive the player: killed
// with SIGKILL, or restarted by the service's command, the player leaves none
// of the browser's processes running 5 s after it has gone, nor its profile
// folder; and the supervisor's reason for the restart is in the logs folder.

#include <signal.h>

#include <filesystem>

#include "brastelline_desktop/platform/processes.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/silent_room.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

// One process as it was seen: a number the system may give again later is
// told apart by the process's start.
struct Seen {
  pid_t pid = 0;
  std::uint64_t started = 0;
  std::string command;
};

bool still_runs(const Seen& p) {
  return bd_test::running(p.pid) && brastelline_desktop::processes::start_time(p.pid) == p.started;
}

// The browser of the player's check pages: the child started with a profile
// of the pages' name, and every process below it.
std::vector<Seen> browser_of(pid_t player) {
  std::vector<Seen> out;
  for (pid_t child : bd_test::children_of(player)) {
    if (bd_test::command_line(child).find("--user-data-dir=") == std::string::npos ||
        bd_test::command_line(child).find("/bx-page-") == std::string::npos)
      continue;
    std::vector<pid_t> all{child};
    for (pid_t below : bd_test::descendants_of(child)) all.push_back(below);
    for (pid_t pid : all)
      if (auto started = brastelline_desktop::processes::start_time(pid))
        out.push_back({pid, *started, bd_test::command_line(pid)});
  }
  return out;
}

// A playing screen whose service starts a live monitor; its media room takes
// the page's connection and never answers, so the browser keeps running.
struct MonitoredScreen {
  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands{cloud};
  bd_test::PlayerService service{cloud};
  bd_test::SilentRoom room;
  ProgramRun run;

  explicit MonitoredScreen(const std::string& name) : run({.name = name}) {
    service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 90, 200})));
    service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}});
    run.pair(cloud.base_url(), "monitored-screen");
  }
  std::string story() const { return run.story(&cloud, &service); }

  // Starts the program and has it play.
  bool start_playing() {
    if (!run.start()) {
      ADD_FAILURE() << run.problem();
      return false;
    }
    if (!run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) {
      ADD_FAILURE() << "the screen did not play" << story();
      return false;
    }
    return true;
  }

  // The service's next heartbeat answer starts a monitor, then `after` (more commands).
  void start_monitor(std::vector<Json> after = {}) {
    commands.set_monitoring(true);
    std::vector<Json> batch = {Json{{"id", "monitor-cmd-1"},
                                    {"kind", "monitor_start"},
                                    {"args", {{"monitor_id", "monitor-1"},
                                              {"room", "room-1"},
                                              {"media_url", "ws://127.0.0.1:" + std::to_string(room.port())},
                                              {"token", "token-1"},
                                              {"max_s", 900}}}}};
    for (auto& c : after) batch.push_back(std::move(c));
    commands.queue(std::move(batch));
  }

  // The player, once one runs.
  pid_t player() const {
    const auto players = run.players();
    return players.size() == 1 ? players[0] : -1;
  }
};

// The profile folder a browser of the list was started with.
fs::path profile_of(const std::vector<Seen>& browser) {
  const std::string flag = "--user-data-dir=";
  const std::string& command = browser.front().command;
  const auto at = command.find(flag) + flag.size();
  return command.substr(at, command.find(' ', at) - at);
}

// Waits up to 5 s for every process of the browser to end; the ones that
// still run then, listed (and ended: the harness ends only the supervisor's
// group).
std::string running_after_5s(ProgramRun& run, const std::vector<Seen>& browser) {
  run.wait_for([&] { return std::none_of(browser.begin(), browser.end(), still_runs); }, 5s);
  std::string left;
  for (const auto& p : browser)
    if (still_runs(p)) {
      left += "\n  " + std::to_string(p.pid) + " " + p.command.substr(0, 160);
      ::kill(p.pid, SIGKILL);
    }
  return left;
}

std::optional<std::string> cannot_run() {
  if (auto why = ProgramRun::unavailable()) return why;
  if (bd_test::find_program("chromium").empty()) return "no chromium on this machine";
  if (!brastelline_desktop::host_pages::embedded("/host/livekit-client.umd.js"))
    return "built without the page libraries (npm ci in web/)";
  return std::nullopt;
}

TEST(CheckBrowserScenario, APlayerKilledLeavesNoBrowserRunning) {
  if (auto why = cannot_run()) GTEST_SKIP() << *why;
  MonitoredScreen screen("check-browser-killed");
  ASSERT_TRUE(screen.start_playing());
  screen.start_monitor();
  // The browser's processes, once its page runs.
  std::vector<Seen> browser;
  ASSERT_TRUE(screen.run.wait_for([&] {
    if (screen.player() <= 0) return false;
    browser = browser_of(screen.player());
    return std::any_of(browser.begin(), browser.end(),
                       [](const Seen& p) { return p.command.find("--type=renderer") != std::string::npos; });
  }, 120s)) << "the monitor's browser did not show its page" << screen.story();
  const fs::path profile = profile_of(browser);
  ASSERT_TRUE(fs::exists(profile)) << profile;
  const pid_t player = screen.player();
  ASSERT_GT(player, 0);

  ::kill(player, SIGKILL);
  ASSERT_TRUE(screen.run.wait_for([&] { return !bd_test::running(player); }, 30s)) << screen.story();
  const std::string left = running_after_5s(screen.run, browser);
  EXPECT_EQ(left, "") << "5 s after the player was killed its browser still ran:" << left;

  // The supervisor starts the player again and says why in the logs folder;
  // the new player clears the profile the killed one left.
  EXPECT_TRUE(screen.run.wait_for([&] {
    return screen.run.log().find("supervisor: the player stopped (signal: 9 (SIGKILL)); starting it again in 2 s") !=
           std::string::npos;
  }, 30s)) << "the restart's reason is not in " << screen.run.log_path() << screen.story();
  EXPECT_TRUE(screen.run.wait_for([&] { return screen.player() > 0 && screen.player() != player; }, 60s))
      << screen.story();
  EXPECT_TRUE(screen.run.wait_for([&] { return !fs::exists(profile); }, 60s))
      << "the killed player's browser profile is still there: " << profile << screen.story();
  EXPECT_TRUE(screen.run.stop_cleanly()) << screen.story();
}

TEST(CheckBrowserScenario, ARestartByCommandLeavesNoBrowserRunning) {
  if (auto why = cannot_run()) GTEST_SKIP() << *why;
  MonitoredScreen screen("check-browser-restart");
  ASSERT_TRUE(screen.start_playing());
  const pid_t player = screen.player();
  ASSERT_GT(player, 0);
  // The service starts a monitor and asks for a restart in one answer: the
  // player restarts 4 s later, while the monitor's page still waits for its
  // media room. Every process of the browser seen until then is kept.
  screen.start_monitor({Json{{"id", "restart-cmd-1"}, {"kind", "restart_app"}}});
  std::vector<Seen> browser;
  ASSERT_TRUE(screen.run.wait_for([&] {
    for (const auto& p : browser_of(player))
      if (std::none_of(browser.begin(), browser.end(), [&](const Seen& q) { return q.pid == p.pid; }))
        browser.push_back(p);
    return !bd_test::running(player);
  }, 120s)) << "the player did not restart" << screen.story();
  ASSERT_FALSE(browser.empty()) << "the monitor's browser was not seen before the restart" << screen.story();
  const fs::path profile = profile_of(browser);
  const std::string left = running_after_5s(screen.run, browser);
  EXPECT_EQ(left, "") << "5 s after the player restarted its browser still ran:" << left;
  EXPECT_FALSE(fs::exists(profile)) << profile;
  EXPECT_TRUE(screen.run.wait_for([&] { return screen.player() > 0 && screen.player() != player; }, 60s))
      << screen.story();
  EXPECT_TRUE(screen.run.stop_cleanly()) << screen.story();
}

}  // namespace
