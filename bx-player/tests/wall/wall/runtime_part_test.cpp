// The runtime's wall part inside a running runtime: the wall leader's
// manifest is taken only for this stage, only when newer and, from a leader
// that did not verify, only of a version the service sent; it is read with a
// bounded body; the sync actions reach playback.

#include <gtest/gtest.h>

#include "../lan/netns.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using bx_player::testing::StepLog;

Json manifest(const std::string& version, const std::string& stage = "lobby") {
  return Json{{"manifest_version", version},
              {"stage", {{"_id", stage}}},
              {"programs", Json::array()},
              {"assets", Json::array()},
              {"schedule", Json::object()}};
}

struct Playback : bx_player::testing::NullPlayback {
  std::shared_ptr<StepLog> log;
  Json in_force = manifest("m1");
  std::optional<std::string> manifest_in_force_version(Runtime&) override {
    return in_force["manifest_version"].get<std::string>();
  }
  std::optional<Json> manifest_in_force(Runtime&) override { return in_force; }
  void apply_programmes(Runtime&, Json& m) override { log->add("apply " + m["manifest_version"].get<std::string>()); }
  void wall_seek(Runtime&, std::int64_t p) override { log->add("seek " + std::to_string(p)); }
  void wall_commit(Runtime&, const std::string& v, std::int64_t) override { log->add("commit " + v); }
};

struct Link : bx_player::testing::NullLink {
  void start_link(Runtime& rt) override {
    rt.parts.wall->apply_transports(rt, Json{{"group", "w"}, {"transports", Json::array()}});
    rt.parts.wall->playing(rt, "m1", 1000, 0, std::nullopt);
  }
};

struct WallInRuntime : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000'000, 0);
  std::shared_ptr<bx_player::testing::TestSpawner> spawner = std::make_shared<bx_player::testing::TestSpawner>();
  std::shared_ptr<WallSync> wall = std::make_shared<WallSync>();
  EventSender tx;

  void boot() {
    auto playback = std::make_shared<Playback>();
    playback->log = log;
    RuntimeParts parts;
    parts.playback = playback;
    parts.link = std::make_shared<Link>();
    parts.wall = wall;
    RuntimeConfig c;
    c.device_id = "dev-a";
    c.data_dir = dir.path();
    tx = Runtime::boot(std::move(c), std::make_shared<bx_player::testing::RecordingHost>(),
                       RuntimeServices{time, [] { return 0.0; }, spawner, bx_player::testing::with_null_parts(parts)});
  }
  void TearDown() override {
    if (tx && !tx.closed()) {
      tx.send(Stop{});
      spawner->join();
    }
  }
};

TEST_F(WallInRuntime, LeadersManifestOnlyForThisStageAndWhenNewer) {
  boot();
  // A peer leads with m2 (a higher epoch ranks it above m1).
  tx.send(RealtimeMessage{Json{{"v", 1}, {"t", "beat"}, {"group", "w"}, {"device", "dev-0"}, {"seq", 1},
                               {"sent_at", time->wall_ms()}, {"playing", "m2"}, {"epoch", 2000}, {"position_ms", 5}},
                          "lan"});
  // Another ranks m4 above both.
  tx.send(RealtimeMessage{Json{{"v", 1}, {"t", "beat"}, {"group", "w"}, {"device", "dev-9"}, {"seq", 1},
                               {"sent_at", time->wall_ms()}, {"playing", "m4"}, {"epoch", 4000}, {"position_ms", 5}},
                          "lan"});
  // Read from leaders whose hellos verified, but for the m4 of one that did not.
  tx.send(LanManifest{manifest("m2", "other-stage"), true});
  tx.send(LanManifest{manifest("m3"), true});  // unranked: not known to be newer
  tx.send(LanManifest{manifest("m1"), true});  // the one in force
  tx.send(LanManifest{manifest("m4"), false});  // the service never sent it here
  tx.send(LanManifest{manifest("m2"), true});
  ASSERT_TRUE(log->wait_count("apply m2", 1));
  EXPECT_EQ(log->with("apply"), (std::vector<std::string>{"apply m2"}));
}

TEST_F(WallInRuntime, LeaderManifestTaskCapsAndChecksTheAnswer) {
  bx_player::testing::FakeCloud server;
  std::string answer;
  unsigned status = 200;
  server.route("GET", "/manifest", [&](const bx_player::testing::Recorded&) {
    return bx_player::testing::Reply::text(status, answer, "application/json");
  });
  auto [sender, receiver] = event_channel();
  const auto http = bx_player::api::http_client("test");
  struct Case {
    unsigned status;
    std::string body;
    bool posted;
  };
  const Case cases[] = {{200, manifest("m2").dump(), true},
                        {404, manifest("m2").dump(), false},
                        {200, "not json", false},
                        {200, "[" + std::string(lan_manifest_cap, ' ') + "]", false}};
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    lan_leader_task(http, server.base_url(), sender);
    auto got = receiver.try_take();
    EXPECT_EQ(got.has_value(), c.posted) << c.status << " " << c.body.size();
    if (got) EXPECT_TRUE(std::holds_alternative<LanManifest>(*got));
  }
}

