// The upkeep pass against the loopback asset server: plans, evictions in the
// core's order, retries with back-off, digest failures, a full disk, passes
// asked for while one runs, and stopping.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "asset_server.hpp"
#include "bx_player/base/core.hpp"
#include "fixture.hpp"

namespace bx_test {
namespace {

using bx_player::runtime::TaskPool;

struct Upkeep : CacheFixture, ::testing::Test {
  AssetServer server;
  std::shared_ptr<Cache> cache = open();
  TaskPool pool{3};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<CacheReport>> reports;
  int refreshes = 0;

  CacheManager m = CacheManager::start(cache, [this](std::optional<CacheReport> r) {
    std::lock_guard lock(mutex);
    reports.push_back(std::move(r));
  });

  Upkeep() {
    m.set_reserve(0);
    m.set_server_base(server.url(""));  // the loopback server stands for the service
  }
  // A test that ends early leaves no download waiting for its word.
  ~Upkeep() override { server.release_holds(); }

  AssetRecord serve(const std::string& key, const std::string& body, bool with_digest = true,
                    std::int64_t needed_from = 0) {
    server.put("/" + key, body);
    AssetRecord a;
    a.key = key;
    a.asset_id = "id-" + key;
    a.url = server.url("/" + key);
    a.bytes = body.size();
    if (with_digest) a.sha256 = hex_of(body);
    a.needed_from = needed_from;
    return a;
  }

  void start_pass() {
    auto executor = pool.executor();
    SpawnFn spawn = [executor](std::function<void()> task) { bx_player::runtime::spawn(executor, std::move(task)); };
    run_downloads(m, spawn, [this] {
      std::lock_guard lock(mutex);
      ++refreshes;
      changed.notify_all();
    });
  }
  // Runs one pass and waits for its end.
  void pass() {
    int before = refresh_count();
    start_pass();
    wait_refreshes(before + 1);
  }
  int refresh_count() {
    std::lock_guard lock(mutex);
    return refreshes;
  }
  void wait_refreshes(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return refreshes >= n; }));
  }
  std::vector<CacheReport> failures() {
    std::lock_guard lock(mutex);
    std::vector<CacheReport> out;
    for (const auto& r : reports)
      if (r) out.push_back(*r);
    return out;
  }
  void store_old(const std::string& key, std::size_t bytes, std::int64_t last_used) {
    write_file(cache->file_path(key), std::string(bytes, 'o'));
    cache->record(key, Entry{bytes, last_used, false, std::nullopt, std::nullopt, last_used});
  }
};

TEST_F(Upkeep, DownloadsWhatTheManifestsNeed) {
  auto a = serve("a", pattern_bytes(50000, 1));
  auto b = serve("b", pattern_bytes(70000, 2));
  m.set_manifests(ManifestAssets{"v1", {a}}, ManifestAssets{"v2", {b}});
  pass();
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("b"));
  auto s = m.status();
  EXPECT_EQ(s.verdict, "ok");
  EXPECT_FALSE(s.downloading);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.assets, 2u);
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(m.ready_for({a, b}));
  EXPECT_FALSE(m.state().planning);
  // A pass with everything stored fetches nothing.
  const auto seen = server.requests().size();
  pass();
  EXPECT_EQ(server.requests().size(), seen);
}

TEST_F(Upkeep, EvictsInTheCoresOrderAndKeepsWhatIsInUse) {
  store_old("old1", 600, 1);
  store_old("old3", 600, 3);
  store_old("old2", 600, 2);
  store_old("kept", 600, 0);  // oldest, but the staged manifest names it
  auto a = serve("a", pattern_bytes(1000));
  AssetRecord kept;
  kept.key = "kept";
  kept.bytes = 600;
  // 100 bytes free: 900 more are needed for "a".
  std::uint64_t on_disk = 0;
  for (auto& e : fs::recursive_directory_iterator(folder()))
    if (e.is_regular_file()) on_disk += e.file_size();
  disk->capacity = on_disk + 100;
  m.set_manifests(ManifestAssets{"v1", {a}}, ManifestAssets{"v2", {kept}});
  pass();
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_FALSE(cache->contains("old1"));
  EXPECT_FALSE(cache->contains("old2"));
  EXPECT_TRUE(cache->contains("old3"));
  EXPECT_TRUE(cache->contains("kept"));
}

