// Stage playback and wall sync joined: what playback reports reaches the
// wall, the wall's switch and position reach playback, and a leader serves
// its manifest in force to its followers over the follower HTTP server.
#include "audience/stage_wiring/fixture.hpp"
#include "bx_player/base/log.hpp"

#include <cctype>
#include <ostream>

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

TEST_F(WallAndPlayback, RoleChangesPublishAndWithdrawTheManifest) {
  Json m1 = stage_manifest("m1");
  playback->apply_programmes(*rt, m1);
  EXPECT_FALSE(read_as_follower());
  // The wall makes this screen its leader: the manifest in force is served.
  wall->apply_sync_actions(*rt, {sync::action::Role{"leader", "dev-1"}});
  auto got = read_as_follower();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["manifest_version"], "m1");
  // A follower serves nothing.
  wall->apply_sync_actions(*rt, {sync::action::Role{"follower", "dev-0"}});
  EXPECT_FALSE(read_as_follower());
  // Nor does a leader whose link was revoked.
  rt->link_state = "revoked";
  wall->apply_sync_actions(*rt, {sync::action::Role{"leader", "dev-1"}});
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

TEST_F(WallAndPlayback, ABootScreenWaitingForTheWallTakesTheCommitsInstant) {
  struct Case {
    const char* name;
    bool shared;
    std::optional<std::int64_t> at;
    bool finished;
    std::int64_t commit_at;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"waiting, 10380", true, std::nullopt, false, 10380, 10500},
      {"waiting, 10381", true, std::nullopt, false, 10381, 11000},
      {"start already chosen", true, 4000, false, 10380, 4000},
      {"boot screen over", true, std::nullopt, true, 10380, std::nullopt},
      {"no shared start", false, std::nullopt, false, 10380, std::nullopt},
  };
  for (const auto& c : cases) {
    BootProgress bp;
    bp.shared_start = c.shared;
    bp.at = c.at;
    bp.finished = c.finished;
    rt->boot_progress = bp;
    wall->apply_sync_actions(*rt, {sync::action::Commit{"m9", c.commit_at}});
    EXPECT_EQ(rt->boot_progress->at, c.expected) << c.name;
  }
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

// With a data document the wall names a pair by its versions text ("m1+d1").
TEST_F(WallAndPlayback, CommitOfThePairInForceWithItsDataChangesNothing) {
  Json m1 = stage_manifest("m1", "w");
  std::optional<Json> d1 = Json{{"data_version", "d1"}};
  playback->stage_data(*rt, m1, d1);
  ASSERT_EQ(playback->versions_in_force(*rt), "m1+d1");
  wall->apply_sync_actions(*rt, {sync::action::Commit{"m1+d1", rt->server_now() + 500}});
  EXPECT_FALSE(playback->state.pending_switch_at);
  EXPECT_FALSE(playback->state.cleared_versions);
  EXPECT_FALSE(rt->wanted_manifest_version);

  // A pair this screen does not hold is wanted, and fetched.
  wall->apply_sync_actions(*rt, {sync::action::Commit{"m2+d1", rt->server_now() + 500}});
  EXPECT_EQ(rt->wanted_manifest_version, "m2+d1");
  EXPECT_EQ(playback->state.cleared_versions, "m2+d1");
  EXPECT_EQ(playback->state.pending_switch_version, "m2+d1");
}

// A new data document is staged, its (empty) asset list is complete once the
// cache's run reports, the wall commits the pair and playback switches at the
// wall's instant: the data document is saved, and nothing is fetched again.
TEST_F(WallAndPlayback, NewDataIsStagedCommittedAndTakenWithoutAFetch) {
  for (std::optional<std::string> group : {std::optional<std::string>(), std::optional<std::string>("w")}) {
    SCOPED_TRACE(group.value_or("solo"));
    store::DocStore docs(rt->docs_dir);
    docs.remove_doc("data");
    Json m1 = stage_manifest("m1", group);
    std::optional<Json> no_data;
    playback->stage_data(*rt, m1, no_data);
    const std::string data_version = "d-" + group.value_or("solo");
    DataAnswer answer{ApiResult<std::optional<Json>>(std::optional<Json>(Json{{"data_version", data_version}}))};
    playback->data_answer(*rt, answer);
    ASSERT_TRUE(playback->state.staged_manifest);
    EXPECT_FALSE(docs.read_doc("data"));

    rt->handle_event(CacheChanged{});
    EXPECT_TRUE(playback->state.ready_versions.contains("m1+" + data_version));
    ASSERT_TRUE(playback->state.pending_switch_at);
    EXPECT_EQ(playback->state.pending_switch_version, "m1+" + data_version);
    EXPECT_FALSE(rt->wanted_manifest_version);
    time->advance(std::max<std::int64_t>(*playback->state.pending_switch_at - rt->server_now(), 0));
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(playback->versions_in_force(*rt), "m1+" + data_version);
    EXPECT_FALSE(playback->state.staged_manifest);
    auto saved = docs.read_doc("data");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["data_version"], data_version);
    // The wall's commit of what is now in force starts nothing.
    wall->apply_sync_actions(*rt, {sync::action::Commit{"m1+" + data_version, rt->server_now()}});
    EXPECT_FALSE(rt->wanted_manifest_version);
  }
}

