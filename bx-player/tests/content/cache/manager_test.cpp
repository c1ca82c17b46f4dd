// The cache's front: asset records, the plan input, jobs, readiness, status.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace bx_test {
namespace {

// Builds a record from its key alone, so expected values can be worked out by hand: asset("b")
// gets asset_id "id-b", the relative URL "/media/b" and 10 bytes, with no digest. Passing
// std::nullopt for bytes makes an asset of unknown size.
AssetRecord asset(std::string key, std::optional<std::uint64_t> bytes = 10, bool prefetch = false) {
  AssetRecord a;
  a.key = std::move(key);
  // Reads a.key, not key: the parameter was moved from on the line before.
  a.asset_id = "id-" + a.key;
  a.url = "/media/" + a.key;
  a.bytes = bytes;
  a.prefetch = prefetch;
  return a;
}

// Member order matters. The CacheFixture base is built first, so open() finds its folder, clock
// and disk. The callback given to m writes into reports, so reports is declared before m and
// outlives it.
struct Manager : CacheFixture, ::testing::Test {
  std::shared_ptr<Cache> cache = open();
  std::vector<std::optional<CacheReport>> reports;
  CacheManager m = CacheManager::start(cache, [this](std::optional<CacheReport> r) { reports.push_back(r); });
};

// Only an unusable key rejects a record. Any other field of the wrong type, sign or range falls
// back to its default and the record is still read.
TEST(CacheAssets, RecordsReadWithTheirDefaults) {
  struct Case {
    const char* json;
    bool read;
    std::optional<std::uint64_t> bytes;
    std::string mime;
    std::int64_t needed_from;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number: it is kept as bytes, but it does
  // not fit the signed needed_from, which falls back to 0. A negative needed_from is kept, while
  // negative bytes count as unknown.
  const std::vector<Case> cases = {
      {R"({"key":"a","bytes":5,"mime":"image/png","needed_from":7})", true, 5, "image/png", 7},
      {R"({"key":""})", false, {}, "", 0},
      {R"({"id":"a"})", false, {}, "", 0},
      {R"({"key":5})", false, {}, "", 0},
      {R"("a")", false, {}, "", 0},
      {R"({"key":"a","bytes":-5})", true, {}, "application/octet-stream", 0},
      {R"({"key":"a","bytes":1.5})", true, {}, "application/octet-stream", 0},
      {R"({"key":"a","bytes":18446744073709551615})", true, 18446744073709551615ULL, "application/octet-stream", 0},
      {R"({"key":"a","mime":5})", true, {}, "application/octet-stream", 0},
      {R"({"key":"a","mime":""})", true, {}, "", 0},
      {R"({"key":"a","needed_from":1.5})", true, {}, "application/octet-stream", 0},
      {R"({"key":"a","needed_from":-3})", true, {}, "application/octet-stream", -3},
      {R"({"key":"a","needed_from":18446744073709551615})", true, {}, "application/octet-stream", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = AssetRecord::from_value(Json::parse(c.json));
    ASSERT_EQ(r.has_value(), c.read);
    if (!r) continue;
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->mime, c.mime);
    EXPECT_EQ(r->needed_from, c.needed_from);
  }
  auto full = AssetRecord::from_value(R"({"key":"k","asset_id":"i","url":"u","sha256":"","prefetch":true})"_json);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->asset_id, "i");
  EXPECT_EQ(full->url, "u");
  EXPECT_EQ(full->sha256, "");
  EXPECT_TRUE(full->prefetch);
  auto bare = AssetRecord::from_value(R"({"key":"k","sha256":5,"prefetch":"yes","url":3})"_json);
  EXPECT_FALSE(bare->sha256);
  EXPECT_FALSE(bare->prefetch);
  EXPECT_EQ(bare->url, "");
}

TEST_F(Manager, AStagedSetOfThePlayingVersionIsNone) {
  // The version decides, not the content: both sets are "v1", so the second is dropped although it
  // lists a different asset.
  m.set_manifests(ManifestAssets{"v1", {asset("a")}}, ManifestAssets{"v1", {asset("b")}});
  EXPECT_FALSE(m.state().staged);
  auto input = m.plan_input();
  EXPECT_EQ(input["playing"], "v1");
  EXPECT_TRUE(input["staged"].is_null());
  EXPECT_TRUE(input["max_cache_bytes"].is_null());
}

TEST_F(Manager, AKeyOfBothSetsIsNeededOnceWithThePlayingVersion) {
  m.set_manifests(ManifestAssets{"v1", {asset("a"), asset("b")}}, ManifestAssets{"v2", {asset("b"), asset("c")}});
  // The playing set comes first in its own order, then the staged assets not already listed: a, b,
  // c. Key b keeps its place and version from "v1"; only c carries "v2".
  auto needed = m.needed_assets();
  ASSERT_EQ(needed.size(), 3u);
  EXPECT_EQ(needed[1].asset.key, "b");
  EXPECT_EQ(needed[1].manifest_version, "v1");
  EXPECT_EQ(needed[2].manifest_version, "v2");
  EXPECT_EQ(m.keys_in_use(), (std::set<std::string, std::less<>>{"a", "b", "c"}));
  auto input = m.plan_input();
  // Compares the whole object, so a field added to or dropped from a needed entry fails here.
  EXPECT_EQ(input["needed"][1], (Json{{"key", "b"}, {"asset_id", "id-b"}, {"bytes", 10}, {"needed_from", 0},
                                      {"manifest_version", "v1"}, {"url", "/media/b"}, {"failures", 0}}));
  EXPECT_EQ(input["staged"], "v2");
}

// Without a set reserve the rule takes a tenth of the disk within two bounds. 8,000,000,000 gives
// 800,000,000; 3,000,000,000 would give 300,000,000 and is raised to 524,288,000; 40,000,000,000
// would give 4,000,000,000 and is held at 2,147,483,648. An unknown disk size gives the lower
// bound, and a set reserve wins even when it is 0.
TEST(CacheAssets, TheReserveRule) {
  EXPECT_EQ(reserve_for(std::nullopt, 8'000'000'000ULL), 800'000'000u);
  EXPECT_EQ(reserve_for(std::nullopt, 3'000'000'000ULL), 524'288'000u);
  EXPECT_EQ(reserve_for(std::nullopt, 40'000'000'000ULL), 2'147'483'648u);
  EXPECT_EQ(reserve_for(std::nullopt, std::nullopt), 524'288'000u);
  EXPECT_EQ(reserve_for(0, 8'000'000'000ULL), 0u);
}

TEST_F(Manager, ThePlanInputTakesTheDiskFiguresAndTheReserve) {
  disk->capacity = 8'000'000'000ULL;
  EXPECT_EQ(m.plan_input()["reserve_bytes"], 800'000'000u);
  EXPECT_EQ(m.plan_input()["total_bytes"], 8'000'000'000ULL);
  // Zero is a reserve of its own, not "unset"; std::nullopt below brings the rule back.
  m.set_reserve(0);
  EXPECT_EQ(m.plan_input()["reserve_bytes"], 0);
  m.set_reserve(std::nullopt);
  disk->broken = true;
  auto input = m.plan_input();
  EXPECT_EQ(input["reserve_bytes"], 524'288'000u);
  EXPECT_TRUE(input["free_bytes"].is_null());
  EXPECT_TRUE(input["total_bytes"].is_null());
  // The core answers the plan.
  m.set_manifests(ManifestAssets{"v1", {asset("a")}}, std::nullopt);
  // The disk query still fails at this point, so the plan has to be built from null free and total
  // bytes.
  auto plan = m.build_plan();
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->contains("verdict"));
}

TEST_F(Manager, ThePlanInputTakesTheLimit) {
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 268'435'456};
  for (const auto& limit : limits) {
    m.set_limit(limit);
    EXPECT_EQ(m.state().limit_bytes, limit);
    // The condition tests whether a limit is present, not its value: a limit of 0 must reach the
    // plan as 0, while null means no limit.
    EXPECT_EQ(m.plan_input()["max_cache_bytes"], limit ? Json(*limit) : Json(nullptr));
  }
}

TEST_F(Manager, JobsMakeRelativeUrlsAbsolute) {
  m.set_server_base("https://api.example.com/base///");
  EXPECT_EQ(m.state().server_base, "https://api.example.com/base");
  AssetRecord a = asset("a");
  a.sha256 = "abc";
  a.mime = "video/mp4";
  // A URL with a leading slash replaces the base's path, so "/media/a" lands on the host without
  // "/base". One without it is appended to the whole base, as the capitals case below shows.
  auto job = m.download_job(a);
  EXPECT_EQ(job.url, "https://api.example.com/media/a");
  EXPECT_EQ(job.server_base, "https://api.example.com/base");
  EXPECT_EQ(job.key, "a");
  EXPECT_EQ(job.bytes, 10u);
  EXPECT_EQ(job.sha256, "abc");
  EXPECT_EQ(job.mime, "video/mp4");
  EXPECT_TRUE(job.headers.empty());
  a.url = "https://cdn.example.com/x";
  EXPECT_EQ(m.download_job(a).url, "https://cdn.example.com/x");
  a.url = "HTTP://cdn.example.com/x";  // capitals: not absolute to the cache
  EXPECT_EQ(m.download_job(a).url, "https://api.example.com/base/HTTP://cdn.example.com/x");
  m.set_server_base("");
  a.url = "media/x";
  EXPECT_EQ(m.download_job(a).url, "media/x");
  EXPECT_FALSE(m.download_job(a).server_base);
}

TEST_F(Manager, JobsCarryTheListedSourcesOfTheManifestThatNeedsTheAsset) {
  const std::vector<std::string> now_listed{"http://10.0.0.5:8080/feeds/"};
  const std::vector<std::string> next_listed{"http://10.0.0.6/", "http://10.0.0.5:8080/"};
  m.set_manifests(ManifestAssets{"v1", {asset("a"), asset("b")}, now_listed},
                  ManifestAssets{"v2", {asset("b"), asset("c")}, next_listed});
  // Sources are looked up by key in the current manifests; the record passed in is freshly made
  // and carries none. Key b is in both sets and takes the playing version's list, and d is in
  // neither and gets nothing.
  EXPECT_EQ(m.download_job(asset("a")).sources, now_listed);
  EXPECT_EQ(m.download_job(asset("b")).sources, now_listed);  // needed with the playing version
  EXPECT_EQ(m.download_job(asset("c")).sources, next_listed);
  EXPECT_TRUE(m.download_job(asset("d")).sources.empty());
  // New manifests replace the old source lists too: a is still needed, but "v3" lists no sources.
  m.set_manifests(ManifestAssets{"v3", {asset("a")}}, std::nullopt);
  EXPECT_TRUE(m.download_job(asset("a")).sources.empty());
}

TEST_F(Manager, ReadinessAndMissingBytes) {
  write_file(cache->part_path("x"), "");
  const std::vector<AssetRecord> list = {asset("a", 10), asset("b", 20, true), asset("c", 40), asset("d", std::nullopt)};
  EXPECT_FALSE(m.ready_for(list));
  // 10 for a plus 40 for c. The prefetch asset b is left out, and d has no known size to add.
  EXPECT_EQ(m.missing_bytes(list), 50u);
  EXPECT_TRUE(m.ready_for({}));
  // A prefetch asset that is not stored does not hold readiness back.
  EXPECT_TRUE(m.ready_for({asset("b", 20, true)}));
  // Stored or streamed counts as ready.
  write_file(cache->file_path("a"), std::string(10, 'a'));
  // The recorded size matches the 10 bytes just written, so a drops out of the missing sum, which
  // falls from 50 to 40. The list stays unready because c and d are neither stored nor streamed.
  cache->record("a", Entry{10, 1, false, std::nullopt, std::nullopt, 1});
  {
    // c and d play from the network.
    auto st = m.state();
    EXPECT_TRUE(st.stream.empty());
  }
  EXPECT_FALSE(m.ready_for(list));
  EXPECT_EQ(m.missing_bytes(list), 40u);
}

TEST_F(Manager, StatusRightAfterStart) {
  auto s = m.status();
  EXPECT_EQ(s.verdict, "ok");
  EXPECT_EQ(s.missing_bytes, 0u);
  EXPECT_FALSE(s.downloading);
  EXPECT_FALSE(s.last_error);
  auto j = s.to_json();
  EXPECT_TRUE(j["downloading"].is_null());
  EXPECT_TRUE(j["last_error"].is_null());
  // Pins the number of fields in the status JSON; adding one means changing this count.
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["total_bytes"], 1'000'000'000);
  // The store's "no_space" shows while the state has no error of its own.
  cache->note_error({"no_space", "full"});
  EXPECT_EQ(m.status().last_error, "no_space");
  cache->note_error({"io", "x"});
  // The store now holds "io", which status() does not pass on.
  EXPECT_FALSE(m.status().last_error);
}

TEST_F(Manager, EvictionKeepsTheKeysOfBothSets) {
  for (const char* k : {"a", "b", "c"}) {
    write_file(cache->file_path(k), "12345");
    cache->record(k, Entry{5, 1, false, std::nullopt, std::nullopt, 1});
  }
  m.set_manifests(ManifestAssets{"v1", {asset("a")}}, ManifestAssets{"v2", {asset("b")}});
  // All three keys are offered for eviction. The manager itself spares a, needed by the playing
  // set, and b, needed by the staged one.
  m.evict_not_in_use({"a", "b", "c"});
  EXPECT_TRUE(cache->contains("a"));
  EXPECT_TRUE(cache->contains("b"));
  EXPECT_FALSE(cache->contains("c"));
}

TEST_F(Manager, ClearEmptiesStoreAndBookkeeping) {
  write_file(cache->file_path("a"), "12345");
  cache->record("a", Entry{5, 1, false, std::nullopt, std::nullopt, 1});
  // "no_space" is used because status() shows it; another code would stay hidden and the
  // last_error check below would pass even if clear() left it in place.
  cache->note_error({"no_space", "full"});
  m.clear();
  EXPECT_FALSE(cache->contains("a"));
  auto s = m.status();
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.assets, 0u);
  // clear() reports exactly once, with an empty report, and has done so by the time it returns.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0]);
  EXPECT_FALSE(m.next_retry_at());
  EXPECT_FALSE(m.download_failed("a"));
}

}  // namespace
}  // namespace bx_test
