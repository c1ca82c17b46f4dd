// Files written behind their writer: the caller never waits for the disk,
// readers see what waits, a file ends in its newest state, files that change
// together keep their order, the queue holds a job per file at most, a
// waiter hears when its job is on the disk, and a file that cannot be written
// is told at a pace. A first-in-first-out special file in place of a job's
// temporary file holds the writer's thread still (its open waits for a
// reader), as a busy disk would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"
#include "support/held_writer.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::store {
namespace {

using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Hold = bx_player::testing::HeldWriter;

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
  EXPECT_EQ(store->wait_written(mark, 0ms), KvStore::Written::waiting);

  hold.release();
  ASSERT_EQ(store->wait_written(mark, 30s), KvStore::Written::yes);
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
    if (behind) EXPECT_TRUE(log.recorder().contains("; store data keeps what it held"));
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

// A wait for one file's jobs waits for those alone.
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

// A manifest and its data written as a pair, the data alone, the pair again,
// over and over while the writer is held: each file has one job waiting at
// most, every file ends in its newest state, and a pair still changes in
// turn (a manifest that cannot be written leaves the data as it was).
TEST(WriteBehind, TheQueueHoldsAJobPerFileWhateverTheMixOfJobs) {
  TempDir dir;
  WriteBehind writer;
  log::RecordGuard log;
  const fs::path manifest = dir / "manifest.json", data = dir / "data.json", kv = dir / "kv.json";
  auto pair = [&](int i) {
    return writer.change({{manifest, "m" + std::to_string(i), "store manifest"},
                          {data, "d" + std::to_string(i), "store data"}});
  };
  {
    Hold hold(writer, dir.path());
    for (int i = 0; i < 100; ++i) {
      pair(i);
      writer.write(data, "lone " + std::to_string(i), "store data");
      writer.write(kv, std::to_string(i), "kv");
      EXPECT_LE(writer.waiting(), 3u) << "round " << i;
    }
    pair(100);
    EXPECT_EQ(read_through(data, &writer), "d100");
    hold.release();
    ASSERT_TRUE(writer.flush());
  }
  EXPECT_EQ(read_file(manifest), "m100");
  EXPECT_EQ(read_file(data), "d100");
  EXPECT_EQ(read_file(kv), "99");
  fs::remove(dir / "held.json.tmp");

  // A lone data document that joins a waiting pair keeps its place behind the
  // manifest: the manifest fails, and neither the pair's data nor it lands.
  {
    Hold hold(writer, dir.path());
    fs::create_directories(dir / "manifest.json.tmp" / "x");
    pair(101);
    writer.write(data, "lone 101", "store data");
    hold.release();
    ASSERT_TRUE(writer.flush());
  }
  EXPECT_EQ(read_file(manifest), "m100");
  EXPECT_EQ(read_file(data), "d100");
  EXPECT_TRUE(log.recorder().contains(log::Level::warn, "store manifest: "));
}

// A pair that joins other waiting changes of its files keeps its own order and
// its rule: when the manifest cannot be written, its data keeps the text it
// had on the disk, whatever joined it before or after, and the line of the
// failure names the data. Each row is also run with nothing in the way: then
// every file ends in its newest text.
TEST(WriteBehind, AJoinedPairIsNeverLeftHalfNew) {
  struct Case {
    const char* name;
    std::function<void(const DocStore&)> steps;
    // What the folder holds once all is written, with nothing in the way.
    const char* manifest;
    std::optional<const char*> data;
  };
  const Json m1{{"manifest_version", "m1"}}, d1{{"data_version", "d1"}};
  const Json m2{{"manifest_version", "m2"}}, d2{{"data_version", "d2"}};
  const Json lone{{"data_version", "d0"}, {"renewed", true}};
  const std::vector<Case> cases = {
      {"a lone write, then a pair",
       [&](const DocStore& docs) {
         ASSERT_TRUE(docs.write_doc("data", lone).ok());
         ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
       },
       R"({"manifest_version":"m1"})", R"({"data_version":"d1"})"},
      {"a pair, then a lone write",
       [&](const DocStore& docs) {
         ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
         ASSERT_TRUE(docs.write_doc("data", lone).ok());
       },
       R"({"manifest_version":"m1"})", R"({"data_version":"d0","renewed":true})"},
      {"a pair, then a pair",
       [&](const DocStore& docs) {
         ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
         ASSERT_TRUE(docs.write_docs({{"manifest", &m2}, {"data", &d2}}).ok());
       },
       R"({"manifest_version":"m2"})", R"({"data_version":"d2"})"},
      {"a pair, then a removal of its data",
       [&](const DocStore& docs) {
         ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
         docs.remove_doc("data");
       },
       R"({"manifest_version":"m1"})", std::nullopt},
      {"a lone write, a pair, a lone write",
       [&](const DocStore& docs) {
         ASSERT_TRUE(docs.write_doc("data", lone).ok());
         ASSERT_TRUE(docs.write_docs({{"manifest", &m1}, {"data", &d1}}).ok());
         ASSERT_TRUE(docs.write_doc("data", d2).ok());
       },
       R"({"manifest_version":"m1"})", R"({"data_version":"d2"})"},
  };
  const Json m0{{"manifest_version", "m0"}}, d0{{"data_version", "d0"}};
  for (const auto& c : cases) {
    for (const bool blocked : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (blocked ? ", the manifest cannot be written" : ", nothing in the way"));
      TempDir dir;
      WriteBehind writer;
      log::RecordGuard log;
      const DocStore docs(dir / "docs", &writer);
      ASSERT_TRUE(docs.write_docs({{"manifest", &m0}, {"data", &d0}}).ok());
      ASSERT_TRUE(writer.flush());
      {
        // Held, so that what follows joins into one job.
        Hold hold(writer, dir.path());
        // The writer's thread has taken the held job (and waits in it).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (writer.waiting() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        c.steps(docs);
        EXPECT_EQ(writer.waiting(), 1u) << "one job of the documents";
        // A folder in the way of the manifest's temporary file.
        if (blocked) fs::create_directories(dir / "docs" / "manifest.json.tmp" / "x");
        hold.release();
        ASSERT_TRUE(writer.flush());
      }
      if (blocked) {
        EXPECT_EQ(read_file(docs.path_of("manifest")), R"({"manifest_version":"m0"})");
        EXPECT_EQ(read_file(docs.path_of("data")), R"({"data_version":"d0"})") << "the data belongs to the manifest";
        EXPECT_TRUE(log.recorder().contains(log::Level::warn, "store manifest: "));
        EXPECT_TRUE(log.recorder().contains(log::Level::warn, "; store data keeps what it held"));
      } else {
        EXPECT_EQ(read_file(docs.path_of("manifest")), c.manifest);
        if (c.data)
          EXPECT_EQ(read_file(docs.path_of("data")), *c.data);
        else
          EXPECT_FALSE(fs::exists(docs.path_of("data")));
        EXPECT_FALSE(log.recorder().contains(log::Level::warn, "store "));
      }
    }
  }
}

