// A screen whose link the service revokes in the same combined answer that
// brings the stage a new manifest: the screen stops playing its stage, the
// new manifest is neither played nor fetched nor stored, and the next start
// of the program has nothing of the stage to play from its cache.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

// The "manifest_version" of the manifest the program keeps for its next start; empty when none is kept.
std::string kept_manifest(const ProgramRun& run) {
  const fs::path docs = bx_player::store::docs_dir(run.data_dir(), std::string("bxd.scenario-1.secret"));
  auto doc = bx_player::store::DocStore(docs).read_doc("manifest");
  return doc && doc->is_object() ? doc->value("manifest_version", std::string("?")) : std::string();
}

// Reports of that kind sent at or after `since` (Unix ms).
std::size_t reports_since(const bd_test::PlayerService& service, const std::string& what, std::int64_t since) {
  std::size_t n = 0;
  for (const auto& r : service.reports(what))
    if (bd_test::number_of(r, "at") >= since) ++n;
  return n;
}

TEST(RevokedScenario, ARevokingAnswerWithANewManifestStopsTheStageAndKeepsNothing) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  const bd_test::Colour red{200, 40, 90};
  const bd_test::Colour green{40, 200, 90};
  service.serve("red.png", bd_test::png_bytes(Screen::filled(320, 180, red)));
  service.serve("green.png", bd_test::png_bytes(Screen::filled(320, 180, green)));
  service.play("m1", Json::array({service.asset("k-red", "a-img", "red.png", "image/png")}), {Shot{"a-img"}});
  // What the revoking answer brings along: a manifest that plays another picture.
  const Json m2 = bd_test::stage_manifest(
      "m2", Json::array({service.asset("k-green", "a-green", "green.png", "image/png")}), {Shot{"a-green"}});

  // Once armed, the next combined request that carries a heartbeat is
  // answered "revoked", with the new manifest and data beside it; from then
  // on the service refuses the screen.
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> revoked_at{0};
  cloud.route("POST", "/api/player/sync", [&](const Recorded& req) {
    const Json body = req.json();
    std::int64_t none = 0;
    if (armed && body.is_object() && body.contains("heartbeat") &&
        revoked_at.compare_exchange_strong(none, bd_test::unix_ms())) {
      cloud.revoke();
      return Reply::json(Json{{"server_now", bd_test::unix_ms()},
                              {"heartbeat", {{"revoked", true}}},
                              {"manifest", m2},
                              {"data", {{"data_version", "d2"}}}});
    }
    return cloud.default_reply(req);
  });

  ProgramRun run({.name = "revoked"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for_report(service, "frame", 180s, [](const auto& f) {
    return f.count("src") && f.at("src") == "http://bx-asset.localhost/a/k-red";
  })) << "the screen did not play its picture from the cache" << story();
  ASSERT_TRUE(run.wait_for([&] { return kept_manifest(run) == "m1"; }, 60s))
      << "the stage's manifest was not kept for the next start" << story();

  armed = true;
  ASSERT_TRUE(run.wait_for([&] { return revoked_at.load() != 0; }, 120s))
      << "no heartbeat came to be answered as revoked" << story();
  const std::int64_t revoked = revoked_at.load();
  // For a while after the answer, what is kept for the next start and what the screen shows.
  std::set<std::string> kept;
  bool green_shown = false;
  for (const auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    kept.insert(kept_manifest(run));
    if (auto screen = run.screen(); screen && screen->count(green) > 0) green_shown = true;
    std::this_thread::sleep_for(50ms);
  }
  run.screenshot("revoked");
  EXPECT_FALSE(kept.count("m2")) << "the new manifest was stored" << story();
  EXPECT_FALSE(green_shown) << "the new manifest's picture was shown" << story();
  EXPECT_TRUE(run.log().find("revoked: Revoked.") != std::string::npos) << "the screen did not take the revocation"
                                                                           << story();
  EXPECT_GT(reports_since(service, "unload", revoked), 0u) << "the renderer page was not told to stop" << story();
  EXPECT_EQ(reports_since(service, "load", revoked), 0u) << "a programme was loaded after the revocation" << story();
  std::int64_t unloaded = revoked;
  for (const auto& r : service.reports("unload")) unloaded = std::max(unloaded, bd_test::number_of(r, "at"));
  EXPECT_EQ(reports_since(service, "frame", unloaded + 1), 0u) << "a picture played after the revocation" << story();
  EXPECT_EQ(cloud.count("/files/green.png"), 0u) << "the new manifest's picture was fetched" << story();
  EXPECT_EQ(kept_manifest(run), "") << "the stage's manifest is still kept for the next start" << story();
  const auto screen = run.screen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->count(red), 0u) << "the stage's picture is still shown" << story();
  EXPECT_EQ(screen->count(green), 0u);
  ASSERT_TRUE(run.stop_cleanly()) << story();

  // Started again while still revoked: nothing of the stage plays from the cache.
  const std::int64_t restarted = bd_test::unix_ms();
  ASSERT_TRUE(run.start()) << run.problem();
  ASSERT_TRUE(run.wait_for([&] { return reports_since(service, "hello", restarted) > 0; }, 120s))
      << "the renderer page of the second start did not say hello" << story();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(reports_since(service, "load", restarted), 0u) << "the second start played the stage" << story();
  EXPECT_EQ(reports_since(service, "frame", restarted), 0u) << story();
  EXPECT_EQ(kept_manifest(run), "");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
