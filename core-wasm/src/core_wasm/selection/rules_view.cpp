/*
 * Reads what a rule's conditions test: it turns date texts into epoch milliseconds, looks up
 * folders, traits and record times, names the kind of a source, and orders instants. A record's
 * time goes from field name to member text to the parser, and an optional memo keeps the outcome,
 * failures included. Memo entries are keyed by record address, so records must neither move nor be
 * freed while it is in use. Unreadable input gives no value.
 */
#include "core_wasm/selection/rules_view.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core_wasm/selection/rules.hpp"
#include "core_wasm/selection/rules_conditions.hpp"
#include "core_wasm/selection/rules_values.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::rules {
namespace {

// Exactly n ASCII digits (two-digit pieces go through parse_two_digits).
std::optional<int> digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  // m indexes the table, so it must already be 1 to 12; time_value checks the month before it
  // asks.
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Splits at every `sep`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // Empty pieces are kept and the result is never empty, which is why time_value may read
    // pieces[0] unchecked.
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Milliseconds from midnight of "hh:mm[:ss[.fff...]]".
std::optional<double> time_of_day(std::string_view s) {
  auto fields = split(s, ':');
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  auto hours = parse_two_digits(fields[0]);
  auto minutes = parse_two_digits(fields[1]);
  if (!hours || !minutes) return std::nullopt;
  int seconds = 0;
  int millis = 0;
  bool fraction_above_zero = false;
  if (fields.size() == 3) {
    std::string_view sec = fields[2];
    std::string_view fraction;
    if (auto dot = sec.find('.'); dot != std::string_view::npos) {
      fraction = sec.substr(dot + 1);
      sec = sec.substr(0, dot);
      if (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), is_digit))
        return std::nullopt;
    }
    auto s2 = parse_two_digits(sec);
    if (!s2) return std::nullopt;
    seconds = *s2;
    // Digits past the third are cut off, not rounded, and missing ones count as 0: ".5" is 500 and
    // ".1239" is 123.
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // Looks at the whole fraction, because millis alone would let "24:00:00.0001" pass as the end
    // of the day.
    fraction_above_zero = fraction.find_first_not_of('0') != std::string_view::npos;
  }
  if (*hours > 24 || *minutes > 59 || seconds > 59) return std::nullopt;
  if (*hours == 24 && (*minutes != 0 || seconds != 0 || fraction_above_zero)) return std::nullopt;
  // "10:30:05.5" gives ((10 x 60 + 30) x 60 + 5) x 1000 + 500 = 37805500; "24:00" gives 86400000,
  // the next midnight.
  return ((*hours * 60.0 + *minutes) * 60 + seconds) * 1000 + millis;
}

// The total order of doubles as signed integers.
std::int64_t total_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative number every bit but the sign is flipped, so a larger magnitude gets a smaller
  // key; -0 becomes -1, just below the 0 of +0. NaN gets a fixed place too, which keeps the order
  // consistent as stable_sort requires.
  return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}
bool comes_first(double a, double b) { return total_key(a) > total_key(b); }

bool nonempty_text(const Json* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

bool text_is(const Json* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == s;
}

}  // namespace

// ---------------------------------------------------------------- bounds

bool EvalBudget::spend(std::size_t units, std::size_t depth) {
  // Too deep refuses this call without using up work, so shallower parts can still be evaluated.
  // Depth equal to the maximum is allowed.
  if (depth > limits_.max_depth) {
    hit_ = true;
    return false;
  }
  // Comparing with what is left avoids an overflow of work_ + units. With 90 of 100 used, 10 units
  // pass and 11 do not.
  if (units > limits_.max_work - std::min(work_, limits_.max_work)) {
    // Spent: nothing more is evaluated in this evaluation.
    hit_ = true;
    work_ = limits_.max_work;
    return false;
  }
  work_ += units;
  return true;
}

const resolve::VenueClock& FactsView::venue_clock() const {
  static const resolve::VenueClock none{};
  return clock != nullptr ? *clock : none;
}

bool TraitGuard::holds(std::string_view name) const {
  for (const TraitGuard* g = this; g != nullptr; g = g->parent_)
    if (g->named_ && g->name_ == name) return true;
  return false;
}

TraitGuard TraitGuard::with(std::string_view name) const {
  TraitGuard g;
  g.parent_ = this;
  // Only a view is kept, so the characters of the name must live as long as the guard.
  g.name_ = name;
  g.named_ = true;
  return g;
}

