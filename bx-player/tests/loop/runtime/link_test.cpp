// The player link: its first step, session starts and retries, failed
// requests, revocation, the link phase record and the degraded marker.
#include <gtest/gtest.h>

#include <limits>

#include "bx_player/link/degraded.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/service/link.hpp"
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
using testing::Reply;
using testing::TestSpawner;

using bx_player::testing::wall_start;
// Three parts split by dots. The bad-key cases break one rule at a time: another first part, or no
// second dot, makes the link refuse the key before it sends a request.
constexpr const char* good_key = "bxd.key_1.s3cret";

// Parts that note what the link asks of them.
struct Notes {
  // All noting parts of a fixture append here through one shared pointer, so a test can compare
  // the order of calls across different parts, not just their number.
  std::vector<std::string> steps;
  // Compares whole step texts, so count("select") does not include "select forced", and a step
  // with arguments must be given with them.
  std::size_t count(std::string_view s) const { return std::count(steps.begin(), steps.end(), s); }
};
struct NotingPlayback : bx_player::testing::NullPlayback {
  std::shared_ptr<Notes> notes;
  void push_status(Runtime&) override { notes->steps.push_back("push_status"); }
  // Notes both versions in one text, such as "stage_data m7 d3", with "-" when the link passes no
  // data document. A version that is not a string makes get throw, so reaching this call with a
  // bad one fails the test.
  void stage_data(Runtime&, Json& m, std::optional<Json>& d) override {
    notes->steps.push_back("stage_data " + m["manifest_version"].get<std::string>() + " " +
                           (d ? (*d)["data_version"].get<std::string>() : "-"));
  }
  void forget_stage(Runtime&) override { notes->steps.push_back("forget_stage"); }
};
struct NotingShow : bx_player::testing::NullShow {
  std::shared_ptr<Notes> notes;
  void select_show(Runtime&) override { notes->steps.push_back("select_show"); }
  // The forced and the plain choice get different texts because the first step after a start must
  // force the selection, and tests check for exactly that.
  void select(Runtime&, bool force) override { notes->steps.push_back(force ? "select forced" : "select"); }
};
struct NotingWall : bx_player::testing::NullWall {
  std::shared_ptr<Notes> notes;
  // Notes the sync settings as compact JSON, for example "apply_transports {"lan":true}", or "-"
  // when the manifest gives none.
  void apply_transports(Runtime&, const std::optional<Json>& sync) override {
    notes->steps.push_back("apply_transports " + (sync ? sync->dump() : "-"));
  }
  // The prefix keeps this apart from the sensors' call of the same name, as both write into the
  // same list.
  void link_revoked(Runtime&) override { notes->steps.push_back("wall.link_revoked"); }
};
struct NotingSensors : bx_player::testing::NullSensors {
  std::shared_ptr<Notes> notes;
  void link_revoked(Runtime&) override { notes->steps.push_back("sensors.link_revoked"); }
};

// Builds the smallest manifest that these tests expect the link to accept from its cache. It
// expires 86,400,000 ms (one day) after the fixture's start time, so it is still valid when a test
// starts the link. Erasing "assets" from it is enough to have it ignored.
Json programmes_manifest(const std::string& version) {
  return Json{{"manifest_version", version}, {"stage", Json::object()}, {"programs", Json::array()},
              {"assets", Json::array()},     {"schedule", Json::object()}, {"sync", {{"lan", true}}},
              {"expires_at", wall_start + 86'400'000}};
}

// Drives a PlayerLink by hand against a fake service. No event loop runs: a test calls the link,
// takes the events its tasks posted, and passes them back itself if their effect matters. Pending
// flags therefore stay set until a test delivers the answer or clears them.
struct LinkTest : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  // Tests read the request log and the posted events right after a call, without waiting, so they
  // depend on spawned tasks having run by then.
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();
  // Filled by make() together with the runtime, so posted() may be called only after make().
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;
  // Every random draw of the runtime returns the current value, because the callback reads this
  // field at each call. A test can change it between two calls to choose the jitter: 0.5 gives
  // 1000 ms on a due poll, 0.0 gives none.
  double seed = 0.5;

  RuntimeConfig config() {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = good_key;
    c.data_dir = dir.path();
    return c;
  }
  // Replaces the runtime and its event receiver but keeps the link, notes, host, clock, service
  // and data directory. Tests that loop over cases must therefore clear or reset whatever an
  // earlier case left in those shared objects.
  void make(RuntimeConfig c) {
    RuntimeParts parts;
    parts.link = link;
    auto playback = std::make_shared<NotingPlayback>();
    playback->notes = notes;
    parts.playback = playback;
    auto show = std::make_shared<NotingShow>();
    show->notes = notes;
    parts.show = show;
    auto wall = std::make_shared<NotingWall>();
    wall->notes = notes;
    parts.wall = wall;
    auto sensors = std::make_shared<NotingSensors>();
    sensors->notes = notes;
    parts.sensors = sensors;
    rt = testing::make_test_runtime({.config = std::move(c), .host = host, .time = time, .spawner = spawner,
                                     .parts = std::move(parts), .random = [this] { return seed; }, .open_store = true},
                                    rx);
  }
  void make() { make(config()); }
  // The events the tasks posted so far.
  std::vector<RuntimeEvent> posted() {
    // Takes events out of the receiver without waiting, so each event is returned once and a
    // second call shows just what came in between.
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<Json> phases() {
    std::vector<Json> out;
    // The recorded argument "phase" holds the whole link record, and that record has its own
    // "phase" entry. Hence the callers' phases().back()["phase"].
    for (const auto& c : host->calls("pairing_phase")) out.push_back(c["phase"]);
    return out;
  }
};

