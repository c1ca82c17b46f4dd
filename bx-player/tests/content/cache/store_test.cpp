// The store: opening and its clean-up, the index file, lookups, removal, eviction.

#include <gtest/gtest.h>

#include <thread>

#include "bx_player/base/log.hpp"
#include "asset_server.hpp"
#include "fixture.hpp"

namespace bx_test {
namespace {

// Writes a stored file for the key and lists it in an index text.
void put_stored(const fs::path& folder, std::string_view key, std::string_view content) {
  // Only the content file is written here, under the hex digest of its key. Each test writes
  // index.json itself, so it can make the index and the files disagree.
  write_file(folder / hex_of(key), content);
}

// Opening writes the index straight away: "{}" is on disk before anything has been recorded.
TEST(CacheStore, OpeningWithoutAnIndexMakesTheFoldersAndAnEmptyIndex) {
  CacheFixture f;
  auto cache = f.open();
  EXPECT_TRUE(fs::is_directory(f.folder() / "tmp"));
  EXPECT_EQ(f.index_file(), "{}");
  EXPECT_EQ(cache->usage().assets, 0u);
}

TEST(CacheStore, OpeningDropsEntriesWithoutTheirFileAndRemovesFilesTheIndexDoesNotList) {
  CacheFixture f;
  // Four kinds of disagreement are set up. "good" has the 5 bytes its entry claims, "short" has 3
  // where the index says 5, "stray" has a file but no entry, and "gone", listed below, has an
  // entry but no file. Only "good" may survive.
  put_stored(f.folder(), "good", "12345");
  put_stored(f.folder(), "short", "123");
  put_stored(f.folder(), "stray", "left over from a lost index");
  write_file(f.folder() / "notes.txt", "not a name the cache makes");
  write_file(f.folder() / "index.json",
             R"({"good":{"bytes":5,"last_used":1,"stored_at":1},)"
             R"("short":{"bytes":5,"last_used":1,"stored_at":1},)"
             R"("gone":{"bytes":5,"last_used":1,"stored_at":1}})");
  auto cache = f.open();
  EXPECT_TRUE(cache->contains("good"));
  EXPECT_FALSE(cache->contains("short"));
  EXPECT_FALSE(cache->contains("gone"));
  // The whole text is compared, so this also fixes the order of the fields and how absent ones are
  // written: pinned as false, sha256 and mime as null.
  EXPECT_EQ(f.index_file(), R"({"good":{"bytes":5,"last_used":1,"pinned":false,"sha256":null,"mime":null,"stored_at":1}})");
  // Files of entries no longer listed would fill the disk uncounted.
  EXPECT_FALSE(fs::exists(f.folder() / hex_of("short")));
  EXPECT_FALSE(fs::exists(f.folder() / hex_of("stray")));
  // Clean-up spares a file whose name is not a digest, even though the index does not list it.
  EXPECT_TRUE(fs::exists(f.folder() / "notes.txt"));
  EXPECT_EQ(cache->usage().used_bytes, 5u);
}

TEST(CacheStore, ADamagedIndexOpensEmptyAndItsFilesGo) {
  // One bad entry spoils the whole index, just as text that does not parse does. The file of "a"
  // has the right 5 bytes, but this test stores no manifest whose digest could vouch for it, so it
  // is deleted rather than listed again.
  for (const char* text : {R"({"a":{"bytes":5,"last_used":1}})",             // no stored_at
                           R"({"a":{"bytes":5.5,"last_used":1,"stored_at":1}})",  // a fraction
                           R"({"a":{"bytes":-5,"last_used":1,"stored_at":1}})",
                           R"(["a"])", "{not json"}) {
    SCOPED_TRACE(text);
    CacheFixture f;
    put_stored(f.folder(), "a", "12345");
    write_file(f.folder() / "index.json", text);
    auto cache = f.open();
    EXPECT_FALSE(cache->contains("a"));
    EXPECT_EQ(f.index_file(), "{}");
    EXPECT_FALSE(fs::exists(f.folder() / hex_of("a")));
  }
}

TEST(CacheStore, EntriesReadFromObjectsInAnyOrderOrFromArrays) {
  // The unknown field "x" is ignored, and the missing pinned and sha256 become false and null.
  auto object = Entry::deserialize(R"({"stored_at":3,"mime":"image/png","x":1,"bytes":5,"last_used":2})"_json);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (Entry{5, 2, false, std::nullopt, "image/png", 3}));
  // In an array the position gives the meaning: bytes, last_used, pinned, sha256, mime, stored_at.
  auto array = Entry::deserialize(R"([5,2,true,"ab",null,3])"_json);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Entry{5, 2, true, "ab", std::nullopt, 3}));
  // Reading is strict where a value could be misunderstood: a seventh element is refused, and so
  // is the number 1 in place of a boolean.
  EXPECT_FALSE(Entry::deserialize(R"([5,2,true,"ab",null,3,7])"_json));
  EXPECT_FALSE(Entry::deserialize(R"({"bytes":5,"last_used":2,"stored_at":3,"pinned":1})"_json));
}

