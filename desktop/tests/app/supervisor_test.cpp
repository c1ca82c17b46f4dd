// The supervisor with a real child process: a small shell script that records
// each start and then ends as the test tells it.

#include "brastelline_desktop/process/supervisor.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace sv = brastelline_desktop::supervisor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each start appends BX_SUPERVISED to "runs"; start n then does what its
// action says: a number is the exit code, "m<code>" leaves the restart marker
// and exits with the code, "s" dies of SIGSEGV, "k<NAME>" of that signal, "g" starts a program in a
// session (and so a process group) of its own, records the group as the
// player records its browsers, writes its number to "left" and dies of
// SIGKILL (the program names a folder of the player's, as the browser names
// its profile); "h" does the same with a group whose leader starts the
// program, waits until it names the folder, and ends before the player dies.
constexpr const char* child_script = R"sh(d="$1"; shift
echo "${BX_SUPERVISED-unset}" >> "$d/runs"
n=$(wc -l < "$d/runs")
eval "a=\${$n:-0}"
case "$a" in
  m*) printf 1 > "$d/data/restart-requested"; exit "${a#m}";;
  s) kill -SEGV $$;;
  k*) kill -"${a#k}" $$;;
  g) mkdir -m 700 "$d/data/profile"
     setsid bash -c 'exec -a "--user-data-dir=$0" sleep 300' "$d/data/profile" & p=$!
     until [ "$(cut -d' ' -f5 /proc/$p/stat 2>/dev/null)" = "$p" ]; do :; done
     echo "$p $(cut -d' ' -f22 /proc/$p/stat) $d/data/profile" > "$d/data/child-groups"
     echo "$p" > "$d/left"
     kill -KILL $$;;
  h) mkdir -m 700 "$d/data/profile"
     setsid sh -c 'echo "$$ $(cut -d" " -f22 /proc/$$/stat) $1/data/profile" > "$1/data/child-groups"
                   bash -c "exec -a \"--user-data-dir=\$0\" sleep 300" "$1/data/profile" & p=$!
                   until [ "$(head -c 16 /proc/$p/cmdline 2>/dev/null)" = "--user-data-dir=" ]; do :; done
                   echo $p > "$1/left"' sh "$d" &
     wait $!
     kill -KILL $$;;
  *) exit "$a";;
esac
)sh";

struct Harness {
  bx_test::TempDir tmp;
  std::vector<std::string> printed;
  std::vector<std::chrono::seconds> slept;
  bool restart_on = true;
  std::uint64_t now = 10'000'000;

  sv::Options options(std::vector<std::string> actions) {
    fs::create_directories(tmp / "data");
    sv::Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", child_script, "sh", tmp.path().string()};
    o.arguments.insert(o.arguments.end(), actions.begin(), actions.end());
    o.data_dir = tmp / "data";
    o.now_ms = [this] { return now += 1000; };
    o.sleep = [this](std::chrono::seconds d) { slept.push_back(d); };
    o.print = [this](bx_player::log::Level, const std::string& line) { printed.push_back(line); };
    o.restart_after_crash = [this](const fs::path&) { return restart_on; };
    return o;
  }
  std::string runs() const { return bx_test::read_file(tmp / "runs"); }
};

TEST(Supervisor, QuitRestartMarkerAndCrash) {
  Harness h;
  EXPECT_EQ(sv::supervise(h.options({"75", "m0", "1", "0"})), 0);
  // Every start saw BX_SUPERVISED=1.
  EXPECT_EQ(h.runs(), "1\n1\n1\n1\n");
  ASSERT_EQ(h.printed.size(), 1u);
  EXPECT_EQ(h.printed[0], "supervisor: the player stopped (exit code: 1); starting it again in 2 s");
  EXPECT_EQ(h.slept, std::vector<std::chrono::seconds>{2s});
  EXPECT_FALSE(fs::exists(h.tmp / "data" / "restart-requested"));
  EXPECT_EQ(bx_test::read_file(h.tmp / "data" / "crashes.txt"), std::to_string(h.now));
}