// A missing or unusable key, or a missing server URL, must end in "bad_link" with one status push,
// one phase report and no show selected. The notice tells a missing key from an unusable one.
TEST_F(LinkTest, BadKeysStopTheLinkWithTheirText) {
  struct Case {
    const char* what;
    std::optional<std::string> key;
    bool server;
    std::string_view text;
  };
  const Case cases[] = {
      {"no key", std::nullopt, true, link_text_no_key},
      {"empty key", std::string(""), true, link_text_no_key},
      {"no second dot", std::string("bxd.key_1"), true, link_text_unusable},
      {"wrong prefix", std::string("abc.key_1.s3cret"), true, link_text_unusable},
      {"no server URL", std::string(good_key), false, link_text_unusable},
  };
  for (const auto& c : cases) {
    notes->steps.clear();
    // A fresh host for each case keeps the phase count at one. It has to be replaced before
    // make(), which hands it to the new runtime.
    host = std::make_shared<RecordingHost>();
    auto cfg = config();
    cfg.player_key = c.key;
    if (!c.server) cfg.server_url.reset();
    make(cfg);
    link->start_link(*rt);
    EXPECT_EQ(rt->link_state, "bad_link") << c.what;
    EXPECT_EQ(rt->notice, std::string(c.text)) << c.what;
    EXPECT_FALSE(rt->session_request_pending) << c.what;
    EXPECT_EQ(notes->count("select_show"), 0u) << c.what;
    EXPECT_EQ(notes->count("select forced"), 0u) << c.what;
    EXPECT_EQ(notes->count("push_status"), 1u) << c.what;
    ASSERT_EQ(phases().size(), 1u) << c.what;
    EXPECT_EQ(phases()[0]["phase"], "bad_link") << c.what;
    EXPECT_EQ(phases()[0]["notice"], std::string(c.text)) << c.what;
    // A bad link never asks the service, retries or not.
    time->advance(dead_link_retry_ms);
    // The clock now stands at the delay after which a revoked link would ask again, so a retry
    // planned on that schedule would start here.
    link->supervise(*rt);
    EXPECT_FALSE(rt->session_request_pending) << c.what;
  }
  // The log is not cleared between cases, so this zero covers all five of them.
  EXPECT_EQ(cloud.count("/api/player/session"), 0u);
}

TEST_F(LinkTest, TheExactTexts) {
  // The other tests compare against these constants, so a changed wording would pass them. The
  // literal texts here are what pins the words a viewer reads.
  EXPECT_EQ(link_text_device_limit,
            "Already in use on too many devices \xE2\x80\x94 regenerate the link on the stage card.");
  EXPECT_EQ(link_text_revoked, "This link was revoked. Ask your workspace owner.");
}

// A player with a stored manifest must show it without waiting for the service: the cache is
// staged and selected first, and the session request goes out in the same step.
TEST_F(LinkTest, CachedManifestPlaysBeforeTheSessionAnswers) {
  make();
  // The documents go in after make(), which sets docs_dir, and before start_link, which reads
  // them.
  store::DocStore docs(rt->docs_dir);
  ASSERT_TRUE(docs.write_doc("manifest", programmes_manifest("m7")));
  ASSERT_TRUE(docs.write_doc("data", Json{{"data_version", "d3"}}));
  link->start_link(*rt);
  EXPECT_EQ(rt->link_state, "running");
  // Order matters here: the stage takes its data, then the transports get the manifest's sync
  // settings, and the forced selection comes last so that it works on what was staged.
  std::vector<std::string> expected{"stage_data m7 d3", "apply_transports {\"lan\":true}", "select forced"};
  std::vector<std::string> got;
  // Status pushes may fall anywhere between these steps, so they are left out of the comparison.
  for (auto& s : notes->steps)
    if (s != "push_status") got.push_back(s);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rt->degraded->mode() == "expired", false);
  // The session task ran and posted its answer.
  EXPECT_TRUE(rt->session_request_pending);
  auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  auto& started = std::get<SessionStarted>(events[0]);
  ASSERT_TRUE(started.result);
  EXPECT_EQ(cloud.count("/api/player/session"), 1u);
  EXPECT_EQ(phases().back()["phase"], "running");
}

