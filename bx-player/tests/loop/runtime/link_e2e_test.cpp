// The runtime on its own against the fake service, on an injected clock: it
// boots, opens its session, fetches the time, manifest and data, reports every
// 30 s, rides out an outage of the service and plays on from its data folder
// after a restart.
#include <gtest/gtest.h>

#include <mutex>

#include "bx_player/link/degraded.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/null_neighbours.hpp"
#include "support/playback_without_input.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::StepLog;
using testing::TestSpawner;

using bx_player::testing::wall_start;

// A stand-in for stage playback: keeps what the service sends and writes it as
// the stage's documents, as the real one does.
struct KeepingPlayback : bx_player::testing::NullPlayback {
  std::shared_ptr<StepLog> log;
  std::optional<Json> manifest;
  std::optional<Json> data;
  static std::string version(const std::optional<Json>& doc, const char* name) {
    auto v = doc ? json_string_field(*doc, name) : std::nullopt;
    return v.value_or("-");
  }
  void manifest_answer(Runtime& rt, ManifestAnswer& a) override {
    rt.manifest_request_pending = false;
    if (!a.result) {
      rt.on_api_error(std::move(a.result.error()), "manifest");
      return;
    }
    if (!is_programmes_manifest(*a.result)) return;
    manifest = *a.result;
    EXPECT_TRUE(store::DocStore(rt.docs_dir).write_doc("manifest", *manifest).ok());
    rt.manifest_confirmed_at = rt.server_now();
    log->add("manifest " + version(manifest, "manifest_version"));
  }
  void data_answer(Runtime& rt, DataAnswer& a) override {
    rt.data_request_pending = false;
    rt.data_check_at = rt.server_now() + 60000;
    if (!a.result || !*a.result) return;
    data = **a.result;
    EXPECT_TRUE(store::DocStore(rt.docs_dir).write_doc("data", *data).ok());
    log->add("data " + version(data, "data_version"));
  }
  void stage_data(Runtime&, Json& m, std::optional<Json>& d) override {
    manifest = m;
    data = d;
    log->add("stage_data " + version(manifest, "manifest_version") + " " + version(data, "data_version"));
  }
  void forget_stage(Runtime&) override { log->add("forget_stage"); }
  const Json* programmes_manifest(Runtime&) override { return manifest ? &*manifest : nullptr; }
  std::optional<std::string> manifest_in_force_version(Runtime&) override {
    return manifest ? json_string_field(*manifest, "manifest_version") : std::nullopt;
  }
  const Json* current_manifest(Runtime&) override { return manifest ? &*manifest : nullptr; }
  std::optional<Json> current_data_doc(Runtime&) override { return data; }
  // Asked at the end of every supervision pass.
  std::optional<Json> current_assets(Runtime&) override {
    log->add("pass");
    return std::nullopt;
  }
};

struct LoggingShow : bx_player::testing::NullShow {
  std::shared_ptr<StepLog> log;
  void select_show(Runtime&) override { log->add("select_show"); }
  void select(Runtime&, bool force) override { log->add(force ? "select forced" : "select"); }
};

// The dispatcher with a status snapshot made of the report's base.
struct SnapshotCommands : CommandDispatcher {
  std::optional<Json> status_snapshot(Runtime& rt) override {
    if (rt.link_state == "bad_link") return std::nullopt;
    heartbeat::HeartbeatInput in;
    in.device_id = rt.api.device_id;
    in.stage_id = "stage-1";
    in.caps = RecordingHost::default_caps();
    in.core_version = "0.1.0";
    in.state = rt.degraded->mode();
    for (const auto& e : rt.errors) in.errors.push_back(e);
    Json report = heartbeat::build_report(in);
    // For the test: when the report was made, by this computer's (injected)
    // clock: a time sync answered across a tick moves the server clock.
    report["made_at"] = rt.system_now();
    return report;
  }
};

struct Running {
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  std::optional<EventSender> sender;

  void boot(const FakeCloud& cloud, const std::filesystem::path& dir, std::shared_ptr<ManualTime> time) {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir;
    RuntimeParts parts;
    parts.link = std::make_shared<PlayerLink>();
    auto playback = std::make_shared<KeepingPlayback>();
    playback->log = log;
    parts.playback = playback;
    auto show = std::make_shared<LoggingShow>();
    show->log = log;
    parts.show = show;
    parts.commands = std::make_shared<SnapshotCommands>();
    sender = Runtime::boot(c, host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts(parts)});
  }
  // One second of injected time, and the whole supervision pass it brings.
  bool tick(ManualTime& time) {
    const std::size_t passes = log->count("pass");
    time.advance(1000);
    return log->wait_for([&](const std::vector<std::string>& steps) {
      return static_cast<std::size_t>(std::count(steps.begin(), steps.end(), "pass")) > passes;
    });
  }
  void stop() {
    sender->send(Stop{});
    spawner->join();
  }
  std::vector<Json> phases() const {
    std::vector<Json> out;
    for (auto& c : host->calls("pairing_phase")) out.push_back(c["phase"]);
    return out;
  }
};

