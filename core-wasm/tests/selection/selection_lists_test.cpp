// The lists the resolution derives: playback slots, change minutes,
// arrangement ids, keep lists, layout references, and the shared orderings.
#include <gtest/gtest.h>

#include <cmath>

#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules.hpp"
#include "core_wasm/selection/rules_conditions.hpp"

namespace core_wasm {
namespace {

using rules::DaySlot;
using rules::Entry;

// A nullptr leaves `arrangement` at its default, while the text "null" stores a parsed JSON null.
// PlaybackSlots needs both, since they are different inputs.
Entry booking(const char* arrangement_json) {
  Entry e;
  e.id = "b";
  if (arrangement_json) e.arrangement = Json::parse(arrangement_json);
  return e;
}

// One row is refused: an empty story whose arrangement is the bare string "split". A story, or
// "split" wrapped in an object or a list, lets the slot play.
TEST(SelectionLists, PlaybackSlots) {
  struct Case {
    const char* story;
    const char* arrangement;  // JSON, nullptr: none
    bool plays;
  };
  const Case cases[] = {
      {"", R"("split")", false}, {"", R"("")", true},       {"", R"({"id": "split"})", true},
      {"", "null", true},        {"", nullptr, true},       {"s1", R"("split")", true},
      {"", R"(["split"])", true}, {"", "5", true},
  };
  std::vector<Entry> entries;
  entries.reserve(std::size(cases));
  // All entries are in place before a slot takes `&entries[i]`. Growing the vector after that
  // could reallocate it and leave the slots with dangling pointers.
  for (const auto& c : cases) entries.push_back(booking(c.arrangement));
  std::vector<DaySlot> slots;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The case index travels as `start_min`, so what drain_values returns can be traced back to
    // its row: row 0 is dropped, and "1" to "7" must remain in that order.
    DaySlot slot{"2024-05-01", c.story, &entries[i], static_cast<std::int64_t>(i), 1440, false};
    EXPECT_EQ(resolve::is_playback_slot(slot), c.plays) << i;
    if (c.plays) expected.push_back(std::to_string(i));
    slots.push_back(std::move(slot));
  }
  std::vector<std::string> kept;
  for (const auto& s : resolve::drain_values(std::move(slots))) kept.push_back(std::to_string(s.start_min));
  EXPECT_EQ(kept, expected);
}

// Both ends of a slot are candidates. Those past `now` and below 1440 come out ascending, without
// repeats: at 600, the slots 540-660, 660-1440 and 0-30 leave just 660, which occurs twice but is
// listed once.
TEST(SelectionLists, ChangeMinutes) {
  Entry e;
  auto slot = [&](std::int64_t start, std::int64_t end) { return DaySlot{"d", "s", &e, start, end, false}; };
  struct Case {
    std::vector<DaySlot> slots;
    std::int64_t now;
    std::vector<std::int64_t> minutes;
  };
  // The lower limit is `now`, not midnight: with `now` at -10, minute -5 is kept while 1440 and
  // 1500 are still cut.
  const Case cases[] = {
      {{slot(540, 660), slot(660, 1440), slot(0, 30)}, 600, {660}},
      {{slot(900, 1440), slot(600, 1440), slot(900, 1440)}, 0, {600, 900}},
      {{slot(900, 1000), slot(600, 900)}, 500, {600, 900, 1000}},
      {{slot(900, 1000), slot(600, 900)}, 1439, {}},
      {{slot(1500, 1440), slot(-5, 1439)}, -10, {-5, 1439}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve::sorted_playback_items(c.slots, c.now), c.minutes) << c.now;
}

// Non-empty string ids of objects are sorted by bytes and repeats removed. The id "full" is left
// out by exact match, so " full" with its leading space stays, and sorts first.
TEST(SelectionLists, ArrangementIdsAndKeepLists) {
  struct Case {
    const char* arrangements;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"([{"id": "full"}, {"id": ""}, {"id": "b"}, {"id": "a"}, {"id": "b"}, {"id": 5}, "c", {"name": "d"},
           {"id": " full"}, {"id": "ab"}])",
       {" full", "a", "ab", "b"}},
      {R"({"id": "a"})", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve::sorted_layout_items(Json::parse(c.arrangements)), c.ids) << c.arrangements;
  EXPECT_TRUE(resolve::sorted_layout_items(std::optional<Json>{}).empty());