// The two cached documents are checked separately. A bad manifest drops both, since data is
// useless without it, while bad data is dropped alone and the manifest is staged with "-". The
// forced selection happens in each case.
TEST_F(LinkTest, CachedDocumentsThatFailTheirChecksAreIgnored) {
  struct Case {
    const char* what;
    Json manifest;
    Json data;
    std::vector<std::string> expected;
  };
  // Complete apart from one key, so that the missing "assets" is the sole reason for its refusal.
  Json no_assets = programmes_manifest("m1");
  no_assets.erase("assets");
  const Case cases[] = {
      {"manifest without assets", no_assets, Json{{"data_version", "d"}}, {"select forced"}},
      {"data version not a text", programmes_manifest("m2"), Json{{"data_version", 3}},
       {"stage_data m2 -", "apply_transports {\"lan\":true}", "select forced"}},
      {"data not an object", programmes_manifest("m3"), Json::array(),
       {"stage_data m3 -", "apply_transports {\"lan\":true}", "select forced"}},
  };
  for (const auto& c : cases) {
    // The step list outlives make(), so without this a case would also see the steps of the one
    // before it.
    notes->steps.clear();
    make();
    store::DocStore docs(rt->docs_dir);
    ASSERT_TRUE(docs.write_doc("manifest", c.manifest).ok());
    ASSERT_TRUE(docs.write_doc("data", c.data).ok());
    link->start_link(*rt);
    std::vector<std::string> got;
    for (auto& s : notes->steps)
      if (s != "push_status") got.push_back(s);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A refusal is judged by its code and by the request it answers. The same 404 ends the link on
// "session" but leaves it "running" on "heartbeat", since a single missing route says nothing
// about the key.
TEST_F(LinkTest, RefusalsChangeTheLinkState) {
  struct Case {
    const char* what;
    api::ApiError error;
    // Name of the request that failed, which on_api_error uses to tell a refused key from a
    // refused side request.
    std::string request;
    std::string state;  // from "running"
    // What the viewer is told. It can differ from the recorded error: a revoked link shows the
    // fixed text while last_error keeps the service's own "Revoked by owner.". Empty means that no
    // notice is set.
    std::optional<std::string> notice;
    std::string error_code;
    // For a device limit with an empty message the link's fixed text is filled in here as well, so
    // the record is not blank.
    std::string error_message;
  };
  const Case cases[] = {
      {"device limit, no message", {403, "device_limit", "", nullptr}, "heartbeat", "device_limit",
       std::string(link_text_device_limit), "device_limit", std::string(link_text_device_limit)},
      {"device limit, its message", {403, "device_limit", "Two screens at most.", nullptr}, "due", "device_limit",
       "Two screens at most.", "device_limit", "Two screens at most."},
      {"404 on the heartbeat", {404, "http_404", "Not here.", nullptr}, "heartbeat", "running", std::nullopt,
       "http_404", "Not here."},
      {"404 on the session", {404, "http_404", "Not here.", nullptr}, "session", "bad_link",
       std::string(link_text_refused), "http_404", "Not here."},
      {"unknown key on the session", {401, "invalid_key", "Unknown.", nullptr}, "session", "bad_link",
       std::string(link_text_refused), "invalid_key", "Unknown."},
      {"not_found on the sync", {400, "not_found", "Gone.", nullptr}, "sync", "running", std::nullopt, "not_found",
       "Gone."},
      {"revoked", {401, "revoked", "Revoked by owner.", nullptr}, "heartbeat", "revoked",
       std::string(link_text_revoked), "revoked", "Revoked by owner."},
  };
  for (const auto& c : cases) {
    make();
    // Set by hand, as no session was started. The cases that expect "running" thus check that the
    // refusal left the state alone.
    rt->link_state = "running";
    rt->on_api_error(c.error, c.request);
    EXPECT_EQ(rt->link_state, c.state) << c.what;
    EXPECT_EQ(rt->notice, c.notice) << c.what;
    ASSERT_TRUE(rt->last_error) << c.what;
    EXPECT_EQ((*rt->last_error)["code"], c.error_code) << c.what;
    EXPECT_EQ((*rt->last_error)["message"], c.error_message) << c.what;
    EXPECT_FALSE(rt->unreachable_since) << c.what;  // refusals are no outage
    // Each refusal brings the next report forward to 2000 ms from now, even one that leaves the
    // state unchanged, so that the service hears of the error soon.
    EXPECT_EQ(rt->report_due_at, wall_start + 2000) << c.what;
  }
}

// Failures that say nothing about the key keep the link "running" and start the outage clock
// instead. That clock is what link_phase later measures for "cannot_connect".
TEST_F(LinkTest, TransientFailuresMarkThePlayerUnreachable) {
  struct Case {
    const char* what;
    api::ApiError error;
    // The status is added only when there is one: 503 gives "Busy (HTTP 503)", while the bad
    // answer with status 0 stays "Not JSON".
    std::string server_error;
    std::string code;
    // Unlike a refusal's message, this one starts with the name of the request, as in "heartbeat:
    // Busy".
    std::string message;
  };
  const Case cases[] = {
      {"transport failure", api::network_error("connection refused"), "connection refused", "offline",
       "heartbeat: connection refused"},
      {"busy", {503, "http_503", "Busy", nullptr}, "Busy (HTTP 503)", "http_503", "heartbeat: Busy"},
      {"bad answer", {0, "bad_response", "Not JSON", nullptr}, "Not JSON", "bad_response", "heartbeat: Not JSON"},
  };
  for (const auto& c : cases) {
    make();
    rt->link_state = "running";
    rt->on_api_error(c.error, "heartbeat");
    EXPECT_EQ(rt->link_state, "running") << c.what;
    EXPECT_EQ(rt->unreachable_since, wall_start) << c.what;
    EXPECT_EQ(rt->server_error, c.server_error) << c.what;
    EXPECT_EQ((*rt->last_error)["code"], c.code) << c.what;
    EXPECT_EQ((*rt->last_error)["message"], c.message) << c.what;
    EXPECT_FALSE(rt->degraded->http_ok()) << c.what;
    // Only the first failure sets the time.
    time->advance(5000);
    // Comes 5000 ms after the first failure. If it moved unreachable_since, an outage with steady
    // retries would never reach the 60 seconds that link_phase waits for.
    rt->on_api_error(c.error, "heartbeat");
    EXPECT_EQ(rt->unreachable_since, wall_start) << c.what;
    // The clock is shared by all cases, so it goes back to the start. Otherwise the next case
    // would record its first failure at wall_start + 5000.
    time->set_wall(wall_start);
  }
}

// An error can name the stage even though no session exists, so the player can show which stage
// the refused link belongs to.
TEST_F(LinkTest, StageNameComesFromTheErrorDetail) {
  make();
  rt->on_api_error({403, "device_limit", "", Json{{"stage_name", "Lobby"}}}, "session");
  EXPECT_EQ(rt->stage_name, "Lobby");
  // An empty name must not wipe the known one, so "Lobby" stays and is still in the phase report.
  rt->on_api_error({503, "http_503", "Busy", Json{{"stage_name", ""}}}, "session");
  EXPECT_EQ(rt->stage_name, "Lobby");
  EXPECT_EQ(phases().back()["stage_name"], "Lobby");
}

// Revocation logs the player out, deletes both cached documents and tells wall, playback and
// sensors once each. If the documents stayed, the next start would play them from the cache.
TEST_F(LinkTest, RevokedLinkForgetsEverythingOnce) {
  make();
  rt->link_state = "running";
  rt->logged_in = true;
  store::DocStore docs(rt->docs_dir);
  ASSERT_TRUE(docs.write_doc("manifest", programmes_manifest("m1")).ok());
  ASSERT_TRUE(docs.write_doc("data", Json{{"data_version", "d"}}).ok());
  rt->revoked_link("Revoked by owner.");
  EXPECT_EQ(rt->link_state, "revoked");
  EXPECT_FALSE(rt->logged_in);
  EXPECT_FALSE(docs.read_doc("manifest"));
  EXPECT_FALSE(docs.read_doc("data"));
  EXPECT_EQ(notes->count("wall.link_revoked"), 1u);
  EXPECT_EQ(notes->count("forget_stage"), 1u);
  EXPECT_EQ(notes->count("sensors.link_revoked"), 1u);
  EXPECT_EQ(phases().back()["phase"], "revoked");
  // One entry here and one after the second call show that a repeat is recognised by the state
  // already being "revoked".
  EXPECT_EQ(rt->errors.size(), 1u);
  // A second revocation records nothing new.
  rt->revoked_link("Again.");
  EXPECT_EQ(rt->errors.size(), 1u);
  // The first reason is kept: "Again." must not replace it.
  EXPECT_EQ((*rt->last_error)["message"], "Revoked by owner.");
}

// Each state without a session has its own delay. The retry time is set when a request starts, not
// when its answer arrives, and a pending request blocks the next one even when that time has
// passed.
TEST_F(LinkTest, SessionRetrySchedules) {
  struct Case {
    const char* what;
    std::string state;
    // For "booting" this is the first backoff step, worked out with 0.5 because that is what the
    // fixture's random source returns. Changing the default seed would break that case.
    std::int64_t delay;
  };
  const Case cases[] = {
      {"device limit", "device_limit", device_limit_retry_ms},
      {"revoked", "revoked", dead_link_retry_ms},
      {"booting (never left)", "booting", core::backoff_next(0, 0.5)},
  };
  for (const auto& c : cases) {
    // Clears the request log, as the service is shared and the counts below start from zero in
    // each case.
    cloud.clear_log();
    make();
    // The previous case left the clock far ahead, at ten times the dead link delay.
    time->set_wall(wall_start);
    rt->link_state = c.state;
    // No retry time is set yet, so the first call starts a request at once and plans the next one.
    link->supervise(*rt);
    EXPECT_EQ(rt->link_retry_at, wall_start + c.delay) << c.what;
    EXPECT_EQ(rt->link_attempts, 1) << c.what;
    EXPECT_TRUE(rt->session_request_pending) << c.what;
    EXPECT_EQ(cloud.count("/api/player/session"), 1u) << c.what;
    posted();
    // The answer came: the next try waits for the delay.
    rt->session_request_pending = false;
    // One millisecond early must not start a request, and the exact time below must: the limit
    // itself counts as due.
    time->set_wall(wall_start + c.delay - 1);
    link->supervise(*rt);
    EXPECT_EQ(cloud.count("/api/player/session"), 1u) << c.what;
    time->set_wall(wall_start + c.delay);
    link->supervise(*rt);
    EXPECT_EQ(cloud.count("/api/player/session"), 2u) << c.what;
    EXPECT_EQ(rt->link_attempts, 2) << c.what;
    // While one runs, none starts.
    time->set_wall(wall_start + 10 * dead_link_retry_ms);
    // The second request is still marked pending, so this call does nothing although its retry
    // time is long past.
    link->supervise(*rt);
    EXPECT_EQ(cloud.count("/api/player/session"), 2u) << c.what;
  }
}

// A running link with a session needs no new one, even after a failed request. Without a session
// the degraded record decides.
TEST_F(LinkTest, RunningLinkRetriesOnlyWithoutSessionWhenTheDegradedStateAsks) {
  make();
  rt->link_state = "running";
  rt->logged_in = true;
  rt->degraded->on_http(rt->server_now(), false);
  link->supervise(*rt);
  EXPECT_FALSE(rt->session_request_pending);
  rt->logged_in = false;
  // Read from the record rather than written as true or false, so the test checks that supervise
  // follows the record and not which value the record has after one failure.
  const bool asks = rt->degraded->record() && rt->degraded->record()->retry;
  link->supervise(*rt);
  EXPECT_EQ(rt->session_request_pending, asks);
}

// The flag needs both an outage of 60,000 ms and no session: 59,999 ms is too short, 60,000 is
// enough, and with a session even 10,000,000 ms does not set it.
TEST_F(LinkTest, CannotConnectAfterSixtySecondsWithoutSession) {
  make();
  rt->unreachable_since = wall_start;
  EXPECT_FALSE(link_phase(*rt, wall_start + 59999)["cannot_connect"]);
  EXPECT_TRUE(link_phase(*rt, wall_start + 60000)["cannot_connect"]);
  rt->logged_in = true;
  EXPECT_FALSE(link_phase(*rt, wall_start + 10'000'000)["cannot_connect"]);
  Json phase = link_phase(*rt, wall_start);
  // Nothing was reported to the degraded state yet, and without a record the mode reads "expired".
  EXPECT_EQ(phase["mode"], "expired");
  EXPECT_EQ(phase["device_id"], "dev-1");
  EXPECT_EQ(phase["phase"], "booting");
  EXPECT_TRUE(phase["notice"].is_null());
  EXPECT_EQ(phase.dump().find("{\"cannot_connect\""), 0u);  // keys in byte order
}

TEST_F(LinkTest, MarkerPushesAndReportsOnlyOnChange) {
  make();
  // The mode changes from unset to "expired", which is worth a phase report. The marker itself
  // stays off, so there is nothing to push.
  link->set_marker(*rt);  // no degraded state: mode "expired", marker off
  EXPECT_EQ(rt->last_mode, "expired");
  EXPECT_EQ(notes->count("push_status"), 0u);
  EXPECT_EQ(phases().size(), 1u);
  rt->degraded->on_http(rt->server_now(), true);
  link->set_marker(*rt);
  // The numbers are taken after the change and compared with those after a repeated call, so the
  // test does not depend on how many pushes a change makes.
  const std::size_t pushes = notes->count("push_status");
  const std::size_t reports = phases().size();
  link->set_marker(*rt);
  EXPECT_EQ(notes->count("push_status"), pushes);
  EXPECT_EQ(phases().size(), reports);
}

// When the last report already told the service the current mode, an early report would add
// nothing, so attempts and report time stay. Otherwise set_marker resets the attempts and makes a
// report due. The clock and the degraded state stand still through the loop, so the key alone
// decides.
TEST_F(LinkTest, ReportKeyTellingTheModeHoldsBackTheEarlyReport) {
  make();
  rt->degraded->on_http(rt->server_now(), true);
  // Taken from the runtime because the keys below must contain whatever mode it is in now.
  const std::string mode = rt->degraded->mode();
  ASSERT_TRUE(rt->degraded->http_ok());
  struct Case {
    const char* what;
    // A JSON list whose first entry is the reported state. Only that entry may be compared: a
    // search through the text would also match the mode in the third place.
    std::string key;
    bool told;
  };
  const Case cases[] = {
      {"no report yet", "", false},
      {"state is the mode", Json::array({mode, "m1", nullptr}).dump(), true},
      // A label or an error code that happens to read like the mode is not the state.
      {"label reads like the mode", Json::array({"other", "m1", mode}).dump(), false},
      {"not a list", "\"" + mode + "\"", false},
  };
  for (const auto& c : cases) {
    // Any number other than 0 would do, so that a reset can be seen.
    rt->link_attempts = 4;
    // An earlier case may have set a report time, which would hide that this one sets none.
    rt->report_due_at.reset();
    rt->last_report_key = c.key;
    link->set_marker(*rt);
    EXPECT_EQ(rt->link_attempts, c.told ? 4 : 0) << c.what;
    EXPECT_EQ(rt->report_due_at.has_value(), !c.told) << c.what;
  }
}

// start_session checks for itself whether it may run, so callers need no check of their own.
// Stopping, a bad link and a pending request each make it return without a request.
TEST_F(LinkTest, SessionStartRuleRefusesWhilePendingStoppingOrBad) {
  make();
  rt->stopping = true;
  rt->start_session();
  EXPECT_FALSE(rt->session_request_pending);
  rt->stopping = false;
  rt->link_state = "bad_link";
  rt->start_session();
  EXPECT_FALSE(rt->session_request_pending);
  rt->link_state = "running";
  rt->start_session();
  // The first request is still pending, since its answer waits in the receiver, so this call is
  // refused and the count stays at one.
  rt->start_session();
  EXPECT_EQ(cloud.count("/api/player/session"), 1u);
  cloud.script("POST", "/api/player/session", Reply::error(404, "invalid_key", "No such key."));
  rt->session_request_pending = false;
  rt->start_session();
  auto events = posted();
  // The first event is the good answer from before the scripted refusal, the second is the
  // refusal. The receiver was not emptied in between.
  ASSERT_EQ(events.size(), 2u);
  auto& refused = std::get<SessionStarted>(events[1]);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().code, "invalid_key");
}

// Builds the least a session answer needs here. Just the API base varies, because asset_base_for
// chooses by it.
api::Session session_with(std::optional<std::string> api_base) {
  api::Session s;
  s.access_token = "at";
  s.stage_id = "st-1";
  s.api_base = std::move(api_base);
  return s;
}

// A good answer must undo everything a refusal or an outage left behind: notice, server error,
// outage time and the note that the combined route is absent.
TEST_F(LinkTest, SessionAnswerReturnsTheLinkToRunning) {
  make();
  rt->link_state = "device_limit";
  rt->notice = std::string(link_text_device_limit);
  rt->session_request_pending = true;
  // An outage of 90 seconds is past the 60-second limit, so "cannot_connect" must turn false again
  // in the report.
  rt->unreachable_since = wall_start - 90000;
  rt->server_error = "Busy (HTTP 503)";
  // A new session gives the combined route another chance. If it stayed absent, one missing route
  // would keep the player on single requests for as long as it runs.
  rt->sync_route = Runtime::SyncRoute::absent;
  // The first due poll comes 1000 ms after the answer plus up to 2000 ms of jitter: 0.9999 * 2000
  // is 1999 in whole milliseconds, so 2999 in total. The seed 0.0 further down gives the bare
  // 1000.
  seed = 0.9999;
  SessionStarted answer{session_with(std::nullopt)};
  link->start_stage(*rt, answer);
  EXPECT_FALSE(rt->session_request_pending);
  EXPECT_TRUE(rt->logged_in);
  EXPECT_EQ(rt->link_state, "running");
  EXPECT_FALSE(rt->notice);
  EXPECT_FALSE(rt->unreachable_since);
  EXPECT_FALSE(rt->server_error);
  EXPECT_EQ(rt->sync_route, Runtime::SyncRoute::untried);
  EXPECT_TRUE(rt->degraded->http_ok());
  EXPECT_EQ(rt->due_poll_at, wall_start + 2999);
  EXPECT_EQ(phases().back()["phase"], "running");
  EXPECT_EQ(phases().back()["logged_in"], true);
  EXPECT_EQ(phases().back()["cannot_connect"], false);
  // The clock was asked for once; a second answer while it runs asks no more.
  EXPECT_TRUE(rt->time_request_pending);
  // One clock check takes three samples, each with its own request. They come back in a single
  // event.
  EXPECT_EQ(cloud.count("/api/player/time"), 3u);
  const std::size_t reports = phases().size();
  const std::size_t pushes = notes->count("push_status");
  seed = 0.0;
  // The samples were not delivered, so the clock check still counts as running and no further one
  // starts, but the due poll is planned anew.
  link->start_stage(*rt, answer);
  EXPECT_EQ(cloud.count("/api/player/time"), 3u);
  EXPECT_EQ(rt->due_poll_at, wall_start + 1000);
  // Already running and reachable: no push, no report.
  EXPECT_EQ(phases().size(), reports);
  EXPECT_EQ(notes->count("push_status"), pushes);
}

// A refused session goes through the same handling as other failed requests, under the name
// "session", which is why a 404 ends in "bad_link" here.
TEST_F(LinkTest, FailedSessionAnswerGoesToTheLink) {
  make();
  rt->link_state = "running";
  rt->session_request_pending = true;
  SessionStarted answer{api::ApiError{404, "invalid_key", "No such key.", nullptr}};
  link->start_stage(*rt, answer);
  EXPECT_FALSE(rt->session_request_pending);
  EXPECT_FALSE(rt->logged_in);
  EXPECT_EQ(rt->link_state, "bad_link");
  EXPECT_EQ(rt->notice, std::string(link_text_refused));
  // Without a session there is nothing to poll for, so no time is planned.
  EXPECT_FALSE(rt->due_poll_at);
}

// Assets may come from the session's API base only if its host is that of the configured server.
// Another host falls back to the server URL, so an answer cannot send the player elsewhere for its
// files. With no server, or an empty one, the API base is used as it stands.
TEST_F(LinkTest, AssetBase) {
  struct Case {
    const char* what;
    std::optional<std::string> server;
    std::optional<std::string> api_base;
    // The final slash is dropped when the API base is matched against a server, but kept when
    // there is no server to match.
    std::string expected;
  };
  const Case cases[] = {
      {"same host", "https://cloud.example", "https://cloud.example/cell-2/", "https://cloud.example/cell-2"},
      {"other host", "https://cloud.example", "https://evil.example/", "https://cloud.example"},
      {"no api base", "https://cloud.example", std::nullopt, "https://cloud.example"},
      {"no server", std::nullopt, "https://cell.example/", "https://cell.example/"},
      {"empty server", std::string(""), "https://cell.example/", "https://cell.example/"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_base_for(c.server, session_with(c.api_base)), c.expected) << c.what;
}

TEST_F(LinkTest, BootsAgainstTheServiceAndStartsItsStage) {
  make();
  link->start_link(*rt);
  auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  // Delivers the answer as the event loop would. Login, asset base and the clock check all follow
  // from this call and not from the request itself.
  link->start_stage(*rt, std::get<SessionStarted>(events[0]));
  EXPECT_TRUE(rt->logged_in);
  EXPECT_EQ(rt->link_state, "running");
  EXPECT_EQ(rt->asset_base, cloud.base_url());
  auto samples = posted();
  ASSERT_EQ(samples.size(), 1u);
  // Three samples in one event: the check reports when it is finished, not after each request.
  EXPECT_EQ(std::get<ClockSamples>(samples[0]).samples.size(), 3u);
  // The stage document was not the link's to write; the manifest documents stay untouched.
  EXPECT_FALSE(store::DocStore(rt->docs_dir).read_doc("manifest"));
}

// While the combined route is untried or works, a check is noted in pending_sync and sends nothing
// itself. Once the route is absent, each check sends its own request at once. Without a session,
// or when revoked, nothing is asked at all.
TEST_F(LinkTest, ManifestAndDataStepsRideTheCombinedRouteOrGoAlone) {
  struct Case {
    const char* what;
    std::string state;
    bool logged_in;
    Runtime::SyncRoute route;
    bool manifest_asked;  // pending and carried
    // A link at its device limit still asks for the manifest but not for the data, so the two
    // expectations are kept apart.
    bool data_asked;
    std::size_t manifest_requests;
    std::size_t data_requests;
  };
  const Case cases[] = {
      {"untried route", "running", true, Runtime::SyncRoute::untried, true, true, 0, 0},
      {"working route", "running", true, Runtime::SyncRoute::works, true, true, 0, 0},
      {"no route", "running", true, Runtime::SyncRoute::absent, true, true, 1, 1},
      {"no session", "running", false, Runtime::SyncRoute::untried, false, false, 0, 0},
      {"revoked", "revoked", true, Runtime::SyncRoute::untried, false, false, 0, 0},
      {"device limit: manifest only", "device_limit", true, Runtime::SyncRoute::absent, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    cloud.clear_log();
    make();
    // A session for the requests of their own.
    SessionStarted answer{rt->api.start_session()};
    // The session is opened on the API alone and not passed to start_stage, so the requests are
    // authorised while the login flag and state come from the case.
    ASSERT_TRUE(answer.result);
    rt->link_state = c.state;
    rt->logged_in = c.logged_in;
    rt->sync_route = c.route;
    link->maybe_fetch_manifest(*rt);
    link->maybe_fetch_data(*rt);
    link->maybe_fetch_manifest(*rt);  // an outstanding request is not asked twice
    link->maybe_fetch_data(*rt);
    EXPECT_EQ(rt->manifest_request_pending, c.manifest_asked) << c.what;
    EXPECT_EQ(rt->data_request_pending, c.data_asked) << c.what;
    // An untried route counts as usable. Only "absent" makes the checks go alone.
    const bool combined = c.route != Runtime::SyncRoute::absent;
    EXPECT_EQ(rt->pending_sync.wants.manifest, combined && c.manifest_asked) << c.what;
    EXPECT_EQ(rt->pending_sync.wants.data, combined && c.data_asked) << c.what;
    EXPECT_EQ(cloud.count("/api/player/manifest"), c.manifest_requests) << c.what;
    EXPECT_EQ(cloud.count("/api/player/data"), c.data_requests) << c.what;
    auto events = posted();
    // Each single request posts one answer, while a check waiting in pending_sync posts none yet.
    EXPECT_EQ(events.size(), c.manifest_requests + c.data_requests) << c.what;
  }
}

// Commands whose id starts with "local:" did not come from the service, so it cannot be told that
// they are done. A list with nothing else sends no request.
TEST_F(LinkTest, LocalCommandsAreNotAcknowledged) {
  make();
  ASSERT_TRUE(rt->api.start_session().ok());
  rt->ack_commands({"local:1", "local:2"});
  EXPECT_TRUE(posted().empty());
  // The local id is dropped and the other two are acknowledged together, which gives one event and
  // not two.
  rt->ack_commands({"local:1", "c-7", "c-8"});
  auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CommandsDone>(events[0]));
}

// The wait is next_at minus server_now, held between 1000 and 300,000 ms, plus up to 2000 ms of
// jitter. Using the difference keeps a wrong local clock out of it: 5000 - (-5000) waits 10,000
// ms. A day ahead waits 300,000.
TEST_F(LinkTest, DuePollClamps) {
  // Used for both ends in the "far apart" case, where a plain 64-bit subtraction would overflow.
  // The expected wait is the upper limit of 300,000 ms.
  constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    api::ApiResult<Json> result;
    double seed;
    // Jitter comes after the limits, so the result may pass them: "no desk" waits 300,000 + 0.5 *
    // 2000 = 301,000. Other failures wait 60,000. A time that is a fraction or does not fit counts
    // as 0, so 90000.5 gives 0 - 0 and is raised to 1000.
    std::int64_t after;  // ms after system now
  };
  const Case cases[] = {
      {"next at now", Json{{"next_at", 500}, {"server_now", 500}}, 0.0, 1000},
      {"next at now, most jitter", Json{{"next_at", 500}, {"server_now", 500}}, 0.99999, 2999},
      {"just above the floor", Json{{"next_at", 1001}, {"server_now", 0}}, 0.0, 1001},
      {"a day ahead", Json{{"next_at", 86'400'000}, {"server_now", 0}}, 0.0, 300000},
      {"five minutes", Json{{"next_at", 300000}, {"server_now", 0}}, 0.0, 300000},
      {"in the past", Json{{"next_at", -5}, {"server_now", 100000}}, 0.0, 1000},
      {"fractions count as 0", Json{{"next_at", 90000.5}, {"server_now", 0}}, 0.0, 1000},
      {"negative server time", Json{{"next_at", 5000}, {"server_now", -5000}}, 0.0, 10000},
      {"far apart", Json{{"next_at", i64max}, {"server_now", -i64max}}, 0.0, 300000},
      {"above the range counts as 0", Json::parse(R"({"next_at":9223372036854775808,"server_now":0})"), 0.0, 1000},
      {"not an object", Json::array(), 0.0, 1000},
      {"failed", api::ApiError{503, "http_503", "Busy", nullptr}, 0.0, 60000},
      {"no desk", api::ApiError{409, "no_desk", "No desk.", nullptr}, 0.5, 301000},
  };
  for (const auto& c : cases) {
    make();
    rt->link_state = "running";
    seed = c.seed;
    DueAnswer answer{c.result};
    link->due_answer(*rt, answer);
    EXPECT_EQ(rt->due_poll_at, wall_start + c.after) << c.what;
    EXPECT_EQ(rt->link_state, "running") << c.what;
    EXPECT_FALSE(rt->last_error) << c.what;  // a failed poll is not recorded
  }
}

// Failed due polls are otherwise not recorded, but a revocation must take effect whichever request
// brings it. The next poll is still planned like that of any failed one.
TEST_F(LinkTest, DuePollRefusedAsRevokedRevokesTheLink) {
  make();
  rt->link_state = "running";
  DueAnswer answer{api::ApiError{401, "revoked", "Revoked.", nullptr}};
  link->due_answer(*rt, answer);
  EXPECT_EQ(rt->link_state, "revoked");
  EXPECT_EQ(rt->due_poll_at, wall_start + 60000 + 1000);  // seed 0.5: 1000 ms of jitter
}

TEST_F(LinkTest, FakeServiceAnswersTheDuePollWithItsNextTime) {
  // Puts the service on the same time as the player, so the next time it names can be compared
  // with wall_start.
  cloud.set_clock([] { return wall_start; });
  make();
  ASSERT_TRUE(rt->api.start_session().ok());
  DueAnswer answer{rt->api.due()};
  // Needed to tell success from failure: a failed poll would also be planned 60,000 + 1000 ms
  // ahead, so the time below proves nothing alone.
  ASSERT_TRUE(answer.result);
  link->due_answer(*rt, answer);
  EXPECT_EQ(rt->due_poll_at, wall_start + 60000 + 1000);
}

// A heartbeat waits for start_due_requests, which sends it in one combined request. A due poll
// that is close enough rides along, 9 seconds ahead but not 11, which saves a request of its own.
TEST_F(LinkTest, CombinedRequestCarriesTheLaterHeartbeatAndNearDuePoll) {
  struct Case {
    const char* what;
    std::int64_t due_in;
    bool carries_due;
  };
  const Case cases[] = {{"due poll 9 s ahead", 9000, true}, {"due poll 11 s ahead", 11000, false}};
  for (const auto& c : cases) {
    cloud.clear_log();
    make();
    ASSERT_TRUE(rt->api.start_session().ok());
    rt->link_state = "running";
    rt->logged_in = true;
    // An hour away, so no data check falls due and the body carries no "have" part.
    rt->data_check_at = rt->server_now() + 3'600'000;
    rt->due_poll_at = wall_start + c.due_in;
    link->send_heartbeat(*rt, Json{{"state", "live"}, {"n", 1}});
    // Replaces the waiting heartbeat instead of joining it, so the service gets the newest state:
    // the body holds n = 2.
    link->send_heartbeat(*rt, Json{{"state", "live"}, {"n", 2}});
    EXPECT_EQ(cloud.count("/api/player/heartbeat"), 0u) << c.what;
    link->start_due_requests(*rt);
    ASSERT_EQ(cloud.count("/api/player/sync"), 1u) << c.what;
    Json body = Json::parse(cloud.requests("/api/player/sync")[0].body);
    EXPECT_EQ(body["heartbeat"]["n"], 2) << c.what;
    EXPECT_EQ(body.contains("due"), c.carries_due) << c.what;
    EXPECT_FALSE(body.contains("have")) << c.what;
    EXPECT_TRUE(rt->pending_sync.empty()) << c.what;
    EXPECT_TRUE(rt->sync_request_pending) << c.what;
    // The key follows the report that was handed over last, which is also the one that was sent.
    EXPECT_EQ(rt->last_report_key, heartbeat::report_key(Json{{"state", "live"}, {"n", 2}})) << c.what;
    // One combined request at a time.
    link->send_heartbeat(*rt, Json{{"n", 3}});
    // The answer was posted but not passed to sync_answer, so the first request still counts as
    // running and the third heartbeat has to wait.
    link->start_due_requests(*rt);
    EXPECT_EQ(cloud.count("/api/player/sync"), 1u) << c.what;
    auto events = posted();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_TRUE(std::holds_alternative<SyncAnswer>(events[0])) << c.what;
  }
}

TEST_F(LinkTest, WithoutTheCombinedRouteTheHeartbeatGoesAlone) {
  make();
  ASSERT_TRUE(rt->api.start_session().ok());
  rt->link_state = "running";
  rt->logged_in = true;
  rt->sync_route = Runtime::SyncRoute::absent;
  link->send_heartbeat(*rt, Json{{"n", 1}});
  // Sent at once by send_heartbeat, without waiting for start_due_requests.
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 1u);
  link->start_due_requests(*rt);
  EXPECT_EQ(cloud.count("/api/player/sync"), 0u);
  // A bad link sends nothing but keeps the key.
  rt->link_state = "bad_link";
  link->send_heartbeat(*rt, Json{{"n", 2}});
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 1u);
  // The key changes even though nothing was sent, because it is set before the link state is
  // looked at or regardless of it.
  EXPECT_EQ(rt->last_report_key, heartbeat::report_key(Json{{"n", 2}}));
}

