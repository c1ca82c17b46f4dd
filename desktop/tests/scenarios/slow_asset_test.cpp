// A venue on a slow line: the programme's one picture is a 60 MB file that
// the service's file host sends at under 2 MB a second, whole each time (it
// serves no ranges), so one transfer takes over 30 s. It must arrive whole in
// the cache, in one transfer, and play from there.

#include <filesystem>

#include "bx_player/api/http.hpp"
#include "bx_player/api/urls.hpp"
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

TEST(SlowLineScenario, ALargeAssetOverASlowLineArrivesWholeAndPlays) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  const std::string big = bd_test::noise_png(5000, 4000);
  ASSERT_GT(big.size(), 60'000'000u);
  constexpr std::uint64_t rate = 1'900'000;  // bytes a second: the transfer takes over 31 s
  ASSERT_GT(big.size() / rate, 30u);

  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  service.serve("big.png", big, bd_test::Serving{.ranges = false, .rate = rate});
  service.play("m1", Json::array({service.asset("k-big", "a-big", "big.png", "image/png")}), {Shot{"a-big", "image", 3000}});

  ProgramRun run({.name = "slow-line"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };

  // The page shows the picture from the cache, whole (its full width decoded).
  auto shown_from_cache = [&] {
    for (auto& frame : service.reports("frame"))
      if (frame["src"].starts_with("http://bx-asset.localhost/a/") && frame["w"] == "5000") return true;
    return false;
  };
  ASSERT_TRUE(run.wait_for(shown_from_cache, 240s)) << "the large picture did not play from the cache" << story();
  run.screenshot("playing");

  // The cache's download (the page may fetch the file itself while it waits):
  // one transfer, whole, no second try, no range asked for.
  std::vector<bx_player::testing::Recorded> downloads;
  for (auto& get : cloud.requests("/files/big.png"))
    if (get.header("user-agent") == std::string(bx_player::api::user_agent)) downloads.push_back(get);
  ASSERT_EQ(downloads.size(), 1u) << story();
  EXPECT_FALSE(downloads[0].header("range"));
  const fs::path stored = run.data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-big");
  EXPECT_EQ(fs::file_size(stored), big.size());
  EXPECT_EQ(bx_player::api::sha256_hex(bx_test::read_file(stored)), bx_player::api::sha256_hex(big));
  EXPECT_TRUE(service.reports("image_error").empty()) << story();

  // The service hears of the stored picture, and of no failed download.
  ASSERT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud);
    return !reports.empty() && reports.back()["cache"]["assets"] == 1;
  }, 90s)) << "no heartbeat told of the stored picture" << story();
  const Json cache = bd_test::heartbeat_reports(cloud).back()["cache"];
  EXPECT_EQ(cache["used_bytes"], big.size());
  EXPECT_TRUE(cache["last_error"].is_null()) << cache.dump();
  for (const auto& report : bd_test::heartbeat_reports(cloud))
    for (const auto& error : report["errors"])
      EXPECT_FALSE(error.value("message", "").starts_with("a-big: ")) << error.dump();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
