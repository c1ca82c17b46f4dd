// The screen-off test and the local calendar it reads, in explicit IANA zones
// and in the computer's own zone, across daylight-saving changes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bx_player/settings/settings.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::settings {
namespace {

// Epoch milliseconds of a UTC calendar time.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

// Sets TZ for one test and puts the old value back.
class TzGuard {
 public:
  explicit TzGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct OffCase {
  const char* when;
  std::int64_t at;
  bool off;
};

void check(const std::vector<PowerWindow>& windows, const std::optional<std::string>& zone,
           const std::vector<OffCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(screen_off_at(windows, c.at, zone), c.off) << c.when << " in " << zone.value_or("the system zone");
}

TEST(ScreenOff, OvernightWindowInUtc) {
  // Monday 22:00 until Tuesday 07:00. 2024-01-01 was a Monday.
  const std::vector<PowerWindow> w{PowerWindow{{1}, 1320, 420}};
  check(w, "UTC",
        {
            {"Monday 22:30", utc_ms(2024, 1, 1, 22, 30), true},
            {"Monday 22:00", utc_ms(2024, 1, 1, 22, 0), true},
            {"Monday 21:59", utc_ms(2024, 1, 1, 21, 59), false},
            {"Tuesday 06:59", utc_ms(2024, 1, 2, 6, 59), true},
            {"Tuesday 07:00", utc_ms(2024, 1, 2, 7, 0), false},
            {"Monday 06:00", utc_ms(2024, 1, 1, 6, 0), false},
            {"Sunday 23:00", utc_ms(2023, 12, 31, 23, 0), false},
            {"Tuesday 22:30", utc_ms(2024, 1, 2, 22, 30), false},
        });
}

TEST(ScreenOff, DaytimeWindowOnWeekends) {
  const std::vector<PowerWindow> w{PowerWindow{{0, 6}, 600, 1080}};
  check(w, "UTC",
        {
            {"Saturday 10:00", utc_ms(2024, 1, 6, 10, 0), true},
            {"Saturday 17:59", utc_ms(2024, 1, 6, 17, 59), true},
            {"Saturday 18:00", utc_ms(2024, 1, 6, 18, 0), false},
            {"Sunday 12:00", utc_ms(2024, 1, 7, 12, 0), true},
            {"Friday 12:00", utc_ms(2024, 1, 5, 12, 0), false},
            {"Saturday 09:59", utc_ms(2024, 1, 6, 9, 59), false},
        });
}

TEST(ScreenOff, NoWindowsAndMomentsOutsideTheCalendar) {
  EXPECT_FALSE(screen_off_at({}, utc_ms(2024, 1, 1, 23, 0), "UTC"));
  const std::vector<PowerWindow> always{PowerWindow{{0, 1, 2, 3, 4, 5, 6}, 0, 1439},
                                        PowerWindow{{0, 1, 2, 3, 4, 5, 6}, 1439, 0}};
  EXPECT_TRUE(screen_off_at(always, utc_ms(2024, 1, 1, 12, 0), "UTC"));
  EXPECT_FALSE(screen_off_at(always, std::numeric_limits<std::int64_t>::max(), "UTC"));
  EXPECT_FALSE(screen_off_at(always, std::numeric_limits<std::int64_t>::min(), "UTC"));
  EXPECT_FALSE(screen_off_at(always, std::numeric_limits<std::int64_t>::max(), std::nullopt));
}

TEST(ScreenOff, SpringForwardWeekendInBerlin) {
  // Europe/Berlin leaves UTC+1 for UTC+2 on Sunday 2024-03-31 at 01:00 UTC
  // (02:00 local becomes 03:00). Off from Saturday 22:00 until Sunday 07:00 local.
  const std::vector<PowerWindow> w{PowerWindow{{6}, 1320, 420}};
  check(w, "Europe/Berlin",
        {
            {"Saturday 21:59 local (20:59 UTC)", utc_ms(2024, 3, 30, 20, 59), false},
            {"Saturday 22:00 local (21:00 UTC)", utc_ms(2024, 3, 30, 21, 0), true},
            {"Sunday 01:59 local (00:59 UTC)", utc_ms(2024, 3, 31, 0, 59), true},
            {"Sunday 03:00 local (01:00 UTC)", utc_ms(2024, 3, 31, 1, 0), true},
            {"Sunday 06:59 local (04:59 UTC)", utc_ms(2024, 3, 31, 4, 59), true},
            // Under the winter offset this would still read 06:00 and be off.
            {"Sunday 07:00 local (05:00 UTC)", utc_ms(2024, 3, 31, 5, 0), false},
            {"Sunday 08:00 local (06:00 UTC)", utc_ms(2024, 3, 31, 6, 0), false},
        });
  // The same instants read in UTC fall differently, so the zone is what decides.
  EXPECT_TRUE(screen_off_at(w, utc_ms(2024, 3, 31, 6, 30), "UTC"));
  EXPECT_FALSE(screen_off_at(w, utc_ms(2024, 3, 31, 6, 30), "Europe/Berlin"));
}

TEST(ScreenOff, FallBackWeekendInBerlin) {
  // Back from UTC+2 to UTC+1 on Sunday 2024-10-27 at 01:00 UTC: local 02:00 to
  // 02:59 happens twice. Off on Sundays from 02:00 to 02:30 local.
  const std::vector<PowerWindow> w{PowerWindow{{0}, 120, 150}};
  check(w, "Europe/Berlin",
        {
            {"first 02:15 (00:15 UTC)", utc_ms(2024, 10, 27, 0, 15), true},
            {"first 02:45 (00:45 UTC)", utc_ms(2024, 10, 27, 0, 45), false},
            {"second 02:15 (01:15 UTC)", utc_ms(2024, 10, 27, 1, 15), true},
            {"second 02:30 (01:30 UTC)", utc_ms(2024, 10, 27, 1, 30), false},
            {"01:59 (23:59 UTC Saturday)", utc_ms(2024, 10, 26, 23, 59), false},
        });
}

TEST(ScreenOff, SystemZoneFromTheEnvironment) {
  TzGuard tz("America/New_York");
  // New York leaves UTC-5 for UTC-4 on Sunday 2024-03-10 at 07:00 UTC.
  // Off on Sundays from 00:00 to 03:00 local.
  const std::vector<PowerWindow> w{PowerWindow{{0}, 0, 180}};
  const std::vector<OffCase> cases{
      {"Sunday 00:30 local (05:30 UTC)", utc_ms(2024, 3, 10, 5, 30), true},
      {"Sunday 01:30 local (06:30 UTC)", utc_ms(2024, 3, 10, 6, 30), true},
      // Under the winter offset this would read 02:30 and be off.
      {"Sunday 03:30 local (07:30 UTC)", utc_ms(2024, 3, 10, 7, 30), false},
      {"Saturday 23:30 local (04:30 UTC)", utc_ms(2024, 3, 10, 4, 30), false},
  };
  check(w, std::nullopt, cases);
  // A name that is no zone of the database, or a path, falls back to the system zone.
  check(w, std::string("Mars/Olympus"), cases);
  check(w, std::string("../../../etc/localtime"), cases);
  check(w, std::string("america/new_york"), cases);
  check(w, std::string(""), cases);
  // An explicit zone wins over the system zone.
  EXPECT_TRUE(screen_off_at(w, utc_ms(2024, 3, 10, 1, 30), "Europe/Berlin"));  // 02:30 Sunday in Berlin
  EXPECT_FALSE(screen_off_at(w, utc_ms(2024, 3, 10, 1, 30), std::nullopt));    // 20:30 Saturday in New York
}

TEST(LocalTime, ZonesAndTexts) {
  EXPECT_TRUE(time::is_zone_name("Europe/Berlin"));
  EXPECT_TRUE(time::is_zone_name("UTC"));
  EXPECT_TRUE(time::is_zone_name("US/Pacific"));
  for (const char* bad : {"", "europe/berlin", "Europe/Berlin/", "/usr/share/zoneinfo/UTC", "../UTC", "localtime",
                          "zone.tab", "Mars/Olympus"})
    EXPECT_FALSE(time::is_zone_name(bad)) << bad;

  auto t = time::local_time_in_zone(utc_ms(2024, 3, 31, 1, 0) + 1234, "Europe/Berlin");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((std::tuple{t->year, t->month, t->day, t->weekday, t->hour, t->minute, t->second, t->millisecond,
                        t->utc_offset_s}),
            (std::tuple{2024, 3u, 31u, 0u, 3u, 0u, 1u, 234u, std::int64_t{7200}}));
  auto before = time::local_time_in_zone(utc_ms(2024, 3, 31, 1, 0) - 1, "Europe/Berlin");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->minute_of_day(), 119u);
  EXPECT_EQ(before->utc_offset_s, 3600);
  EXPECT_FALSE(time::local_time_in_zone(0, "Nowhere/Special").has_value());

  EXPECT_EQ(time::utc_text(utc_ms(2024, 3, 31, 1, 0) + 7), "2024-03-31T01:00:00.007Z");
  EXPECT_EQ(time::utc_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(time::utc_text(-1), "1969-12-31T23:59:59.999Z");
  auto now = static_cast<std::int64_t>(runtime::now_unix_ms());
  EXPECT_GT(now, utc_ms(2024, 1, 1, 0, 0));
}

}  // namespace
}  // namespace bx_player::settings
