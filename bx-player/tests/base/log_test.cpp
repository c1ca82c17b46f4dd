/*
 * Checks the text of a log line, which messages get recorded, and how repeated kinds of message
 * are held back. A message reaches the recorder when it meets the set level and its target is one
 * of the program's own. The level is set by a free function rather than on an object, so the calls
 * that follow share it. The throttle is handed its time, so no test waits.
 */
#include "bx_player/base/log.hpp"

#include <gtest/gtest.h>

namespace bx_player::log {
namespace {

TEST(Log, LineFormat) {
  using namespace std::chrono;
  // Three days, 8:05:07.042 after the epoch: the line shows the time of day and drops the days.
  Record r{Level::warn, "bx_player::settings", "settings: cannot write",
           system_clock::time_point(milliseconds(86400000LL * 3 + 3600000LL * 8 + 60000LL * 5 + 1000LL * 7 + 42))};
  EXPECT_EQ(format_line(r), "08:05:07.042Z WARN  bx_player::settings: settings: cannot write");
  r.level = Level::error;
  // The time takes 13 characters and a space follows, so the level starts at 14, padded to five.
  EXPECT_EQ(format_line(r).substr(14, 6), "ERROR ");
}

TEST(Log, LevelsAndTargets) {
  const std::pair<const char*, Level> cases[] = {
      {"error", Level::error}, {"warn", Level::warn}, {"debug", Level::debug},
      {"trace", Level::trace}, {"info", Level::info}, {"WARN", Level::info}, {"", Level::info}};
  for (auto [text, level] : cases) EXPECT_EQ(level_from_text(text), level) << text;

  // A prefix counts only when it ends at "::" or at the end of the text.
  EXPECT_TRUE(own_target("bx_player::runtime::booth_loop"));
  EXPECT_TRUE(own_target("brastelline_desktop"));
  EXPECT_TRUE(own_target("core_wasm::hand"));
  EXPECT_FALSE(own_target("bx_player_extra"));
  EXPECT_FALSE(own_target("hyper::client"));

  RecordGuard guard;
  set_level(Level::warn);
  info("bx_player::x", "x: quiet");
  warn("bx_player::x", "x: loud");
  warn("other::x", "x: foreign");
  auto records = guard.recorder().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "x: loud");
  EXPECT_TRUE(guard.recorder().contains(Level::warn, "loud"));
  EXPECT_FALSE(guard.recorder().contains(Level::error, "loud"));
}

TEST(Log, ThrottleLetsEachKindThroughOnceAnInterval) {
  Throttle throttle(std::chrono::seconds(60));
  // A refused call does not restart the interval: the one at 100'000 leaves 120'000 free to pass.
  const std::tuple<const char*, std::int64_t, bool> steps[] = {
      {"network", 0, true},        // the first of a kind
      {"network", 2'000, false},
      {"http_503", 2'000, true},   // another kind has its own interval
      {"network", 59'999, false},
      {"network", 60'000, true},   // a minute after the last that passed
      {"network", 100'000, false}, // counted from 60 s, not from the first
      {"http_503", 62'000, true},
      {"network", 120'000, true},
  };
  for (const auto& [kind, at, passes] : steps) EXPECT_EQ(throttle.pass(kind, at), passes) << kind << " at " << at;
}

}  // namespace
}  // namespace bx_player::log