  // Unlike the id list, this one keeps input order, repeats and empty strings, and filters by type
  // alone. An object in place of the array gives an empty array, not null.
  EXPECT_EQ(resolve::collect_layout_values(Json::parse(R"(["a", 1, null, "a", ["b"], {"c": "d"}, ""])")),
            Json::parse(R"(["a", "a", ""])"));
  EXPECT_EQ(resolve::collect_layout_values(Json::parse(R"({"a": "b"})")), Json::array());
}

TEST(SelectionLists, LayoutReferences) {
  struct Case {
    const char* value;  // nullptr: absent
    bool layout;
  };
  // `layout_id` must be present and hold null or a non-empty string, so an explicit null counts as
  // a layout reference while a missing key does not.
  const Case cases[] = {
      {R"({"kind": "layout", "layout_id": null})", true},
      {R"({"kind": "layout", "layout_id": "l1", "keep": 5})", true},
      {R"({"kind": "layout", "layout_id": ""})", false},
      {R"({"kind": "layout"})", false},
      {R"({"kind": "Layout", "layout_id": "l1"})", false},
      {R"({"kind": "layout", "layout_id": 3})", false},
      {R"({"layout_id": "l1"})", false},
      {R"(["layout"])", false},
      {"null", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      EXPECT_FALSE(rules::layout_kind(nullptr));
      continue;
    }
    EXPECT_EQ(rules::layout_kind(Json::parse(c.value)), c.layout) << c.value;
  }
}

TEST(SelectionLists, ConditionTimeOrder) {
  struct Case {
    std::vector<double> in;
    std::vector<double> out;
  };
  std::vector<double> long_in, long_out;
  // 37 leaves 4 modulo 11, so the values run -5, -1, 3, -4 and on: 45 values drawn from 11 force
  // many ties. None of them is -0.0, so std::greater is enough to build the expected order.
  for (int i = 0; i < 45; ++i) long_in.push_back((i * 37) % 11 - 5.0);
  long_out = long_in;
  std::sort(long_out.begin(), long_out.end(), std::greater<>());
  const Case cases[] = {
      {{3, 1, 2}, {3, 2, 1}},
      {{-0.0, 0.0}, {0.0, -0.0}},
      {{}, {}},
      {{1}, {1}},
      {{-1, 5, -1, 1e300, -1e300}, {1e300, 5, -1, -1, -1e300}},
      {long_in, long_out},
  };
  for (const auto& c : cases) {
    auto v = c.in;
    rules::sort_times_desc(v);
    ASSERT_EQ(v.size(), c.out.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i], c.out[i]) << i;
      // 0.0 == -0.0 holds, so the check above cannot tell them apart; the sign bit proves that 0.0
      // comes first.
      EXPECT_EQ(std::signbit(v[i]), std::signbit(c.out[i])) << i;
    }
  }
  // Insertion from a start index leaves the sorted prefix in place.
  std::vector<double> v{9, 4, 7, 8};
  // Indexes 0 and 1 (9, 4) count as sorted already. 7 is inserted between them, giving 9, 7, 4,
  // and then 8 goes in after 9.
  rules::sort_insert_i64(v, 2);
  EXPECT_EQ(v, (std::vector<double>{9, 8, 7, 4}));
  // +0 and -0 sort apart on longer lists too (merge sort).
  std::vector<double> zeros(30, 0.0);
  // Fifteen of each zero, alternating. A plain > sees all thirty as equal, so the clean split at
  // index 15 depends on comparing signs as well.
  for (std::size_t i = 0; i < zeros.size(); i += 2) zeros[i] = -0.0;
  rules::sort_times_desc(zeros);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_FALSE(std::signbit(zeros[i])) << i;
  for (std::size_t i = 15; i < 30; ++i) EXPECT_TRUE(std::signbit(zeros[i])) << i;
}