// ---------------------------------------------------------------- readers

std::optional<double> time_value(std::string_view text) {
  const std::size_t t = text.find('T');
  const std::string_view date = text.substr(0, t);
  auto pieces = split(date, '-');
  if (pieces.size() > 3) return std::nullopt;
  auto year = digits(pieces[0], 4);
  if (!year) return std::nullopt;
  int month = 1;
  int day = 1;
  if (pieces.size() > 1) {
    auto m = parse_two_digits(pieces[1]);
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    month = *m;
  }
  if (pieces.size() > 2) {
    auto d = parse_two_digits(pieces[2]);
    if (!d || *d < 1 || *d > days_in_month(*year, month)) return std::nullopt;
    day = *d;
  }
  const double midnight = static_cast<double>(*days_from_civil(*year, month, day)) * 86400000.0;
  if (t == std::string_view::npos) return midnight;
  std::string_view time = text.substr(t + 1);
  // A time needs all three date pieces, which ten characters ensure: "2024-05T10:00" gives
  // nothing.
  if (date.size() != 10 || time.empty()) return std::nullopt;
  int offset = 0;  // minutes east of UTC
  if (time.back() == 'Z') {
    time.remove_suffix(1);
  } else if (auto sign = time.find_last_of("+-"); sign != std::string_view::npos) {
    // Only the part after "T" is searched, so hyphens of the date cannot be taken for a zone sign.
    // "+0200" without the colon is refused.
    std::string_view zone = time.substr(sign + 1);
    if (zone.size() != 5 || zone[2] != ':') return std::nullopt;
    auto hh = parse_two_digits(zone.substr(0, 2));
    auto mm = parse_two_digits(zone.substr(3, 2));
    if (!hh || !mm || *hh >= 24 || *mm >= 60) return std::nullopt;
    offset = (*hh * 60 + *mm) * (time[sign] == '-' ? -1 : 1);
    time = time.substr(0, sign);
  }
  auto ms = time_of_day(time);
  if (!ms) return std::nullopt;
  // A zone east of UTC is ahead of it, so its offset is taken off: 10:00+02:00 is 08:00 UTC.
  return midnight + *ms - offset * 60000.0;
}

std::string time_field_of(const Json& condition) {
  const std::string field = value_text(value_member(condition, "time_field"));
  return std::string(text::trim_white_space(field));
}

