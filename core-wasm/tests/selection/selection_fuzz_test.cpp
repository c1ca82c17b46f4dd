// Seeded random inputs for the selection readers, the calendar, the value
// readers and condition matching: nothing may crash (the sanitizer build
// aborts on any undefined behaviour), and a few properties must hold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core_wasm/selection/manifest.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules.hpp"
#include "core_wasm/selection/rules_conditions.hpp"
#include "core_wasm/selection/rules_values.hpp"

namespace core_wasm {
namespace {

// Makes the random inputs for the tests below. Each draw comes from one engine, so a seed replays
// the same run with the same standard library. Adding, removing or reordering a draw changes
// everything generated after it, and with it the counts that two tests compare with a minimum.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be 0: the subtraction would wrap to the largest size_t and return
  // an index far out of range.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Returns a reference into the array, whose length is deduced from its type. The tables passed
  // in are static, so the reference stays valid.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string text() {
    // Texts close to what the readers accept, on both sides of the line: valid and impossible
    // dates, years and days at the 64-bit limit, half-finished numbers, and bytes that are not
    // valid UTF-8. Purely random characters would rarely get past the first check of a reader.
    static const char* pool[] = {
        "",  " ", "2024-05-01", "2024-5-1", "+2024-05-01", "2024-02-30", "2024-13-01", "9223372036854775807-1-1",
        "2024-1-9223372036854775807", "2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00", "2024-05-01T24:00",
        "1714557600000", "0x1F", "0x+", "-Infinity", "1e400", "12,5 kg", "07:05", "9:30pm", "24:59", "open|PENDING",
        "{name} #{n}{", "\u00a0x\u2003", "\xff\xfe", "\xe2\x82", "ΟΔΟΣ", "İ", "weekly", "daily", "biweekly",
        "monthly_weekday", "monthly_date", "yearly", "once", "any", "all", "live", "s", "a", "flights", "night",
        "-", "+", ".", "5.", ".5", "1e", "99999999999999999999999", "-0", "T", "Z", "\t\n", "\u0085",
    };
    if (chance(0.8)) return pick(pool);
    std::string s;
    const std::size_t n = below(12);
    // The last three entries are single bytes above 0x7f, drawn one at a time, so the text often
    // holds broken UTF-8.
    static const char alphabet[] = "0123456789-+:.TZ ,x|{}aA_\xc3\xa4\xff";
    // sizeof counts the closing zero byte; the - 1 keeps it out of the draw.
    for (std::size_t i = 0; i < n; ++i) s += alphabet[below(sizeof alphabet - 1)];
    return s;
  }

  // Mixes small integers from -1 to 6, the limits of the integer types, fractions, and values that
  // JSON text cannot express, such as NaN. Case 6 stays within 1e7 of one fixed value, so two such
  // numbers lie at most 2e7 apart, under six hours when read as milliseconds.
  Json number() {
    switch (below(8)) {
      case 0: return static_cast<std::int64_t>(below(8)) - 1;
      case 1: return std::numeric_limits<std::int64_t>::max();
      case 2: return std::numeric_limits<std::int64_t>::min();
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return std::uniform_real_distribution<double>(-2000, 2000)(rng_);
      case 5: return chance(0.5) ? std::numeric_limits<double>::quiet_NaN() : -std::numeric_limits<double>::infinity();
      case 6: return 1714557600000.0 + std::uniform_real_distribution<double>(-1e7, 1e7)(rng_);
      default: return chance(0.5) ? -0.0 : 1e300;
    }
  }

  // The default covers two of the five draws, so text is twice as likely as each other kind.
  Json scalar() {
    switch (below(5)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      case 2: return number();
      default: return text();
    }
  }

