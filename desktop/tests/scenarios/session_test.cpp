// A live session on the stage: the manifest's schedule puts the service's
// session "keynote" on the screen; the program fetches the session's
// programme and its media from the service and plays it.

#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

TEST(SessionScenario, TheScheduledSessionsProgrammePlays) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  const bd_test::Colour blue{40, 80, 220};
  service.serve("keynote.png", bd_test::png_bytes(Screen::filled(320, 180, blue)));
  service.set_manifest(bd_test::session_manifest("s1", Json::array(), "keynote"));
  const std::string picture = cloud.base_url() + "/files/keynote.png";
  Json programme = bd_test::programme_of({Shot{"a-keynote", "image", 3000}});
  programme["urls"]["a-keynote"] = picture;
  programme["session"] = Json{{"_id", "keynote"}, {"title", "Keynote"}};
  service.serve_programme("session", "keynote", programme);

  ProgramRun run({.name = "session"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  auto shown = [&] {
    for (auto& frame : service.reports("frame"))
      if (frame["src"] == picture) return true;
    return false;
  };
  ASSERT_TRUE(run.wait_for(shown, 120s)) << "the session's programme did not play" << story();
  bool asked = false;
  for (const auto& r : cloud.requests("/api/player/program"))
    asked = asked || (r.param("kind") == "session" && r.param("id") == "keynote");
  EXPECT_TRUE(asked) << story();
  bool loaded = false;
  for (auto& load : service.reports("load")) loaded = loaded || load["key"].starts_with("session:keynote:");
  EXPECT_TRUE(loaded) << story();
  // The session's media address is asked for too.
  EXPECT_TRUE(run.wait_for([&] {
    for (const auto& r : cloud.requests("/api/player/session-media"))
      if (r.param("session_id") == "keynote") return true;
    return false;
  }, 60s)) << story();
  EXPECT_TRUE(run.wait_for_screen([&](const Screen& s) { return s.count(blue) > 50'000; }, 30s)) << story();
  run.screenshot("keynote");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