struct LinkEndToEnd : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::mutex mutex;
  std::vector<std::int64_t> heartbeats_at;  // when each heartbeat the service received was made

  void SetUp() override {
    cloud.set_clock([t = time] { return t->wall_ms(); });
    cloud.route("POST", "/api/player/sync", [this](const testing::Recorded& req) {
      if (Json body = req.json(); body.contains("heartbeat")) {
        std::lock_guard lock(mutex);
        heartbeats_at.push_back(body["heartbeat"].value("made_at", std::int64_t{0}));
      }
      return cloud.default_reply(req);
    });
  }
  std::vector<std::int64_t> heartbeats() {
    std::lock_guard lock(mutex);
    return heartbeats_at;
  }
};

TEST_F(LinkEndToEnd, BootsReportsRidesOutAnOutageAndPlaysOnAfterARestart) {
  Running run;
  run.boot(cloud, dir.path(), time);
  // The link start plays the cached content at once: the selection is forced.
  ASSERT_TRUE(run.log->wait_count("select forced", 1));
  // Session, time, manifest and data within a few seconds.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.tick(*time));
  EXPECT_EQ(cloud.sessions_started(), 1u);
  EXPECT_EQ(cloud.count("/api/player/time"), 3u);
  EXPECT_EQ(run.log->count("manifest m1"), 1u);
  EXPECT_EQ(run.log->count("data d1"), 1u);
  const auto docs_dir = store::docs_dir(dir.path(), std::string("bxd.key_1.s3cret"));
  ASSERT_TRUE(store::DocStore(docs_dir).read_doc("manifest"));
  EXPECT_EQ((*store::DocStore(docs_dir).read_doc("manifest"))["manifest_version"], "m1");
  ASSERT_FALSE(run.phases().empty());
  const Json live = run.phases().back();
  EXPECT_EQ(live["phase"], "running");
  EXPECT_EQ(live["logged_in"], true);

  // A heartbeat every 30 s of injected time. The period runs on the server's
  // clock, which every sync answer re-estimates; an answer that arrives after
  // the next tick has a round trip of a whole tick and may move the estimate by
  // half of one, so on this computer's clock a period may be one tick off.
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(run.tick(*time));
  auto beats = heartbeats();
  ASSERT_GE(beats.size(), 4u);
  for (std::size_t i = beats.size() - 3; i < beats.size(); ++i) {
    EXPECT_GE(beats[i] - beats[i - 1], 29000) << i;
    EXPECT_LE(beats[i] - beats[i - 1], 31000) << i;
  }
  // The service confirmed the manifest as unchanged meanwhile: still one manifest applied.
  EXPECT_EQ(run.log->count("manifest m1"), 1u);

  // The service goes away for two minutes.
  const std::size_t before_outage = heartbeats().size();
  cloud.set_outage(0);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(run.tick(*time));
  const Json down = run.phases().back();
  EXPECT_EQ(down["phase"], "running");
  EXPECT_FALSE(down["server_error"].is_null());
  EXPECT_FALSE(down["unreachable_since"].is_null());
  EXPECT_NE(down["mode"], live["mode"]);
  EXPECT_EQ(run.log->count("forget_stage"), 0u);
  ASSERT_TRUE(store::DocStore(docs_dir).read_doc("manifest"));

  // It comes back: live again, with the manifest it held.
  cloud.set_outage(std::nullopt);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run.tick(*time));
  const Json again = run.phases().back();
  EXPECT_TRUE(again["server_error"].is_null());
  EXPECT_TRUE(again["unreachable_since"].is_null());
  EXPECT_EQ(again["mode"], live["mode"]);
  EXPECT_GT(heartbeats().size(), before_outage);
  EXPECT_EQ(run.log->count("manifest m1"), 1u);
  EXPECT_EQ(run.log->count("forget_stage"), 0u);
  run.stop();

  // A restart with the service away: everything read back from the data folder.
  cloud.set_outage(0);
  Running again_run;
  again_run.boot(cloud, dir.path(), time);
  ASSERT_TRUE(again_run.log->wait_count("select forced", 1));
  EXPECT_EQ(again_run.log->steps().front(), "stage_data m1 d1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(again_run.tick(*time));
  EXPECT_EQ(again_run.phases().back()["phase"], "running");
  EXPECT_FALSE(again_run.phases().back()["logged_in"]);
  again_run.stop();
}

