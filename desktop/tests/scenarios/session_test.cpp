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
  // The asset list is empty, so the picture's address can reach the player only through the
  // programme's own "urls".
  service.set_manifest(bd_test::session_manifest("s1", Json::array(), "keynote"));
  const std::string picture = cloud.base_url() + "/files/keynote.png";
  Json programme = bd_test::programme_of({Shot{"a-keynote", "image", 3000}});
  // The shot names its media by key, and this entry gives that key an address. The frame check
  // below compares against the same string, so both must keep using it.
  programme["urls"]["a-keynote"] = picture;
  programme["session"] = Json{{"_id", "keynote"}, {"title", "Keynote"}};
  service.serve_programme("session", "keynote", programme);

  ProgramRun run({.name = "session"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  // Built afresh at each use; a streamed message is evaluated only when its check fails.
  auto story = [&] { return run.story(&cloud, &service); };
  // A report may lack "src", and at() throws on a missing key, hence count() first.
  ASSERT_TRUE(run.wait_for_report(service, "frame", 120s, [&](const auto& f) { return f.count("src") && f.at("src") == picture; }))
      << "the session's programme did not play" << story();
  // A frame has already played by now, so the programme's request lies in the past and one second
  // is enough.
  EXPECT_TRUE(run.wait_for_request(cloud, "/api/player/program", 1s, [](const auto& r) {
    return r.param("kind") == "session" && r.param("id") == "keynote";
  })) << story();
  EXPECT_TRUE(run.wait_for_report(service, "load", 1s, [](const auto& l) {
    // The closing colon matters: without it a session "keynote2" would match too.
    return l.count("key") && l.at("key").starts_with("session:keynote:");
  }))
      << story();
  // The session's media address is asked for too.
  EXPECT_TRUE(run.wait_for_request(cloud, "/api/player/session-media", 60s,
                                   [](const auto& r) { return r.param("session_id") == "keynote"; }))
      << story();
  // The picture has 320 x 180 = 57,600 pixels, so even unscaled it passes the 50,000 mark if
  // nearly all of it shows.
  EXPECT_TRUE(run.wait_for_screen([&](const Screen& s) { return s.count(blue) > 50'000; }, 30s)) << story();
  run.screenshot("keynote");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
