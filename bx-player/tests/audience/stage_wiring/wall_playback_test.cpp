// Stage playback and wall sync joined: what playback reports reaches the
// wall, the wall's switch and position reach playback, and a leader serves
// its manifest in force to its followers over the follower HTTP server.
#include "audience/stage_wiring/fixture.hpp"
#include "bx_player/base/log.hpp"

#include <cctype>
#include <limits>
#include <ostream>

#include "bx_player/api/urls.hpp"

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
  // A case of a table starts afresh: no stage held, and no switch of the wall's pending or wanted.
  void start_afresh() {
    playback->forget_stage(*rt);
    playback->state.cleared_versions.reset();
    playback->state.pending_switch_version.reset();
    playback->state.pending_switch_at.reset();
    rt->wanted_manifest_version.reset();
  }
  // The same, with the manifest "m1" (of the wall group "w", without data) in force.
  void start_with_m1() {
    start_afresh();
    Json m1 = stage_manifest("m1", "w");
    std::optional<Json> no_data;
    playback->stage_data(*rt, m1, no_data);
  }
  // The service's answer of a data document of that version.
  void data_comes(const std::string& version) {
    DataAnswer answer{ApiResult<std::optional<Json>>(std::optional<Json>(Json{{"data_version", version}}))};
    playback->data_answer(*rt, answer);
  }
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

// A pair the wall committed that comes (again) from the service before the
// wall's instant waits for it: every screen of the wall switches at that
// instant, not at its own next answer. From the instant on it is taken at once.
// A switch of the data alone keeps its new data staged until the instant also
// when the manifest in force comes again.
struct CommittedPairCase {
  const char* name;
  bool staged;             // the pair was staged before the commit
  bool by_data;            // it is new data of the manifest in force (m1+d2), not a new manifest (m2)
  bool manifest_again;     // what comes is the manifest in force (m1) again, not the pair's own document
  std::int64_t instant;    // the commit's instant, from now (ms)
  bool at_once;            // taken as it comes
};

