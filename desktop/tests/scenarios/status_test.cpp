// What the service learns of a playing screen from its heartbeats: the
// status snapshot as the service receives it, with the members that tell who
// the screen is, what it plays, its cache, its renderer, its settings, its
// network, its printers and the commands it carried out.

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/private_cupsd.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

TEST(StatusScenario, TheHeartbeatCarriesTheStatusSnapshot) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  std::string why_not;
  auto* cupsd = bx_test::PrivateCupsd::shared(why_not);  // the program finds it through CUPS_SERVER
  if (!cupsd) GTEST_SKIP() << "no private print scheduler: " << why_not;
  const std::string queue = "bx_scenario_status";
  ASSERT_TRUE(cupsd->add_queue(queue)) << "lpadmin did not add the test queue";

  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}});

  ProgramRun run({.name = "status"});
  run.pair(cloud.base_url(), "status-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << story();
  // A device command (a screenshot, uploaded to the service) whose outcome the snapshot keeps.
  commands.queue({Json{{"id", "status-shot"}, {"kind", "screenshot"}}});

  // A heartbeat sent once the programme plays from the cache.
  Json report;
  ASSERT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, "status-screen");
    if (reports.empty()) return false;
    report = reports.back();
    return report["playing"].value("manifest_version", Json(nullptr)) == "m1" && report["cache"]["assets"] == 1;
  }, 120s)) << "no heartbeat told of the playing programme" << story();
  EXPECT_EQ(report["app_version"], "0.4.18");
  EXPECT_EQ(report["platform"], "desktop-linux");
  EXPECT_EQ(report["bundle_version"], "e2e-1");
  EXPECT_EQ(report["render"]["bundle"], "e2e-1");
  EXPECT_EQ(report["render"]["ready"], true);
  EXPECT_TRUE(report["state"].is_string()) << report.dump();
  EXPECT_TRUE(report["cache"]["last_error"].is_null());

  // The members the snapshot adds to the report's base.
  for (const char* member : {"actions", "lan", "media", "perf", "settings", "rotation", "printers"})
    EXPECT_TRUE(report.contains(member)) << "the heartbeat has no \"" << member << "\": " << report.dump();
  EXPECT_NE(report.value("printers", Json(nullptr)).dump().find("\"id\":\"" + queue + "\""), std::string::npos)
      << report.dump();
  EXPECT_EQ(report["rotation"], 0);
  EXPECT_TRUE(report["settings"].contains("applied")) << report.dump();
  EXPECT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, "status-screen");
    return !reports.empty() && reports.back().value("actions", Json(nullptr)).dump().find("status-shot") != std::string::npos;
  }, 90s)) << "the command's outcome did not reach the heartbeat" << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
