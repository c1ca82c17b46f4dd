// The one-second supervision, the renderer watchdog and presenter check, the
// heartbeat answer, the daily reload, the boot screen and the live line.
#include <gtest/gtest.h>

#include <algorithm>

#include "bx_player/link/degraded.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/loop/realtime.hpp"
#include "bx_player/service/venue.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/stage/watchdog.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::TestSpawner;

using bx_player::testing::wall_start;

// Only the mode is set; the other fields keep their defaults, so a test must switch on
// shared_start, hello_at, panel or progress itself before it relies on them.
BootProgress boot_record(std::string mode) {
  BootProgress b;
  b.mode = std::move(mode);
  return b;
}

// What the parts were asked, in order.
struct AskedSteps {
  // One vector shared by the fakes, so the order holds across parts and not just within one. An
  // entry is the call's name, then its arguments after a space, such as "media_retry s1".
  std::vector<std::string> steps;
  // Compares whole entries: "session_media s1" does not count "session_media s1 force", so an
  // exact count also proves the arguments.
  std::size_t count(std::string_view s) const { return std::count(steps.begin(), steps.end(), s); }
  // Compares only the beginning, for checks that a call was not made at all, whatever its
  // arguments.
  std::size_t starting(std::string_view s) const {
    return std::count_if(steps.begin(), steps.end(), [s](const std::string& x) { return x.starts_with(s); });
  }
};

// Questions are answered from the plain fields and requests are written to the notes. The notes
// pointer is empty until the fixture's SetUp hands it out, so a recording call before that would
// dereference null.
struct FakePlayback : bx_player::testing::NullPlayback {
  std::shared_ptr<AskedSteps> notes;
  std::optional<Json> manifest;
  std::optional<std::string> run_key;
  // playing_content hands out the address of this field, so the caller gets a pointer even when
  // nothing is set; "no content" shows as a JSON null behind it.
  Json content = nullptr;
  std::optional<std::string> current_session;
  Json session = nullptr;
  std::optional<std::int64_t> urls_expire_at;
  std::optional<std::int64_t> assets_at;
  std::optional<Json> assets;
  std::optional<std::string> tz;
  LiveLine line;
  // The pointer leads into the optional held here, so it is good only until a test resets or
  // replaces the manifest.
  const Json* programmes_manifest(Runtime&) override { return manifest ? &*manifest : nullptr; }
  std::optional<std::string> playing_run_key(Runtime&) override { return run_key; }
  const Json* playing_content(Runtime&) override { return &content; }
  std::optional<std::string> session_id(Runtime&) override { return current_session; }
  Json session_doc(Runtime&) override { return session; }
  std::optional<std::int64_t> content_urls_expire_at(Runtime&) override { return urls_expire_at; }
  std::optional<std::int64_t> assets_refreshed_at(Runtime&) override { return assets_at; }
  std::optional<Json> current_assets(Runtime&) override { return assets; }
  std::optional<std::string> venue_tz(Runtime&) override { return tz; }
  // Records just the tier and the sound flag. The line itself is whatever the test stored, so the
  // manifest and the time passed in have no influence on the answer.
  LiveLine live_media_line(Runtime&, const Json*, bool audio, std::int64_t, int tier) override {
    notes->steps.push_back("live_media_line " + std::to_string(tier) + (audio ? " audio" : ""));
    return line;
  }
  void push_status(Runtime&) override { notes->steps.push_back("push_status"); }
  void maybe_fetch_kind(Runtime&, const std::string& id) override { notes->steps.push_back("fetch_kind " + id); }
  void maybe_fetch_session_media(Runtime&, const std::string& id, bool force) override {
    notes->steps.push_back("session_media " + id + (force ? " force" : ""));
  }
  void media_retry(Runtime&, const std::string& id) override { notes->steps.push_back("media_retry " + id); }
  void apply_stage_presence(Runtime&) override { notes->steps.push_back("apply_stage_presence"); }
  void spawn_engage_thread(Runtime&) override { notes->steps.push_back("spawn_engage_thread"); }
};

struct FakeShow : bx_player::testing::NullShow {
  std::shared_ptr<AskedSteps> notes;
  void select_show(Runtime&) override { notes->steps.push_back("select_show"); }
  void notify_shell(Runtime&, const Json& doc) override { notes->steps.push_back("notify_shell " + doc.dump()); }
  void take_run_order(Runtime&, Json& run) override { notes->steps.push_back("take_run_order " + run.dump()); }
};

struct FakeWall : bx_player::testing::NullWall {
  std::shared_ptr<AskedSteps> notes;
  std::optional<std::int64_t> switch_at;
  std::optional<std::array<double, 6>> placement;
  bool audio = true;
  std::optional<std::int64_t> staged_switch_at(Runtime&) override { return switch_at; }
  // A null wall gives no placement even when the test has set one; this lets PushBootProgress tell
  // a missing wall layout from a present one without touching the placement.
  std::optional<std::array<double, 6>> panel_placement(const Json& wall, const std::optional<std::string>&) override {
    return wall.is_null() ? std::nullopt : placement;
  }
  bool wall_panel_audio(const Json&, const std::optional<std::string>&) override { return audio; }
  void announce_presence(Runtime&) override { notes->steps.push_back("announce_presence"); }
  // An absent sync is written as "-", while a JSON null would be written as "null", so the notes
  // show which of the two the caller passed.
  void apply_transports(Runtime&, const std::optional<Json>& sync) override {
    notes->steps.push_back("apply_transports " + (sync ? sync->dump() : "-"));
  }
};

// status_snapshot returns the stored value and leaves a note; with no value stored it stands for a
// player that has nothing to report.
struct FakeCommands : bx_player::testing::NullCommands {
  std::shared_ptr<AskedSteps> notes;
  std::optional<Json> snapshot;
  std::optional<Json> status_snapshot(Runtime&) override {
    notes->steps.push_back("status_snapshot");
    return snapshot;
  }
  // The batch is dumped as one JSON array, so a single text comparison covers which commands were
  // handed on, their order and their content.
  void handle_batch(Runtime&, std::vector<Json> batch) override {
    notes->steps.push_back("handle_batch " + Json(batch).dump());
  }
};

struct FakePrint : bx_player::testing::NullPrint {
  std::shared_ptr<AskedSteps> notes;
  void jobs_waiting(Runtime&, std::int64_t n) override { notes->steps.push_back("jobs_waiting " + std::to_string(n)); }
};

// Records the live line's timers instead of sleeping.
struct TimerLink : PlayerLink {
  // Pairs of delay in milliseconds and timer number. Nothing fires by itself: a test plays the
  // timer by sending a LiveLineTick with the number found here.
  std::vector<std::pair<std::int64_t, std::uint64_t>> timers;
  void start_live_line_timer(Runtime&, std::int64_t delay_ms, std::uint64_t timer) override {
    timers.emplace_back(delay_ms, timer);
  }
};

// The degraded machine's answer, chosen by the test.
struct DegradedScript {
  bool http = true;
  bool retry = false;
  std::optional<std::int64_t> poll_ms;
  // Builds a machine whose step function ignores both the earlier state and the event and returns
  // the scripted answer, so a test fixes the mode without leading the machine through real
  // failures.
  degraded::Degraded machine() const {
    // The closure outlives the script, which is often a temporary, so it has to hold a copy and
    // not this.
    DegradedScript self = *this;
    return degraded::Degraded([] { return 0.5; },
                              [self](std::optional<degraded::DegradedState>, degraded::DegradedEvent) {
                                degraded::StepAnswer a;
                                a.mode = self.http ? "live" : "offline";
                                a.poll_ms = self.poll_ms;
                                a.retry = self.retry;
                                a.state.http = self.http;
                                return core_wasm::Result<degraded::StepAnswer>(a);
                              });
  }
};

