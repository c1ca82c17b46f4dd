// The program as the README starts it: under a virtual display of its own,
// with an unpaired data folder, it shows the setup window. A screenshot of
// the display is saved beside the test programs ("screenshots/").

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/store/store.hpp"
#include "support/bus_daemon.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/silent_room.hpp"
#include "support/temp_dir.hpp"
#include "support/x_input.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bd_test::number_of;
using bd_test::ProgramRun;
using bd_test::RunOptions;
using bd_test::Screen;
using bd_test::unix_ms;
using bd_test::video_advancing;

// Unpaired, on a server of this computer that nobody answers: the setup
// page's request for a code goes nowhere else.
void unpaired_on_a_silent_server(const ProgramRun& run) {
  bx_test::write_file(run.data_dir() / "config.json",
                      R"({"server_url": "http://127.0.0.1:9", "device_id": "run-test", "player_key": null,)"
                      R"( "environment": "local", "local_url": "http://127.0.0.1:9"})");
}

// The service's programme of one green picture.
void play_a_picture(bd_test::PlayerService& service) {
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 160, 90})));
  service.play("m1", bx_player::testing::Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
               {bd_test::Shot{"a-img"}});
}

// The setup page's main panel (its own dark colour over the opaque body)
// fills much of the screen once the page has drawn; no code comes from a
// server that does not answer.
bool setup_window_shown(ProgramRun& run) {
  return run.wait_for_screen([](const Screen& s) { return s.count({6, 7, 14}) > 100'000; }, 90s);
}

TEST(RunCommand, UnpairedScreenShowsTheSetupWindow) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  RunOptions options;
  options.name = "setup";
  options.log_level = "";
  ProgramRun run(options);
  unpaired_on_a_silent_server(run);
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  const bool shown = setup_window_shown(run);
  // Keep what the screen showed, whatever it was.
  run.screenshot("window");
  const auto ended = run.stop(30s);

  ASSERT_TRUE(shown) << "the setup window did not appear" << run.story();
  EXPECT_NE(run.log().find("Brastelline Player 0.4.18"), std::string::npos);
  // The log says why no code shows: the server was not reached.
  EXPECT_NE(run.log().find(": pairing: no setup code from http://127.0.0.1:9: network (0): "), std::string::npos)
      << run.log();
  // The supervisor passed the stop on to the player and ended.
  ASSERT_TRUE(ended) << "the program did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
}

// A record that does not read (a person wrote "no" where a boolean goes) is
// kept as it is under a name of its own, the log names the field, and the
// screen starts afresh, unpaired. The fresh record names the production
// server: a proxy that nobody answers keeps its requests on this computer.
TEST(RunCommand, AnUnreadableRecordIsKeptAndTheScreenStartsAfresh) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  RunOptions options;
  options.name = "bad-record";
  options.log_level = "";
  options.env = {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
                 "HTTP_PROXY=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="};
  ProgramRun run(options);
  const std::string bad = R"({"server_url": "http://127.0.0.1:9", "device_id": "run-test", "player_key": "bxd.kept-1.k",)"
                          R"( "autostart": "no"})";
  bx_test::write_file(run.data_dir() / "config.json", bad);
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  const bool shown = setup_window_shown(run);
  const auto ended = run.stop(30s);
  ASSERT_TRUE(shown) << "the setup window did not appear" << run.story();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(run.data_dir()))
    if (entry.path().filename().string().starts_with("config.json.bad-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << run.story();
  EXPECT_EQ(bx_test::read_file(kept[0]), bad);
  const std::string log = run.log();
  EXPECT_NE(log.find("could not be read (autostart: invalid type: string \"no\", expected a boolean); kept it as " +
                     kept[0].string()),
            std::string::npos)
      << log;
  // The fresh record: a new device, unpaired.
  const std::string fresh = bx_test::read_file(run.data_dir() / "config.json");
  EXPECT_EQ(fresh.find("bxd.kept-1.k"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("run-test"), std::string::npos) << fresh;
  EXPECT_TRUE(ended);
}

// Without a runtime folder the guard against a second copy lives in a folder
// of the temporary folder; one that others may enter is refused, and the copy
// runs on without a guard: the log says so.
TEST(RunCommand, ACopyWithoutItsGuardSaysSoInTheLog) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir temp;
  const fs::path open_folder = temp.path() / ("brastelline-" + std::to_string(::getuid()));
  fs::create_directories(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  RunOptions options;
  options.name = "no-guard";
  options.log_level = "";
  options.env = {"XDG_RUNTIME_DIR=", "TMPDIR=" + temp.path().string()};
  ProgramRun run(options);
  unpaired_on_a_silent_server(run);
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  const bool shown = setup_window_shown(run);
  const auto ended = run.stop(30s);
  ASSERT_TRUE(shown) << "the setup window did not appear" << run.story();
  const std::string log = run.log();
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find(open_folder.string() + " is open to other users; this copy runs without a guard against a second one"),
            std::string::npos)
      << log;
  EXPECT_TRUE(ended);
}

// A process of this user that holds the guard's lock and never answers on
// its socket (no copy of the player): a start waits 30 s for it to end, then
// gives up, says what the other did, and ends with 69, its supervisor with it,
// which does not start it again.
TEST(RunCommand, AStartBesideAGuardThatNeverAnswersEndsWith69) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  RunOptions options;
  options.name = "held-guard";
  options.log_level = "";
  ProgramRun run(options);
  unpaired_on_a_silent_server(run);
  const fs::path lock = run.dir() / "run" / "com.brastelline.player.lock";
  fs::create_directories(lock.parent_path());
  ::chmod(lock.parent_path().c_str(), 0700);
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  const bool ended = run.wait_for([&] { return !run.running(); }, 90s, true);
  ::close(held);
  ASSERT_TRUE(ended) << "the start did not give up" << run.story();
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(WIFEXITED(*run.ended()) && WEXITSTATUS(*run.ended()) == 69) << run.story();
  const std::string log = run.log();
  EXPECT_NE(log.find(lock.string() + " does not answer; this copy waits up to 30 s for it to end"), std::string::npos)
      << log;
  EXPECT_NE(log.find(lock.string() + " did not answer and did not end within 30 s; this copy cannot run and ends"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the running copy is ending"), std::string::npos) << log;
  EXPECT_NE(run.errors().find("supervisor: the player could not start beside another copy (exit code: 69); stopping"),
            std::string::npos)
      << run.story();
  EXPECT_EQ(run.errors().find("starting it again"), std::string::npos) << run.story();
}

// The program as the README starts it, under its supervisor, against the fake
// service, as a person would use it: the setup window shows a pairing code;
// once it is entered the screen is paired, the renderer bundle comes, the
// player window's renderer says hello and plays the programme (an image, then
// a video from the cache); the service's reload command reloads the page;
// with the service gone the screen plays on from its cache, after a restart
// too; a killed player is started again; a stop ends both with 0.
// Screenshots go to "screenshots/" beside the test programs.
TEST(RunCommand, PairsPlaysReloadsAndPlaysOnFromItsCache) {
  using bx_player::testing::FakeCloud;
  using bx_player::testing::Json;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir tmp;
  // The programme's files: a picture, and a video made here.
  const auto clip = bd_test::make_test_video(tmp.path());
  if (!clip) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";
  const std::string picture = bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90}));

  FakeCloud cloud;
  bx_player::testing::FakePairing pairing(cloud);
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud, picture, *clip);

  RunOptions options;
  options.name = "e2e";
  ProgramRun run(options);
  run.unpaired(cloud.base_url(), "e2e-device");
  const fs::path config = run.data_dir() / "config.json";
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  auto why = [&] { return run.story(&cloud, &service); };
  auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) { return run.wait_for(done, limit); };
  auto new_hello = [&](const std::set<std::string>& old) -> std::optional<bd_test::PageReport> {
    for (auto& hello : service.reports("hello"))
      if (!old.count(hello["instance"])) return hello;
    return std::nullopt;
  };
  auto instances = [&] {
    std::set<std::string> out;
    for (auto& hello : service.reports("hello")) out.insert(hello["instance"]);
    return out;
  };

  // 1. The setup window asks for a code and shows it (its card's own colour).
  ASSERT_TRUE(wait_for(
      [&] {
        auto screen = run.screen();
        return !pairing.codes().empty() && screen && screen->count({11, 16, 32}) > 10'000;
      },
      120s))
      << "no pairing code was shown" << why();
  std::this_thread::sleep_for(1s);  // the code itself, drawn on its card
  run.screenshot("setup-window");
  pairing.enter(0, "bxd.e2e-1.secret", nullptr);
  ASSERT_TRUE(wait_for([&] { return bx_test::read_file(config).find("bxd.e2e-1.secret") != std::string::npos; }, 60s))
      << "pairing did not complete" << why();
  EXPECT_EQ(bx_test::mode_of(config), 0600u);

  // 2. The bundle is fetched; the player window loads the renderer page from
  // the asset host and its hello reaches the runtime.
  ASSERT_TRUE(wait_for([&] { return new_hello({}).has_value(); }, 90s)) << "the renderer page never said hello" << why();
  EXPECT_GE(cloud.count("/files/renderer-e2e-1.html"), 1u);
  const auto first = *new_hello({});
  EXPECT_TRUE(first.at("href").starts_with("http://bx-asset.localhost/renderer/index.html?v=")) << first.at("href");
  EXPECT_TRUE(wait_for([&] { return run.log().find("renderer ready: e2e-1 (v1, tier full)") != std::string::npos; }, 30s))
      << "the hello did not reach the runtime" << why();

  // 3. The programme plays: the picture, then the video from the cache, its
  // currentTime moving on. The page's error message reaches the runtime.
  EXPECT_TRUE(wait_for([&] { return !service.reports("frame").empty(); }, 60s)) << "no picture was shown" << why();
  std::optional<std::string> playing;
  EXPECT_TRUE(wait_for([&] { return (playing = video_advancing(service.reports("video"), 0)).has_value(); }, 90s))
      << "the cached video did not play" << why();
  run.screenshot("player");
  // The picture came first: the playing page showed it before its video.
  for (auto& video : service.reports("video"))
    if (playing && video["instance"] == *playing) {
      bool before = false;
      for (auto& frame : service.reports("frame"))
        before = before || (frame["instance"] == *playing && number_of(frame, "at") <= number_of(video, "at"));
      EXPECT_TRUE(before) << "the video played before the picture" << why();
      break;
    }
  EXPECT_EQ(cloud.count("/files/clip.mp4"), 1u) << "the video was not taken from the cache";
  EXPECT_TRUE(service.reports("video_error").empty());
  EXPECT_NE(run.log().find("renderer_e2e_probe: A test error from the renderer page."), std::string::npos)
      << "the page's error message did not reach the runtime";

  // 4. The service's reload command (in a heartbeat answer, at most 30 s away) reloads the page.
  auto before_reload = instances();
  commands.queue({Json{{"id", "r1"}, {"kind", "reload"}}});
  EXPECT_TRUE(wait_for([&] { return new_hello(before_reload).has_value(); }, 60s)) << "the reload command did not reload the page" << why();
  EXPECT_EQ(commands.delivered(), 1u);

  // 5. The service is gone: the screen plays on from its cache; after a restart too.
  cloud.set_outage(0);
  const std::int64_t gone_at = unix_ms();
  EXPECT_TRUE(wait_for([&] { return video_advancing(service.reports("video"), gone_at + 2000).has_value(); }, 60s))
      << "the video stopped without the service" << why();
  ASSERT_TRUE(run.stop_cleanly()) << "the program did not end with 0 after SIGTERM" << why();
  auto before_restart = instances();
  const std::int64_t restart_at = unix_ms();
  ASSERT_TRUE(run.start()) << run.problem();
  if (!wait_for([&] { return video_advancing(service.reports("video"), restart_at, before_restart).has_value(); }, 120s)) {
    // Where the player waits, when it still runs.
    std::string stacks;
    for (pid_t player : run.players()) stacks += "\nplayer " + std::to_string(player) + ":\n" + bd_test::thread_stacks(player);
    ADD_FAILURE() << "after a restart without the service, the cached video did not play" << why() << stacks;
  }
  // 6. Killing the player child: the supervisor starts it again.
  auto players = run.players();
  ASSERT_EQ(players.size(), 1u) << "the supervisor should have one child, the player";
  auto before_kill = instances();
  ASSERT_EQ(::kill(players[0], SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return new_hello(before_kill).has_value(); }, 90s)) << "the player was not started again" << why();
  auto now_players = run.players();
  ASSERT_EQ(now_players.size(), 1u);
  EXPECT_NE(now_players[0], players[0]);
  EXPECT_NE(run.errors().find("supervisor: the player stopped (signal: 9 (SIGKILL)); starting it again in 2 s"),
            std::string::npos) << why();
  // Quitting ends both, the player with 0 too.
  EXPECT_TRUE(run.stop_cleanly()) << "the program did not end with 0 after SIGTERM" << why();
  EXPECT_NE(run.errors().find("supervisor: stopping; the player ended (exit code: 0)"), std::string::npos)
      << why();
  EXPECT_NE(::kill(now_players[0], 0), 0) << "the player outlived its supervisor";
  EXPECT_EQ(run.log().find("bxd.e2e-1.secret"), std::string::npos) << "the player key reached the log";
}

