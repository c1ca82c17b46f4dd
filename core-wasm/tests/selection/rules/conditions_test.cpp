// Condition matching: each kind and operator against a facts view.
#include <gtest/gtest.h>

#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_conditions.hpp"

namespace core_wasm::rules {
namespace {

// 2024-05-01T10:00:00Z
constexpr double kConditionsNow = 1714557600000.0;

// The facts of a screen at one moment: the venue clock, the facts value and
// the rule's own record.
struct World {
  // Weekday 3 and minute 600 (10:00) agree with the UTC time in kConditionsNow, so clock-based and
  // instant-based conditions start from the same moment.
  resolve::VenueClock clock{"2024-05-01", 3, 600};
  Json facts = Json::object();
  std::optional<Json> record;

  // Changes the venue clock only. view() still puts kConditionsNow into the facts, so moment,
  // session and record timings do not move with it. An omitted day or date goes back to its
  // default rather than keeping an earlier setting. Returns the object itself so that setup can be
  // chained.
  World& at(std::int64_t min, std::int64_t day = 3, std::string date = "2024-05-01") {
    clock = {std::move(date), day, min};
    return *this;
  }
  // Stores a whole top-level fact. A second call with the same key replaces the value and does not
  // merge it.
  World& with(const char* key, const Json& value) {
    facts[key] = value;
    return *this;
  }
  // Sets the rule's own record, which moment and field conditions read and from which records
  // conditions fill their placeholders. Without this call the view gets no record from here.
  World& of(const char* json) {
    record = Json::parse(json);
    return *this;
  }

  // Builds the view from a copy of the facts with "now" added. The view is made over held_ and
  // points to record, so this World must outlive it, and the next call to view() replaces the
  // facts beneath an earlier view. Use one view at a time.
  FactsView view() const {
    Json f = facts;
    f["now"] = kConditionsNow;
    // The copy has to be stored in the member before its address is taken. A pointer to the local
    // f would dangle once the function returned.
    held_ = std::move(f);
    auto v = facts_view(&held_, clock);
    EXPECT_TRUE(v);
    if (record) v->record = &*record;
    return *v;
  }
  // Makes a new view for each condition, so rows of a table do not share one.
  bool holds(const Json& condition) const { return matches(condition, view()); }