TEST(CacheStore, PartFilesOlderThanADayGoAtOpening) {
  CacheFixture f;
  // File ages are set against the file system's clock, not the fixture's settable one. At 25 and
  // 23 hours the files lie an hour on either side of the limit, so a slow run does not change the
  // outcome.
  const auto now = fs::file_time_type::clock::now();
  write_file(f.folder() / "tmp" / "old.part", "x");
  write_file(f.folder() / "tmp" / "young.part", "y");
  fs::last_write_time(f.folder() / "tmp" / "old.part", now - std::chrono::hours(25));
  fs::last_write_time(f.folder() / "tmp" / "young.part", now - std::chrono::hours(23));
  f.open();
  EXPECT_FALSE(fs::exists(f.folder() / "tmp" / "old.part"));
  EXPECT_TRUE(fs::exists(f.folder() / "tmp" / "young.part"));
}

TEST(CacheStore, FileNamesAreTheDigestOfTheKey) {
  CacheFixture f;
  auto cache = f.open();
  // Keys are case-sensitive. Because the name is a digest, "Logo" and "logo" stay two files even
  // on a file system that ignores case.
  EXPECT_EQ(cache->file_path("Logo"), f.folder() / hex_of("Logo"));
  EXPECT_NE(cache->file_path("Logo"), cache->file_path("logo"));
  EXPECT_EQ(cache->part_path("Logo"), f.folder() / "tmp" / (hex_of("Logo") + ".part"));
}

TEST(CacheStore, GetMarksUseAndSavesAtMostOncePerThirtySeconds) {
  CacheFixture f;
  put_stored(f.folder(), "a", "12345");
  write_file(f.folder() / "index.json", R"({"a":{"bytes":5,"last_used":1,"stored_at":1,"mime":"text/plain"}})");
  auto cache = f.open();
  // The fixture's clock counts milliseconds. The uses at t0 and t0 + 10000 change only the index
  // in memory; the one at t0 + 31000 is past the thirty seconds and writes the file, with the time
  // of that latest use.
  const std::int64_t t0 = f.clock->load();
  auto got = cache->get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, 5u);
  EXPECT_EQ(got->mime, "text/plain");
  EXPECT_EQ(got->path, f.folder() / hex_of("a"));
  // The comma in the searched text matters: without it, "last_used":1 would also match a longer
  // time that begins with 1.
  EXPECT_NE(f.index_file().find(R"("last_used":1,)"), std::string::npos);  // not written yet
  *f.clock = t0 + 10000;
  cache->get("a");
  EXPECT_NE(f.index_file().find(R"("last_used":1,)"), std::string::npos);
  *f.clock = t0 + 31000;
  cache->get("a");
  EXPECT_NE(f.index_file().find("\"last_used\":" + std::to_string(t0 + 31000)), std::string::npos);
}

