// The key-value store "kv.json" and the stored documents.

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

using bx_test::list_dir;
using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Exercises the two stores that sit on top of the file layer. KvStore reads kv.json once when
// opened, answers from memory, and writes the whole object back when a value changes; opening the
// folder again is how the tests see what really reached the disk. DocStore keeps one JSON file per
// document name in a folder chosen by the player's id. Both return a failed write to the caller
// and log it as a warning.
TEST(KvStore, StartsEmptyWithoutAFileOrWithAnotherKindOfValue) {
  // Beside the missing file there are two sorts: "{" and the empty text do not parse, while the
  // array, the number, null and the string parse but are no object. All of them count as an empty
  // store.
  const char* files[] = {nullptr, "[1, 2]", "42", "{", "", "null", "\"text\""};
  for (const char* file : files) {
    TempDir dir;
    if (file) write_file(dir / "kv.json", file);
    auto kv = KvStore::open_kv(dir.path());
    EXPECT_FALSE(kv->kv_get("bx.player.run").has_value()) << (file ? file : "no file");
    EXPECT_EQ(file ? read_file(dir / "kv.json") : std::string(), file ? file : "");  // opening writes nothing
    ASSERT_TRUE(kv->kv_set("bx.player.run", "{\"saved\":null}").ok());
    // A value is stored as text, not as JSON of its own, so its quotes are escaped within the
    // file.
    EXPECT_EQ(read_file(dir / "kv.json"), R"({"bx.player.run":"{\"saved\":null}"})");
    EXPECT_EQ(list_dir(dir.path()), "kv.json");
  }
}

TEST(KvStore, ValuesOfOtherKindsStayUntilTheirKeyIsSet) {
  TempDir dir;
  write_file(dir / "kv.json", R"({"bx.sync.seq.wall": 17, "bx.player.clock.held": "x"})");
  auto kv = KvStore::open_kv(dir.path());
  // 17 is a number in the file, and kv_get answers text only. The entry is not dropped, though:
  // the next write below still carries it.
  EXPECT_FALSE(kv->kv_get("bx.sync.seq.wall").has_value());
  EXPECT_EQ(kv->kv_get("bx.player.clock.held"), "x");
  ASSERT_TRUE(kv->kv_set("bx.player.reload.last", R"({"at":1,"reason":"daily"})").ok());
  EXPECT_EQ(read_file(dir / "kv.json"),
            R"({"bx.player.clock.held":"x","bx.player.reload.last":"{\"at\":1,\"reason\":\"daily\"}","bx.sync.seq.wall":17})");
  // Setting the key replaces the number with the string "18", and from then on it can be read.
  ASSERT_TRUE(kv->kv_set("bx.sync.seq.wall", "18").ok());
  EXPECT_EQ(kv->kv_get("bx.sync.seq.wall"), "18");
  EXPECT_EQ(KvStore::open_kv(dir.path())->kv_get("bx.sync.seq.wall"), "18");
}

TEST(KvStore, SameTextWritesNothing) {
  TempDir dir;
  auto kv = KvStore::open_kv(dir.path());
  ASSERT_TRUE(kv->kv_set("bx.player.commands.done", "[\"c1\"]").ok());
  // Changing the file behind the store's back shows whether it is written again.
  write_file(dir / "kv.json", "{}");
  ASSERT_TRUE(kv->kv_set("bx.player.commands.done", "[\"c1\"]").ok());
  EXPECT_EQ(read_file(dir / "kv.json"), "{}");
  // A changed value writes the whole object from memory. The "{}" put there by hand is replaced
  // and not merged.
  ASSERT_TRUE(kv->kv_set("bx.player.commands.done", "[\"c1\",\"c2\"]").ok());
  EXPECT_EQ(read_file(dir / "kv.json"), R"({"bx.player.commands.done":"[\"c1\",\"c2\"]"})");
}

TEST(KvStore, KeysInByteOrderWhateverTheOrderOfSetting) {
  const std::vector<std::pair<std::string, std::string>> entries{
      {"bx.sync.seq.a", "3"}, {"bx.player.run", "{}"}, {"bx.player.clock.held", "{\"offset_ms\":-5}"}};
  std::string first;
  for (int order = 0; order < 2; ++order) {
    TempDir dir;
    auto kv = KvStore::open_kv(dir.path());
    if (order == 0) {
      for (const auto& [k, v] : entries) ASSERT_TRUE(kv->kv_set(k, v).ok());
    } else {
      // The second round sets the same entries backwards; its file must match that of the first
      // round byte for byte.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) ASSERT_TRUE(kv->kv_set(it->first, it->second).ok());
    }
    const std::string text = read_file(dir / "kv.json");
    if (order == 0) first = text;
    else EXPECT_EQ(text, first);
    EXPECT_LT(text.find("bx.player.clock.held"), text.find("bx.player.run"));
    EXPECT_LT(text.find("bx.player.run"), text.find("bx.sync.seq.a"));
    // A restart reads back everything.
    auto again = KvStore::open_kv(dir.path());
    for (const auto& [k, v] : entries) EXPECT_EQ(again->kv_get(k), v) << k;
  }
}

