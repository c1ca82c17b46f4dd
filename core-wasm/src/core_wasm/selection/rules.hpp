#pragma once
// The schedule's booking records and the venue calendar.
//
// A booking (`Entry`) puts a story, or only an arrangement, on a stage from a
// start minute to an end minute of the venue day; its repeat rule (`Rule`)
// says on which dates; an `Override` changes or cancels it on one date.
// `slots_for_day` turns a stage's bookings into the slots that touch one venue
// day, last night's runs past midnight included.
//
// The calendar is plain day counting in the proleptic Gregorian calendar
// (1970-01-01 is day 0, a Thursday); weekdays run 0 = Sunday to 6 = Saturday.
// Nothing here reads a clock: the venue date always comes from the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::rules {

// The repeat of a rule that does not say: the text "weekly".
Json default_repeat();

// How a booking repeats. `repeat` keeps any JSON value; only a missing key
// gives "weekly" (an explicit null stays null and never runs).
struct Rule {
  Json repeat = default_repeat();
  std::optional<std::string> date_start;
  std::optional<std::string> date_end;
  std::optional<std::int64_t> ordinal;       // monthly_weekday: 1, 2, ... or -1 for the last
  std::optional<std::int64_t> day_of_month;  // monthly_date, yearly
  std::optional<std::int64_t> month;         // yearly
  std::optional<std::vector<std::string>> include_dates;
  std::optional<std::vector<std::string>> exclude_dates;

  // Object or array form of the record; any other value is refused.
  static Result<Rule> deserialize(Json value);
};

// One change of one booking on one date.
struct Override {
  std::string booking_id;
  std::string date;
  std::optional<std::string> story_id;
  bool cancelled = false;

  static Result<Override> deserialize(Json value);
};

// One booking of a call sheet or of an arrangement sheet.
struct Entry {
  std::string id;        // "_id"
  std::string story_id;  // empty in a booking that only sets an arrangement
  std::string stage_id;
  std::vector<std::int64_t> days;  // weekdays, 0 = Sunday
  std::int64_t start_min = 0;
  std::int64_t end_min = 0;  // at or before the start: runs past midnight
  bool enabled = false;      // a booking must say "enabled": true to count
  std::optional<Rule> rule;  // none: weekly on `days`
  std::optional<Json> arrangement;

  // Whether the booking runs on a date (year-month-day). Never fails.
  bool runs_on(std::string_view date) const;

  static Result<Entry> deserialize(Json value);
};

// A list of records from a JSON array, each element in either form; the first
// element that fails ends the read with its text.
Result<std::vector<Entry>> deserialize_vec_entry(Json value);
Result<std::vector<Override>> deserialize_vec_override(Json value);

// ---------------------------------------------------------------- calendar

struct CivilDate {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  bool operator==(const CivilDate&) const = default;
};

// "2024-05-06" (also "2024-5-6", "+2024-05-06", "2024-02-30"): three pieces
// joined by "-", each an optional "+" and decimal digits within the signed
// 64-bit range. Anything else gives nothing. No ranges are checked.
std::optional<CivilDate> split_date(std::string_view text);
// Days since 1970-01-01. A month outside 1..12 rolls into the neighbouring
// years and a day outside its month counts on from the first of the month.
// Nothing when the count leaves the signed 64-bit range.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// split_date, then days_from_civil.
std::optional<std::int64_t> date_to_days(std::string_view text);
// The zero-padded text of a day number ("1970-01-01" for 0; the year has at
// least four characters, a minus sign included).
std::string days_to_date(std::int64_t days);
// The date `delta` days from a date text, always zero-padded; nothing when the
// text does not split.
std::optional<std::string> previous_date(std::string_view text, std::int64_t delta);
// Exactly two ASCII digits: 0..99.
std::optional<int> parse_two_digits(std::string_view text);
// 0 = Sunday .. 6 = Saturday, also for days before 1970.
int weekday_of(std::int64_t days);

// One run of a booking that touches a venue day.
struct DaySlot {
  std::string date;      // the date the run started: the venue date, or the day before
  std::string story_id;  // the override's story when it gives one, else the booking's
  const Entry* entry = nullptr;  // into the caller's list, which outlives the slots
  std::int64_t start_min = 0;
  std::int64_t end_min = 0;  // 1440: runs to midnight
  bool overridden = false;   // an override (not cancelling) applies: booked for this date only
};

// Orders slots by start minute, keeping the order of equal starts.
void sort_day_slots(std::vector<DaySlot>& slots);

// The slots of one stage on one venue date, ordered by start minute: each
// enabled booking of the stage that runs on the date gives its run from its
// start (to midnight when it ends at or before it starts), and one that runs
// past midnight and ran the day before gives the rest of that run from 0.
// The first override of a booking and date cancels the slot or books its story.
std::vector<DaySlot> slots_for_day(const std::vector<Entry>& entries,
                                   const std::vector<Override>& overrides,
                                   std::string_view stage_id, std::string_view date);

}  // namespace core_wasm::rules

namespace core_wasm::reader {

template <>
struct Spec<rules::Rule> {
  using R = rules::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{
      field("repeat", &R::repeat, value),
      field("date_start", &R::date_start),
      field("date_end", &R::date_end),
      field("ordinal", &R::ordinal, lenient_opt),
      field("day_of_month", &R::day_of_month, lenient_opt),
      field("month", &R::month, lenient_opt),
      field("include_dates", &R::include_dates),
      field("exclude_dates", &R::exclude_dates)};
};

template <>
struct Spec<rules::Override> {
  using R = rules::Override;
  static constexpr std::string_view name = "Override";
  static constexpr auto fields = std::tuple{
      required("booking_id", &R::booking_id), required("date", &R::date),
      field("story_id", &R::story_id), field("cancelled", &R::cancelled)};
};

template <>
struct Spec<rules::Entry> {
  using R = rules::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      required("_id", &R::id),
      required("story_id", &R::story_id),
      required("stage_id", &R::stage_id),
      field("days", &R::days, list(i64)),
      required("start_min", &R::start_min, lenient),
      required("end_min", &R::end_min, lenient),
      field("enabled", &R::enabled),
      field("rule", &R::rule),
      field("arrangement", &R::arrangement, optional(value))};
};

}  // namespace core_wasm::reader