 private:
  // Mutable because view() is const yet has to keep the facts alive for its caller. This also
  // means that const calls on one World write shared state and must not run in parallel.
  mutable Json held_;
};

// One table row: a condition as JSON text and whether it should match. Keeping the text lets a
// failure print exactly what was evaluated.
struct Case {
  const char* condition;
  bool holds;
};

// Runs the rows against one World. EXPECT_EQ does not stop at a failure, so one run reports all
// the rows that differ, each with the table's label and its condition text. Text that is not valid
// JSON is a mistake in the table, not a way to test a false result.
void check(const char* what, const World& world, std::initializer_list<Case> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(world.holds(Json::parse(c.condition)), c.holds) << what << ": " << c.condition;
}

// Uses two fixed leaves as building blocks. A weekday "not_in" without days is true, as the
// Weekday test shows, and presence "near" is false here because an empty World has no presence
// fact. Any group result therefore comes from the grouping alone.
TEST(Conditions, GroupsAndShapes) {
  // A group is a text in "all" plus a list in "when". Exactly "any" needs one match; other texts
  // such as "every" and "ANY" need all of them, so "ANY" over a false and a true leaf gives false.
  // An empty group is false in both modes. Malformed conditions and unknown sensors are false even
  // with a negated operator, and sensor names are case-sensitive.
  check("shapes", World{},
        {
            {R"(5)", false},
            {R"("weekday")", false},
            {R"({})", false},
            {R"({"sensor": 1})", false},
            {R"({"sensor": "Weekday", "op": "not_in"})", false},
            {R"({"sensor": "unknown", "op": "not_in"})", false},
            {R"({"all": "any", "when": []})", false},
            {R"({"all": "all", "when": []})", false},
            // "all" of another type makes a leaf without "sensor".
            {R"({"all": 1, "when": [{"sensor": "weekday", "op": "not_in"}]})", false},
            {R"({"all": "every", "when": [{"sensor": "weekday", "op": "not_in"}, {"sensor": "presence", "op": "near"}]})",
             false},
            {R"({"all": "every", "when": [{"sensor": "weekday", "op": "not_in"}, {"sensor": "weekday", "op": "not_in"}]})",
             true},
            {R"({"all": "any", "when": [{"sensor": "presence", "op": "near"}, {"sensor": "weekday", "op": "not_in"}]})",
             true},
            {R"({"all": "ANY", "when": [{"sensor": "presence", "op": "near"}, {"sensor": "weekday", "op": "not_in"}]})",
             false},
            // "match" is not read in a group.
            {R"({"all": "all", "match": "any", "when": [{"sensor": "presence", "op": "near"}, {"sensor": "weekday", "op": "not_in"}]})",
             false},
            {R"({"all": "any", "when": [{"all": "all", "when": [{"all": "any", "when": [{"sensor": "weekday", "op": "not_in"}]}]}]})",
             true},
            // "when" that is not a list: a leaf without a kind.
            {R"({"all": "any", "when": {}, "sensor": "weekday", "op": "not_in"})", true},
        });
}

// Checks the result and also that evaluation stops early, by measuring the work charged to a
// budget. An "any" list ends at its first true entry and an "all" list at its first false one.
TEST(Conditions, ListsStopAtTheFirstThatDecides) {
  World world;
  const Json yes = Json::parse(R"({"sensor": "weekday", "op": "not_in"})");
  const Json no = Json::parse(R"({"sensor": "presence", "op": "near"})");
  Json costly = Json::parse(R"({"all": "all", "when": []})");
  // Fifty true leaves under "all" must each be evaluated before the group is known to hold, which
  // makes the cost of entering it easy to see. The group itself is true.
  for (int i = 0; i < 50; ++i) costly["when"].push_back(yes);
  struct ListCase {
    // The list is passed to matches_list directly, without a group object around it.
    std::vector<Json> list;
    bool any;
    bool holds;
    // Also true for the empty lists, where there is no costly entry and the work stays low.
    bool costly_skipped;
  };
  // The order in each list matters, since the cheap leaf comes first. With {yes, costly}, "any" is
  // settled by yes, but "all" still has to enter costly. With {no, costly} it is the other way
  // round. An empty list is false in both modes, so "all" over nothing does not hold.
  const ListCase cases[] = {
      {{yes, costly}, true, true, true},  {{no, costly}, true, true, false},
      {{no, costly}, false, false, true}, {{yes, costly}, false, true, false},
      {{}, true, false, true},            {{}, false, false, true},
  };
  for (const auto& c : cases) {
    // A new budget for each row keeps the work of earlier rows out of the count. It is declared
    // before the view because the view keeps a pointer to it.
    EvalBudget budget;
    FactsView view = world.view();
    view.budget = &budget;
    EXPECT_EQ(matches_list(c.list, c.any, view), c.holds);
    // Ten separates the two outcomes: a couple of cheap leaves stay below it, while the fifty
    // leaves of costly go past it. If the charge per leaf changes, this limit and the loop of
    // fifty must still leave a gap. The work is printed on failure to help with that.
    EXPECT_EQ(budget.work() < 10, c.costly_skipped) << budget.work();
  }
}

// Covers which key each date operator reads, which one wins when two are present, and how dates of
// unusual length compare.
TEST(Conditions, Date) {
  World may1;
  // "on" and "from" prefer "date" and fall back to "from": with date 2024-06-01 and from
  // 2024-01-01, "from" is false on 2024-05-01 because the later date decides. "until" prefers "to"
  // and falls back to "date", but does not use "from". "between" needs both "from" and "to" and
  // includes both ends. A date without zero padding, a number or an unknown operator gives false.
  check("date", may1,
        {
            {R"({"sensor": "date", "op": "on", "value": {"from": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "on", "value": {"date": "2024-05-01", "from": "2024-01-01"}})", true},
            {R"({"sensor": "date", "op": "on", "value": {"date": "2024-05-02"}})", false},
            {R"({"sensor": "date", "op": "on", "value": {"date": "2024-5-01"}})", false},
            {R"({"sensor": "date", "op": "on", "value": {}})", false},
            {R"({"sensor": "date", "op": "from", "value": {"date": "2024-06-01", "from": "2024-01-01"}})", false},
            {R"({"sensor": "date", "op": "from", "value": {"from": "2024-01-01"}})", true},
            {R"({"sensor": "date", "op": "from", "value": {"from": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "until", "value": {"to": "2024-04-30", "date": "2024-05-01"}})", false},
            {R"({"sensor": "date", "op": "until", "value": {"date": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "until", "value": {"from": "2024-06-01"}})", false},
            {R"({"sensor": "date", "op": "between", "value": {"date": "2024-05-01"}})", false},
            {R"({"sensor": "date", "op": "between", "value": {"from": "2024-04-01", "to": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "between", "value": {"from": "2024-05-02", "to": "2024-06-01"}})", false},
            {R"({"sensor": "date", "op": "at", "value": {"date": "2024-05-01"}})", false},
            {R"({"sensor": "date", "op": "on", "value": {"date": 20240501}})", false},
        });
  World long_date;
  // A clock date with a time attached separates the operators. "on" compares the whole text, so it
  // fails against the plain date. "until" still holds, although the longer text would sort after
  // 2024-05-01, so the part beyond ten bytes does not count there.
  long_date.at(600, 3, "2024-05-01T00:00");
  check("date beyond ten bytes", long_date,
        {
            {R"({"sensor": "date", "op": "on", "value": {"date": "2024-05-01"}})", false},
            {R"({"sensor": "date", "op": "from", "value": {"date": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "until", "value": {"date": "2024-05-01"}})", true},
        });
  World short_date;
  // A date cut to year and month sorts before any full date that begins with it. 2024-05 is
  // therefore still "until" 2024-05-01 but not yet "from" it.
  short_date.at(600, 3, "2024-05");
  check("shorter date", short_date,
        {
            {R"({"sensor": "date", "op": "until", "value": {"date": "2024-05-01"}})", true},
            {R"({"sensor": "date", "op": "from", "value": {"date": "2024-05-01"}})", false},
        });
}

// Covers windows that cross midnight, the inclusive or exclusive ends, and times that cannot be
// read.
TEST(Conditions, Clock) {
  World one_am;
  one_am.at(60);
  // Minute 60 lies in 22:00 to 02:00 because a window whose end is before its start wraps over
  // midnight. Without an operator the condition acts as "between". Equal ends give false for both
  // "between" and "not_between". "after" includes the named minute and "before" does not. "1.01"
  // reads as 01:01, so 60 is before 61, while the number 60 and the text "1am" are not accepted as
  // times.
  check("clock at 01:00", one_am,
        {
            {R"({"sensor": "clock", "value": {"from": "22:00", "to": "02:00"}})", true},
            {R"({"sensor": "clock", "op": "between", "value": {"from": "22:00", "to": "02:00"}})", true},
            {R"({"sensor": "clock", "op": "not_between", "value": {"from": "22:00", "to": "02:00"}})", false},
            {R"({"sensor": "clock", "value": {"from": "10:00", "to": "10:00"}})", false},
            {R"({"sensor": "clock", "op": "not_between", "value": {"from": "10:00", "to": "10:00"}})", false},
            {R"({"sensor": "clock", "op": "after", "value": {"time": "01:00"}})", true},
            {R"({"sensor": "clock", "op": "before", "value": {"time": "01:00"}})", false},
            {R"({"sensor": "clock", "op": "before", "value": {"time": "1.01"}})", true},
            {R"({"sensor": "clock", "op": "after", "value": {"time": 60}})", false},
            {R"({"sensor": "clock", "op": "after", "value": {"time": "1am"}})", false},
        });
  World ten;
  ten.at(600);
  // The start is included and the end is not: at minute 600 the window 09:00 to 10:00 is over and
  // 10:00 to 10:01 has begun. A bound that is absent or unreadable makes "not_between" false too,
  // so it is not simply the negation of "between".
  check("clock at 10:00", ten,
        {
            {R"({"sensor": "clock", "value": {"from": "09:00", "to": "10:00"}})", false},
            {R"({"sensor": "clock", "value": {"from": "10:00", "to": "10:01"}})", true},
            {R"({"sensor": "clock", "value": {"from": "09:00"}})", false},
            {R"({"sensor": "clock", "op": "not_between", "value": {"from": "09:00"}})", false},
            {R"({"sensor": "clock", "op": "not_between", "value": {"from": "11:00", "to": "12:00"}})", true},
            {R"({"sensor": "clock", "value": {"from": "22:00", "to": "02:00"}})", false},
            {R"({"sensor": "clock", "op": "not_between", "value": {"from": "22:00", "to": "x"}})", false},
        });
}

// Covers how listed days are compared with the clock's day, and what an absent or malformed list
// means for "in" and "not_in".
TEST(Conditions, Weekday) {
  World saturday;
  saturday.at(600, 6);
  // The values 6.5, 13 and -1 would each become 6 by truncation or by wrapping modulo 7, so the
  // false result shows that neither is done. 6.0 equals 6, but the text "6" does not. Without an
  // operator the condition acts as "in". With no usable list nothing is contained, so "in" is
  // false and "not_in" true; other tests rely on this for a leaf that holds.
  check("weekday 6", saturday,
        {
            {R"({"sensor": "weekday", "value": {"days": [6]}})", true},
            {R"({"sensor": "weekday", "op": "in", "value": {"days": [1, 6.0]}})", true},
            {R"({"sensor": "weekday", "value": {"days": ["6"]}})", false},
            {R"({"sensor": "weekday", "value": {"days": [6.5, 13, -1]}})", false},
            {R"({"sensor": "weekday", "value": {"days": 6}})", false},
            {R"({"sensor": "weekday"})", false},
            {R"({"sensor": "weekday", "op": "not_in", "value": {"days": []}})", true},
            {R"({"sensor": "weekday", "op": "not_in", "value": {"days": [6]}})", false},
            {R"({"sensor": "weekday", "op": "not_in"})", true},
        });
  World odd;
  // Day 9 is no weekday, so it does not match even a list that names 9. Plain equality would have
  // returned true.
  odd.at(600, 9);
  check("weekday out of range", odd, {{R"({"sensor": "weekday", "value": {"days": [9]}})", false}});
}

// Checks each part on both sides of its boundary minutes, with all parts loaded together so that
// malformed entries sit next to good ones.
TEST(Conditions, Daypart) {
  // "night" wraps from 22:00 to 06:00. Equal bounds cover the day here, unlike in a clock window.
  // "nostart" and "noend" have one open side, while "none" has no bounds and matches nothing. The
  // numeric id and the plain text entry must not disturb the search for the others.
  const Json dayparts = Json::parse(R"([
      {"_id": "night", "start_min": 1320, "end_min": 360},
      {"_id": "all", "start_min": 0, "end_min": 0},
      {"_id": "nostart", "end_min": 600},
      {"_id": "noend", "start_min": 600},
      {"_id": "none"},
      {"_id": 5, "start_min": 0, "end_min": 1440},
      "junk"])");
  struct At {
    std::int64_t min;
    // An initializer_list only refers to its elements. The arrays live as long as table because it
    // is initialised in place with braces; copying a row elsewhere would not extend their life.
    std::initializer_list<Case> cases;
  };
  // "night" holds at 1320 and at 359 but not at 1319 or 360, so the start is included and the end
  // is not, also across midnight. "nostart" holds at 599 and ends at 600, where "noend" begins.
  // One matching id in the list is enough. Ids compare by exact case, the text "5" does not find
  // the numeric id 5, and "daypart_ids" must be a list.
  const At table[] = {
      {1320, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", true}}},
      {1439, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", true}}},
      {0, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", true}}},
      {359, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", true}}},
      {360,
       {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", false},
        {R"({"sensor": "daypart", "op": "not_in", "value": {"daypart_ids": ["night"]}})", true},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["x", "night", "all"]}})", true}}},
      {1319, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})", false}}},
      {700, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["all"]}})", true}}},
      {599,
       {{R"({"sensor": "daypart", "value": {"daypart_ids": ["nostart"]}})", true},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["noend"]}})", false}}},
      {600,
       {{R"({"sensor": "daypart", "value": {"daypart_ids": ["nostart"]}})", false},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["noend"]}})", true},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["none"]}})", false},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["5"]}})", false},
        {R"({"sensor": "daypart", "value": {"daypart_ids": "all"}})", false},
        {R"({"sensor": "daypart", "value": {"daypart_ids": []}})", false},
        {R"({"sensor": "daypart", "op": "not_in", "value": {"daypart_ids": []}})", true},
        {R"({"sensor": "daypart", "value": {"daypart_ids": ["NIGHT", "All"]}})", false}}},
  };
  for (const auto& t : table) {
    World w;
    w.at(t.min).with("dayparts", dayparts);
    // The temporary string lives until the end of this full expression, so the pointer from
    // c_str() stays valid throughout the call to check.
    check(("daypart at " + std::to_string(t.min)).c_str(), w, t.cases);
  }
  // Without a "dayparts" fact even a known id cannot be resolved, and "in" is false.
  World none;
  check("no dayparts", none, {{R"({"sensor": "daypart", "value": {"daypart_ids": ["all"]}})", false}});
}