// The leader serves the manifest alone; a follower ranks it by the pairs the
// wall plays. (A leader whose hellos verified with the wall's keys.)
TEST_F(WallAndPlayback, FollowerTakesTheLeadersNewerManifestAlsoWithData) {
  Json m1 = stage_manifest("m1", "w");
  std::optional<Json> d1 = Json{{"data_version", "d1"}};
  playback->stage_data(*rt, m1, d1);
  ASSERT_TRUE(wall->sync()->state());
  auto& rank = const_cast<core_wasm::sync::SyncState&>(*wall->sync()->state()).rank;
  rank["m1+d1"] = 100;
  rank["m2+d4"] = 200;
  EXPECT_TRUE(wall->accept_lan_manifest(*rt, stage_manifest("m2", "w"), true));
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m1", "w"), true));
  // Unranked, or ranked below the one in force: not taken.
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m3", "w"), true));
  rank["m0+d9"] = 50;
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m0", "w"), true));
  // A version that only begins like a ranked one is not that one.
  rank["m22+d1"] = 300;
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m", "w"), true));
}

// A peer that did not verify its hellos with the wall's keys (on a wall
// without keys, any peer): its manifest only of a version the service sent
// this screen, and never over one this screen holds.
TEST_F(WallAndPlayback, AnUnverifiedLeadersManifestOnlyOfAVersionTheServiceSentHere) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  ASSERT_TRUE(wall->sync()->state());
  auto& rank = const_cast<core_wasm::sync::SyncState&>(*wall->sync()->state()).rank;
  rank["m1"] = 100;
  rank["m2"] = 200;
  rank["m3"] = 300;
  rank["m4"] = 400;
  // Made up by the peer, however it is ranked: refused; from a verified leader taken.
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m2", "w"), false));
  EXPECT_TRUE(wall->accept_lan_manifest(*rt, stage_manifest("m2", "w"), true));
  // The service sends m3, then m4, each staged in its turn.
  for (const char* v : {"m3", "m4"}) {
    ManifestAnswer answer{ApiResult<Json>(stage_manifest(v, "w")), rt->system_now()};
    playback->manifest_answer(*rt, answer);
  }
  ASSERT_TRUE(playback->state.staged_manifest);
  ASSERT_EQ(manifest_version_of(*playback->state.staged_manifest), "m4");
  EXPECT_EQ(version_in_force(), "m1");
  EXPECT_TRUE(wall->accept_lan_manifest(*rt, stage_manifest("m3", "w"), false));
  // What this screen holds stays the service's own document.
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m4", "w"), false));
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m1", "w"), false));
  EXPECT_FALSE(wall->accept_lan_manifest(*rt, stage_manifest("m2", "w"), false));
}

// A role flip of a peer whose hellos carry no "playing" but whose beats do,
// four times a second: its log line once a minute per leader named.
TEST_F(WallAndPlayback, ARoleThatFlipsIsLoggedOnceAMinutePerLeader) {
  bx_player::log::RecordGuard guard;
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);  // leads alone: the first line
  wall->playing(*rt, "m1", 1000, 0, std::nullopt);
  std::int64_t seq = 0;
  auto from_peer = [&](Json msg) {
    msg.update(Json{{"v", 1}, {"group", "w"}, {"device", "dev-0"}, {"seq", ++seq}, {"sent_at", rt->server_now()}});
    wall->received(*rt, msg, "lan", rt->server_now());
    wall->leader_position(*rt);
  };
  auto flip = [&] {
    from_peer(Json{{"t", "beat"}, {"playing", "x9"}, {"epoch", 900'000}, {"position_ms", 0}});
    EXPECT_EQ(wall->sync()->state()->leader, "dev-0");
    time->advance(125);
    from_peer(Json{{"t", "hello"}, {"playing", nullptr}, {"ready", Json::array()}, {"caps", Json::array()}});
    EXPECT_EQ(wall->sync()->state()->leader, "dev-1");
    time->advance(125);
  };
  auto role_lines = [&] {
    std::size_t n = 0;
    for (const auto& r : guard.recorder().records()) n += r.message.starts_with("sync: ");
    return n;
  };
  const std::int64_t started = rt->time->monotonic_ms();
  while (rt->time->monotonic_ms() - started < role_log_every_ms - 250) flip();
  EXPECT_EQ(role_lines(), 2u);  // "follower · leader dev-0", "leader · leader dev-1"
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::info, "sync: follower \u00b7 leader dev-0"));
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::info, "sync: leader \u00b7 leader dev-1"));
  // A minute on, each again once.
  flip();
  flip();
  EXPECT_EQ(role_lines(), 4u);
}