// Holds one set of fakes, a clock moved by hand and a recording host around a runtime. The tests
// set the runtime's fields directly, run one supervision pass and then look at the flags, the fake
// cloud's request counts, the notes and the host's calls.
struct SupervisionTest : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  // The second clock starts at 0, so the gap between wall and steady time begins as exactly
  // wall_start, the value the clock tests compare with.
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<AskedSteps> notes = std::make_shared<AskedSteps>();
  std::shared_ptr<TimerLink> link = std::make_shared<TimerLink>();
  std::shared_ptr<FakePlayback> playback = std::make_shared<FakePlayback>();
  std::shared_ptr<FakeShow> show = std::make_shared<FakeShow>();
  std::shared_ptr<FakeWall> wall = std::make_shared<FakeWall>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  std::shared_ptr<FakePrint> print = std::make_shared<FakePrint>();
  std::optional<EventReceiver> rx;
  // Declared after the directory, the cloud and the receiver, and so destroyed before them; the
  // runtime must not outlive what it was built on.
  std::unique_ptr<Runtime> rt;
  // The runtime's random source reads this at each call, so a test can change it after make() to
  // pin down a delay that has a random share.
  double seed = 0.5;

  // Gives the five part fakes the same notes; without this their recording methods would write
  // through a null pointer.
  void SetUp() override {
    playback->notes = show->notes = wall->notes = commands->notes = print->notes = notes;
  }
  // May be called several times in one test. Each call builds a new runtime with fresh flags, but
  // the directory, cloud, clock, host and fakes stay, so earlier settings and counts carry over
  // unless the test clears them.
  void make(std::optional<std::string> cell = std::nullopt) {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.cell = std::move(cell);
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.link = link;
    parts.playback = playback;
    parts.show = show;
    parts.wall = wall;
    parts.commands = commands;
    parts.print = print;
    rt = testing::make_test_runtime({.config = std::move(c), .host = host, .time = time, .spawner = spawner,
                                     .parts = std::move(parts), .random = [this] { return seed; }, .open_store = true},
                                    rx);
  }
  // Swaps in the scripted machine and ticks it once, because the scripted answer only takes effect
  // after an event; otherwise the next supervision pass would still see the machine's starting
  // state.
  void degraded(DegradedScript s) {
    rt->degraded = std::make_unique<bx_player::degraded::Degraded>(s.machine());
    rt->degraded->on_tick(rt->server_now());
  }
  // A running link with a session at the service and the separate routes.
  void running() {
    // Opens a session through the fake cloud so that the runtime really holds one; setting
    // link_state alone would leave it "running" without a session, a case that is tested
    // separately. A failed assertion here ends only this helper, not the calling test.
    ASSERT_TRUE(rt->api.start_session().ok());
    rt->link_state = "running";
    rt->logged_in = true;
    rt->sync_route = Runtime::SyncRoute::absent;
  }
  std::vector<RuntimeEvent> posted() {
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  // Reduces the host's recorded reload calls to their reasons, in call order. The record lasts as
  // long as the host does, so tests that loop over cases clear the host first.
  std::vector<std::string> reloads() {
    std::vector<std::string> out;
    for (auto& c : host->calls("reload_renderer")) out.push_back(c["reason"].get<std::string>());
    return out;
  }
};

// ---------------------------------------------------------------- clock

TEST_F(SupervisionTest, ClockJumpDropsTheSamplesAndAsksForTheTimeOnce) {
  // The gap is wall time minus steady time. The first pass has nothing to compare with and just
  // stores it; the second sees 1500 ms more and treats the samples as worthless, since they were
  // measured against the old wall clock.
  make();
  running();
  rt->supervise();  // stores the gap
  EXPECT_EQ(rt->clock_gap, wall_start);
  rt->clock.estimate(wall_start - 20, wall_start + 500, wall_start - 10);
  ASSERT_FALSE(rt->clock.samples().empty());
  // Moves the wall clock alone. With advance() both clocks would move, the gap would stay the same
  // and no jump would be seen.
  time->set_wall(wall_start + 1500);
  rt->supervise();
  EXPECT_TRUE(rt->clock.samples().empty());
  // The requests have reached the fake cloud, but the test hands no answer event to the runtime,
  // so the flag stays up. That flag is what stops the second jump from asking again.
  EXPECT_TRUE(rt->time_request_pending);
  EXPECT_EQ(cloud.count("/api/player/time"), 3u);  // one time request: three samples
  // A second jump while it runs starts none.
  rt->clock.estimate(wall_start, wall_start + 500, wall_start + 10);
  time->set_wall(wall_start + 5000);
  rt->supervise();
  EXPECT_EQ(cloud.count("/api/player/time"), 3u);
}

// Two steps of 600 ms each stay below the jump limit, but together they make 1200 ms. If the
// stored gap were renewed on each pass, such a creeping change would never be noticed and the
// samples would slowly go wrong.
TEST_F(SupervisionTest, SlowDriftIsMeasuredAgainstTheStoredGap) {
  make();
  running();
  rt->supervise();
  rt->clock.estimate(wall_start, wall_start, wall_start);
  time->set_wall(wall_start + 600);
  rt->supervise();
  EXPECT_EQ(rt->clock_gap, wall_start);  // 600 ms: no jump, the stored gap stays
  EXPECT_FALSE(rt->clock.samples().empty());
  time->set_wall(wall_start + 1200);
  rt->supervise();
  EXPECT_EQ(rt->clock_gap, wall_start + 1200);
  EXPECT_TRUE(rt->clock.samples().empty());
}

// Without a sample there is no offset worth keeping, so hold_clock writes nothing and leaves the
// saved time at 0. With one, the stored offset can be read back and the saved time is in server
// time, that is wall time plus offset.
TEST_F(SupervisionTest, HeldClockIsStoredOnlyWithAnEstimate) {
  make();
  rt->hold_clock();
  EXPECT_FALSE(rt->store->kv_get("bx.player.clock.held"));
  EXPECT_EQ(rt->held_clock_saved_at, 0);
  rt->clock.estimate(wall_start - 10, wall_start + 1000, wall_start + 10);
  rt->hold_clock();
  auto held = realtime::ClockSample::parse(rt->store->kv_get("bx.player.clock.held"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->offset_ms, rt->clock.offset_ms());
  EXPECT_EQ(rt->held_clock_saved_at, wall_start + rt->clock.offset_ms());
  // The supervision stores it again once a minute of server time has passed.
  time->advance(59000);
  // 59 s after the last save nothing is written; one more second reaches the minute exactly and
  // the save is repeated. advance() moves both clocks, so the gap is unchanged and the sample
  // survives these passes.
  rt->supervise();
  EXPECT_EQ(rt->held_clock_saved_at, wall_start + rt->clock.offset_ms());
  time->advance(1000);
  rt->supervise();
  EXPECT_EQ(rt->held_clock_saved_at, wall_start + 60000 + rt->clock.offset_ms());
}

// ---------------------------------------------------------------- content polling and session retry

TEST_F(SupervisionTest, ManifestPollFollowsTheDegradedPollAndTheExpiry) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> poll_ms;
    // Milliseconds since the manifest was last confirmed.
    std::int64_t since;
    std::optional<std::int64_t> expires_in;  // of the manifest in force, from now
    bool fetch;
  };
  const Case cases[] = {
      {"poll 60 s, 59 s since", 60000, 59000, std::nullopt, false},
      {"poll 60 s, 60 s since", 60000, 60000, std::nullopt, true},
      {"no poll, 899 s since", std::nullopt, 899000, std::nullopt, false},
      {"no poll, 900 s since", std::nullopt, 900000, std::nullopt, true},
      {"expiry in 300 s, 30 s since", std::nullopt, 30000, 300000, true},
      {"expiry in 300 s, 29 s since", std::nullopt, 29000, 300000, false},
      {"expiry in 301 s", std::nullopt, 30000, 301000, false},
  };
  for (const auto& c : cases) {
    // A new runtime per case, since a request flag raised by one case would otherwise still be up
    // in the next.
    make();
    running();
    degraded({true, false, c.poll_ms});
    // Pushes the data check an hour ahead so that it cannot fall due; a data request seen in these
    // cases would then be a side effect of the manifest poll.
    rt->data_check_at = rt->server_now() + 3'600'000;
    rt->manifest_confirmed_at = rt->server_now() - c.since;
    // The fake outlives the runtime, so a manifest left from an earlier case would bring its
    // expiry into this one.
    playback->manifest.reset();
    if (c.expires_in) playback->manifest = Json{{"expires_at", rt->server_now() + *c.expires_in}};
    link->supervise(*rt);
    EXPECT_EQ(rt->manifest_request_pending, c.fetch) << c.what;
    EXPECT_FALSE(rt->data_request_pending) << c.what;
  }
}

TEST_F(SupervisionTest, DataCheckAndRetryWithoutHttp) {
  make();
  running();
  degraded({true, false, std::nullopt});
  rt->manifest_confirmed_at = rt->server_now();
  // A check time equal to now already counts as due, while the manifest, confirmed at this same
  // moment, is not.
  rt->data_check_at = rt->server_now();
  link->supervise(*rt);
  EXPECT_TRUE(rt->data_request_pending);
  // HTTP down: the manifest is asked for only when the machine says retry.
  make();
  running();
  degraded({false, false, std::nullopt});
  link->supervise(*rt);
  EXPECT_FALSE(rt->manifest_request_pending);
  degraded({false, true, std::nullopt});
  link->supervise(*rt);
  EXPECT_TRUE(rt->manifest_request_pending);
  EXPECT_FALSE(rt->session_request_pending);  // a running link with a session is not retried
}

// The link state is set by hand and no session is opened. Even then a new session is not requested
// on each pass: the machine's retry answer sets the pace, and only the pass that really asks
// counts as an attempt.
TEST_F(SupervisionTest, RunningWithoutSessionRetriesOnlyWhenTheMachineSaysSo) {
  make();
  rt->link_state = "running";
  degraded({false, false, std::nullopt});
  link->supervise(*rt);
  EXPECT_FALSE(rt->session_request_pending);
  degraded({false, true, std::nullopt});
  link->supervise(*rt);
  EXPECT_TRUE(rt->session_request_pending);
  EXPECT_EQ(rt->link_attempts, 1);
}

