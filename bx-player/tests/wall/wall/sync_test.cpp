// The wall sync driver: steps, effects, transports, the stored counter.

#include <gtest/gtest.h>

#include <limits>

#include "bx_player/store/store.hpp"
#include "bx_player/wall/sync.hpp"
#include "support/temp_dir.hpp"

namespace {

using bx_player::sync::Json;
namespace sy = bx_player::sync;

// A transport that records what it is asked, in one shared log.
struct LogTransport : sy::Transport {
  std::string n;
  std::string st = "off";
  // The state that start() leads to. A test sets it to "down" to get a transport that was started
  // but has no connection.
  std::string up_state = "up";
  // Not owned. The tests declare the log ahead of the Sync that holds the transport, so it
  // outlives every call made here.
  std::vector<std::string>* log;
  // Whole messages, for tests that look at fields; the shared log keeps only the type and the
  // order across transports.
  std::vector<Json> sent;
  LogTransport(std::string name, std::vector<std::string>* l) : n(std::move(name)), log(l) {}
  std::string name() const override { return n; }
  std::string state() const override { return st; }
  void start() override {
    st = up_state;
    log->push_back("start " + n);
  }
  void send(const Json& m) override {
    sent.push_back(m);
    log->push_back("send " + n + " " + m.value("t", std::string()));
  }
  void stop() override {
    st = "off";
    log->push_back("stop " + n);
  }
};

Json config(std::vector<std::string> transports, std::string group = "w") {
  return Json{{"group", group}, {"transports", transports}};
}

// The clock reads through the pointer at each call, so a test moves time by assigning to its
// variable, which must outlive the Sync. The wall clock starts at 0.
std::unique_ptr<sy::Sync> make(std::int64_t* mono, std::shared_ptr<bx_player::store::KvStore> store = nullptr,
                               std::vector<std::string> caps = {}) {
  return sy::start_sync("dev-a", 0, std::move(caps), std::move(store), [mono] { return *mono; });
}

TEST(SyncDriver, JumpTable) {
  struct Case {
    std::int64_t dn, dm, want;
  };
  // The result is how far the wall clock ran ahead of the monotonic one. Up to 1000 ms counts as
  // no jump: 1250 - 250 = 1000 gives 0, while 1251 - 250 = 1001 is returned whole, not just the
  // part above the limit. A clock set back gives 0.
  const Case cases[] = {{1250, 250, 1000 * 0}, {1251, 250, 1001}, {250, 250, 0}, {-5000, 250, 0}, {3250, 250, 3000}};
  for (const auto& c : cases) EXPECT_EQ(sy::jump_ms(0, 0, c.dn, c.dm), c.want) << c.dn;
}

TEST(SyncDriver, FirstStepIsAChangeLaterQuietOnesAreNot) {
  std::int64_t mono = 0;
  sy::Sync s("dev-a", {}, nullptr, [&] { return mono; });
  auto first = s.on_tick(1000, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sy::action::Changed>(first[0]));
  // Both clocks move by 250 ms, so the second step sees no jump and has nothing to report.
  mono = 250;
  EXPECT_TRUE(s.on_tick(1250, false).empty());
}

TEST(SyncDriver, ConfigMakesALeaderAndSendsOverNamedTransports) {
  std::int64_t mono = 0;
  std::vector<std::string> log;
  auto s = make(&mono);
  auto lan = std::make_unique<LogTransport>("lan", &log);
  lan->up_state = "down";
  // The Sync takes ownership on the next line; this pointer stays good only as long as the Sync
  // keeps the transport.
  auto* lan_p = lan.get();
  s->add_transport(std::move(lan));
  auto actions = s->apply_config(config({"lan", "media"}));
  // Started before the step; a "down" transport still gets the hello; "media" has none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "start lan");
  EXPECT_EQ(log[1], "send lan hello");
  ASSERT_GE(actions.size(), 2u);
  // With no peers heard the screen leads alone, under its own id. The role action comes first and
  // "Changed" closes the list.
  EXPECT_EQ(std::get<sy::action::Role>(actions[0]), (sy::action::Role{"leader", std::string("dev-a")}));
  EXPECT_TRUE(std::holds_alternative<sy::action::Changed>(actions.back()));
  // send_on wants "up" and a configuration naming it.
  EXPECT_FALSE(s->send_on("lan", Json{{"t", "x"}}));
  // Set behind the driver's back: the state is asked for at the time of sending, so the next call
  // goes through.
  lan_p->st = "up";
  EXPECT_TRUE(s->send_on("lan", Json{{"t", "x"}}));
  (void)s->apply_config(config({"realtime"}));
  EXPECT_FALSE(s->send_on("lan", Json{{"t", "x"}}));
  // The refused message never reached the transport, so the stop is still the last entry.
  EXPECT_EQ(log.back(), "stop lan");
}

TEST(SyncDriver, TransportsStartBeforeAndStopAfterTheStep) {
  std::int64_t mono = 0;
  std::vector<std::string> log;
  auto s = make(&mono);
  s->add_transport(std::make_unique<LogTransport>("lan", &log));
  s->add_transport(std::make_unique<LogTransport>("realtime", &log));
  (void)s->apply_config(config({"lan"}));
  log.clear();
  (void)s->apply_config(config({"realtime"}));
  // The new transport starts first so that the step's hello can go out on it. The old one is no
  // longer named and gets no hello before it stops.
  EXPECT_EQ(log, (std::vector<std::string>{"start realtime", "send realtime hello", "stop lan"}));
  // Shut-down: "bye" on the named one, then every transport stops.
  log.clear();
  s->shut_down();
  // The named transport is stopped right after its "bye", then once more in the pass over all of
  // them in the order they were added. So stop() must bear being called again, and on a transport
  // that is already off.
  EXPECT_EQ(log, (std::vector<std::string>{"send realtime bye", "stop realtime", "stop lan", "stop realtime"}));
}

TEST(SyncDriver, StatusReport) {
  std::int64_t mono = 0;
  std::vector<std::string> log;
  auto s = make(&mono);
  // There is no report until a configuration is in force.
  EXPECT_FALSE(s->status_json());
  s->add_transport(std::make_unique<LogTransport>("realtime", &log));
  (void)s->apply_config(config({"lan", "media", "realtime"}));
  auto st = s->status_json();
  ASSERT_TRUE(st);
  // A name in the configuration without a transport behind it is reported as "off" instead of
  // being left out.
  EXPECT_EQ((*st)["transports"], (Json{{"lan", "off"}, {"media", "off"}, {"realtime", "up"}}));
  EXPECT_EQ((*st)["role"], "leader");
  EXPECT_EQ((*st)["group"], "w");
  // The screen does not count itself.
  EXPECT_EQ((*st)["peers"], 0);
}

TEST(SyncDriver, PlayingClampsAndPendingCommitAges) {
  std::int64_t mono = 0;
  auto s = make(&mono);
  (void)s->on_playing("m1", 10, -5, 0);
  ASSERT_TRUE(s->state()->playing);
  // A position below zero is taken as 0, and a loop length of 0 as no loop at all.
  EXPECT_EQ(s->state()->playing->position_ms, 0);
  EXPECT_FALSE(s->state()->playing->loop_ms);
  // Without a configuration a ready version commits locally at once.
  auto actions = s->on_local_ready("m2");
  ASSERT_FALSE(actions.empty());
  // The commit is the first action; std::get throws if another kind comes first, which fails the
  // test.
  const auto commit = std::get<sy::action::Commit>(actions[0]);
  EXPECT_EQ(commit.manifest_version, "m2");
  ASSERT_TRUE(s->pending_commit());
  const std::int64_t t = commit.at;
  // A commit stays pending until 120000 ms after its instant: at 119999 it is kept, one
  // millisecond later it is dropped. The monotonic clock moves along with the wall time so that no
  // jump is seen.
  mono = t + 119999;
  (void)s->on_tick(t + 119999, false);
  EXPECT_TRUE(s->pending_commit());
  mono = t + 120000;
  (void)s->on_tick(t + 120000, false);
  EXPECT_FALSE(s->pending_commit());
  // A playing report of the version clears it at once.
  (void)s->on_local_ready("m3");
  ASSERT_TRUE(s->pending_commit());
  (void)s->on_playing("m3", 1, 1, std::nullopt);
  EXPECT_FALSE(s->pending_commit());
}

TEST(SyncDriver, CounterIsStoredUnderTheDeviceId) {
  bx_test::TempDir dir;
  auto store = std::make_shared<bx_player::store::KvStore>(dir.path() / "kv.json");
  ASSERT_TRUE(store->kv_set("bx.sync.seq.dev-a", "41"));
  std::int64_t mono = 0;
  auto s = sy::start_sync("dev-a", 5000, {}, store, [&] { return mono; });
  // The counter starts at the larger of the stored value and the wall clock, here 5000 over 41, so
  // it does not fall behind what was sent before a restart. Starting alone stores nothing: the
  // saved value is still 41.
  EXPECT_EQ(s->state()->seq, 5000);
  EXPECT_EQ(s->saved_seq(), 41);
  (void)s->apply_config(config({"lan"}));
  // The first hello takes 5001, and that number is stored by the time the call returns. The key
  // holds the device id, not the group.
  EXPECT_EQ(store->kv_get("bx.sync.seq.dev-a"), "5001");
  EXPECT_FALSE(store->kv_get("bx.sync.seq.w"));

  // A stored counter above the clock wins; an unreadable one counts as 0.
  ASSERT_TRUE(store->kv_set("bx.sync.seq.dev-b", "900000"));
  EXPECT_EQ(sy::start_sync("dev-b", 5000, {}, store, [&] { return mono; })->state()->seq, 900000);
  // Not an integer, so it is read as 0 and the clock's 7 becomes the start.
  ASSERT_TRUE(store->kv_set("bx.sync.seq.dev-c", "1.5"));
  auto c = sy::start_sync("dev-c", 7, {}, store, [&] { return mono; });
  EXPECT_EQ(c->saved_seq(), 0);
  EXPECT_EQ(c->state()->seq, 7);
}

TEST(SyncDriver, HellosAreSignedWithTheKeys) {
  std::int64_t mono = 0;
  std::vector<std::string> log;
  // The "input:" entry is needed here: a hello without one is left unsigned even when keys are
  // set.
  auto s = make(&mono, nullptr, {"http:47771", "input:47772"});
  auto lan = std::make_unique<LogTransport>("lan", &log);
  auto* lan_p = lan.get();
  s->add_transport(std::move(lan));
  (void)s->apply_config(config({"lan"}));
  ASSERT_EQ(lan_p->sent.size(), 1u);
  EXPECT_FALSE(lan_p->sent[0].contains("input_macs"));
  const bx_player::input_stream::InputKey key{"k1", "c2VjcmV0"};
  // Setting keys sends nothing by itself. The move to group "w2" brings the next hello, the first
  // one signed, which makes two messages in all.
  s->set_keys({key});
  (void)s->apply_config(config({"lan"}, "w2"));
  ASSERT_EQ(lan_p->sent.size(), 2u);
  EXPECT_TRUE(bx_player::input_stream::check_signed_hello(lan_p->sent[1], {key}));
}

TEST(SyncDriver, NewCapabilitiesAreAnnounced) {
  std::int64_t mono = 0;
  std::vector<std::string> log;
  auto s = make(&mono, nullptr, {"http:47771"});
  auto lan = std::make_unique<LogTransport>("lan", &log);
  auto* lan_p = lan.get();
  s->add_transport(std::move(lan));
  // Off: kept for the next configuration, nothing stepped.
  EXPECT_TRUE(s->set_caps({"http:47771", "input:47772"}).empty());
  (void)s->apply_config(config({"lan"}));
  ASSERT_EQ(lan_p->sent.size(), 1u);
  EXPECT_EQ(lan_p->sent[0]["caps"], Json::array({"http:47771", "input:47772"}));
  // The same list again is no change, so no hello goes out; the count of two below comes from the
  // shorter list that follows.
  EXPECT_TRUE(s->set_caps({"http:47771", "input:47772"}).empty());
  (void)s->set_caps({"http:47771"});
  ASSERT_EQ(lan_p->sent.size(), 2u);
  EXPECT_EQ(lan_p->sent[1]["caps"], Json::array({"http:47771"}));
}

TEST(SyncDriver, BadConfigurationIsRefusedAndChangesNothing) {
  std::int64_t mono = 0;
  auto s = make(&mono);
  auto before = s->state()->seq;
  EXPECT_TRUE(s->apply_config(Json{{"transports", {"lan"}}}).empty());  // no "group"
  // The refusal comes before any step, so no counter value is used up and the role stays "solo".
  EXPECT_EQ(s->state()->seq, before);
  EXPECT_EQ(s->state()->role, "solo");
}

// Two screens joined by an in-memory wire: one leads, the other follows it
// and seeks to the leader's position.
struct Wire : sy::Transport {
  // The outbox belongs to the test, which carries its messages to the other screen by hand.
  std::vector<Json>* out;
  explicit Wire(std::vector<Json>* o) : out(o) {}
  std::string name() const override { return "lan"; }
  std::string state() const override { return "up"; }
  void start() override {}
  void send(const Json& m) override { out->push_back(m); }
  void stop() override {}
};

// A commit from anyone on the wall's group, with an instant at or past the
// ends of the 64-bit range: the driver takes it, ages it and steps on without
// overflowing (the sanitised build stops at the first overflow).
TEST(SyncDriver, HostileCommitInstantsSaturate) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Json at;
    std::int64_t taken;
    bool stale;  // dropped as stale at the next tick
  };
  // An instant outside the range is held at the nearest end: -9.3e18 lies just below -2^63 (about
  // -9.22e18) and becomes min. At the first tick min is far more than 120000 ms in the past, so
  // that commit is dropped, while max is never that far behind, even when the clock itself reads
  // max.
  const Case cases[] = {
      {Json(-1e30), min, true},
      {Json(1e30), max, false},
      {Json(min), min, true},
      {Json(max), max, false},
      {Json(-9.3e18), min, true},
      {Json(1.7e308), max, false},
  };
  for (const auto& c : cases) {
    std::int64_t mono = 0;
    auto s = sy::start_sync("dev-b", 1000, {}, nullptr, [&] { return mono; });
    (void)s->apply_config(config({"lan"}));
    const std::int64_t now = 5000;
    mono = now;
    const Json msg{{"t", "commit"},      {"v", 1},     {"group", "w"}, {"device", "peer-x"}, {"seq", 7},
                   {"sent_at", now},     {"at", c.at}, {"manifest_version", "m9"}};
    // Copied out, because the list of actions lives only as long as the loop over it.
    std::optional<sy::action::Commit> commit;
    for (auto& a : s->on_received(msg, "lan", now))
      if (auto* got = std::get_if<sy::action::Commit>(&a)) commit = *got;
    ASSERT_TRUE(commit) << c.at.dump();
    EXPECT_EQ(commit->manifest_version, "m9");
    EXPECT_EQ(commit->at, c.taken) << c.at.dump();
    // One ordinary tick, then the wall clock leaps to each end of the range while the monotonic
    // clock moves on by 250 ms. Ages and jumps are thus worked out from values whose plain
    // difference does not fit in 64 bits.
    for (std::int64_t t : {now + 250, max, min}) {
      mono += 250;
      (void)s->on_tick(t, false);
    }
    EXPECT_EQ(s->pending_commit().has_value(), !c.stale) << c.at.dump();
  }
  // Far-apart clock readings make no jump out of an overflow either.
  EXPECT_EQ(sy::jump_ms(min, 0, max, 0), max);
  EXPECT_EQ(sy::jump_ms(max, 0, min, 0), 0);
  EXPECT_EQ(sy::jump_ms(0, min, 0, max), 0);
}

