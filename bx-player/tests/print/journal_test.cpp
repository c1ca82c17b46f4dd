// The print journal on a real folder: reading, replacing, pruning, broken files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/print/journal.hpp"

namespace bx_player::print::journal {
namespace {

using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Runs the journal against real files in a temporary folder: entries are saved and read back by
// id, as a whole list or as those still open. A save rewrites the whole file through
// print-journal.tmp and renames it into place, so a failed write leaves the old journal as it was.
// The two builders here make the entry kinds that pruning tells apart: open ones, which are kept,
// and settled ones, which are limited.
Entry open_entry(std::string id) { return Entry{std::move(id), "P", std::nullopt, 1000, std::nullopt, false}; }
// Settled takes both an outcome and reported set to true; lacking either, the entry still counts
// as open.
Entry settled_entry(std::string id) {
  return Entry{std::move(id), "P", "7", 1000, Outcome{"done", std::nullopt}, true};
}

TEST(Journal, NoFileYet) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  // A file that does not exist reads as an empty journal, not as an error.
  EXPECT_FALSE(Journal::find(path, "a"));
  EXPECT_TRUE(Journal::open_entries(path).empty());
  ASSERT_TRUE(Journal::save(path, open_entry("a")));
  // Compared byte for byte: absent values are written as null, not left out.
  EXPECT_EQ(read_file(path),
            R"([{"job_id":"a","printer":"P","sys_id":null,"at":1000,"outcome":null,"reported":false}])");
  EXPECT_FALSE(fs::exists(dir / "print-journal.tmp"));
  EXPECT_EQ(Journal::find(path, "a"), open_entry("a"));
}

TEST(Journal, WritesEveryKeyInFieldOrder) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  Entry e{"j", "Printer 1", "42", -5, Outcome{"failed", "Check the printer."}, true};
  ASSERT_TRUE(Journal::save(path, e));
  EXPECT_EQ(read_file(path),
            R"([{"job_id":"j","printer":"Printer 1","sys_id":"42","at":-5,"outcome":{"state":"failed","note":"Check the printer."},"reported":true}])");
  EXPECT_EQ(Journal::load(path), std::vector<Entry>{e});
}

TEST(Journal, BrokenFileIsKeptAside) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  write_file(path, "{");
  // Must be in place before the read below, which is the call that logs.
  log::RecordGuard guard;
  // Even a plain read moves an unreadable file aside, and the caller just sees an empty journal.
  EXPECT_TRUE(Journal::open_entries(path).empty());
  EXPECT_TRUE(guard.recorder().contains(log::Level::error, "print journal unreadable ("));
  EXPECT_TRUE(guard.recorder().contains(log::Level::error, "); kept aside"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(dir / "print-journal.broken"), "{");
  // Since the broken file has left the name free, a new journal starts there with this one entry.
  ASSERT_TRUE(Journal::save(path, open_entry("b")));
  EXPECT_EQ(Journal::load(path).size(), 1u);
}

// File texts that read, or that make the whole file unreadable.
TEST(Journal, ReadingTable) {
  // Entries read as objects or as arrays in field order. Unknown keys are ignored, sys_id and
  // outcome may be absent, but reported may not. "at" must be a whole number in 64 signed bits:
  // -9223372036854775808 reads, 9223372036854775808 is one too many, and 1e3 is refused for its
  // form. Repeated keys, an outcome without state, text after the list and broken UTF-8 spoil the
  // whole file.
  const std::pair<const char*, bool> cases[] = {
      {R"([{"job_id":"a","printer":"P","at":1,"reported":false}])", true},
      {R"([["a","P",null,1,null,true]])", true},
      {R"([["a","P","3",1,["done",null],true]])", true},
      {R"([{"job_id":"a","printer":"P","at":1,"reported":false,"extra":[1]}])", true},
      {R"([{"job_id":"a","printer":"P","at":-9223372036854775808,"reported":false}])", true},
      {R"([{"job_id":"a","printer":"P","at":1}])", false},
      {R"([{"job_id":"a","printer":"P","at":1.5,"reported":false}])", false},
      {R"([{"job_id":"a","printer":"P","at":1e3,"reported":false}])", false},
      {R"([{"job_id":"a","printer":"P","at":9223372036854775808,"reported":false}])", false},
      {R"([{"job_id":"a","job_id":"b","printer":"P","at":1,"reported":false}])", false},
      {R"([{"job_id":"a","printer":"P","at":1,"reported":false,"outcome":{"note":"x"}}])", false},
      {R"({"job_id":"a"})", false},
      {"[] x", false},
      {"[\"\xff\"]", false},
  };
  for (const auto& [text, reads] : cases) EXPECT_EQ(bool(parse_journal(text)), reads) << text;
  auto absent = parse_journal(R"([{"job_id":"a","printer":"P","at":1,"reported":false}])");
  ASSERT_TRUE(absent);
  EXPECT_FALSE((*absent)[0].sys_id);
  EXPECT_FALSE((*absent)[0].outcome);
}