// A 404 on the combined route means the service does not have it. Everything the request carried
// is sent again on the single routes, and the player stays on those until a new session.
TEST_F(LinkTest, CombinedRouteMissingFallsBackAndSendsEverythingAgain) {
  make();
  ASSERT_TRUE(rt->api.start_session().ok());
  rt->link_state = "running";
  rt->logged_in = true;
  // The flags are set as if the lost request had carried both checks. The fallback must send them
  // in spite of these flags, which would normally hold back a second request.
  rt->manifest_request_pending = true;
  rt->data_request_pending = true;
  rt->sync_request_pending = true;
  rt->pending_sync.heartbeat = Json{{"n", 2}};  // queued meanwhile: wins over the sent one
  // Holds the failed result, the heartbeat that was sent and the parts that were asked for. The
  // last two let the link repeat the request without other records.
  SyncAnswer answer{api::ApiError{404, "http_404", "Not found", nullptr}, Json{{"n", 1}}, SyncWants{true, true, true}, 0};
  link->sync_answer(*rt, answer);
  EXPECT_EQ(rt->sync_route, Runtime::SyncRoute::absent);
  EXPECT_FALSE(rt->sync_request_pending);
  EXPECT_FALSE(rt->last_error);  // not recorded
  EXPECT_EQ(cloud.count("/api/player/manifest"), 1u);
  EXPECT_EQ(cloud.count("/api/player/data"), 1u);
  EXPECT_EQ(cloud.count("/api/player/due"), 1u);
  ASSERT_EQ(cloud.count("/api/player/heartbeat"), 1u);
  // Both n = 1 (sent) and n = 2 (waiting) exist here, and one heartbeat goes out. Sending both
  // would deliver an outdated state.
  EXPECT_EQ(Json::parse(cloud.requests("/api/player/heartbeat")[0].body)["n"], 2);
  EXPECT_TRUE(rt->pending_sync.empty());
  // From now on the combined route is not tried.
  link->send_heartbeat(*rt, Json{{"n", 3}});
  link->start_due_requests(*rt);
  EXPECT_EQ(cloud.count("/api/player/sync"), 0u);
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 2u);
}