TEST(CacheStore, AFileDeletedByHandIsNotServed) {
  CacheFixture f;
  put_stored(f.folder(), "a", "12345");
  write_file(f.folder() / "index.json", R"({"a":{"bytes":5,"last_used":1,"stored_at":1}})");
  auto cache = f.open();
  // The three lookups differ here. contains looks at the disk and leaves the index alone, entry
  // reads only the index, and get finds the file missing and drops the entry.
  fs::remove(f.folder() / hex_of("a"));
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_TRUE(cache->entry("a"));  // contains changes nothing
  EXPECT_FALSE(cache->get("a"));
  EXPECT_FALSE(cache->entry("a"));
}

TEST(CacheStore, LocateAnswersWhereTheFileIsWithoutLookingAtTheDisk) {
  CacheFixture f;
  // The keys differ only in case, hold a slash and a space, or go beyond ASCII, and two have no
  // type. None of this may leak into the file name or confuse one key with another.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Logo", "image/png"}, {"logo", ""}, {"x/y z", "text/plain"}, {"caf\xc3\xa9", ""}};
  std::string index = "{";
  for (const auto& [key, mime] : keys) {
    put_stored(f.folder(), key, "12345");
    if (index.size() > 1) index += ",";
    // The key goes through the JSON library so that it is quoted and escaped properly; the rest of
    // the entry is plain text.
    index += core_wasm::Json(key).dump() + ":{\"bytes\":5,\"last_used\":1,\"stored_at\":1" +
             (mime.empty() ? "" : ",\"mime\":\"" + mime + "\"") + "}";
  }
  write_file(f.folder() / "index.json", index + "}");
  auto cache = f.open();
  *f.clock = f.clock->load() + 5;
  for (int round = 0; round < 2; ++round)  // the second from the kept names
    for (const auto& [key, mime] : keys) {
      SCOPED_TRACE(key);
      auto found = cache->locate(key);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->path, cache->file_path(key).string());
      EXPECT_EQ(found->name, hex_of(key));
      EXPECT_EQ(found->mime, mime.empty() ? std::nullopt : std::optional<std::string>(mime));
      // locate counts as a use as well. The clock was moved on after opening, so the time found
      // here can only come from the lookup.
      EXPECT_EQ(cache->entry(key)->last_used, f.clock->load());
    }
  EXPECT_FALSE(cache->locate("LOGO"));

  // A file gone stays listed until the server says so.
  fs::remove(f.folder() / hex_of("Logo"));
  // Since locate does not check the disk, whoever opens the file has to report a missing one
  // through forget_gone. Until then the entry is still handed out.
  EXPECT_TRUE(cache->locate("Logo"));
  cache->forget_gone("Logo");
  EXPECT_FALSE(cache->entry("Logo"));
  EXPECT_FALSE(cache->locate("Logo"));
  // Forgetting "Logo" must not touch its neighbour "logo", and forgetting a key that was never
  // listed does nothing.
  EXPECT_TRUE(cache->locate("logo"));
  cache->forget_gone("never listed");
}

TEST(CacheStore, LocateNamesEveryKeyRightPastTheNamesItKeeps) {
  CacheFixture f;
  // Enough keys that the names locate keeps cannot cover them all. A name kept for one key and
  // returned for another would point to the wrong asset's file.
  constexpr int n = 5000;
  std::string index = "{";
  for (int i = 0; i < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    put_stored(f.folder(), key, "1");
    index += (i ? ",\"" : "\"") + key + "\":{\"bytes\":1,\"last_used\":1,\"stored_at\":1}";
  }
  write_file(f.folder() / "index.json", index + "}");
  auto cache = f.open();
  // The first round asks for every key in order, the second for every seventh (k0, k7, k14 and so
  // on, 715 keys), so names are asked for again in a different pattern.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; i += round ? 7 : 1) {
      const std::string key = "k" + std::to_string(i);
      auto found = cache->locate(key);
      ASSERT_TRUE(found) << key;
      ASSERT_EQ(found->name, hex_of(key)) << key;
    }
}