TEST(Supervisor, StaleMarkerIsClearedBeforeTheFirstStart) {
  Harness h;
  auto o = h.options({"0"});
  bx_test::write_file(h.tmp / "data" / "restart-requested", "1");
  EXPECT_EQ(sv::supervise(o), 0);
  EXPECT_EQ(h.runs(), "1\n");
  EXPECT_TRUE(h.printed.empty());
}

TEST(Supervisor, DeathBySignalIsACrash) {
  Harness h;
  EXPECT_EQ(sv::supervise(h.options({"s", "0"})), 0);
  EXPECT_EQ(h.runs(), "1\n1\n");
  ASSERT_EQ(h.printed.size(), 1u);
  EXPECT_EQ(h.printed[0], "supervisor: the player stopped (signal: 11 (SIGSEGV)); starting it again in 2 s");
  EXPECT_TRUE(fs::exists(h.tmp / "data" / "crashes.txt"));
}

// How the player ended, and what the supervisor does then: a stop signal the
// player could not take yet (a session's end, a user's kill during its
// start) and a start beside a copy that would not let it run both end the
// supervisor, the latter with the player's code; other signals are crashes,
// and a restart marker still wins over every end.
TEST(Supervisor, AStopSignalOrARefusedStartEndsItAndACrashRestarts) {
  struct Case {
    std::vector<std::string> actions;
    int supervisor_code;
    const char* runs;
    const char* printed;  // its one line; empty: none
    bool crash_recorded;
  };
  const Case cases[] = {
      {{"kTERM", "0"}, 0, "1\n", "supervisor: the player was stopped (signal: 15 (SIGTERM)); stopping", false},
      {{"kINT", "0"}, 0, "1\n", "supervisor: the player was stopped (signal: 2 (SIGINT)); stopping", false},
      {{"kHUP", "0"}, 0, "1\n", "supervisor: the player was stopped (signal: 1 (SIGHUP)); stopping", false},
      {{"kABRT", "0"}, 0, "1\n1\n", "supervisor: the player stopped (signal: 6 (SIGABRT)); starting it again in 2 s",
       true},
      {{"kKILL", "0"}, 0, "1\n1\n", "supervisor: the player stopped (signal: 9 (SIGKILL)); starting it again in 2 s",
       true},
      {{"69", "0"}, sv::not_started_exit_code, "1\n",
       "supervisor: the player could not start beside another copy (exit code: 69); stopping", false},
      {{"m69", "0"}, 0, "1\n1\n", "", false},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string what = c.actions[0];
    EXPECT_EQ(sv::supervise(h.options(c.actions)), c.supervisor_code) << what;
    EXPECT_EQ(h.runs(), c.runs) << what;
    if (*c.printed == '\0') {
      EXPECT_TRUE(h.printed.empty()) << what;
    } else {
      ASSERT_EQ(h.printed.size(), 1u) << what;
      EXPECT_EQ(h.printed[0], c.printed) << what;
    }
    EXPECT_EQ(fs::exists(h.tmp / "data" / "crashes.txt"), c.crash_recorded) << what;
  }
}

TEST(Supervisor, AKilledPlayersRecordedGroupsEndBeforeTheNextStart) {
  // The group's leader still runs, or has ended while a process it started runs on.
  for (const char* action : {"g", "h"}) {
    Harness h;
    EXPECT_EQ(sv::supervise(h.options({action, "0"})), 0) << action;
    EXPECT_EQ(h.runs(), "1\n1\n") << action;
    const pid_t left = std::atoi(bx_test::read_file(h.tmp / "left").c_str());
    ASSERT_GT(left, 0) << action;
    EXPECT_TRUE(bx_player::testing::eventually([&] { return !bd_test::running(left); }))
        << action << ": the group the player left ran on";
    if (bd_test::running(left)) ::kill(left, SIGKILL);
    EXPECT_FALSE(fs::exists(h.tmp / "data" / "child-groups")) << action;
    ASSERT_EQ(h.printed.size(), 2u) << action;
    EXPECT_EQ(h.printed[0], "supervisor: ended 1 process group the player left running") << action;
    EXPECT_EQ(h.printed[1], "supervisor: the player stopped (signal: 9 (SIGKILL)); starting it again in 2 s") << action;
  }
}