// A version the service sent switches in bounded time on a wall without
// keys, also when no leader ever commits it: who leads, and how.
enum class PeerDoes {
  leads_and_never_commits,  // a lower id that beats the version in force
  leads_and_commits,        // the same, committing the new version 2 s after it is ready here
  never_ready,              // a higher id (this screen leads) that never has the new version
};
enum class NewVersion {
  manifest,      // the service's new manifest
  data,          // the service's new data document for the manifest in force
  leader_only,   // a version the service never named here (a leader's manifest)
};
struct UncommittedCase {
  const char* name;
  PeerDoes peer;
  NewVersion sent;
  std::optional<std::int64_t> switch_after_ms;  // after it is ready here; none: not within 150 s
  bool by_itself;                                // this screen switched without a commit
};

void PrintTo(const UncommittedCase& c, std::ostream* os) { *os << c.name; }

// A LAN carrier of the test: up once started; keeps what it is given to send
// (also the goodbye of the wall's shut-down, after the test).
class LanOfTheTest : public sync::Transport {
 public:
  explicit LanOfTheTest(std::shared_ptr<std::vector<Json>> sent) : sent_(std::move(sent)) {}
  std::string name() const override { return "lan"; }
  std::string state() const override { return started_ ? "up" : "off"; }
  void start() override { started_ = true; }
  void send(const Json& message) override { sent_->push_back(message); }
  void stop() override { started_ = false; }

 private:
  std::shared_ptr<std::vector<Json>> sent_;
  bool started_ = false;
};

struct UncommittedSwitch : WallAndPlayback, ::testing::WithParamInterface<UncommittedCase> {
  std::shared_ptr<std::vector<Json>> sent_on_lan = std::make_shared<std::vector<Json>>();
  std::int64_t seq = 0;

  void from_peer(const std::string& device, Json msg) {
    msg.update(Json{{"v", 1}, {"group", "w"}, {"device", device}, {"seq", ++seq}, {"sent_at", rt->server_now()}});
    wall->received(*rt, msg, "lan", rt->server_now());
    wall->leader_position(*rt);
  }
  // The peer's message of each second.
  void peer_speaks(PeerDoes peer) {
    if (peer == PeerDoes::never_ready)
      from_peer("dev-9", Json{{"t", "hello"}, {"playing", "m1"}, {"ready", Json::array()}, {"caps", Json::array()}});
    else
      from_peer("dev-0", Json{{"t", "beat"}, {"playing", "m1"}, {"epoch", 1000}, {"position_ms", 0}});
  }
};

