// A playing screen whose renderer page POSTs a large JSON body to a host of
// the venue that its stage lists (plain http, in a namespace of the venue
// network): the engine's preflight and the body reach the host whole, and the
// host's answer reaches the page.

#include <memory>

#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::Json;

TEST(VenuePostScenario, APagesLargeJsonPostReachesAListedVenueHostWhole) {
  VenueLan lan{2};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  auto venue = bd_test::cors_venue_host(lan.lab().name(2), lan.lab().address(2));
  ASSERT_TRUE(venue) << "the venue host did not listen";

  bd_test::PlayerService service(lan.cloud());
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 160, 90})));
  const std::string readings = venue->base_url() + "/readings";
  const std::size_t size = 216 * 1024;
  Json manifest = bd_test::stage_manifest("p1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
                                          {Shot{"a-img"}});
  manifest["stage"]["sources"] = Json::array({venue->base_url() + "/"});
  manifest["programs"][0]["program"]["posts"] =
      Json::array({Json{{"url", readings}, {"bytes", size}, {"type", "application/json"}}});
  service.set_manifest(manifest);

  ProgramRun screen(lan.options(1, "venue-post"));
  screen.pair(lan.cloud().base_url(), "venue-post");
  ASSERT_TRUE(screen.start()) << screen.problem();
  auto story = [&] { return screen.story(&lan.cloud(), &service); };

  auto posted = screen.wait_for_report(service, "posted", 180s,
                                       [&](const bd_test::PageReport& r) { return r.count("src") && r.at("src") == readings; });
  ASSERT_TRUE(posted) << "the page's POST did not end" << story();
  EXPECT_EQ(posted->at("code"), "200") << story();
  EXPECT_EQ(posted->count("w") ? posted->at("w") : "", "got POST " + std::to_string(size)) << story();

  // The host had the engine's preflight, then the body whole.
  const auto asked = venue->requests("/readings");
  ASSERT_GE(asked.size(), 2u) << story();
  EXPECT_EQ(asked[0].method, "OPTIONS");
  EXPECT_EQ(asked[0].header("access-control-request-method"), "POST");
  EXPECT_EQ(asked.back().method, "POST");
  EXPECT_EQ(asked.back().header("content-type"), "application/json");
  EXPECT_TRUE(asked.back().body == bd_test::numbered_lines(size))
      << "the host got " << asked.back().body.size() << " other bytes" << story();
  EXPECT_TRUE(screen.stop_cleanly()) << story();
}

}  // namespace
