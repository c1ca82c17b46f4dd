// The player start task, the bundle watch, the delayed jobs and the managed
// child, against the fake cloud and the headless platform.

#include "brastelline_desktop/process/lifecycle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "brastelline_desktop/host/player.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "support/shell_fixture.hpp"

namespace bd = brastelline_desktop;
namespace b = bx_player::bundle;
namespace rt = bx_player::runtime;
using namespace std::chrono_literals;

namespace {

// Waits at most 30 s for a condition (generous: a loaded machine runs the tasks late).
template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(PlayerStartTask, WaitsForABundleThenStarts) {
  bd_test::ShellFixture f;
  f.pair();
  bd::start_player_task(f.app, f.shared);
  // No bundle: the waiting page shows.
  ASSERT_TRUE(eventually([&] { return f.player_address().ends_with("/host/waiting.html"); })) << f.player_address();
  EXPECT_TRUE(f.shared->start_task_running);
  EXPECT_EQ(f.boot_count(), 0u);
  // The service offers a renderer: the task downloads, promotes and starts it.
  f.serve_bundles(std::string("r7"));
  ASSERT_TRUE(eventually([&] { return f.boot_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return !f.shared->start_task_running; }));
  EXPECT_EQ(f.shared->start_bundle(), bd::BundleState::Renderer);
  EXPECT_NE(f.player_address().find("/renderer/index.html?v="), std::string::npos) << f.player_address();
  EXPECT_TRUE(f.logs.recorder().contains("Renderer r7 is live"));
}

TEST(PlayerStartTask, CurrentRendererStartsWithoutWaiting) {
  bd_test::ShellFixture f;
  f.pair();
  ASSERT_FALSE(b::stage(f.shared->bundle_dir, b::BundleKind::Renderer,
                        b::BundleFile{"r1", "u", bx_player::api::sha256_hex("r1"), {}, {}}, "r1"));
  ASSERT_TRUE(b::promote(f.shared->bundle_dir, b::BundleKind::Renderer));
  ASSERT_FALSE(b::stage(f.shared->bundle_dir, b::BundleKind::Renderer,
                        b::BundleFile{"r2", "u", bx_player::api::sha256_hex("r2"), {}, {}}, "r2"));
  bd::player_start_task(f.app, f.shared);
  // No bundle check before the start; the pending one was promoted.
  EXPECT_EQ(f.cloud.count("/api/player/bundle"), 0u);
  EXPECT_EQ(f.boot_count(), 1u);
  EXPECT_EQ(b::current_path(f.shared->bundle_dir, b::BundleKind::Renderer)->second.version, "r2");
  EXPECT_TRUE(f.platform->calls("navigate").empty() ||
              f.platform->calls("navigate").back().detail.dump().find("waiting") == std::string::npos);
}

TEST(PlayerStartTask, PlayerBundleAloneStartsLegacyAndTheWatchSwitches) {
  bd_test::ShellFixture f;
  f.pair();
  f.serve_bundles(std::nullopt, std::string("p1"));
  bd::player_start_task(f.app, f.shared);
  EXPECT_EQ(f.shared->start_bundle(), bd::BundleState::Legacy);
  EXPECT_EQ(f.boot_count(), 0u);
  EXPECT_NE(f.player_address().find("/player/index.html?v="), std::string::npos) << f.player_address();
  // Later a renderer is offered: the watch promotes it and starts the renderer.
  f.serve_bundles(std::string("r1"), std::string("p1"));
  bd::bundle_watch_turn(f.app, f.shared);
  EXPECT_EQ(f.shared->start_bundle(), bd::BundleState::Renderer);
  EXPECT_EQ(f.boot_count(), 1u);
  EXPECT_NE(f.player_address().find("/renderer/index.html?v="), std::string::npos) << f.player_address();
}

TEST(PlayerStartTask, UnpairedWhileWaitingEnds) {
  bd_test::ShellFixture f;
  f.pair();
  bd::start_player_task(f.app, f.shared);
  ASSERT_TRUE(eventually([&] { return f.player_address().ends_with("/host/waiting.html"); }));
  (void)f.shared->store->unpair();
  ASSERT_TRUE(eventually([&] { return !f.shared->start_task_running; }));
  EXPECT_EQ(f.boot_count(), 0u);
}

TEST(PlayerStartTask, OneTaskAtATime) {
  bd_test::ShellFixture f;
  f.pair();
  bd::start_player_task(f.app, f.shared);
  bd::start_player_task(f.app, f.shared);
  ASSERT_TRUE(eventually([&] { return f.cloud.count("/api/player/bundle") >= 3; }));
  (void)f.shared->store->unpair();
  ASSERT_TRUE(eventually([&] { return !f.shared->start_task_running; }));
  f.shared->join_tasks();
  // One waiting page was opened: a second task would have opened another.
  EXPECT_EQ(f.platform->calls("create_window").size(), 1u);
}

TEST(BundleWatch, UnpairedDoesNothing) {
  bd_test::ShellFixture f;
  f.pair(false);
  bd::bundle_watch_turn(f.app, f.shared);
  EXPECT_EQ(f.cloud.count("/api/player/bundle"), 0u);
}

TEST(DelayedJobs, UnpairAndRestartThePlayer) {
  bd_test::ShellFixture f;
  f.pair();
  ASSERT_FALSE(b::stage(f.shared->bundle_dir, b::BundleKind::Renderer,
                        b::BundleFile{"r1", "u", bx_player::api::sha256_hex("r1"), {}, {}}, "r1"));
  bd::player_start_task(f.app, f.shared);
  ASSERT_EQ(f.boot_count(), 1u);

  bd::delayed_restart_player(f.app, f.shared);
  ASSERT_TRUE(eventually([&] { return f.boot_count() == 2; }));
  // The first runtime was told its views are ready when the player window was made, then stopped.
  auto first = f.events(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rt::ViewsReady>(first.at(0)));
  ASSERT_TRUE(std::holds_alternative<rt::Stop>(first.at(1)));

  bd::delayed_unpair(f.app, f.shared);
  f.platform->drain();
  EXPECT_FALSE(bd::is_paired(f.shared->store->config()));
  EXPECT_EQ(f.shared->start_bundle(), bd::BundleState::Idle);
  EXPECT_FALSE(f.shared->player_events);
  EXPECT_FALSE(f.platform->window_exists("player"));
  EXPECT_TRUE(f.platform->window_exists("setup"));
  ASSERT_TRUE(std::holds_alternative<rt::Stop>(f.events(1).at(0)));
}

TEST(DelayedJobs, SupervisedRestartWritesTheMarkerAndExitsWith75) {
  bd_test::ShellFixture f;
  ::setenv("BX_DATA_DIR", f.tmp.path().c_str(), 1);
  ::setenv("BX_SUPERVISED", "1", 1);
  bd::restart_later(f.app, f.shared);
  ::unsetenv("BX_SUPERVISED");
  ::unsetenv("BX_DATA_DIR");
  EXPECT_EQ(f.platform->exit_code(), 75);
  EXPECT_EQ(bx_test::read_file(f.tmp / "restart-requested"), "1");
}

TEST(DelayedJobs, SupervisedRestartWithoutMarkerEndsAt75) {
  // In a process of its own: it ends that process.
  bx_test::TempDir tmp;
  bx_test::write_file(tmp / "file", "x");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("BX_DATA_DIR", (tmp / "file" / "sub").c_str(), 1);
    ::setenv("BX_SUPERVISED", "1", 1);
    auto shared = std::make_shared<bd::Shared>();
    shared->timing.restart_delay = 0ms;
    bd::restart_later(std::make_shared<bd::platform::HeadlessPlatform>(), shared);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 75);
}

