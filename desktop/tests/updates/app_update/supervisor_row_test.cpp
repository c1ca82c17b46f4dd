// After an update the real supervisor starts the player from the release that
// "current" now names (a stand-in program that writes a marker), first asking
// to start the new release's supervisor in its place.

#include <thread>

#include "brastelline_desktop/updates/release_tree.hpp"
#include "brastelline_desktop/process/supervisor.hpp"
#include "release_fixture.hpp"
#include "support/eventually.hpp"

using namespace release_test;
namespace sv = bd::supervisor;

TEST(SupervisorAfterUpdate, ExitCode75StartsTheNewRelease) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  ::unsetenv("BX_UPDATE_URL");
  const fs::path marker = f.tmp / "marker.txt";
  const fs::path go = f.tmp / "go";
  // The running release waits for the update, then asks for a restart.
  const fs::path old_program = f.root / "versions" / "0.4.18" / "bin" / "brastelline_desktop";
  write_mode(old_program,
             "#!/bin/sh\necho \"0.4.18 $BX_SUPERVISED\" >> '" + marker.string() + "'\n"
             "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\nexit 75\n",
             fs::perms(0755));
  // The new release writes its marker and quits.
  const auto p = f.package("0.5.0", std::nullopt,
                           "#!/bin/sh\necho \"0.5.0 $BX_SUPERVISED\" >> '" + marker.string() + "'\nexit 0\n");
  f.publish("0.5.0", p, f.sign(p));

  sv::Options o;
  o.install_tree = bd::release_tree::find(old_program);
  ASSERT_TRUE(o.install_tree);
  o.executable = bd::release_tree::current_program(f.root);
  o.data_dir = f.tmp / "data";
  o.now_ms = [] { return std::uint64_t{1}; };
  o.sleep = [](std::chrono::seconds) {};
  std::vector<std::string> printed;
  o.print = [&](bx_player::log::Level, const std::string& line) { printed.push_back(line); };
  o.restart_after_crash = [](const fs::path&) { return true; };
  std::vector<fs::path> reexecs;
  o.reexec = [&](const fs::path& program) { reexecs.push_back(program); };

  std::optional<int> ended;
  std::thread supervisor([&] { ended = sv::supervise(o); });
  EXPECT_TRUE(bx_player::testing::eventually([&] { return bx_test::read_file(marker) == "0.4.18 1\n"; },
                                             std::chrono::seconds(30)));
  auto installed = bd::updater::run_update(f.reg);
  EXPECT_TRUE(installed && *installed == std::optional<std::string>("0.5.0"));
  bx_test::write_file(go, "1");
  supervisor.join();
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(bx_test::read_file(marker), "0.4.18 1\n0.5.0 1\n");
  ASSERT_EQ(reexecs.size(), 1u);
  EXPECT_EQ(reexecs[0], f.root / "current" / "bin" / "brastelline_desktop");
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], "supervisor: the player was updated; starting " + reexecs[0].string());
}