// Sets that ask for opposite orders of the same files: the newer set's order
// holds, and its first file failing leaves the second as it was.
TEST(WriteBehind, OfTwoSetsInOppositeOrdersTheNewerOneHolds) {
  TempDir dir;
  WriteBehind writer;
  log::RecordGuard log;
  const fs::path a = dir / "a.json", b = dir / "b.json";
  writer.change({{a, "a0", "a"}, {b, "b0", "b"}});
  ASSERT_TRUE(writer.flush());
  {
    Hold hold(writer, dir.path());
    writer.change({{a, "a1", "a"}, {b, "b1", "b"}});
    writer.change({{b, "b2", "b"}, {a, "a2", "a"}});
    fs::create_directories(dir / "b.json.tmp" / "x");
    hold.release();
    ASSERT_TRUE(writer.flush());
  }
  EXPECT_EQ(read_file(a), "a0");
  EXPECT_EQ(read_file(b), "b0");
  EXPECT_TRUE(log.recorder().contains(log::Level::warn, "; a keeps what it held"));
}

// A waiter hears once its job is done, whether the file holds its text; a job
// done already answers at once; a flush that returns has called the waiters.
TEST(WriteBehind, AWaiterHearsWhetherItsFileHoldsTheJob) {
  TempDir dir;
  WriteBehind writer;
  log::RecordGuard log;
  const fs::path file = dir / "kv.json";
  std::vector<std::pair<std::string, bool>> heard;
  std::mutex mutex;
  auto waiter = [&](std::string name) {
    return [&, name](bool written) {
      std::lock_guard lock(mutex);
      heard.emplace_back(name, written);
    };
  };
  auto heard_now = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  using Heard = std::vector<std::pair<std::string, bool>>;
  {
    Hold hold(writer, dir.path());
    const std::uint64_t first = writer.write(file, "1", "kv");
    writer.when_written(file, first, waiter("first"));
    const std::uint64_t second = writer.write(file, "2", "kv");  // takes the first's place
    writer.when_written(file, second, waiter("second"));
    EXPECT_TRUE(heard_now().empty()) << "nothing is on the disk yet";
    EXPECT_FALSE(writer.has_written(file, first));
    hold.release();
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(heard_now(), (Heard{{"first", true}, {"second", true}}));
    EXPECT_TRUE(writer.has_written(file, second));
    // Done already: answered at once, on this thread.
    writer.when_written(file, first, waiter("late"));
    EXPECT_EQ(heard_now().back(), (std::pair<std::string, bool>{"late", true}));
  }
  // A write that fails answers false; the file holds the older job still.
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  const std::uint64_t failing = writer.write(file, "3", "kv");
  writer.when_written(file, failing, waiter("failing"));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(heard_now().back(), (std::pair<std::string, bool>{"failing", false}));
  EXPECT_FALSE(writer.has_written(file, failing));
  writer.when_written(file, failing, waiter("failing, asked after"));
  EXPECT_EQ(heard_now().back(), (std::pair<std::string, bool>{"failing, asked after", false}));
}

