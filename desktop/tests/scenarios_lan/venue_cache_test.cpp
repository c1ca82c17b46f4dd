// A picture on a media box of the venue that the stage lists among its
// sources: the screen keeps it in its cache and shows it from there, and goes
// on showing it when the service and the media box are gone, also after a
// restart.

#include <filesystem>
#include <memory>

#include "bx_player/api/http.hpp"
#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

TEST(VenueCacheScenario, AListedVenueHostsPictureIsCachedAndShownWithoutTheServiceOrTheHost) {
  VenueLan lan{2};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();

  // The media box: another host of the venue network.
  const bd_test::Colour orange{240, 130, 20};
  const std::string picture = bd_test::png_bytes(Screen::filled(320, 180, orange));
  std::unique_ptr<FakeCloud> box;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lan.lab().name(2), [&] {
    box = std::make_unique<FakeCloud>(FakeCloud::Options{.address = lan.lab().address(2)});
  }));
  ASSERT_TRUE(box);
  struct DropInItsNamespace {
    const VenueLan& lan;
    std::unique_ptr<FakeCloud>& box;
    ~DropInItsNamespace() {
      bx_test::NetnsLab::run_in(lan.lab().name(2), [&] { box.reset(); });
    }
  } drop{lan, box};
  box->route("GET", "/media/menu.png", [picture](const Recorded&) { return Reply::text(200, picture, "image/png"); });

  bd_test::PlayerService service(lan.cloud());
  const std::string url = box->base_url() + "/media/menu.png";
  Json asset{{"key", "k-menu"},   {"asset_id", "a-menu"}, {"url", url}, {"bytes", picture.size()},
             {"sha256", bx_player::api::sha256_hex(picture)}, {"mime", "image/png"}};
  Json manifest = bd_test::stage_manifest("v1", Json::array({asset}), {Shot{"a-menu", "image", 3000}});
  manifest["stage"]["sources"] = Json::array({box->base_url() + "/media/"});
  service.set_manifest(manifest);

  ProgramRun screen(lan.options(1, "venue-cache"));
  screen.pair(lan.cloud().base_url(), "venue-cache");
  ASSERT_TRUE(screen.start()) << screen.problem();
  auto story = [&] { return screen.story(&lan.cloud(), &service); };
  const std::string cached = "http://bx-asset.localhost/a/k-menu";
  auto shown_from_cache = [&](std::int64_t since) {
    for (auto& frame : service.reports("frame"))
      if (frame["src"] == cached && bd_test::number_of(frame, "at") >= since) return true;
    return false;
  };
  auto on_screen = [&](const Screen& s) { return s.count(orange) > 50'000; };

  // The picture plays from the cache, and is there whole.
  ASSERT_TRUE(screen.wait_for([&] { return shown_from_cache(0); }, 180s))
      << "the media box's picture did not play from the cache" << story();
  EXPECT_TRUE(screen.wait_for_screen(on_screen, 30s)) << story();
  screen.screenshot("cached");
  const fs::path stored = screen.data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-menu");
  ASSERT_TRUE(fs::exists(stored)) << story();
  EXPECT_EQ(bx_test::read_file(stored), picture);
  EXPECT_NE(bx_test::read_file(screen.data_dir() / "cache-v1" / "index.json").find("\"k-menu\""), std::string::npos);
  std::size_t downloads = 0;
  for (const auto& get : box->requests("/media/menu.png"))
    if (get.header("user-agent") == std::string(bx_player::api::user_agent)) ++downloads;
  EXPECT_EQ(downloads, 1u) << story();
  // The service hears of the stored picture, and of no failed download.
  ASSERT_TRUE(screen.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(lan.cloud());
    return !reports.empty() && reports.back()["cache"]["assets"] == 1;
  }, 90s)) << "no heartbeat told of the stored picture" << story();
  const Json cache = bd_test::heartbeat_reports(lan.cloud()).back()["cache"];
  EXPECT_EQ(cache["verdict"], "ok") << cache.dump();
  EXPECT_TRUE(cache["last_error"].is_null()) << cache.dump();

  // The service and the media box go away: the screen shows the picture on.
  lan.cloud().set_outage(0);
  bx_test::NetnsLab::run_in(lan.lab().name(2), [&] { box.reset(); });
  const std::int64_t gone_at = bd_test::unix_ms();
  EXPECT_TRUE(screen.wait_for([&] { return shown_from_cache(gone_at + 2000); }, 60s))
      << "the picture stopped without the service and the media box" << story();
  EXPECT_TRUE(screen.wait_for_screen(on_screen, 10s)) << story();

  // And after a restart with neither of them there.
  ASSERT_TRUE(screen.stop_cleanly()) << story();
  // The display no longer shows it once the program has gone.
  EXPECT_TRUE(screen.wait_for([&] {
    auto s = screen.screen();
    return s && !on_screen(*s);
  }, 30s, true)) << story();
  const std::int64_t restart_at = bd_test::unix_ms();
  ASSERT_TRUE(screen.start()) << screen.problem();
  EXPECT_TRUE(screen.wait_for([&] { return shown_from_cache(restart_at); }, 120s))
      << "after a restart without the service and the media box, the cached picture did not play" << story();
  EXPECT_TRUE(screen.wait_for_screen(on_screen, 30s)) << story();
  screen.screenshot("offline");
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(screen.stop_cleanly()) << story();
}

}  // namespace
