// A stage laid out in zones: the manifest's one arrangement splits the screen
// in two zones side by side, each playing a programme of its own (a red
// picture on the left, a green one on the right). Each zone's renderer plays
// its picture from the cache, and the screen shows both, each in its half.

#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Region;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

TEST(ZonesScenario, TwoZonesEachPlayTheirOwnProgrammeInTheirHalf) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  const bd_test::Colour red{220, 30, 30}, green{30, 200, 60};
  service.serve("left.png", bd_test::png_bytes(Screen::filled(320, 360, red)));
  service.serve("right.png", bd_test::png_bytes(Screen::filled(320, 360, green)));
  service.set_manifest(bd_test::zones_manifest(
      "z1",
      Json::array({service.asset("k-left", "a-left", "left.png", "image/png"),
                   service.asset("k-right", "a-right", "right.png", "image/png")}),
      {bd_test::ZonePlan{"left", 0, 0, 960, 1080, {Shot{"a-left"}}},
       bd_test::ZonePlan{"right", 960, 0, 960, 1080, {Shot{"a-right"}}}}));

  ProgramRun run({.name = "zones"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  // Each zone's renderer shows its own picture from the cache.
  auto zone_shows = [&](const std::string& zone, const std::string& key) {
    for (auto& frame : service.reports("frame"))
      if (frame["zone"] == zone && frame["src"] == "http://bx-asset.localhost/a/" + key) return true;
    return false;
  };
  ASSERT_TRUE(run.wait_for([&] { return zone_shows("left", "k-left") && zone_shows("right", "k-right"); }, 180s))
      << "the two zones did not each play their programme" << story();
  // On the screen (1280x800, the 1920x1080 canvas fitted in it): red on the
  // left half, green on the right, neither on the other side.
  const Region left{0, 0, 640, 800}, right{640, 0, 640, 800};
  EXPECT_TRUE(run.wait_for_screen([&](const Screen& s) {
    return s.count(red, left) > 20'000 && s.count(green, right) > 20'000 && s.count(red, right) == 0 &&
           s.count(green, left) == 0;
  }, 60s)) << story();
  run.screenshot("two-zones");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
