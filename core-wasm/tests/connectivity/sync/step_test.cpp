// The wall sync step: messages in and out, the send schedule, clock jumps and
// the configuration's life.
#include <gtest/gtest.h>

#include "core_wasm/connectivity/sync.hpp"
#include "helpers.hpp"

namespace core_wasm::sync_test {
namespace {

// Checks the sync step as a function from a state and one event to a new state and a list of
// effects. Each test builds a state, feeds it one event and reads the answer; where order matters,
// the returned state goes into the next call, since nothing else carries over between calls.
// Unless a test overrides them, the state belongs to screen "b" in group "g", with its clock at
// 10000 and no peers. Many expectations compare dumped text, so key order, effect order and
// integer form count as well as the values.
TEST(SyncStep, FirstConfigMakesALeaderOfOneAndSaysHello) {
  Json answer = step(nullptr, parse(R"({"type": "config", "device": "d1", "caps": ["http:7"],
                                        "config": {"group": "g", "transports": ["lan"]}})"));
  const Json& s = answer["state"];
  EXPECT_EQ(s["role"], "leader");
  EXPECT_EQ(s["leader"], "d1");
  EXPECT_EQ(s["peers_live"], 0);
  // Both effects are read by index below, so their order is part of the contract: first the role
  // change, then the hello.
  ASSERT_EQ(answer["effects"].size(), 2u);
  EXPECT_EQ(answer["effects"][0].dump(), R"({"leader":"d1","role":"leader","type":"role"})");
  // No tick has come yet, so the clock is still 0, and that 0 shows up in sent_at and in
  // last_sent. The state's seq is the last number used, not the next one: the first message
  // carries 1 and the state then holds 1.
  EXPECT_EQ(answer["effects"][1].dump(),
            R"({"msg":{"caps":["http:7"],"device":"d1","group":"g","playing":null,"ready":[],"sent_at":0,)"
            R"("seq":1,"t":"hello","v":1},"transports":["lan"],"type":"send"})");
  EXPECT_EQ(s["last_sent"].dump(), R"({"lan":0})");
  EXPECT_EQ(s["seq"], 1);
}

// A transport is due once its interval has fully passed since its entry in last_sent, or when it
// has no entry. The tick must send on the due transports only and must leave the times of the
// others alone.
TEST(SyncStep, PeriodicMessageGoesOnTheTransportsThatAreDue) {
  struct Case {
    const char* transports;
    const char* last_sent;
    std::int64_t beat_ms;
    std::int64_t now;
    const char* due;  // the send effect's transports, "" for no send
    const char* last_sent_after;
  };
  // The rows sit on both sides of each limit. For lan the interval is the beat: 10000 - 9001 = 999
  // is too soon, 10000 - 9000 = 1000 is due. For a slow transport at this beat it is 5000: 4999 is
  // too soon, 5000 is due. With a last send at 6000, realtime therefore waits at 10000 and joins
  // lan at 11000.
  const Case cases[] = {
      {R"(["lan"])", R"({"lan": 9001})", 1000, 10000, "", R"({"lan":9001})"},
      {R"(["lan"])", R"({"lan": 9000})", 1000, 10000, R"(["lan"])", R"({"lan":10000})"},
      {R"(["realtime"])", R"({"realtime": 5001})", 1000, 10000, "", R"({"realtime":5001})"},
      {R"(["realtime"])", R"({"realtime": 5000})", 1000, 10000, R"(["realtime"])", R"({"realtime":10000})"},
      {R"(["lan", "media"])", R"({})", 1000, 10000, R"(["lan","media"])", R"({"lan":10000,"media":10000})"},
      {R"(["lan", "realtime"])", R"({"lan": 9000, "realtime": 6000})", 1000, 10000, R"(["lan"])",
       R"({"lan":10000,"realtime":6000})"},
      {R"(["lan", "realtime"])", R"({"lan": 9000, "realtime": 6000})", 1000, 11000, R"(["lan","realtime"])",
       R"({"lan":11000,"realtime":11000})"},
      // A beat below 1 ms counts as 1 ms; a name in capitals is a slow transport.
      {R"(["lan"])", R"({"lan": 9999})", 0, 10000, R"(["lan"])", R"({"lan":10000})"},
      {R"(["media"])", R"({"media": 10000})", -5, 10000, "", R"({"media":10000})"},
      {R"(["LAN"])", R"({"LAN": 9000})", 1000, 10000, "", R"({"LAN":9000})"},
      // A name listed twice counts twice.
      {R"(["lan", "lan"])", R"({})", 1000, 10000, R"(["lan","lan"])", R"({"lan":10000})"},
  };
  for (const auto& c : cases) {
    // The state's clock stands 1 ms behind the tick, so the tick is an ordinary step forward and
    // not a jump of the clock.
    Json s = screen({{"config", {{"group", "g"}, {"transports", parse(c.transports)}, {"beat_ms", c.beat_ms}}},
                     {"last_sent", parse(c.last_sent)},
                     {"now", c.now - 1}});
    Json answer = step(s, tick(c.now));
    Json sends = effects_of(answer, "send");
    if (std::string(c.due).empty()) {
      EXPECT_TRUE(sends.empty()) << c.transports << " " << c.now;
    } else {
      // Transports due at the same tick share one send effect, and so one message with one
      // sequence number. That lets a receiver recognise the copy that comes over the second
      // transport.
      ASSERT_EQ(sends.size(), 1u) << c.transports << " " << c.now;
      EXPECT_EQ(sends[0]["transports"].dump(), c.due);
      EXPECT_EQ(sends[0]["msg"]["t"], "hello");
    }
    EXPECT_EQ(answer["state"]["last_sent"].dump(), c.last_sent_after) << c.transports << " " << c.now;
  }
}

// A leader that plays sends a beat where other screens send a hello, and adds its commit as long
// as the switch time lies ahead.
TEST(SyncStep, ALeaderThatPlaysBeatsAndRepeatsItsCommitUntilTheSwitch) {
  Json s = screen({{"device", "a"},
                   {"role", "leader"},
                   {"leader", "a"},
                   {"playing", {{"manifest_version", "m1"}, {"epoch", 7}, {"position_ms", 100}, {"at", 9000}}},
                   {"committed", {{"manifest_version", "m2"}, {"at", 12000}}},
                   {"rank", {{"m1", 7}, {"m2", 12000}}}});
  Json answer = step(s, tick(10000));
  Json sends = effects_of(answer, "send");
  ASSERT_EQ(sends.size(), 2u);
  // The position is carried forward to the moment of sending: 100 at 9000 becomes 100 + (10000 -
  // 9000) = 1100 at 10000. The epoch goes out as it was stored.
  EXPECT_EQ(sends[0]["msg"].dump(),
            R"({"device":"a","epoch":7,"group":"g","playing":"m1","position_ms":1100,"sent_at":10000,"seq":1,"t":"beat","v":1})");
  // The commit is a message of its own after the beat, so it takes the next sequence number, 2.
  EXPECT_EQ(sends[1]["msg"].dump(),
            R"({"at":12000,"device":"a","group":"g","manifest_version":"m2","sent_at":10000,"seq":2,"t":"commit","v":1})");
  // At the switch time the commit is no longer repeated.
  Json later = step(answer["state"], tick(12000));
  // The last send was 2000 ms ago, so the schedule is due again and the beat proves that it ran.
  // Only the commit is held back, because 12000 is no longer before its time of 12000.
  Json again = effects_of(later, "send");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["msg"]["t"], "beat");
}

// Each row changes one field of a hello that would be accepted, so a refusal can only come from
// that field. Numbers are cut to integers before they are compared, so 1.7 passes as version 1,
// while the text "1" is refused.
TEST(SyncStep, MessagesThatFailTheIntakeAreDropped) {
  struct Case {
    Json msg;
    bool taken;
  };
  // Takes the valid hello and either sets one key or removes it. A discarded value asks for
  // removal; null could not play that part, because it is itself a value a message can hold.
  auto with = [](const char* key, const Json& v) {
    Json m = msg("hello", "a", 1);
    if (v.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = v;
    }
    return m;
  };
  const Json gone(Json::value_t::discarded);
  const Case cases[] = {
      {msg("hello", "a", 1), true},
      {with("v", 2), false},
      {with("v", "1"), false},
      {with("v", gone), false},
      {with("v", 1.7), true},
      {with("group", "G"), false},
      {with("group", gone), false},
      {with("device", "b"), false},  // this screen's own message coming back
      {with("device", 5), false},
      {with("t", gone), false},
      {with("seq", "1"), false},
      {with("seq", 1.9), true},
      {with("t", "gossip"), true},  // an unknown type: the peer is still heard
      {Json::object(), false},
      {Json::array({1}), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    Json out = step(screen(), recv(c.msg))["state"];
    EXPECT_EQ(out["peers"].contains("a"), c.taken) << c.msg.dump();
    if (c.taken) {
      // The receive time is stored under the transport that brought the message, which is lan at
      // 10000 here.
      EXPECT_EQ(out["peers"]["a"]["heard"]["lan"], 10000);
      // Holds for the row with seq 1.9 too: the number is stored cut to 1.
      EXPECT_EQ(out["peers"]["a"]["seqs"].dump(), "[1]");
    }
  }
  // Without a configuration every message is dropped.
  Json solo = screen();
  solo["config"] = nullptr;
  EXPECT_TRUE(step(solo, recv(msg("hello", "a", 1)))["state"]["peers"].empty());
}

// A message is known by its sender and sequence number, not by its content or transport.
TEST(SyncStep, AMessageOverASecondTransportIsTakenOnce) {
  Json s = step(screen(), recv(msg("ready", "a", 4, {{"manifest_version", "m2"}}), "lan", 10000))["state"];
  // The copy names m3 instead of m2 on purpose: if it were taken a second time, the ready list
  // would show it. It does not count as a sign of life either, so no realtime entry appears.
  Json again = step(s, recv(msg("ready", "a", 4, {{"manifest_version", "m3"}}), "realtime", 10050))["state"];
  EXPECT_EQ(again["peers"]["a"]["seqs"].dump(), "[4]");
  EXPECT_EQ(again["peers"]["a"]["heard"].dump(), R"({"lan":10000})");
  EXPECT_EQ(again["peers"]["a"]["ready"].dump(), R"(["m2"])");
  // Heard times only move forward.
  Json older = step(again, recv(msg("hello", "a", 5), "lan", 9000))["state"];
  // The message has a new sequence number and is taken, but its receive time of 9000 lies before
  // the stored 10000, so the later time stays.
  EXPECT_EQ(older["peers"]["a"]["heard"]["lan"], 10000);
}

TEST(SyncStep, ByeRemovesAKnownPeerOnly) {
  // Other messages add their sender to the peers; a bye from a stranger must not, or the screen
  // would gain a peer that has just left.
  Json unknown = step(screen(), recv(msg("bye", "a", 1)));
  EXPECT_TRUE(unknown["state"]["peers"].empty());
  EXPECT_TRUE(effects_of(unknown, "role").empty());

  // b follows a; a says bye and b leads alone.
  Json s = screen({{"role", "follower"}, {"leader", "a"}, {"peers", {{"a", peer(9900)}}}, {"peers_live", 1}});
  // The election runs within the same step, so the lead does not stay with a departed peer until
  // the next tick.
  Json answer = step(s, recv(msg("bye", "a", 3)));
  EXPECT_TRUE(answer["state"]["peers"].empty());
  EXPECT_EQ(effects_of(answer, "role").dump(), R"([{"leader":"b","role":"leader","type":"role"}])");
  EXPECT_EQ(answer["state"]["peers_live"], 0);
}

// A commit is taken when nothing is committed yet, or when it names another version at the same
// time or later. On equal times the one that arrives last wins. The sender need not be a known
// peer.
TEST(SyncStep, ReceivedCommitments) {
  struct Case {
    Json committed;  // before
    const char* version;
    std::int64_t at;
    bool effect;
  };
  const Json m1_at_5000 = {{"manifest_version", "m1"}, {"at", 5000}};
  const Case cases[] = {
      {nullptr, "m1", 5000, true},
      {m1_at_5000, "m1", 6000, false},  // the committed version again
      {m1_at_5000, "m2", 4999, false},  // another version, earlier
      {m1_at_5000, "m2", 5000, true},   // another version, same time
      {m1_at_5000, "m2", 5001, true},
  };
  for (const auto& c : cases) {
    Json s = screen({{"committed", c.committed}});
    Json answer = step(s, recv(msg("commit", "a", 1, {{"manifest_version", c.version}, {"at", c.at}})));
    Json commits = effects_of(answer, "commit");
    if (c.effect) {
      ASSERT_EQ(commits.size(), 1u) << c.version << " " << c.at;
      EXPECT_EQ(commits[0].dump(), Json({{"type", "commit"}, {"manifest_version", c.version}, {"at", c.at}}).dump());
      EXPECT_EQ(answer["state"]["committed"]["manifest_version"], c.version);
      // Taking a commit also ranks its version by the switch time.
      EXPECT_EQ(answer["state"]["rank"][c.version], c.at);
    } else {
      EXPECT_TRUE(commits.empty()) << c.version << " " << c.at;
      EXPECT_EQ(answer["state"]["committed"], c.committed);
    }
  }
  // A commitment to the version already played sets nothing.
  Json playing = screen({{"playing", {{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}}}});
  Json answer = step(playing, recv(msg("commit", "a", 1, {{"manifest_version", "m1"}, {"at", 12000}})));
  EXPECT_TRUE(effects_of(answer, "commit").empty());
  EXPECT_TRUE(answer["state"]["committed"].is_null());
  // Without a text version or a number time the message is dropped.
  Json bad = step(screen(), recv(msg("commit", "a", 1, {{"manifest_version", "m1"}, {"at", "12000"}})));
  EXPECT_TRUE(effects_of(bad, "commit").empty());
}

TEST(SyncStep, BeatWithoutSentAtIsDropped) {
  // The peer is on m0 and the beat says m1, so a beat that was taken in part would show in the
  // peer's version, its stored beat or the ranks.
  Json s = screen({{"peers", {{"a", peer(9900, "m0")}}}});
  Json m = msg("beat", "a", 2, {{"playing", "m1"}, {"epoch", 1}, {"position_ms", 5}});
  m.erase("sent_at");
  Json out = step(s, recv(m))["state"];
  EXPECT_EQ(out["peers"]["a"]["playing"], "m0");
  EXPECT_TRUE(out["peers"]["a"]["beat"].is_null());
  EXPECT_FALSE(out["rank"].contains("m1"));
}

TEST(SyncStep, BoundedListsDropTheirOldest) {
  // A peer's sequence numbers: 64 kept.
  Json seqs = Json::array();
  // Fills the list to its limit, so that 65 has to push out 1 and leave 2 in front.
  for (int i = 1; i <= 64; ++i) seqs.push_back(i);
  Json s = screen({{"peers", {{"a", {{"heard", {{"lan", 9900}}}, {"seqs", seqs}}}}}});
  Json out = step(s, recv(msg("hello", "a", 65)))["state"];
  ASSERT_EQ(out["peers"]["a"]["seqs"].size(), 64u);
  EXPECT_EQ(out["peers"]["a"]["seqs"].front(), 2);
  EXPECT_EQ(out["peers"]["a"]["seqs"].back(), 65);

  // A peer's ready versions: a fifth drops the oldest.
  Json r = screen({{"peers", {{"a", {{"heard", {{"lan", 9900}}}, {"ready", {"v1", "v2", "v3", "v4"}}}}}}});
  out = step(r, recv(msg("ready", "a", 1, {{"manifest_version", "v5"}})))["state"];
  EXPECT_EQ(out["peers"]["a"]["ready"].dump(), R"(["v2","v3","v4","v5"])");

  // This screen's ready versions: a fifth drops the oldest; one listed already stays put.
  Json own = screen({{"ready", parse(R"([["v1", 1], ["v2", 2], ["v3", 3], ["v4", 4]])")}});
  // The entries go in as pairs of version and time and come out as objects. The new one is stamped
  // with the state's clock, 10000.
  out = step(own, parse(R"({"type": "local_ready", "manifest_version": "v5"})"))["state"];
  EXPECT_EQ(out["ready"].dump(),
            R"([{"at":2,"manifest_version":"v2"},{"at":3,"manifest_version":"v3"},)"
            R"({"at":4,"manifest_version":"v4"},{"at":10000,"manifest_version":"v5"}])");
  // Being ready again neither renews the time, which stays 2, nor pushes anything out of the full
  // list.
  out = step(own, parse(R"({"type": "local_ready", "manifest_version": "v2"})"))["state"];
  EXPECT_EQ(out["ready"].dump(),
            R"([{"at":1,"manifest_version":"v1"},{"at":2,"manifest_version":"v2"},)"
            R"({"at":3,"manifest_version":"v3"},{"at":4,"manifest_version":"v4"}])");
}

TEST(SyncStep, HelloReplacesThePeersPicture) {
  Json s = screen({{"peers", {{"a", {{"heard", {{"lan", 9900}}}, {"playing", "m0"}, {"ready", {"old"}}}}}}});
  // A hello overwrites what was known and does not merge with it. A playing value that is not text
  // becomes null instead of leaving m0, entries of the ready list that are not text are skipped,
  // and "old" is gone.
  Json out = step(s, recv(msg("hello", "a", 1, {{"playing", 5}, {"ready", parse(R"(["m2", 3, null, "m3"])")}})))["state"];
  EXPECT_TRUE(out["peers"]["a"]["playing"].is_null());
  EXPECT_EQ(out["peers"]["a"]["ready"].dump(), R"(["m2","m3"])");
  out = step(s, recv(msg("hello", "a", 2, {{"playing", "m1"}, {"ready", "m2"}})))["state"];
  EXPECT_EQ(out["peers"]["a"]["playing"], "m1");
  // A ready field that is not a list counts as an empty one, even when it holds a version name.
  EXPECT_TRUE(out["peers"]["a"]["ready"].empty());
}

TEST(SyncStep, LocalReadyInLocalModeSwitchesAtOnce) {
  // There are two ways into local mode: no configuration at all, or one whose swap is "solo". The
  // second still has a group and a transport, yet it must not use them here.
  for (const Json& config : {Json(nullptr), parse(R"({"group": "g", "transports": ["lan"], "swap": "solo"})")}) {
    Json s = screen({{"config", config}});
    Json answer = step(s, parse(R"({"type": "local_ready", "manifest_version": "m2"})"));
    EXPECT_EQ(answer["effects"].dump(), R"([{"at":10000,"manifest_version":"m2","type":"commit"}])") << config;
    EXPECT_EQ(answer["state"]["committed"].dump(), R"({"at":10000,"manifest_version":"m2"})");
    // The sequence number has not moved, so no message was built.
    EXPECT_EQ(answer["state"]["seq"], 0);
    // Ready again once committed: nothing more.
    EXPECT_TRUE(step(answer["state"], parse(R"({"type": "local_ready", "manifest_version": "m2"})"))["effects"].empty());
  }
  // With a wall the version is announced, also when it is played already.
  Json s = screen({{"playing", {{"manifest_version", "m2"}, {"epoch", 1}, {"position_ms", 0}, {"at", 0}}}});
  Json answer = step(s, parse(R"({"type": "local_ready", "manifest_version": "m2"})"));
  Json sends = effects_of(answer, "send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["msg"]["t"], "ready");
  EXPECT_EQ(sends[0]["msg"]["manifest_version"], "m2");
  EXPECT_TRUE(effects_of(answer, "commit").empty());
}

TEST(SyncStep, StagedKeepsItsFirstTime) {
  Json s = step(screen(), parse(R"({"type": "staged", "manifest_version": "m2"})"))["state"];
  // Moves the clock in the state itself and not by a tick, so no scheduled sends or peer timeouts
  // mix into the result.
  s["now"] = 20000;
  Json answer = step(s, parse(R"({"type": "staged", "manifest_version": "m2"})"));
  EXPECT_EQ(answer["state"]["staged"].dump(), R"({"at":10000,"manifest_version":"m2"})");
  EXPECT_TRUE(answer["effects"].empty());
  answer = step(s, parse(R"({"type": "staged", "manifest_version": "m3"})"));
  EXPECT_EQ(answer["state"]["staged"].dump(), R"({"at":20000,"manifest_version":"m3"})");
}

// A version's rank only rises: it becomes the larger of the stored rank and the reported epoch.
// Epoch 500 leaves 900 in place, and epoch 1200 later lifts it to 1200.
TEST(SyncStep, PlayingRaisesTheRankAndUnstages) {
  Json s = screen({{"staged", {{"manifest_version", "m2"}, {"at", 1}}}, {"rank", {{"m2", 900}}}});
  Json answer = step(s, parse(R"({"type": "playing", "manifest_version": "m2", "epoch": 500, "position_ms": 3,
                                  "loop_ms": 8000})"));
  // Refers into answer, so answer must not be assigned again while out is in use.
  const Json& out = answer["state"];
  EXPECT_TRUE(out["staged"].is_null());
  EXPECT_EQ(out["rank"]["m2"], 900);
  EXPECT_EQ(out["playing"].dump(), R"({"at":10000,"epoch":500,"loop_ms":8000,"manifest_version":"m2","position_ms":3})");
  // A new version elects and says hello on every transport.
  Json sends = effects_of(answer, "send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["msg"]["playing"], "m2");
  // The same version again only updates the position.
  Json again = step(out, parse(R"({"type": "playing", "manifest_version": "m2", "epoch": 1200, "position_ms": 9})"));
  EXPECT_TRUE(again["effects"].empty());
  EXPECT_EQ(again["state"]["rank"]["m2"], 1200);
}

// Times read from this screen's own clock must move with it when it jumps, or their ages would
// come out wrong. Times on the leader's clock must stay.
TEST(SyncStep, ClockJumpsMoveThisScreensTimes) {
  const Json s = screen({{"peers", {{"a", {{"heard", {{"lan", 9800}, {"realtime", 9000}}}, {"beat", {1, 2, 3, 9700}}}}}},
                         {"last_sent", {{"lan", 9900}}},
                         {"playing", {{"manifest_version", "m1"}, {"epoch", 1}, {"position_ms", 0}, {"at", 9500}}},
                         {"staged", {{"manifest_version", "m2"}, {"at", 9600}}},
                         {"ready", parse(R"([["m2", 9650]])")},
                         {"committed", {{"manifest_version", "m1"}, {"at", 9400}}},
                         {"rank", {{"m1", 9400}}},
                         {"offset_samples", {4, 5}},
                         {"offset_ms", 5},
                         {"role", "leader"},
                         {"leader", "b"}});
  struct Case {
    std::int64_t now;
    std::int64_t jump_ms;
    std::int64_t shift;
  };
  // The state's clock is at 10000. A step back shifts by its full length, 9500 - 10000 = -500. A
  // reported jump shifts by its size, but by no more than the clock really moved: 4000 at 20000,
  // yet only 500 at 10500, as a larger shift would put stored times in the future. A plain step
  // forward to 11000 shifts nothing.
  const Case cases[] = {{9500, 0, -500}, {20000, 4000, 4000}, {10500, 4000, 500}, {11000, 0, 0}};
  for (const auto& c : cases) {
    Json out = step(s, tick(c.now, c.jump_ms))["state"];
    EXPECT_EQ(out["now"], c.now);
    const Json& a = out["peers"]["a"];
    // In the 20000 case this entry becomes 13800 and is 6200 old, too old for lan. The peer
    // survives through realtime, whose 13000 is 7000 old and within that transport's longer limit,
    // so the lookup above finds it.
    EXPECT_EQ(a["heard"]["lan"], 9800 + c.shift) << c.now;
    EXPECT_EQ(a["heard"]["realtime"], 9000 + c.shift);
    // Only the last of the four numbers is a time on this screen's clock; the first three stay as
    // they are.
    EXPECT_EQ(a["beat"].dump(), Json::array({1, 2, 3, 9700 + c.shift}).dump());
    EXPECT_EQ(out["playing"]["at"], 9500 + c.shift);
    EXPECT_EQ(out["staged"]["at"], 9600 + c.shift);
    EXPECT_EQ(out["ready"][0]["at"], 9650 + c.shift);
    // Not moved: the commitment, the ranks, the leader's clock values.
    EXPECT_EQ(out["committed"]["at"], 9400);
    EXPECT_EQ(out["rank"]["m1"], 9400);
    EXPECT_EQ(out["offset_ms"], 5);
    const bool shifted = c.shift != 0 || c.jump_ms > 0;
    // Samples taken before the shift no longer fit the clock and are thrown away, while the offset
    // worked out from them stays in use.
    EXPECT_EQ(out["offset_samples"].empty(), shifted) << c.now;
  }
}

TEST(SyncStep, SilentPeersLeaveAtTheTick) {
  // Each transport has its own limit, and a peer exactly at the limit stays. On lan that is 3000:
  // "a" at 7000 stays, "c" at 6999 goes. On realtime it is 15000: "e" at -5000 stays, "d" at -5001
  // goes.
  Json s = screen({{"peers",
                    {{"a", peer(7000)},
                     {"c", peer(6999)},
                     {"d", {{"heard", {{"realtime", -5001}}}}},
                     {"e", {{"heard", {{"realtime", -5000}}}}}}}});
  Json out = step(s, tick(10000))["state"];
  EXPECT_TRUE(out["peers"].contains("a"));
  EXPECT_FALSE(out["peers"].contains("c"));
  EXPECT_FALSE(out["peers"].contains("d"));
  EXPECT_TRUE(out["peers"].contains("e"));
  EXPECT_EQ(out["peers_live"], 2);
}

TEST(SyncStep, ConfigurationComesChangesAndGoes) {
  // Constant, because each of the three configuration events below starts from this same state.
  const Json s = screen({{"role", "follower"},
                         {"leader", "a"},
                         {"peers", {{"a", peer(9900)}}},
                         {"committed", {{"manifest_version", "m1"}, {"at", 5}}},
                         {"last_sent", {{"lan", 9999}}}});
  // Same group, other transports: peers and commitment stay.
  Json answer = step(s, parse(R"({"type": "config", "device": "b", "config": {"group": "g", "transports": ["lan", "realtime"]}})"));
  EXPECT_TRUE(answer["state"]["peers"].contains("a"));
  EXPECT_FALSE(answer["state"]["committed"].is_null());
  // Lan was used only 1 ms earlier and would not be due, so a configuration change sends at once
  // on all its transports, whatever the schedule says.
  EXPECT_EQ(answer["state"]["last_sent"].dump(), R"({"lan":10000,"realtime":10000})");
  EXPECT_TRUE(effects_of(answer, "role").empty());

  // Another group: both cleared, no bye, and b leads its new group of one.
  answer = step(s, parse(R"({"type": "config", "device": "b", "config": {"group": "h", "transports": ["lan"]}})"));
  EXPECT_TRUE(answer["state"]["peers"].empty());
  EXPECT_TRUE(answer["state"]["committed"].is_null());
  for (const auto& e : effects_of(answer, "send")) EXPECT_NE(e["msg"]["t"], "bye");
  EXPECT_EQ(effects_of(answer, "role").dump(), R"([{"leader":"b","role":"leader","type":"role"}])");

  // Gone: a bye on the old transports, then solo without a leader.
  answer = step(s, parse(R"({"type": "config", "device": "b", "config": null})"));
  ASSERT_EQ(answer["effects"].size(), 2u);
  EXPECT_EQ(answer["effects"][0]["type"], "send");
  // The bye still carries the old group and goes out on the old transports, so it has to be built
  // before the configuration is dropped.
  EXPECT_EQ(answer["effects"][0]["msg"].dump(),
            R"({"device":"b","group":"g","sent_at":10000,"seq":1,"t":"bye","v":1})");
  EXPECT_EQ(answer["effects"][0]["transports"].dump(), R"(["lan"])");
  EXPECT_EQ(answer["effects"][1].dump(), R"({"leader":null,"role":"solo","type":"role"})");
  EXPECT_TRUE(answer["state"]["peers"].empty());
  EXPECT_TRUE(answer["state"]["config"].is_null());
  EXPECT_TRUE(answer["state"]["leader"].is_null());
}

TEST(SyncStep, PeerLeftForgetsOneTransport) {
  Json s = screen({{"role", "follower"},
                   {"leader", "a"},
                   {"peers", {{"a", {{"heard", {{"realtime", 9000}}}}}}},
                   {"peers_live", 1}});
  // "a" was heard over realtime alone. Once that entry is gone nothing shows it alive, so it no
  // longer counts in the election and "b" takes the lead, although the record of "a" is still
  // there.
  Json answer = step(s, parse(R"({"type": "peer_left", "device": "a"})"));
  EXPECT_TRUE(answer["state"]["peers"].contains("a"));  // until a tick finds it silent
  EXPECT_EQ(effects_of(answer, "role").dump(), R"([{"leader":"b","role":"leader","type":"role"}])");
  // This screen's own id: nothing at all.
  Json own = step(s, parse(R"({"type": "peer_left", "device": "b"})"));
  EXPECT_TRUE(own["effects"].empty());
  EXPECT_EQ(own["state"]["peers"]["a"]["heard"].dump(), R"({"realtime":9000})");
  EXPECT_EQ(own["state"]["role"], "follower");
  EXPECT_EQ(own["state"]["leader"], "a");
}

}  // namespace
}  // namespace core_wasm::sync_test
