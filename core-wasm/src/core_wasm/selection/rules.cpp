/*
 * Decides which bookings touch a stage's venue day and does the date arithmetic this needs. Date
 * texts become day numbers, the counting is done in 128-bit integers, and the result is narrowed
 * or written back as zero-padded text. slots_for_day is where the parts meet: it asks runs_on
 * about the venue date and about the day before, applies the overrides of those two dates and
 * sorts what is left. The slots point into the caller's booking list, so that list must stay alive
 * and unmoved while they are in use.
 */
#include "core_wasm/selection/rules.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace core_wasm::rules {
namespace {

using Wide = __int128;

constexpr Wide i64_min = std::numeric_limits<std::int64_t>::min();
constexpr Wide i64_max = std::numeric_limits<std::int64_t>::max();

// Floor division and remainder for a positive divisor.
Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  // Integer division truncates toward zero, so a negative inexact quotient is one too high: -1 / 7
  // gives 0 and becomes -1 here.
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
// The result lies in 0 to b - 1 for negative input too: floor_mod(-1, 7) is -1 + 7 = 6.
Wide floor_mod(Wide a, Wide b) { return a - floor_div(a, b) * b; }

std::optional<std::int64_t> narrow(Wide v) {
  if (v < i64_min || v > i64_max) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// An optional "+" and one or more ASCII digits within the signed range.
std::optional<std::int64_t> date_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars would accept a minus sign, so the digits are checked first; a number too large for
  // 64 bits then fails below and gives nothing.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string wide_text(Wide v) {
  bool negative = v < 0;
  std::string digits;
  do {
    // The remainder of a negative number is negative, so the digit is flipped by itself and the
    // whole value need not be negated.
    int d = static_cast<int>(v % 10);
    digits += static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  return negative ? "-" + digits : digits;
}

std::string two_digits(Wide v) {
  std::string s = wide_text(v);
  return s.size() < 2 ? "0" + s : s;
}

// Year, month, day of a day number.
struct WideCivil {
  Wide year, month, day;
};
WideCivil civil_from_days(Wide n) {
  // Days are counted from 0000-03-01, so a leap day ends its year and 400-year eras have equal
  // length. For n = 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January;
  // a month of 1 or 2 lifts the year, here from 1969 to 1970.
  Wide z = n + 719468;
  Wide era = floor_div(z, 146097);
  Wide doe = z - era * 146097;
  Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  Wide mp = (5 * doy + 2) / 153;
  Wide day = doy - (153 * mp + 2) / 5 + 1;
  Wide month = mp < 10 ? mp + 3 : mp - 9;
  Wide year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string wide_date_text(Wide days) {
  auto [year, month, day] = civil_from_days(days);
  std::string y = wide_text(year < 0 ? -year : year);
  std::size_t width = year < 0 ? 3 : 4;
  if (y.size() < width) y.insert(0, width - y.size(), '0');
  if (year < 0) y.insert(0, "-");
  return y + "-" + two_digits(month) + "-" + two_digits(day);
}

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view text) {
  return list && std::find(list->begin(), list->end(), text) != list->end();
}

// The Monday that starts the week (Monday to Sunday) of a day number.
Wide monday_of(Wide days) {
  int w = weekday_of(static_cast<std::int64_t>(days));
  // Sunday belongs to the week begun six days before. Day 0 is a Thursday (w = 4), so its Monday
  // is day -3.
  return days - (w == 0 ? 6 : w - 1);
}

bool runs_by_rule(const Entry& entry, const Rule& rule, std::string_view date) {
  // An excluded date wins over an included one, and an included date runs whatever the date range,
  // the repeat or the weekdays say.
  if (contains(rule.exclude_dates, date)) return false;
  if (contains(rule.include_dates, date)) return true;
  // The texts are compared byte by byte, which follows the calendar when both are zero-padded.
  // Both ends are inclusive, and an empty text leaves its end open.
  if (rule.date_start && !rule.date_start->empty() && date < std::string_view(*rule.date_start))
    return false;
  if (rule.date_end && !rule.date_end->empty() && date > std::string_view(*rule.date_end))
    return false;
  auto civil = split_date(date);
  if (!civil) return false;
  auto days = days_from_civil(civil->year, civil->month, civil->day);
  if (!days) return false;
  const int weekday = weekday_of(*days);
  const bool listed = std::find(entry.days.begin(), entry.days.end(), weekday) != entry.days.end();
  if (!rule.repeat.is_string()) return false;
  const auto& repeat = rule.repeat.get_ref<const std::string&>();
  if (repeat == "once") return rule.date_start && *rule.date_start == date;
  if (repeat == "daily") return true;
  if (repeat == "weekly") return listed;
  if (repeat == "biweekly") {
    if (!listed) return false;
    // Without a start date the day is its own anchor, so each listed week runs. A start date that
    // does not split, the empty text included, stops the booking.
    std::optional<std::int64_t> anchor = *days;
    if (rule.date_start) anchor = date_to_days(*rule.date_start);
    if (!anchor) return false;
    // Two Mondays lie a multiple of 7 days apart, so the division is exact. Anchored on Wednesday
    // 2024-05-01 (Monday 04-29), 2024-05-13 is 2 weeks on and runs, 2024-05-06 is 1 week on and
    // does not.
    Wide weeks = (monday_of(*days) - monday_of(*anchor)) / 7;
    return weeks % 2 == 0;
  }
  if (repeat == "yearly")
    return rule.month && rule.day_of_month && civil->month == *rule.month &&
           civil->day == *rule.day_of_month;
  if (repeat == "monthly_date") return rule.day_of_month && civil->day == *rule.day_of_month;
  if (repeat == "monthly_weekday") {
    // The first listed weekday alone counts here; further ones are ignored.
    if (entry.days.empty() || !rule.ordinal || weekday != entry.days.front()) return false;
    if (*rule.ordinal == -1) {
      // The last such weekday: a week later the month digits differ.
      std::string later = wide_date_text(static_cast<Wide>(*days) + 7);
      auto month_digits = [](std::string_view s) -> std::optional<std::string_view> {
        if (s.size() < 7) return std::nullopt;
        return s.substr(5, 2);
      };
      // Monday 2024-05-27 plus a week is 2024-06-03, and "06" differs from "05", so it is the last
      // Monday of May.
      return month_digits(later) != month_digits(date);
    }
    // Days 1 to 7 give 1 and 8 to 14 give 2: for day 8, (8 + 6) / 7 = 2.
    return floor_div(static_cast<Wide>(civil->day) + 6, 7) == *rule.ordinal;
  }
  return false;
}

}  // namespace

Json default_repeat() { return "weekly"; }

Result<Rule> Rule::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<Rule>(std::move(value)); });
}
Result<Override> Override::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<Override>(std::move(value)); });
}
Result<Entry> Entry::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<Entry>(std::move(value)); });
}
Result<std::vector<Entry>> deserialize_vec_entry(Json value) {
  return reader::read_result(
      [&] { return reader::list(reader::record<Entry>())(value); });
}
Result<std::vector<Override>> deserialize_vec_override(Json value) {
  return reader::read_result(
      [&] { return reader::list(reader::record<Override>())(value); });
}