// A dead link still counts attempts and sets its next time dead_link_retry_ms ahead of the wall
// clock, and the loop advances exactly that far, so each pass is due. No session request leaves
// the player, as the count of 0 shows.
TEST_F(SupervisionTest, BadLinkAdvancesItsScheduleButAsksNothing) {
  make();
  rt->link_state = "bad_link";
  for (int i = 1; i <= 3; ++i) {
    link->supervise(*rt);
    EXPECT_EQ(rt->link_attempts, i);
    EXPECT_EQ(rt->link_retry_at, time->wall_ms() + dead_link_retry_ms);
    time->advance(dead_link_retry_ms);
  }
  EXPECT_EQ(cloud.count("/api/player/session"), 0u);
}

// ---------------------------------------------------------------- heartbeats and the due poll

TEST_F(SupervisionTest, EarlyHeartbeatWithTheSameKeySendsNothingAndIsConsumed) {
  make();
  running();
  const Json report{{"state", "live"}, {"n", 1}};
  commands->snapshot = report;
  // Makes the periodic heartbeat not due, so that a request counted below can only come from the
  // early report.
  rt->last_heartbeat_at = rt->server_now();
  rt->last_report_key = heartbeat::report_key(report);
  rt->report_due_at = time->wall_ms();
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 0u);
  EXPECT_FALSE(rt->report_due_at);
  // A different key goes out.
  commands->snapshot = Json{{"state", "offline"}, {"n", 1}};
  rt->report_due_at = time->wall_ms();
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 1u);
  // No snapshot: consumed all the same.
  commands->snapshot.reset();
  rt->report_due_at = time->wall_ms();
  link->supervise(*rt);
  EXPECT_FALSE(rt->report_due_at);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 1u);
}

// Runs 61 passes one second apart. The first is due at once because no heartbeat has gone out yet,
// then every 30 s: passes 0, 30 and 60. The presence announcement keeps the same rhythm.
TEST_F(SupervisionTest, PeriodicHeartbeatEveryThirtySecondsWithPresence) {
  make();
  running();
  commands->snapshot = Json{{"state", "live"}};
  for (int s = 0; s <= 60; ++s) {
    link->supervise(*rt);
    time->advance(1000);
  }
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 3u);  // at 0, 30 and 60 s
  EXPECT_EQ(notes->count("announce_presence"), 3u);
}

// The last heartbeat can lie in the future when the server clock estimate is corrected backwards.
// Waiting for it to pass would silence the player for an hour in this example, so a large lead
// sends at once and stores the present time again, which restores the normal rhythm.
TEST_F(SupervisionTest, HeartbeatsGoOnWhenTheServerClockWentBack) {
  make();
  running();
  commands->snapshot = Json{{"state", "live"}};
  rt->last_heartbeat_at = rt->server_now() + 29999;  // a small step back: waits as usual
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 0u);
  rt->last_heartbeat_at = rt->server_now() + 3'600'000;  // the clock went back an hour
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 1u);
  EXPECT_EQ(rt->last_heartbeat_at, rt->server_now());
}

// The due time is in wall time. One second early nothing happens; at the exact moment the request
// goes out and the time is cleared, so the same poll cannot run twice.
TEST_F(SupervisionTest, DuePollWhenItsTimeHasCome) {
  make();
  running();
  rt->due_poll_at = time->wall_ms() + 1000;
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/due"), 0u);
  time->advance(1000);
  link->supervise(*rt);
  EXPECT_EQ(cloud.count("/api/player/due"), 1u);
  EXPECT_FALSE(rt->due_poll_at);
  // Not running: the poll waits five minutes and more.
  rt->link_state = "device_limit";
  rt->due_poll_at = time->wall_ms();
  // The random share becomes zero, which leaves exactly the five minutes of the base delay for the
  // comparison below.
  seed = 0.0;
  link->supervise(*rt);
  EXPECT_EQ(rt->due_poll_at, time->wall_ms() + 300000);
}

// ---------------------------------------------------------------- playing content

