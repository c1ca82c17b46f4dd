// The selection records: manifest, schedule, bookings, venue clock and the
// inputs of the selection operations, in object and array form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_wasm/selection/manifest.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules.hpp"

namespace core_wasm {
namespace {

using manifest::Idle;
using manifest::Manifest;
using manifest::ProgramEntry;
using manifest::Schedule;
using manifest::SelectInput;
using manifest::Stage;
using resolve::ResolveInput;
using resolve::VenueClock;
using rules::Entry;
using rules::Override;
using rules::Rule;

// The refusal text of reading `text` as T, or "(read)" when it reads.
using ReadFn = std::string (*)(const char*);
// Each reader has its own result type, so the reader is a template argument and every instance
// becomes a plain function of the one ReadFn signature. That lets a single table mix all the
// records.
template <class T, Result<T> (*Read)(Json)>
std::string refusal(const char* text) {
  auto r = Read(Json::parse(text));
  return r ? "(read)" : r.error();
}
// SelectInput is read through from_value, the other records through deserialize; behind ReadFn the
// table sees no difference.
constexpr ReadFn select_input = refusal<SelectInput, SelectInput::from_value>;
constexpr ReadFn manifest_ = refusal<Manifest, Manifest::deserialize>;
constexpr ReadFn stage = refusal<Stage, Stage::deserialize>;
constexpr ReadFn idle = refusal<Idle, Idle::deserialize>;
constexpr ReadFn schedule = refusal<Schedule, Schedule::deserialize>;
constexpr ReadFn programme = refusal<ProgramEntry, ProgramEntry::deserialize>;
constexpr ReadFn resolve_input = refusal<ResolveInput, ResolveInput::deserialize>;
constexpr ReadFn clock = refusal<VenueClock, VenueClock::deserialize>;
constexpr ReadFn entry = refusal<Entry, Entry::deserialize>;
constexpr ReadFn rule = refusal<Rule, Rule::deserialize>;
constexpr ReadFn override_ = refusal<Override, Override::deserialize>;

// `text` is compared with the whole message, so a change in wording, quoting or number format
// fails the row. `what` only labels the failure.
struct RefusalCase {
  const char* what;
  ReadFn read;
  const char* input;
  const char* text;  // "(read)" when the input reads
};

constexpr const char* kClock = R"({"date": "2024-05-01", "day": 3, "min": 600})";

// Several faults in one input still yield one message. Present keys are checked before absent
// ones: {"online": 5} reports the bad boolean, not the missing manifest. Unknown keys pass without
// notice, which is why `stage_id` in a resolve input ends as a missing `stageId`.
TEST(SelectionRecords, RefusalTexts) {
  // In array form the reported length is the position of the first required element that is
  // absent, not the array's size. ["a", "", "s"] has three elements; `days` at index 3 falls back
  // to its default, `start_min` at index 4 cannot, so the text says 4. Surplus elements are
  // refused with the actual length, as in the clock of four.
  const RefusalCase cases[] = {
      // Other JSON kinds name the record.
      {"schedule null", manifest_, R"({"stage": {"_id": "s"}, "schedule": null})",
       "invalid type: null, expected struct Schedule"},
      {"stage null", manifest_, R"({"stage": null})", "invalid type: null, expected struct Stage"},
      {"clock number", clock, "1", "invalid type: integer `1`, expected struct VenueClock"},
      {"entry text", entry, R"("x")", "invalid type: string \"x\", expected struct Entry"},
      {"rule bool", rule, "true", "invalid type: boolean `true`, expected struct Rule"},
      {"override null", override_, "null", "invalid type: null, expected struct Override"},
      {"idle number", idle, "2.5", "invalid type: floating point `2.5`, expected struct Idle"},
      {"programme null", programme, "null", "invalid type: null, expected struct ProgramEntry"},
      {"resolve input null", resolve_input, "null", "invalid type: null, expected struct ResolveInput"},
      {"select input list of one", select_input, "[1]",
       "invalid type: integer `1`, expected struct Manifest"},
      // Missing keys: the first absent required key in declaration order.
      {"empty select input", select_input, "{}", "missing field `manifest`"},
      {"manifest without stage", manifest_, "{}", "missing field `stage`"},
      {"select without now and online", select_input,
       R"({"manifest": {"stage": {"_id": "s"}}, "clock": {"date": "d", "day": 0, "min": 0}})",
       "missing field `now`"},
      {"resolve input with the manifest's key", resolve_input,
       R"({"stage_id": "s", "clock": {"date": "d", "day": 0, "min": 0}})", "missing field `stageId`"},
      {"programme without valid_to", programme, R"({"key": "k", "valid_from": 1})",
       "missing field `valid_to`"},
      {"override without date", override_, R"({"booking_id": "b"})", "missing field `date`"},
      {"entry without end", entry, R"({"_id": "a", "story_id": "", "stage_id": "s", "start_min": 1})",
       "missing field `end_min`"},
      // Keys are read in byte order, and the first faulty one decides.
      {"clock before manifest", select_input, R"({"manifest": 2, "clock": 1})",
       "invalid type: integer `1`, expected struct VenueClock"},
      {"fault beats a missing key", select_input, R"({"online": 5})",
       "invalid type: integer `5`, expected a boolean"},
      // A nested fault comes out alone, without a path.
      {"clock minute text", select_input,
       R"({"manifest": {"stage": {"_id": "s"}}, "clock": {"date": "d", "day": 1, "min": "600"},
           "now": 1, "online": true})",
       "invalid type: string \"600\", expected a number"},
      {"deep booking fault", manifest_,
       R"({"stage": {"_id": "s"}, "schedule": {"callSheet": [
           {"_id": "a", "story_id": "x", "stage_id": "s", "start_min": 1, "end_min": 2},
           {"_id": "b", "story_id": "x", "stage_id": "s", "start_min": 1, "end_min": 2, "enabled": 1}]}})",
       "invalid type: integer `1`, expected a boolean"},
      // Value kinds.
      {"callSheet null", schedule, R"({"callSheet": null})", "invalid type: null, expected a sequence"},
      {"overrides object", schedule, R"({"overrides": {}})", "invalid type: map, expected a sequence"},
      {"takes null", schedule, R"({"takes": null})", "invalid type: null, expected a map"},
      {"takes list", schedule, R"({"takes": []})", "invalid type: sequence, expected a map"},
      {"storyTitles null", schedule, R"({"storyTitles": null})", "invalid type: null, expected a map"},
      {"storyTitles with a number", schedule, R"({"storyTitles": {"a": "A", "b": 2}})",
       "invalid type: integer `2`, expected a string"},
      {"storyTitles all texts", schedule, R"({"storyTitles": {"a": "A", "b": ""}})", "(read)"},
      {"conditional null", schedule, R"({"conditional": null})", "invalid type: null, expected a sequence"},
      {"arrangementSheet text", schedule, R"({"arrangementSheet": "x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"zones null (manifest)", manifest_, R"({"stage": {"_id": "s"}, "zones": null})",
       "invalid type: null, expected a sequence"},
      {"run_order null", manifest_, R"({"stage": {"_id": "s"}, "run_order": null})",
       "invalid type: null, expected a sequence"},
      {"programs null", manifest_, R"({"stage": {"_id": "s"}, "programs": null})",
       "invalid type: null, expected a sequence"},
      {"callSheet null (resolve)", resolve_input,
       R"({"stageId": "s", "clock": {"date": "d", "day": 0, "min": 0}, "callSheet": null})",
       "invalid type: null, expected a sequence"},
      {"enabled number", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "start_min": 1, "end_min": 2, "enabled": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"enabled null", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "start_min": 1, "end_min": 2, "enabled": null})",
       "invalid type: null, expected a boolean"},
      {"days with a fraction", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "days": [1, 2.0], "start_min": 1, "end_min": 2})",
       "invalid type: floating point `2.0`, expected i64"},
      {"days with 1.5", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "days": [1.5], "start_min": 1, "end_min": 2})",
       "invalid type: floating point `1.5`, expected i64"},
      {"days with an exponent", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "days": [1e0], "start_min": 1, "end_min": 2})",
       "invalid type: floating point `1.0`, expected i64"},
      {"days beyond the signed range", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "days": [9223372036854775808], "start_min": 1, "end_min": 2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"days text", entry,
       R"({"_id": "a", "story_id": "", "stage_id": "s", "days": ["1"], "start_min": 1, "end_min": 2})",
       "invalid type: string \"1\", expected i64"},
      {"story id null", entry,
       R"({"_id": "a", "story_id": null, "stage_id": "s", "start_min": 1, "end_min": 2})",
       "invalid type: null, expected a string"},
      {"now as a text", select_input,
       R"({"manifest": {"stage": {"_id": "s"}}, "clock": {"date": "d", "day": 0, "min": 0}, "now": "12", "online": true})",
       "invalid type: string \"12\", expected a number"},
      {"clock min null", clock, R"({"date": "d", "day": 0, "min": null})",
       "invalid type: null, expected a number"},
      {"include_dates with a number", rule, R"({"include_dates": ["2024-01-01", 5]})",
       "invalid type: integer `5`, expected a string"},
      {"ordinal text", rule, R"({"ordinal": "1"})", "invalid type: string \"1\", expected a number"},
      {"cancelled text", override_, R"({"booking_id": "b", "date": "d", "cancelled": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"manifest_version number", manifest_, R"({"stage": {"_id": "s"}, "manifest_version": 3})",
       "invalid type: integer `3`, expected a string"},
      {"stage id number", stage, R"({"_id": 7})", "invalid type: integer `7`, expected a string"},
      // Array form.
      {"clock of three", clock, R"(["2024-05-01", 3, 600])", "(read)"},
      {"clock of two", clock, R"(["2024-05-01", 3])",
       "invalid length 2, expected struct VenueClock with 3 elements"},
      {"clock of four", clock, R"(["2024-05-01", 3, 600, 1])",
       "invalid length 4, expected fewer elements in array"},
      {"empty array entry", entry, "[]", "invalid length 0, expected struct Entry with 9 elements"},
      {"entry stops before start", entry, R"(["a", "", "s"])",
       "invalid length 4, expected struct Entry with 9 elements"},
      {"override of two", override_, R"(["b", "2024-05-01"])", "(read)"},
      {"empty array idle", idle, "[]", "(read)"},
      {"empty array schedule", schedule, "[]", "(read)"},
      {"empty array rule", rule, "[]", "(read)"},
      {"nested array forms", select_input,
       R"([[null, null, ["s"], [[["a", "x", "s", [1], 0, 60, true, ["daily"]]], [["a", "2024-05-01"]]]],
           ["2024-05-01", 3, 600], 5, false])",
       "(read)"},
      {"nested array fault", select_input, R"([[null, null, ["s"], [[["a", "x", "s", [1], 0]]]]])",
       "invalid length 5, expected struct Entry with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.text) << c.what;
}