namespace {

std::optional<double> time_from(const Json& record, std::string_view field) {
  const std::string_view fallbacks[] = {"actual_at", "expected_at", "at"};
  std::span<const std::string_view> names(fallbacks);
  // A named field replaces the defaults altogether, with no falling back to them. The span covers
  // the parameter itself, which lasts for the whole function.
  if (!field.empty()) names = std::span<const std::string_view>(&field, 1);
  const Json* values = member(record, "values");
  for (auto n : names) {
    const Json* v = member(values, n);
    if (v == nullptr || !v->is_string()) continue;
    // A text that does not parse is passed over like a missing one, so a bad "actual_at" still
    // lets "expected_at" answer.
    if (auto t = time_value(v->get_ref<const std::string&>())) return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> record_time(const Json& record, const Json& condition) {
  return time_from(record, time_field_of(condition));
}

std::optional<double> record_time(const Json& record, std::string_view field, EvalMemo* memo) {
  if (memo == nullptr) return time_from(record, field);
  if (field.empty()) {
    // The new entry starts as no value; added, not the value, tells a first look from a remembered
    // failure.
    auto [it, added] = memo->times.try_emplace(&record);
    if (added) it->second = time_from(record, field);
    return it->second;
  }
  auto key = std::pair<const Json*, std::string>(&record, field);
  auto it = memo->named_times.find(key);
  if (it == memo->named_times.end()) it = memo->named_times.emplace(std::move(key), time_from(record, field)).first;
  return it->second;
}

std::optional<FolderFacts> folder_count(const Json& condition, const Json* media_folders) {
  // Through value_text a numeric id 12 finds the folder keyed "12".
  const std::string id = value_text(value_member(condition, "folder_id"));
  if (id.empty()) return std::nullopt;
  const Json* folder = member(media_folders, id);
  if (folder == nullptr || !folder->is_object()) return std::nullopt;
  // From here the folder exists, so a missing, negative or non-numeric count reads as 0 rather
  // than as no folder.
  FolderFacts facts;
  if (const Json* count = member(folder, "count"); count != nullptr && count->is_number()) {
    double c = count->get<double>();
    if (std::isfinite(c) && c >= 0) facts.count = c + 0.0;  // -0 reads as 0
  }
  if (const Json* recent = member(folder, "recent")) facts.recent = collect_numbers(*recent);
  return facts;
}

TraitRef trait_value(const Json& condition, const Json* traits) {
  TraitRef ref;
  if (const Json* name = value_member(condition, "trait"); nonempty_text(name))
    ref.name = name->get_ref<const std::string&>();
  const Json* def = member(traits, ref.name);
  if (def == nullptr || def->is_null()) return ref;
  if (def->is_boolean() && !def->get<bool>()) return ref;
  if (def->is_number()) {
    double d = def->get<double>();
    if (d == 0 || std::isnan(d)) return ref;
  }
  if (def->is_string() && def->get_ref<const std::string&>().empty()) return ref;
  // An empty list or object gets this far and counts as a definition.
  ref.definition = def;
  return ref;
}

// ---------------------------------------------------------------- sources

std::optional<Category> source_category(const Json& source) {
  const Json* kind = member(source, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if ((text_is(kind, "session") && nonempty_text(member(source, "session_id"))) ||
      (text_is(kind, "story") && nonempty_text(member(source, "story_id"))) || text_is(kind, "blank"))
    return Category::playback;
  if (text_is(kind, "channel") && nonempty_text(member(source, "channel_id"))) return Category::channel;
  if (text_is(kind, "theme") && nonempty_text(member(source, "theme_id"))) return Category::theme;
  if (text_is(kind, "arrangement") && nonempty_text(member(source, "arrangement_id")))
    return Category::arrangement;
  if (layout_kind(source)) return Category::layout;
  if (text_is(kind, "booth")) {
    const Json* mode = member(source, "mode");
    if (text_is(mode, "photobooth") || text_is(mode, "display")) return Category::booth;
  }
  return std::nullopt;
}

bool layout_kind(const Json* value) {
  if (value == nullptr || !text_is(member(value, "kind"), "layout")) return false;
  const Json* id = member(value, "layout_id");
  return id != nullptr && (id->is_null() || nonempty_text(id));
}

// ---------------------------------------------------------------- orderings

void sort_insert_i64(std::vector<double>& values, std::size_t start) {
  // Values before start must already be in order. From 1, [3,9,5] becomes [9,3,5], then [9,5,3]. A
  // start of 0 is raised to 1.
  for (std::size_t i = std::max<std::size_t>(start, 1); i < values.size(); ++i) {
    double v = values[i];
    std::size_t j = i;
    while (j > 0 && comes_first(v, values[j - 1])) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = v;
  }
}

void sort_times_desc(std::vector<double>& values) {
  if (values.size() <= 20) {
    sort_insert_i64(values, 1);
    return;
  }
  std::stable_sort(values.begin(), values.end(), comes_first);
}

std::optional<double> collect_in_range(std::span<const double> minutes, std::optional<double> best,
                                       double minute_start, double venue_min) {
  for (double b : minutes) {
    // Adding a day makes an earlier minute wrap to tomorrow: b = 60 with venue_min = 1380 gives
    // 120, two hours on. When both are equal d is 0, and the next occurrence is a whole day away.
    double d = std::fmod(b - venue_min + 1440, 1440);
    double at = (d == 0 || std::isnan(d)) ? minute_start + 86400000.0 : minute_start + d * 60000.0;
    if (!best || at < *best) best = at;
  }
  return best;
}

std::optional<std::string> records_collection_id(const Json& condition) {
  if (!text_is(member(condition, "sensor"), "records")) return std::nullopt;
  const Json* id = value_member(condition, "collection_id");
  // Unlike a folder id, a number is not converted here: it names no collection.
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(id->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Duplicates are kept, and null conditions or ones naming no collection are skipped, so positions
// need not match the input.
std::vector<std::string> records_collection_ids(std::span<const Json* const> conditions) {
  std::vector<std::string> ids;
  for (const Json* c : conditions)
    if (c != nullptr)
      if (auto id = records_collection_id(*c)) ids.push_back(std::move(*id));
  return ids;
}

}  // namespace core_wasm::rules