// The service revokes the screen and later takes it back: the first answer to a
// request with a session ends the revoked state at once, not at the ten-minute
// retry, and the stage's content comes back.
TEST_F(LinkEndToEnd, ARestoredLinkPlaysAgainAtOnce) {
  Running run;
  run.boot(cloud, dir.path(), time);
  ASSERT_TRUE(run.log->wait_count("select forced", 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.tick(*time));
  ASSERT_EQ(run.phases().back()["phase"], "running");
  ASSERT_EQ(run.log->count("manifest m1"), 1u);

  cloud.revoke();
  int waited = 0;
  while (run.phases().back()["phase"] != "revoked" && waited++ < 60) ASSERT_TRUE(run.tick(*time));
  ASSERT_EQ(run.phases().back()["phase"], "revoked");
  // Each refused request in flight revokes: the stage is forgotten at least once.
  EXPECT_GE(run.log->count("forget_stage"), 1u);
  // Refused, it stays revoked: its heartbeats go on and no session is kept.
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(run.tick(*time));
  EXPECT_EQ(run.phases().back()["phase"], "revoked");
  const std::size_t sessions_while_revoked = cloud.sessions_started();

  cloud.restore();
  cloud.clear_log();
  waited = 0;
  while (run.phases().back()["phase"] != "running" && waited++ < 70) ASSERT_TRUE(run.tick(*time));
  const Json back = run.phases().back();
  EXPECT_EQ(back["phase"], "running") << back.dump();
  EXPECT_EQ(back["logged_in"], true);
  EXPECT_TRUE(back["notice"].is_null());
  EXPECT_LE(waited, 70);
  EXPECT_GT(cloud.sessions_started(), sessions_while_revoked);
  // The stage's content is asked for again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.tick(*time));
  bool manifest_asked = false;
  for (const auto& r : cloud.requests("/api/player/sync"))
    if (Json body = r.json(); body.contains("have") && body["have"].contains("hours")) manifest_asked = true;
  EXPECT_TRUE(manifest_asked);
  run.stop();
}

// ---- the same road with the real stage parts

// Stage playback as the program runs it, with what it holds noted for the test.
struct NotedPlayback : bx_player::testing::PlaybackWithoutInput {
  std::shared_ptr<StepLog> log;
  std::string noted;  // the version of the manifest held when last noted
  void note(Runtime& rt) {
    if (!rt.stage.manifest || manifest_version_of(*rt.stage.manifest) == noted) return;
    noted = manifest_version_of(*rt.stage.manifest);
    log->add("manifest " + noted);
  }
  void apply_programmes(Runtime& rt, Json& m) override {
    StagePlayback::apply_programmes(rt, m);
    note(rt);
  }
  void manifest_answer(Runtime& rt, ManifestAnswer& a) override {
    StagePlayback::manifest_answer(rt, a);
    note(rt);
  }
  void data_answer(Runtime& rt, DataAnswer& a) override {
    StagePlayback::data_answer(rt, a);
    if (rt.stage.data) log->add("data " + manifest_version_of(*rt.stage.manifest) + "+" +
                                rt.stage.data->value("data_version", std::string("-")));
    note(rt);
  }
  void stage_data(Runtime& rt, Json& m, std::optional<Json>& d) override {
    log->add("stage_data " + read_versions(m, d ? &*d : nullptr));
    StagePlayback::stage_data(rt, m, d);
    note(rt);
  }
  void forget_stage(Runtime& rt) override {
    log->add("forget_stage");
    StagePlayback::forget_stage(rt);
  }
  // Asked at the end of every supervision pass.
  std::optional<Json> current_assets(Runtime& rt) override {
    log->add("pass");
    return StagePlayback::current_assets(rt);
  }
};

struct NotedShow : run_show::ShowRunner {
  NotedShow() : ShowRunner(std::make_shared<bx_player::testing::null_neighbours::NullShowNeighbours>()) {}
  std::shared_ptr<StepLog> log;
  void select(Runtime& rt, bool force) override {
    if (force) log->add("select forced");
    ShowRunner::select(rt, force);
    // The selection read the manifest held.
    if (rt.stage.manifest && rt.stage.selection.is_object()) log->add("selected " + manifest_version_of(*rt.stage.manifest));
  }
};

struct RealParts : Running {
  void boot(const FakeCloud& cloud, const std::filesystem::path& dir, std::shared_ptr<ManualTime> time) {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir;
    RuntimeParts parts;
    parts.link = std::make_shared<PlayerLink>();
    auto playback = std::make_shared<NotedPlayback>();
    playback->log = log;
    parts.playback = playback;
    auto show = std::make_shared<NotedShow>();
    show->log = log;
    parts.show = show;
    parts.wall = std::make_shared<WallSync>();
    parts.cache = std::make_shared<cache::RuntimeCache>();
    parts.commands = std::make_shared<CommandDispatcher>();
    sender = Runtime::boot(c, host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts(parts)});
  }
};