  // Any value, with keys the selection records and conditions look at.
  Json value(int depth) {
    // The depth check ends the recursion; each nested value is called with one less. The extra
    // chance keeps many values flat.
    if (depth <= 0 || chance(0.4)) return scalar();
    static const char* keys[] = {
        "sensor", "op", "value", "all", "when", "match", "enabled", "source", "kind", "story_id", "session_id",
        "layout_id", "mode", "record_ref", "date", "from", "to", "time", "days", "daypart_ids", "field", "exact",
        "trait", "status", "seconds", "minutes", "count", "folder_id", "collection_id", "where", "number",
        "time_field", "values", "at", "near", "since", "live", "with_sound", "waiting", "recent", "start_min",
        "end_min", "_id", "now", "traits", "records", "session", "presence", "collections", "live_camera",
        "media_folders", "dayparts", "facts", "repeat", "rule", "stage_id", "keep", "id",
    };
    if (chance(0.4)) {
      Json a = Json::array();
      const std::size_t n = below(5);
      for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
      return a;
    }
    Json o = Json::object();
    const std::size_t n = below(6);
    // A key drawn twice overwrites the earlier value, so the object can be smaller than n. Since
    // C++17 the right side of the assignment runs first, which fixes the order of the draws:
    // value, then key.
    for (std::size_t i = 0; i < n; ++i) o[pick(keys)] = value(depth - 1);
    return o;
  }