// Compares an instant in the rule's record with "now" in the facts; the venue clock plays no part
// in the expected results.
TEST(Conditions, Moment) {
  World w;
  // "start" is one minute before now and "iso" thirty minutes after it. The record holds instants
  // as texts: "num" has the same digits as "start" but is a JSON number, and is not accepted.
  w.of(R"({"start": "1714557540000", "iso": "2024-05-01T10:30:00Z", "ten": "1714557600",
           "year": "2024", "bad": "soon", "num": 1714557540000, "blank": ""})");
  // "minutes" shifts the boundary. "after" with 2 asks for 10:01 and fails at 10:00. "before" with
  // 10 asks for a time earlier than 10:20 and holds, but with 30 the limit is exactly 10:00 and it
  // fails. "within_before" with 45 opens at 09:45 and holds, with 20 it opens at 10:10 and fails;
  // its minutes must be a number. A bare year is readable as a date, but "soon" and an empty text
  // are not.
  check("moment", w,
        {
            {R"({"sensor": "moment", "op": "after", "value": {"field": "start"}})", true},
            {R"({"sensor": "moment", "op": "after", "value": {"field": "start", "minutes": 2}})", false},
            {R"({"sensor": "moment", "op": "before", "value": {"field": "iso", "minutes": 10}})", true},
            {R"({"sensor": "moment", "op": "before", "value": {"field": "iso", "minutes": 30}})", false},
            {R"({"sensor": "moment", "op": "within_before", "value": {"field": "iso", "minutes": 45}})", true},
            {R"({"sensor": "moment", "op": "within_before", "value": {"field": "iso", "minutes": 20}})", false},
            {R"({"sensor": "moment", "op": "within_before", "value": {"field": "iso", "minutes": "45"}})", false},
            // Ten digits are below 1e11: read as a date-time text, which they are not.
            {R"({"sensor": "moment", "op": "after", "value": {"field": "ten"}})", false},
            {R"({"sensor": "moment", "op": "before", "value": {"field": "ten"}})", false},
            {R"({"sensor": "moment", "op": "after", "value": {"field": "year"}})", true},
            {R"({"sensor": "moment", "op": "after", "value": {"field": "bad"}})", false},
            {R"({"sensor": "moment", "op": "after", "value": {"field": "num"}})", false},
            {R"({"sensor": "moment", "op": "after", "value": {"field": "blank"}})", false},
            {R"({"sensor": "moment", "op": "at", "value": {"field": "start"}})", false},
        });
  check("moment without a record", World{},
        {{R"({"sensor": "moment", "op": "after", "value": {"field": "start"}})", false}});
}