TEST(DelayedJobs, UnsupervisedRestartStartsTheProgramAgain) {
  // In a process of its own, which the program started again replaces: this
  // test program, told to run no test, ends at once with 0.
  bx_test::TempDir tmp;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("BX_SUPERVISED");
    ::setenv("BX_DATA_DIR", tmp.path().c_str(), 1);
    bd::set_process_arguments({"lifecycle-tests", "--gtest_filter=-*"});
    auto shared = std::make_shared<bd::Shared>();
    shared->timing.restart_delay = 0ms;
    bd::restart_later(std::make_shared<bd::platform::HeadlessPlatform>(), shared);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "restart-requested"));
}

// A restart that comes due once a quit was asked (its 4 s ending during the
// quit's held end) gives way: supervised or not, it writes no marker, asks
// for no end with 75 and replaces nothing; the log says so. A quit that comes
// during its wait ends the wait at once.
TEST(DelayedJobs, ARestartDueDuringAQuitGivesWay) {
  for (const bool supervised : {true, false}) {
    SCOPED_TRACE(supervised ? "supervised" : "alone");
    bd_test::ShellFixture f;
    f.shared->timing.restart_delay = 60s;
    ::setenv("BX_DATA_DIR", f.tmp.path().c_str(), 1);
    if (supervised) ::setenv("BX_SUPERVISED", "1", 1);
    bd::set_process_arguments({"lifecycle-tests", "--gtest_filter=-*"});
    bd::spawn_restart_later(f.app, f.shared);
    // The quit: asked, then the end's mark.
    f.shared->quit_asked = true;
    f.shared->quitting.set();
    EXPECT_TRUE(f.shared->delayed.wait(10s)) << "the restart did not leave its wait at the quit";
    ::unsetenv("BX_SUPERVISED");
    ::unsetenv("BX_DATA_DIR");
    EXPECT_EQ(f.platform->exit_code(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(f.tmp / "restart-requested"));
    EXPECT_TRUE(f.logs.recorder().contains("restart: the program is quitting; the restart gives way"));
  }
}

// An unpair or a move whose delayed step waits as the program ends: the
// unpair forgets the pairing at once (the record saved), and no window
// changes; the move's restart of the player starts nothing.
TEST(DelayedJobs, AtTheProgramsEndTheUnpairIsSavedAtOnceAndNoPlayerStarts) {
  bd_test::ShellFixture f;
  f.pair();
  ASSERT_TRUE(f.shared->store->save_config());
  f.shared->timing.delayed_step = 60s;
  ASSERT_FALSE(b::stage(f.shared->bundle_dir, b::BundleKind::Renderer,
                        b::BundleFile{"r1", "u", bx_player::api::sha256_hex("r1"), {}, {}}, "r1"));
  bd::player_start_task(f.app, f.shared);
  ASSERT_EQ(f.boot_count(), 1u);
  f.shared->delayed.spawn([&] { bd::delayed_restart_player(f.app, f.shared); });
  f.shared->delayed.spawn([&] { bd::delayed_unpair(f.app, f.shared); });
  f.shared->quitting.set();
  ASSERT_TRUE(f.shared->delayed.wait(10s)) << "the delayed steps did not leave their wait at the end";
  f.platform->drain();
  EXPECT_FALSE(bd::is_paired(bx_player::store::DeviceStore::load_or_create(f.tmp.path())->config()))
      << "the pairing record on the disk still holds the key";
  EXPECT_EQ(f.boot_count(), 1u) << "a player started at the program's end";
  EXPECT_TRUE(f.platform->window_exists("player")) << "windows changed at the program's end";
  EXPECT_FALSE(f.platform->window_exists("setup"));
}

TEST(ManagedChild, StopKillsAndEmptiesTheSlot) {
  bd::ChildSlot slot;
  bd::stop_child(slot);  // empty: nothing
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  slot.pid = pid;
  bd::stop_child(slot);
  EXPECT_FALSE(slot.pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