// The leader is on the venue network: read at its own address, never through
// a proxy the environment names, and a redirect elsewhere is not taken.
TEST_F(WallInRuntime, TheLeadersManifestIsReadDirectly) {
  bx_player::testing::FakeCloud leader, proxy, elsewhere;
  leader.route("GET", "/manifest", [](const bx_player::testing::Recorded&) {
    return bx_player::testing::Reply::json(manifest("m2"));
  });
  elsewhere.route("GET", "/manifest", [](const bx_player::testing::Recorded&) {
    return bx_player::testing::Reply::json(manifest("m3"));
  });
  auto [sender, receiver] = event_channel();
  const auto http = bx_player::api::http_client("test");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0)
      ::unsetenv(name);
    else
      ::setenv(name, proxy.base_url().c_str(), 1);
  }
  lan_leader_task(http, leader.base_url(), sender);
  auto got = receiver.try_take();
  leader.script("GET", "/manifest", bx_player::testing::Reply::redirect(302, elsewhere.base_url() + "/manifest"));
  lan_leader_task(http, leader.base_url(), sender);
  auto redirected = receiver.try_take();
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());

  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<LanManifest>(*got));
  EXPECT_EQ(std::get<LanManifest>(*got).manifest["manifest_version"], "m2");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(leader.count("/manifest"), 2u);
  EXPECT_FALSE(redirected);
  EXPECT_EQ(elsewhere.count("/manifest"), 0u);
}

}  // namespace

namespace {

// The sync configuration turned into transports, on a runtime record built
// here and driven from the test's thread (no main loop).
struct Transports : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000'000, 0);
  std::shared_ptr<bx_player::testing::RecordingHost> host = std::make_shared<bx_player::testing::RecordingHost>();
  std::shared_ptr<WallSync> wall = std::make_shared<WallSync>();
  // Counts how often sensor mode was asked to route its input again.
  struct SensorMode : bx_player::testing::NullSensorMode {
    int applied = 0;
    void apply(Runtime&) override { ++applied; }
  };
  std::shared_ptr<SensorMode> sensor_mode = std::make_shared<SensorMode>();
  std::pair<EventSender, EventReceiver> ch = event_channel();
  std::unique_ptr<Runtime> rt;

  void make(bool lan_enabled) {
    RuntimeConfig c;
    c.device_id = "dev-a";
    c.data_dir = dir.path();
    c.lan_enabled = lan_enabled;
    RuntimeParts parts;
    parts.wall = wall;
    parts.sensor_mode = sensor_mode;
    bx_player::testing::fill_null_parts(parts);
    auto http = bx_player::api::http_client("test");
    rt = std::make_unique<Runtime>(c, host, RuntimeServices{time, [] { return 0.0; }, nullptr, parts}, ch.first, http,
                                   bx_player::api::ApiClient(http, std::nullopt, "dev-a", std::nullopt, std::nullopt));
    wall->start_sync(*rt, time->wall_ms(), {});
  }
};

TEST_F(Transports, TheSameConfigurationTwiceChangesNothing) {
  make(false);
  const Json config{{"group", "w"}, {"transports", {"lan"}}};
  wall->apply_transports(*rt, config);
  ASSERT_TRUE(rt->report_due_at);
  const auto seq = wall->sync()->state()->seq;
  rt->report_due_at.reset();
  wall->apply_transports(*rt, config);
  EXPECT_EQ(wall->sync()->state()->seq, seq);
  EXPECT_FALSE(rt->report_due_at);
  // LAN use not enabled: no carrier, but the configuration is in force.
  EXPECT_EQ(wall->sync()->transport("lan"), nullptr);
  EXPECT_EQ((*wall->status(*rt))["group"], "w");
  // The screen leads alone from the first configuration on: a new group leaves
  // its role as it was, and sensor mode routes its input again all the same.
  const int applied = sensor_mode->applied;
  wall->apply_transports(*rt, config);
  EXPECT_EQ(sensor_mode->applied, applied) << "an unchanged configuration routes nothing";
  wall->apply_transports(*rt, Json{{"group", "x"}, {"transports", {"lan"}}});
  EXPECT_EQ(sensor_mode->applied, applied + 1);
}

TEST_F(Transports, TheDeviceSettingNarrowsThem) {
  auto settings = bx_player::settings::PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  auto candidate = settings->effective();
  candidate.sync_transports = std::vector<std::string>{};
  (void)settings->set_local(candidate, false);
  ASSERT_EQ(settings->effective().sync_transports, std::vector<std::string>{});
  host->answers.settings = settings;
  make(true);
  wall->apply_transports(*rt, Json{{"group", "w"}, {"transports", {"lan", "realtime"}}});
  EXPECT_EQ((*wall->sync_config())["transports"], Json::array());
  EXPECT_EQ(wall->sync()->transport("lan"), nullptr);
}

TEST_F(Transports, LanCarrierForTheGroupWithTheWallsKeys) {
  // The carrier sends multicast: only inside a network namespace of the test's own.
  bx_test::NetnsLab lab(1);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
    make(true);
    wall->set_hello_keys({bx_player::input_stream::InputKey{"k", "c2VjcmV0"}});
    wall->apply_transports(*rt, Json{{"group", "w"}, {"transports", {"lan"}}});
  }));
  ASSERT_NE(wall->sync()->transport("lan"), nullptr);
  EXPECT_EQ(wall->sync()->transport("lan")->state(), "up");
  ASSERT_TRUE(wall->lan_hello_keys());
  {
    std::lock_guard lock(wall->lan_hello_keys()->mutex);
    EXPECT_EQ(wall->lan_hello_keys()->keys.size(), 1u);
  }
  // A revoked link ignores configurations.
  rt->link_state = "revoked";
  wall->apply_transports(*rt, Json{{"group", "x"}, {"transports", Json::array()}});
  EXPECT_EQ((*wall->sync_config())["group"], "w");
  rt->link_state = "running";
  wall->shut_down(*rt);
  EXPECT_EQ(wall->sync()->transport("lan")->state(), "off");
}

}  // namespace