TEST(Supervisor, RestartAfterCrashOff) {
  Harness h;
  h.restart_on = false;
  EXPECT_EQ(sv::supervise(h.options({"1", "0"})), 0);
  EXPECT_EQ(h.runs(), "1\n");
  ASSERT_EQ(h.printed.size(), 1u);
  EXPECT_EQ(h.printed[0], "supervisor: the player stopped (exit code: 1); restart after a crash is off");
  EXPECT_FALSE(fs::exists(h.tmp / "data" / "crashes.txt"));
}

TEST(Supervisor, CrashWithoutDataFolderEnds) {
  Harness h;
  auto o = h.options({"3", "0"});
  o.data_dir.reset();
  EXPECT_EQ(sv::supervise(o), 0);
  EXPECT_EQ(h.runs(), "1\n");
  EXPECT_TRUE(h.printed.empty());
}

TEST(Supervisor, FirstStartFailureLeavesThePlayerToThisProcess) {
  Harness h;
  auto o = h.options({});
  o.executable = h.tmp / "missing-program";
  EXPECT_EQ(sv::supervise(o), std::nullopt);
  ASSERT_EQ(h.printed.size(), 1u);
  EXPECT_EQ(h.printed[0], "supervisor: could not start the player: No such file or directory");
}

TEST(Supervisor, LaterStartFailureEndsTheSupervisor) {
  Harness h;
  // A program that removes itself and asks for a restart.
  const fs::path program = h.tmp / "player.sh";
  bx_test::write_file(program, "#!/bin/sh\nrm -f \"$0\"\nexit 75\n");
  fs::permissions(program, fs::perms::owner_all);
  auto o = h.options({});
  o.executable = program;
  o.arguments.clear();
  EXPECT_EQ(sv::supervise(o), 0);
  ASSERT_EQ(h.printed.size(), 1u);
  EXPECT_EQ(h.printed[0], "supervisor: could not start the player: No such file or directory");
}