// Two of this machine's cores, busy: the calling thread (and so a program it
// starts from now on) runs on them alone, beside two threads that spin on
// them, as a 2-core computer that has other work. Until the load goes.
class TwoBusyCores {
 public:
  TwoBusyCores() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) allowed.push_back(cpu);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (std::size_t i = allowed.size() >= 2 ? allowed.size() - 2 : 0; i < allowed.size(); ++i) CPU_SET(allowed[i], &two);
    ::sched_setaffinity(0, sizeof two, &two);
    for (int i = 0; i < 2; ++i)
      hogs_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~TwoBusyCores() {
    stop_ = true;
    for (auto& t : hogs_) t.join();
    ::sched_setaffinity(0, sizeof before_, &before_);
  }

 private:
  cpu_set_t before_{};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hogs_;
};

// The session bus decides no start, paired or not, and no part of the
// program asks for a bus to be launched: the launcher of one never answers
// (as a copy of it that hangs between its fork and its start does); it stands
// first on the program's path and notes each call. Rows: a working bus (the
// system's own daemon, taken as the bus); no bus (none named, none in the
// runtime folder), also with NO_AT_BRIDGE=1 or with an
// accessibility bus that never answers; a bus that takes connections and
// never answers, named or in the runtime folder (as a bus whose daemon hangs,
// or a socket-activated one whose daemon never starts); each comes up. And a
// stop while such a start is held ends it with 0: while it waits for the bus's
// answer, and while the libraries wait on a bus that answered its Hello and
// then nothing.
TEST(RunCommand, ComesUpThoughTheSessionBusLauncherNeverAnswers) {
  using bx_player::testing::FakeCloud;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  enum class Bus { none, none_but_a_silent_accessibility_bus, silent_named, silent_in_runtime_folder, hello_only, working };
  enum class Then { comes_up, stopped_while_held };
  struct Case {
    const char* name;
    bool paired;
    Bus bus;
    std::vector<std::string> env;
    Then then = Then::comes_up;
  };
  const Case cases[] = {
      {"a paired start on a working bus (the system's dbus-daemon)", true, Bus::working, {}},
      {"a paired start without a bus", true, Bus::none, {}},
      {"an unpaired start without a bus", false, Bus::none, {}},
      {"an unpaired start without a bus, with NO_AT_BRIDGE=1", false, Bus::none, {"NO_AT_BRIDGE=1"}},
      {"a paired start without a bus, with an accessibility bus that never answers", true,
       Bus::none_but_a_silent_accessibility_bus, {}},
      {"a paired start on a named bus that never answers", true, Bus::silent_named, {}},
      {"an unpaired start on a named bus that never answers", false, Bus::silent_named, {}},
      {"a paired start on the runtime folder's bus that never answers", true, Bus::silent_in_runtime_folder, {}},
      {"an unpaired start on the runtime folder's bus that never answers", false, Bus::silent_in_runtime_folder, {}},
      {"a stop while the start waits for a bus that never answers", true, Bus::silent_named, {},
       Then::stopped_while_held},
      {"a stop while the libraries wait on a bus that answered its Hello", true, Bus::hello_only, {},
       Then::stopped_while_held},
  };
  const std::string bridge_off = "the accessibility bridge stays off and none is launched";
  const std::string no_answer = " does not answer (no answer within 3 s)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bx_test::TempDir tools;
    const fs::path launcher = tools.path() / "dbus-launch";
    const fs::path launched = tools.path() / "launched";
    bx_test::write_file(launcher, "#!/bin/sh\n"
                                  "cat /proc/$PPID/comm >> '" + launched.string() + "'\n"
                                  "exec sleep 600\n");
    fs::permissions(launcher, fs::perms::owner_all);
    FakeCloud cloud;
    bd_test::PlayerService service(cloud);
    play_a_picture(service);
    RunOptions options;
    options.name = c.paired ? "bus-launcher" : "bus-launcher-setup";
    options.log_level = "";
    const char* path = std::getenv("PATH");
    options.env = {"PATH=" + tools.path().string() + ":" + (path ? path : "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS",
                   "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"};
    for (const auto& e : c.env) options.env.push_back(e);
    // The row's bus, and what the log says of it.
    const fs::path named = tools.path() / "bus";
    std::vector<std::string> says = {"gtk: no session bus: " + bridge_off};
    if (c.bus == Bus::none_but_a_silent_accessibility_bus) {
      options.env.push_back("AT_SPI_BUS_ADDRESS=unix:path=" + named.string());
      says.push_back("gtk: the accessibility bus unix:path=" + named.string() + no_answer +
                     ": the accessibility bridge stays off");
    } else if (c.bus != Bus::none && c.bus != Bus::silent_in_runtime_folder) {
      options.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + named.string());
      says.clear();  // a bus that answers is a bus
      if (c.bus == Bus::silent_named) says = {"gtk: no session bus: unix:path=" + named.string() + no_answer + "; " + bridge_off};
    }
    ProgramRun run(options);
    const fs::path in_runtime_folder = run.dir() / "run" / "bus";
    std::optional<bd_test::SilentBus> bus;
    std::optional<bd_test::BusDaemon> daemon;
    if (c.bus == Bus::working) {
      if (std::system("command -v dbus-daemon >/dev/null") != 0) continue;  // no bus to run here
      daemon.emplace(named);
      ASSERT_GT(daemon->pid, 0) << "dbus-daemon did not start";
    } else if (c.bus == Bus::silent_in_runtime_folder) {
      fs::create_directories(in_runtime_folder.parent_path());
      bus.emplace(in_runtime_folder);
      says = {"gtk: no session bus: " + in_runtime_folder.string() + no_answer + "; " + bridge_off};
    } else if (c.bus != Bus::none) {
      bus.emplace(named, c.bus == Bus::hello_only);
    }
    // Stopped while held: the start takes the stop as its wait for the bus ends, or the program ends without it.
    if (c.then == Then::stopped_while_held)
      says = {c.bus == Bus::hello_only ? "stop signal: the start is held and did not take the stop within 5 s"
                                       : "stop signal: quitting during the start"};
    if (c.paired)
      run.pair(cloud.base_url(), "bus-device");
    else
      unpaired_on_a_silent_server(run);
    if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
    ASSERT_GT(run.supervisor(), 0) << run.problem();
    auto why = [&] {
      std::string stacks;
      for (pid_t player : run.players()) stacks += "\nplayer " + std::to_string(player) + ":\n" + bd_test::thread_stacks(player);
      return run.story(&cloud, &service) + stacks;
    };
    if (c.then == Then::stopped_while_held) {
      // Held: the bus has taken the player's connection (and, answering, a library's after its own).
      const std::size_t held = c.bus == Bus::hello_only ? 2 : 1;
      ASSERT_TRUE(run.wait_for([&] { return (c.bus == Bus::hello_only ? bus->hellos() : bus->taken()) >= held; }, 60s))
          << "the start did not reach the bus" << why();
      const auto asked = std::chrono::steady_clock::now();
      const auto status = run.stop(20s);
      const auto took = std::chrono::steady_clock::now() - asked;
      ASSERT_TRUE(status) << "the stop did not end the start" << why();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << why();
      EXPECT_LT(took, 8s) << why();
      EXPECT_EQ(run.errors().find("starting it again"), std::string::npos) << why();
      EXPECT_FALSE(fs::exists(run.data_dir() / "crashes.txt"));
    } else {
      const bool up = c.paired ? run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)
                               : setup_window_shown(run);
      if (!up) ADD_FAILURE() << "the screen did not come up" << why();
      run.screenshot("up");
      EXPECT_TRUE(run.stop_cleanly()) << run.story(&cloud, &service);
    }
    for (const auto& line : says) EXPECT_NE(run.log().find(line), std::string::npos) << line << "\n" << run.log();
    if (c.bus == Bus::working) EXPECT_EQ(run.log().find("no session bus"), std::string::npos) << run.log();
    EXPECT_FALSE(fs::exists(launched)) << "launched by: " << bx_test::read_file(launched);
  }
}