TEST(Journal, SaveReplacesInPlace) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(Journal::save(path, open_entry(id)));
  Entry b = open_entry("b");
  b.sys_id = "12";
  // An entry with a known job_id takes the old one's place, so b stays second and the list does
  // not grow.
  ASSERT_TRUE(Journal::save(path, b));
  auto all = Journal::load(path);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].job_id, "a");
  EXPECT_EQ(all[1], b);
  EXPECT_EQ(all[2].job_id, "c");
}

TEST(Journal, PruneKeepsTwoHundredSettledAndEveryOpen) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  std::vector<Entry> list;
  for (int i = 0; i < 200; ++i) {
    list.push_back(settled_entry("s" + std::to_string(i)));
    // Adds open entries after s0, s50, s100 and s150; with o-last that makes five.
    if (i % 50 == 0) list.push_back(open_entry("o" + std::to_string(i)));
  }
  list.push_back(open_entry("o-last"));
  // Written directly, so that pruning happens only once, in the save below.
  write_file(path, journal_text(list));
  ASSERT_TRUE(Journal::save(path, settled_entry("s-new")));  // 201 settled, 5 open
  auto all = Journal::load(path);
  // 200 + 5 + 1 is 206 entries; one settled entry over the limit of 200 goes, which leaves 205.
  ASSERT_EQ(all.size(), 205u);
  EXPECT_EQ(all[0].job_id, "o0");  // s0, the oldest settled, went
  EXPECT_EQ(all[1].job_id, "s1");
  EXPECT_EQ(all.back().job_id, "s-new");
  EXPECT_EQ(Journal::open_entries(path).size(), 5u);

  TempDir dir2;
  const auto path2 = dir2 / "print-journal.json";
  std::vector<Entry> open;
  // Open entries have no limit: 299 and one more are all kept, since dropping one would lose a job
  // still to be finished or reported.
  for (int i = 0; i < 299; ++i) open.push_back(open_entry("o" + std::to_string(i)));
  write_file(path2, journal_text(open));
  ASSERT_TRUE(Journal::save(path2, open_entry("o299")));
  EXPECT_EQ(Journal::load(path2).size(), 300u);
}

TEST(Journal, OpenEntriesAreUnfinishedOrUnreported) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  Entry unreported = settled_entry("u");
  // Finished but not yet reported, so it must still be listed as open.
  unreported.reported = false;
  for (const auto& e : {settled_entry("s"), open_entry("o"), unreported}) ASSERT_TRUE(Journal::save(path, e));
  auto open = Journal::open_entries(path);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].job_id, "o");
  EXPECT_EQ(open[1].job_id, "u");
}

TEST(Journal, FailedWriteLeavesTheJournal) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  ASSERT_TRUE(Journal::save(path, open_entry("a")));
  const std::string before = read_file(path);
  // A folder under the temporary name makes the write fail.
  fs::create_directory(dir / "print-journal.tmp");
  auto saved = Journal::save(path, open_entry("b"));
  ASSERT_FALSE(saved);
  // rfind from position 0 finds the text only at the very start, so this checks the prefix.
  EXPECT_EQ(saved.error().rfind("print journal: ", 0), 0u) << saved.error();
  EXPECT_EQ(read_file(path), before);
}

// A write that fails after its temporary file was made leaves no partial file
// behind to hold the disk's space.
TEST(Journal, FailedReplaceRemovesItsTemporaryFile) {
  TempDir dir;
  const auto path = dir / "print-journal.json";
  fs::create_directory(path);  // the journal's name is taken by a folder: the rename fails
  auto saved = Journal::save(path, open_entry("a"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("print journal: ", 0), 0u) << saved.error();
  EXPECT_FALSE(fs::exists(dir / "print-journal.tmp"));
}

}  // namespace
}  // namespace bx_player::print::journal