TEST_F(SupervisionTest, TriggersFollowTheRunKeyAndTheGates) {
  struct Case {
    const char* what;
    std::optional<std::string> run_key;
    // Time left on the content's media addresses, in milliseconds from now.
    std::optional<std::int64_t> urls_expire_in;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"running order in a session", "session:s1:run:2", 10000, {"media_retry s1"}},
      {"running order", "run:abc", 10000, {"media_retry s1"}},
      {"addresses expire soon", "session:s1", 599999, {"fetch_kind s1"}},
      {"addresses expire later", "session:s1", 600000, {"media_retry s1"}},
  };
  for (const auto& c : cases) {
    // The notes belong to the fixture and survive make(), so steps of the previous case would show
    // up in this one.
    notes->steps.clear();
    make();
    running();
    degraded({});
    playback->run_key = c.run_key;
    playback->content = Json{{"session", {{"_id", "s1"}}}};
    playback->urls_expire_at = rt->server_now() + *c.urls_expire_in;
    link->supervise(*rt);
    std::vector<std::string> got;
    // A pass also leaves notes about other duties; only the two competing triggers matter here,
    // and comparing the whole list proves that exactly one of them ran.
    for (auto& s : notes->steps)
      if (s.starts_with("fetch_kind") || s.starts_with("media_retry")) got.push_back(s);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Two gates work together: the renewal gate spaces out renewals made because addresses run out,
// while a trigger already pending on the trigger gate runs when its time comes, even with the
// renewal gate still closed.
TEST_F(SupervisionTest, TriggerGateHoldsRenewalsBackAndRunsThemWhenPending) {
  make();
  running();
  degraded({});
  playback->run_key = "session:s1";
  playback->content = Json{{"session", {{"_id", "s1"}}}};
  playback->urls_expire_at = rt->server_now() + 1000;
  link->supervise(*rt);
  EXPECT_EQ(notes->count("fetch_kind s1"), 1u);
  // The renewal gate holds the next one back for a minute; the media retry runs meanwhile.
  time->advance(1000);
  link->supervise(*rt);
  EXPECT_EQ(notes->count("fetch_kind s1"), 1u);
  EXPECT_EQ(notes->count("media_retry s1"), 1u);
  // The first renewal passed at wall_start and the gate's interval is a minute, so the refused one
  // is noted for wall_start + 60000, not for a minute after the refusal.
  EXPECT_EQ(rt->renewal_gate.pending, wall_start + 60000);
  // A pending trigger runs once its time has come.
  rt->trigger_gate.pending = rt->server_now();
  link->supervise(*rt);
  EXPECT_EQ(notes->count("fetch_kind s1"), 2u);
  EXPECT_FALSE(rt->trigger_gate.pending);
  // Nothing playing: the pending trigger is dropped, the stage's session gets its media retry.
  rt->trigger_gate.pending = rt->server_now();
  // The run key is what says that something plays. Without it the pending trigger has no target
  // any more and is dropped, so that it cannot fire later for different content.
  playback->run_key.reset();
  playback->current_session = "s9";
  link->supervise(*rt);
  EXPECT_FALSE(rt->trigger_gate.pending);
  EXPECT_EQ(notes->count("media_retry s9"), 1u);
}

// With an interval of 5000 ms the first call passes at 1000, so the next may pass from 6000 on. A
// refusal stores that moment as pending; the refusal at 5000 comes with an earlier time and leaves
// it at 6000. Passing at 6000 clears pending and starts the next interval.
TEST(Gate, ThrottleRule) {
  Runtime::Gate g{std::nullopt, std::nullopt, 5000};
  EXPECT_TRUE(g.pass(1000));
  EXPECT_FALSE(g.pass(5999));
  EXPECT_EQ(g.pending, 6000);
  EXPECT_FALSE(g.pass(5000));
  EXPECT_EQ(g.pending, 6000);
  EXPECT_TRUE(g.pass(6000));
  EXPECT_FALSE(g.pending);
  EXPECT_EQ(g.last, 6000);
}

// An overlay ends when now reaches its time, so identify is reset to 0 while the label with one
// millisecond left stays. The reset is followed by a status push, so the page learns that the
// overlay is gone.
TEST_F(SupervisionTest, OverlayTimersEnd) {
  make();
  rt->identify_until = rt->server_now();
  rt->cell_label_until = rt->server_now() + 1;
  link->supervise(*rt);
  EXPECT_EQ(rt->identify_until, 0);
  EXPECT_EQ(rt->cell_label_until, rt->server_now() + 1);
  EXPECT_GE(notes->count("push_status"), 1u);
}

// ---------------------------------------------------------------- daily reload

TEST_F(SupervisionTest, DailyReloadWaitsForTheWallAndTheBoot) {
  struct Case {
    const char* what;
    std::int64_t booted_ago;
    // How far the planned restart lies in the past; 0 means that it is due at this very moment.
    std::int64_t overdue;
    std::optional<std::int64_t> switch_in;  // staged wall switch, from now
    std::optional<std::int64_t> assets_ago;
    bool reloads;
  };
  const Case cases[] = {
      {"due", 3'600'000, 0, std::nullopt, std::nullopt, true},
      {"ten minutes after boot", 600000, 0, std::nullopt, std::nullopt, false},
      {"thirty minutes after boot", 1'800'000, 0, std::nullopt, std::nullopt, true},
      {"wall switch 3 s ahead", 3'600'000, 0, 3000, std::nullopt, false},
      {"wall switch 3 s ago", 3'600'000, 0, -3000, std::nullopt, false},
      {"wall switch 6 s ago", 3'600'000, 0, -6000, std::nullopt, true},
      {"assets just refreshed", 3'600'000, 0, std::nullopt, 4000, false},
      {"two hours overdue", 3'600'000, 7'200'000, 3000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // reloads() reads the host's full record, so reloads of earlier cases must go before this one
    // is counted.
    host->clear();
    make();
    playback->tz = "Europe/Berlin";
    wall->switch_at.reset();
    playback->assets_at.reset();
    const std::int64_t now = rt->server_now();
    rt->booted_at = time->wall_ms() - c.booted_ago;
    rt->daily_restart_at = now - c.overdue;
    if (c.switch_in) wall->switch_at = now + *c.switch_in;
    if (c.assets_ago) playback->assets_at = now - *c.assets_ago;
    link->supervise(*rt);
    EXPECT_EQ(reloads().size(), c.reloads ? 1u : 0u) << c.what;
    if (!c.reloads) {
      // A reload held back keeps its planned time, so the next pass tries again; moving it on
      // would lose the reload for that day.
      EXPECT_EQ(rt->daily_restart_at, now - c.overdue) << c.what;
      continue;
    }
    EXPECT_EQ(reloads(), std::vector<std::string>{"daily"}) << c.what;
    ASSERT_TRUE(rt->daily_restart_at) << c.what;
    // The next time must be clearly in the future. A time still in the present minute would make
    // the player reload again right after this one.
    EXPECT_GT(*rt->daily_restart_at, now + 60000) << c.what;
    // The reason is written to the store with the wall time, where it outlasts the reload and can
    // be read afterwards.
    auto record = Json::parse(*rt->store->kv_get("bx.player.reload.last"));
    EXPECT_EQ(record, (Json{{"at", time->wall_ms()}, {"reason", "daily"}})) << c.what;
  }
}

// The restart minute counts from local midnight, 240 being 04:00. A target less than a minute away
// is passed over for the next day: at 03:59:30 the answer is tomorrow, at 03:58 it is today, two
// minutes ahead.
TEST(DailyRestart, InTheVenueZoneAcrossDaylightSavingChanges) {
  // 2024-06-01 in Berlin (UTC+2).
  constexpr std::int64_t june_1_0000_utc = 1'717'200'000'000;
  // Hours and minutes in milliseconds, to write the expected UTC moments as sums from midnight
  // UTC.
  constexpr std::int64_t h = 3'600'000, m = 60000;
  struct Case {
    const char* what;
    std::int64_t now;
    std::uint32_t minute;
    std::int64_t expected;
  };
  // 2024-03-31: 02:00 CET becomes 03:00 CEST (01:00 UTC); 2024-10-27: 03:00 CEST becomes 02:00 CET (01:00 UTC).
  constexpr std::int64_t march_31_0000_utc = 1'711'843'200'000;
  // Both change cases start three hours before midnight UTC, which is the evening before in
  // Berlin, so the answer has to cross the change.
  constexpr std::int64_t october_27_0000_utc = 1'729'987'200'000;
  // A worked example for the missing hour: 02:30 on 31 March is skipped by the clocks, and the
  // answer is 01:30 UTC, shown locally as 03:30. In October 02:30 occurs twice and the earlier one
  // is taken, 00:30 UTC. Adding a fixed 24 hours would miss both.
  const Case cases[] = {
      {"03:59:30 local: tomorrow", june_1_0000_utc + 1 * h + 59 * m + 30000, 240, june_1_0000_utc + 24 * h + 2 * h},
      {"03:58 local: today", june_1_0000_utc + 1 * h + 58 * m, 240, june_1_0000_utc + 2 * h},
      {"04:00 on the spring change", march_31_0000_utc - 3 * h, 240, march_31_0000_utc + 2 * h},
      {"02:30 does not exist: 03:30 summer time", march_31_0000_utc - 3 * h, 150, march_31_0000_utc + 1 * h + 30 * m},
      {"02:30 twice: the first", october_27_0000_utc - 3 * h, 150, october_27_0000_utc + 30 * m},
      {"04:00 on the autumn change", october_27_0000_utc - 3 * h, 240, october_27_0000_utc + 3 * h},
  };
  for (const auto& c : cases)
    EXPECT_EQ(daily_restart_after(c.now, c.minute, std::string("Europe/Berlin")), c.expected) << c.what;
}

// Three states must stay apart: no settings at all gives the default of 04:00, settings with the
// minute removed switch the daily restart off, and a set minute is used as it is, 90 giving 01:30.
TEST_F(SupervisionTest, DailyRestartMinuteComesFromTheSettings) {
  make();
  playback->tz = "Etc/UTC";
  // Without a settings handle: 04:00.
  const std::int64_t day = 86'400'000;
  // Whole-number division cuts the time of day off, leaving midnight UTC; this is also the venue's
  // midnight because the zone is set to Etc/UTC.
  const std::int64_t midnight = rt->server_now() / day * day;
  auto at = rt->next_daily_restart_at(midnight);
  EXPECT_EQ(at, midnight + 4 * 3'600'000);
  auto settings = settings::PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  host->answers.settings = settings;
  auto d = settings->effective();
  d.daily_restart_min.reset();
  settings->set_local(d, false);
  EXPECT_FALSE(rt->next_daily_restart_at(midnight));
  d.daily_restart_min = 90;
  settings->set_local(d, false);
  EXPECT_EQ(rt->next_daily_restart_at(midnight), midnight + 90 * 60000);
}

// ---------------------------------------------------------------- renderer watchdog

TEST_F(SupervisionTest, RendererWatchdog) {
  struct Case {
    const char* what;
    bool ready;
    std::int64_t loaded_ago;
    // Empty when no message has come from the renderer; the runtime holds this as a beat time of
    // 0.
    std::optional<std::int64_t> beat_ago;
    bool custom;
    std::uint32_t restarts_before;
    std::vector<std::string> reloads;
    std::optional<std::string> failed;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"ready, silent 60001 ms", true, 100000, 60001, false, 0, {"stopped answering"}, std::nullopt,
       "The renderer stopped answering; restarting it."},
      {"ready, silent 60000 ms", true, 100000, 60000, false, 0, {}, std::nullopt, std::nullopt},
      {"no hello, no message, 20001 ms", false, 20001, std::nullopt, false, 0, {"never said ready"}, std::nullopt,
       "The renderer never said ready; restarting it."},
      {"no hello, 20000 ms", false, 20000, std::nullopt, false, 0, {}, std::nullopt, std::nullopt},
      {"workspace renderer, second failure", false, 30000, 25000, true, 1, {},
       "The workspace's renderer stopped answering.", "The renderer stopped answering; restarting it."},
      {"workspace renderer, first failure", false, 30000, 25000, true, 0, {"stopped answering"}, std::nullopt,
       "The renderer stopped answering; restarting it."},
  };
  for (const auto& c : cases) {
    host->clear();
    make();
    const std::int64_t now = time->wall_ms();
    rt->renderer_ready = c.ready;
    rt->renderer_loaded_at = now - c.loaded_ago;
    rt->renderer_beat_at = c.beat_ago ? now - *c.beat_ago : 0;
    rt->custom_renderer = c.custom;
    rt->renderer_restarts = c.restarts_before;
    link->supervise(*rt);
    EXPECT_EQ(reloads(), c.reloads) << c.what;
    auto failed = host->calls("renderer_failed");
    EXPECT_EQ(failed.size(), c.failed ? 1u : 0u) << c.what;
    if (c.failed && !failed.empty()) {
      EXPECT_EQ(failed[0]["reason"], *c.failed) << c.what;
      // The second failure of a custom renderer reports to the host and sets the fallback instead
      // of reloading, since another reload would bring back the same failing renderer.
      EXPECT_TRUE(rt->stock_fallback) << c.what;
      EXPECT_EQ(rt->fallback_reason, "custom renderer stopped answering") << c.what;
    }
    if (c.error) {
      ASSERT_TRUE(rt->last_error) << c.what;
      EXPECT_EQ((*rt->last_error)["code"], "renderer") << c.what;
      EXPECT_EQ((*rt->last_error)["message"], *c.error) << c.what;
      // After a failure the renderer counts as freshly loaded: not ready, with the load time set
      // to now. The new page thus gets its full 20 s, where the old times would trip the watchdog
      // again on the next pass.
      EXPECT_FALSE(rt->renderer_ready) << c.what;
      EXPECT_EQ(rt->renderer_loaded_at, now) << c.what;
      EXPECT_EQ(rt->renderer_restarts, c.restarts_before + 1) << c.what;
    } else {
      EXPECT_FALSE(rt->last_error) << c.what;
    }
  }
}

// The room is bad from the first check on. After 6 s the presenter message is sent again, at most
// once in 6 s (7000, then 13000), and after 20 s the renderer is reloaded. Each call reads and
// changes the watch, so the order of the calls is part of the test.
TEST(PresenterCheck, ResendThenHealWithinItsBudget) {
  PresenterWatch w;
  w.session = "s1";
  w.connection = "connected";
  w.room = "waiting";
  const std::int64_t t0 = 1'000'000;
  using K = PresenterVerdict::Kind;
  EXPECT_EQ(check_presenter(w, true, t0).kind, K::none);
  EXPECT_EQ(check_presenter(w, true, t0 + 5999).kind, K::none);
  EXPECT_EQ(check_presenter(w, true, t0 + 7000).kind, K::resend);
  EXPECT_EQ(check_presenter(w, true, t0 + 8000).kind, K::none);  // at most every 6 s
  EXPECT_EQ(check_presenter(w, true, t0 + 13000).kind, K::resend);
  auto heal = check_presenter(w, true, t0 + 20000);
  EXPECT_EQ(heal.kind, K::heal);
  EXPECT_EQ(heal.text, "The renderer presenter room stays waiting; reloading it.");
  // The heal time is kept when the rest of the watch is reset. Clearing it too would lift the
  // limit on reloads, and a room that never recovers would reload the page endlessly.
  EXPECT_EQ(w.heals, std::vector<std::int64_t>{t0 + 20000});
  EXPECT_FALSE(w.session);  // reset, budget kept
}

// Heals are limited in two ways: more than 60 s since the last one, and at most three within ten
// minutes. When the budget is spent the verdict falls back to a resend, so something is still
// tried.
TEST(PresenterCheck, HealBudget) {
  using K = PresenterVerdict::Kind;
  auto bad = [](PresenterWatch& w) {
    w.session = "s1";
    w.connection = "connected";
    w.room = "closed";
  };
  struct Case {
    const char* what;
    // The deciding check runs 20 s after the bad room began, so add 20000 to get the age: -39000
    // is 59 s old and too recent, -40001 is 60001 ms old and allowed, -580001 is just over ten
    // minutes old and no longer counted.
    std::vector<std::int64_t> heals;  // ms before the bad room began
    K expected;
  };
  const Case cases[] = {
      {"first heal", {}, K::heal},
      {"second within 60 s of the last", {-39000}, K::resend},
      {"second after 60 s", {-40001}, K::heal},
      {"fourth within ten minutes", {-500000, -400000, -300000}, K::resend},
      {"fourth once the first aged out", {-580001, -400000, -300000}, K::heal},
  };
  for (const auto& c : cases) {
    PresenterWatch w;
    const std::int64_t t0 = 10'000'000;
    for (auto h : c.heals) w.heals.push_back(t0 + h);
    bad(w);
    // The first check only starts the timer of the bad room; without it the next check would be
    // the first sight of the problem and could not yet heal.
    check_presenter(w, true, t0);
    EXPECT_EQ(check_presenter(w, true, t0 + 20000).kind, c.expected) << c.what;
  }
}

// Other faults have their own waits. "bo" streams without a picture and is allowed 30 s, counted
// from the first check that saw it. A connection that is not good is timed separately from the
// room and the pictures.
TEST(PresenterCheck, PictureAndStateLateAndNotLive) {
  PresenterWatch w;
  w.session = "s1";
  w.connection = "connected";
  w.streaming = std::vector<std::string>{"ann", "bo"};
  w.pictures = {"ann"};
  EXPECT_EQ(check_presenter(w, true, 0).kind, PresenterVerdict::Kind::none);
  EXPECT_EQ(check_presenter(w, true, 29999).kind, PresenterVerdict::Kind::none);
  auto v = check_presenter(w, true, 30000);
  EXPECT_EQ(v.text, "The renderer has no picture of a presenter who streams; reloading it.");
  PresenterWatch s;
  s.session = "s1";
  s.connection = "reconnecting";
  check_presenter(s, true, 0);
  // Not live: the timers are cleared, so the old bad state does not count later.
  check_presenter(s, false, 40000);
  EXPECT_FALSE(s.state_bad_since);
  // The bad time starts anew here, at 45000. Had the start at 0 survived the pause, this check
  // would already see 45 s of trouble; instead the heal comes at 90001, 45001 ms after the
  // restart.
  EXPECT_EQ(check_presenter(s, true, 45000).kind, PresenterVerdict::Kind::none);
  EXPECT_EQ(check_presenter(s, true, 90001).text, "The renderer holds the live session as reconnecting; reloading it.");
}

// Shows what the verdicts turn into. A resend asks for the session's media again, and a heal
// reloads the renderer with the verdict's text as the reason and records it as the last error.
TEST_F(SupervisionTest, PresenterCheckInTheSupervision) {
  make();
  rt->renderer_ready = true;
  playback->run_key = "session:s1";
  playback->content = Json{{"session", {{"_id", "s1"}, {"status", "live"}}}};
  playback->current_session = "s1";
  rt->presenter_watch->session = "s1";
  rt->presenter_watch->connection = "connected";
  rt->presenter_watch->room = "empty";
  // Stands for the message sent last. The resend must empty it, because an equal presenter message
  // is otherwise held back as a repeat and the page would get nothing.
  rt->presenter_text = "{\"old\":1}";
  link->supervise(*rt);
  time->advance(7000);
  link->supervise(*rt);
  EXPECT_EQ(notes->count("session_media s1"), 1u);
  EXPECT_TRUE(rt->presenter_text.empty());
  // 7 s and 13 s make 20 s since the first pass saw the empty room, which is the moment for the
  // heal.
  time->advance(13000);
  link->supervise(*rt);
  EXPECT_EQ(reloads(), std::vector<std::string>{"The renderer presenter room stays empty; reloading it."});
  EXPECT_EQ((*rt->last_error)["code"], "presenter_heal");
}

// ---------------------------------------------------------------- heartbeat answer

TEST_F(SupervisionTest, HeartbeatAnswerRevokedRunsNoCommand) {
  make();
  running();
  HeartbeatAnswer a{Json{{"revoked", true}, {"commands", {{{"id", "c1"}, {"kind", "reload"}}}}}, wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->link_state, "revoked");
  EXPECT_EQ((*rt->last_error)["message"], "Revoked.");
  EXPECT_EQ(notes->starting("handle_batch"), 0u);
}

// One answer serves several purposes: its server time gives a clock sample, its success ends the
// unreachable period and marks HTTP as working, and commands, run and monitoring go to their
// owners. The command of unknown kind is left out and the known one in the same list still runs.
TEST_F(SupervisionTest, HeartbeatAnswerHandsKnownCommandsToTheDispatcher) {
  make();
  running();
  rt->unreachable_since = wall_start - 5000;
  HeartbeatAnswer a{Json{{"server_now", wall_start + 400},
                         {"commands", {{{"id", "c1"}, {"kind", "reload"}}, {{"id", "c2"}, {"kind", "Nope"}}}},
                         {"monitoring", true},
                         {"run", {{"steps", Json::array()}}}},
                    wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(notes->count(R"(handle_batch [{"id":"c1","kind":"reload"}])"), 1u);
  EXPECT_EQ(notes->count(R"(take_run_order {"steps":[]})"), 1u);
  EXPECT_TRUE(rt->monitoring_allowed);
  EXPECT_EQ(rt->clock.samples().size(), 1u);
  EXPECT_FALSE(rt->unreachable_since);
  EXPECT_TRUE(rt->degraded->http_ok());
  // An empty list, or none, hands nothing on.
  HeartbeatAnswer empty{Json{{"commands", Json::array()}}, wall_start};
  link->heartbeat_answer(*rt, empty);
  EXPECT_EQ(notes->starting("handle_batch"), 1u);
}

// An error answer takes the same entrance as a good one. The status appears in the text for the
// server error, while the last error names the request that failed.
TEST_F(SupervisionTest, HeartbeatAnswerFailureGoesToTheLink) {
  make();
  running();
  HeartbeatAnswer a{api::ApiError{503, "http_503", "Busy", nullptr}, wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->server_error, "Busy (HTTP 503)");
  EXPECT_EQ((*rt->last_error)["message"], "heartbeat: Busy");
}

// The record is normalised before it is compared: a channel that is empty or not a text becomes
// null, and a theme that is empty or of a wrong type is left out. Comparing the raw values instead
// could count a different spelling of "nothing" as a change and select the show again.
TEST_F(SupervisionTest, ChannelThemeSelectsTheShowOnlyOnChange) {
  make();
  HeartbeatAnswer a{Json{{"vars", {{"channel", ""}, {"theme", ""}}}}, wall_start};
  link->heartbeat_answer(*rt, a);
  // The channel key is there even without a channel, while the theme key appears only with a
  // usable theme.
  EXPECT_EQ(rt->channel_theme, (Json{{"channel", nullptr}}));
  EXPECT_EQ(notes->count("select_show"), 1u);
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(notes->count("select_show"), 1u);
  struct Case {
    Json vars;
    Json record;
  };
  const Case cases[] = {
      {{{"channel", "c1"}, {"theme", Json::object()}}, {{"channel", "c1"}, {"theme", Json::object()}}},
      {{{"channel", 3}, {"theme", "dark"}}, {{"channel", nullptr}, {"theme", "dark"}}},
      {{{"theme", 5}}, {{"channel", nullptr}}},
  };
  for (const auto& c : cases) {
    // Called directly, since only the record matters for these cases and not the rest of the
    // answer handling.
    link->apply_channel_theme(*rt, c.vars);
    EXPECT_EQ(rt->channel_theme, c.record) << c.vars.dump();
  }
}

// Facts are handed on only when they differ from those held. An explicit null after an object is
// such a change: it clears them, tells the shell once with null and selects the show again. A
// second null finds nothing to clear.
TEST_F(SupervisionTest, FactsNullAfterAnObjectNotifiesOnce) {
  make();
  HeartbeatAnswer with{Json{{"facts", {{"open", true}}}}, wall_start};
  link->heartbeat_answer(*rt, with);
  EXPECT_EQ(notes->count(R"(notify_shell {"open":true})"), 1u);
  link->heartbeat_answer(*rt, with);
  EXPECT_EQ(notes->starting("notify_shell"), 1u);
  HeartbeatAnswer cleared{Json{{"facts", nullptr}}, wall_start};
  link->heartbeat_answer(*rt, cleared);
  EXPECT_FALSE(rt->facts);
  EXPECT_EQ(notes->count("notify_shell null"), 1u);
  link->heartbeat_answer(*rt, cleared);
  EXPECT_EQ(notes->starting("notify_shell"), 2u);
  EXPECT_EQ(notes->count("select_show"), 2u);
}

// The count must be a whole number that is not negative; -1, 2.5 and a missing entry become 0. The
// print part is still told the 0, so it can see that the queue is empty. A player that is not a
// print station tells it nothing.
TEST_F(SupervisionTest, PrintJobsWaiting) {
  make();
  rt->print_station = true;
  const std::pair<Json, std::int64_t> cases[] = {
      {Json{{"print", {{"waiting", 3}}}}, 3},
      {Json{{"print", {{"waiting", -1}}}}, 0},
      {Json{{"print", {{"waiting", 2.5}}}}, 0},
      {Json::object(), 0},
  };
  for (const auto& [answer, n] : cases) {
    notes->steps.clear();
    HeartbeatAnswer a{answer, wall_start};
    link->heartbeat_answer(*rt, a);
    EXPECT_EQ(notes->count("jobs_waiting " + std::to_string(n)), 1u) << answer.dump();
  }
  rt->print_station = false;
  notes->steps.clear();
  HeartbeatAnswer a{Json{{"print", {{"waiting", 3}}}}, wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(notes->starting("jobs_waiting"), 0u);
}

// A new warm session is kept and its media asked for ahead of time; the same one again asks for
// nothing. The test goes through new, repeated, cleared and new while playing, and each step
// builds on the state left by the one before.
TEST_F(SupervisionTest, WarmSession) {
  make();
  const Json warm{{"session", {{"_id", "w1"}}}};
  HeartbeatAnswer a{Json{{"warm_session", warm}}, wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->warm_session, warm);
  EXPECT_EQ(notes->count("session_media w1"), 1u);
  link->heartbeat_answer(*rt, a);  // the same: nothing changes
  EXPECT_EQ(notes->count("session_media w1"), 1u);
  // One without an id clears it and, with a presenter shown without a session, tells the page.
  rt->presenter_without_session = true;
  HeartbeatAnswer gone{Json{{"warm_session", {{"session", Json::object()}}}}, wall_start};
  link->heartbeat_answer(*rt, gone);
  EXPECT_FALSE(rt->warm_session);
  EXPECT_FALSE(rt->presenter_without_session);
  ASSERT_EQ(host->rendered().size(), 1u);
  EXPECT_EQ(host->rendered()[0], (Json{{"session_id", nullptr}, {"type", "presenter"}, {"v", 1}}));
  // The text sent is remembered, so the check against repeats also works after this clearing
  // message.
  EXPECT_EQ(rt->presenter_text, host->rendered()[0].dump());
  // While a session plays, a new warm session asks for nothing.
  playback->run_key = "session:p1";
  playback->content = Json{{"session", {{"_id", "p1"}}}};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->warm_session, warm);
  EXPECT_EQ(notes->count("session_media w1"), 1u);
}

// A new settings version takes effect at once: the values are stored, the stage presence and the
// daily restart follow, and an early report is set for 2 s later.
TEST_F(SupervisionTest, NewRemoteSettingsVersionArmsTheEarlyReport) {
  make();
  auto settings = settings::PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  host->answers.settings = settings;
  playback->tz = "Etc/UTC";
  rt->last_report_key = "[\"live\"]";
  HeartbeatAnswer a{
      Json{{"config", {{"settings", {{"values", {{"daily_restart_min", 120}}}, {"version", 7}}}, {"sync", nullptr}}}},
      wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(notes->count("apply_transports -"), 1u);
  EXPECT_EQ(settings->remote_stamp(), 7);
  // The key has to be emptied, since an early report whose key equals the last one is dropped
  // without being sent and the service would not hear of the new settings soon.
  EXPECT_EQ(rt->last_report_key, std::string());
  EXPECT_EQ(rt->report_due_at, wall_start + 2000);
  EXPECT_EQ(settings->effective().daily_restart_min, 120u);
  EXPECT_EQ(notes->count("apply_stage_presence"), 1u);
  EXPECT_EQ(notes->count("spawn_engage_thread"), 1u);
  ASSERT_TRUE(rt->daily_restart_at);
  // The zone is UTC, so the remainder of a day is the local time of day: 120 minutes give 02:00.
  EXPECT_EQ(*rt->daily_restart_at % 86'400'000, 2 * 3'600'000);
  // The same answer again: nothing changed, the key is kept.
  rt->last_report_key = "[\"live\"]";
  rt->report_due_at.reset();
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->last_report_key, "[\"live\"]");
  EXPECT_EQ(notes->count("apply_stage_presence"), 1u);
}

// The shell gets the cast report wrapped with its type, and only when it differs from the one
// held. The live line is looked at again with both answers, which shows in the host being asked
// twice for its capabilities.
TEST_F(SupervisionTest, CastReportIsHandedOnOnce) {
  make();
  HeartbeatAnswer a{Json{{"cast", {{"line", "x"}}}}, wall_start};
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(rt->cast_state, (Json{{"line", "x"}}));
  EXPECT_EQ(notes->count(R"(notify_shell {"cast":{"line":"x"},"type":"cast"})"), 1u);
  link->heartbeat_answer(*rt, a);
  EXPECT_EQ(notes->starting("notify_shell"), 1u);
  EXPECT_EQ(host->calls("live_line_caps").size(), 2u);  // the live line was refreshed each time
}

// ---------------------------------------------------------------- boot progress

TEST_F(SupervisionTest, BootProgressMessage) {
  BootProgress bp = boot_record("cinematic");
  EXPECT_EQ(boot_progress_message(bp, 5).dump(),
            R"({"mode":"cinematic","now":5,"progress":null,"type":"boot","v":1})");
  bp.shared_start = true;
  EXPECT_TRUE(boot_progress_message(bp, 5)["at"].is_null());
  EXPECT_TRUE(boot_progress_message(bp, 5).contains("at"));
  bp.at = 1000;
  bp.progress = BootProgress::Progress{3, 10};
  // The six numbers are canvas width and height, then x, y, width and height of this screen's
  // part. The last one is not a number and must come out as null, since JSON has no way to write
  // it.
  bp.panel = std::array<double, 6>{3840, 1080, 1920, 0, 1920, std::nan("")};
  EXPECT_EQ(boot_progress_message(bp, 5).dump(),
            R"({"at":1000,"canvas":{"height":1080.0,"width":3840.0},"mode":"cinematic","now":5,)"
            R"("progress":{"done":3,"total":10},"rect":{"height":null,"width":1920.0,"x":1920.0,"y":0.0},)"
            R"("type":"boot","v":1})");
  // The start is moved to the next multiple of 500 that leaves at least 120 ms: 880 + 120 is
  // exactly 1000 and stays, 881 + 120 is 1001 and goes to 1500, and 1000 + 120 also goes to 1500.
  // Screens that choose separately thus tend to land on the same moment.
  EXPECT_EQ(snap_boot_start(1000), 1500);
  EXPECT_EQ(snap_boot_start(880), 1000);
  EXPECT_EQ(snap_boot_start(881), 1500);
  EXPECT_FALSE(same_panel(bp.panel, bp.panel));  // a value that is not a number never compares equal
  EXPECT_TRUE(same_panel(std::nullopt, std::nullopt));
}

// The placement is worked out again on each push, so a wall layout that arrives late still reaches
// the boot screen. Whether the message goes out is a separate question that depends on the
// renderer being ready.
TEST_F(SupervisionTest, PushBootProgress) {
  make("p2");
  wall->placement = std::array<double, 6>{2, 1, 1, 0, 1, 1};
  rt->boot_progress = boot_record("simple");
  // No manifest: no placement.
  rt->renderer_ready = true;
  link->push_boot_progress(*rt);
  ASSERT_EQ(host->rendered().size(), 1u);
  EXPECT_FALSE(host->rendered()[0].contains("canvas"));
  // A wall layout: the placement, sent.
  playback->manifest = Json{{"stage", {{"wall", {{"cols", 2}}}}}};
  link->push_boot_progress(*rt);
  EXPECT_EQ(rt->boot_progress->panel, wall->placement);
  EXPECT_EQ(host->rendered().back()["canvas"]["width"], 2.0);
  // Not ready: the placement follows, nothing is sent.
  rt->renderer_ready = false;
  wall->placement = std::array<double, 6>{4, 1, 3, 0, 1, 1};
  link->push_boot_progress(*rt);
  // The record is kept up to date though nothing is sent, so the next message after the renderer
  // is ready carries the right placement.
  EXPECT_EQ(rt->boot_progress->panel, wall->placement);
  EXPECT_EQ(host->rendered().size(), 2u);
  // Finished: nothing changes any more.
  rt->renderer_ready = true;
  rt->boot_progress->finished = true;
  wall->placement = std::array<double, 6>{8, 1, 3, 0, 1, 1};
  link->push_boot_progress(*rt);
  EXPECT_EQ((*rt->boot_progress->panel)[0], 4.0);
  EXPECT_EQ(host->rendered().size(), 2u);
}

// Checks both sides of each limit. A shared start may stay without a time for 20 s before the
// player picks one itself; the boot screen ends when more than 15 s have passed since that start,
// or since the hello when no start is shared.
TEST_F(SupervisionTest, BootScreenEnds) {
  make();
  rt->renderer_ready = true;
  playback->assets = Json::array();
  // A shared start whose time never comes: chosen 20 s after the hello, on a 500 ms boundary.
  rt->boot_progress = boot_record("simple");
  rt->boot_progress->shared_start = true;
  rt->boot_progress->hello_at = rt->server_now();
  time->advance(19999);
  link->supervise(*rt);
  EXPECT_FALSE(rt->boot_progress->at);
  time->advance(1);
  link->supervise(*rt);
  ASSERT_TRUE(rt->boot_progress->at);
  const std::int64_t at = *rt->boot_progress->at;
  EXPECT_EQ(at % 500, 0);
  // The lead is at least 120 ms, and rounding up to a multiple of 500 adds at most 499, which
  // gives 619.
  EXPECT_GE(at - rt->server_now(), 120);
  EXPECT_LE(at - rt->server_now(), 619);
  EXPECT_EQ(host->rendered().back()["at"], at);
  // 15 s after the start the screen is over; the message went out once more.
  time->advance(at - rt->server_now() + 15000);
  link->supervise(*rt);
  // Exactly 15 s after the start the screen is still on; the next millisecond ends it.
  EXPECT_FALSE(rt->boot_progress->finished);
  time->advance(1);
  // Counted just before the last pass, to show that ending the screen sends no message of its own.
  const std::size_t sent = host->rendered().size();
  link->supervise(*rt);
  EXPECT_TRUE(rt->boot_progress->finished);
  EXPECT_EQ(host->rendered().size(), sent);
  // Without a shared start: over 15 s after the hello.
  rt->boot_progress = boot_record("simple");
  rt->boot_progress->hello_at = rt->server_now();
  time->advance(15001);
  link->supervise(*rt);
  EXPECT_TRUE(rt->boot_progress->finished);
}

// ---------------------------------------------------------------- live line and presenters

TEST_F(SupervisionTest, LiveLineDoesNothingOnAHostThatDoesNotPlayLines) {
  make();
  host->answers.live_caps = LiveLineCaps{{0, 1, 2}};
  playback->line.next_change_at = rt->server_now() + 1000;
  link->refresh_live_line(*rt);
  EXPECT_EQ(notes->starting("live_media_line"), 0u);
  EXPECT_TRUE(link->timers.empty());
  EXPECT_TRUE(host->calls("set_live_line").empty());
}

// With the second capability at 0 the tier is 2, whatever the third says. With it at 1 the third
// is the tier, and a value above 2, such as 5, is cut to 2.
TEST_F(SupervisionTest, LiveLineTier) {
  struct Case {
    std::array<std::uint8_t, 3> caps;
    int tier;
  };
  const Case cases[] = {{{1, 0, 1}, 2}, {{1, 1, 5}, 2}, {{1, 1, 0}, 0}, {{1, 1, 1}, 1}, {{1, 1, 2}, 2}};
  make();
  for (const auto& c : cases) {
    notes->steps.clear();
    host->answers.live_caps = LiveLineCaps{c.caps};
    link->refresh_live_line(*rt);
    // The whole list is compared, so one refresh asks for the line exactly once and disturbs no
    // other recording part.
    EXPECT_EQ(notes->steps, std::vector<std::string>{"live_media_line " + std::to_string(c.tier)});
  }
}

// The test clock never moves here; the timers fire only when the test sends their ticks. The delay
// is the time until the next change, held between live_line_floor_ms and live_line_most_ms, so a
// past change cannot cause a busy loop and a distant one is still looked at now and then.
TEST_F(SupervisionTest, LiveLineKeepsOneTimerAndNeverSpins) {
  make();
  host->answers.live_caps = LiveLineCaps{{1, 1, 1}};
  const std::int64_t now = rt->server_now();
  // A change already due: looked at again after the floor, not at once.
  playback->line = {Json{{"line", "a"}}, now - 5000};
  link->refresh_live_line(*rt);
  ASSERT_EQ(link->timers.size(), 1u);
  EXPECT_EQ(link->timers[0].first, live_line_floor_ms);
  EXPECT_EQ(host->calls("set_live_line").size(), 1u);
  // Handing the host a new line also arms an early report 2 s later; the unchanged line below must
  // not arm it again.
  EXPECT_EQ(rt->report_due_at, wall_start + 2000);
  // Unchanged: no host call, no new timer while the pending one fires first.
  rt->report_due_at.reset();
  link->refresh_live_line(*rt);
  link->refresh_live_line(*rt);
  EXPECT_EQ(link->timers.size(), 1u);
  EXPECT_EQ(host->calls("set_live_line").size(), 1u);
  EXPECT_FALSE(rt->report_due_at);
  // The pending timer fires: a change an hour away waits at most ten minutes.
  LiveLineTick tick{link->timers[0].second};
  playback->line = {Json{{"line", "a"}}, now + 3'600'000};
  // The tick uses up the pending timer, so a new one is started even though the line is the same.
  // Without that the refreshing would stop here.
  rt->handle_event(tick);
  ASSERT_EQ(link->timers.size(), 2u);
  EXPECT_EQ(link->timers[1].first, live_line_most_ms);
  // An earlier change replaces the pending timer; the replaced one is stale when it fires.
  playback->line = {Json{{"line", "b"}}, now + 60000};
  link->refresh_live_line(*rt);
  ASSERT_EQ(link->timers.size(), 3u);
  EXPECT_EQ(link->timers[2].first, 60000);
  EXPECT_EQ(host->calls("set_live_line").size(), 2u);
  notes->steps.clear();
  // Timers are told apart by number. The replaced one cannot be called back, so its tick is
  // recognised as stale and ignored; acting on it would start a second chain of timers beside the
  // first.
  rt->handle_event(LiveLineTick{link->timers[1].second});
  EXPECT_EQ(notes->starting("live_media_line"), 0u);
  rt->handle_event(LiveLineTick{link->timers[2].second});
  EXPECT_EQ(notes->starting("live_media_line"), 1u);
}

// The full message is compared with the one sent last, so the second equal call reaches the host
// not at all. The sound needs both a real boolean true in the manifest and a wall that gives the
// sound to this screen.
TEST_F(SupervisionTest, PresenterMessageIsNeverSentTwiceInARow) {
  make("p1");
  playback->manifest = Json{{"stage", {{"plays_audio", true}, {"wall", {{"cols", 2}}}}}};
  playback->session = Json{{"session", {{"_id", "s1"}}}, {"presenters", {"ann"}}};
  link->presenters(*rt, "s1", Json{{"urls", Json::object()}});
  link->presenters(*rt, "s1", Json{{"urls", Json::object()}});
  ASSERT_EQ(host->rendered().size(), 1u);
  const Json m = host->rendered()[0];
  EXPECT_EQ(m["type"], "presenter");
  EXPECT_EQ(m["session_id"], "s1");
  EXPECT_EQ(m["plays_audio"], true);
  EXPECT_EQ(m["presenters"], Json::array({"ann"}));
  EXPECT_TRUE(m["invite_presenter"].is_null());
  // No content is playing, so this presenter is shown without a session; the warm session handling
  // later uses the mark to take it off the page.
  EXPECT_TRUE(rt->presenter_without_session);
  // "plays_audio" as a text is not the boolean.
  playback->manifest = Json{{"stage", {{"plays_audio", "true"}}}};
  link->presenters(*rt, "s1", Json{{"urls", Json::object()}});
  EXPECT_EQ(host->rendered().back()["plays_audio"], false);
  // Another screen of the wall plays the sound.
  playback->manifest = Json{{"stage", {{"plays_audio", true}}}};
  wall->audio = false;
  // A different session id makes this message differ from the last one, which also had the sound
  // off. With "s1" it could be held back as a repeat and the check would read the old message.
  link->presenters(*rt, "s2", Json::object());
  EXPECT_EQ(host->rendered().back()["plays_audio"], false);
}

// The host's block wins first, then the setting. Only the exact text "off" forbids the camera;
// without settings it is allowed.
TEST_F(SupervisionTest, CameraPermission) {
  make();
  EXPECT_TRUE(camera_allowed(*host));
  host->answers.camera_blocked = true;
  EXPECT_FALSE(camera_allowed(*host));
  host->answers.camera_blocked = false;
  auto settings = settings::PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  host->answers.settings = settings;
  struct Case {
    std::string camera;
    bool allowed;
  };
  for (const auto& c : {Case{"off", false}, Case{"Off", true}, Case{"auto", true}}) {
    auto d = settings->effective();
    d.camera = c.camera;
    settings->set_local(d, false);
    // The settings may not take over an unusual spelling such as "Off". The effective value would
    // then be another one, and the expectation for this case would not apply.
    if (settings->effective().camera != c.camera) continue;  // a value the settings refuse
    EXPECT_EQ(camera_allowed(*host), c.allowed) << c.camera;
  }
}

// ---------------------------------------------------------------- stage start and support routines

TEST_F(SupervisionTest, StageStartSendsTheFirstHeartbeatAtOnce) {
  make();
  commands->snapshot = Json{{"state", "live"}};
  rt->link_state = "running";
  api::Session s;
  s.access_token = "at";
  s.stage_id = "st-1";
  SessionStarted answer{rt->api.start_session()};
  link->start_stage(*rt, answer);
  EXPECT_EQ(rt->pending_sync.heartbeat, (Json{{"state", "live"}}));
  EXPECT_EQ(rt->last_report_key, heartbeat::report_key(Json{{"state", "live"}}));
  EXPECT_EQ(notes->count("announce_presence"), 1u);  // no realtime address: once
  EXPECT_TRUE(rt->pending_sync.wants.manifest);
  EXPECT_TRUE(rt->pending_sync.wants.data);
}

// The session id counts only while something plays and only as a text that is not empty. A number,
// an empty text or content that is not an object gives no key and must not raise an error, since
// the content comes from outside.
TEST_F(SupervisionTest, SessionKeyOfTheContentPlaying) {
  make();
  struct Case {
    std::optional<std::string> run_key;
    Json content;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {std::nullopt, Json{{"session", {{"_id", "s1"}}}}, std::nullopt},
      {"x", Json{{"session", {{"_id", "s1"}}}}, "s1"},
      {"x", Json{{"session", {{"_id", ""}}}}, std::nullopt},
      {"x", Json{{"session", {{"_id", 4}}}}, std::nullopt},
      {"x", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    playback->run_key = c.run_key;
    playback->content = c.content;
    EXPECT_EQ(rt->session_key_of(), c.key) << c.content.dump();
  }
  // fetch_triggers: a running order keeps it from fetching.
  playback->run_key = "session:s1:run-outro:3";
  playback->content = Json{{"session", {{"_id", "s1"}}}};
  link->fetch_triggers(*rt);
  EXPECT_EQ(notes->starting("fetch_kind"), 0u);
  // The same content with a plain session key fetches, which proves that the running order in the
  // key, and not the content, held it back before.
  playback->run_key = "session:s1";
  link->fetch_triggers(*rt);
  EXPECT_EQ(notes->count("fetch_kind s1"), 1u);
}

// The number is written as six small hex digits with leading zeros, so 255 becomes 0000ff. An
// empty device id is replaced by "player", so the client id never starts with a dash.
TEST(RealtimeClientId, DeviceIdAndSixHexDigits) {
  EXPECT_EQ(realtime_client_id("", 255), "player-0000ff");
  EXPECT_EQ(realtime_client_id("dev-1", 0xFFFFFE), "dev-1-fffffe");
  EXPECT_EQ(realtime_client_id("d", 0), "d-000000");
}

// Small helpers without a runtime. Entries that are not objects or whose key is not a text are
// skipped, and the order of the input is kept.
TEST(SupportRoutines, KeysAddressesAndCollections) {
  const Json values = Json::parse(R"([{"key":"a"},{"key":"b"},{"key":3},"c",{"key":"c"}])");
  auto held = [](const std::string& k) { return k == "b"; };
  // Keys for which the function says yes are left out, so "b" is missing. An empty list at the end
  // means no restriction; with {"c", "b"} only "c" remains, as "b" is still left out.
  EXPECT_EQ(collect_keys_in_set(values, held, {}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(collect_keys_in_set(values, held, {"c", "b"}), (std::vector<std::string>{"c"}));
  struct Case {
    const char* address;
    bool kept;
  };
  for (const auto& c : {Case{"127.0.0.1", false}, Case{"127.10.0.3", false}, Case{"::1", false},
                        Case{"192.168.1.20", true}, Case{"fe80::1", true}, Case{"128.0.0.1", true}})
    EXPECT_EQ(non_loopback_address(c.address).has_value(), c.kept) << c.address;
  // An empty collection gives no entry at all, not an entry with an empty list.
  EXPECT_FALSE(collection_entry("flights", {}));
  auto entry = collection_entry("flights", {Json{{"gate", "B1"}}});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "flights");
  EXPECT_EQ(entry->second, Json::parse(R"([{"gate":"B1"}])"));
}

// Offering the version lets the service confirm the manifest in hand instead of sending a new one.
// That is only useful if it stays valid for more than six minutes and no other manifest is held,
// wanted or asked for by a resync.
TEST(ManifestConfirm, VersionOfferedOnlyForALastingManifest) {
  constexpr std::int64_t now = 1'000'000;
  // One millisecond past the limit of 360000, so the other conditions alone decide the cases that
  // use it.
  const Json lasting{{"manifest_version", "m4"}, {"expires_at", now + 360001}};
  struct Case {
    const char* what;
    Json current;
    bool next_held, wanted, resync;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"expires later", lasting, false, false, false, "m4"},
      {"expires in exactly 6 minutes", Json{{"manifest_version", "m4"}, {"expires_at", now + 360000}}, false, false,
       false, std::nullopt},
      {"a next manifest held", lasting, true, false, false, std::nullopt},
      {"a version wanted by the wall", lasting, false, true, false, std::nullopt},
      {"resync asked", lasting, false, false, true, std::nullopt},
      {"no version: the empty text", Json{{"expires_at", now + 400000}}, false, false, false, std::string()},
      {"expiry not whole", Json{{"manifest_version", "m4"}, {"expires_at", 1e15}}, false, false, false, std::nullopt},
      {"expiry negative", Json{{"manifest_version", "m4"}, {"expires_at", -5}}, false, false, false, std::nullopt},
  };
  // The missing version is offered as an empty text, which differs from offering none. The expiry
  // 1e15 lies far ahead but is stored as a floating-point number, so it does not count as a whole
  // number and nothing is offered.
  for (const auto& c : cases)
    EXPECT_EQ(manifest_version_to_confirm(&c.current, c.next_held, c.wanted, c.resync, now), c.expected) << c.what;
  // Without a manifest there is nothing to confirm; the null pointer is an accepted input.
  EXPECT_EQ(manifest_version_to_confirm(nullptr, false, false, false, now), std::nullopt);
}

}  // namespace
}  // namespace bx_player::runtime