// A file whose writes keep failing is told once, then once a minute at most
// with the failed writes since the last line, and once more when a write of
// it succeeds again; the file is then whole, in its newest text. The writer's
// clock is the test's: no sleeps.
TEST(WriteBehind, AFileThatCannotBeWrittenIsToldOnceAMinuteAndOnceMoreWhenWrittenAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> block;
    std::function<void(const fs::path& file)> unblock;
    bool keeps = true;  // the file keeps its text while writes fail
  };
  const Case cases[] = {
      {"a folder in place of the file",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directories(f / "in-the-way");
       },
       [](const fs::path& f) { fs::remove_all(f); }, false},
      {"a folder in place of its temporary file",
       [](const fs::path& f) { fs::create_directories(temp_path_for(f) / "in-the-way"); },
       [](const fs::path& f) { fs::remove_all(temp_path_for(f)); }},
      {"a read-only folder",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::owner_read | fs::perms::owner_exec); },
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::owner_all); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "a read-only folder" && ::geteuid() == 0) {
      std::cout << "[ note ] the read-only row is skipped: the superuser writes into any folder\n";
      continue;
    }
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directories(folder);
    const fs::path file = folder / "kv.json";
    std::atomic<std::int64_t> seconds{0};
    const auto start = WriteBehind::Clock::now();
    WriteBehind writer([&] { return start + std::chrono::seconds(seconds.load()); });
    log::RecordGuard log;
    auto lines = [&](log::Level level) {
      std::vector<std::string> out;
      for (const auto& r : log.recorder().records())
        if (r.level == level && r.message.starts_with("kv: ")) out.push_back(r.message);
      return out;
    };
    ASSERT_TRUE(writer.write(file, "0", "kv") && writer.flush());
    c.block(file);
    // Two writes a second for five minutes, each failing.
    int n = 0;
    for (; seconds < 300; seconds += 1)
      for (int i = 0; i < 2; ++i) {
        writer.write(file, std::to_string(++n), "kv");
        ASSERT_TRUE(writer.flush());
      }
    const auto warned = lines(log::Level::warn);
    ASSERT_EQ(warned.size(), 5u) << "one at the first failure, then one a minute";
    EXPECT_EQ(warned[0].find("failed writes since"), std::string::npos) << warned[0];
    for (std::size_t i = 1; i < warned.size(); ++i)
      EXPECT_NE(warned[i].find("(120 failed writes since the last line)"), std::string::npos) << warned[i];
    EXPECT_TRUE(lines(log::Level::info).empty());
    if (c.keeps) EXPECT_EQ(read_file(file), "0") << "the file keeps what it held";

    // Writes succeed again: one line says so, with the failures not told yet.
    c.unblock(file);
    writer.write(file, std::to_string(++n), "kv");
    ASSERT_TRUE(writer.flush());
    writer.write(file, std::to_string(++n), "kv");
    ASSERT_TRUE(writer.flush());
    const auto recovered = lines(log::Level::info);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_NE(recovered[0].find(file.string() + " is written again (119 failed writes since the last line)"),
              std::string::npos)
        << recovered[0];
    EXPECT_EQ(read_file(file), std::to_string(n));
    EXPECT_EQ(bx_test::list_dir(folder), "kv.json") << "no temporary file is left";
    // A new failure is told at once.
    c.block(file);
    writer.write(file, "again", "kv");
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(lines(log::Level::warn).size(), 6u);
    c.unblock(file);
  }
}

}  // namespace
}  // namespace bx_player::store
