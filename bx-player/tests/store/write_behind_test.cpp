// Files written behind their writer: the caller never waits for the disk,
// readers see what waits, a file ends in its newest state, and files that
// change together keep their order. A first-in-first-out special file in
// place of a job's temporary file holds the writer's thread still (its open
// waits for a reader), as a busy disk would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::store {
namespace {

using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Holds the writer in the write of `dir/held.json` until released.
class Hold {
 public:
  Hold(WriteBehind& writer, const fs::path& dir) : fifo_(dir / "held.json.tmp") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    job_ = writer.write(dir / "held.json", "x", "held");
  }
  ~Hold() { release(); }
  std::uint64_t job() const { return job_; }
  // Lets the held write go on (it then fails: the temporary file is no regular file).
  void release() {
    if (released_) return;
    released_ = true;
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path fifo_;
  std::uint64_t job_ = 0;
  bool released_ = false;
};

TEST(WriteBehind, TheCallerGoesOnWhileTheDiskWaitsAndReadersSeeTheNewestText) {
  TempDir dir;
  WriteBehind writer;
  log::RecordGuard log;
  Hold hold(writer, dir.path());
  const fs::path kv = dir / "kv.json";
  auto store = std::make_shared<KvStore>(kv);
  store->write_behind(&writer);
  const DocStore docs(dir / "docs", &writer);
  // Each call returns with the writer held: none waited for it.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->kv_set("bx.player.n", std::to_string(i)).ok());
  ASSERT_TRUE(docs.write_doc("manifest", Json{{"manifest_version", "m2"}}).ok());
  EXPECT_FALSE(writer.wait_done(hold.job(), 0ms)) << "the held write is not done";
  EXPECT_FALSE(fs::exists(kv)) << "nothing reached the disk past the held write";
  EXPECT_EQ(store->kv_get("bx.player.n"), "3");
  // What a reader sees is what waits: the newest map, the new document.
  EXPECT_EQ(writer.pending(kv), std::optional<std::optional<std::string>>(R"({"bx.player.n":"3"})"));
  ASSERT_TRUE(docs.read_doc("manifest"));
  EXPECT_EQ((*docs.read_doc("manifest"))["manifest_version"], "m2");
  EXPECT_EQ(read_through(docs.path_of("manifest"), &writer), R"({"manifest_version":"m2"})");
  const std::uint64_t mark = store->written_mark();
  EXPECT_FALSE(store->wait_written(mark, 0ms));

  hold.release();
  ASSERT_TRUE(store->wait_written(mark, 30s));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(kv), R"({"bx.player.n":"3"})");
  EXPECT_EQ(read_file(docs.path_of("manifest")), R"({"manifest_version":"m2"})");
  EXPECT_FALSE(writer.pending(kv).has_value());
  // The held job failed, said so, and held nothing else back.
  EXPECT_TRUE(log.recorder().contains(log::Level::warn, "held: "));
  EXPECT_FALSE(fs::exists(dir / "held.json"));
}

// Texts handed over one after another, from one thread or from many under
// the store's lock: the file always ends in the last, never overtaken by an
// earlier one; a removal after a write removes, a write after a removal writes.
TEST(WriteBehind, AFileEndsInItsNewestStateAndRemovalsKeepTheirPlace) {
  TempDir dir;
  WriteBehind writer;
  const fs::path file = dir / "a.json";
  for (int i = 0; i < 200; ++i) writer.write(file, std::to_string(i), "a");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(file), "199");
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> steps;  // none: remove
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"written, then removed", {"1", std::nullopt}, std::nullopt},
      {"removed, then written", {std::nullopt, "2"}, "2"},
      {"written, removed, written", {"1", std::nullopt, "3"}, "3"},
  };
  for (const auto& c : cases) {
    Hold hold(writer, dir.path());  // all of them wait together
    for (const auto& step : c.steps)
      if (step)
        writer.write(file, *step, "a");
      else
        writer.remove(file, "a");
    EXPECT_EQ(writer.pending(file), std::optional<std::optional<std::string>>(c.left)) << c.what;
    EXPECT_EQ(read_through(file, &writer), c.left) << c.what;
    hold.release();
    ASSERT_TRUE(writer.flush()) << c.what;
    EXPECT_EQ(fs::exists(file), c.left.has_value()) << c.what;
    if (c.left) EXPECT_EQ(read_file(file), *c.left) << c.what;
    fs::remove(dir / "held.json.tmp");
  }
  // Many threads, each change handed over under one lock as the stores do.
  auto kv = std::make_shared<KvStore>(dir / "kv.json");
  kv->write_behind(&writer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) (void)kv->kv_set("bx.player.t" + std::to_string(t), std::to_string(i));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(dir / "kv.json"),
            R"({"bx.player.t0":"49","bx.player.t1":"49","bx.player.t2":"49","bx.player.t3":"49"})");
}