TEST_F(Upkeep, TheLimitEvictsTheOldestOfWhatIsNotInUse) {
  store_old("old1", 600, 1);
  store_old("old2", 600, 2);
  auto a = serve("a", pattern_bytes(1000));
  // Room on the disk, but 1700 bytes at most in the cache: "a" needs one eviction.
  m.set_limit(1700);
  m.set_manifests(ManifestAssets{"v1", {a}}, std::nullopt);
  pass();
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_FALSE(cache->contains("old1"));
  EXPECT_FALSE(fs::exists(cache->file_path("old1")));
  EXPECT_TRUE(cache->contains("old2"));
  EXPECT_EQ(m.status().used_bytes, 1600u);
  EXPECT_EQ(m.status().verdict, "ok");
  // An asset of the playing manifest is never evicted for the limit: what
  // does not fit even then plays from the network, and nothing is evicted for it.
  auto big = serve("big", pattern_bytes(1200, 3));
  m.set_manifests(ManifestAssets{"v2", {a, big}}, std::nullopt);
  pass();
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("old2"));
  EXPECT_FALSE(cache->contains("big"));
  EXPECT_TRUE(m.state().stream.contains("big"));
  EXPECT_EQ(m.status().verdict, "insufficient");
}

TEST_F(Upkeep, TransferFailuresRetryWithBackOffThenStream) {
  auto a = serve("a", pattern_bytes(20000));
  a.asset_id = "";  // reports name it by its key
  for (int i = 0; i < 3; ++i) server.fault("/a", status_fault(503));
  m.set_manifests(ManifestAssets{"v1", {a}}, std::nullopt);

  for (std::uint64_t attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    pass();
    auto st = m.state();
    ASSERT_TRUE(st.retries.contains("a"));
    EXPECT_EQ(st.retries["a"].attempt, attempt);
    EXPECT_GT(st.retries["a"].retry_at, clock->load());
    EXPECT_EQ(st.failure_counts["a"], attempt + 1);
    EXPECT_EQ(st.last_error, "http_503");
    EXPECT_EQ(m.next_retry_at(), st.retries["a"].retry_at);
    EXPECT_TRUE(m.download_failed("a"));
    EXPECT_EQ(st.stream.contains("a"), attempt == 2);
    EXPECT_EQ(st.verdict, attempt == 2 ? "partial" : "ok");
    // Before its time the key is not fetched again.
    const auto seen = server.requests("/a").size();
    pass();
    EXPECT_EQ(server.requests("/a").size(), seen);
    *clock = *m.next_retry_at();
  }
  EXPECT_EQ(failures().back(), (CacheReport{"http_503", "a: 127.0.0.1 answered 503"}));
  EXPECT_TRUE(m.ready_for({a}));  // it plays from the network meanwhile

  // A later success takes it out of every list.
  pass();
  EXPECT_TRUE(cache->contains("a"));
  auto st = m.state();
  EXPECT_FALSE(st.stream.contains("a"));
  EXPECT_FALSE(st.failure_counts.contains("a"));
  EXPECT_FALSE(st.retries.contains("a"));
  EXPECT_FALSE(st.last_error);
  EXPECT_FALSE(m.next_retry_at());
  EXPECT_FALSE(m.download_failed("a"));
}

TEST_F(Upkeep, DigestFailuresAreTriedAgainAtOnceThenStreamed) {
  auto a = serve("a", pattern_bytes(20000));
  a.sha256 = hex_of("not this file");
  m.set_manifests(ManifestAssets{"v1", {a}}, std::nullopt);
  pass();
  EXPECT_EQ(server.requests("/a").size(), 3u);  // twice again within the pass
  auto st = m.state();
  EXPECT_EQ(st.integrity_failures["a"], 3u);
  EXPECT_TRUE(st.stream.contains("a"));
  EXPECT_EQ(st.verdict, "partial");
  EXPECT_EQ(st.last_error, "sha256_mismatch");
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_FALSE(fs::exists(cache->part_path("a")));
  // The next plan hears of the failures and streams it as failed.
  EXPECT_EQ(m.plan_input()["needed"][0]["failures"], 3);
  auto plan = m.build_plan();
  ASSERT_TRUE(plan);
  ASSERT_EQ((*plan)["stream"].size(), 1u);
  EXPECT_EQ((*plan)["stream"][0]["reason"], "failed");
  pass();
  EXPECT_EQ(server.requests("/a").size(), 3u);
  EXPECT_TRUE(m.state().stream.contains("a"));
}