// ---------------------------------------------------------------- calendar

std::optional<CivilDate> split_date(std::string_view text) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    // Checked before the write below, so a fourth piece ends the split instead of running past the
    // array.
    if (count == 3) return std::nullopt;
    pieces[count++] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  auto y = date_piece(pieces[0]);
  auto m = date_piece(pieces[1]);
  auto d = date_piece(pieces[2]);
  if (!y || !m || !d) return std::nullopt;
  return CivilDate{*y, *m, *d};
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  Wide m0 = static_cast<Wide>(month) - 1;
  Wide y = static_cast<Wide>(year) + floor_div(m0, 12);
  Wide m = floor_mod(m0, 12);  // 0 = January
  if (m < 2) y -= 1;           // years counted from March
  Wide era = floor_div(y, 400);
  Wide yoe = y - era * 400;
  Wide mp = m < 2 ? m + 10 : m - 2;
  // The day is added unchecked, which is how 2024-02-30 counts on to 2024-03-01.
  Wide doy = (153 * mp + 2) / 5 + static_cast<Wide>(day) - 1;
  Wide doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return narrow(era * 146097 + doe - 719468);
}

std::optional<std::int64_t> date_to_days(std::string_view text) {
  auto civil = split_date(text);
  if (!civil) return std::nullopt;
  return days_from_civil(civil->year, civil->month, civil->day);
}

