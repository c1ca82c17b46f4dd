// The night-window task: which local times run the update, its waits, its
// log lines and the restart after an install; the local time read afresh.

#include <cstdlib>

#include "bx_player/base/time.hpp"
#include "release_fixture.hpp"

using namespace release_test;
namespace up = bd::updater;
using bx_player::time::LocalTime;

namespace {

LocalTime at(unsigned h, unsigned m, unsigned s) {
  LocalTime t;
  t.hour = h;
  t.minute = m;
  t.second = s;
  return t;
}

struct StopLoop {};

}  // namespace

TEST(NightWindow, OnlyHoursThreeAndFourRunTheUpdate) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  ::unsetenv("BX_UPDATE_URL");
  f.cloud.route("GET", feed_path, [](const Recorded&) { return Reply::text(204, ""); });
  struct Case {
    LocalTime local;
    bool runs;
  };
  const Case cases[] = {{at(2, 59, 59), false}, {at(3, 0, 0), true}, {at(4, 59, 59), true}, {at(5, 0, 0), false},
                        {at(0, 0, 0), false},   {at(23, 59, 59), false}};
  int restarts = 0;
  for (const auto& c : cases) {
    f.cloud.clear_log();
    up::NightTiming timing;
    timing.local_time = [&] { return std::optional(c.local); };
    up::night_pass(f.reg, [&] { ++restarts; }, timing);
    EXPECT_EQ(f.cloud.count(feed_path), c.runs ? 1u : 0u) << c.local.hour << ":" << c.local.minute;
  }
  EXPECT_EQ(restarts, 0);
  // No newer release: nothing is logged.
  EXPECT_FALSE(f.logs.recorder().contains("background update"));
}

TEST(NightWindow, WaitsThenPassesAndRestartsAfterAnInstall) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  ::unsetenv("BX_UPDATE_URL");
  // First pass outside the window, then a failing feed, then a release.
  std::vector<std::string> events;
  const LocalTime times[] = {at(2, 43, 0), at(3, 13, 0), at(3, 43, 0), at(4, 13, 0)};
  std::size_t pass = 0;
  f.cloud.script("GET", feed_path, Reply::text(503, "busy"));
  up::NightTiming timing;
  timing.sleep = [&](std::chrono::seconds s) {
    events.push_back("sleep " + std::to_string(s.count()));
    if (pass == std::size(times)) throw StopLoop{};
    if (pass == 2) f.publish_good("0.5.0");
  };
  timing.local_time = [&] {
    events.push_back("pass " + std::to_string(times[pass].hour) + ":" + std::to_string(times[pass].minute));
    return std::optional(times[pass++]);
  };
  int restarts = 0;
  auto reg = std::make_shared<up::Registration>(f.reg);
  EXPECT_THROW(up::background_update(reg, [&] { ++restarts; events.push_back("restart"); }, timing), StopLoop);
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 180", "pass 2:43", "sleep 1800", "pass 3:13", "sleep 1800",
                                              "pass 3:43", "restart", "sleep 1800", "pass 4:13", "sleep 1800"}));
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::warn,
                                         "background update: The update check failed: the feed answered 503 Service Unavailable"));
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "updated to 0.5.0 in the night window; restarting"));
  EXPECT_EQ(f.current_version(), "0.5.0\n");
}

TEST(NightWindow, LocalTimeFollowsTheSystemZoneLink) {
  bx_test::TempDir tmp;
  if (!fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) GTEST_SKIP() << "needs the tz database (tzdata)";
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::unsetenv("TZ");
  const std::int64_t noon_utc = 1'767'268'800'000;  // 2026-01-01T12:00:00Z
  const fs::path link = tmp / "localtime";
  fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
  auto tokyo = bx_player::time::local_time_of_system(noon_utc, link.string());
  fs::remove(link);
  fs::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  auto new_york = bx_player::time::local_time_of_system(noon_utc, link.string());
  ::setenv("TZ", "UTC", 1);
  auto utc = bx_player::time::local_time_of_system(noon_utc, link.string());
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ASSERT_TRUE(tokyo && new_york && utc);
  EXPECT_EQ(tokyo->hour, 21u);
  EXPECT_EQ(new_york->hour, 7u);
  EXPECT_EQ(utc->hour, 12u);
}