// Files that change together (a manifest and its data) change in turn: one
// that cannot be written leaves the later ones as they were, behind the
// caller as at once.
TEST(WriteBehind, APairChangesInTurnAndAFailedFirstLeavesTheSecond) {
  for (const bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "written behind" : "written at once");
    TempDir dir;
    WriteBehind writer;
    log::RecordGuard log;
    const DocStore docs(dir / "docs", behind ? &writer : nullptr);
    const Json m1{{"manifest_version", "m1"}}, d1{{"data_version", "d1"}};
    ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(read_file(docs.path_of("data")), R"({"data_version":"d1"})");
    // The new manifest has no data: its data document goes.
    const Json m2{{"manifest_version", "m2"}};
    ASSERT_TRUE(docs.write_docs({{"manifest", &m2}, {"data", nullptr}}).ok());
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(read_file(docs.path_of("manifest")), R"({"manifest_version":"m2"})");
    EXPECT_FALSE(fs::exists(docs.path_of("data")));
    // The manifest cannot be written (a folder holds its temporary file's name): the data stays as it was.
    ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
    ASSERT_TRUE(writer.flush());
    fs::create_directories(dir / "docs" / "manifest.json.tmp" / "x");
    const Json m3{{"manifest_version", "m3"}}, d3{{"data_version", "d3"}};
    auto saved = docs.write_docs({{"manifest", &m3}, {"data", &d3}});
    ASSERT_TRUE(writer.flush());
    if (!behind) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "manifest");
    }
    EXPECT_EQ(read_file(docs.path_of("manifest")), R"({"manifest_version":"m1"})");
    EXPECT_EQ(read_file(docs.path_of("data")), R"({"data_version":"d1"})");
    EXPECT_TRUE(log.recorder().contains(log::Level::warn, "store manifest: "));
    if (behind) EXPECT_TRUE(log.recorder().contains("; the files changed with it keep what they held"));
  }
}

// A writer that ends writes what still waits first.
TEST(WriteBehind, AnEndingWriterWritesWhatWaits) {
  TempDir dir;
  {
    WriteBehind writer;
    for (int i = 0; i < 20; ++i) writer.write(dir / ("f" + std::to_string(i)), std::to_string(i), "f");
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read_file(dir / ("f" + std::to_string(i))), std::to_string(i));
}

// A save of its own, as a user's change of a setting makes it, comes after
// the saves waiting for the writer: it waits for that file alone.
TEST(WriteBehind, WaitingForOneFileWaitsForItsJobsAlone) {
  TempDir dir;
  WriteBehind writer;
  Hold hold(writer, dir.path());
  writer.write(dir / "other.json", "o", "other");
  EXPECT_TRUE(writer.wait_idle(dir / "settings.json", 0ms)) << "no job of that file";
  EXPECT_FALSE(writer.wait_idle(dir / "other.json", 0ms));
  hold.release();
  EXPECT_TRUE(writer.wait_idle(dir / "other.json", 30s));
  EXPECT_EQ(read_file(dir / "other.json"), "o");
}

}  // namespace
}  // namespace bx_player::store
