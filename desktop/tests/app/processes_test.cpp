// Programs started in process groups of their own: the whole group ends with
// its folder, the leader dies with the process that started it (whichever of
// its threads asked), and the supervisor's reading of the record ends only
// processes shown to be the player's, the ones whose command line names the
// group's folder; never another program's that a stale record names.
#include "brastelline_desktop/platform/processes.hpp"

#include <fcntl.h>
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
    // The record names the group, its leader's start and its folder.
    EXPECT_EQ(bx_test::read_file(dir / "record"),
              std::to_string(*leader) + " " + stat_start(*leader) + " " + (dir / "profile").string() + "\n")
        << c.name;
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

// A program that names its own folder on its command line, as the browser
// names its profile: "sleep" shown as "--user-data-dir=<folder>".
pr::GroupStart naming(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return {{"bash", "-c", "exec -a \"$0\" sleep 300", "--user-data-dir=" + folder.string()}, folder};
}

TEST(ChildGroups, TheSupervisorEndsTheRecordedGroupsThatAreStillThem) {
  bx_test::TempDir dir;
  auto kept = pr::start_group(naming(dir / "kept"));
  auto stale = pr::start_group(naming(dir / "stale"));
  auto unnamed = pr::start_group({{"sleep", "300"}, {}});
  ASSERT_TRUE(kept && stale && unnamed);
  ASSERT_TRUE(eventually([&] { return bd_test::command_line(*stale).starts_with("--user-data-dir="); }));
  const pid_t gone = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  // The record as a player left it, with lines that must change nothing.
  const std::string record =
      std::to_string(*stale) + " " + stat_start(*stale) + " " + (dir / "stale").string() + "\n" +
      std::to_string(*kept) + " " + std::to_string(std::stoull(stat_start(*kept)) + 1) + " " + (dir / "kept").string() +
      "\n" + std::to_string(*unnamed) + " " + stat_start(*unnamed) + "\n" + std::to_string(gone) + " 5\n" +
      "not a line\n" + std::to_string(::getpgrp()) + " " + stat_start(::getpgrp()) + "\n" +
      std::to_string(::getpid()) + " " + stat_start(::getpid()) + "\n" + "1 1\n";
  bx_test::write_file(dir / "record", record);
  EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 1u);
  EXPECT_TRUE(eventually([&] { return ended(*stale); })) << "the recorded group runs on";
  // A number whose process started at another time is another process now.
  EXPECT_FALSE(ended(*kept));
  // A line without the group's folder (as an older player wrote it) proves nothing.
  EXPECT_FALSE(ended(*unnamed));
  EXPECT_FALSE(fs::exists(dir / "record"));
  EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 0u);
  pr::end_group(*kept, 0ms);
  pr::end_group(*stale, 0ms);
  pr::end_group(*unnamed, 0ms);
  EXPECT_TRUE(pr::running_groups().empty());
}

// A program that is not this process's: started by a process that ends once
// the leader's start has been read here (so it descends from none of this
// process's), leading a session and so a process group of its own, with
// members that write their numbers to `member_file`. `script` runs as
// "sh -c" with that file as $1.
struct Stranger {
  pid_t leader = -1;
  std::string started;  // the leader's start, as the system keeps it
  pid_t member = -1;    // the first number in the file
};