  // A condition that is mostly well formed.
  Json condition(int depth) {
    // Sensor and operator are drawn independently, so many pairs do not belong together and the
    // matcher has to cope with them. "other" and the empty operator add further odd pairs.
    static const char* kinds[] = {"date", "clock", "weekday", "daypart", "moment", "field", "trait",
                                  "session", "presence", "live_camera", "media_folder", "records", "other"};
    static const char* ops[] = {"on", "from", "until", "between", "after", "before", "not_between", "not_in",
                                "within_before", "is", "is_not", "gt", "lt", "has", "empty", "contains",
                                "filled", "live_for", "overruns", "starts_within", "near", "not_near",
                                "near_for", "is_live", "not_live", "with_sound", "waiting_at_least",
                                "live_for_at_least", "is_empty", "count_at_least", "new_within", "any_is",
                                "none_is", "any_at_least", "any_within", "any_within_past", ""};
    // Groups nest until depth reaches 0. The list may be empty, as below(4) can return 0.
    if (depth > 0 && chance(0.25)) {
      Json g = {{"all", chance(0.5) ? "any" : "all"}, {"when", Json::array()}};
      const std::size_t n = below(4);
      for (std::size_t i = 0; i < n; ++i) g["when"].push_back(condition(depth - 1));
      return g;
    }
    // One draw in ten is no proper condition at all, and may be a plain number or null.
    if (chance(0.1)) return value(2);
    // Fixed conditions with few or no parameters, used for a fifth of the draws that get this far.
    // ConditionMatching needs a share of rules to hold, or its closing check fails.
    static const char* holding[] = {
        R"({"sensor": "weekday", "op": "not_in"})", R"({"sensor": "live_camera", "op": "not_live"})",
        R"({"sensor": "field", "op": "is"})", R"({"sensor": "media_folder", "op": "is_empty"})",
        R"({"sensor": "trait", "op": "is_not", "value": {"trait": "t1"}})"};
    if (chance(0.2)) return Json::parse(pick(holding));
    Json c = {{"sensor", pick(kinds)}, {"op", pick(ops)}};
    Json v = chance(0.8) ? value(2) : Json::object();
    // Needed before the keys are set: indexing an array, text or number with a string key throws.
    if (!v.is_object()) v = Json::object();
    static const char* params[] = {"date", "from", "to", "time", "days", "daypart_ids", "field", "value",
                                   "exact", "trait", "status", "seconds", "minutes", "count", "folder_id",
                                   "collection_id", "where", "number", "time_field"};
    const std::size_t n = below(5);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = pick(params);
      // The ids come from small sets that facts() also uses: t0 to t3, c0 and c1, f, d0. So
      // lookups often hit, while d1 gives a daypart id that facts() does not set up. The days are
      // drawn from 0 to 7, one more than weekday_of can return.
      if (key == "trait") v[key] = "t" + std::to_string(below(4));
      else if (key == "collection_id") v[key] = "c" + std::to_string(below(2));
      else if (key == "folder_id") v[key] = "f";
      else if (key == "daypart_ids") v[key] = Json::array({"d" + std::to_string(below(2))});
      else if (key == "days") v[key] = Json::array({static_cast<std::int64_t>(below(8)), number()});
      else v[key] = chance(0.5) ? Json(text()) : value(1);
    }
    c["value"] = std::move(v);
    return c;
  }

  Json facts(int depth) {
    Json f = chance(0.9) ? Json::object() : value(2);
    // The one draw in ten that may not be an object is passed on as it is, to test facts of the
    // wrong type. If it happens to be an object, it is filled in like the rest.
    if (!f.is_object()) return f;
    f["now"] = chance(0.9) ? number() : Json(text());
    if (chance(0.6)) {
      Json traits = Json::object();
      for (int i = 0; i < 4; ++i) {
        Json when = Json::array();
        // The conditions may name t0 to t3 themselves, so a trait can refer to itself or two
        // traits to each other. Matching has to come to an end on such cycles.
        for (std::size_t k = below(3); k > 0; --k) when.push_back(condition(depth));
        traits["t" + std::to_string(i)] = chance(0.8) ? Json{{"when", when}, {"match", chance(0.5) ? "any" : "x"}}
                                                      : scalar();
      }
      f["traits"] = std::move(traits);
    }
    // c0 mostly holds records with a "values" member, the place record_time reads from; c1 can be
    // anything.
    if (chance(0.6)) {
      Json records = Json::array();
      for (std::size_t k = below(4); k > 0; --k)
        records.push_back(chance(0.8) ? Json{{"values", value(2)}} : value(2));
      f["collections"] = {{"c0", records}, {"c1", value(1)}};
    }
    if (chance(0.5)) f["dayparts"] = Json::array({{{"_id", "d0"}, {"start_min", number()}, {"end_min", number()}}, value(1)});
    for (const char* key : {"session", "presence", "live_camera", "records", "media_folders"})
      if (chance(0.5)) f[key] = value(2);
    // Has to come after the loop above, which may set the same key: this entry replaces that one
    // with a folder f that fits the ids condition() draws.
    if (chance(0.3)) f["media_folders"] = {{"f", {{"count", number()}, {"recent", Json::array({number(), number(), text()})}}}};
    return f;
  }

  // Goes past the valid ranges on purpose: the weekday runs from -1 to 7 and the minute from -30
  // to 1469, where a day ends at 1439. The date can be any text. The braces fix the order of the
  // three draws.
  resolve::VenueClock clock() {
    return {text(), static_cast<std::int64_t>(below(9)) - 1, static_cast<std::int64_t>(below(1500)) - 30};
  }

  // Lets a test feed its own distributions from the same seeded sequence instead of a second
  // engine.
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

TEST(SelectionFuzz, TextReaders) {
  Gen g(20240501);
  for (int i = 0; i < 20000; ++i) {
    // The calls below discard their results; they only have to return for any text. previous_date
    // and time_value get no filtered input either.
    const std::string s = g.text();
    (void)rules::parse_number(s);
    (void)rules::loose_number(s);
    (void)rules::clock_minutes(s);
    (void)rules::time_value(s);
    (void)rules::split_date(s);
    (void)rules::previous_date(s, -1);
    (void)rules::expand_placeholders(s, nullptr);
    // A bar inside s would split it into several pieces, none of which need equal the whole.
    // Without one, the second alternative is s itself and must match.
    if (s.find('|') == std::string::npos) {
      EXPECT_TRUE(rules::text_matches(s, "x|" + s)) << s;
    }
    if (auto days = rules::date_to_days(s)) {
      const int w = rules::weekday_of(*days);
      // Must also hold for days before 1970, where a plain remainder would be negative.
      EXPECT_TRUE(w >= 0 && w <= 6);
    }
  }
}

