// Who leads a wall, when the leader commits, and how followers keep in step.
#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/connectivity/sync.hpp"
#include "helpers.hpp"

namespace core_wasm::sync_test {
namespace {

using sync::Candidate;

TEST(SyncElection, PeerLiveness) {
  struct Case {
    const char* heard;
    std::int64_t beat_ms;  // 0 with has_config false means no configuration
    bool has_config;
    bool live;
  };
  const Case cases[] = {
      {R"({"lan": 7000})", 1000, true, true},     // exactly three beats ago
      {R"({"lan": 6999})", 1000, true, false},
      {R"({"lan": 6999, "realtime": 0})", 1000, true, true},
      {R"({"lan": 6999, "realtime": -5001})", 1000, true, false},
      {R"({"media": 9700})", 100, true, true},
      {R"({"media": 9699})", 100, true, false},
      {R"({"lan": 9997})", 0, true, true},        // a beat of 0 counts as 1 ms
      {R"({"lan": 9996})", 0, true, false},
      {R"({"lan": 9996})", -7, true, false},
      {R"({"realtime": -5000})", 1, true, true},  // 15000 ms whatever the beat
      {R"({"realtime": -5000})", 100000, true, true},
      {R"({"realtime": -5001})", 100000, true, false},
      {R"({"LAN": -5000})", 1000, true, true},    // other names are slow transports
      {R"({"lan": 7000})", 0, false, true},       // 3000 ms without a configuration
      {R"({"lan": 6999})", 0, false, false},
      {R"({"lan": 9999999})", 1000, true, true},  // heard "in the future"
      {R"({})", 1000, true, false},
      {R"({"lan": -9223372036854775808})", 9223372036854775807, true, true},
  };
  for (const auto& c : cases) {
    sync::SyncState s;
    s.now = 10000;
    if (c.has_config) s.config = sync::SyncConfig{"g", {"lan"}, "all", 300, c.beat_ms, std::nullopt};
    sync::Peer p;
    Json heard = parse(c.heard);
    p.heard = reader::map(reader::i64)(heard);
    EXPECT_EQ(sync::peer_is_live(s, p), c.live) << c.heard << " beat " << c.beat_ms;
  }
}

TEST(SyncElection, PickLeader) {
  using Rank = sync::TextMap<std::int64_t>;
  struct Case {
    std::vector<Candidate> candidates;
    Rank rank;
    const char* leader;
  };
  const Case cases[] = {
      // Nobody plays: the smallest id.
      {{{"b", {}}, {"a", {}}, {"c", {}}}, {}, "a"},
      // b and c play one version, a nothing: b; a plays it too: a.
      {{{"a", {}}, {"b", "v"}, {"c", "v"}}, {}, "b"},
      {{{"a", "v"}, {"b", "v"}, {"c", "v"}}, {}, "a"},
      // The greater rank wins, also over more screens on another version.
      {{{"a", "x1"}, {"z", "x2"}}, {{"x1", 1}, {"x2", 2}}, "z"},
      {{{"a", "x2"}, {"z", "x2"}}, {{"x1", 1}, {"x2", 2}}, "a"},
      {{{"a", "x1"}, {"b", "x1"}, {"c", "x1"}, {"z", "x2"}}, {{"x1", 1}, {"x2", 2}}, "z"},
      // Equal ranks: the greater version text.
      {{{"a", "x1"}, {"z", "x2"}}, {{"x1", 5}, {"x2", 5}}, "z"},
      // Unranked loses against any rank, even a negative one.
      {{{"a", "x1"}, {"z", "x2"}}, {{"x1", -40}}, "a"},
      {{{"a", "x1"}, {"z", "x2"}}, {{"x1", std::numeric_limits<std::int64_t>::min()}}, "z"},
      // Between unranked versions the greater text: x10 over x1, x9 over x10.
      {{{"a", "x1"}, {"z", "x10"}}, {}, "z"},
      {{{"a", "x9"}, {"z", "x10"}}, {}, "a"},
      // A candidate without a version never leads while another has one.
      {{{"a", {}}, {"b", {}}, {"z", "x"}}, {}, "z"},
      // Equal ids: the earlier candidate (this screen) stays.
      {{{"a", "x"}, {"a", "x"}}, {}, "a"},
  };
  for (const auto& c : cases) {
    std::string got(sync::pick_leader(c.candidates, c.rank));
    EXPECT_EQ(got, c.leader) << "first candidate " << c.candidates.front().device;
  }
}

TEST(SyncElection, LeaderChoiceThroughTheStep) {
  struct Case {
    Json state;
    const char* role;
    Json leader;
    std::uint64_t peers_live;
  };
  const Case cases[] = {
      {screen({{"peers", {{"a", peer(9900)}, {"c", peer(9900)}}}}), "follower", "a", 2},
      {screen({{"device", "a"},
               {"playing", {{"manifest_version", "x1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}}},
               {"rank", {{"x1", 1}, {"x2", 2}}},
               {"peers", {{"z", peer(9900, "x2")}}}}),
       "follower", "z", 1},
      {screen({{"device", "a"},
               {"playing", {{"manifest_version", "x2"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}}},
               {"rank", {{"x1", 1}, {"x2", 2}}},
               {"peers", {{"z", peer(9900, "x2")}}}}),
       "leader", "a", 1},
      // A silent peer is neither a candidate nor counted.
      {screen({{"peers", {{"a", peer(1000)}, {"c", peer(9900)}}}}), "leader", "b", 1},
      // Without a configuration: solo.
      {screen({{"config", nullptr}, {"peers", {{"a", peer(9900)}}}}), "solo", nullptr, 0},
      {screen({{"device", nullptr}}), "solo", nullptr, 0},
  };
  for (const auto& c : cases) {
    // peer_left of an unknown device runs exactly one election.
    Json answer = step(c.state, parse(R"({"type": "peer_left", "device": "nobody"})"));
    const Json& s = answer["state"];
    EXPECT_EQ(s["role"], c.role) << c.state.dump();
    EXPECT_EQ(s["leader"], c.leader) << c.state.dump();
    EXPECT_EQ(s["peers_live"], c.peers_live) << c.state.dump();
  }
  // No transport is due without a configuration.
  Json solo = step(screen({{"config", nullptr}}), tick(20000));
  EXPECT_TRUE(effects_of(solo, "send").empty());
  EXPECT_TRUE(solo["state"]["last_sent"].empty());
}

TEST(SyncElection, ANewLeaderStartsTheClockOffsetAfresh) {
  const Json s = screen({{"role", "follower"},
                         {"leader", "a"},
                         {"peers", {{"a", peer(9900)}, {"c", peer(9900)}}},
                         {"offset_samples", {-4, -2}},
                         {"offset_ms", -2}});
  // Same leader: nothing changes, no effect.
  Json same = step(s, parse(R"({"type": "peer_left", "device": "nobody"})"));
  EXPECT_TRUE(same["effects"].empty());
  EXPECT_EQ(same["state"]["offset_samples"].dump(), "[-4,-2]");
  EXPECT_EQ(same["state"]["offset_ms"], -2);
  // a falls silent on its only transport: b leads, one role effect.
  Json changed = step(s, parse(R"({"type": "peer_left", "device": "a", "transport": "lan"})"));
  EXPECT_EQ(changed["effects"].dump(), R"([{"leader":"b","role":"leader","type":"role"}])");
  EXPECT_TRUE(changed["state"]["offset_samples"].empty());
  EXPECT_EQ(changed["state"]["offset_ms"], 0);
}

TEST(SyncElection, RankPruning) {
  struct Case {
    Json extra;
    const char* rank_after;
  };
  const Json x1 = {{"manifest_version", "x1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}};
  const Case cases[] = {
      {{{"rank", {{"x0", 0}, {"x1", 1}, {"x2", 2}}}, {"playing", x1}, {"ready", parse(R"([["x2", 1]])")}},
       R"({"x1":1,"x2":2})"},
      {{{"rank", {{"x0", 0}, {"x1", 1}}}}, "{}"},
      {{{"rank", {{"x0", 0}, {"x1", 1}}}, {"committed", {{"manifest_version", "x0"}, {"at", 0}}}}, R"({"x0":0})"},
      // The staged version gives no protection.
      {{{"rank", {{"x0", 0}}}, {"staged", {{"manifest_version", "x0"}, {"at", 0}}}}, "{}"},
      // A version a live peer plays keeps its rank; a silent peer's does not.
      {{{"rank", {{"x0", 0}, {"x5", 5}}}, {"peers", {{"a", peer(9900, "x5")}, {"c", peer(0, "x0")}}}},
       R"({"x5":5})"},
  };
  for (const auto& c : cases) {
    Json out = step(screen(c.extra), tick(10000))["state"];
    EXPECT_EQ(out["rank"].dump(), c.rank_after) << c.extra.dump();
  }
}

TEST(SyncElection, TheLeaderOfAHigherRankedVersionStaysLeaderAcrossTicks) {
  // a plays x1; its leader z plays x2, whose rank a learnt from z's beats only.
  Json s = screen({{"device", "a"},
                   {"role", "follower"},
                   {"leader", "z"},
                   {"playing", {{"manifest_version", "x1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}}},
                   {"rank", {{"x1", 1}}},
                   {"peers", {{"z", peer(9900, "x1")}}}});
  s = step(s, recv(msg("beat", "z", 1, {{"playing", "x2"}, {"epoch", 5000}, {"position_ms", 0}}), "lan", 10000))["state"];
  ASSERT_EQ(s["leader"], "z");
  for (std::int64_t now = 10250; now <= 12000; now += 250) {
    Json answer = step(s, tick(now));
    EXPECT_TRUE(effects_of(answer, "role").empty()) << now;
    s = answer["state"];
    EXPECT_EQ(s["leader"], "z") << now;
    EXPECT_EQ(s["rank"]["x2"], 5000) << now;
  }
}

TEST(SyncElection, Ceiling) {
  struct Case {
    std::int64_t deadline_s;
    std::optional<std::int64_t> ceiling_s;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {300, std::nullopt, 1800000},
      {600, std::nullopt, 2400000},
      {300, 60, 60000},
      {300, 0, 1800000},
      {300, -5, 1800000},
      {-20, std::nullopt, 1800000},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {300, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    sync::SyncConfig config{"g", {}, "all", c.deadline_s, 1000, c.ceiling_s};
    EXPECT_EQ(sync::ceiling_ms(config), c.want_ms) << c.deadline_s;
  }
}

TEST(SyncElection, NextLoopBoundary) {
  struct Case {
    std::optional<std::int64_t> loop_ms;
    std::int64_t position_ms;
    std::int64_t at;
    std::int64_t t;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 12000, 12000},
      {0, 0, 0, 12000, 12000},
      {-100, 0, 0, 12000, 12000},
      // A pass began at 8000: boundaries at 18000, 28000, ...
      {10000, 2000, 10000, 12000, 18000},
      {10000, 2000, 10000, 18000, 18000},  // t on a boundary
      {10000, 2000, 10000, 18001, 28000},
      // A loop of 20000 whose next boundary lies 16000 ms after t: t itself.
      {20000, 2000, 10000, 12000, 12000},
      {20000, 2000, 10000, 13000, 28000},  // 15000 ms after t: taken
      // A negative position counts from the loop's start all the same.
      {10000, -1000, 10000, 12000, 21000},
      // t before the pass's start gives the start itself.
      {10000, 9000, 10000, 500, 1000},
  };
  for (const auto& c : cases) {
    sync::SyncState s;
    s.playing = sync::Playing{"m", 1, c.position_ms, c.at, c.loop_ms};
    EXPECT_EQ(sync::next_loop_boundary(s, c.t), c.want) << c.position_ms << " " << c.t;
  }
  sync::SyncState idle;
  EXPECT_EQ(sync::next_loop_boundary(idle, 7), 7);
}

// A leader "a" with a live follower "b", version m2 staged at 10000.
Json staging_leader(const char* swap, bool ready_here, bool peer_ready, const Json& playing = nullptr) {
  Json cfg = {{"group", "g"}, {"transports", {"lan"}}, {"swap", swap}, {"swap_deadline_s", 30}};
  Json s = screen({{"device", "a"},
                   {"config", cfg},
                   {"role", "leader"},
                   {"leader", "a"},
                   {"staged", {{"manifest_version", "m2"}, {"at", 10000}}},
                   {"playing", playing},
                   {"peers", {{"b", {{"heard", {{"realtime", 10000}}}}}}}});
  if (ready_here) s["ready"] = parse(R"([["m2", 10000]])");
  if (peer_ready) s["peers"]["b"]["ready"] = {"m2"};
  return s;
}

TEST(SyncElection, WhenTheLeaderCommits) {
  struct Case {
    const char* swap;
    bool ready_here;
    bool peer_ready;
    std::int64_t now;
    bool commits;
  };
  const Case cases[] = {
      {"all", true, true, 10000, true},
      {"all", true, false, 10000, false},     // waits for its peer
      {"all", true, false, 1809999, false},   // up to the ceiling
      {"all", true, false, 1810000, true},
      {"all", false, true, 1809999, false},   // not ready itself: only the ceiling
      {"all", false, false, 1810000, true},
      {"deadline", true, false, 39999, false},
      {"deadline", true, false, 40000, true},  // 30 s after staging, peer or not
      {"deadline", false, true, 40000, false},
      {"solo", true, true, 10000, false},
      {"other", true, false, 40000, false},    // any other text awaits every peer
  };
  for (const auto& c : cases) {
    Json s = staging_leader(c.swap, c.ready_here, c.peer_ready);
    s["now"] = c.now - 1;
    s["peers"]["b"]["heard"]["realtime"] = c.now - 1;
    Json answer = step(s, tick(c.now));
    Json commits = effects_of(answer, "commit");
    EXPECT_EQ(commits.size(), c.commits ? 1u : 0u) << c.swap << " " << c.now;
    if (!c.commits) continue;
    EXPECT_EQ(commits[0]["manifest_version"], "m2");
    EXPECT_EQ(commits[0]["at"], c.now + 2000);
    EXPECT_EQ(answer["state"]["committed"].dump(),
              Json({{"manifest_version", "m2"}, {"at", c.now + 2000}}).dump());
    EXPECT_EQ(answer["state"]["rank"]["m2"], c.now + 2000);
    // The commit message goes to every transport, before the tick's own messages.
    Json sends = effects_of(answer, "send");
    ASSERT_GE(sends.size(), 1u);
    EXPECT_EQ(sends[0]["msg"]["t"], "commit");
    EXPECT_EQ(sends[0]["msg"]["at"], c.now + 2000);
    // Committed once: the next check stays quiet.
    EXPECT_TRUE(effects_of(step(answer["state"], tick(c.now + 250)), "commit").empty());
  }
}

TEST(SyncElection, TheCommitLandsOnALoopBoundary) {
  struct Case {
    Json playing;
    std::int64_t at;
  };
  const Case cases[] = {
      // A loop of 10000 begun at 5000: boundaries at 15000, 25000.
      {{{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 5000}, {"loop_ms", 10000}}, 15000},
      // A loop of 20000 whose pass began at -4000: the next boundary is 16000.
      {{{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 4000}, {"at", 0}, {"loop_ms", 20000}}, 16000},
      // A loop of 20000 whose boundary lies 16000 ms past 12000: exactly 2000 ahead.
      {{{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 8000}, {"loop_ms", 20000}}, 12000},
      {{{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 8000}}, 12000},
      {nullptr, 12000},
  };
  for (const auto& c : cases) {
    Json s = staging_leader("all", true, true, c.playing);
    s["peers"]["b"]["playing"] = c.playing.is_null() ? Json() : c.playing["manifest_version"];
    Json commits = effects_of(step(s, tick(10000)), "commit");
    ASSERT_EQ(commits.size(), 1u) << c.playing.dump();
    EXPECT_EQ(commits[0]["at"], c.at) << c.playing.dump();
  }
}

// A follower "b" of leader "a", both on m1 (a loop of `loop_ms` when given).
Json follower(std::int64_t position_ms, const Json& loop_ms = nullptr) {
  return screen({{"role", "follower"},
                 {"leader", "a"},
                 {"playing", {{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", position_ms}, {"at", 10000},
                              {"loop_ms", loop_ms}}},
                 {"peers", {{"a", peer(9900, "m1")}}},
                 {"rank", {{"m1", 1}}}});
}

Json beat_from_a(std::int64_t seq, std::int64_t position_ms, std::int64_t sent_at, std::int64_t received_at) {
  Json m = msg("beat", "a", seq, {{"playing", "m1"}, {"epoch", 1}, {"position_ms", position_ms}});
  m["sent_at"] = sent_at;
  return recv(m, "lan", received_at);
}

TEST(SyncElection, FollowersSeekWhenTheyDriftPastTheThreshold) {
  struct Case {
    std::int64_t own_position;     // at 10000
    Json loop_ms;
    std::int64_t leader_position;  // in the beat, sent and received at 10000
    bool seeks;
    std::int64_t seek_to;
  };
  const Case cases[] = {
      {1000, nullptr, 1041, true, 1041},   // 41 ms behind
      {1000, nullptr, 1040, false, 0},     // 40 ms behind
      {1000, nullptr, 959, true, 959},     // 41 ms ahead
      {1000, nullptr, 960, false, 0},
      {9990, 10000, 10, false, 0},         // 20 ms across the loop's end
      {9900, 10000, 10, true, 10},         // 110 ms across it
      {100, 10000, 25100, true, 5100},     // half a loop away: seeks, position within the loop
  };
  for (const auto& c : cases) {
    Json answer = step(follower(c.own_position, c.loop_ms), beat_from_a(1, c.leader_position, 10000, 10000));
    Json seeks = effects_of(answer, "seek");
    ASSERT_EQ(seeks.size(), c.seeks ? 1u : 0u) << c.own_position << " vs " << c.leader_position;
    if (!c.seeks) {
      EXPECT_EQ(answer["state"]["playing"]["position_ms"], c.own_position);
      continue;
    }
    EXPECT_EQ(seeks[0].dump(), Json({{"type", "seek"}, {"position_ms", c.seek_to}}).dump());
    EXPECT_EQ(answer["state"]["playing"]["position_ms"], c.seek_to);
    EXPECT_EQ(answer["state"]["playing"]["at"], 10000);
  }
}

TEST(SyncElection, TransitDelayCountsTowardsTheLeadersPosition) {
  // Sent at 9900 (leader's clock), received at 10000: 100 ms in transit.
  Json answer = step(follower(1000), beat_from_a(1, 1000, 9900, 10000));
  EXPECT_EQ(effects_of(answer, "seek").dump(), R"([{"position_ms":1100,"type":"seek"}])");
  EXPECT_EQ(answer["state"]["offset_samples"].dump(), "[-100]");
  EXPECT_EQ(answer["state"]["offset_ms"], -100);
  // Over the LAN only, the leader's clock offset is added: 100 - 100 = 0.
  Json lan = follower(1000);
  lan["lan_only"] = true;
  answer = step(lan, beat_from_a(1, 1000, 9900, 10000));
  EXPECT_TRUE(effects_of(answer, "seek").empty());
  // A beat from a peer that is not the leader adds no sample.
  Json other = follower(1000);
  other["peers"]["c"] = peer(9900, "m0");
  Json m = msg("beat", "c", 1, {{"playing", "m0"}, {"epoch", 0}, {"position_ms", 5000}});
  answer = step(other, recv(m));
  EXPECT_TRUE(answer["state"]["offset_samples"].empty());
  EXPECT_TRUE(effects_of(answer, "seek").empty());
}

TEST(SyncElection, SeventeenthSampleDropsTheOldest) {
  Json s = follower(1000);
  // Samples -1 .. -17: the leader's clock 1 .. 17 ms behind.
  for (std::int64_t i = 1; i <= 17; ++i)
    s = step(s, beat_from_a(i, 1000 + 10 * i, 10000 + 10 * i - i, 10000 + 10 * i))["state"];
  ASSERT_EQ(s["offset_samples"].size(), 16u);
  EXPECT_EQ(s["offset_samples"].front(), -2);
  EXPECT_EQ(s["offset_samples"].back(), -17);
  EXPECT_EQ(s["offset_ms"], -2);
}

TEST(SyncElection, FollowersCatchUpWithTheLeadersVersion) {
  struct Case {
    Json extra;
    bool commits;
    std::int64_t at;
  };
  const Json m2_staged_long_ago = {{"manifest_version", "m2"}, {"at", -1800000}};
  const Json m2_staged_now = {{"manifest_version", "m2"}, {"at", 10000}};
  const Case cases[] = {
      {{{"ready", parse(R"([["m2", 5]])")}}, true, 10000},
      {{{"ready", parse(R"([["m2", 5]])")}, {"now", 12000}}, true, 12000},  // later of received_at and now
      {{{"ready", parse(R"([["m2", 5]])")}, {"committed", {{"manifest_version", "m2"}, {"at", 3}}}}, false, 0},
      {{}, false, 0},
      {{{"staged", m2_staged_now}}, false, 0},
      {{{"staged", m2_staged_long_ago}}, true, 10000},  // staged for the ceiling
      {{{"staged", m2_staged_now},
        {"config", {{"group", "g"}, {"transports", {"lan"}}, {"swap", "deadline"}}}},
       true,
       10000},
  };
  for (const auto& c : cases) {
    Json s = follower(1000);
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) s[it.key()] = *it;
    Json m = msg("beat", "a", 1, {{"playing", "m2"}, {"epoch", 20000}, {"position_ms", 0}});
    // a plays m2 of rank 20000 and stays leader.
    Json answer = step(s, recv(m, "lan", 10000));
    ASSERT_EQ(answer["state"]["leader"], "a") << c.extra.dump();
    Json commits = effects_of(answer, "commit");
    ASSERT_EQ(commits.size(), c.commits ? 1u : 0u) << c.extra.dump();
    if (c.commits) {
      EXPECT_EQ(commits[0]["at"], c.at) << c.extra.dump();
    }
  }
}

}  // namespace
}  // namespace core_wasm::sync_test