TEST_P(UncommittedSwitch, AVersionTheServiceSentPlaysInBoundedTime) {
  const UncommittedCase& c = GetParam();
  bx_player::log::RecordGuard guard;
  Json m1 = stage_manifest("m1");
  m1["sync"] = Json{{"group", "w"}, {"transports", {"lan"}}};
  playback->apply_programmes(*rt, m1);
  wall->sync()->add_transport(std::make_unique<LanOfTheTest>(sent_on_lan));
  ASSERT_EQ(wall->sync()->transport_state("lan"), "up");
  wall->playing(*rt, "m1", 1000, 0, std::nullopt);
  peer_speaks(c.peer);
  wall->lan_tick(*rt);
  ASSERT_EQ(role(), c.peer == PeerDoes::never_ready ? "leader" : "follower");

  // The new version arrives and is staged; its (empty) asset list is ready at once.
  std::string wanted = "m2";
  if (c.sent == NewVersion::manifest) {
    Json m2 = stage_manifest("m2");
    m2["sync"] = m1["sync"];
    ManifestAnswer answer{ApiResult<Json>(std::move(m2)), rt->system_now()};
    playback->manifest_answer(*rt, answer);
  } else if (c.sent == NewVersion::data) {
    DataAnswer answer{ApiResult<std::optional<Json>>(std::optional<Json>(Json{{"data_version", "d2"}}))};
    playback->data_answer(*rt, answer);
    wanted = "m1+d2";
  } else {
    Json m2 = stage_manifest("m2");
    m2["sync"] = m1["sync"];
    playback->apply_programmes(*rt, m2);
  }
  ASSERT_TRUE(playback->state.staged_manifest);
  rt->handle_event(CacheChanged{});
  const auto& ready = wall->sync()->state()->ready;
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(ready.back().manifest_version, wanted);
  const std::int64_t ready_at = ready.back().at;
  ASSERT_EQ(playback->versions_in_force(*rt), "m1");

  // The wall runs a quarter second at a time, the peer speaking each second.
  std::optional<std::int64_t> switched_after;
  for (std::int64_t t = 250; t <= 150'000 && !switched_after; t += 250) {
    time->advance(250);
    if (t % 1000 == 0) peer_speaks(c.peer);
    if (c.peer == PeerDoes::leads_and_commits && t == 2000)
      from_peer("dev-0", Json{{"t", "commit"}, {"manifest_version", wanted}, {"at", ready_at + 4000}});
    wall->lan_tick(*rt);
    if (playback->versions_in_force(*rt) == wanted) switched_after = rt->server_now() - ready_at;
  }
  EXPECT_EQ(switched_after, c.switch_after_ms);
  EXPECT_EQ(guard.recorder().contains(bx_player::log::Level::info,
                                      "sync: no commit of " + wanted + " came within 60 s of it being ready here"),
            c.by_itself);
  // Switching by itself, the screen tells the other screens nothing of it.
  for (const auto& m : *sent_on_lan) EXPECT_NE(m.value("t", ""), "commit") << m.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Walls, UncommittedSwitch,
    ::testing::Values(
        UncommittedCase{"a leader that never commits", PeerDoes::leads_and_never_commits, NewVersion::manifest,
                        60'000, true},
        UncommittedCase{"new data, a leader that never commits", PeerDoes::leads_and_never_commits,
                        NewVersion::data, 60'000, true},
        UncommittedCase{"a leader that commits", PeerDoes::leads_and_commits, NewVersion::manifest, 4'000, false},
        UncommittedCase{"this screen leads, a peer never ready", PeerDoes::never_ready, NewVersion::manifest, 60'000,
                        true},
        UncommittedCase{"a version the service never named", PeerDoes::leads_and_never_commits,
                        NewVersion::leader_only, std::nullopt, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The same peer, eight times a second for ten seconds: the manifest this
// screen serves to the wall (written to disk each time) follows the role at
// once for the first few flips, then once a second; once the flips stop, the
// role the wall holds has its manifest served.
TEST_F(WallAndPlayback, ARoleThatFlipsHasItsWorkDoneOnceASecond) {
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  wall->playing(*rt, "m1", 1000, 0, std::nullopt);
  ASSERT_EQ(role(), "leader");
  const auto served = [&] { return cache_part->follower_http()->server->manifest().has_value(); };
  ASSERT_TRUE(served());
  std::int64_t seq = 0;
  auto from_peer = [&](Json msg) {
    msg.update(Json{{"v", 1}, {"group", "w"}, {"device", "dev-0"}, {"seq", ++seq}, {"sent_at", rt->server_now()}});
    wall->received(*rt, msg, "lan", rt->server_now());
    wall->leader_position(*rt);
  };
  std::size_t flips = 0, changes = 0;
  bool was = served();
  for (int i = 0; i < 80; ++i) {
    if (i % 2 == 0)
      from_peer(Json{{"t", "beat"}, {"playing", "x9"}, {"epoch", 900'000}, {"position_ms", 0}});
    else
      from_peer(Json{{"t", "hello"}, {"playing", nullptr}, {"ready", Json::array()}, {"caps", Json::array()}});
    ++flips;
    time->advance(125);
    if (i % 2 == 1) wall->lan_tick(*rt);
    changes += served() != was;
    was = served();
  }
  EXPECT_EQ(flips, 80u);
  EXPECT_EQ(role(), "leader");
  EXPECT_GE(changes, static_cast<std::size_t>(role_work_burst));
  EXPECT_LE(changes, static_cast<std::size_t>(role_work_burst) + 11);
  // Quiet now, this screen leading: within a second it serves its manifest.
  for (int i = 0; i < 4; ++i) {
    time->advance(250);
    wall->lan_tick(*rt);
  }
  EXPECT_TRUE(served());
  EXPECT_EQ((*cache_part->follower_http()->server->manifest())["manifest_version"], "m1");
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