// Covers text and number comparison of a record field, including trimming, case folding and values
// that are not texts.
TEST(Conditions, Field) {
  // Without a record the field reads as empty text. An absent comparison value is empty as well,
  // so "is" holds between the two.
  check("field without a record", World{},
        {
            {R"({"sensor": "field", "op": "is", "value": {"field": "x"}})", true},
            {R"({"sensor": "field", "op": "empty", "value": {"field": "x"}})", true},
            {R"({"sensor": "field", "op": "has", "value": {"field": "x"}})", false},
        });
  World w;
  // The spaces around berlin and the decimal comma in the price are deliberate input for trimming
  // and number reading. "sigma" is a Greek word in capitals that ends in a sigma, a letter whose
  // lower case differs at the end of a word.
  w.of(R"({"city": " berlin ", "price": "12,5", "empty": "", "num": 5, "name": "Ada Lovelace",
           "sigma": "\u039f\u0394\u039f\u03a3"})");
  // Both sides are trimmed even with "exact", which only turns off case folding and must be the
  // boolean true. The capital final sigma folds to U+03C2, so a value ending in U+03C3 differs.
  // "12,5" reads as 12.5 and "13 EUR" as 13, while a text without a number counts as 0, so the
  // city is greater than -1. The number 5 in "num" counts as empty. "contains" ignores "exact" and
  // rejects a blank search text.
  check("field", w,
        {
            {R"({"sensor": "field", "op": "is", "value": {"field": "city", "value": "BERLIN"}})", true},
            {R"({"sensor": "field", "op": "is", "value": {"field": "city", "value": "BERLIN", "exact": true}})", false},
            {R"({"sensor": "field", "op": "is", "value": {"field": "city", "value": " berlin", "exact": true}})", true},
            {R"({"sensor": "field", "op": "is", "value": {"field": "city", "value": "BERLIN", "exact": "yes"}})", true},
            {R"({"sensor": "field", "op": "is", "value": {"field": "sigma", "value": "\u03bf\u03b4\u03bf\u03c3"}})", false},
            {R"({"sensor": "field", "op": "is", "value": {"field": "sigma", "value": "\u039f\u0394\u039f\u03c2"}})", true},
            {R"({"sensor": "field", "op": "is_not", "value": {"field": "city", "value": "paris"}})", true},
            {R"({"sensor": "field", "op": "is_not", "value": {"field": "city", "value": "Berlin"}})", false},
            {R"({"sensor": "field", "op": "gt", "value": {"field": "price", "value": "12"}})", true},
            {R"({"sensor": "field", "op": "gt", "value": {"field": "price", "value": 12.5}})", false},
            {R"({"sensor": "field", "op": "lt", "value": {"field": "price", "value": "13 EUR"}})", true},
            {R"({"sensor": "field", "op": "lt", "value": {"field": "price", "value": "-"}})", false},
            {R"({"sensor": "field", "op": "gt", "value": {"field": "city", "value": "-1"}})", true},
            {R"({"sensor": "field", "op": "has", "value": {"field": "city"}})", true},
            {R"({"sensor": "field", "op": "empty", "value": {"field": "empty"}})", true},
            {R"({"sensor": "field", "op": "empty", "value": {"field": "num"}})", true},
            {R"({"sensor": "field", "op": "contains", "value": {"field": "name", "value": "LOVE"}})", true},
            {R"({"sensor": "field", "op": "contains", "value": {"field": "name", "value": "LOVE", "exact": true}})", true},
            {R"({"sensor": "field", "op": "contains", "value": {"field": "name", "value": " "}})", false},
            {R"({"sensor": "field", "op": "contains", "value": {"field": "name", "value": "grace"}})", false},
            {R"({"sensor": "field", "op": "filled", "value": {"field": "city"}})", false},
            {R"({"sensor": "field", "op": "not_filled", "value": {"field": "empty"}})", false},
            {R"({"sensor": "field", "op": "equals", "value": {"field": "city", "value": "berlin"}})", false},
        });
}

