// The log writer: its filter, its line and the rotation of "player.log".

#include "brastelline_desktop/platform/logger.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace lg = brastelline_desktop::logger;
namespace fs = std::filesystem;
using bx_player::log::Level;
using bx_player::log::Record;

namespace {

// Runs the log writer against files in temporary folders and compares whole lines, which works
// because at_ms gives the records fixed times. The level is state of the whole process and decides
// what the writer lets through, so a test holds a LevelGuard while it logs: the guard reads the
// old level before it sets the new one and puts it back at the end of the scope. The later tests
// follow records made before a writer exists, from EarlyRecords through hand_to or install into
// the file, ahead of what is logged afterwards.
class LevelGuard {
 public:
  explicit LevelGuard(Level l) : previous_(bx_player::log::level()) { bx_player::log::set_level(l); }
  ~LevelGuard() { bx_player::log::set_level(previous_); }

 private:
  Level previous_;
};

// The time counts milliseconds from the epoch of the system clock, so the printed time of day is
// what remains after whole days: 1000 gives "00:00:01.000Z" on any machine, whatever its time
// zone.
Record at_ms(std::int64_t ms, Level level, std::string target, std::string message) {
  return Record{level, std::move(target), std::move(message),
                std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))};
}

TEST(DesktopLogger, Filter) {
  // A row passes when two conditions hold. The level must be within max, and below warn the target
  // must also be one of the program's own: "hyper::client" at debug is dropped even under trace,
  // yet passes at warn. "bxanything" shows that beginning with "bx" is enough for the second
  // condition, while "core_wasm" at info fails it.
  struct Case {
    Level max;
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {Level::trace, Level::debug, "hyper::client", false},
      {Level::trace, Level::trace, "bx_player::runtime::booth_loop", true},
      {Level::trace, Level::debug, "brastelline_desktop::updater", true},
      {Level::warn, Level::warn, "hyper::client", true},
      {Level::warn, Level::error, "gtk", true},
      {Level::error, Level::warn, "hyper::client", false},
      {Level::error, Level::warn, "brastelline_desktop", false},
      {Level::info, Level::info, "bxanything", true},
      {Level::info, Level::debug, "brastelline_desktop", false},
      {Level::info, Level::info, "core_wasm", false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the level of one row is undone before the next one sets its own.
    LevelGuard guard(c.max);
    EXPECT_EQ(lg::DesktopLogger::enabled(c.level, c.target), c.passes) << c.target;
  }
}

TEST(DesktopLogger, LineFormatInTheFile) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  auto logger = lg::DesktopLogger::open(tmp / "player.log");
  ASSERT_TRUE(logger->has_file());
  const std::int64_t day = 86'400'000;
  // Twenty whole days drop out; 8 h, 5 min and 3,007 ms remain, and the 3,007 ms carry into
  // seconds as 03.007.
  logger->log(at_ms(20 * day + 8 * 3'600'000 + 5 * 60'000 + 3'007, Level::info, "brastelline_desktop", "hello"));
  // One millisecond before day 21 begins, so this must print the last instant of a day and the
  // next record the first.
  logger->log(at_ms(21 * day - 1, Level::warn, "bx_player::api", "late"));
  logger->log(at_ms(21 * day, Level::error, "other", "midnight"));
  logger->log(at_ms(21 * day, Level::debug, "brastelline_desktop", "dropped"));
  // The level is padded to five characters, hence two spaces after INFO and WARN and one after
  // ERROR. The debug record leaves no line at all.
  EXPECT_EQ(bx_test::read_file(tmp / "player.log"),
            "08:05:03.007Z INFO  brastelline_desktop: hello\n"
            "23:59:59.999Z WARN  bx_player::api: late\n"
            "00:00:00.000Z ERROR other: midnight\n");
}