// An index of keys with the given sizes, last uses and pins, and their files.
std::shared_ptr<Cache> open_with(CacheFixture& f, const std::vector<std::tuple<std::string, int, int, bool>>& entries) {
  std::string index = "{";
  for (const auto& [key, bytes, used, pinned] : entries) {
    // The file must have exactly the listed size, because opening drops an entry whose file is
    // shorter than the index says.
    put_stored(f.folder(), key, std::string(static_cast<std::size_t>(bytes), 'x'));
    if (index.size() > 1) index += ",";
    // The key is put in without escaping, so callers must pass keys that need none in JSON.
    index += "\"" + key + "\":{\"bytes\":" + std::to_string(bytes) + ",\"last_used\":" + std::to_string(used) +
             ",\"pinned\":" + (pinned ? "true" : "false") + ",\"stored_at\":0}";
  }
  write_file(f.folder() / "index.json", index + "}");
  return f.open();
}

TEST(CacheStore, EvictionTakesTheLeastRecentlyUsedUntilTheTarget) {
  // target is the number of bytes to free, keep the keys that must stay, chosen the evicted keys
  // in order, and bytes what they free together, which may exceed the target.
  struct Case {
    std::uint64_t target;
    std::set<std::string, std::less<>> keep;
    std::vector<std::string> chosen;
    std::uint64_t bytes;
  };
  // Whole entries of 10 bytes go until the target is reached. For 11, "b" frees 10, which is not
  // enough, so "a" follows and the total is 20. For 15 with "a" kept, "b" and then "c" go. A
  // target of 1000 cannot be met: the four unpinned entries free 40, and that is returned without
  // an error.
  const std::vector<Case> cases = {
      {0, {}, {}, 0},
      {1, {}, {"b"}, 10},                   // oldest first
      {11, {}, {"b", "a"}, 20},             // equal last use: key order
      {21, {}, {"b", "a", "c"}, 30},
      {15, {"a"}, {"b", "c"}, 20},          // kept keys are skipped
      {1000, {}, {"b", "a", "c", "e"}, 40}, // pinned "d" never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CacheFixture f;
    // "d" has the oldest use of all, so only its pin keeps it from being chosen first.
    auto cache = open_with(f, {{"a", 10, 5, false}, {"b", 10, 1, false}, {"c", 10, 5, false},
                               {"d", 10, 0, true}, {"e", 10, 9, false}});
    auto out = cache->evict_oldest(c.target, c.keep);
    EXPECT_EQ(out.keys, c.chosen);
    EXPECT_EQ(out.bytes, c.bytes);
    for (const auto& k : c.chosen) {
      EXPECT_FALSE(cache->contains(k));
      EXPECT_FALSE(fs::exists(f.folder() / hex_of(k)));
    }
    EXPECT_TRUE(cache->contains("d"));
  }
}

TEST(CacheStore, RemovingAKeyWithoutAnEntryDeletesItsFilesAndMarksIt) {
  CacheFixture f;
  auto cache = f.open();
  write_file(cache->part_path("k"), "part");
  // The result is 0 because no entry was listed, yet the part file is deleted and the key is still
  // marked as evicted.
  EXPECT_EQ(cache->remove_keys({"k"}), 0u);
  EXPECT_FALSE(fs::exists(cache->part_path("k")));
  EXPECT_TRUE(cache->take_evicted("k"));
  // Taking the mark clears it, so an eviction is reported once.
  EXPECT_FALSE(cache->take_evicted("k"));
}

