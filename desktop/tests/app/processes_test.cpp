// Programs started in process groups of their own: the whole group ends with
// its folder, the leader dies with the process that started it (whichever of
// its threads asked), and the supervisor's reading of the record ends only the
// groups that are still the ones recorded.
#include "brastelline_desktop/platform/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pr = brastelline_desktop::processes;
namespace fs = std::filesystem;
using bx_player::testing::eventually;
using namespace std::chrono_literals;

// Field 22 of /proc/<pid>/stat, read here on its own; "0" when no process has
// that number (the leader of this process's group may have ended before it).
std::string stat_start(pid_t pid) {
  const std::string stat = bx_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return "0";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// Whether the leader has ended; it is not collected.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(ChildGroups, TheWholeGroupEndsAndItsFolderGoes) {
  struct Case {
    const char* name;
    const char* script;  // $1: where the process it starts writes its number
  };
  const Case cases[] = {
      // The leader ends on SIGTERM; what it started ignores it.
      {"a child that ignores SIGTERM", "(trap '' TERM; exec sleep 300) & echo $! > \"$1\"; while :; do sleep 0.1; done"},
      // The leader ignores SIGTERM, and so does what it starts.
      {"a leader that ignores SIGTERM", "trap '' TERM; sleep 300 & echo $! > \"$1\"; while :; do sleep 0.1; done"},
  };
  for (const auto& c : cases) {
    bx_test::TempDir dir;
    pr::record_groups_in(dir / "record");
    fs::create_directories(dir / "profile" / "Default");
    pr::GroupStart start;
    start.args = {"sh", "-c", c.script, "sh", (dir / "child").string()};
    start.own_folder = dir / "profile";
    auto leader = pr::start_group(start);
    ASSERT_TRUE(leader) << leader.error();
    ASSERT_TRUE(eventually([&] { return std::atoi(bx_test::read_file(dir / "child").c_str()) > 0; })) << c.name;
    const pid_t child = std::atoi(bx_test::read_file(dir / "child").c_str());
    EXPECT_EQ(::getpgid(*leader), *leader) << c.name;
    EXPECT_EQ(::getpgid(child), *leader) << c.name;
    EXPECT_EQ(pr::running_groups(), std::vector<pid_t>{*leader}) << c.name;
    // The record names the group and its leader's start.
    EXPECT_EQ(bx_test::read_file(dir / "record"), std::to_string(*leader) + " " + stat_start(*leader) + "\n") << c.name;
    EXPECT_EQ(pr::start_time(*leader), std::stoull(stat_start(*leader))) << c.name;

    pr::end_group(*leader, 300ms);
    errno = 0;
    EXPECT_EQ(::waitpid(*leader, nullptr, WNOHANG), -1) << c.name << ": the leader was not collected";
    EXPECT_EQ(errno, ECHILD) << c.name;
    EXPECT_TRUE(eventually([&] { return !bd_test::running(child); })) << c.name << ": its child outlived the group";
    EXPECT_TRUE(bd_test::group_members(*leader).empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "profile")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "record")) << c.name;  // no group runs
    EXPECT_TRUE(pr::running_groups().empty()) << c.name;
    pr::record_groups_in({});
  }
  EXPECT_FALSE(pr::start_group({{"no-such-program-here"}, {}}));
}

TEST(ChildGroups, TheLeaderDiesWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t player = ::fork();
  if (player == 0) {
    // A stand-in of the player, which starts the program from a thread that ends at once.
    pid_t leader = -1;
    std::thread([&] {
      auto started = pr::start_group({{"sleep", "300"}, {}});
      leader = started ? *started : -1;
    }).join();
    (void)!::write(report[1], &leader, sizeof leader);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t leader = -1;
  ASSERT_EQ(::read(report[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
  ::close(report[0]);
  ASSERT_GT(leader, 0);
  // The thread that started it has ended: the program runs on.
  EXPECT_FALSE(eventually([&] { return !bd_test::running(leader); }, 500ms));
  ::kill(player, SIGKILL);
  ::waitpid(player, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !bd_test::running(leader); })) << "the program outlived its player";
  if (bd_test::running(leader)) ::kill(leader, SIGKILL);
}

TEST(ChildGroups, TheSupervisorEndsTheRecordedGroupsThatAreStillThem) {
  bx_test::TempDir dir;
  auto kept = pr::start_group({{"sleep", "300"}, {}});
  auto stale = pr::start_group({{"sleep", "300"}, {}});
  ASSERT_TRUE(kept && stale);
  const pid_t gone = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  // The record as a player left it, with lines that must change nothing.
  const std::string record = std::to_string(*stale) + " " + stat_start(*stale) + "\n" +
                             std::to_string(*kept) + " " + std::to_string(std::stoull(stat_start(*kept)) + 1) + "\n" +
                             std::to_string(gone) + " 5\n" +
                             "not a line\n" +
                             std::to_string(::getpgrp()) + " " + stat_start(::getpgrp()) + "\n" +
                             std::to_string(::getpid()) + " " + stat_start(::getpid()) + "\n" + "1 1\n";
  bx_test::write_file(dir / "record", record);
  EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 1u);
  EXPECT_TRUE(eventually([&] { return ended(*stale); })) << "the recorded group runs on";
  // A number whose process started at another time is another process now.
  EXPECT_FALSE(ended(*kept));
  EXPECT_FALSE(fs::exists(dir / "record"));
  EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 0u);
  pr::end_group(*kept, 0ms);
  pr::end_group(*stale, 0ms);
  EXPECT_TRUE(pr::running_groups().empty());
}

}  // namespace