TEST(KvStore, FailedWriteIsLoggedReturnedAndRetriedWithTheNextChange) {
  TempDir dir;
  auto kv = KvStore::open_kv(dir.path());
  // Made after opening, so the store starts empty without trouble. The folder then blocks the
  // rename, and its content keeps it from being replaced.
  fs::create_directories(dir / "kv.json" / "in-the-way");
  // Must exist before the write that fails, or the warning would go unrecorded.
  log::RecordGuard logs;
  auto r = kv->kv_set("bx.player.run", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(logs.recorder().contains(log::Level::warn, "kv: rename"));
  // The value stays in memory although it did not reach the disk. That is why the later write of
  // another key brings "a" into the file as well.
  EXPECT_EQ(kv->kv_get("bx.player.run"), "a");
  fs::remove_all(dir / "kv.json");
  ASSERT_TRUE(kv->kv_set("bx.player.other", "b").ok());
  EXPECT_EQ(read_file(dir / "kv.json"), R"({"bx.player.other":"b","bx.player.run":"a"})");
}

TEST(KvStore, LeftOverTemporaryFileLosesNothing) {
  TempDir dir;
  write_file(dir / "kv.json", R"({"bx.player.run":"kept"})");
  // Cut off in the middle of the value, as by a stop during writing. Opening reads kv.json and
  // ignores this file; the next write then uses up the name, so it is gone afterwards.
  write_file(dir / "kv.json.tmp", R"({"bx.player.run":"half)");
  auto kv = KvStore::open_kv(dir.path());
  EXPECT_EQ(kv->kv_get("bx.player.run"), "kept");
  ASSERT_TRUE(kv->kv_set("bx.player.x", "y").ok());
  EXPECT_EQ(list_dir(dir.path()), "kv.json");
  EXPECT_EQ(KvStore::open_kv(dir.path())->kv_get("bx.player.run"), "kept");
}

// The temporary name is the same for all writes to kv.json, so two writes at once would share one
// file. Changing the map and writing it have to happen as one step; otherwise an older state could
// be renamed over a newer one.
TEST(KvStore, WritesFromManyThreadsNeverOverlap) {
  TempDir dir;
  auto kv = KvStore::open_kv(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) (void)kv->kv_set("bx.sync.seq.t" + std::to_string(t), std::to_string(i));
    });
  for (auto& t : threads) t.join();
  auto again = KvStore::open_kv(dir.path());
  // Each thread counts its own key from 0 to 24, so 24 must be the last value on disk whichever
  // thread finishes last.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(again->kv_get("bx.sync.seq.t" + std::to_string(t)), "24");
  EXPECT_EQ(list_dir(dir.path()), "kv.json");
}

TEST(DocStore, WriteReadRemove) {
  TempDir dir;
  DocStore docs(docs_dir(dir.path(), std::string("bxd.p1.secret")));
  // The folder is named by the middle part of the key, "p1"; the secret part does not appear in
  // the path.
  EXPECT_EQ(docs.folder(), dir / "docs" / "p1");
  const Json manifest = Json::parse(R"({"stage": {"id": "s1"}, "programs": [1, 2.5, "x"]})");
  ASSERT_TRUE(docs.write_doc("manifest", manifest).ok());
  // Object keys are written sorted, so "programs" comes before "stage" although the source text
  // has them the other way round. The array keeps its order.
  EXPECT_EQ(read_file(dir / "docs" / "p1" / "manifest.json"), R"({"programs":[1,2.5,"x"],"stage":{"id":"s1"}})");
  EXPECT_EQ(docs.read_doc("manifest"), manifest);

  EXPECT_FALSE(docs.read_doc("data").has_value());
  write_file(dir / "docs" / "p1" / "data.json", R"({"data_version": "v)");  // cut short by hand
  EXPECT_FALSE(docs.read_doc("data").has_value());
  // A document feeds the core: a key given twice makes it unreadable.
  write_file(dir / "docs" / "p1" / "data.json", R"({"data_version": "v1", "data_version": "v2"})");
  EXPECT_FALSE(docs.read_doc("data").has_value());
  // "v" stands in two separate row objects, so it is not a repeated key and the document stays
  // readable.
  write_file(dir / "docs" / "p1" / "data.json", R"({"data_version": "v1", "rows": [{"v": 1}, {"v": 2}]})");
  EXPECT_TRUE(docs.read_doc("data").has_value());

  log::RecordGuard logs;
  docs.remove_doc("stage");  // never written
  // Removing a document that does not exist is no failure and leaves no log record.
  EXPECT_TRUE(logs.recorder().records().empty());
  docs.remove_doc("manifest");
  EXPECT_FALSE(docs.read_doc("manifest").has_value());
  EXPECT_EQ(list_dir(dir / "docs" / "p1"), "data.json");
}

TEST(DocStore, FailedWriteIsLoggedWithTheName) {
  TempDir dir;
  // With a file at "docs", the folder "docs/none" cannot be made. The write therefore fails at its
  // first step, and the warning puts the document's name before the error of the file layer.
  write_file(dir / "docs", "a file where the folder should be");
  DocStore docs(dir / "docs" / "none");
  log::RecordGuard logs;
  auto r = docs.write_doc("stage", Json{{"stage_id", "s"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(logs.recorder().contains(log::Level::warn, "store stage: create folder"));
}

}  // namespace
}  // namespace bx_player::store
