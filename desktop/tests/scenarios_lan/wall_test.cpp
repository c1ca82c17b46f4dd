// A wall of two screens at a venue: two programs, each in a network
// namespace of its own on one bridged venue network, paired as the wall's
// cells 0,0 and 1,0 of a stage whose manifest makes them a 2x1 wall synced
// over the LAN. They find each other, agree on one leader, both play, and
// tell the service so in their heartbeats.

#include <memory>

#include "support/fake_cloud.hpp"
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

// The wall: the service's stage as a 2x1 grid, synced over the venue network.
struct Wall {
  VenueLan lan{2};
  std::unique_ptr<bd_test::PlayerService> service;
  std::unique_ptr<ProgramRun> left, right;

  // Why it cannot run here; none when it can.
  std::optional<std::string> unavailable() {
    if (auto why = ProgramRun::unavailable()) return why;
    if (lan.problem()) return lan.problem();
    return std::nullopt;
  }
  void start(const std::string& clip) {
    service = std::make_unique<bd_test::PlayerService>(lan.cloud());
    service->serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
    service->serve("clip.mp4", clip);
    service->play("w1",
                  Json::array({service->asset("k-img", "a-img", "img.png", "image/png"),
                               service->asset("k-vid", "a-vid", "clip.mp4", "video/mp4")}),
                  {Shot{"a-img", "image", 2500}, Shot{"a-vid", "video", 6000}},
                  Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}, {"wall", {{"cols", 2}, {"rows", 1}}}}},
                       {"sync", {{"group", "scenario-wall"}, {"transports", {"lan"}}}}});
    left = std::make_unique<ProgramRun>(lan.options(1, "wall-left"));
    right = std::make_unique<ProgramRun>(lan.options(2, "wall-right"));
    left->pair(lan.cloud().base_url(), "wall-left", "0,0", "bxd.wall-left.secret");
    right->pair(lan.cloud().base_url(), "wall-right", "1,0", "bxd.wall-right.secret");
    ASSERT_TRUE(left->start()) << left->problem();
    ASSERT_TRUE(right->start()) << right->problem();
  }
  std::string story() {
    return left->story(&lan.cloud(), service.get()) + "\n----\n" + right->story();
  }
  // The newest "sync" member of a screen's heartbeats (null before one came).
  Json sync_of(const std::string& device) {
    auto reports = bd_test::heartbeat_reports(lan.cloud(), device);
    return reports.empty() ? Json(nullptr) : reports.back().value("sync", Json(nullptr));
  }
  // The loads of the screen whose load reports name this cell.
  std::vector<bd_test::PageReport> loads_of(const std::string& cell) {
    std::vector<bd_test::PageReport> out;
    for (auto& load : service->reports("load"))
      if (load["cell"] == cell) out.push_back(load);
    return out;
  }
};

TEST(WallScenario, TwoScreensFindEachOtherAgreeOnALeaderAndPlay) {
  Wall wall;
  if (auto why = wall.unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir tmp;
  const auto clip = bd_test::make_test_video(tmp.path());
  if (!clip) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";
  wall.start(*clip);
  if (::testing::Test::HasFatalFailure()) return;

  // Both screens play the stage's programme, each as its own cell.
  ASSERT_TRUE(wall.left->wait_for([&] { return !wall.loads_of("0,0").empty() && !wall.loads_of("1,0").empty(); }, 180s))
      << "the two screens did not both load the programme" << wall.story();
  // They found each other over the venue network and agree on one leader.
  Json left, right;
  ASSERT_TRUE(wall.left->wait_for([&] {
    left = wall.sync_of("wall-left");
    right = wall.sync_of("wall-right");
    return left.is_object() && right.is_object() && left["peers"] == 1 && right["peers"] == 1 &&
           left["leader"].is_string() && left["leader"] == right["leader"];
  }, 120s)) << "no common leader in the heartbeats: " << left.dump() << " " << right.dump() << wall.story();
  const std::string leader = left["leader"];
  EXPECT_TRUE(leader == "wall-left" || leader == "wall-right") << leader;
  EXPECT_EQ((leader == "wall-left" ? left : right)["role"], "leader");
  EXPECT_EQ((leader == "wall-left" ? right : left)["role"], "follower");
  EXPECT_EQ(left["group"], "scenario-wall");
  EXPECT_EQ(left["transports"]["lan"], "up");
  EXPECT_EQ(right["transports"]["lan"], "up");
  // Each screen shows the programme.
  EXPECT_TRUE(wall.left->wait_for_screen([](const Screen& s) { return s.colours() > 8; }, 60s)) << wall.story();
  EXPECT_TRUE(wall.right->wait_for_screen([](const Screen& s) { return s.colours() > 8; }, 60s)) << wall.story();
  wall.left->screenshot("playing");
  wall.right->screenshot("playing");
  EXPECT_TRUE(wall.left->stop_cleanly()) << wall.story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << wall.story();
}

// On a wall one panel plays the sound of the shared content (the grid's 0,0
// when the layout names none); the others are silent.
TEST(WallScenario, OnlyTheAudioPanelPlaysSound) {
  Wall wall;
  if (auto why = wall.unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir tmp;
  const auto clip = bd_test::make_test_video(tmp.path());
  if (!clip) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";
  wall.start(*clip);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wall.left->wait_for([&] { return !wall.loads_of("0,0").empty() && !wall.loads_of("1,0").empty(); }, 180s))
      << "the two screens did not both load the programme" << wall.story();
  for (auto& load : wall.loads_of("0,0")) EXPECT_EQ(load["audio"], "true");
  for (auto& load : wall.loads_of("1,0")) EXPECT_EQ(load["audio"], "false");
  EXPECT_TRUE(wall.left->stop_cleanly()) << wall.story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << wall.story();
}

}  // namespace