TEST_F(WallAndPlayback, ACommittedPairThatComesBeforeTheWallsInstantWaitsForIt) {
  const CommittedPairCase cases[] = {
      {"the staged pair sent again", true, false, false, 5000, false},
      {"a pair first heard of", false, false, false, 5000, false},
      {"the new data of the pair", false, true, false, 5000, false},
      {"the staged new data sent again", true, true, false, 5000, false},
      {"the manifest in force sent again, its new data staged", true, true, true, 5000, false},
      {"the staged pair sent again, the instant gone by", true, false, false, -10, true},
      {"the new data, the instant gone by", false, true, false, -10, true},
      {"the manifest in force sent again, its new data staged, the instant gone by", true, true, true, -10, true},
      {"the staged pair sent again at the instant", true, false, false, 0, true},
      // A commit further ahead than a healthy leader's (a host of the venue network, say) holds nothing.
      {"the staged pair sent again, the instant as far ahead as a leader commits", true, false, false, 18000, false},
      {"the staged pair sent again, the instant further ahead", true, false, false, 18001, true},
      {"the new data, the instant an hour ahead", false, true, false, 3'600'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_m1();
    ASSERT_EQ(playback->versions_in_force(*rt), "m1");
    const std::string pair = c.by_data ? "m1+d2" : "m2";
    if (c.staged) {
      if (c.by_data) {
        data_comes("d2");
      } else {
        Json m2 = stage_manifest("m2", "w");
        playback->apply_programmes(*rt, m2);
      }
      ASSERT_EQ(playback->staged_versions(*rt), pair);
    }
    const std::int64_t instant = rt->server_now() + c.instant;
    playback->wall_commit(*rt, pair, instant);
    if (c.manifest_again) {
      Json again = stage_manifest("m1", "w");
      playback->apply_programmes(*rt, again);
    } else if (c.by_data) {
      data_comes("d2");
    } else {
      Json m2 = stage_manifest("m2", "w");
      playback->apply_programmes(*rt, m2);
    }
    EXPECT_EQ(playback->versions_in_force(*rt), c.at_once ? pair : "m1");
    if (c.at_once) continue;
    EXPECT_EQ(playback->staged_versions(*rt), pair);
    time->advance(instant - rt->server_now() - 1);
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(playback->versions_in_force(*rt), "m1");
    time->advance(1);
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(playback->versions_in_force(*rt), pair);
  }
}

// The wall committed a pair for an instant still ahead, and the service's
// newer version comes to this screen before it, at it or after it: the
// committed pair stays staged and is taken at the instant, as on every screen
// of the wall, and the newer one waits beside it until then; then it is
// staged as usual (the wall hears of it), and nothing is asked of the service.
// When the wall commits the newer one instead, it is staged at once.
struct NewerPairCase {
  const char* name;
  const char* committed;        // the committed pair, staged: "m2" (a manifest) or "m1+d2" (data alone)
  const char* newer;            // what comes: "m3" (a manifest) or "d3" (data)
  std::int64_t comes;           // when, from the instant (ms); after it, once the switch was taken
  bool wall_commits_it = false;  // the wall then commits the newer pair, 1 s after the first instant
};

TEST_F(WallAndPlayback, ANewerVersionBeforeTheWallsInstantWaitsBesideTheCommittedPair) {
  const NewerPairCase cases[] = {
      {"a newer manifest well before the instant", "m2", "m3", -4000},
      {"a newer manifest just before the instant", "m2", "m3", -1},
      {"a newer manifest at the instant", "m2", "m3", 0},
      {"a newer manifest after the switch", "m2", "m3", 250},
      {"newer data before a switch of the data alone", "m1+d2", "d3", -4000},
      {"newer data at a switch of the data alone", "m1+d2", "d3", 0},
      {"new data before the switch to a new manifest", "m2", "d3", -4000},
      {"a newer manifest before the instant, which the wall then commits", "m2", "m3", -4000, true},
  };
  const auto comes = [&](const std::string& what) {
    if (what.starts_with("d")) {
      data_comes(what);
    } else {
      Json m = stage_manifest(what, "w");
      playback->apply_programmes(*rt, m);
    }
  };
  const auto wall_staged = [&]() -> std::string {
    const auto& s = wall->sync()->state();
    return s && s->staged ? s->staged->manifest_version : "-";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_m1();
    const std::string committed = c.committed;
    comes(committed == "m2" ? "m2" : "d2");
    ASSERT_EQ(playback->staged_versions(*rt), committed);
    const std::string newer = c.newer == std::string("m3") ? "m3"
                              : committed == "m2"         ? "m2+d3"
                                                          : "m1+d3";
    // The wall's commit, 5 s ahead: nothing to fetch.
    const std::int64_t instant = rt->server_now() + 5000;
    wall->apply_sync_actions(*rt, {sync::action::Commit{committed, instant}});
    EXPECT_FALSE(rt->wanted_manifest_version);
    if (c.comes <= 0) {
      time->advance(instant + c.comes - rt->server_now());
      comes(c.newer);
      EXPECT_EQ(playback->versions_in_force(*rt), "m1");
      EXPECT_EQ(playback->staged_versions(*rt), committed);
      EXPECT_EQ(wall_staged(), committed);
    }
    if (c.wall_commits_it) {
      wall->apply_sync_actions(*rt, {sync::action::Commit{newer, instant + 1000}});
      EXPECT_EQ(playback->staged_versions(*rt), newer);
      EXPECT_EQ(wall_staged(), newer);
      EXPECT_FALSE(rt->wanted_manifest_version);
      time->advance(instant + 1000 - rt->server_now());
      playback->refresh_manifest_assets(*rt);
      EXPECT_EQ(playback->versions_in_force(*rt), newer);
      continue;
    }
    // The instant: the committed pair is taken, and then the newer one is staged.
    time->advance(std::max<std::int64_t>(instant - rt->server_now(), 0));
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(playback->versions_in_force(*rt), committed);
    if (c.comes > 0) {
      time->advance(c.comes);
      playback->refresh_manifest_assets(*rt);
      comes(c.newer);
    }
    EXPECT_EQ(playback->staged_versions(*rt), newer);
    EXPECT_EQ(wall_staged(), newer);
    EXPECT_FALSE(rt->wanted_manifest_version);
    // It is switched to at the wall's next commit, as any staged pair.
    wall->apply_sync_actions(*rt, {sync::action::Commit{newer, rt->server_now() + 3000}});
    EXPECT_FALSE(rt->wanted_manifest_version);
    time->advance(3000);
    playback->refresh_manifest_assets(*rt);
    EXPECT_EQ(playback->versions_in_force(*rt), newer);
  }
  // A commit further ahead than a healthy leader's (a host of the venue
  // network, say) holds no newer version back: it is staged as it comes.
  SCOPED_TRACE("the commit's instant further ahead than a leader commits");
  start_with_m1();
  comes("m2");
  wall->apply_sync_actions(*rt, {sync::action::Commit{"m2", rt->server_now() + 18001}});
  comes("m3");
  EXPECT_EQ(playback->staged_versions(*rt), "m3");
  EXPECT_EQ(wall_staged(), "m3");
}

// The leader commits for the boundary of its programme's loop, counted from
// what it plays as the wall's machine stamps it (with the time of its last
// quarter-second tick): the playing position it is handed is the one at that
// time, wherever between two ticks the programme is reported and wherever its
// loop begins again, so the commit names the boundary itself.
TEST_F(WallAndPlayback, TheLeadersCommitNamesItsLoopsBoundaryWhereverBetweenTicksItsPositionIsReported) {
  struct Case {
    const char* name;
    std::int64_t at_tick;  // the loop's position at the last tick (ms)
    std::int64_t after;    // the report's time after that tick (ms)
  };
  constexpr std::int64_t loop = 10000;
  const Case cases[] = {
      {"at the tick, mid-loop", 5000, 0},
      {"just after the tick", 5000, 1},
      {"mid-way between ticks", 5000, 78},
      {"just before the next tick", 5000, 249},
      {"the loop began again between the tick and the report", loop - 10, 78},
      {"the loop begins again at the report", loop - 78, 78},
      {"the loop began again at the tick", 0, 200},
      {"the loop began again just before the tick", 1, 249},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Versions of this row's own: the wall remembers those it had ready and committed.
    const std::string m1_version = "m1-" + std::to_string(++row), m2_version = "m2-" + std::to_string(row);
    start_afresh();
    Json m1 = stage_manifest(m1_version, "w");
    playback->apply_programmes(*rt, m1);
    ASSERT_EQ(role(), "leader");
    wall->lan_tick(*rt);
    const std::int64_t tick = rt->server_now();
    Playing p;
    p.kind = Playing::Kind::programme;
    p.key = m1_version + ":show";
    p.program = Json{{"shots", {{{"durationMs", 4000}}, {{"durationMs", 6000}}}}};
    p.epoch = tick - c.at_tick - 3 * loop;
    rt->stage.playing = p;
    time->advance(c.after);
    playback->shot_list_duration(*rt);
    // A new version, ready at once: the leader, alone on its wall, commits it.
    Json m2 = stage_manifest(m2_version, "w");
    playback->apply_programmes(*rt, m2);
    playback->staged_ready(*rt);
    ASSERT_EQ(playback->state.pending_switch_version, m2_version);
    const std::int64_t at = *playback->state.pending_switch_at;
    // The first boundary at or after 2 s past the tick.
    std::int64_t boundary = *p.epoch;
    while (boundary < tick + 2000) boundary += loop;
    EXPECT_EQ(at, boundary) << "the commit names " << at - boundary << " ms off the boundary";
    time->advance(at - rt->server_now());
    playback->refresh_manifest_assets(*rt);
    ASSERT_EQ(playback->versions_in_force(*rt), m2_version);
  }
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
// without keys, any peer): its manifest only of a version the service named
// after the one in force here and after the one staged, in the order the
// service named them, whatever the wall's rank; and then only with asset and
// extension records each of a manifest the service sent.
enum class Offer {
  service_records,  // the records of the service's manifest of that version
  own_asset,        // and a picture of its own, with its true size and digest
  own_extension,    // and an extension of its own
  moved_asset,      // the service's picture at an address of the peer's
};
struct LanManifestCase {
  const char* name;
  std::vector<std::pair<std::string, bool>> sent;  // versions the service sent, in order; true: switched to at once
  bool staged_gone;                                 // the staged copy is no longer held (a switch took its place)
  std::string offered;
  Offer offer;
  bool taken;
};

void PrintTo(const LanManifestCase& c, std::ostream* os) { *os << c.name; }

struct UnverifiedManifest : WallAndPlayback, ::testing::WithParamInterface<LanManifestCase> {
  static Json picture(const std::string& key, const std::string& url) {
    return Json{{"key", key}, {"asset_id", "a-" + key}, {"url", url}, {"bytes", 1234},
                {"mime", "image/png"}, {"sha256", api::sha256_hex(key)}};
  }
  // The service's manifest of a version: the common logo, a picture of its own, one extension.
  static Json of_the_service(const std::string& version) {
    Json m = stage_manifest(version, "w");
    m["assets"] = Json::array({picture("k-logo", "/media/logo.png"), picture("k-" + version, "/media/" + version)});
    m["extensions"] = Json::array({Json{{"id", "clock"}, {"url", "/ext/clock.js"}, {"sha256", api::sha256_hex("c")}}});
    return m;
  }
};

TEST_P(UnverifiedManifest, IsTakenOnlyForAVersionTheServiceNamedAfterTheOnesHeldAndOnlyWithItsRecords) {
  const LanManifestCase& c = GetParam();
  for (const auto& [version, at_once] : c.sent) {
    if (at_once) playback->wall_commit(*rt, version, rt->server_now());
    ManifestAnswer answer{ApiResult<Json>(of_the_service(version)), rt->system_now()};
    playback->manifest_answer(*rt, answer);
    time->advance(1000);
  }
  if (c.staged_gone) {
    playback->state.staged_manifest.reset();
    playback->state.staged_data.reset();
  }
  // Its beats rank the offered version above everything here.
  ASSERT_TRUE(wall->sync()->state());
  auto& rank = const_cast<core_wasm::sync::SyncState&>(*wall->sync()->state()).rank;
  rank[c.offered] = std::numeric_limits<std::int64_t>::max();

  Json offered = of_the_service(c.offered);
  if (c.offer == Offer::own_asset) offered["assets"].push_back(picture("k-spoof", "/files/spoof.png"));
  if (c.offer == Offer::own_extension)
    offered["extensions"].push_back(Json{{"id", "grab"}, {"url", "http://10.0.0.9/grab.js"},
                                         {"sha256", api::sha256_hex("g")}});
  if (c.offer == Offer::moved_asset) offered["assets"][0]["url"] = "http://10.0.0.9:8080/a/k-logo";
  EXPECT_EQ(wall->accept_lan_manifest(*rt, offered, false), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Walls, UnverifiedManifest,
    ::testing::Values(
        LanManifestCase{"the version in force", {{"m1", true}}, false, "m1", Offer::service_records, false},
        LanManifestCase{"a version never named", {{"m1", true}}, false, "x9", Offer::service_records, false},
        LanManifestCase{"the version this screen left, ranked first", {{"m1", true}, {"m2", true}}, false, "m1",
                        Offer::service_records, false},
        LanManifestCase{"the version staged", {{"m1", true}, {"m2", false}}, false, "m2", Offer::service_records,
                        false},
        LanManifestCase{"a version named before the one staged", {{"m1", true}, {"m2", false}, {"m3", false}}, false,
                        "m2", Offer::service_records, false},
        LanManifestCase{"a version named after both, its staged copy gone", {{"m1", true}, {"m2", false}}, true,
                        "m2", Offer::service_records, true},
        LanManifestCase{"the same, with a picture of its own", {{"m1", true}, {"m2", false}}, true, "m2",
                        Offer::own_asset, false},
        LanManifestCase{"the same, with an extension of its own", {{"m1", true}, {"m2", false}}, true, "m2",
                        Offer::own_extension, false},
        LanManifestCase{"the same, a picture of the service at its own address", {{"m1", true}, {"m2", false}},
                        true, "m2", Offer::moved_asset, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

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

// A version the service sent switches on a wall without keys at its leader's
// commit, as the wall's own rule has it; by itself only once a healthy leader
// would have committed it (the ceiling after it was staged, under "deadline"
// the deadline once the leader has it, and three beats and a second), and
// never under "solo": who leads, how, and under which configuration.
enum class PeerDoes {
  leads,            // a lower id that beats the version in force
  leads_ready,      // the same, saying at 1 s that it has the new version ready
  this_screen_leads,  // a higher id (this screen leads) that never has the new version
};
enum class NewVersion {
  manifest,       // the service's new manifest
  data,           // the service's new data document for the manifest in force
  leader_only,    // a version the service never named here (a leader's manifest)
  older_named,    // a version the service named before its newest one, staged again
};
struct UncommittedCase {
  const char* name;
  PeerDoes peer;
  NewVersion sent;
  Json sync;                                    // the wall's configuration beyond group and transports
  std::optional<std::int64_t> commit_at;        // the peer's commit of the new version at 2 s: its instant
  std::optional<std::int64_t> switch_after_ms;  // after it was staged and ready here; none: not within 150 s
  bool by_itself;                               // this screen switched without a commit
  bool commits = false;                         // this screen sent a commit of it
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
    if (peer == PeerDoes::this_screen_leads)
      from_peer("dev-9", Json{{"t", "hello"}, {"playing", "m1"}, {"ready", Json::array()}, {"caps", Json::array()}});
    else
      from_peer("dev-0", Json{{"t", "beat"}, {"playing", "m1"}, {"epoch", 1000}, {"position_ms", 0}});
  }
  Json manifest_of(const std::string& version, const Json& sync) {
    Json m = stage_manifest(version);
    m["sync"] = sync;
    return m;
  }
  void from_service(Json manifest) {
    ManifestAnswer answer{ApiResult<Json>(std::move(manifest)), rt->system_now()};
    playback->manifest_answer(*rt, answer);
  }
};

TEST_P(UncommittedSwitch, AVersionTheServiceSentPlaysAtTheWallsCommitOrInBoundedTime) {
  const UncommittedCase& c = GetParam();
  bx_player::log::RecordGuard guard;
  Json sync{{"group", "w"}, {"transports", {"lan"}}};
  sync.update(c.sync);
  Json m1 = manifest_of("m1", sync);
  playback->apply_programmes(*rt, m1);
  wall->sync()->add_transport(std::make_unique<LanOfTheTest>(sent_on_lan));
  ASSERT_EQ(wall->sync()->transport_state("lan"), "up");
  wall->playing(*rt, "m1", 1000, 0, std::nullopt);
  peer_speaks(c.peer);
  wall->lan_tick(*rt);
  ASSERT_EQ(role(), c.peer == PeerDoes::this_screen_leads ? "leader" : "follower");

  // The new version arrives and is staged; its (empty) asset list is ready at once.
  std::string wanted = "m2";
  switch (c.sent) {
    case NewVersion::manifest:
      from_service(manifest_of("m2", sync));
      break;
    case NewVersion::data: {
      DataAnswer answer{ApiResult<std::optional<Json>>(std::optional<Json>(Json{{"data_version", "d2"}}))};
      playback->data_answer(*rt, answer);
      wanted = "m1+d2";
      break;
    }
    case NewVersion::leader_only: {
      Json m2 = manifest_of("m2", sync);
      playback->apply_programmes(*rt, m2);
      break;
    }
    case NewVersion::older_named: {
      from_service(manifest_of("m2", sync));
      from_service(manifest_of("m3", sync));
      Json m2 = manifest_of("m2", sync);
      playback->apply_programmes(*rt, m2);
      break;
    }
  }
  ASSERT_TRUE(playback->state.staged_manifest);
  rt->handle_event(CacheChanged{});
  const auto& ready = wall->sync()->state()->ready;
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(ready.back().manifest_version, wanted);
  const std::int64_t ready_at = ready.back().at;

  // The wall runs a quarter second at a time, the peer speaking each second.
  std::optional<std::int64_t> switched_after;
  if (playback->versions_in_force(*rt) == wanted) switched_after = 0;
  for (std::int64_t t = 250; t <= 150'000 && !switched_after; t += 250) {
    time->advance(250);
    if (t % 1000 == 0) peer_speaks(c.peer);
    if (c.peer == PeerDoes::leads_ready && t == 1000)
      from_peer("dev-0", Json{{"t", "ready"}, {"manifest_version", wanted}});
    if (c.commit_at && t == 2000)
      from_peer("dev-0", Json{{"t", "commit"}, {"manifest_version", wanted}, {"at", ready_at + *c.commit_at}});
    wall->lan_tick(*rt);
    if (playback->versions_in_force(*rt) == wanted) switched_after = rt->server_now() - ready_at;
  }
  EXPECT_EQ(switched_after, c.switch_after_ms);
  EXPECT_EQ(guard.recorder().contains(bx_player::log::Level::info, "sync: no commit of " + wanted + " came within"),
            c.by_itself);
  // Switching by itself, the screen tells the other screens nothing of it.
  bool committed = false;
  for (const auto& m : *sent_on_lan) committed = committed || m.value("t", "") == "commit";
  EXPECT_EQ(committed, c.commits);
}

const Json ceiling_60{{"swap_ceiling_s", 60}};

INSTANTIATE_TEST_SUITE_P(
    Walls, UncommittedSwitch,
    ::testing::Values(
        UncommittedCase{"a leader that never commits", PeerDoes::leads, NewVersion::manifest, ceiling_60,
                        std::nullopt, 64'000, true},
        UncommittedCase{"new data, a leader that never commits", PeerDoes::leads, NewVersion::data, ceiling_60,
                        std::nullopt, 64'000, true},
        UncommittedCase{"the default ceiling, a leader that never commits", PeerDoes::leads, NewVersion::manifest,
                        Json::object(), std::nullopt, std::nullopt, false},
        UncommittedCase{"beats of 5 s, a leader that never commits", PeerDoes::leads, NewVersion::manifest,
                        Json{{"swap_ceiling_s", 60}, {"beat_ms", 5000}}, std::nullopt, 76'000, true},
        UncommittedCase{"a leader that commits", PeerDoes::leads, NewVersion::manifest, ceiling_60, 4'000, 4'000,
                        false},
        UncommittedCase{"a leader that commits at once, the default ceiling", PeerDoes::leads, NewVersion::manifest,
                        Json::object(), 4'000, 4'000, false},
        UncommittedCase{"a leader that commits within its lead of the bound", PeerDoes::leads, NewVersion::manifest,
                        ceiling_60, 70'000, 70'000, false},
        UncommittedCase{"a leader that commits for ten years on", PeerDoes::leads, NewVersion::manifest, ceiling_60,
                        std::int64_t{10} * 365 * 24 * 3600 * 1000, 64'000, true},
        UncommittedCase{"this screen leads, a peer never ready", PeerDoes::this_screen_leads, NewVersion::manifest,
                        ceiling_60, std::nullopt, 62'000, false, true},
        UncommittedCase{"this screen leads, a peer never ready, the default ceiling", PeerDoes::this_screen_leads,
                        NewVersion::manifest, Json::object(), std::nullopt, std::nullopt, false},
        UncommittedCase{"deadline, a leader that has it and never commits", PeerDoes::leads_ready,
                        NewVersion::manifest, Json{{"swap", "deadline"}, {"swap_deadline_s", 30}, {"swap_ceiling_s", 60}},
                        std::nullopt, 34'000, true},
        UncommittedCase{"deadline, a leader that never has it", PeerDoes::leads, NewVersion::manifest,
                        Json{{"swap", "deadline"}, {"swap_deadline_s", 30}, {"swap_ceiling_s", 60}}, std::nullopt,
                        64'000, true},
        UncommittedCase{"solo, a leader that never commits", PeerDoes::leads, NewVersion::manifest,
                        Json{{"swap", "solo"}, {"swap_ceiling_s", 60}}, std::nullopt, 250, false},
        UncommittedCase{"a version the service never named", PeerDoes::leads, NewVersion::leader_only, ceiling_60,
                        std::nullopt, std::nullopt, false},
        UncommittedCase{"a version the service named before its newest", PeerDoes::leads, NewVersion::older_named,
                        ceiling_60, std::nullopt, std::nullopt, false}),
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
