// The venue calendar: day counting, repeat rules and the slots of a day.
#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/selection/rules.hpp"

namespace core_wasm::rules {
namespace {

// An entry that does not read fails the test but still returns an empty one, so the caller never
// dereferences a failed result. The error text is evaluated only when the check fails.
Entry booking(const char* json) {
  auto e = Entry::deserialize(Json::parse(json));
  EXPECT_TRUE(e) << e.error();
  return e ? *e : Entry{};
}

// A booking on stage "s" from `rule` (a JSON object or null), weekdays `days`.
Entry booking_with(const std::string& rule, const std::string& days = "[]", int start = 600,
                   int end = 660) {
  // `rule` and `days` go in as JSON and not as quoted texts, so "null" becomes a real null rule.
  // The joined string is a temporary that lives until booking() has returned, which is long enough
  // for its c_str().
  return booking(
      (R"({"_id": "b", "story_id": "x", "stage_id": "s", "enabled": true, "days": )" + days +
       ", \"start_min\": " + std::to_string(start) + ", \"end_min\": " + std::to_string(end) +
       ", \"rule\": " + rule + "}")
          .c_str());
}

// Splitting checks the form and not the calendar: 2024-02-30 and 0-0-0 pass, and date_to_days
// deals with such values later. What counts is three whole numbers between dashes with nothing
// after them.
TEST(Calendar, SplitDate) {
  struct Case {
    const char* text;
    std::optional<CivilDate> date;
  };
  // A plus sign is fine before digits but not alone. A leading minus reads as a separator with
  // nothing before it, so negative years are refused. 9223372036854775807 is the largest 64-bit
  // value and passes; one more does not.
  const Case cases[] = {
      {"2024-05-06", CivilDate{2024, 5, 6}},
      {"2024-5-6", CivilDate{2024, 5, 6}},
      {"+2024-05-06", CivilDate{2024, 5, 6}},
      {"2024-02-30", CivilDate{2024, 2, 30}},
      {"0-0-0", CivilDate{0, 0, 0}},
      {"9223372036854775807-1-1", CivilDate{std::numeric_limits<std::int64_t>::max(), 1, 1}},
      {"9223372036854775808-1-1", std::nullopt},
      {"2024-05-06T10:00", std::nullopt},
      {"2024-05", std::nullopt},
      {"2024-05-06-", std::nullopt},
      {"-2024-05-06", std::nullopt},
      {"", std::nullopt},
      {"2024-+-06", std::nullopt},
      {"2024- 5-06", std::nullopt},
      {"2024/05/06", std::nullopt},
      {"2024-05-0x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_date(c.text), c.date) << c.text;
}

// Day 0 is 1970-01-01, a Thursday, and weekdays count from Sunday as 0.
TEST(Calendar, DayNumbersAndWeekdays) {
  struct Case {
    const char* date;
    std::int64_t days;
    int weekday;
  };
  // The weekday equals (days + 4) modulo 7: 19729 + 4 is 19733, or 7 times 2819, hence 0. Before
  // 1970 the remainder has to be brought back above zero: -719528 + 4 leaves -1 in C++ division,
  // which stands for 6.
  const Case cases[] = {
      {"1970-01-01", 0, 4},      {"1969-12-31", -1, 3},      {"2024-01-07", 19729, 0},
      {"2024-01-08", 19730, 1},  {"2000-02-29", 11016, 2},   {"1600-03-01", -135080, 3},
      {"0000-01-01", -719528, 6}, {"2024-05-01", 19844, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_to_days(c.date), c.days) << c.date;
    EXPECT_EQ(weekday_of(c.days), c.weekday) << c.date;
    // Turns the number back into text, so the dates in this table must be written with full
    // padding.
    EXPECT_EQ(days_to_date(c.days), c.date) << c.date;
  }
  // Months and days outside their ranges roll over.
  const std::pair<const char*, const char*> same_day[] = {
      {"2024-13-01", "2025-01-01"}, {"2024-00-10", "2023-12-10"}, {"2024-03-00", "2024-02-29"},
      {"2024-02-30", "2024-03-01"}, {"2023-02-29", "2023-03-01"}, {"2024-25-01", "2026-01-01"},
  };
  // Month 13 is January of the next year, month 0 December of the year before, and day 0 the last
  // day of the month before, so 2024-03-00 is 2024-02-29.
  for (const auto& [a, b] : same_day) EXPECT_EQ(date_to_days(a), date_to_days(b)) << a;
  // Day counts beyond the 64-bit range are not dates.
  EXPECT_FALSE(date_to_days("9223372036854775807-1-1"));
  // Day N of January 2024 has the number 19722 + N. With N at the 64-bit maximum the sum no longer
  // fits, so there is no result.
  EXPECT_FALSE(date_to_days("2024-1-9223372036854775807"));
  // Just as absurd as a day, but 9000000000000000000 + 19722 still fits, so it counts. The limit
  // is the number range and not the calendar.
  EXPECT_TRUE(date_to_days("2024-1-9000000000000000000"));
  // Negative years keep their sign inside four characters.
  EXPECT_EQ(days_to_date(*date_to_days("0000-03-01") - 366), "-001-03-01");
  // The ends of the day range: the last day writes and reads back; a negative
  // year is written but does not split again (its text starts with "-").
  constexpr auto max_day = std::numeric_limits<std::int64_t>::max();
  // The year of this day is far longer than four digits, so writing and splitting must both cope
  // with wide years.
  EXPECT_EQ(date_to_days(days_to_date(max_day)), max_day);
  EXPECT_EQ(days_to_date(std::numeric_limits<std::int64_t>::min()).front(), '-');
  // Days seven apart share a weekday. At the maximum, adding an offset before taking the remainder
  // would overflow, so this holds the calculation to the whole range; the next line does the same
  // at the lower end.
  EXPECT_EQ(weekday_of(std::numeric_limits<std::int64_t>::max()), weekday_of(std::numeric_limits<std::int64_t>::max() - 7));
  EXPECT_EQ(weekday_of(std::numeric_limits<std::int64_t>::min() + 7), weekday_of(std::numeric_limits<std::int64_t>::min() + 14));
}

TEST(Calendar, PreviousDateAndTwoDigits) {
  // The second argument is a signed number of days, so 1 moves forward. The input may be unpadded,
  // but the result is padded.
  EXPECT_EQ(previous_date("2024-5-6", -1), "2024-05-05");
  EXPECT_EQ(previous_date("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(previous_date("1970-01-01", -1), "1969-12-31");
  EXPECT_EQ(previous_date("2024-12-31", 1), "2025-01-01");
  // A text that is no date gives no result.
  EXPECT_FALSE(previous_date("yesterday", -1));

  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Exactly two digits are needed, without a sign. "7" and "007" are refused even though their
  // value would be clear.
  const Case cases[] = {{"07", 7},   {"99", 99},  {"00", 0},     {"7", std::nullopt}, {"007", std::nullopt},
                        {"+7", std::nullopt},     {"7a", std::nullopt},  {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_two_digits(c.text), c.value) << c.text;
}

// Which of the dates a booking runs on.
struct RunsCase {
  const char* what;
  std::string rule;  // JSON, or "null" for no rule
  // A JSON list of weekdays with 0 for Sunday. Only weekly, biweekly and monthly_weekday rules
  // look at it, so other kinds leave it empty.
  std::string days;
  // Passed on as plain texts, so a case may list unpadded dates or words such as "junk".
  std::vector<const char*> runs;
  std::vector<const char*> rests;
};

// Excluded dates come first, then included ones, then the date range, then the kind of repeat. An
// included date is matched as text and runs even if it is no date or the kind is unknown. A
// missing rule or a missing "repeat" means weekly, but a null or numeric "repeat" matches no kind.
// Bounds compare as texts too: "2024-1-6" lies after "2024-01-05" because "1" sorts after "0".
TEST(Calendar, RunsOn) {
  // Biweekly weeks start on Monday: from an anchor on Wednesday 2024-01-10 they count from 01-08,
  // so 01-22 runs, while 01-08 itself lies before the start. Without an anchor every week counts,
  // but with an empty or unreadable one none does. For monthly_weekday only the first listed day
  // matters: with [5, 1], Monday 01-29 rests although it is January's last Monday. Day 29 is a
  // fifth occurrence, as (29 - 1) / 7 + 1 is 5, and a month without a fifth has no run.
  const RunsCase cases[] = {
      {"no rule: weekly on its days", "null", "[1, 3]", {"2024-01-01", "2024-01-03", "2024-01-08"},
       {"2024-01-02", "2024-01-07"}},
      {"weekly", R"({"repeat": "weekly"})", "[0]", {"2024-01-07", "2024-01-14"}, {"2024-01-08"}},
      {"missing repeat is weekly", "{}", "[6]", {"2024-01-06"}, {"2024-01-07"}},
      {"days out of range never match", R"({"repeat": "weekly"})", "[7, -1]", {},
       {"2024-01-06", "2024-01-07"}},
      {"daily", R"({"repeat": "daily"})", "[]", {"2024-01-01", "1969-12-31", "2024-5-6"},
       {"2024-05-06T00:00", "not a date"}},
      {"once on its start", R"({"repeat": "once", "date_start": "2024-01-05"})", "[]", {"2024-01-05"},
       {"2024-01-06", "2024-01-04"}},
      {"once without a start", R"({"repeat": "once"})", "[]", {}, {"2024-01-05"}},
      {"date range", R"({"repeat": "daily", "date_start": "2024-01-03", "date_end": "2024-01-05"})", "[]",
       {"2024-01-03", "2024-01-05"}, {"2024-01-02", "2024-01-06"}},
      {"empty bounds are none", R"({"repeat": "daily", "date_start": "", "date_end": ""})", "[]",
       {"2024-01-03"}, {}},
      {"bounds compare as texts", R"({"repeat": "daily", "date_end": "2024-01-05"})", "[]",
       {"2024-01-05", "2024-01-04"}, {"2024-01-05x", "2024-1-6"}},
      {"exclude beats include", R"({"repeat": "daily", "include_dates": ["2024-01-02"],
                                    "exclude_dates": ["2024-01-02"]})",
       "[]", {"2024-01-03"}, {"2024-01-02"}},
      {"include beats range, kind and days",
       R"({"repeat": "nonsense", "date_start": "2025-01-01", "include_dates": ["2024-01-02", "junk"]})",
       "[]", {"2024-01-02", "junk"}, {"2024-01-03", "2025-01-02"}},
      {"null repeat", R"({"repeat": null, "include_dates": ["2024-01-02"]})", "[2]", {"2024-01-02"},
       {"2024-01-09"}},
      {"number repeat", R"({"repeat": 7})", "[2]", {}, {"2024-01-09"}},
      {"case counts", R"({"repeat": "Daily"})", "[]", {}, {"2024-01-09"}},
      {"biweekly", R"({"repeat": "biweekly", "date_start": "2024-01-01"})", "[1, 0]",
       {"2024-01-01", "2024-01-07", "2024-01-15", "2024-01-21", "2024-01-29"},
       {"2024-01-08", "2024-01-14", "2024-01-02", "2024-01-22", "2023-12-31"}},
      {"biweekly anchored mid-week counts from that week's monday",
       R"({"repeat": "biweekly", "date_start": "2024-01-10"})", "[1, 3]",
       {"2024-01-10", "2024-01-22", "2024-01-24"}, {"2024-01-08", "2024-01-15", "2024-01-17"}},
      {"biweekly without anchor runs every listed day", R"({"repeat": "biweekly"})", "[3]",
       {"2024-01-03", "2024-01-10"}, {"2024-01-04"}},
      {"biweekly with an empty anchor", R"({"repeat": "biweekly", "date_start": ""})", "[3]", {},
       {"2024-01-03"}},
      {"biweekly with a bad anchor", R"({"repeat": "biweekly", "date_start": "soon"})", "[3]", {},
       {"2024-01-03"}},
      {"yearly", R"({"repeat": "yearly", "month": 2, "day_of_month": 29})", "[]",
       {"2024-02-29", "2028-02-29"}, {"2023-03-01", "2024-03-01", "2024-02-28"}},
      {"yearly without month", R"({"repeat": "yearly", "day_of_month": 1})", "[]", {}, {"2024-01-01"}},
      {"monthly date", R"({"repeat": "monthly_date", "day_of_month": 31})", "[]",
       {"2024-01-31", "2024-03-31"}, {"2024-04-30", "2024-05-01", "2024-02-29"}},
      {"monthly date without day", R"({"repeat": "monthly_date"})", "[]", {}, {"2024-01-31"}},
      {"last friday", R"({"repeat": "monthly_weekday", "ordinal": -1})", "[5, 1]",
       {"2024-01-26", "2024-02-23", "2024-03-29", "2024-05-31"},
       {"2024-01-19", "2024-03-22", "2024-01-29", "2024-05-24"}},
      {"fifth friday", R"({"repeat": "monthly_weekday", "ordinal": 5})", "[5]",
       {"2024-03-29", "2024-05-31"}, {"2024-02-23", "2024-04-26", "2024-01-26"}},
      {"second tuesday", R"({"repeat": "monthly_weekday", "ordinal": 2})", "[2]", {"2024-01-09"},
       {"2024-01-02", "2024-01-16"}},
      {"monthly weekday needs days", R"({"repeat": "monthly_weekday", "ordinal": 1})", "[]", {},
       {"2024-01-05"}},
      {"monthly weekday needs an ordinal", R"({"repeat": "monthly_weekday"})", "[5]", {}, {"2024-01-05"}},
  };
  for (const auto& c : cases) {
    // One entry answers for all dates of its case, so a verdict must not depend on the dates asked
    // before.
    Entry e = booking_with(c.rule, c.days);
    for (const char* d : c.runs) EXPECT_TRUE(e.runs_on(d)) << c.what << ": " << d;
    for (const char* d : c.rests) EXPECT_FALSE(e.runs_on(d)) << c.what << ": " << d;
  }
}

TEST(Calendar, RunsOnHugeDatesDoesNotOverflow) {
  // The first two dates split but have no day number within 64 bits, so they cannot run. The third
  // does fit, but a day 1 is the first of its weekday in the month and not the fifth.
  Entry e = booking_with(R"({"repeat": "monthly_weekday", "ordinal": 5})", "[0, 1, 2, 3, 4, 5, 6]");
  for (const char* d : {"2024-1-9223372036854775807", "9223372036854775807-12-31", "25252216391114-1-1"})
    EXPECT_FALSE(e.runs_on(d)) << d;
  // The last occurrence is the one with no same weekday seven days later in the month. Adding 7 to
  // this day would overflow, so the answer must be no without doing that sum.
  Entry last = booking_with(R"({"repeat": "monthly_weekday", "ordinal": -1})", "[0, 1, 2, 3, 4, 5, 6]");
  EXPECT_FALSE(last.runs_on("2024-1-9223372036854775807"));
  // Here the anchor is too large. As a text "+" sorts before "2", so the start bound lets
  // 2024-01-01 through, and with all weekdays listed the anchor alone is left to stop the run.
  Entry bi = booking_with(R"({"repeat": "biweekly", "date_start": "+9223372036854775807-1-1"})", "[0, 1, 2, 3, 4, 5, 6]");
  EXPECT_FALSE(bi.runs_on("2024-01-01"));
}

// (date, start, end, story, overridden)
using Slot = std::tuple<std::string, std::int64_t, std::int64_t, std::string, bool>;
// Leaves out the entry pointer, which cannot be written into a table of expected values; the test
// checks it separately.
std::vector<Slot> view(const std::vector<DaySlot>& slots) {
  std::vector<Slot> out;
  for (const auto& s : slots) out.emplace_back(s.date, s.start_min, s.end_min, s.story_id, s.overridden);
  return out;
}

struct SlotsCase {
  const char* what;
  const char* entries;
  const char* overrides;
  // The venue's date as text, which may be unpadded or no date at all.
  const char* date;
  // In the expected order, since the comparison is by position.
  std::vector<Slot> slots;
};

// A day is made of the tails of yesterday's runs that cross midnight and of today's own runs,
// sorted by start. A slot carries the date its run began, and overrides match on that date:
// cancelling 2024-05-05 takes away the tail from 0 to 120 and leaves tonight's run.
TEST(Calendar, SlotsForDay) {
  // A booking from 1320 to 120 gives 0 to 120 from yesterday and 1320 to 1440 from today. An end
  // equal to the start also crosses midnight, but an end of 0 does not. An override without a
  // story keeps the booking's own story and still marks the slot. The day "today" has no day
  // before it, so its booking from 1000 to 60 gives no tail. A start of 1500 is kept, even though
  // the slot then ends at 1440.
  const SlotsCase cases[] = {
      {"overnight daily: last night's tail first",
       R"([{"_id": "n", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 1320,
            "end_min": 120, "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06",
       {{"2024-05-05", 0, 120, "x", false}, {"2024-05-06", 1320, 1440, "x", false}}},
      {"end equal to start covers the whole day",
       R"([{"_id": "w", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 600,
            "end_min": 600, "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06",
       {{"2024-05-05", 0, 600, "x", false}, {"2024-05-06", 600, 1440, "x", false}}},
      {"end 0 runs to midnight and carries nothing",
       R"([{"_id": "z", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 600,
            "end_min": 0, "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06", {{"2024-05-06", 600, 1440, "x", false}}},
      {"once yesterday across midnight gives only its tail",
       R"([{"_id": "o", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 1380,
            "end_min": 60, "rule": {"repeat": "once", "date_start": "2024-05-05"}}])",
       "[]", "2024-05-06", {{"2024-05-05", 0, 60, "x", false}}},
      {"unpadded venue date: slot keeps the text, the tail is padded",
       R"([{"_id": "n", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 1320,
            "end_min": 120, "rule": {"repeat": "daily"}}])",
       "[]", "2024-5-6",
       {{"2024-05-05", 0, 120, "x", false}, {"2024-5-6", 1320, 1440, "x", false}}},
      {"starts sort stably",
       R"([{"_id": "a", "story_id": "a", "stage_id": "s", "enabled": true, "start_min": 600, "end_min": 700, "rule": {"repeat": "daily"}},
           {"_id": "b", "story_id": "b", "stage_id": "s", "enabled": true, "start_min": 0, "end_min": 60, "rule": {"repeat": "daily"}},
           {"_id": "c", "story_id": "c", "stage_id": "s", "enabled": true, "start_min": 600, "end_min": 660, "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06",
       {{"2024-05-06", 0, 60, "b", false}, {"2024-05-06", 600, 700, "a", false},
        {"2024-05-06", 600, 660, "c", false}}},
      {"other stages, disabled and unmarked bookings give nothing",
       R"([{"_id": "a", "story_id": "a", "stage_id": "t", "enabled": true, "start_min": 0, "end_min": 60,
            "rule": {"repeat": "daily", "include_dates": ["2024-05-06"]}},
           {"_id": "b", "story_id": "b", "stage_id": "s", "enabled": false, "start_min": 0, "end_min": 60,
            "rule": {"repeat": "daily", "include_dates": ["2024-05-06"]}},
           {"_id": "c", "story_id": "c", "stage_id": "s", "start_min": 0, "end_min": 60, "rule": {"repeat": "daily"}},
           {"_id": "d", "story_id": "d", "stage_id": "s ", "enabled": true, "start_min": 0, "end_min": 60, "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06", {}},
      {"first override counts, even when a later one cancels",
       R"([{"_id": "a", "story_id": "a", "stage_id": "s", "enabled": true, "start_min": 0, "end_min": 60, "rule": {"repeat": "daily"}}])",
       R"([{"booking_id": "a", "date": "2024-05-06", "story_id": "q"},
           {"booking_id": "a", "date": "2024-05-06", "cancelled": true}])",
       "2024-05-06", {{"2024-05-06", 0, 60, "q", true}}},
      {"an override without a story books the slot",
       R"([{"_id": "a", "story_id": "a", "stage_id": "s", "enabled": true, "start_min": 0, "end_min": 60, "rule": {"repeat": "daily"}}])",
       R"([{"booking_id": "a", "date": "2024-05-07", "cancelled": true},
           {"booking_id": "b", "date": "2024-05-06", "cancelled": true},
           {"booking_id": "a", "date": "2024-05-06"}])",
       "2024-05-06", {{"2024-05-06", 0, 60, "a", true}}},
      {"cancelling yesterday removes only the tail",
       R"([{"_id": "n", "story_id": "x", "stage_id": "s", "enabled": true, "start_min": 1320,
            "end_min": 120, "rule": {"repeat": "daily"}}])",
       R"([{"booking_id": "n", "date": "2024-05-05", "cancelled": true}])", "2024-05-06",
       {{"2024-05-06", 1320, 1440, "x", false}}},
      {"an undated venue day has no slots unless included",
       R"([{"_id": "a", "story_id": "a", "stage_id": "s", "enabled": true, "start_min": 1000, "end_min": 60,
            "rule": {"repeat": "daily", "include_dates": ["today"]}},
           {"_id": "b", "story_id": "b", "stage_id": "s", "enabled": true, "start_min": 0, "end_min": 60,
            "rule": {"repeat": "daily"}}])",
       "[]", "today", {{"today", 1000, 1440, "a", false}}},
      {"minutes are not clamped",
       R"([{"_id": "a", "story_id": "a", "stage_id": "s", "enabled": true, "start_min": 1500, "end_min": 100,
            "rule": {"repeat": "daily"}}])",
       "[]", "2024-05-06", {{"2024-05-05", 0, 100, "a", false}, {"2024-05-06", 1500, 1440, "a", false}}},
  };
  for (const auto& c : cases) {
    // Kept in a local for the whole round, because the slots point into this vector.
    auto entries = deserialize_vec_entry(Json::parse(c.entries));
    auto overrides = deserialize_vec_override(Json::parse(c.overrides));
    // Both must have been read before they are dereferenced below.
    ASSERT_TRUE(entries && overrides) << c.what;
    auto slots = slots_for_day(*entries, *overrides, "s", c.date);
    EXPECT_EQ(view(slots), c.slots) << c.what;
    for (const auto& s : slots) {
      ASSERT_NE(s.entry, nullptr);
      // Together with the next check this shows that a slot refers to the caller's own entry and
      // not to a copy.
      EXPECT_GE(s.entry, entries->data());
      EXPECT_LT(s.entry, entries->data() + entries->size());
    }
  }
}

}  // namespace
}  // namespace core_wasm::rules