TEST(DesktopLogger, RotatesPastFiveMebibytes) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  const fs::path log = tmp / "player.log";
  // A marker in the place the rotation writes to: as long as it can be read, no rotation has
  // happened.
  bx_test::write_file(tmp / "player.log.1", "older history");
  // The file is 40 bytes short of the limit before the writer opens it, so what is already there
  // has to count towards the limit.
  bx_test::write_file(log, std::string(lg::rotate_bytes - 40, 'x'));
  auto logger = lg::DesktopLogger::open(log);
  // This line ends exactly at the limit: no rotation yet.
  const std::string fill(40 - 1 - std::string("00:00:00.000Z INFO  bx: ").size(), 'y');
  // The text before the message takes 24 bytes, so fill is 40 - 1 - 24 = 15 characters, and with
  // its newline the line is exactly 40 bytes.
  logger->log(at_ms(0, Level::info, "bx", fill));
  EXPECT_EQ(fs::file_size(log), lg::rotate_bytes);
  EXPECT_EQ(bx_test::read_file(tmp / "player.log.1"), "older history");
  // The next one takes it past: the full file becomes "player.log.1".
  logger->log(at_ms(0, Level::info, "bx", "over"));
  // The line that crosses the limit is still written to the old file, which therefore ends 29
  // bytes over it. The exact size also shows that "older history" was replaced, not added to.
  EXPECT_EQ(fs::file_size(tmp / "player.log.1"), lg::rotate_bytes + std::string("00:00:00.000Z INFO  bx: over\n").size());
  EXPECT_EQ(fs::file_size(log), 0u);
  logger->log(at_ms(0, Level::info, "bx", "fresh"));
  EXPECT_EQ(bx_test::read_file(log), "00:00:00.000Z INFO  bx: fresh\n");
}

// The supervisor appends its lines to the player's file while the player's
// writer appends and starts the file anew: every line arrives whole, once.
TEST(DesktopLogger, AnotherProcesssLinesJoinTheFileWhole) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  const fs::path log = tmp / "logs" / "player.log";
  // Without its folder yet: made, for this user alone.
  ASSERT_TRUE(lg::append_record(log, at_ms(1000, Level::warn, "brastelline_desktop", "supervisor: first")));
  EXPECT_EQ(bx_test::read_file(log), "00:00:01.000Z WARN  brastelline_desktop: supervisor: first\n");
  // The mask leaves only the permission bits for user, group and others, which must be read, write
  // and search for the owner and nothing else.
  EXPECT_EQ(fs::status(tmp / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  // The path is a folder, which cannot be opened for appending; the failure comes back as false.
  EXPECT_FALSE(lg::append_record(tmp / "logs", at_ms(0, Level::warn, "brastelline_desktop", "a folder")));

  // Close to the rotation, so that it happens while both write.
  std::string filled;
  while (filled.size() + 4 < lg::rotate_bytes - 20'000) filled += "pre\n";
  // The filler stops about 20,000 bytes before the limit and ends on a whole line. The 1,600 lines
  // to come add roughly 150,000 bytes: enough to rotate once, too few to rotate again, which would
  // replace "player.log.1" and lose lines.
  bx_test::write_file(log, filled);
  auto logger = lg::DesktopLogger::open(log);
  ASSERT_TRUE(logger->has_file());
  constexpr int per_writer = 400;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i)
        logger->log(at_ms(0, Level::info, "bx_player::runtime", "player " + std::to_string(w) + "-" + std::to_string(i) +
                                                               " " + std::string(40, 'p')),
                    false);
    });
  // The result is ignored here because a line that was not written shows up below as a missing
  // entry in seen.
  writers.emplace_back([&] {
    for (int i = 0; i < per_writer; ++i)
      (void)lg::append_record(log, at_ms(0, Level::warn, "brastelline_desktop",
                                         "supervisor: line " + std::to_string(i) + " " + std::string(40, 's')));
  });
  for (auto& t : writers) t.join();
  std::map<std::string, int> seen;
  std::size_t others = 0;
  // The rotation splits the lines between two files, so both are read and counted together.
  for (const fs::path& file : {fs::path(log.string() + ".1"), log}) {
    std::istringstream lines(bx_test::read_file(file));
    for (std::string line; std::getline(lines, line);) {
      if (line == "pre") continue;
      // Checking both the start and the run of letters at the end catches a line that was cut
      // short or joined to another.
      const bool player = line.starts_with("00:00:00.000Z INFO  bx_player::runtime: player ") &&
                          line.ends_with(" " + std::string(40, 'p'));
      const bool supervisor = line.starts_with("00:00:00.000Z WARN  brastelline_desktop: supervisor: line ") &&
                              line.ends_with(" " + std::string(40, 's'));
      if (player || supervisor) ++seen[line];
      else if (line != "00:00:01.000Z WARN  brastelline_desktop: supervisor: first") ++others;
    }
  }
  EXPECT_EQ(others, 0u) << "lines were mixed";
  // Writer and index make each text unique, so 4 writers of 400 lines must give 1,600 different
  // keys. A lost line lowers this number; one written twice does not, which is why the counts are
  // checked next.
  EXPECT_EQ(seen.size(), 4u * per_writer);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& e) { return e.second == 1; }));
  EXPECT_TRUE(fs::exists(log.string() + ".1"));  // it rotated meanwhile
}