TEST(SelectionFuzz, NumbersAndDatesRoundTrip) {
  Gen g(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach very small and very large magnitudes alike, which a uniform range
    // of doubles would hardly do. NaN and infinities turn up too and are skipped.
    const double x = std::bit_cast<double>(bits(g.rng()));
    if (std::isfinite(x)) {
      const double back = rules::parse_number(rules::number_text(x));
      // The text must carry enough digits to give back the exact double. == treats 0 and -0 as
      // equal, so a lost sign on zero passes.
      EXPECT_TRUE(back == x) << rules::number_text(x);
    }
    // The range stops far above the smallest int64, so day - 1 below cannot overflow, while the
    // top end tests the largest day there is.
    const std::int64_t day = std::uniform_int_distribution<std::int64_t>(-719468, std::numeric_limits<std::int64_t>::max())(g.rng());
    const std::string text = rules::days_to_date(day);
    EXPECT_EQ(rules::date_to_days(text), day) << text;
    // Both ways to the day before must give the same text, across ends of months and years as
    // well.
    EXPECT_EQ(rules::previous_date(text, -1), rules::days_to_date(day - 1)) << text;
  }
}

TEST(SelectionFuzz, RecordReaders) {
  Gen g(99);
  // A complete input that from_value should accept. The loop breaks it in up to three places, so
  // that errors deep inside are reached too.
  const Json valid = Json::parse(R"({
      "manifest": {"stage": {"_id": "s", "idle": {"mode": "story"}},
                   "schedule": {"callSheet": [{"_id": "a", "story_id": "x", "stage_id": "s", "days": [1],
                                               "start_min": 0, "end_min": 60, "enabled": true,
                                               "rule": {"repeat": "daily"}}],
                                "overrides": [["a", "2024-05-01"]]},
                   "programs": [["k", "x", 1, 2]]},
      "clock": ["2024-05-01", 3, 30], "now": 5, "online": true})");
  int read = 0;
  for (int i = 0; i < 5000; ++i) {
    // A fresh copy for each round, so the changes do not add up.
    Json in = valid;
    // Replace a few values somewhere in the input with random ones.
    for (std::size_t k = g.below(4); k > 0; --k) {
      // Starts again at the root for each replacement, because the previous one may have destroyed
      // the part an older pointer led to.
      Json* at = &in;
      // Walks down at random for up to six levels. The empty() check keeps below() from being
      // called with 0. Stopping at once replaces the whole input.
      for (int step = 0; step < 6 && (at->is_object() || at->is_array()) && !at->empty(); ++step) {
        if (g.chance(0.3)) break;
        auto it = at->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(g.below(at->size())));
        at = &*it;
      }
      *at = g.value(3);
    }
    auto r = manifest::SelectInput::from_value(in);
    if (!r) {
      // A refusal must carry a reason; an empty error would count as a failure.
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    ++read;
    // Refers into r, which lives until the end of this round.
    const auto& sched = r->manifest.schedule;
    auto slots = rules::slots_for_day(sched.call_sheet, sched.overrides, r->manifest.stage.id, r->clock.date);
    // Starts at 1, so an empty list or a single slot passes without a comparison. Equal starts are
    // allowed.
    for (std::size_t s = 1; s < slots.size(); ++s) EXPECT_LE(slots[s - 1].start_min, slots[s].start_min);
    (void)resolve::sorted_playback_items(resolve::drain_values(slots), r->clock.min);
    (void)resolve::ResolveInput::deserialize(g.value(3));
    (void)rules::Entry::deserialize(g.value(3));
  }
  // Without this the checks above could pass simply because each input was refused.
  EXPECT_GT(read, 100);  // the mutations leave enough inputs that read
}

