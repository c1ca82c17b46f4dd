// The cache inside the runtime: opened at boot, its reports and the end of
// its passes reach the main loop as events, shut-down stops its planner.

#include <gtest/gtest.h>

#include <future>

#include "asset_server.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/store/write_behind.hpp"
#include "fixture.hpp"
#include "support/runtime_fakes.hpp"
#include "support/null_parts.hpp"

namespace bx_test {
namespace {

using namespace bx_player::runtime;
using bx_player::testing::LoggingHost;
using bx_player::testing::LoggingParts;
using bx_player::testing::TestSpawner;

struct CacheInRuntime : CacheFixture, ::testing::Test {
  AssetServer server;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000'000, 0);
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  LoggingParts fakes;
  std::shared_ptr<LoggingHost> host = std::make_shared<LoggingHost>(fakes.log);
  std::shared_ptr<RuntimeCache> part = std::make_shared<RuntimeCache>(
      [this](const fs::path& data_dir) { return Cache::open(data_dir, client(), platform()); });
  EventSender tx;
  std::optional<std::uint64_t> limit;  // the device setting's cache limit

  void boot(std::shared_ptr<Cache> shells_cache = nullptr) {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = server.url("/");
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir.path();
    c.cache = std::move(shells_cache);
    c.cache_limits.reserve_bytes = 0;
    c.cache_limits.limit_bytes = limit;
    auto parts = fakes.parts();
    parts.cache = part;
    tx = Runtime::boot(std::move(c), host, RuntimeServices{time, [] { return 0.0; }, spawner, bx_player::testing::with_null_parts(parts)});
  }
  void TearDown() override {
    if (tx && !tx.closed()) {
      tx.send(Stop{});
      spawner->join();
    }
  }
  AssetRecord asset(const std::string& key, const std::string& body) {
    server.put("/m/" + key, body);
    AssetRecord a;
    a.key = key;
    a.asset_id = "id-" + key;
    a.url = "/m/" + key;  // relative to the server
    a.bytes = body.size();
    a.sha256 = hex_of(body);
    return a;
  }
};

TEST_F(CacheInRuntime, APassDownloadsAndTheLoopHearsOfIt) {
  boot();
  ASSERT_TRUE(part->manager());
  EXPECT_EQ(part->manager()->state().server_base, server.url(""));
  EXPECT_EQ(part->manager()->state().reserve_bytes, 0u);
  const std::string body = pattern_bytes(30000);
  part->queue_plan(ManifestAssets{"v1", {asset("a", body)}}, std::nullopt);
  EXPECT_TRUE(part->manager()->store()->contains("a"));
  EXPECT_EQ(read_file(part->manager()->store()->file_path("a")), body);
  // FetchReport without a failure and CacheChanged both refresh what plays.
  ASSERT_TRUE(fakes.log->wait_count("playback.refresh_playing", 3));
}

// The limit of the device settings reaches the plans: what no manifest needs
// any more makes room for what the new one needs.
TEST_F(CacheInRuntime, TheSettingsLimitEvictsWhatNoManifestNeeds) {
  limit = 50'000;
  boot();
  part->queue_plan(ManifestAssets{"v1", {asset("a", pattern_bytes(30000, 1))}}, std::nullopt);
  ASSERT_TRUE(part->manager()->store()->contains("a"));
  part->queue_plan(ManifestAssets{"v2", {asset("b", pattern_bytes(30000, 2))}}, std::nullopt);
  EXPECT_TRUE(part->manager()->store()->contains("b"));
  EXPECT_FALSE(part->manager()->store()->contains("a"));
  EXPECT_FALSE(fs::exists(part->manager()->store()->file_path("a")));
  const auto status = part->manager()->status();
  EXPECT_EQ(status.used_bytes, 30000u);
  EXPECT_EQ(status.assets, 1u);
  EXPECT_EQ(status.verdict, "ok");
}

TEST_F(CacheInRuntime, AFailureReachesTheLoopAsAFetchReport) {
  boot();
  auto a = asset("a", "abc");
  server.fault("/m/a", status_fault(404));
  part->queue_plan(ManifestAssets{"v1", {a}}, std::nullopt);
  // An "http_4.." failure makes the runtime fetch the manifest and data again.
  ASSERT_TRUE(fakes.log->wait_count("link.maybe_fetch_manifest", 1));
  auto st = part->manager()->state();
  ASSERT_TRUE(st.retries.contains("a"));
  // The supervision starts the retry once its time has come, not before.
  part->supervise(st.retries["a"].retry_at - 1);
  EXPECT_EQ(server.requests("/m/a").size(), 1u);
  *clock = st.retries["a"].retry_at;  // the store's wall clock too
  part->supervise(st.retries["a"].retry_at);
  EXPECT_EQ(server.requests("/m/a").size(), 2u);
  EXPECT_TRUE(part->manager()->store()->contains("a"));
}

TEST_F(CacheInRuntime, TheShellsStoreIsTakenAndShutDownStopsThePlanner) {
  auto shells = open();
  boot(shells);
  EXPECT_EQ(part->manager()->store(), shells);
  tx.send(Stop{});
  spawner->join();
  EXPECT_TRUE(part->manager()->state().stopped);
}

TEST_F(CacheInRuntime, TheManifestIsPublishedOnTheFollowerServer) {
  std::promise<void> published;
  fakes.link->on_start = [&](Runtime& rt) {
    rt.parts.cache->publish_manifest(rt, Json{{"manifest_version", "v9"}, {"assets", Json::array()}});
    published.set_value();
  };
  boot();
  ASSERT_EQ(published.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(part->follower_http());
  EXPECT_EQ(part->follower_http()->server->manifest(), (Json{{"manifest_version", "v9"}, {"assets", Json::array()}}));
  // The file follows behind the loop.
  ASSERT_TRUE(bx_player::store::flush_shared_writer());
  EXPECT_EQ(read_file(dir.path() / "lan-manifest.json"), R"({"assets":[],"manifest_version":"v9"})");
  // Boot built the pages' fetch client.
  EXPECT_TRUE(part->fetch_client());
}

}  // namespace
}  // namespace bx_test