// The wait until a minute fits (minute - 600 + 1440) % 1440, with 0 or NaN taken as a full day. So
// 601 waits 1 minute, 599 waits 1439, and 600 and 2040 wait 1440. One day is added before the
// remainder, so -900 gives -60. The earliest result wins.
TEST(SelectionLists, ClockBoundary) {
  const double b = 1'000'000'000.0;
  struct Case {
    std::vector<double> minutes;
    std::optional<double> best;
    std::optional<double> at;
  };
  // An earlier `best` is kept: 601 would give b + 60000, but b + 5 stands. With no minutes, `best`
  // comes back as it went in, even when empty.
  const Case cases[] = {
      {{600}, std::nullopt, b + 86400000},
      {{601}, std::nullopt, b + 60000},
      {{599}, std::nullopt, b + 1439 * 60000.0},
      {{601, 599}, std::nullopt, b + 60000},
      {{}, std::nullopt, std::nullopt},
      {{}, b + 5, b + 5},
      {{601}, b + 5, b + 5},
      {{std::nan("")}, std::nullopt, b + 86400000},
      {{2040}, std::nullopt, b + 86400000},
      {{-900}, std::nullopt, b - 60 * 60000.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::collect_in_range(c.minutes, c.best, b, 600), c.at) << (c.minutes.empty() ? -1 : c.minutes[0]);
}

// Ids are trimmed of Unicode spaces too, here a no-break space and an em space, and an id that is
// blank after trimming counts as none. The sensor name must match in case, and `op` has no
// influence.
TEST(SelectionLists, RecordsCollectionIds) {
  const Json conditions = Json::parse(R"([
      {"sensor": "records", "value": {"collection_id": "  flights\u00a0"}},
      {"sensor": "records", "value": {"collection_id": " \u2003 "}},
      {"sensor": "Records", "value": {"collection_id": "x"}},
      {"sensor": "records", "value": "flights"},
      {"sensor": "records", "value": {"collection_id": 5}},
      {"sensor": "records"},
      "records",
      {"sensor": "records", "op": "any_is", "value": {"collection_id": "arrivals"}},
      {"sensor": "records", "value": {"collection_id": "flights"}}])");
  std::vector<const Json*> refs;
  for (const auto& c : conditions) refs.push_back(&c);
  // Input order and repeats survive, so "flights" appears twice; a caller that needs distinct ids
  // has to remove repeats itself.
  EXPECT_EQ(rules::records_collection_ids(refs), (std::vector<std::string>{"flights", "arrivals", "flights"}));
  EXPECT_EQ(rules::records_collection_id(conditions[0]), "flights");
  EXPECT_FALSE(rules::records_collection_id(conditions[1]));
}

// A group, meaning "all" set to "any" or "all" plus a `when` list, is replaced by its leaves at
// whatever depth. An object that lacks either part is a leaf itself, an empty group adds nothing,
// and the non-objects 5 and null are dropped.
TEST(SelectionLists, WhenOf) {
  const Json list = Json::parse(R"([
      {"sensor": "a"},
      5,
      {"all": "any", "when": [{"sensor": "b"}, null, {"all": "all", "when": [{"sensor": "c"}]}, {}]},
      {"all": "any"},
      {"all": 1, "when": [{"sensor": "x"}]},
      {"all": "all", "when": []}])");
  std::vector<const Json*> leaves;
  EXPECT_TRUE(rules::when_of(list, leaves));
  std::vector<Json> got;
  for (const Json* l : leaves) got.push_back(*l);
  EXPECT_EQ(Json(got), Json::parse(R"([{"sensor": "a"}, {"sensor": "b"}, {"sensor": "c"}, {},
                                        {"all": "any"}, {"all": 1, "when": [{"sensor": "x"}]}])"));
  // Leaves point into the list; nothing is copied, and leaves are appended.
  EXPECT_EQ(leaves[0], &list[0]);
  const Json more = Json::parse(R"([{"sensor": "d"}])");
  // The second call does not clear the vector: six leaves from `list` plus this one make seven.
  EXPECT_TRUE(rules::when_of(more, leaves));
  ASSERT_EQ(leaves.size(), 7u);
  EXPECT_EQ(leaves[6], &more[0]);
  std::vector<const Json*> none;
  EXPECT_TRUE(rules::when_of(Json::object(), none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace core_wasm