// `stage` with its `_id` is all a manifest needs. Lists and maps that are absent read as empty,
// and optional values stay unset, so the code that uses them needs no separate case for a missing
// schedule.
TEST(SelectionRecords, ManifestDefaults) {
  // `session_fallback` is a near miss of the real key. It is skipped as unknown, so the record
  // reads and the fallback stays unset.
  auto m = Manifest::deserialize(Json::parse(R"({"stage": {"_id": "s1"}, "session_fallback": "k"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->stage.id, "s1");
  EXPECT_FALSE(m->stage.idle);
  const auto& s = m->schedule;
  EXPECT_TRUE(s.call_sheet.empty() && s.overrides.empty() && s.takes.empty() &&
              s.story_titles.empty() && s.conditional.empty() && s.arrangement_sheet.empty());
  EXPECT_FALSE(s.sensors);
  EXPECT_FALSE(s.facets);
  EXPECT_TRUE(m->programs.empty() && m->programmes.empty() && m->layout_programs.empty() &&
              m->zones.empty() && m->run_order.empty());
  EXPECT_FALSE(m->manifest_version);
  EXPECT_FALSE(m->expires_at);
  EXPECT_FALSE(m->data);
  // Only the whole key sets the fallback.
  EXPECT_FALSE(m->during_session_fallback);
  // The fraction of `expires_at` is dropped on reading, so 9.9 becomes 9.
  auto f = Manifest::deserialize(
      Json::parse(R"({"stage": {"_id": "s1"}, "during_session_fallback": "k", "expires_at": 9.9})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->during_session_fallback, "k");
  EXPECT_EQ(f->expires_at, 9);
}

// For optional fields an explicit null means the same as a missing key. `enabled` is not one of
// them: RefusalTexts shows that null is refused there, and a missing key reads as false.
TEST(SelectionRecords, NullsAndDefaults) {
  // This local hides the `stage` reader constant for the rest of the test.
  auto stage = Stage::deserialize(
      Json::parse(R"({"_id": "s", "idle": null, "arrangements": null, "default_arrangement": null})"));
  ASSERT_TRUE(stage);
  EXPECT_FALSE(stage->idle);
  EXPECT_FALSE(stage->arrangements);
  EXPECT_FALSE(stage->default_arrangement);

  auto e = Entry::deserialize(Json::parse(
      R"({"_id": "a", "story_id": "", "stage_id": "s", "days": [-1, 9], "start_min": 540.7,
          "end_min": -3.5, "rule": null, "arrangement": null})"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->enabled);
  EXPECT_FALSE(e->rule);
  EXPECT_FALSE(e->arrangement);
  // Day numbers are stored as given, without a range check: -1 and 9 both pass. They must be
  // written as integers though, since RefusalTexts refuses even 2.0.
  EXPECT_EQ(e->days, (std::vector<std::int64_t>{-1, 9}));
  EXPECT_EQ(e->start_min, 540);
  // Fractions are rounded down, not toward zero: -3.5 gives -4, where truncation would give -3. A
  // positive value such as 540.7 cannot show the difference.
  EXPECT_EQ(e->end_min, -4);

  struct RepeatCase {
    const char* input;
    Json repeat;
  };
  // `repeat` is held as raw JSON. "weekly" stands in when it is absent, in object or array form,
  // but an explicit null stays null and 7 stays 7. Treating null as absent here, as with the other
  // fields, would break the second row.
  const RepeatCase repeats[] = {
      {"{}", "weekly"}, {R"({"repeat": null})", nullptr}, {R"({"repeat": 7})", 7},
      {R"({"repeat": "daily"})", "daily"}, {"[]", "weekly"}};
  for (const auto& c : repeats) {
    auto r = Rule::deserialize(Json::parse(c.input));
    ASSERT_TRUE(r) << c.input;
    EXPECT_TRUE(strict_equal(r->repeat, c.repeat)) << c.input << " " << r->repeat.dump();
  }
  // Apart from `repeat`, nothing in a rule has a default value: each of these fields stays unset,
  // so "not given" can be told from a real value such as 0 or an empty list.
  auto empty_rule = Rule::deserialize(Json::object());
  ASSERT_TRUE(empty_rule);
  EXPECT_FALSE(empty_rule->date_start || empty_rule->date_end || empty_rule->ordinal ||
               empty_rule->day_of_month || empty_rule->month || empty_rule->include_dates ||
               empty_rule->exclude_dates);

  // An array may stop once its required elements are there. Here that is after two of four, and
  // the rest take their defaults.
  auto o = Override::deserialize(Json::parse(R"(["b", "2024-05-01"])"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->booking_id, "b");
  EXPECT_EQ(o->date, "2024-05-01");
  EXPECT_FALSE(o->cancelled);
  EXPECT_FALSE(o->story_id);

  // `key`, `valid_from` and `valid_to` are required, while a null `layout` or `story_id` simply
  // reads as unset.
  auto p = ProgramEntry::deserialize(
      Json::parse(R"({"key": "k", "valid_from": 1, "valid_to": 2, "layout": null, "story_id": null})"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->layout);
  EXPECT_FALSE(p->story_id);
}

TEST(SelectionRecords, KeysMatchExactly) {
  // Neither a capital letter nor snake case names the call sheet.
  for (const char* key : {"CallSheet", "call_sheet"}) {
    // The list holds an empty object, which is no valid booking. If either spelling were taken for
    // `callSheet`, the read itself would be refused, so success already shows that the key was
    // ignored.
    Json in = {{key, Json::array({Json::object()})}};
    auto s = Schedule::deserialize(in);
    ASSERT_TRUE(s) << key;
    EXPECT_TRUE(s->call_sheet.empty()) << key;
  }
  // Both spellings are present with different values. `defaultArrangement` is the one that is
  // read, and its null leaves the field unset; had the snake case key counted, the result would be
  // "a". The clock comes as an array inside an object, so the two forms can be mixed.
  auto r = ResolveInput::deserialize(Json::parse(
      R"({"stageId": "s", "clock": ["d", 0, 0], "default_arrangement": "a", "defaultArrangement": null})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->default_arrangement);
}

// One input runs through all levels at once, mixing object and array form, so a field read from
// the wrong place shows up here even if each record reads correctly alone.
TEST(SelectionRecords, SelectInputReadsEverything) {
  Json in = Json::parse(R"({
    "manifest": {"stage": {"_id": "s", "idle": {"mode": "story", "story_id": "i"}},
                 "schedule": {"callSheet": [["a", "x", "s", [1], 0, 60, true, null, "split"]],
                              "takes": {"s": {"source": 1}, "b": null},
                              "conditional": [1, null], "sensors": {"now": 5}},
                 "programs": [["k", "x", 1, 2]]},
    "clock": {"date": "2024-05-01", "day": 3, "min": 600},
    "now": 2.7, "online": true, "vars": null, "presence": {"near": true}, "ignored": [1]})");
  auto r = SelectInput::from_value(in);
  ASSERT_TRUE(r) << r.error();
  // `now` follows the same rule as the minutes, so 2.7 becomes 2.
  EXPECT_EQ(r->now, 2);
  EXPECT_TRUE(r->online);
  // A null `vars` reads as unset, whereas `presence` keeps its object unchanged.
  EXPECT_FALSE(r->vars);
  ASSERT_TRUE(r->presence);
  EXPECT_EQ(*r->presence, Json::parse(R"({"near": true})"));
  EXPECT_EQ(r->clock.date, "2024-05-01");
  EXPECT_EQ(r->clock.min, 600);
  const auto& m = r->manifest;
  EXPECT_EQ(m.stage.idle->mode, "story");
  // The size is asserted before the index is used, so a wrong count ends the test instead of
  // reading out of bounds.
  ASSERT_EQ(m.schedule.call_sheet.size(), 1u);
  // This booking came as an array, so its values are found by position: id, story, stage, days,
  // start, end, enabled, rule, arrangement. Reordering the record's fields would change the
  // meaning of such input.
  const auto& e = m.schedule.call_sheet[0];
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.end_min, 60);
  ASSERT_TRUE(e.arrangement);
  EXPECT_EQ(*e.arrangement, "split");
  // A null inside `takes` is an entry in its own right, unlike a null for an optional field.
  // Dropping it would leave a size of 1, and the code could no longer tell a null take from none.
  ASSERT_EQ(m.schedule.takes.size(), 2u);
  EXPECT_TRUE(m.schedule.takes.at("b").is_null());  // map values are held as they came
  EXPECT_EQ(m.schedule.takes.begin()->first, "b");  // byte order
  // `conditional` keeps its elements unread as well: 1 and null both stay, so code that goes
  // through the list has to expect elements that are not objects.
  ASSERT_EQ(m.schedule.conditional.size(), 2u);
  EXPECT_TRUE(m.schedule.conditional[1].is_null());
  ASSERT_EQ(m.programs.size(), 1u);
  // The array form puts `story_id` second, between `key` and the two validity values.
  EXPECT_EQ(m.programs[0].story_id, "x");
}

// The list readers take each element in either form and refuse the whole list at the first bad
// element, so no partly read list comes back.
TEST(SelectionRecords, ListReaders) {
  // The second booking ends after `end_min`; the three elements after it are optional.
  auto entries = rules::deserialize_vec_entry(Json::parse(
      R"([{"_id": "a", "story_id": "x", "stage_id": "s", "start_min": 0, "end_min": 1},
          ["b", "y", "s", [], 5, 6]])"));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].id, "b");
  EXPECT_EQ((*entries)[1].start_min, 5);

  EXPECT_EQ(rules::deserialize_vec_entry(Json::object()).error(),
            "invalid type: map, expected a sequence");
  // The first override is complete, yet it does not save the list. In ["c"] the date at index 1 is
  // the first element missing, hence length 1.
  EXPECT_EQ(rules::deserialize_vec_override(Json::parse(R"([["b", "d"], ["c"]])")).error(),
            "invalid length 1, expected struct Override with 4 elements");
  // Elements are read in order: the missing `valid_from` of the first is reported, and the 5 after
  // it is never reached.
  EXPECT_EQ(manifest::deserialize_vec_program_entry(Json::parse(R"([{"key": "k"}, 5])")).error(),
            "missing field `valid_from`");
  auto programmes = manifest::deserialize_vec_program_entry(Json::array());
  ASSERT_TRUE(programmes);
  EXPECT_TRUE(programmes->empty());
}

TEST(SelectionRecords, NonFiniteWholeNumbers) {
  // Parsed JSON cannot hold them, but values built in memory can.
  Json clock = {{"date", "d"}, {"day", 1}, {"min", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(VenueClock::deserialize(clock).error(), "expected a finite number");
  Json e = Json::parse(R"({"_id": "a", "story_id": "", "stage_id": "s", "start_min": 1, "end_min": 2})");
  // The entry is valid until this assignment, so the error can come from nothing but the NaN.
  e["start_min"] = std::nan("");
  EXPECT_EQ(Entry::deserialize(e).error(), "expected a finite number");
  // Being optional does not excuse a bad value: an absent `ordinal` is fine, an infinite one is
  // refused.
  Json r = {{"ordinal", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(Rule::deserialize(r).error(), "expected a finite number");
  // Saturation at the ends of the signed range.
  Json big = {{"date", "d"}, {"day", 1e300}, {"min", -1e300}};
  auto read = VenueClock::deserialize(big);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->day, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read->min, std::numeric_limits<std::int64_t>::min());
  // This is 2^64 - 1, an integer that fits in unsigned 64 bits but not in signed. The clock clamps
  // it to the signed maximum, while a booking's `days` refuses an integer beyond that range.
  Json unsigned_big = Json::parse(R"({"date": "d", "day": 18446744073709551615, "min": 0})");
  EXPECT_EQ(VenueClock::deserialize(unsigned_big)->day, std::numeric_limits<std::int64_t>::max());
}

// Schedule and Idle have no required keys, so {} reads with everything empty or unset. SelectInput
// does have them, and the last check shows that the same input is refused there.
TEST(SelectionRecords, EmptyObjects) {
  auto s = Schedule::deserialize(Json::object());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->call_sheet.empty() && s->overrides.empty() && s->takes.empty() &&
              s->story_titles.empty() && s->conditional.empty() && s->arrangement_sheet.empty());
  EXPECT_FALSE(s->sensors || s->facets);
  auto i = Idle::deserialize(Json::object());
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->mode || i->story_id);
  EXPECT_EQ(select_input("{}"), "missing field `manifest`");
}

// Schedule::empty() must match what reading {} gives, so a schedule made in code behaves like one
// that was left out of the manifest.
TEST(SelectionRecords, EmptyScheduleHelper) {
  auto s = Schedule::empty();
  EXPECT_TRUE(s.call_sheet.empty() && s.overrides.empty() && s.takes.empty() &&
              s.story_titles.empty() && s.conditional.empty() && s.arrangement_sheet.empty());
  EXPECT_FALSE(s.sensors || s.facets);
  // This is the same value a rule gets when its input has no `repeat`, as NullsAndDefaults checks;
  // the two have to change together.
  EXPECT_EQ(rules::default_repeat(), "weekly");
}

}  // namespace
}  // namespace core_wasm