std::string days_to_date(std::int64_t days) { return wide_date_text(days); }

std::optional<std::string> previous_date(std::string_view text, std::int64_t delta) {
  auto days = date_to_days(text);
  if (!days) return std::nullopt;
  // The delta is added, so -1 gives the day before: "2024-03-01" becomes "2024-02-29". The wide
  // sum cannot overflow.
  return wide_date_text(static_cast<Wide>(*days) + delta);
}

std::optional<int> parse_two_digits(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[0]) || !digit(text[1])) return std::nullopt;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

int weekday_of(std::int64_t days) {
  // Day 0 is a Thursday, hence the 4; day -1 gives 3, a Wednesday.
  return static_cast<int>(floor_mod(static_cast<Wide>(days) + 4, 7));
}

bool Entry::runs_on(std::string_view date) const {
  if (rule) return runs_by_rule(*this, *rule, date);
  static const Rule weekly{};
  return runs_by_rule(*this, weekly, date);
}

void sort_day_slots(std::vector<DaySlot>& slots) {
  std::stable_sort(slots.begin(), slots.end(),
                   [](const DaySlot& a, const DaySlot& b) { return a.start_min < b.start_min; });
}

std::vector<DaySlot> slots_for_day(const std::vector<Entry>& entries,
                                   const std::vector<Override>& overrides,
                                   std::string_view stage_id, std::string_view date) {
  std::vector<DaySlot> slots;
  // A run past midnight belongs to the date it started on, so its repeat rule and its override are
  // looked up under the day before.
  const auto prev = previous_date(date, -1);
  // The first override of each booking on the venue date and on the day
  // before, the only dates a slot can start on.
  std::unordered_map<std::string_view, const Override*> today;
  // try_emplace keeps the first override of a booking. The keys are views into `overrides`, which
  // outlives both maps.
  std::unordered_map<std::string_view, const Override*> yesterday;
  for (const auto& o : overrides) {
    if (o.date == date) today.try_emplace(o.booking_id, &o);
    else if (prev && o.date == *prev) yesterday.try_emplace(o.booking_id, &o);
  }
  auto make = [&](const Entry& entry, std::string_view on, std::int64_t start, std::int64_t end) {
    const auto& firsts = on == date ? today : yesterday;
    auto it = firsts.find(entry.id);
    const Override* found = it != firsts.end() ? it->second : nullptr;
    if (found && found->cancelled) return;
    std::string story = found && found->story_id ? *found->story_id : entry.story_id;
    // An override without a story keeps the booking's story but still marks the slot as
    // overridden.
    slots.push_back(DaySlot{std::string(on), std::move(story), &entry, start, end, found != nullptr});
  };
  for (const auto& entry : entries) {
    if (!entry.enabled || entry.stage_id != stage_id) continue;
    if (entry.runs_on(date))
      make(entry, date, entry.start_min, entry.end_min > entry.start_min ? entry.end_min : 1440);
    // A booking from 1320 to 120 gives 1320 to 1440 on its own date and 0 to 120 on the next. An
    // end of 0 stops at midnight and leaves nothing for the next day.
    if (prev && entry.end_min > 0 && entry.end_min <= entry.start_min && entry.runs_on(*prev))
      make(entry, *prev, 0, entry.end_min);
  }
  sort_day_slots(slots);
  return slots;
}

}  // namespace core_wasm::rules
