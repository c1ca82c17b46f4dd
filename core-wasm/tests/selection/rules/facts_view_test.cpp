// The readers the conditions use: date-time texts, record times, media
// folders and traits.
#include <gtest/gtest.h>

#include "core_wasm/selection/rules.hpp"
#include "core_wasm/selection/rules_conditions.hpp"

namespace core_wasm::rules {
namespace {

// The date must be one date_to_days accepts, because the optional is dereferenced unchecked. Days
// count from 1970-01-01, so earlier dates give negative milliseconds.
double midnight(const char* date) { return static_cast<double>(*date_to_days(date)) * 86400000.0; }

// A time without an offset reads as UTC, so 10:00 and 10:00Z are one instant. A given offset is
// subtracted: 12:00+02:00 is 10:00 UTC, and so is 05:30-04:30. Most expected instants come from
// midnight and thus from date_to_days; the 1969-12-31 case is a plain number and ties the count to
// the epoch by itself.
TEST(FactsView, TimeValue) {
  const double may1 = midnight("2024-05-01");
  const double hour = 3600000;
  struct Case {
    const char* text;
    std::optional<double> instant;
  };
  // Fraction digits past the third are cut, not rounded: .1239 gives 123 ms. 24:00 means the next
  // midnight and is refused once a later digit is not zero. A date alone may stop at the year or
  // the month, but in front of a T it must be complete.
  const Case cases[] = {
      {"2024-05-01", may1},
      {"2024-05-01T10:00:00Z", may1 + 10 * hour},
      {"2024-05-01T12:00:00+02:00", may1 + 10 * hour},
      {"2024-05-01T05:30-04:30", may1 + 10 * hour},
      {"2024-05-01T10:00", may1 + 10 * hour},
      {"2024-05-01T10:00Z", may1 + 10 * hour},
      {"2024-05-01T10:00:00.5Z", may1 + 10 * hour + 500},
      {"2024-05-01T10:00:00.25", may1 + 10 * hour + 250},
      {"2024-05-01T10:00:00.1239", may1 + 10 * hour + 123},
      {"2024-05-01T00:00:59", may1 + 59000},
      {"2024-05-01T24:00", midnight("2024-05-02")},
      {"2024-05-01T24:00:00.000", midnight("2024-05-02")},
      {"2024-05-01T00:30+01:00", may1 - 30 * 60000},
      {"2024", midnight("2024-01-01")},
      {"2024-05", may1},
      {"1969-12-31", -86400000},
      {"2024-02-29", midnight("2024-02-29")},
      {"2000-02-29", midnight("2000-02-29")},
      {"2024-5-01", std::nullopt},
      {"2024-05-1", std::nullopt},
      {"2024-05-01T10", std::nullopt},
      {"2024-05-01T25:00", std::nullopt},
      {"2024-05-01T24:01", std::nullopt},
      {"2024-05-01T24:00:00.1", std::nullopt},
      {"2024-05-01T10:60", std::nullopt},
      {"2024-05-01T10:00:60", std::nullopt},
      {"2024-05-01T10:00:00.", std::nullopt},
      {"2024-05-01T10:00:00:00", std::nullopt},
      {"2024-05-01T1:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-05-00", std::nullopt},
      {"2024-05T10:00", std::nullopt},
      {"2024-05-01T", std::nullopt},
      {"2024-05-01TZ", std::nullopt},
      {"2024-05-01T+02:00", std::nullopt},
      {"2024-05-01T10:00+2:00", std::nullopt},
      {"2024-05-01T10:00+24:00", std::nullopt},
      {"2024-05-01T10:00+02:60", std::nullopt},
      {"2024-05-01-02", std::nullopt},
      {"24-05-01", std::nullopt},
      {"", std::nullopt},
      {"T10:00", std::nullopt},
      {"2024-05-01 10:00", std::nullopt},
  };
  // Exact comparison works here because the instants are whole milliseconds, which a double holds
  // without rounding at this size.
  for (const auto& c : cases) EXPECT_EQ(time_value(c.text), c.instant) << c.text;
}

TEST(FactsView, RecordTime) {
  const double at = midnight("2024-05-02");
  // A different day from the one above, so a result shows which of two fields was read. It also
  // serves the expected_at and due cases.
  const double actual = midnight("2024-05-03");
  struct Case {
    const char* what;
    const char* record;
    const char* condition;
    std::optional<double> time;
  };
  // Without a named field the order is actual_at, expected_at, at, and an unreadable text such as
  // "soon" is passed over for the next one. Once a field is named there is no way back: "due"
  // holds "x", so the result is empty although "at" would read.
  const Case cases[] = {
      {"blank time field tries the fallbacks in order",
       R"({"values": {"at": "2024-05-02", "actual_at": "soon"}})",
       R"({"value": {"time_field": "  "}})", at},
      {"actual_at comes first", R"({"values": {"at": "2024-05-02", "actual_at": "2024-05-03"}})", "{}",
       actual},
      {"expected_at before at", R"({"values": {"at": "2024-05-02", "expected_at": "2024-05-03"}})", "{}",
       actual},
      {"a named field is the only one tried", R"({"values": {"at": "2024-05-02", "due": "x"}})",
       R"({"value": {"time_field": " due "}})", std::nullopt},
      {"named field reads", R"({"values": {"due": "2024-05-03"}})", R"({"value": {"time_field": "due"}})",
       actual},
      {"a number is no time", R"({"values": {"at": 1714608000000}})", "{}", std::nullopt},
      {"values not an object", R"({"values": 5})", "{}", std::nullopt},
      {"record not an object", R"(["2024-05-02"])", "{}", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_time(Json::parse(c.record), Json::parse(c.condition)), c.time) << c.what;
}

TEST(FactsView, FolderCount) {
  // Folder "a" shows both clean-ups: the count -3 is raised to 0, and recent keeps just its
  // numbers in their order, 1, 2, 3.5. A folder without fields still counts as found with 0 and no
  // times, while one that is not an object, such as "c", is not found.
  const Json folders = Json::parse(R"({
      "a": {"count": -3, "recent": [1, "x", 2, null, 3.5]},
      "b": {},
      "c": [1],
      "d": {"count": 4.5, "recent": "x"},
      "e": {"count": -0.0},
      "5": {"count": 2}})");
  struct Case {
    const char* folder_id;  // JSON
    bool found;
    double count;
    std::vector<double> recent;
  };
  const Case cases[] = {
      {R"("a")", true, 0, {1, 2, 3.5}}, {R"("b")", true, 0, {}},   {R"("c")", false, 0, {}},
      {R"("d")", true, 4.5, {}},        {R"("e")", true, 0, {}},   {R"("")", false, 0, {}},
      {R"("z")", false, 0, {}},         {"5", true, 2, {}},        {"null", false, 0, {}},
  };
  for (const auto& c : cases) {
    // Parsing the id keeps its JSON type, so the case 5 passes a number, which still finds the key
    // "5". A null id finds nothing.
    Json condition = {{"sensor", "media_folder"}, {"value", {{"folder_id", Json::parse(c.folder_id)}}}};
    auto facts = folder_count(condition, &folders);
    // Stops the test on a mismatch; past this line a missing result is an expected one and its
    // count and recent columns go unread.
    ASSERT_EQ(facts.has_value(), c.found) << c.folder_id;
    if (!facts) continue;
    EXPECT_EQ(facts->count, c.count) << c.folder_id;
    // -0.0 == 0 holds, so the comparison above cannot see a negative zero. Folder "e" needs this
    // check of the sign.
    EXPECT_FALSE(std::signbit(facts->count)) << c.folder_id;
    EXPECT_EQ(facts->recent, c.recent) << c.folder_id;
  }
  // "a" exists in the table above, so the refusal can come only from the null folders pointer.
  Json named = Json::parse(R"({"value": {"folder_id": "a"}})");
  EXPECT_FALSE(folder_count(named, nullptr));
}

TEST(FactsView, TraitValue) {
  // A trait set to 0, 0.0, false, null or an empty text counts as not defined, but an empty list
  // does count. The entry under the empty key makes a lookup of the empty name visible.
  const Json traits = Json::parse(R"({
      "zero": 0, "empty": "", "null": null, "false": false, "yes": true, "list": [], "obj": {"when": []},
      "": {"when": []}, "num": 2, "text": "t", "fzero": 0.0})");
  struct Case {
    const char* trait;  // JSON
    std::string_view name;
    bool defined;
  };
  const Case cases[] = {
      {R"("zero")", "zero", false}, {R"("empty")", "empty", false}, {R"("null")", "null", false},
      {R"("false")", "false", false}, {R"("fzero")", "fzero", false}, {R"("yes")", "yes", true},
      {R"("list")", "list", true},  {R"("obj")", "obj", true},      {R"("num")", "num", true},
      {R"("text")", "text", true},  {R"("missing")", "missing", false},
      // A name that is not a non-empty text looks up the empty name.
      {"5", "", true},              {R"("")", "", true},
  };
  for (const auto& c : cases) {
    Json condition = {{"sensor", "trait"}, {"value", {{"trait", Json::parse(c.trait)}}}};
    TraitRef ref = trait_value(condition, &traits);
    // The name is reported even when no definition was found, as for "missing".
    EXPECT_EQ(ref.name, c.name) << c.trait;
    EXPECT_EQ(ref.definition != nullptr, c.defined) << c.trait;
    // Needed because at() throws for a key that does not exist.
    if (ref.definition) {
      // Compares addresses, not contents: the definition points into the caller's traits, which
      // therefore must outlive the reference.
      EXPECT_EQ(ref.definition, &traits.at(std::string(c.name)));
    }
  }
  EXPECT_FALSE(trait_value(Json::parse(R"({"value": {"trait": "yes"}})"), nullptr).definition);
}

// Calling with() gives a new guard that also holds all names of the one it was called on. The
// older guard keeps its own set, so sibling branches cannot see each other's names.
TEST(FactsView, TraitGuardChains) {
  TraitGuard empty;
  EXPECT_FALSE(empty.holds("a"));
  // An empty guard must not seem to hold the empty name, which is a name trait_value can return.
  // The last check shows that it is held once added.
  EXPECT_FALSE(empty.holds(""));
  TraitGuard a = empty.with("a");
  TraitGuard ab = a.with("b");
  EXPECT_TRUE(ab.holds("a"));
  EXPECT_TRUE(ab.holds("b"));
  EXPECT_FALSE(a.holds("b"));  // the outer guard is not changed
  EXPECT_FALSE(empty.holds("a"));
  EXPECT_TRUE(empty.with("").holds(""));
}

}  // namespace
}  // namespace core_wasm::rules