TEST(DesktopLogger, WithoutAFileOnlyTheErrorStream) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  // Unlike append_record, open does not make the missing folder; it still returns a writer that
  // can be used.
  auto logger = lg::DesktopLogger::open(tmp / "missing" / "player.log");
  EXPECT_FALSE(logger->has_file());
  testing::internal::CaptureStderr();
  logger->log(at_ms(1000, Level::info, "brastelline_desktop", "to stderr"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "00:00:01.000Z INFO  brastelline_desktop: to stderr\n");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(EarlyRecords, HeldRecordsReachTheFileFirstAndInOrder) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  lg::EarlyRecords early;
  testing::internal::CaptureStderr();
  early.write(at_ms(1000, Level::warn, "brastelline_desktop::audio", "audio: no output device"));
  early.write(at_ms(1001, Level::info, "brastelline_desktop", "second"));
  // Before the hand-over: on the error stream at once, as without a writer.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "00:00:01.000Z WARN  brastelline_desktop::audio: audio: no output device\n"
            "00:00:01.001Z INFO  brastelline_desktop: second\n");
  auto logger = lg::DesktopLogger::open(tmp / "player.log");
  testing::internal::CaptureStderr();
  // The held records go to the file during this call, before "after" is written, which keeps the
  // file in the order of the times.
  early.hand_to(logger);
  early.write(at_ms(1002, Level::info, "brastelline_desktop", "after"));
  // The held ones are not written to the error stream again; later ones are.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "00:00:01.002Z INFO  brastelline_desktop: after\n");
  EXPECT_EQ(bx_test::read_file(tmp / "player.log"),
            "00:00:01.000Z WARN  brastelline_desktop::audio: audio: no output device\n"
            "00:00:01.001Z INFO  brastelline_desktop: second\n"
            "00:00:01.002Z INFO  brastelline_desktop: after\n");
}

TEST(EarlyRecords, KeepsAtMostItsLimit) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  lg::EarlyRecords early;
  testing::internal::CaptureStderr();
  // Ten records more than fit. The earliest are kept and the surplus is dropped: r255 is the last
  // one in the file and r256 the first one missing.
  for (std::size_t i = 0; i < lg::EarlyRecords::limit + 10; ++i)
    early.write(at_ms(1000, Level::info, "brastelline_desktop", "r" + std::to_string(i)));
  (void)testing::internal::GetCapturedStderr();
  early.hand_to(lg::DesktopLogger::open(tmp / "player.log"));
  const std::string text = bx_test::read_file(tmp / "player.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lg::EarlyRecords::limit);
  EXPECT_NE(text.find(": r255\n"), std::string::npos);
  EXPECT_EQ(text.find(": r256\n"), std::string::npos);
}

TEST(DesktopLogger, InstallsOnce) {
  LevelGuard guard(Level::info);
  bx_test::TempDir tmp;
  // A record made before the writer exists is written to its file first.
  lg::hold_early_records();
  testing::internal::CaptureStderr();
  // Goes through the facade while no writer is installed, so the record survives only because
  // holding was switched on first.
  bx_player::log::warn("brastelline_desktop", "before the writer");
  (void)testing::internal::GetCapturedStderr();
  auto first = lg::DesktopLogger::open(tmp / "player.log");
  ASSERT_TRUE(lg::install(first, Level::warn));
  // This record carries the real time, so only its position is checked: 13 characters of time and
  // a space put "WARN" at 14 if the line is the first in the file.
  EXPECT_EQ(bx_test::read_file(tmp / "player.log").find("WARN  brastelline_desktop: before the writer\n"), 14u);
  EXPECT_EQ(bx_player::log::level(), Level::warn);
  // A second install is refused as a whole: the level it asks for is not applied either.
  EXPECT_FALSE(lg::install(lg::DesktopLogger::open(tmp / "other.log"), Level::trace));
  EXPECT_EQ(bx_player::log::level(), Level::warn);
  bx_player::log::warn("brastelline_desktop", "through the facade");
  bx_player::log::info("brastelline_desktop", "below the level");
  EXPECT_NE(bx_test::read_file(tmp / "player.log").find("WARN  brastelline_desktop: through the facade\n"),
            std::string::npos);
  EXPECT_EQ(bx_test::read_file(tmp / "player.log").find("below"), std::string::npos);
  // Opening may already have created the file, so an empty one is accepted; only content would
  // show that the refused writer was used.
  EXPECT_FALSE(fs::exists(tmp / "other.log") && fs::file_size(tmp / "other.log") > 0);
  // The guard restores only the level, so the sink is reset by hand, before the temporary folder
  // goes.
  bx_player::log::set_sink(nullptr);
}

}  // namespace