TEST_F(Upkeep, AFullDiskEvictsOnceThenStreamsTheRest) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  auto a = serve("a", pattern_bytes(3000, 1), true, 0);
  auto b = serve("b", pattern_bytes(3000, 2), true, 0);
  auto c = serve("c", pattern_bytes(3000, 3), true, 1);
  // Both first downloads meet a full disk (every write to /dev/full fails with ENOSPC).
  fs::create_directories(folder() / "tmp");
  fs::create_symlink("/dev/full", cache->part_path("a"));
  fs::create_symlink("/dev/full", cache->part_path("b"));
  // Answer whole bodies: the part "files" look empty, no range is asked.
  m.set_manifests(ManifestAssets{"v1", {a, b, c}}, std::nullopt);
  pass();
  auto st = m.state();
  EXPECT_TRUE(st.no_space);
  EXPECT_EQ(st.verdict, "insufficient");
  // One of the two got its second try after the eviction and is stored; the other streams.
  EXPECT_NE(cache->contains("a"), cache->contains("b"));
  EXPECT_NE(cache->contains("a"), st.stream.contains("a"));
  EXPECT_NE(cache->contains("b"), st.stream.contains("b"));
  EXPECT_NE(cache->contains("c"), st.stream.contains("c"));
  bool saw_no_space = false;
  for (const auto& r : failures()) saw_no_space |= r.code == "no_space";
  EXPECT_TRUE(saw_no_space);

  // The next pass tries again and fills the cache.
  pass();
  st = m.state();
  EXPECT_FALSE(st.no_space);
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("b"));
  EXPECT_TRUE(cache->contains("c"));
  EXPECT_TRUE(st.stream.empty());
  EXPECT_FALSE(m.status().last_error);
}

