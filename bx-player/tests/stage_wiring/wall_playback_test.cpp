// Stage playback and wall sync joined: what playback reports reaches the
// wall, the wall's switch and position reach playback, and a leader serves
// its manifest in force to its followers over the follower HTTP server.
#include "stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

struct WallAndPlayback : WiredStage {
  std::string leader_url;
  void SetUp() override {
    auto listening = cache_part->start_follower_http(*rt, 0);
    ASSERT_TRUE(listening.port) << listening.error.value_or("");
    leader_url = "http://127.0.0.1:" + std::to_string(*listening.port);
  }
  // What a follower takes from this screen's follower HTTP server.
  std::optional<Json> read_as_follower() {
    auto [tx, follower] = event_channel();
    lan_leader_task(rt->http, leader_url, tx);
    auto e = follower.try_take();
    if (!e) return std::nullopt;
    if (auto* m = std::get_if<LanManifest>(&*e)) return m->manifest;
    return std::nullopt;
  }
  std::string version_in_force() { return rt->stage.manifest ? manifest_version_of(*rt->stage.manifest) : "-"; }
};

TEST_F(WallAndPlayback, LeaderServesEachManifestItSwitchesToAndNothingOnceRevoked) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  EXPECT_EQ(role(), "leader");
  auto got = read_as_follower();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["manifest_version"], "m1");
  EXPECT_EQ((*got)["stage"]["_id"], "st");

  // A newer manifest is staged first; the follower still reads m1.
  Json m2 = stage_manifest("m2", "w");
  playback->apply_programmes(*rt, m2);
  EXPECT_EQ(version_in_force(), "m1");
  ASSERT_TRUE(playback->state.staged_manifest);
  EXPECT_EQ((*read_as_follower())["manifest_version"], "m1");

  // Its assets are all held: the wall commits it, and playback switches at the wall's instant.
  playback->staged_ready(*rt);
  ASSERT_TRUE(playback->state.pending_switch_at);
  EXPECT_EQ(playback->state.pending_switch_version, "m2");
  EXPECT_EQ(playback->state.cleared_versions, "m2");
  const std::int64_t at = *playback->state.pending_switch_at;
  ASSERT_GE(at, rt->server_now());
  if (at > rt->server_now()) {
    time->advance(at - rt->server_now() - 1);
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(version_in_force(), "m1");
    time->advance(1);
  }
  playback->refresh_manifest_assets(*rt);
  EXPECT_EQ(version_in_force(), "m2");
  EXPECT_EQ((*read_as_follower())["manifest_version"], "m2");

  // The link is revoked: the stage is forgotten and nothing is served.
  rt->link_state = "revoked";
  playback->forget_stage(*rt);
  EXPECT_FALSE(read_as_follower());
  // A manifest arriving afterwards is not published while revoked.
  playback->publish_manifest(*rt);
  EXPECT_FALSE(read_as_follower());
}

TEST_F(WallAndPlayback, SoloScreenServesNothing) {
  Json m1 = stage_manifest("m1");
  playback->apply_programmes(*rt, m1);
  EXPECT_EQ(role(), "solo");
  EXPECT_EQ(version_in_force(), "m1");
  EXPECT_FALSE(read_as_follower());
}

TEST_F(WallAndPlayback, CommitOfTheVersionInForceChangesNothing) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  wall->apply_sync_actions(*rt, {sync::action::Commit{"m1", rt->server_now() + 500}});
  EXPECT_FALSE(playback->state.pending_switch_at);
  EXPECT_FALSE(playback->state.cleared_versions);
}

TEST_F(WallAndPlayback, CommittedVersionsArrivingLaterAreTakenAtOnce) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  // The wall has moved on to m3 before this screen heard of it.
  playback->wall_commit(*rt, "m3", rt->server_now() - 10);
  Json m3 = stage_manifest("m3", "w");
  playback->apply_programmes(*rt, m3);
  EXPECT_EQ(version_in_force(), "m3");
  EXPECT_FALSE(playback->state.staged_manifest);
}

TEST_F(WallAndPlayback, PlayingPositionReachesTheWall) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p1";
  p.program = Json{{"shots", {{{"durationMs", 4000}}, {{"durationMs", 6000}}}}};
  p.epoch = rt->server_now() - 12500;
  rt->stage.playing = p;
  playback->shot_list_duration(*rt);
  // The wall ranks what plays by its epoch: m1 is known to it now.
  ASSERT_TRUE(wall->sync()->state());
  EXPECT_NE(wall->sync()->state()->rank.find("m1"), wall->sync()->state()->rank.end());
  EXPECT_TRUE(rt->report_due_at.has_value());
}

TEST_F(WallAndPlayback, SeekMovesTheStagesProgrammeOnly) {
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p1";
  p.program = Json{{"shots", {{{"durationMs", 10000}}}}};
  p.epoch = 5;
  rt->stage.playing = p;
  playback->state.last_play = Json{{"type", "play"}, {"epoch", 5}};
  const std::int64_t now = rt->server_now();
  playback->wall_seek(*rt, 4000);
  EXPECT_EQ(rt->stage.playing.epoch, now - 4000);
  EXPECT_EQ((*playback->state.last_play)["epoch"], now - 4000);
  auto positions = sent("position");
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0]["program_key"], "p1");
  EXPECT_EQ(positions[0]["position_ms"], 4000);
  EXPECT_EQ(positions[0]["at"], now);
  EXPECT_EQ(positions[0]["offset_ms"], 0);
  EXPECT_EQ(positions[0]["v"], 1);

  // A session's content keeps its own time; an idle card has nothing to move.
  rt->stage.playing.session = Json{{"session", {{"_id", "s1"}}}};
  playback->wall_seek(*rt, 1000);
  EXPECT_EQ(rt->stage.playing.epoch, now - 4000);
  rt->stage.playing = Playing::idle_card();
  playback->wall_seek(*rt, 1000);
  EXPECT_EQ(sent("position").size(), 1u);
}

TEST_F(WallAndPlayback, ManifestInForceIsTheProgrammeList) {
  EXPECT_FALSE(playback->manifest_in_force(*rt));
  Json m1 = stage_manifest("m1");
  playback->apply_programmes(*rt, m1);
  auto in_force = playback->manifest_in_force(*rt);
  ASSERT_TRUE(in_force);
  EXPECT_EQ((*in_force)["manifest_version"], "m1");
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