// Covers traits that refer to other traits, including cycles, and trait entries that are not
// definitions.
TEST(Conditions, Trait) {
  World w;
  // Day 6 makes the leaf for day 6 true and the one for day 1 false, so "anyof" and "allof" differ
  // only through "match". Inside a trait "match" is read, while a group takes its mode from "all".
  // Leaving it out requires all leaves.
  w.at(600, 6).with("traits", Json::parse(R"({
      "self": {"when": [{"sensor": "trait", "value": {"trait": "self"}}]},
      "yes": true, "zero": 0, "empty": "",
      "always": {"when": [{"sensor": "weekday", "op": "not_in"}]},
      "anyof": {"match": "any", "when": [{"sensor": "weekday", "value": {"days": [1]}},
                                          {"sensor": "weekday", "value": {"days": [6]}}]},
      "allof": {"when": [{"sensor": "weekday", "value": {"days": [1]}},
                         {"sensor": "weekday", "value": {"days": [6]}}]},
      "nowhen": {"when": {}},
      "a": {"when": [{"sensor": "trait", "value": {"trait": "b"}}]},
      "b": {"when": [{"sensor": "trait", "value": {"trait": "a"}}]},
      "uses_always": {"when": [{"sensor": "trait", "value": {"trait": "always"}},
                               {"sensor": "trait", "value": {"trait": "always"}}]}})"));
  // A cycle ends as false: "a" asks "b", which asks "a" again, so "is" fails and "is_not" holds.
  // "is_not" needs an entry that counts as set: true does, even though it defines no conditions,
  // but 0, an empty text and an unknown name make both operators false.
  check("trait", w,
        {
            {R"({"sensor": "trait", "op": "is", "value": {"trait": "self"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "self"}})", true},
            {R"({"sensor": "trait", "value": {"trait": "yes"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "yes"}})", true},
            {R"({"sensor": "trait", "value": {"trait": "zero"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "zero"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "empty"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "missing"}})", false},
            {R"({"sensor": "trait", "value": {"trait": "always"}})", true},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "always"}})", false},
            {R"({"sensor": "trait", "value": {"trait": "anyof"}})", true},
            {R"({"sensor": "trait", "value": {"trait": "allof"}})", false},
            {R"({"sensor": "trait", "value": {"trait": "nowhen"}})", false},
            {R"({"sensor": "trait", "value": {"trait": "a"}})", false},
            {R"({"sensor": "trait", "op": "is_not", "value": {"trait": "a"}})", true},
            // A trait used twice on one chain is not a cycle.
            {R"({"sensor": "trait", "value": {"trait": "uses_always"}})", true},
        });
  // Without any traits the name is unknown, so "is_not" is false rather than true by default.
  check("trait without traits", World{},
        {{R"({"sensor": "trait", "op": "is_not", "value": {"trait": "always"}})", false}});
}