struct LinkEndToEndRealParts : LinkEndToEnd {
  std::vector<Json> reports;  // the heartbeat reports the service received
  void SetUp() override {
    cloud.set_clock([t = time] { return t->wall_ms(); });
    cloud.route("POST", "/api/player/sync", [this](const testing::Recorded& req) {
      if (Json body = req.json(); body.contains("heartbeat")) {
        std::lock_guard lock(mutex);
        reports.push_back(body["heartbeat"]);
      }
      return cloud.default_reply(req);
    });
  }
  std::vector<Json> received() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

TEST_F(LinkEndToEndRealParts, PlaysReportsRidesOutAnOutageAndPlaysOnAfterARestart) {
  RealParts run;
  run.boot(cloud, dir.path(), time);
  ASSERT_TRUE(run.log->wait_count("select forced", 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.tick(*time));
  EXPECT_EQ(cloud.sessions_started(), 1u);
  EXPECT_EQ(run.log->count("manifest m1"), 1u);
  EXPECT_GE(run.log->count("selected m1"), 1u);
  const auto docs_dir = store::docs_dir(dir.path(), std::string("bxd.key_1.s3cret"));
  ASSERT_TRUE(store::DocStore(docs_dir).read_doc("manifest"));
  EXPECT_EQ((*store::DocStore(docs_dir).read_doc("manifest"))["manifest_version"], "m1");
  ASSERT_TRUE(store::DocStore(docs_dir).read_doc("data"));
  EXPECT_EQ(run.phases().back()["phase"], "running");

  // The reports carry what playback holds.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(run.tick(*time));
  auto reports = received();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back()["playing"]["manifest_version"], "m1") << reports.back().dump();
  EXPECT_EQ(run.log->count("manifest m1"), 1u);

  // An outage of two minutes and the way back: the manifest is kept.
  cloud.set_outage(0);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(run.tick(*time));
  EXPECT_FALSE(run.phases().back()["unreachable_since"].is_null());
  cloud.set_outage(std::nullopt);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run.tick(*time));
  EXPECT_TRUE(run.phases().back()["unreachable_since"].is_null());
  EXPECT_EQ(run.log->count("forget_stage"), 0u);
  EXPECT_EQ(received().back()["playing"]["manifest_version"], "m1");
  EXPECT_EQ(run.log->count("manifest m1"), 1u);
  run.stop();

  // A restart with the service away plays on from the data folder.
  cloud.set_outage(0);
  RealParts again;
  again.boot(cloud, dir.path(), time);
  ASSERT_TRUE(again.log->wait_count("select forced", 1));
  ASSERT_FALSE(again.log->steps().empty());
  EXPECT_EQ(again.log->steps().front().rfind("stage_data m1", 0), 0u) << again.log->steps().front();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(again.tick(*time));
  EXPECT_EQ(again.phases().back()["phase"], "running");
  EXPECT_FALSE(again.phases().back()["logged_in"]);
  again.stop();
}

// A manifest without "expires_at" cannot be confirmed by its version: each
// whole answer counts as the confirmation, and the next question waits for the
// poll period (10 s without a realtime channel) instead of coming every second.
TEST_F(LinkEndToEndRealParts, AManifestWithoutAnExpiryIsNotAskedForEverySecond) {
  Json m = cloud.manifest();
  m.erase("expires_at");
  cloud.set_manifest(m);
  auto asked = [&] {
    std::size_t n = cloud.count("/api/player/manifest");
    for (const auto& r : cloud.requests("/api/player/sync"))
      if (Json body = r.json(); body.is_object() && body.value("have", Json::object()).contains("manifest_version"))
        ++n;
    return n;
  };
  RealParts run;
  run.boot(cloud, dir.path(), time);
  ASSERT_TRUE(run.log->wait_count("select forced", 1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.tick(*time));
  ASSERT_EQ(run.log->count("manifest m1"), 1u);
  const std::size_t first = asked();
  EXPECT_GE(first, 1u);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(run.tick(*time));
  const std::size_t more = asked() - first;
  EXPECT_GE(more, 11u);
  EXPECT_LE(more, 13u);
  run.stop();
}

}  // namespace
}  // namespace bx_player::runtime