TEST(Supervisor, CrashDelays) {
  bx_test::TempDir tmp;
  const fs::path log = tmp / "crashes.txt";
  const std::uint64_t t0 = 100'000'000;
  // Crashes one minute apart: the 4th within 10 minutes waits 60 s.
  EXPECT_EQ(sv::record_crash(log, t0), 2s);
  EXPECT_EQ(sv::record_crash(log, t0 + 60'000), 2s);
  EXPECT_EQ(sv::record_crash(log, t0 + 120'000), 2s);
  EXPECT_EQ(sv::record_crash(log, t0 + 180'000), 60s);
  // Three minutes apart from here: 7 in 30 minutes still 60 s, the 8th 600 s.
  EXPECT_EQ(sv::record_crash(log, t0 + 360'000), 60s);
  EXPECT_EQ(sv::record_crash(log, t0 + 540'000), 60s);
  EXPECT_EQ(sv::record_crash(log, t0 + 720'000), 60s);
  EXPECT_EQ(sv::record_crash(log, t0 + 900'000), 600s);
  // Long after: the old ones fall out.
  EXPECT_EQ(sv::record_crash(log, t0 + 5'000'000), 2s);
  EXPECT_EQ(bx_test::read_file(log), std::to_string(t0 + 5'000'000));
}

TEST(Supervisor, CrashLogReadingAndPruning) {
  bx_test::TempDir tmp;
  const fs::path log = tmp / "sub" / "crashes.txt";
  const std::uint64_t now = 50'000'000;
  bx_test::write_file(log, "abc\n\n +" + std::to_string(now - 5000) + " \r\n" + std::to_string(now + 1) +
                               "\n" + std::to_string(now - 1'800'000));
  EXPECT_EQ(sv::record_crash(log, now), 2s);
  EXPECT_EQ(bx_test::read_file(log), std::to_string(now - 5000) + "\n" + std::to_string(now));

  bx_test::TempDir tmp2;
  const fs::path log2 = tmp2 / "crashes.txt";
  for (int i = 0; i < 25; ++i) sv::record_crash(log2, now + i * 1000);
  std::string expected;
  for (int i = 5; i < 25; ++i) expected += (i > 5 ? "\n" : "") + std::to_string(now + i * 1000);
  EXPECT_EQ(bx_test::read_file(log2), expected);
}

TEST(Supervisor, UnwritableCrashLogStillAnswers) {
  bx_test::TempDir tmp;
  bx_test::write_file(tmp / "file", "x");
  EXPECT_EQ(sv::record_crash(tmp / "file" / "crashes.txt", 1'000'000), 2s);
}

TEST(Supervisor, StatusTexts) {
  struct Case {
    sv::ChildEnd end;
    const char* text;
  } cases[] = {
      {{false, 1}, "exit code: 1"},
      {{false, static_cast<int>(0xC0000005u)}, "exit code: 0xc0000005"},
      {{true, SIGSEGV}, "signal: 11 (SIGSEGV)"},
      {{true, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{true, 64}, "signal: 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::status_text(c.end), c.text);
}

TEST(Supervisor, ShouldSuperviseAndDataFolder) {
  ::unsetenv("BX_SUPERVISED");
  ::unsetenv("BX_NO_SUPERVISOR");
  EXPECT_TRUE(sv::should_supervise());
  ::setenv("BX_NO_SUPERVISOR", "", 1);
  EXPECT_FALSE(sv::should_supervise());
  ::unsetenv("BX_NO_SUPERVISOR");
  ::setenv("BX_SUPERVISED", "", 1);
  EXPECT_FALSE(sv::should_supervise());
  ::unsetenv("BX_SUPERVISED");

  bx_test::TempDir tmp;
  ::setenv("BX_DATA_DIR", (tmp / "d").c_str(), 1);
  EXPECT_EQ(sv::data_dir(), tmp / "d");
  EXPECT_FALSE(sv::take_restart_marker(sv::data_dir()));
  EXPECT_TRUE(sv::request_restart());
  EXPECT_EQ(bx_test::read_file(tmp / "d" / "restart-requested"), "1");
  EXPECT_TRUE(sv::take_restart_marker(sv::data_dir()));
  EXPECT_FALSE(fs::exists(tmp / "d" / "restart-requested"));
  ::unsetenv("BX_DATA_DIR");
  EXPECT_FALSE(sv::take_restart_marker(std::nullopt));
}

// Runs a supervisor in a process of its own whose player writes its process id
// and then sleeps; answers the supervisor's and the player's ids.
struct Forked {
  pid_t supervisor = -1;
  pid_t player = -1;
};

Forked fork_supervisor(const fs::path& dir) {
  const fs::path pid_file = dir / "player.pid";
  Forked f;
  f.supervisor = ::fork();
  if (f.supervisor == 0) {
    sv::Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30", "sh", pid_file.string()};
    o.data_dir = dir;
    o.now_ms = [] { return std::uint64_t{1}; };
    o.sleep = [](std::chrono::seconds) {};
    o.print = [](bx_player::log::Level, const std::string&) {};
    o.restart_after_crash = [](const fs::path&) { return true; };
    ::_exit(sv::supervise(o).value_or(1));
  }
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  f.player = std::atoi(bx_test::read_file(pid_file).c_str());
  return f;
}

// Waits at most 5 s for a child of this process; answers its wait status.
std::optional<int> wait_for(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(Supervisor, StopSignalsReachThePlayer) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    bx_test::TempDir tmp;
    Forked f = fork_supervisor(tmp.path());
    ASSERT_GT(f.player, 0);
    ::kill(f.supervisor, sig);
    auto status = wait_for(f.supervisor);
    ASSERT_TRUE(status) << "the supervisor did not end after signal " << sig;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The player was reaped by its supervisor: it no longer exists.
    EXPECT_NE(::kill(f.player, 0), 0);
    // Asked to stop is no crash.
    EXPECT_FALSE(fs::exists(tmp / "crashes.txt"));
  }
}

TEST(Supervisor, PlayerDiesWithItsSupervisor) {
  // Orphans come to this process, so the player's end can be read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  bx_test::TempDir tmp;
  Forked f = fork_supervisor(tmp.path());
  ASSERT_GT(f.player, 0);
  ::kill(f.supervisor, SIGKILL);
  ASSERT_TRUE(wait_for(f.supervisor));
  auto status = wait_for(f.player);
  ASSERT_TRUE(status) << "the player outlived its supervisor";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
