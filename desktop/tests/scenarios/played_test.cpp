// What played: at the end of each pass the renderer page tells the runtime
// which placements it played, the program posts the played report to the
// service, and the service's answer starts the fetches that keep the screen
// current: the programme of the session now playing again, or, for a
// programme of the stage's own, the manifest and the data.

#include <algorithm>
#include <functional>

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
using bx_player::testing::Recorded;

// The placement rolls of a programme: one placement that shows two items in its pass.
Json lobby_rolls() {
  return Json::array({Json{{"placement_id", "pl-lobby"}, {"pass", 7}, {"now", Json::array({Json{{"ref", "ad-1"}}, Json{{"ref", "ad-2"}}})}}});
}
const Json lobby_passes = Json::array({Json{{"pass", 7}, {"placement_id", "pl-lobby"}, {"refs", {"ad-1", "ad-2"}}}});

// The requests the service received after the first played report, in order
// of arrival; none before that report came.
std::optional<std::vector<Recorded>> after_first_played(const FakeCloud& cloud) {
  auto all = cloud.requests();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].method == "POST" && all[i].path == "/api/player/played")
      return std::vector<Recorded>(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
  return std::nullopt;
}

// How many requests after the first played report `where` accepts.
std::size_t count_after_first_played(const FakeCloud& cloud, const std::function<bool(const Recorded&)>& where) {
  auto later = after_first_played(cloud).value_or(std::vector<Recorded>{});
  return static_cast<std::size_t>(std::count_if(later.begin(), later.end(), where));
}

// For a failure message: the requests after the first played report.
std::string requests_after_first_played(const FakeCloud& cloud) {
  std::string out = "\nafter the first played report:";
  for (const auto& r : after_first_played(cloud).value_or(std::vector<Recorded>{}))
    if (r.path != "/e2e/report") out += "\n  " + r.method + " " + r.target + (r.path == "/api/player/sync" ? " " + r.body.substr(0, 200) : "");
  return out + "\n";
}

// Whether a request asks the service for the stage's manifest or data: its
// own route, or the combined sync request with that question in "have".
bool asks_for(const Recorded& r, const std::string& what) {
  if (r.method == "GET" && r.path == "/api/player/" + what) return true;
  if (r.method != "POST" || r.path != "/api/player/sync") return false;
  const Json body = r.json();
  return body.is_object() && body.contains("have") && body["have"].is_object() &&
         body["have"].contains(what + "_version");
}

TEST(PlayedScenario, APlayedSessionProgrammeAsksForTheSessionsProgrammeAgain) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  service.serve("keynote.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 80, 220})));
  service.set_manifest(bd_test::session_manifest("s1", Json::array(), "keynote"));
  const std::string picture = cloud.base_url() + "/files/keynote.png";
  Json programme = bd_test::programme_of({Shot{"a-keynote", "image", 2000}});
  programme["urls"]["a-keynote"] = picture;
  // The session's status object, as the service hands it with the session's programme.
  programme["session"] = Json{{"session", {{"_id", "keynote"}, {"story_id", "st-keynote"}, {"title", "Keynote"}}}};
  programme["rolls"] = lobby_rolls();
  service.serve_programme("session", "keynote", programme);

  ProgramRun run({.name = "played-session"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for_report(service, "ended", 120s, [](const auto& e) {
    return e.count("key") && e.at("key").starts_with("session:keynote:");
  })) << "the session's programme did not play a whole pass" << story();

  auto played = run.wait_for_request(cloud, "/api/player/played", 30s);
  ASSERT_TRUE(played) << "no played report reached the service" << story();
  EXPECT_EQ(played->method, "POST");
  EXPECT_EQ(played->json(), (Json{{"passes", lobby_passes}, {"story_id", "st-keynote"}})) << played->body;

  // Each answer names the session now playing: its programme is asked for
  // again after each pass. Without played reports it is asked for only when
  // the selection is made again, after an answer with the manifest or the
  // data (the manifest is polled every 10 s while no realtime channel is up):
  // at most once for each such question.
  EXPECT_TRUE(run.wait_for([&] {
    const auto programmes = count_after_first_played(cloud, [](const Recorded& r) {
      return r.path == "/api/player/program" && r.param("kind") == "session" && r.param("id") == "keynote";
    });
    const auto questions = count_after_first_played(
        cloud, [](const Recorded& r) { return asks_for(r, "manifest") || asks_for(r, "data"); });
    return programmes >= questions + 3;
  }, 60s)) << "the session's programme was not asked for again after the played reports"
           << requests_after_first_played(cloud) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

TEST(PlayedScenario, APlayedProgrammeOfTheStageAsksForTheManifestAndTheData) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 140, 30})));
  Json manifest = bd_test::stage_manifest("p1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
                                          {Shot{"a-img", "image", 2000}});
  manifest["programs"][0]["program"]["rolls"] = lobby_rolls();
  service.set_manifest(manifest);

  ProgramRun run({.name = "played-stage"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for_report(service, "ended", 120s)) << "the programme did not play a whole pass" << story();

  auto played = run.wait_for_request(cloud, "/api/player/played", 30s);
  ASSERT_TRUE(played) << "no played report reached the service" << story();
  // The programme's own story; no session.
  EXPECT_EQ(played->json(), (Json{{"passes", lobby_passes}, {"story_id", "s-show"}})) << played->body;

  // Each answer without a session asks for the manifest and the data again
  // (in one sync request, or on their own routes). Without played reports the
  // data is asked for once a minute: at most once in the 50 s waited here.
  EXPECT_TRUE(run.wait_for([&] {
    return count_after_first_played(cloud, [](const Recorded& r) { return asks_for(r, "data"); }) >= 3;
  }, 50s)) << "the data was not asked for again after the played reports" << requests_after_first_played(cloud)
           << story();
  EXPECT_GE(count_after_first_played(cloud, [](const Recorded& r) { return asks_for(r, "manifest"); }), 3u)
      << requests_after_first_played(cloud);
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