// Any failure other than a missing route must not cause single requests, which would add load to a
// busy service. The carried checks end, get new times, and the error is recorded once under
// "heartbeat".
TEST_F(LinkTest, CombinedRouteFailureEndsTheChecksAndRecordsOnce) {
  make();
  rt->link_state = "running";
  rt->manifest_request_pending = true;
  rt->data_request_pending = true;
  seed = 0.0;
  SyncAnswer answer{api::ApiError{503, "http_503", "Busy", nullptr}, Json{{"n", 1}}, SyncWants{true, true, true}, 0};
  link->sync_answer(*rt, answer);
  EXPECT_FALSE(rt->manifest_request_pending);
  EXPECT_FALSE(rt->data_request_pending);
  // The data check and the due poll both wait 60,000 ms. The seed 0.0 takes the jitter away, so
  // the due time is exact.
  EXPECT_EQ(rt->data_check_at, rt->server_now() + 60000);
  EXPECT_EQ(rt->due_poll_at, wall_start + 60000);
  EXPECT_EQ((*rt->last_error)["message"], "heartbeat: Busy");
  EXPECT_EQ(rt->server_error, "Busy (HTTP 503)");
  EXPECT_NE(rt->sync_route, Runtime::SyncRoute::absent);
}

// The answer may leave out parts that were asked for. Each missing part is treated like a failed
// check: its flag is cleared and it is planned again in 60 seconds, so no check stays pending for
// good.
TEST_F(LinkTest, CombinedAnswerUnchangedManifestAndAbsentParts) {
  make();
  rt->link_state = "running";
  rt->manifest_request_pending = true;
  rt->data_request_pending = true;
  rt->unreachable_since = wall_start - 1000;
  seed = 0.0;
  SyncAnswer answer{Json{{"manifest", {{"unchanged", true}}}}, std::nullopt, SyncWants{true, true, true}, 0};
  link->sync_answer(*rt, answer);
  EXPECT_EQ(rt->sync_route, Runtime::SyncRoute::works);
  EXPECT_FALSE(rt->manifest_request_pending);
  // "unchanged" counts as a confirmation, so the stored manifest is known to be current as of now
  // although no document came with the answer.
  EXPECT_EQ(rt->manifest_confirmed_at, rt->server_now());
  EXPECT_FALSE(rt->data_request_pending);
  EXPECT_EQ(rt->data_check_at, rt->server_now() + 60000);
  EXPECT_EQ(rt->due_poll_at, wall_start + 60000);
  EXPECT_FALSE(rt->unreachable_since);
  EXPECT_TRUE(rt->degraded->http_ok());
  // A due part plans from the service's next time.
  SyncAnswer with_due{Json{{"due", {{"next_at", 5000}, {"server_now", 0}}}}, std::nullopt, SyncWants{false, false, true}, 0};
  link->sync_answer(*rt, with_due);
  // 5000 - 0 lies between the limits and the seed adds nothing, so the poll comes after exactly
  // 5000 ms.
  EXPECT_EQ(rt->due_poll_at, wall_start + 5000);
}