TEST(SyncDriver, TwoScreensElectAndFollow) {
  std::int64_t mono = 0;
  // Declared ahead of the screens, whose transports keep pointers to them.
  std::vector<Json> a_out, b_out;
  auto a = sy::start_sync("a", 1000, {}, nullptr, [&] { return mono; });
  auto b = sy::start_sync("b", 1000, {}, nullptr, [&] { return mono; });
  a->add_transport(std::make_unique<Wire>(&a_out));
  b->add_transport(std::make_unique<Wire>(&b_out));
  (void)a->apply_config(config({"lan"}));
  (void)b->apply_config(config({"lan"}));
  (void)a->on_playing("m1", 1000, 0, std::nullopt);
  (void)b->on_playing("m1", 1000, 0, std::nullopt);
  // At 3000 a version that began at 1000 should be at 2000 ms. Screen b then reports 1500, so it
  // has to be told to seek.
  std::vector<sy::action::Seek> seeks;
  // Seventeen rounds of 250 ms, enough for the two to hear each other, settle their roles and
  // correct the position.
  for (std::int64_t now = 1000; now <= 5000; now += 250) {
    mono = now;
    (void)a->on_tick(now, false);
    (void)b->on_tick(now, false);
    // While handling a message a screen adds only to its own outbox, so the one being looped over
    // does not change. What b answers here reaches a in the loop after this one.
    for (auto& m : a_out)
      for (auto& act : b->on_received(m, "lan", now))
        if (auto* s = std::get_if<sy::action::Seek>(&act)) seeks.push_back(*s);
    for (auto& m : b_out) (void)a->on_received(m, "lan", now);
    a_out.clear();
    b_out.clear();
    // Screen b reports that it plays 500 ms behind.
    if (now == 3000) (void)b->on_playing("m1", 1000, 1500, std::nullopt);
  }
  // Both play the same version from the same instant, so only the ids tell them apart, and "a"
  // wins.
  EXPECT_EQ(a->state()->role, "leader");
  EXPECT_EQ(b->state()->role, "follower");
  EXPECT_EQ(b->state()->leader, "a");
  EXPECT_EQ(a->state()->peers_live, 1u);
  ASSERT_FALSE(seeks.empty());
}

}  // namespace