TEST_F(Upkeep, APassAskedForWhileOneRunsPlansOnceMore) {
  auto a = serve("a", pattern_bytes(200000));
  server.fault("/a", hold_fault(8192));  // the first pass runs until the test lets "a" go on
  auto b = serve("b", pattern_bytes(1000));
  m.set_manifests(ManifestAssets{"v1", {a}}, std::nullopt);
  start_pass();
  ASSERT_TRUE(server.wait_held("/a", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(m.state().downloading);
  m.set_manifests(ManifestAssets{"v1", {a}}, ManifestAssets{"v2", {b}});
  start_pass();
  wait_refreshes(1);  // the second task ends at once
  EXPECT_TRUE(m.state().planning);
  EXPECT_TRUE(m.state().replan);
  EXPECT_TRUE(server.requests("/b").empty());
  server.release_holds();
  wait_refreshes(2);
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("b"));  // planned by the second round
  EXPECT_FALSE(m.state().planning);
}

TEST_F(Upkeep, StoppingLetsTheRunningDownloadFinishAndStartsNoMore) {
  auto a = serve("a", pattern_bytes(100000), true, 0);
  server.fault("/a", hold_fault(8192));
  auto b = serve("b", pattern_bytes(100000), true, 1);
  server.fault("/b", hold_fault(8192));
  auto c = serve("c", pattern_bytes(1000), true, 2);
  m.set_manifests(ManifestAssets{"v1", {a, b, c}}, std::nullopt);
  start_pass();
  // Both workers are in their downloads, which wait for the test's word.
  ASSERT_TRUE(server.wait_held("/a", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(server.wait_held("/b", 1, std::chrono::seconds(30)));
  m.stop();
  start_pass();  // asks for another round, which does not come
  server.release_holds();
  wait_refreshes(2);
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("b"));
  EXPECT_FALSE(cache->contains("c"));
  EXPECT_TRUE(server.requests("/c").empty());
  EXPECT_FALSE(m.state().planning);
}

// The copies of a wall's leader on the venue network (a namespace of its
// own, as is this screen's): tried before the service once the runtime names
// the leader, stored only with the manifest's size and digest; any other copy
// leaves no trace, and the service is asked for the asset as before.
TEST(UpkeepWallSource, ALeadersCopyIsStoredOnlyWithTheManifestsSizeAndDigest) {
  NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  CacheFixture f;
  auto cache = f.open();
  HostServers servers(lab);
  AssetServer* service = servers.start(1, "127.0.0.1");  // this screen's loopback: its own origin passes
  AssetServer* leader = servers.start(2, lab.address(2));
  ASSERT_TRUE(service && leader);

  const std::string body = pattern_bytes(30000, 4);
  std::string other = body;
  other[100] ^= 1;
  struct Case {
    std::string key;
    std::string leader_has;
    bool digest = true;
    bool size = true;
    bool from_leader = false;  // stored from the leader's copy, the service not asked again
  };
  const Case cases[] = {
      {"k-same", body, true, true, true},
      {"k-other", other, true, true, false},              // the same size, other bytes
      {"k-longer", body + body, true, true, false},       // the asset, then more
      {"k-shorter", body.substr(0, 20000), true, true, false},
      {"k-no-digest", body, false, true, false},          // nothing to check it against
      {"k-no-size", body, true, false, false},
  };
  std::vector<AssetRecord> assets;
  for (const auto& c : cases) {
    service->put("/" + c.key, body);
    service->fault("/" + c.key, status_fault(503));  // the service is out of reach, once
    leader->put("/a/" + c.key, c.leader_has);
    AssetRecord a;
    a.key = c.key;
    a.url = service->url("/" + c.key);
    if (c.size) a.bytes = body.size();
    if (c.digest) a.sha256 = hex_of(body);
    assets.push_back(std::move(a));
  }
  CacheManager m = CacheManager::start(cache, nullptr);
  m.set_reserve(0);
  m.set_server_base(service->url(""));
  m.set_manifests(ManifestAssets{"v1", assets}, std::nullopt);
  // A pass on this screen's side, its tasks run one after another at once.
  auto pass = [&] {
    ASSERT_TRUE(NetnsLab::run_in(lab.name(1), [&] {
      run_downloads(m, [](std::function<void()> task) { task(); }, nullptr);
    }));
  };
  pass();
  for (const auto& c : cases) EXPECT_FALSE(cache->contains(c.key)) << c.key;
  ASSERT_TRUE(m.next_retry_at());
  EXPECT_GT(*m.next_retry_at(), f.clock->load());
  EXPECT_TRUE(leader->requests().empty());

  // The runtime names the leader: the retries are due at once.
  EXPECT_TRUE(m.set_wall_source(leader->url("")));
  EXPECT_FALSE(m.set_wall_source(leader->url("")));
  ASSERT_TRUE(m.next_retry_at());
  EXPECT_LE(*m.next_retry_at(), f.clock->load());
  pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(cache->contains(c.key));
    EXPECT_EQ(read_file(cache->file_path(c.key)), body);
    EXPECT_EQ(leader->requests("/a/" + c.key).size(), c.digest && c.size ? 1u : 0u);
    EXPECT_EQ(service->requests("/" + c.key).size(), c.from_leader ? 1u : 2u);
    EXPECT_FALSE(fs::exists(cache->part_path(c.key)));
  }
  EXPECT_TRUE(m.state().integrity_failures.empty());
  EXPECT_EQ(m.status().verdict, "ok");

  // Without the leader the service alone is asked.
  EXPECT_TRUE(m.set_wall_source(std::nullopt));
  service->put("/k-late", body);
  leader->put("/a/k-late", body);
  AssetRecord late;
  late.key = "k-late";
  late.url = service->url("/k-late");
  late.bytes = body.size();
  late.sha256 = hex_of(body);
  assets.push_back(late);
  m.set_manifests(ManifestAssets{"v2", assets}, std::nullopt);
  pass();
  EXPECT_TRUE(cache->contains("k-late"));
  EXPECT_TRUE(leader->requests("/a/k-late").empty());
}

TEST(CacheBackoff, DelaysGrowAndFallBack) {
  const auto first = bx_player::core::backoff_next(0, 0.5);
  const auto later = bx_player::core::backoff_next(4, 0.5);
  EXPECT_GT(first, 0);
  EXPECT_GT(later, first);
  EXPECT_GT(bx_player::core::backoff_next(0, std::nan("")), 0);
}

}  // namespace
}  // namespace bx_test
