#pragma once
// Clocks, UTC texts and local calendar times in IANA time zones, shared by the
// player's modules. Zones come from the operating system's time-zone database;
// a zone is found by its exact name in the database's list, never as a path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx_player::runtime {

// Milliseconds since 1970-01-01T00:00:00Z on the wall clock; 0 before 1970.
std::uint64_t now_unix_ms();

}  // namespace bx_player::runtime

namespace bx_player::time {

// A moment read on a local calendar.
struct LocalTime {
  int year = 1970;
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..31
  unsigned weekday = 4;  // 0 = Sunday .. 6 = Saturday
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
  std::int64_t utc_offset_s = 0;  // local time minus UTC

  unsigned minute_of_day() const { return hour * 60 + minute; }
  bool operator==(const LocalTime&) const = default;
};

// Whether the text is exactly the name of a zone (or a link) of the IANA
// time-zone database, for example "Europe/Berlin" (case-sensitive).
bool is_zone_name(std::string_view name);

// The moment (epoch milliseconds) in the named zone; none when the name is not
// a zone of the database or the moment lies outside the calendar's range.
std::optional<LocalTime> local_time_in_zone(std::int64_t epoch_ms, std::string_view zone);

// The moment in the computer's own time zone (the TZ variable when set, else
// the system's setting); none outside the calendar's range.
std::optional<LocalTime> local_time_here(std::int64_t epoch_ms);

// The moment in the computer's time zone read afresh from the system: the TZ
// variable when set, else the zone that `localtime_link` (normally
// "/etc/localtime") links to in the zone database, else the zone the C library
// holds. Unlike local_time_here it sees a change of the system's zone at once.
std::optional<LocalTime> local_time_of_system(std::int64_t epoch_ms,
                                              const std::string& localtime_link = "/etc/localtime");

// The moment in the named zone when it is one, else in the computer's zone.
std::optional<LocalTime> local_time(std::int64_t epoch_ms, const std::optional<std::string>& zone);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a moment, for example "2024-03-31T01:00:00.000Z".
std::string utc_text(std::int64_t epoch_ms);

// Epoch milliseconds of an RFC 3339 date-time ("2024-01-02T03:04:05.678Z",
// "2024-01-02 05:04:05+02:00"; "T" or a space, "Z" or an offset, any number of
// fraction digits with those past the millisecond dropped); none for any other
// text or a day the calendar lacks.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace bx_player::time