// A quit ends the program within 2 s, whatever runs: an unpaired screen's
// pairing between its requests (quit from the setup window, or by SIGTERM),
// its request to a server that takes it and never answers, a renderer bundle
// that comes at 1 KB/s, a paired screen playing. The supervisor ends with 0,
// the log says of nothing that it did not end or stop, and nothing starts again.
// A screenshot the service handed over as the quit comes, its record still
// on its way to a disk that does not take it yet, is carried out by the
// player's stop: it is still taken from the windows, which stay up for it,
// and reaches the service, acknowledged once it ran.
TEST(RunCommand, AQuitEndsWithinTwoSecondsWhateverRuns) {
  using bx_player::testing::FakeCloud;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  enum class Runs { pairing, pairing_unanswered, slow_bundle, playing, screenshot_handed_over };
  enum class Quit { setup_window, stop_signal };
  struct Case {
    const char* name;
    Runs runs;
    Quit quit;
  };
  const Case cases[] = {
      {"the setup window's Quit of an unpaired screen", Runs::pairing, Quit::setup_window},
      {"SIGTERM of an unpaired screen", Runs::pairing, Quit::stop_signal},
      {"SIGTERM while a pairing request waits on a server that never answers", Runs::pairing_unanswered,
       Quit::stop_signal},
      {"SIGTERM while the renderer bundle comes at 1 KB/s", Runs::slow_bundle, Quit::stop_signal},
      {"SIGTERM of a paired screen playing", Runs::playing, Quit::stop_signal},
      {"SIGTERM as the player carries out a screenshot", Runs::screenshot_handed_over, Quit::stop_signal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    bx_player::testing::HeartbeatCommands commands(cloud);
    bd_test::PlayerService service(cloud);
    play_a_picture(service);
    bd_test::SilentRoom room;
    RunOptions options;
    options.name = "quit";
    // The player's word that it took the command is a debug line.
    options.log_level = c.runs == Runs::screenshot_handed_over ? "debug" : "";
    ProgramRun run(options);
    auto why = [&] { return run.story(&cloud, &service); };
    if (c.runs == Runs::pairing) unpaired_on_a_silent_server(run);
    if (c.runs == Runs::pairing_unanswered) run.unpaired("http://127.0.0.1:" + std::to_string(room.port()));
    if (c.runs == Runs::slow_bundle) {
      bd_test::Serving slow;
      slow.rate = 1024;
      service.serve("renderer-e2e-1.html",
                    bd_test::e2e_renderer_page(cloud.base_url() + "/e2e/report", bd_test::PlayerService::renderer_version),
                    slow);
    }
    if (c.runs == Runs::slow_bundle || c.runs == Runs::playing || c.runs == Runs::screenshot_handed_over)
      run.pair(cloud.base_url(), "quit-device");
    // The record of the commands taken waits for the disk: its temporary
    // file is a first-in-first-out one, whose opening waits for a reader.
    const fs::path record_temp = bx_player::store::temp_path_for(run.data_dir() / "kv.json");
    if (c.runs == Runs::screenshot_handed_over) {
      // With the first heartbeat's answer.
      commands.queue({bx_player::testing::Json{
          {"id", "quit-shot"}, {"kind", "screenshot"}, {"args", {{"url", "/api/player/capture?kind=screen"}}}}});
      fs::create_directories(record_temp.parent_path());
      ASSERT_EQ(::mkfifo(record_temp.c_str(), 0600), 0);
    }
    if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
    ASSERT_GT(run.supervisor(), 0) << run.problem();
    // The moment: the work of the row under way.
    switch (c.runs) {
      case Runs::pairing:
        ASSERT_TRUE(setup_window_shown(run)) << "no setup window" << why();
        ASSERT_TRUE(run.wait_for([&] { return run.log().find("pairing: no setup code") != std::string::npos; }, 60s))
            << why();
        break;
      case Runs::pairing_unanswered:
        ASSERT_TRUE(setup_window_shown(run)) << "no setup window" << why();
        ASSERT_TRUE(run.wait_for([&] { return room.taken() > 0; }, 60s)) << "no pairing request" << why();
        break;
      case Runs::slow_bundle:
        ASSERT_TRUE(run.wait_for_request(cloud, "/files/renderer-e2e-1.html", 60s)) << why();
        std::this_thread::sleep_for(500ms);
        break;
      case Runs::playing:
        ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << why();
        break;
      case Runs::screenshot_handed_over:
        // Taken, it waits for its record.
        ASSERT_TRUE(run.wait_for([&] { return run.log().find("command: 1 taken") != std::string::npos; }, 120s))
            << "the player did not take the command" << why();
        ASSERT_EQ(run.log().find("command screenshot"), std::string::npos) << "carried out before its record" << why();
        break;
    }
    // Once the stop has begun the disk takes the record (the write fails: the
    // file is not a regular one): the stop carries the command out.
    std::atomic<bool> ended{false};
    std::thread disk;
    if (c.runs == Runs::screenshot_handed_over)
      disk = std::thread([&] {
        while (!ended && run.log().find("stop signal: quitting") == std::string::npos)
          std::this_thread::sleep_for(5ms);
        const int fd = ::open(record_temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::unlink(record_temp.c_str());
        while (!ended) std::this_thread::sleep_for(5ms);
        if (fd >= 0) ::close(fd);
      });
    const auto asked = std::chrono::steady_clock::now();
    std::optional<int> status;
    if (c.quit == Quit::stop_signal) {
      status = run.stop(15s);
    } else {
      ASSERT_TRUE(bx_test::x_keys(640, 400, {"Control_L", "q"}, run.display())) << "the display takes no keys (no XTest)";
      if (run.wait_for([&] { return !run.running(); }, 15s, true)) status = run.ended();
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    ended = true;
    if (disk.joinable()) disk.join();
    if (!status) {
      ADD_FAILURE() << "the quit did not end the program within 15 s" << why();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << why();
    // A command taken holds the quit for itself alone (a picture and its upload here).
    EXPECT_LT(took, c.runs == Runs::screenshot_handed_over ? 10s : 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << why();
    if (c.runs == Runs::screenshot_handed_over) {
      std::optional<std::size_t> uploaded, acked;
      const auto all = cloud.requests();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == "/api/player/capture" && all[i].param("command_id") == "quit-shot" && !uploaded)
          uploaded = i;
        if (all[i].path == "/api/player/commands/ack" &&
            all[i].json().value("ids", bx_player::testing::Json::array()).dump().find("quit-shot") != std::string::npos)
          acked = i;
      }
      ASSERT_TRUE(uploaded) << "the picture did not reach the service before the program ended" << why();
      // Taken before the quit, it was acknowledged as taken (a command the
      // stop itself carries out is acknowledged once it ran: the end's tests).
      EXPECT_TRUE(acked) << "not acknowledged" << why();
    }
    if (c.quit == Quit::stop_signal)
      EXPECT_NE(run.errors().find("supervisor: stopping; the player ended (exit code: 0)"), std::string::npos) << why();
    for (const char* left : {"did not end", "did not stop"})
      EXPECT_EQ(run.log().find(left), std::string::npos) << left << why();
    EXPECT_EQ(run.errors().find("starting it again"), std::string::npos) << why();
    EXPECT_FALSE(fs::exists(run.data_dir() / "crashes.txt"));
  }
}

// A stop at any moment of the start (a user's, or a session's that ends,
// sent to the player itself) ends the player and its supervisor with 0, and
// nothing starts again; a crash at such a moment is still a crash, and the
// player is started again.
TEST(RunCommand, AStopDuringTheStartEndsItAndACrashThenIsRestarted) {
  using bx_player::testing::FakeCloud;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  enum class When { as_it_starts, at_its_start_line, after_its_start_line };
  struct Case {
    const char* name;
    When when;
    int sig;
    bool restarted;
  };
  const Case cases[] = {
      {"SIGTERM as the player starts", When::as_it_starts, SIGTERM, false},
      {"SIGTERM at its start line", When::at_its_start_line, SIGTERM, false},
      {"SIGTERM 400 ms after its start line", When::after_its_start_line, SIGTERM, false},
      {"SIGHUP at its start line", When::at_its_start_line, SIGHUP, false},
      {"SIGABRT at its start line", When::at_its_start_line, SIGABRT, true},
  };
  const std::string start_line = "Brastelline Player 0.4.18 (desktop-linux)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    bd_test::PlayerService service(cloud);
    play_a_picture(service);
    RunOptions options;
    options.name = "start-stop";
    options.log_level = "";
    ProgramRun run(options);
    run.pair(cloud.base_url(), "start-stop-device");
    if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
    ASSERT_GT(run.supervisor(), 0) << run.problem();
    auto why = [&] { return run.story(&cloud, &service); };
    // The moment: the supervisor's child as soon as it shows, or its start line in the log.
    pid_t player = -1;
    for (int i = 0; i < 10'000 && player < 0; ++i) {
      if (auto children = run.players(); !children.empty()) player = children[0];
      else std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(player, 0) << "the supervisor started no player" << why();
    if (c.when != When::as_it_starts) {
      bool logged = false;
      for (int i = 0; i < 12'000 && !logged; ++i) {
        logged = run.log().find(start_line) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(logged) << "no start line" << why();
      if (c.when == When::after_its_start_line) std::this_thread::sleep_for(400ms);
    }
    ASSERT_EQ(::kill(player, c.sig), 0);
    if (c.restarted) {
      EXPECT_TRUE(run.wait_for(
          [&] {
            auto now = run.players();
            return !now.empty() && now[0] != player && run.log().find(start_line) != run.log().rfind(start_line);
          },
          90s))
          << "the player was not started again" << why();
      EXPECT_NE(run.errors().find("supervisor: the player stopped (signal: 6 (SIGABRT)); starting it again in 2 s"),
                std::string::npos)
          << why();
      EXPECT_TRUE(fs::exists(run.data_dir() / "crashes.txt"));
      EXPECT_TRUE(run.stop_cleanly()) << why();
      continue;
    }
    const bool ended = run.wait_for([&] { return !run.running(); }, 60s, true);
    ASSERT_TRUE(ended) << "the supervisor did not end" << why();
    ASSERT_TRUE(run.ended());
    EXPECT_TRUE(WIFEXITED(*run.ended()) && WEXITSTATUS(*run.ended()) == 0) << why();
    EXPECT_FALSE(bd_test::running(player)) << "the player outlived its supervisor";
    EXPECT_EQ(run.errors().find("starting it again"), std::string::npos) << why();
    EXPECT_FALSE(fs::exists(run.data_dir() / "crashes.txt")) << why();
    // Once it had written its start line, the player itself took the stop.
    if (c.when != When::as_it_starts) EXPECT_NE(run.log().find("stop signal: quitting"), std::string::npos) << why();
  }
}

// The connections to a listening Unix socket that wait to be taken (each
// shows in the system's list under the socket's path, beside the listener).
std::size_t pending_connections(const std::string& path) {
  std::istringstream lines(bx_test::read_file("/proc/net/unix"));
  std::size_t named = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > path.size() && line.ends_with(" " + path)) ++named;
  return named > 1 ? named - 1 : 0;
}

// A start at once after a stop comes up, every time: a paired screen playing
// from its cache, without its service, on two busy cores, is stopped and
// started again over and over, in turn within 100 ms of its end and at once
// while it is still ending (as a user who quits and starts again: the later
// copy waits for the one that ends, never hands over to it). Each start writes
// its start line and its renderer page says hello; each stop ends with 0.
// When one does not, the failure shows where the player waits.
TEST(RunCommand, StartsAgainAtOnceAfterAStopEveryTime) {
  using bx_player::testing::FakeCloud;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  play_a_picture(service);
  RunOptions options;
  options.name = "restarts";
  ProgramRun run(options);
  run.pair(cloud.base_url(), "restart-device");
  auto why = [&] { return run.story(&cloud, &service); };
  auto instances = [&] {
    std::set<std::string> out;
    for (auto& hello : service.reports("hello")) out.insert(hello["instance"]);
    return out;
  };
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string log = run.log();
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string start_line = "Brastelline Player 0.4.18 (desktop-linux)";
  const std::string socket = (run.dir() / "run" / "com.brastelline.player.sock").string();
  TwoBusyCores load;
  if (!run.start() && run.problem().starts_with("Xvfb")) GTEST_SKIP() << run.problem();
  ASSERT_GT(run.supervisor(), 0) << run.problem();
  // Playing once with the service, then on from the cache without it.
  ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << "the screen did not play" << why();
  cloud.set_outage(0);

  enum class Way { after_its_end, while_it_ends };
  const Way ways[] = {Way::after_its_end, Way::while_it_ends};
  const int restarts = 10;
  for (int i = 1; i <= restarts; ++i) {
    const Way way = ways[i % 2];
    const char* how = way == Way::after_its_end ? " (within 100 ms of its end)" : " (at once, while it ends)";
    const auto before = instances();
    const std::size_t started = count(start_line);
    if (way == Way::after_its_end) {
      ASSERT_TRUE(run.stop_cleanly()) << "stop " << i << " did not end with 0" << why();
      const auto stopped_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(run.start()) << run.problem();
      EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 100ms);
    } else {
      // The ending copy is held still (a busy machine) once it has taken the
      // stop, until the new start has knocked on its socket or come up: then
      // it answers a copy that started while it ends.
      const std::vector<pid_t> old_players = run.players();
      const std::size_t stops = count("stop signal: quitting");
      const pid_t ending = run.stop_and_start_at_once([&] {
        for (int n = 0; n < 3000 && count("stop signal: quitting") <= stops; ++n) std::this_thread::sleep_for(10ms);
        for (pid_t player : old_players) ::kill(player, SIGSTOP);
      });
      ASSERT_GT(ending, 0) << "stop " << i << ": the program did not run" << why();
      ASSERT_GT(run.supervisor(), 0) << run.problem();
      (void)run.wait_for([&] { return pending_connections(socket) > 0 || count(start_line) > started; }, 60s);
      for (pid_t player : old_players) ::kill(player, SIGCONT);
      const auto status = bd_test::wait_exit(ending, 60s);
      if (!status) ::kill(-ending, SIGKILL);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "stop " << i << how << " did not end with 0" << why();
    }
    const bool up = run.wait_for([&] {
      if (count(start_line) <= started) return false;
      for (auto& hello : service.reports("hello"))
        if (!before.count(hello["instance"])) return true;
      return false;
    }, 90s);
    if (!up) {
      std::string stacks;
      for (pid_t player : run.players()) stacks += "\nplayer " + std::to_string(player) + ":\n" + bd_test::thread_stacks(player);
      FAIL() << "start " << i << " of " << restarts << how << " did not come up" << why() << stacks;
    }
  }
  // A start while the copy before it was ending waited for its end.
  EXPECT_GE(count("single instance: the copy before this one has ended; this copy runs"), 1u) << why();
  EXPECT_TRUE(run.stop_cleanly()) << why();
}

}  // namespace
