#include "bx_player/base/time.hpp"

#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <cstdlib>
#include <unistd.h>

namespace bx_player::runtime {

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace bx_player::runtime

namespace bx_player::time {
namespace {

using std::chrono::milliseconds;
using Days = date::days;
using SysMs = date::sys_time<milliseconds>;

constexpr std::int64_t ms_per_day = 86400000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Day numbers (days since 1970-01-01) of the first and last day the calendar knows.
std::int64_t first_day() {
  static const std::int64_t d = date::sys_days(date::year::min() / 1 / 1).time_since_epoch().count();
  return d;
}
std::int64_t last_day() {
  static const std::int64_t d =
      date::sys_days(date::year::max() / 12 / 31).time_since_epoch().count();
  return d;
}

// Reads a local instant (milliseconds from 1970-01-01T00:00 on the local
// calendar); none when its day lies outside the calendar.
std::optional<LocalTime> read_local(std::int64_t local_ms, std::int64_t offset_s) {
  std::int64_t day = floor_div(local_ms, ms_per_day);
  if (day < first_day() || day > last_day()) return std::nullopt;
  std::int64_t in_day = local_ms - day * ms_per_day;
  date::sys_days sd{Days{day}};
  date::year_month_day ymd{sd};
  date::weekday wd{sd};
  LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.weekday = wd.c_encoding();
  t.hour = static_cast<unsigned>(in_day / 3600000);
  t.minute = static_cast<unsigned>(in_day / 60000 % 60);
  t.second = static_cast<unsigned>(in_day / 1000 % 60);
  t.millisecond = static_cast<unsigned>(in_day % 1000);
  t.utc_offset_s = offset_s;
  return t;
}

// Whether a UTC moment lies safely inside the calendar (a day's margin for
// any zone offset), so that conversions cannot overflow.
bool in_range(std::int64_t epoch_ms) {
  std::int64_t day = floor_div(epoch_ms, ms_per_day);
  return day > first_day() && day < last_day();
}

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty() || name == "localtime") return nullptr;  // the system's own link, not a zone name
  const date::tzdb& db = date::get_tzdb();
  for (const auto& z : db.zones)
    if (z.name() == name) return &z;
  return nullptr;
}

}  // namespace

bool is_zone_name(std::string_view name) { return find_zone(name) != nullptr; }

std::optional<LocalTime> local_time_in_zone(std::int64_t epoch_ms, std::string_view zone) {
  const date::time_zone* z = find_zone(zone);
  if (!z || !in_range(epoch_ms)) return std::nullopt;
  date::sys_seconds at{std::chrono::seconds{floor_div(epoch_ms, 1000)}};
  std::int64_t offset_s;
  try {
    offset_s = z->get_info(at).offset.count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return read_local(epoch_ms + offset_s * 1000, offset_s);
}

std::optional<LocalTime> local_time_here(std::int64_t epoch_ms) {
  if (!in_range(epoch_ms)) return std::nullopt;
  std::time_t secs = static_cast<std::time_t>(floor_div(epoch_ms, 1000));
  std::tm tm{};
  {
    // tzset reads TZ again, so a change of the variable shows at once.
    static std::mutex tz_mutex;
    std::lock_guard lock(tz_mutex);
    tzset();
    if (!localtime_r(&secs, &tm)) return std::nullopt;
  }
  std::int64_t offset_s = tm.tm_gmtoff;
  return read_local(epoch_ms + offset_s * 1000, offset_s);
}

std::optional<LocalTime> local_time_of_system(std::int64_t epoch_ms, const std::string& localtime_link) {
  if (std::getenv("TZ") == nullptr) {
    // The link names the zone file, ".../zoneinfo/Europe/Berlin".
    char target[512];
    const ssize_t n = ::readlink(localtime_link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string_view path(target, static_cast<std::size_t>(n));
      constexpr std::string_view marker = "zoneinfo/";
      if (auto at = path.rfind(marker); at != std::string_view::npos) {
        std::string zone(path.substr(at + marker.size()));
        if (is_zone_name(zone)) return local_time_in_zone(epoch_ms, zone);
      }
    }
  }
  return local_time_here(epoch_ms);
}

std::optional<LocalTime> local_time(std::int64_t epoch_ms, const std::optional<std::string>& zone) {
  if (zone && is_zone_name(*zone)) return local_time_in_zone(epoch_ms, *zone);
  return local_time_here(epoch_ms);
}

std::string utc_text(std::int64_t epoch_ms) {
  auto t = read_local(epoch_ms, 0);
  if (!t) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", t->year, t->month, t->day, t->hour,
                t->minute, t->second, t->millisecond);
  return buf;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](auto pred) {
    if (i >= t.size() || !pred(t[i])) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
      !expect([](char c) { return c == '-'; }) || !digits(2, day) ||
      !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, hour) ||
      !expect([](char c) { return c == ':'; }) || !digits(2, minute) || !expect([](char c) { return c == ':'; }) ||
      !digits(2, second))
    return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
  std::int64_t ms = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    int scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (scale > 0) ms += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_s = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_s = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const auto at = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                  std::chrono::seconds{second - offset_s} + milliseconds{ms};
  return at.time_since_epoch().count();
}

}  // namespace bx_player::time
