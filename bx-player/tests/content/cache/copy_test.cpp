// Copies of assets from a wall's leader that is not to be trusted, against a
// real leader on the venue network (a namespace of its own, as is this
// screen's, with the service on this screen's loopback) that may send its
// answer one byte at a time: a copy has a time of its own from the asset's
// size, is abandoned once the service answers again (whose download then
// starts at once), never holds a download worker, and leaves no file of the
// leader's bytes; a leader that sends at a normal pace is still copied.

#include <gtest/gtest.h>

#include <condition_variable>

#include "asset_server.hpp"
#include "fixture.hpp"

namespace bx_test {
namespace {

using namespace std::chrono_literals;
using bx_player::runtime::TaskPool;
using Clock = std::chrono::steady_clock;

// The files a cache keeps in its "tmp" folder.
std::vector<std::string> tmp_files(const fs::path& cache_folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cache_folder / "tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct LeaderCopies : ::testing::Test {
  NetnsLab lab{2};
  CacheFixture f;
  std::shared_ptr<Cache> cache = f.open();
  // This screen's pools, as the runtime's: two download workers, two copy lanes.
  std::unique_ptr<TaskPool> downloads, copies;
  std::unique_ptr<HostServers> servers;  // ended before the pools: a transfer still open ends with them
  AssetServer* service = nullptr;        // on this screen's loopback: its own origin passes
  AssetServer* leader = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CacheReport> failures;
  int passes_ended = 0;

  CacheManager m = CacheManager::start(cache, [this](std::optional<CacheReport> r) {
    std::lock_guard lock(mutex);
    if (r) failures.push_back(std::move(*r));
    changed.notify_all();
  });

  void SetUp() override {
    if (!lab.ok()) GTEST_SKIP() << lab.error();
    ASSERT_TRUE(NetnsLab::run_in(lab.name(1), [&] {
      downloads = std::make_unique<TaskPool>(2);
      copies = std::make_unique<TaskPool>(2);
    }));
    servers = std::make_unique<HostServers>(lab);
    service = servers->start(1, "127.0.0.1");
    leader = servers->start(2, lab.address(2));
    ASSERT_TRUE(service && leader);
    m.set_reserve(0);
    m.set_server_base(service->url(""));
  }
  void TearDown() override {
    m.stop();
    servers.reset();
    downloads.reset();
    copies.reset();
  }

  // An asset the service serves at "/<key>" and the leader at "/a/<key>".
  AssetRecord asset(const std::string& key, const std::string& body, bool digest = true) {
    service->put("/" + key, body);
    leader->put("/a/" + key, body);
    AssetRecord a;
    a.key = key;
    a.asset_id = "id-" + key;
    a.url = service->url("/" + key);
    a.bytes = body.size();
    if (digest) a.sha256 = hex_of(body);
    return a;
  }
  static Fault trickle() { return pace_fault(1, 300ms); }  // one byte each 0.3 s: no stall, never done

  void start_pass() {
    auto on = [](TaskPool& pool) {
      return SpawnFn([executor = pool.executor()](std::function<void()> task) {
        bx_player::runtime::spawn(executor, std::move(task));
      });
    };
    run_downloads(
        m, on(*downloads),
        [this] {
          std::lock_guard lock(mutex);
          ++passes_ended;
          changed.notify_all();
        },
        on(*copies));
  }
  // Waits, up to the limit, for the condition, looked at after each report
  // and each end of a pass.
  bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
  int ended() const { return passes_ended; }  // with the lock held
};

TEST(CopyLimits, ACopysTimeIsItsSizeAtTheFloorRateAndNeverLessThanTheMinimum) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::uint64_t floor;
    std::int64_t minimum_ms;
    std::int64_t total_ms;
  };
  const Case cases[] = {
      {1'600'000, 1'000'000, 10'000, 10'000},     // a short video: the minimum
      {250'000'000, 1'000'000, 10'000, 250'000},  // a long one: its size at the floor rate
      {1'500, 1'000, 0, 1'500},                   // a fraction of a second is counted
      {1'001, 1'000, 0, 1'001},                   // rounded up, never down
      {std::nullopt, 1'000, 2'000, 2'000},
      {1'000, 0, 0, 1'000'000},                   // a floor of 0 counts as 1 byte a second
      {std::numeric_limits<std::uint64_t>::max(), 1, 0, std::numeric_limits<std::int64_t>::max() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.value_or(0));
    CopyLimits limits{c.floor, std::chrono::milliseconds(c.minimum_ms)};
    EXPECT_EQ(limits.total(c.bytes).count(), c.total_ms);
  }
  const CopyLimits defaults;
  EXPECT_EQ(defaults.floor_bytes_per_s, 1'000'000u);
  EXPECT_EQ(defaults.minimum, 10s);
}

// The service is out of reach; the leader answers 200 with the asset's length
// and sends a byte now and then. The copy ends at its time (2 s here), the
// service is asked as before, and no byte of the leader's is left on disk.
TEST_F(LeaderCopies, ATricklingCopyEndsWithinItsTimeAndLeavesNothing) {
  auto a = asset("k-vid", pattern_bytes(2000, 5));
  service->fault("/k-vid", status_fault(503));
  leader->fault("/a/k-vid", trickle());
  m.set_copy_limits(CopyLimits{1000, 500ms});  // 2000 bytes: 2 s
  m.set_manifests(ManifestAssets{"v1", {a}}, std::nullopt);
  ASSERT_TRUE(m.set_wall_source(leader->url("")));

  const auto started = Clock::now();
  start_pass();
  ASSERT_TRUE(wait_until(20s, [&] { return ended() == 1; })) << "the copy did not end";
  const std::int64_t took = ms_since(started);
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 2000 + 5000);
  EXPECT_EQ(leader->requests("/a/k-vid").size(), 1u);
  ASSERT_EQ(service->requests("/k-vid").size(), 1u);  // after the copy, as before
  EXPECT_FALSE(service->requests("/k-vid")[0].range) << "the leader's bytes were resumed from the service";
  EXPECT_FALSE(cache->contains("k-vid"));
  EXPECT_TRUE(tmp_files(f.folder()).empty()) << tmp_files(f.folder()).front();
  // Only the service's answer is a failure of the cache; the copy's end is none.
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, "http_503");
  EXPECT_EQ(cache->last_error(), "http_503");
}

// Two copies trickle in both copy lanes (each with a minute's time); the
// service's download of an asset the leader is not asked for (no digest)
// goes on beside them and is stored at once. The service answering again
// then abandons both copies, and their downloads from the service follow.
TEST_F(LeaderCopies, TheServiceAnsweringAgainAbandonsTheCopiesAndNoDownloadWaitsBehindThem) {
  auto a = asset("k-a", pattern_bytes(2000, 6));
  auto b = asset("k-b", pattern_bytes(2000, 7));
  auto c = asset("k-c", pattern_bytes(30000, 8), false);
  leader->fault("/a/k-a", trickle());
  leader->fault("/a/k-b", trickle());
  m.set_copy_limits(CopyLimits{1, 60s});
  m.set_manifests(ManifestAssets{"v1", {a, b, c}}, std::nullopt);
  ASSERT_TRUE(m.set_wall_source(leader->url("")));
  start_pass();

  ASSERT_TRUE(wait_until(10s, [&] { return cache->contains("k-c"); })) << "the download waited behind the copies";
  EXPECT_TRUE(service->requests("/k-a").empty());
  EXPECT_TRUE(service->requests("/k-b").empty());
  EXPECT_TRUE(leader->requests("/a/k-c").empty());
  ASSERT_TRUE(leader->wait_requests("/a/k-a", 1, 10s));
  ASSERT_TRUE(leader->wait_requests("/a/k-b", 1, 10s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ended(), 0) << "the copies ended before their time";
  }

  // The runtime hears the service again: no leader to ask.
  const auto back = Clock::now();
  ASSERT_TRUE(m.set_wall_source(std::nullopt));
  ASSERT_TRUE(wait_until(10s, [&] { return ended() == 1; })) << "the copies were not abandoned";
  EXPECT_LT(ms_since(back), 5000);
  for (const auto* key : {"k-a", "k-b"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(cache->contains(key));
    EXPECT_EQ(read_file(cache->file_path(key)), pattern_bytes(2000, std::string(key) == "k-a" ? 6 : 7));
    ASSERT_EQ(service->requests(std::string("/") + key).size(), 1u);
    EXPECT_FALSE(service->requests(std::string("/") + key)[0].range);
    EXPECT_EQ(leader->requests(std::string("/a/") + key).size(), 1u);
  }
  EXPECT_TRUE(tmp_files(f.folder()).empty()) << tmp_files(f.folder()).front();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(failures.empty()) << failures.front().code;
  EXPECT_EQ(m.status().verdict, "ok");
}

// Beside the attack, the leader's copy with the service out of reach: at a
// normal pace it is stored from the leader, the service not asked; below the
// floor rate it is given up at its time (3 s here), the service asked.
TEST_F(LeaderCopies, ALeaderThatSendsAtANormalPaceIsStillCopied) {
  struct Case {
    const char* key;
    Fault pace;
    bool copied;
  };
  const Case cases[] = {
      {"k-normal", pace_fault(32'768, 40ms), true},  // about 800 kB a second
      {"k-slow", pace_fault(8'192, 400ms), false},   // about 20 kB a second: 15 s for the whole
  };
  m.set_copy_limits(CopyLimits{100'000, 500ms});  // 300 kB: 3 s
  std::vector<AssetRecord> assets;
  for (const auto& c : cases) {
    const std::string body = pattern_bytes(300'000, 9);
    assets.push_back(asset(c.key, body));
    service->fault(std::string("/") + c.key, status_fault(503));
    leader->fault(std::string("/a/") + c.key, c.pace);
  }
  m.set_manifests(ManifestAssets{"v1", assets}, std::nullopt);
  ASSERT_TRUE(m.set_wall_source(leader->url("")));
  const auto started = Clock::now();
  start_pass();
  ASSERT_TRUE(wait_until(30s, [&] { return ended() == 1; }));
  EXPECT_LT(ms_since(started), 3000 + 5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cache->contains(c.key), c.copied);
    if (c.copied) EXPECT_EQ(read_file(cache->file_path(c.key)), pattern_bytes(300'000, 9));
    EXPECT_EQ(service->requests(std::string("/") + c.key).size(), c.copied ? 0u : 1u);
    EXPECT_EQ(leader->requests(std::string("/a/") + c.key).size(), 1u);
  }
  EXPECT_TRUE(tmp_files(f.folder()).empty()) << tmp_files(f.folder()).front();
}

// A copy left by a screen that stopped in the middle of one is never resumed:
// the next opening of the cache deletes it, and leaves a part file of a
// download from the service for it to resume.
TEST(CopyFiles, OpeningDeletesACopyLeftButKeepsPartFiles) {
  CacheFixture f;
  {
    auto cache = f.open();
    write_file(cache->copy_path("k-vid"), "leader bytes");
    write_file(cache->part_path("k-pic"), "service bytes");
    EXPECT_NE(cache->copy_path("k-vid"), cache->part_path("k-vid"));
  }
  auto cache = f.open();
  EXPECT_FALSE(fs::exists(cache->copy_path("k-vid")));
  EXPECT_EQ(read_file(cache->part_path("k-pic")), "service bytes");
}

}  // namespace
}  // namespace bx_test