Stranger start_stranger(const std::string& script, const fs::path& member_file) {
  int report[2], go[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return {};
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t leader = ::fork();
    if (leader == 0) {
      ::setsid();
      ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", member_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(report[1], &leader, sizeof leader);
    // Until the leader's start is read: it cannot be collected before.
    ::close(go[1]);
    char byte;
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  Stranger s;
  if (::read(report[0], &s.leader, sizeof s.leader) != static_cast<ssize_t>(sizeof s.leader)) s.leader = -1;
  ::close(report[0]);
  if (s.leader > 0) s.started = stat_start(s.leader);
  ::close(go[1]);
  ::waitpid(middle, nullptr, 0);
  if (s.leader > 0 && eventually([&] { return std::atoi(bx_test::read_file(member_file).c_str()) > 0; }))
    s.member = std::atoi(bx_test::read_file(member_file).c_str());
  return s;
}

TEST(ChildGroups, ARecordAloneEndsNothingOfAnotherProgram) {
  struct Case {
    const char* name;
    const char* script;
    bool leader_lives;
    // The folder the record names: none, one of this user's that the program
    // does not name, or a folder open to everyone that it names.
    enum { none, private_unnamed, open_named } folder;
  };
  const Case cases[] = {
      {"its leader alive, its true start written", "sleep 300 & echo $! > \"$1\"; wait", true, Case::none},
      {"its leader alive, a folder of this user's written", "sleep 300 & echo $! > \"$1\"; wait", true,
       Case::private_unnamed},
      {"its leader gone while a member lives", "sleep 300 & echo $! > \"$1\"", false, Case::none},
      {"its leader alive naming a folder open to all, that folder written",
       "sleep 300 & echo $! > \"$1\"; exec sh -c \"sleep 300; :\" /tmp", true, Case::open_named},
  };
  for (const auto& c : cases) {
    bx_test::TempDir dir;
    fs::create_directories(dir / "profile");
    fs::permissions(dir / "profile", fs::perms::owner_all);
    const Stranger other = start_stranger(c.script, dir / "member");
    ASSERT_GT(other.leader, 0) << c.name;
    ASSERT_GT(other.member, 0) << c.name;
    if (!c.leader_lives) ASSERT_TRUE(eventually([&] { return !bd_test::running(other.leader); })) << c.name;
    // The leader's true start.
    std::string line = std::to_string(other.leader) + " " + other.started;
    if (c.folder == Case::private_unnamed) line += " " + (dir / "profile").string();
    if (c.folder == Case::open_named) line += " /tmp";
    bx_test::write_file(dir / "record", line + "\n");

    EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 0u) << c.name;
    EXPECT_FALSE(fs::exists(dir / "record")) << c.name;
    EXPECT_TRUE(bd_test::running(other.member)) << c.name << ": another program's process was ended";
    if (c.leader_lives) EXPECT_TRUE(bd_test::running(other.leader)) << c.name << ": another program's leader was ended";
    ::kill(-other.leader, SIGKILL);
  }
}

TEST(ChildGroups, TheProcessesThatNameTheGroupsFolderEnd) {
  // A killed player's browser: its processes are no one's children here (the
  // system gave them to another parent), and each names the browser's profile
  // on its command line: as an argument of its own, or (as the browser's
  // helpers write theirs again) inside one text of arguments joined by spaces.
  struct Case {
    const char* name;
    const char* script;  // $1: where it writes its members' numbers; $2: the profile
  };
  const Case cases[] = {
      {"their leader gone",
       "(exec -a \"--user-data-dir=$2\" sleep 300) & echo $! > \"$1\"; "
       "(exec -a \"chromium --type=renderer --user-data-dir=$2 --lang=en-US\" sleep 301) & echo $! >> \"$1\"; "
       "sleep 300 & echo $! >> \"$1\""},
      {"their leader alive",
       "(exec -a \"--user-data-dir=$2\" sleep 300) & echo $! > \"$1\"; "
       "(exec -a \"chromium --type=renderer --user-data-dir=$2 --lang=en-US\" sleep 301) & echo $! >> \"$1\"; "
       "sleep 300 & echo $! >> \"$1\"; exec -a \"--user-data-dir=$2\" sleep 300"},
  };
  for (const auto& c : cases) {
    const bool leader_gone = std::string(c.name) == "their leader gone";
    bx_test::TempDir dir;
    const fs::path profile = dir / "bx-page-1-abcdef";
    fs::create_directories(profile);
    fs::permissions(profile, fs::perms::owner_all);
    // bash for "exec -a"; the profile as $2 after the members' file.
    const std::string script = std::string("exec bash -c '") + c.script + "' bash \"$1\" '" + profile.string() + "'";
    const Stranger browser = start_stranger(script, dir / "members");
    ASSERT_GT(browser.leader, 0) << c.name;
    std::vector<pid_t> members;
    ASSERT_TRUE(eventually([&] {
      std::istringstream in(bx_test::read_file(dir / "members"));
      members.clear();
      for (pid_t pid; in >> pid;) members.push_back(pid);
      return members.size() == 3;
    })) << c.name;
    // The leader's start as the player wrote it.
    if (leader_gone) ASSERT_TRUE(eventually([&] { return !bd_test::running(browser.leader); })) << c.name;
    bx_test::write_file(dir / "record",
                        std::to_string(browser.leader) + " " + browser.started + " " + profile.string() + "\n");

    EXPECT_EQ(pr::end_recorded_groups(dir / "record"), 1u) << c.name;
    EXPECT_TRUE(eventually([&] { return !bd_test::running(members[0]) && !bd_test::running(members[1]); }))
        << c.name << ": a process that names the profile runs on";
    EXPECT_TRUE(eventually([&] { return !bd_test::running(browser.leader); })) << c.name;
    // A process of the group that names nothing of the player's is not shown to be its.
    EXPECT_TRUE(bd_test::running(members[2])) << c.name;
    ::kill(-browser.leader, SIGKILL);
  }
}

}  // namespace