// Covers session status and timings, with the defaults used when a condition has no value.
TEST(Conditions, Session) {
  World live;
  // Live for 30 seconds, with a start 4 minutes ahead and an end 1 millisecond past. The
  // combination is artificial, but it lets one World exercise all the timed operators.
  live.with("session", {{"status", "live"},
                        {"went_live_at", kConditionsNow - 30000},
                        {"starts_at", kConditionsNow + 240000},
                        {"ends_at", kConditionsNow - 1}});
  // "is" compares with "live" when the status is absent or not a text. The 30 seconds meet the
  // default of "live_for" but not 31, and the start 4 minutes ahead is inside the default of
  // "starts_within" but not inside 2 minutes. "live" is a status, not an operator, so it gives
  // false.
  check("live session", live,
        {
            {R"({"sensor": "session", "op": "is"})", true},
            {R"({"sensor": "session", "op": "is", "value": {"status": "ended"}})", false},
            {R"({"sensor": "session", "op": "is", "value": {"status": 5}})", true},
            {R"({"sensor": "session", "op": "is_not"})", false},
            {R"({"sensor": "session", "op": "live_for"})", true},
            {R"({"sensor": "session", "op": "live_for", "value": {"seconds": 31}})", false},
            {R"({"sensor": "session", "op": "overruns"})", true},
            {R"({"sensor": "session", "op": "starts_within"})", true},
            {R"({"sensor": "session", "op": "starts_within", "value": {"minutes": 2}})", false},
            {R"({"sensor": "session", "op": "live"})", false},
        });
  World bare;
  // The end time has passed here too, yet "overruns" is false because the session is not live. A
  // null "went_live_at" gives no duration to measure.
  bare.with("session", {{"went_live_at", nullptr}, {"ends_at", kConditionsNow - 1}});
  check("session without status", bare,
        {
            {R"({"sensor": "session", "op": "is"})", false},
            {R"({"sensor": "session", "op": "is_not"})", true},
            {R"({"sensor": "session", "op": "live_for"})", false},
            {R"({"sensor": "session", "op": "overruns"})", false},
            {R"({"sensor": "session", "op": "starts_within"})", false},
        });
  // With no session at all "is_not" is false, whereas a session without a status satisfies it.
  check("no session", World{}, {{R"({"sensor": "session", "op": "is_not"})", false}});
}

// Separates three states: near, known not to be near, and no presence fact.
TEST(Conditions, Presence) {
  World near;
  near.with("presence", {{"near", true}, {"since", kConditionsNow - 10000}});
  // Ten seconds of presence meet the default of "near_for" but not a demand for 20.
  check("near", near,
        {
            {R"({"sensor": "presence", "op": "near"})", true},
            {R"({"sensor": "presence", "op": "not_near"})", false},
            {R"({"sensor": "presence", "op": "near_for"})", true},
            {R"({"sensor": "presence", "op": "near_for", "value": {"seconds": 20}})", false},
            {R"({"sensor": "presence", "op": "far"})", false},
        });
  World away;
  // The text "true" is not the boolean true, so this counts as a known presence that is not near.
  away.with("presence", {{"near", "true"}});
  check("not near", away,
        {{R"({"sensor": "presence", "op": "not_near"})", true}, {R"({"sensor": "presence", "op": "near"})", false}});
  World no_since;
  // Being near is not enough for "near_for"; without "since" the duration is unknown and the
  // condition fails.
  no_since.with("presence", {{"near", true}});
  check("near without since", no_since, {{R"({"sensor": "presence", "op": "near_for"})", false}});
  // No fact is not the same as not near, so "not_near" fails as well.
  check("no presence", World{}, {{R"({"sensor": "presence", "op": "not_near"})", false}});
}

