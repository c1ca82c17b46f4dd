// The admission of remote input, refreshed on every apply: capabilities and
// MAC pairs for the wall, the leader for the endpoint, streams closed when
// this screen does not lead or the admitted keys change, pointers cancelled
// when the leader changes.

#include <gtest/gtest.h>

#include "sensors/sensor_mode/fixture.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

// Runs sensor mode's apply against recording fakes and reads back what it handed to the wall, the
// endpoint, playback and remote input. The tests put keys without a sender block into the store
// and, where it matters, set the wall's group, role and leader before applying. The fakes append
// one entry per call, so a vector's size tells how often something was handed over and back()
// shows the latest run.
local_sensors::SensorKey receiving(std::string sensor_id, std::vector<std::string> stages) {
  std::vector<local_sensors::SenderTarget> none;
  auto key = sensing_key(std::move(sensor_id), "receiver", none);
  key.input->sender.reset();
  for (auto& stage : stages) key.input->targets.push_back(local_sensors::TargetSenses{stage, {"hands"}});
  key.group = local_sensors::GroupKey{"wall-1", "gkid", "Z3JvdXA="};
  return key;
}

struct AdmissionFixture : ::testing::Test {
  testing::FakeCloud cloud;
  bx_test::TempDir dir;
  SensingRuntime s{cloud, dir.path()};
};

TEST_F(AdmissionFixture, ASoloScreenInAGroupClosesItsStreamsOnEveryRun) {
  s.sensors->hold(sensing_keys({receiving("pad-1", {"lobby"})}));
  s.sensors->port = 47772;
  s.rt->follower_http_port = 47771;
  s.wall->group = "wall-1";
  s.wall->role = "solo";
  s.mode->apply(*s.rt);
  s.mode->apply(*s.rt);
  // One 4409 per apply: nothing changed between the two runs, so the close follows from being in a
  // group without leading, not from a transition.
  EXPECT_EQ(s.sensors->closed_all, (std::vector<std::uint16_t>{4409, 4409}));
  ASSERT_EQ(s.sensors->views.size(), 2u);
  EXPECT_TRUE(s.sensors->views[1].wall);
  EXPECT_FALSE(s.sensors->views[1].leads);
  ASSERT_FALSE(s.wall->caps.empty());
  // Each port gets its prefix: follower_http_port 47771 gives "http:47771" and the endpoint's port
  // 47772 gives "input:47772".
  EXPECT_EQ(s.wall->caps.back(), (std::vector<std::string>{"http:47771", "input:47772"}));
  EXPECT_EQ(s.wall->pairs.back(), (std::vector<std::pair<std::string, std::string>>{{"gkid", "Z3JvdXA="}}))
      << "in a group the group key signs";
}

TEST_F(AdmissionFixture, TheLeaderIsLookedUpUnlessItIsThisScreen) {
  s.sensors->hold(sensing_keys({receiving("pad-1", {"lobby"})}));
  s.wall->group = "wall-1";
  s.wall->peers["dev-9"] = "http://10.0.0.9:47771";
  s.wall->role = "follower";
  s.wall->leader = "dev-9";
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.sensors->views.back().leader, "http://10.0.0.9:47771");
  s.wall->role = "leader";
  // sense-1 is this runtime's own device id, so there is no peer address to hand over.
  s.wall->leader = "sense-1";
  s.mode->apply(*s.rt);
  EXPECT_TRUE(s.sensors->views.back().leads);
  EXPECT_FALSE(s.sensors->views.back().leader);
  EXPECT_EQ(s.sensors->closed_all.size(), 1u) << "a leader keeps its streams";
  // Without a group: no wall, whatever the role says; the key itself signs.
  s.wall->group.reset();
  // Role and leader still say that this screen leads. With the group gone, the signing pair falls
  // back from the group's gkid to the sensor key's own kid and secret.
  s.mode->apply(*s.rt);
  EXPECT_FALSE(s.sensors->views.back().wall);
  EXPECT_EQ(s.wall->pairs.back(), (std::vector<std::pair<std::string, std::string>>{{"kid-pad-1", "c2Vuc29yLXNlY3JldA=="}}));
}

TEST_F(AdmissionFixture, TheMapsGoToTheEndpointOnlyWhenTheSummaryChanges) {
  s.sensors->hold(sensing_keys({receiving("pad-1", {"lobby"}), receiving("pad-2", {"bar", "hall"})}));
  s.mode->apply(*s.rt);
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.sensors->kid_maps.size(), 1u);
  EXPECT_EQ(s.sensors->views.size(), 2u) << "the wall facts go every run";
  EXPECT_EQ(s.remote->token_refreshes, 2) << "the tokens are refreshed every run";
  EXPECT_EQ(s.playback->presence_applies, 1);
  EXPECT_EQ(s.sensors->kid_maps[0], (std::map<std::string, std::string>{{"pad-1", "kid-pad-1"}, {"pad-2", "kid-pad-2"}}));
  EXPECT_EQ(s.sensors->target_maps[0]["pad-2"], (std::vector<std::string>{"bar", "hall"}));
  // The same sensors in another order: handed over again.
  s.sensors->hold(sensing_keys({receiving("pad-2", {"bar", "hall"}), receiving("pad-1", {"lobby"})}));
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.sensors->kid_maps.size(), 2u);
  // A std::map sorts by sensor id, so the reordered list gives an equal map. The second handover
  // therefore comes from a comparison that heeds the order of the sensors.
  EXPECT_EQ(s.sensors->kid_maps[1], s.sensors->kid_maps[0]);
}

TEST_F(AdmissionFixture, LeavingAGroupCancelsTheRemotePointersOnce) {
  s.sensors->hold(sensing_keys({receiving("pad-1", {"lobby"})}));
  s.wall->group = "wall-1";
  s.wall->role = "leader";
  s.wall->leader = "sense-1";
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.remote->cancels, 1) << "the first leader";
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.remote->cancels, 1);
  // Losing the group counts as a change of leader although the wall's leader field stays set: one
  // cancel for gaining sense-1, one for losing it, and none for the repeated apply.
  s.wall->group.reset();
  s.mode->apply(*s.rt);
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.remote->cancels, 2);
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