TEST(SelectionFuzz, ConditionMatching) {
  Gen g(31337);
  int held = 0;
  for (int i = 0; i < 3000; ++i) {
    const resolve::VenueClock clock = g.clock();
    const Json f = g.facts(3);
    // The variable shares its name with the namespace. rules::facts below still finds the
    // namespace, since lookup of a name before :: ignores variables.
    Json rules = Json::array();
    for (std::size_t k = g.below(6); k > 0; --k) {
      // One rule in ten is arbitrary. If that is an object it still gets a source and conditions;
      // otherwise it goes in unchanged, and facts() has to accept a rule that is null or a number.
      Json r = g.chance(0.9) ? Json::object() : g.value(2);
      if (r.is_object()) {
        // Covers different kinds of source, one with a null id and one with the unknown kind "x".
        static const char* sources[] = {
            R"({"kind": "story", "story_id": "s"})", R"({"kind": "blank"})", R"({"kind": "channel", "channel_id": "c"})",
            R"({"kind": "layout", "layout_id": null})", R"({"kind": "booth", "mode": "display"})", R"({"kind": "x"})"};
        r["source"] = Json::parse(g.pick(sources));
        r["when"] = Json::array();
        for (std::size_t c = g.below(4); c > 0; --c) r["when"].push_back(g.condition(3));
        if (g.chance(0.3)) r["match"] = "any";
        if (g.chance(0.2)) r["record_ref"] = "r";
      }
      rules.push_back(std::move(r));
    }
    auto m = rules::facts(rules.get_ref<const Json::array_t&>(), clock, &f);
    for (const Json* winner : {m.playback, m.channel, m.theme, m.arrangement, m.layout, m.booth}) {
      // Null means that no rule won for that target, which is the case for all of them when the
      // list is empty.
      if (winner == nullptr) continue;
      ++held;
      // A winner must point into the list that was passed in and not to a copy, so the list has to
      // outlive m and keep its size. rules[0] would add an element to an empty array, but a winner
      // proves there is at least one.
      EXPECT_GE(winner, &rules[0]);
      EXPECT_LE(winner, &rules[rules.size() - 1]);
    }
    if (m.next_change_at) {
      // Strictly later than now: a change at this very instant does not count as one to come. get
      // throws on a text, so the check also expects no next change unless "now" is a number.
      EXPECT_GT(*m.next_change_at, f["now"].get<double>());
    }
    if (m.since) {
      // A start time belongs to the playback winner and makes no sense without one.
      EXPECT_TRUE(m.playback != nullptr && std::isfinite(*m.since));
    }

    // One condition at a time: the same answer twice, and any/all lists agree
    // with their members.
    auto view = rules::facts_view(&f, clock);
    // Facts that cannot be read give no view, so there is nothing to match against.
    if (!view) continue;
    std::vector<Json> list;
    // One to four conditions, never none, so the rule for an empty list is not tested here.
    for (std::size_t c = g.below(4) + 1; c > 0; --c) list.push_back(g.condition(2));
    std::vector<bool> each;
    for (const auto& c : list) {
      const bool a = rules::matches(c, *view);
      // Matching must leave no trace in the view. A second answer that differs would mean state
      // kept from the first call.
      EXPECT_EQ(a, rules::matches(c, *view));
      each.push_back(a);
      (void)rules::next_change(c, *view);
    }
    // Worked out from the single answers, separately from matches_list: "any" means one true was
    // found, "all" means no false was found. For true, false they are true and false.
    const bool any = std::find(each.begin(), each.end(), true) != each.end();
    const bool all = std::find(each.begin(), each.end(), false) == each.end();
    // The second argument selects the mode: true for any, false for all.
    EXPECT_EQ(rules::matches_list(list, true, *view), any);
    EXPECT_EQ(rules::matches_list(list, false, *view), all);
    (void)rules::held_since(list, *view);
  }
  // Counts winners over all 3000 rounds, up to six in each. As the seed is fixed, a drop below the
  // limit points to a change in the generator or the matcher, not to bad luck.
  EXPECT_GT(held, 200);  // the inputs exercise holding rules, not only refusals
}

}  // namespace
}  // namespace core_wasm