// The "have" part appears when the manifest or the data is wanted, and tells the service which
// versions the player holds. Unknown versions are written as null and not left out.
TEST(LinkHelpers, SyncBody) {
  Runtime::PendingSync p;
  p.wants = {true, true, false};
  EXPECT_EQ(sync_body(p, std::nullopt, std::nullopt).dump(),
            R"({"have":{"data_version":null,"hours":12,"manifest_version":null,"names":"program","prefetch":1}})");
  EXPECT_EQ(sync_body(p, std::string("m3"), Json{{"data_version", "d2"}})["have"]["manifest_version"], "m3");
  EXPECT_EQ(sync_body(p, std::string("m3"), Json{{"data_version", "d2"}})["have"]["data_version"], "d2");
  // An empty version means the same as none, so it is sent as null.
  EXPECT_EQ(sync_body(p, std::nullopt, Json{{"data_version", ""}})["have"]["data_version"], nullptr);
  // With nothing wanted and no heartbeat the body is an empty object, without an empty "have".
  EXPECT_EQ(sync_body({}, std::nullopt, std::nullopt).dump(), "{}");
}

TEST(LinkHelpers, CapsFilterCollectIdsAndManifestVersions) {
  // Matching ignores case but the entry keeps its own spelling, so "POINTER" is returned as
  // written. Unknown and blank entries are dropped.
  EXPECT_EQ(caps_filter("hands,POINTER, ,x", {"hands", "pointer"}), (std::vector<std::string>{"hands", "POINTER"}));
  // Entries are not trimmed: " pointer" with its leading space does not match and is dropped.
  EXPECT_EQ(caps_filter("hands, pointer,,", {"hands", "pointer"}), (std::vector<std::string>{"hands"}));
  // Skips entries that are not objects and ids that are not strings, and keeps the order of the
  // rest.
  EXPECT_EQ(collect_ids(Json::parse(R"([{"id":"a"},{"id":3},"b",{"id":"c"}])")), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(collect_ids(Json::object()).empty());
  // A missing version reads as an empty text, so it equals "".
  EXPECT_FALSE(manifest_version_differs(Json::object(), Json{{"manifest_version", ""}}));
  EXPECT_TRUE(manifest_version_differs(Json{{"manifest_version", "a"}}, Json{{"manifest_version", "b"}}));
  // A version that is not a string also reads as empty, so the number 12 differs from the text
  // "12". By the same rule an array and the number 5 below are both empty and do not differ.
  EXPECT_TRUE(manifest_version_differs(Json{{"manifest_version", 12}}, Json{{"manifest_version", "12"}}));
  EXPECT_FALSE(manifest_version_differs(Json::array(), Json{{"manifest_version", 5}}));
}

}  // namespace
}  // namespace bx_player::runtime