// Covers a live, an idle and an absent camera, which differ in how zero and negated conditions
// come out.
TEST(Conditions, LiveCamera) {
  World live;
  live.with("live_camera", {{"live", true}, {"with_sound", true}, {"waiting", 3}, {"since", kConditionsNow - 120000}});
  // Three waiting meets a count of 3, so the limit is inclusive. Two minutes live meets the
  // default of "live_for_at_least" but not 3 minutes.
  check("live camera", live,
        {
            {R"({"sensor": "live_camera", "op": "is_live"})", true},
            {R"({"sensor": "live_camera", "op": "not_live"})", false},
            {R"({"sensor": "live_camera", "op": "with_sound"})", true},
            {R"({"sensor": "live_camera", "op": "waiting_at_least", "value": {"count": 3}})", true},
            {R"({"sensor": "live_camera", "op": "waiting_at_least", "value": {"count": 4}})", false},
            {R"({"sensor": "live_camera", "op": "live_for_at_least"})", true},
            {R"({"sensor": "live_camera", "op": "live_for_at_least", "value": {"minutes": 3}})", false},
        });
  World idle;
  idle.with("live_camera", {{"live", false}, {"with_sound", true}, {"waiting", 0}});
  // "with_sound" also requires the camera to be live, so the flag alone does not hold. Nobody
  // waiting meets an explicit count of 0 but not the default, which is therefore above 0.
  check("idle camera", idle,
        {
            {R"({"sensor": "live_camera", "op": "waiting_at_least"})", false},
            {R"({"sensor": "live_camera", "op": "waiting_at_least", "value": {"count": 0}})", true},
            {R"({"sensor": "live_camera", "op": "with_sound"})", false},
            {R"({"sensor": "live_camera", "op": "not_live"})", true},
        });
  // An absent camera counts as not live, unlike absent presence, where the negated operator is
  // false. It does not meet a waiting count of 0, though an idle camera does.
  check("no camera", World{},
        {
            {R"({"sensor": "live_camera", "op": "not_live"})", true},
            {R"({"sensor": "live_camera", "op": "is_live"})", false},
            {R"({"sensor": "live_camera", "op": "waiting_at_least", "value": {"count": 0}})", false},
        });
}

// Covers file counts and the time window for recent arrivals.
TEST(Conditions, MediaFolder) {
  World w;
  // The arrivals are 1 minute old, 10 minutes 50 seconds old and 5 seconds in the future. The last
  // one must not count as new.
  w.with("media_folders", {{"f", {{"count", 3}, {"recent", {kConditionsNow - 60000, kConditionsNow - 650000, kConditionsNow + 5000}}}},
                           {"e", {{"count", 0}}}});
  // A window of 10 minutes contains one arrival and one of 11 contains two; counting the future
  // one would already give two at 10. Counts may be numeric text and are not rounded: 3 files meet
  // 2.5 but not 3.5. An empty folder fails "count_at_least" even for 0, while a filled one passes.
  // An unknown or unnamed folder counts as empty.
  check("media folder", w,
        {
            {R"({"sensor": "media_folder", "op": "is_empty", "value": {"folder_id": "missing"}})", true},
            {R"({"sensor": "media_folder", "op": "is_empty", "value": {"folder_id": "f"}})", false},
            {R"({"sensor": "media_folder", "op": "is_empty", "value": {"folder_id": "e"}})", true},
            {R"({"sensor": "media_folder", "op": "is_empty"})", true},
            {R"({"sensor": "media_folder", "op": "count_at_least", "value": {"folder_id": "f", "count": "3"}})", true},
            {R"({"sensor": "media_folder", "op": "count_at_least", "value": {"folder_id": "f", "count": 3.5}})", false},
            {R"({"sensor": "media_folder", "op": "count_at_least", "value": {"folder_id": "f", "count": 2.5}})", true},
            {R"({"sensor": "media_folder", "op": "count_at_least", "value": {"folder_id": "e", "count": 0}})", false},
            {R"({"sensor": "media_folder", "op": "count_at_least", "value": {"folder_id": "f", "count": 0}})", true},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10}})", true},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10, "count": 2}})", false},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 11, "count": 2}})", true},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 5000, "count": 2}})", true},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 0.5, "count": 2}})", false},
            {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "missing"}})", false},
            {R"({"sensor": "media_folder", "op": "newest", "value": {"folder_id": "f"}})", false},
        });
  World day_old;
  // The arrivals lie one minute on either side of 1440 minutes. A request for 5000 minutes still
  // finds just the first, so a count of 2 fails while the default count is met.
  day_old.with("media_folders", {{"f", {{"recent", {kConditionsNow - 1439 * 60000.0, kConditionsNow - 1441 * 60000.0}}}}});
  check("media window caps at a day", day_old,
        {{R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 5000, "count": 2}})", false},
         {R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 5000}})", true}});
}