TEST(CacheStore, ClearLeavesNothing) {
  CacheFixture f;
  // clear also removes the pinned "p", which eviction would spare.
  auto cache = open_with(f, {{"a", 10, 5, false}, {"p", 10, 5, true}});
  write_file(f.folder() / "tmp" / "other.part", "x");
  cache->note_error({"io", "broken"});
  cache->clear();
  EXPECT_EQ(f.index_file(), "{}");
  EXPECT_EQ(list_dir(f.folder() / "tmp"), "");
  EXPECT_FALSE(cache->usage().last_error);
  EXPECT_FALSE(fs::exists(f.folder() / hex_of("p")));
}

TEST(CacheStore, UsageCountsTheIndexAndAsksTheVolume) {
  CacheFixture f;
  f.disk->capacity = 1000;
  auto cache = open_with(f, {{"a", 10, 5, false}, {"b", 20, 5, false}});
  auto u = cache->usage();
  EXPECT_EQ(u.used_bytes, 30u);
  EXPECT_EQ(u.assets, 2u);
  // The fake volume counts everything in the folder, so the index file takes space too: 1000 less
  // the 30 bytes of content less the length of the index. used_bytes counts the content alone.
  EXPECT_EQ(u.free_bytes, 1000u - 30u - index_text({{"a", {10, 5, false, {}, {}, 0}}, {"b", {20, 5, false, {}, {}, 0}}}).size());
  EXPECT_EQ(u.total_bytes, 1000u);
  f.disk->broken = true;
  u = cache->usage();
  // When the volume cannot be asked, both figures are absent rather than zero, which would read as
  // a full disk.
  EXPECT_FALSE(u.free_bytes);
  EXPECT_FALSE(u.total_bytes);
  // The real query answers for a real folder.
  auto real = query_volume(f.folder());
  ASSERT_TRUE(real);
  EXPECT_GT(real->total_bytes, 0u);
}

TEST(CacheStore, SmallHelpers) {
  // Digests are compared without regard to case, but a different length never matches.
  EXPECT_TRUE(digest_matches(std::string(64, 'A'), std::string(64, 'a')));
  EXPECT_FALSE(digest_matches(std::string(64, 'a'), std::string(63, 'a')));
  EXPECT_EQ(short_digest("0123456789abcdef"), "0123456789ab");
  // The label keeps the host's spelling and drops scheme, port, path and query. Text without a
  // host gets a general name instead of an empty one.
  EXPECT_EQ(host_label("https://cdn.Example.com:8443/a/b.mp4?x=1"), "cdn.Example.com");
  EXPECT_EQ(host_label("/a/b.mp4"), "the server");
  EXPECT_EQ(host_label("not a url"), "the server");
  EXPECT_TRUE(disk_full(ENOSPC));
  // A used-up quota counts as a full disk; a plain I/O error does not.
  EXPECT_TRUE(disk_full(EDQUOT));
  EXPECT_FALSE(disk_full(EIO));

  TempDir dir;
  const std::string content = pattern_bytes(600000);
  write_file(dir / "f", content);
  auto digest = hash_file(dir / "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, hex_of(content));
  // A file that cannot be read gives no digest, which differs from the digest of empty content.
  EXPECT_FALSE(hash_file(dir / "missing"));
}

TEST(CacheStore, AFailedIndexWriteIsLoggedAndTheIndexInMemoryStays) {
  CacheFixture f;
  auto cache = open_with(f, {{"a", 10, 5, false}});
  // The recorder has to be in place before the failing save, or the warning would be missed.
  bx_player::log::RecordGuard guard;
  fs::remove(f.folder() / "index.json");
  // A directory under the index's name makes the write fail even for a user whom file permissions
  // would not stop.
  fs::create_directory(f.folder() / "index.json");  // a folder where the file goes
  cache->save_index();
  EXPECT_TRUE(guard.recorder().contains(bx_player::log::Level::warn, "cache index: "));
  // The failed save costs only the copy on disk: the entry and its file still serve.
  EXPECT_TRUE(cache->contains("a"));
}

}  // namespace
}  // namespace bx_test