// Covers filters, placeholders, counts and timed operators over a collection of records.
TEST(Conditions, Records) {
  World w;
  // One entry is not a record, one "seats" value is a number instead of text, and the third record
  // has no "at". Times lie 10 minutes either side of now, so windows of 15 and 5 minutes give
  // opposite results.
  w.with("collections", Json::parse(R"({
      "flights": [
        {"values": {"status": " Open ", "gate": "A1", "at": "2024-05-01T10:10:00Z", "seats": "12"}},
        {"values": {"status": "pending", "gate": "B2", "at": "2024-05-01T09:50:00Z", "seats": " 3,5 "}},
        {"values": {"status": "closed", "gate": "A1", "seats": 40}},
        "junk"],
      "empty": [],
      "notlist": {}})"))
      .of(R"({"gate": "A1"})");
  // "|" separates alternatives, and texts match trimmed and without regard to case. "{gate}"
  // becomes A1, which two records have. With no usable filter all four entries count, even the
  // plain text one, but a filter without matches fails a count of 0. "none_is" needs an existing
  // list. Negative minutes fall back to the default, while 0 is kept. "any_at_least" does not read
  // the numeric 40: 12 is the highest seat value, so 13 fails.
  check("records", w,
        {
            {R"({"sensor": "records", "op": "any_is", "value": {"collection_id": "flights", "where": {"status": "open|pending"}}})", true},
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "where": {"status": "open|pending"}, "count": 2}})", true},
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "where": {"status": "open|pending"}, "count": 2.5}})", false},
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "where": {"status": "boarding"}, "count": 0}})", false},
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "count": 0}})", true},
            {R"({"sensor": "records", "op": "none_is", "value": {"collection_id": "missing"}})", false},
            {R"({"sensor": "records", "op": "none_is", "value": {"collection_id": "notlist"}})", false},
            {R"({"sensor": "records", "op": "none_is", "value": {"collection_id": "empty"}})", true},
            {R"({"sensor": "records", "op": "none_is", "value": {"collection_id": " flights"}})", false},
            {R"({"sensor": "records", "op": "none_is", "value": {"collection_id": "flights", "where": {"status": "boarding"}}})", true},
            // Placeholders come from the rule's own record.
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "field": "gate", "value": "{gate}", "count": 2}})", true},
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "field": "gate", "value": "{gate}", "count": 3}})", false},
            {R"({"sensor": "records", "op": "any_is", "value": {"collection_id": "flights", "where": {"gate": "{gate}", "status": "closed"}}})", true},
            // A where clause that is not a text is ignored.
            {R"({"sensor": "records", "op": "count_at_least", "value": {"collection_id": "flights", "where": {"status": 5}, "count": 4}})", true},
            {R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "flights", "minutes": 15}})", true},
            {R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "flights", "minutes": -5}})", true},
            {R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "flights", "minutes": 5}})", false},
            {R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "flights", "minutes": 0}})", false},
            // The field test does not apply to the timed operators.
            {R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "flights", "field": "gate", "value": "Z9"}})", true},
            {R"({"sensor": "records", "op": "any_within_past", "value": {"collection_id": "flights", "minutes": 15}})", true},
            {R"({"sensor": "records", "op": "any_within_past", "value": {"collection_id": "flights", "minutes": 5}})", false},
            {R"({"sensor": "records", "op": "any_within_past", "value": {"collection_id": "flights", "minutes": 15, "time_field": "seats"}})", false},
            {R"({"sensor": "records", "op": "any_at_least", "value": {"collection_id": "flights", "field": "seats", "number": 10}})", true},
            {R"({"sensor": "records", "op": "any_at_least", "value": {"collection_id": "flights", "field": "seats", "number": 13}})", false},
            {R"({"sensor": "records", "op": "any_at_least", "value": {"collection_id": "flights", "field": "seats", "number": "3"}})", true},
            {R"({"sensor": "records", "op": "any_at_least", "value": {"collection_id": "flights", "number": 1}})", false},
            {R"({"sensor": "records", "op": "any_at_least", "value": {"collection_id": "flights", "field": "seats", "number": "x"}})", false},
            {R"({"sensor": "records", "op": "some", "value": {"collection_id": "flights"}})", false},
        });
  World exact_now;
  // The braces around the record make "c" a list with one entry. With one pair fewer it would be
  // an object, which is not accepted as a collection.
  exact_now.with("collections", {{"c", {{{"values", {{"at", "2024-05-01T10:00:00Z"}}}}}}});
  // A window of 0 minutes still includes now itself, so a record timed at this instant matches.
  check("records timed exactly now", exact_now,
        {{R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "c", "minutes": 0}})", true}});
}

}  // namespace
}  // namespace core_wasm::rules
