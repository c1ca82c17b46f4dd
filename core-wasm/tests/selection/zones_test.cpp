// Zone layouts: cleaning arrangements, laying out the chosen one, layout keys,
// and "zones.resolve" over a stand-in resolution that reads its input with the
// record reader, so refusals carry real reader texts.
#include "core_wasm/selection/zones.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

// What the stand-in resolution reads: the resolution input's own required
// fields and the values it echoes back.
struct StageIn {
  std::string stage_id;
  Json clock;
  std::optional<Json> facets;
  std::optional<Json> arrangements;
  std::optional<Json> vars;
  std::vector<Json> call_sheet;
};

}  // namespace

template <>
struct reader::Spec<StageIn> {
  static constexpr std::string_view name = "ResolveInput";
  static constexpr auto fields = std::tuple{
      required("stageId", &StageIn::stage_id), required("clock", &StageIn::clock, value),
      field("facets", &StageIn::facets), field("arrangements", &StageIn::arrangements),
      field("vars", &StageIn::vars), field("callSheet", &StageIn::call_sheet, list(value))};
};

namespace {

using zones::ZoneRect;
using zones::ZonesInput;

using test::J;

// Answers {"arrangements", "facets", "stage", "vars"} of what it read; the
// test decides the chosen arrangement through "facets".
Result<Json> stand_in(Json input) {
  auto in = reader::take<StageIn>(std::move(input));
  return Json{{"stage", in.stage_id},
              {"facets", in.facets.value_or(Json())},
              {"arrangements", in.arrangements.value_or(Json())},
              {"vars", in.vars.value_or(Json())}};
}

std::string dump(const Result<Json>& r) { return r ? r->dump() : "error: " + r.error(); }

// ------------------------------------------------------------ ZonesInput

TEST(ZonesInput, ReadsBothFormsAndRefusesWithReaderTexts) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
    const char* parent;
    std::size_t zones;
  };
  const Case cases[] = {
      {R"({"parent": null})", nullptr, "null", 0},
      {R"({"parent": {"stageId": "s"}, "zones": [1, "a", {}], "other": 5})", nullptr,
       R"({"stageId":"s"})", 3},
      {R"({"parent": 7, "zones": []})", nullptr, "7", 0},
      {R"([null])", nullptr, "null", 0},
      {R"([{"a": 1}, [null, 2]])", nullptr, R"({"a":1})", 2},
      {R"({})", "missing field `parent`", nullptr, 0},
      {R"({"zones": []})", "missing field `parent`", nullptr, 0},
      {R"({"parent": null, "zones": null})", "invalid type: null, expected a sequence", nullptr, 0},
      {R"({"parent": null, "zones": {"a": {}}})", "invalid type: map, expected a sequence", nullptr, 0},
      {R"({"parent": null, "zones": "a"})", "invalid type: string \"a\", expected a sequence", nullptr, 0},
      {R"([])", "invalid length 0, expected struct ZonesInput with 2 elements", nullptr, 0},
      {R"([null, [], 3])", "invalid length 3, expected fewer elements in array", nullptr, 0},
      {R"(null)", "invalid type: null, expected struct ZonesInput", nullptr, 0},
      {R"("zones")", "invalid type: string \"zones\", expected struct ZonesInput", nullptr, 0},
      {R"(4)", "invalid type: integer `4`, expected struct ZonesInput", nullptr, 0},
      {R"(true)", "invalid type: boolean `true`, expected struct ZonesInput", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = ZonesInput::from_value(J(c.input));
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
      // The core's entry answers the same text after the operation's name.
      auto op = call_op("zones.resolve", J(c.input));
      ASSERT_FALSE(op) << c.input;
      EXPECT_EQ(op.error(), std::string("zones.resolve: invalid input: ") + c.error);
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(r->parent, J(c.parent)) << c.input;
      EXPECT_EQ(r->zones.size(), c.zones) << c.input;
    }
  }
}

// ------------------------------------------------------------ build_layout

// The ids of the layouts built from a list of arrangement items.
std::vector<std::string> ids_of(const Json& layouts) {
  std::vector<std::string> ids;
  for (const auto& l : layouts) ids.push_back(l["id"].get<std::string>());
  return ids;
}

TEST(BuildLayout, KeepsOnlyUsableDistinctIds) {
  const std::string id40(40, 'a'), id41(41, 'a');
  struct Case {
    Json arrangements;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {J(R"([{"id": " main "}, {"id": "main"}])"), {"main"}},
      {J(R"([{"id": "Main"}, {"id": "-main"}, {"id": "main-"}, {"id": "full"}, {"id": ""},
              {"id": "   "}, {"id": "ma in"}, {"id": "main_2"}, {"id": "mäin"}])"),
       {}},
      {Json::array({{{"id", id41}}, {{"id", id40}}}), {id40}},
      {J(R"([{"id": "a"}, {"id": "0"}, {"id": "a-b--c9"}])"), {"a", "0", "a-b--c9"}},
      // Unicode white space (no-break space, ideographic space, next line) is
      // trimmed; a byte order mark is not white space.
      {J("[{\"id\": \"\\u00a0side\\u3000\"}, {\"id\": \"\\u0085top\"}, {\"id\": \"\\ufeffbom\"}]"),
       {"side", "top"}},
      {J(R"([5, null, "main", ["main"], {"id": 5}, {"name": "x"}, {"id": "ok"}])"), {"ok"}},
      {J(R"({"id": "main"})"), {}},
      {J(R"("main")"), {}},
      {Json(), {}},
      // Eight layouts at most; refused items do not count towards them.
      {J(R"([{"id": "full"}, {"id": "a1"}, {"id": "a2"}, {"id": "A3"}, {"id": "a3"}, {"id": "a4"},
              {"id": "a1"}, {"id": "a5"}, {"id": "a6"}, {"id": "a7"}, {"id": "a8"}, {"id": "a9"}])"),
       {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(zones::build_layout(c.arrangements)), c.ids) << c.arrangements.dump();
  EXPECT_EQ(zones::build_layout(std::optional<Json>{}), Json::array());
  EXPECT_EQ(ids_of(zones::build_layout(std::optional<Json>{J(R"([{"id": "x"}])")})),
            std::vector<std::string>{"x"});
}

TEST(BuildLayout, CleansEachMember) {
  const std::string name70(70, 'n'), name60(60, 'n');
  // 61 two-byte letters: the name keeps 60 letters, not 60 bytes.
  std::string wide61, wide60;
  for (int i = 0; i < 61; ++i) wide61 += "\xc3\xa9";
  wide60 = wide61.substr(0, 120);
  struct Case {
    Json item;  // "id" is "x" unless the item says otherwise
    Json layout;
  };
  const Case cases[] = {
      {J(R"({"id": "x"})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      // Zone ids: non-empty texts, each once, six at most, not trimmed.
      {J(R"({"id": "x", "zone_ids": ["a", "", "a", 5, "b", "c", "d", "e", "f", "g"]})"),
       J(R"({"id": "x", "name": "x", "zone_ids": ["a", "b", "c", "d", "e", "f"]})")},
      {J(R"({"id": "x", "zone_ids": [" a", "a", null]})"),
       J(R"({"id": "x", "name": "x", "zone_ids": [" a", "a"]})")},
      {J(R"({"id": "x", "zone_ids": "a"})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      // The sound zone must be one of the kept zone ids.
      {J(R"({"id": "x", "zone_ids": ["a", "b"], "audio_zone_id": "b"})"),
       J(R"({"audio_zone_id": "b", "id": "x", "name": "x", "zone_ids": ["a", "b"]})")},
      {J(R"({"id": "x", "zone_ids": ["a", "b", "c", "d", "e", "f", "g"], "audio_zone_id": "g"})"),
       J(R"({"id": "x", "name": "x", "zone_ids": ["a", "b", "c", "d", "e", "f"]})")},
      {J(R"({"id": "x", "zone_ids": ["a"], "audio_zone_id": " a"})"),
       J(R"({"id": "x", "name": "x", "zone_ids": ["a"]})")},
      // Background: "#" and six hexadecimal digits, trimmed, case kept.
      {J(R"({"id": "x", "background": "  #A0b1C2 "})"),
       J(R"({"background": "#A0b1C2", "id": "x", "name": "x", "zone_ids": []})")},
      {J(R"({"id": "x", "background": "#abc"})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      {J(R"({"id": "x", "background": "a0b1c2"})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      {J(R"({"id": "x", "background": "#a0b1g2"})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      {J(R"({"id": "x", "background": 16777215})"), J(R"({"id": "x", "name": "x", "zone_ids": []})")},
      // Name: trimmed, 60 letters at most, the id when nothing is left.
      {J(R"({"id": " lobby ", "name": "  Front lobby\t"})"),
       J(R"({"id": "lobby", "name": "Front lobby", "zone_ids": []})")},
      {J(R"({"id": "lobby", "name": "   "})"), J(R"({"id": "lobby", "name": "lobby", "zone_ids": []})")},
      {J(R"({"id": "lobby", "name": 5})"), J(R"({"id": "lobby", "name": "lobby", "zone_ids": []})")},
      {Json{{"id", "x"}, {"name", name70}}, Json{{"id", "x"}, {"name", name60}, {"zone_ids", Json::array()}}},
      {Json{{"id", "x"}, {"name", wide61}}, Json{{"id", "x"}, {"name", wide60}, {"zone_ids", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json layouts = zones::build_layout(Json::array({c.item}));
    ASSERT_EQ(layouts.size(), 1u) << c.item.dump();
    EXPECT_EQ(layouts[0], c.layout) << c.item.dump();
  }
}

TEST(BuildLayout, GapIsAWholeNumberFromOneToTwoHundred) {
  struct Case {
    Json gap;
    std::int64_t expected;  // 0: no "gap" member
  };
  const Case cases[] = {
      {12.5, 13},
      {12.4, 12},
      {Json(" 7 "), 7},
      {0.4, 0},
      {0.5, 1},
      {-3, 0},
      {-0.5, 0},
      {250, 200},
      {200.4, 200},
      {199.5, 200},
      {1e300, 200},
      {Json(18446744073709551615ull), 200},
      {Json(-9223372036854775807ll - 1), 0},
      {Json("Infinity"), 0},
      {Json("-Infinity"), 0},
      {Json("1e400"), 0},
      {Json("12.5"), 13},
      {Json("1e1"), 10},
      {Json(".5"), 1},
      {Json("5."), 5},
      {Json("0x1F"), 31},
      {Json("0x+1F"), 31},
      {Json("-0x1F"), 0},
      {Json("0b101"), 5},
      {Json("0o17"), 15},
      {Json("0x"), 0},
      {Json("0x10000000000000000"), 0},  // beyond 64 bits: not a number
      {Json("0xFFFFFFFFFFFFFFFF"), 200},
      {Json("+8"), 8},
      {Json("--8"), 0},
      {Json("8px"), 0},
      {Json("1,5"), 0},
      {Json(""), 0},
      {Json("   "), 0},
      {Json("\u00857\u00a0"), 7},  // Unicode white space around the digits
      {true, 0},
      {Json(), 0},
      {J("[5]"), 0},
      {J(R"({"v": 5})"), 0},
  };
  for (const auto& c : cases) {
    Json layouts = zones::build_layout(Json::array({Json{{"id", "x"}, {"gap", c.gap}}}));
    ASSERT_EQ(layouts.size(), 1u);
    const Json& l = layouts[0];
    if (c.expected == 0) {
      EXPECT_FALSE(l.contains("gap")) << c.gap.dump() << " gave " << l.dump();
    } else {
      ASSERT_TRUE(l.contains("gap")) << c.gap.dump();
      EXPECT_TRUE(l["gap"].is_number_integer()) << c.gap.dump();
      EXPECT_EQ(l["gap"].get<std::int64_t>(), c.expected) << c.gap.dump();
    }
  }
}

// ------------------------------------------------------------ split_zones

const Json kLayouts = J(R"([
  {"id": "split", "name": "Split", "zone_ids": ["a", "b", "c"], "gap": 8, "background": "#000000"},
  {"id": "duo", "name": "Duo", "zone_ids": ["a", "b"], "audio_zone_id": "b"},
  {"id": "lone", "name": "Lone", "zone_ids": ["c"], "audio_zone_id": "c"},
  {"id": "bare", "zone_ids": ["a", 7, "b"]}
])");

Json rect(double w, double h) { return Json{{"x", 0}, {"y", 0}, {"w", w}, {"h", h}}; }

TEST(SplitZones, LaysOutTheChosenArrangement) {
  const Json full = J(R"({"background": null, "by": "default", "gap": 0, "id": "full",
                          "name": "Full", "rule": null, "zones": []})");
  const std::vector<ZoneRect> abc{{"a", rect(100, 100)}, {"b", rect(300, 100)}, {"c", rect(200, 100)}};
  struct Case {
    const char* name;
    Json chosen;  // discarded (nullptr passed) when it is the text "none"
    std::vector<ZoneRect> rects;
    Json expected;
  };
  const Case cases[] = {
      {"no chosen arrangement", "none", abc, full},
      {"a chosen value that is not an object", "split", abc, full},
      {"an object without id, by or rule", J("{}"), abc, full},
      {"an id no layout has", J(R"({"id": "gone", "by": "cue", "rule": null})"), abc,
       J(R"({"background": null, "by": "cue", "gap": 0, "id": "gone", "name": "Full",
             "rule": null, "zones": []})")},
      {"the largest zone carries the sound", J(R"({"id": "split", "by": "rule", "rule": {"id": "r1"}})"),
       abc,
       Json{{"background", "#000000"}, {"by", "rule"}, {"gap", 8}, {"id", "split"}, {"name", "Split"},
            {"rule", J(R"({"id": "r1"})")},
            {"zones", Json::array({Json{{"audio", false}, {"rect", rect(100, 100)}, {"zone_id", "a"}},
                                   Json{{"audio", true}, {"rect", rect(300, 100)}, {"zone_id", "b"}},
                                   Json{{"audio", false}, {"rect", rect(200, 100)}, {"zone_id", "c"}}})}}},
      {"zones without a rectangle are dropped; by of any kind is kept",
       J(R"({"id": "split", "by": 5})"), {{"c", rect(1, 1)}, {"z", rect(9, 9)}, {"a", nullptr}},
       Json{{"background", "#000000"}, {"by", 5}, {"gap", 8}, {"id", "split"}, {"name", "Split"},
            {"rule", nullptr},
            {"zones", Json::array({Json{{"audio", false}, {"rect", nullptr}, {"zone_id", "a"}},
                                   Json{{"audio", true}, {"rect", rect(1, 1)}, {"zone_id", "c"}}})}}},
      {"the layout's sound zone wins over a larger one", J(R"({"id": "duo"})"), abc,
       Json{{"background", nullptr}, {"by", "default"}, {"gap", 0}, {"id", "duo"}, {"name", "Duo"},
            {"rule", nullptr},
            {"zones", Json::array({Json{{"audio", false}, {"rect", rect(100, 100)}, {"zone_id", "a"}},
                                   Json{{"audio", true}, {"rect", rect(300, 100)}, {"zone_id", "b"}}})}}},
      {"a sound zone without a rectangle goes to the largest remaining zone", J(R"({"id": "duo"})"),
       {{"a", rect(10, 10)}},
       Json{{"background", nullptr}, {"by", "default"}, {"gap", 0}, {"id", "duo"}, {"name", "Duo"},
            {"rule", nullptr},
            {"zones", Json::array({Json{{"audio", true}, {"rect", rect(10, 10)}, {"zone_id", "a"}}})}}},
      {"no zone laid out: no sound", J(R"({"id": "lone"})"), {{"a", rect(10, 10)}},
       J(R"({"background": null, "by": "default", "gap": 0, "id": "lone", "name": "Lone",
             "rule": null, "zones": []})")},
      {"equal areas: the first in the layout's order", J(R"({"id": "split"})"),
       {{"c", rect(20, 10)}, {"b", rect(10, 20)}, {"a", rect(5, 5)}},
       Json{{"background", "#000000"}, {"by", "default"}, {"gap", 8}, {"id", "split"}, {"name", "Split"},
            {"rule", nullptr},
            {"zones", Json::array({Json{{"audio", false}, {"rect", rect(5, 5)}, {"zone_id", "a"}},
                                   Json{{"audio", true}, {"rect", rect(10, 20)}, {"zone_id", "b"}},
                                   Json{{"audio", false}, {"rect", rect(20, 10)}, {"zone_id", "c"}}})}}},
      {"sides that are not numbers count as 0; the first rect of a key counts",
       J(R"({"id": "bare"})"),
       {{"a", J(R"({"w": "900", "h": 900})")}, {"b", J(R"({"w": 2, "h": 3})")}, {"a", rect(99, 99)}},
       J(R"({"background": null, "by": "default", "gap": 0, "id": "bare", "name": null, "rule": null,
             "zones": [{"audio": false, "rect": {"w": "900", "h": 900}, "zone_id": "a"},
                       {"audio": true, "rect": {"w": 2, "h": 3}, "zone_id": "b"}]})")},
      {"a rectangle that is not an object has no area", J(R"({"id": "bare"})"),
       {{"a", J("[5, 5]")}, {"b", J(R"({"w": 0.5, "h": 1})")}},
       J(R"({"background": null, "by": "default", "gap": 0, "id": "bare", "name": null, "rule": null,
             "zones": [{"audio": false, "rect": [5, 5], "zone_id": "a"},
                       {"audio": true, "rect": {"w": 0.5, "h": 1}, "zone_id": "b"}]})")},
      {"all areas 0: the first zone", J(R"({"id": "bare"})"), {{"b", nullptr}, {"a", nullptr}},
       J(R"({"background": null, "by": "default", "gap": 0, "id": "bare", "name": null, "rule": null,
             "zones": [{"audio": true, "rect": null, "zone_id": "a"},
                       {"audio": false, "rect": null, "zone_id": "b"}]})")},
  };
  for (const auto& c : cases) {
    const Json* chosen = c.chosen == "none" ? nullptr : &c.chosen;
    EXPECT_EQ(zones::split_zones(kLayouts, chosen, c.rects), c.expected) << c.name;
  }
  // Layouts that are not a list lay nothing out.
  Json chosen = J(R"({"id": "split"})");
  EXPECT_EQ(zones::split_zones(Json("split"), &chosen, abc)["zones"], Json::array());
}

TEST(SplitZones, ZoneRectsMarksOnlyTheSoundZone) {
  const std::vector<ZoneRect> rects{{"a", rect(1, 1)}, {"b", nullptr}, {"a", rect(2, 2)}};
  const std::vector<std::string> ids{"b", "a", "q"};
  EXPECT_EQ(zones::zone_rects(ids, rects, "a"),
            Json::array({Json{{"audio", false}, {"rect", nullptr}, {"zone_id", "b"}},
                         Json{{"audio", true}, {"rect", rect(1, 1)}, {"zone_id", "a"}},
                         Json{{"audio", false}, {"rect", nullptr}, {"zone_id", "q"}}}));
  for (const auto& z : zones::zone_rects(ids, rects, std::nullopt)) EXPECT_EQ(z["audio"], false);
}

TEST(SplitZones, ChosenArrangementOfAResolution) {
  struct Case {
    const char* resolution;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"facets": {"arrangement": {"id": "a"}}})", R"({"id": "a"})"},
      {R"({"facets": {"arrangement": "a"}})", R"("a")"},
      {R"({"facets": {"layout": {}}})", nullptr},
      {R"({"facets": null})", nullptr},
      {R"({"facets": [{"arrangement": {}}]})", nullptr},
      {R"({})", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& c : cases) {
    const Json resolution = J(c.resolution);
    const Json* got = zones::chosen_arrangement(resolution);
    if (!c.chosen) {
      EXPECT_EQ(got, nullptr) << c.resolution;
    } else {
      ASSERT_NE(got, nullptr) << c.resolution;
      EXPECT_EQ(*got, J(c.chosen)) << c.resolution;
    }
  }
}

// ------------------------------------------------------------ layout_id_of

TEST(LayoutIdOf, JoinsTheLayoutIdAndItsKeptTexts) {
  struct Case {
    const char* layout;
    const char* key;
  };
  const Case cases[] = {
      {R"({"layout_id": "side", "keep": ["a", "b"]})", "side:a,b"},
      {R"({"keep": ["a"]})", "-:a"},
      {R"({"layout_id": "side"})", "side"},
      {R"({"layout_id": "side", "keep": []})", "side"},
      {R"({"layout_id": "side", "keep": [1, null, {}]})", "side"},
      {R"({"layout_id": null, "keep": [1, "x", null, "y"]})", "-:x,y"},
      {R"({"layout_id": 5, "keep": "a"})", "-"},
      {R"({"layout_id": "", "keep": ["a"]})", ":a"},
      {R"({"layout_id": "side", "keep": ["", "b"]})", "side:,b"},
      {R"({})", "-"},
      {R"("side")", "-"},
      {R"(["side", ["a"]])", "-"},
      {R"(null)", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(zones::layout_id_of(J(c.layout)), c.key) << c.layout;
}

// ------------------------------------------------------------ zones.resolve

const char* const kParent = R"({"stageId": "screen", "clock": {"date": "2024-05-01", "day": 3, "min": 600},
  "facets": {"arrangement": {"id": "split", "by": "cue", "rule": null}},
  "arrangements": [{"id": " split ", "name": "Split", "zone_ids": ["a", "b", "c"], "gap": "4"},
                   {"id": "Bad"}]})";

Result<Json> run_zones(const std::string& parent, const std::string& zones) {
  auto in = ZonesInput::from_value(J(("{\"parent\": " + parent + ", \"zones\": " + zones + "}").c_str()));
  if (!in) return Error{in.error()};
  return zones::resolve_zones(std::move(in).value(), stand_in);
}

TEST(ZonesResolve, RefusalsNameTheParentOrTheZone) {
  struct Case {
    const char* name;
    std::string parent;
    std::string zones;
    const char* error;
  };
  const Case cases[] = {
      {"a null parent holds only the empty arrangements", "null", "[]",
       "zones.resolve: invalid parent: missing field `stageId`"},
      {"an empty parent", "{}", "[]", "zones.resolve: invalid parent: missing field `stageId`"},
      {"a parent field of the wrong kind", R"({"stageId": 5})", "[]",
       "zones.resolve: invalid parent: invalid type: integer `5`, expected a string"},
      {"a parent without clock", R"({"stageId": "s"})", "[]",
       "zones.resolve: invalid parent: missing field `clock`"},
      {"a parent that is a list", R"(["s", {}])", "[]",
       "zones.resolve: invalid parent: invalid type: sequence, expected an object or null"},
      {"a parent that is a text", R"("s")", "[]",
       "zones.resolve: invalid parent: invalid type: string \"s\", expected an object or null"},
      {"a parent that is a number", "1.5", "[]",
       "zones.resolve: invalid parent: invalid type: floating point `1.5`, expected an object or null"},
      {"a parent that is a boolean", "false", "[]",
       "zones.resolve: invalid parent: invalid type: boolean `false`, expected an object or null"},
      {"a parent refusal comes before any zone", "null", R"([{"stageId": "a"}])",
       "zones.resolve: invalid parent: missing field `stageId`"},
      {"a laid-out zone that does not read", kParent,
       R"([{"stageId": "a", "clock": {}, "rect": {"w": 1, "h": 1}}, {"stageId": "b", "rect": null}])",
       "zones.resolve: invalid zone b: missing field `clock`"},
      {"a zone field of the wrong kind", kParent,
       R"([{"stageId": "c", "clock": {}, "callSheet": 5, "rect": {"w": 1, "h": 1}}])",
       "zones.resolve: invalid zone c: invalid type: integer `5`, expected a sequence"},
      {"the first bad zone in the layout's order ends the call", kParent,
       R"([{"stageId": "c"}, {"stageId": "a", "clock": {}}, {"stageId": "b"}])",
       "zones.resolve: invalid zone b: missing field `clock`"},
  };
  for (const auto& c : cases) {
    auto r = run_zones(c.parent, c.zones);
    ASSERT_FALSE(r) << c.name << ": " << dump(r);
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ZonesResolve, ResolvesTheParentAndEachLaidOutZone) {
  auto r = run_zones(kParent, R"([
      {"stageId": "b", "clock": {}, "rect": {"w": 50, "h": 10}, "vars": "first b"},
      "not a zone", {"rect": {"w": 999, "h": 999}}, {"stageId": 5, "clock": {}},
      {"stageId": "a", "clock": {}, "rect": {"w": 40, "h": 10}},
      {"stageId": "b", "clock": {}, "rect": {"w": 900, "h": 900}, "vars": "second b"},
      {"stageId": "z", "rect": {"w": 1000, "h": 1000}}])");
  ASSERT_TRUE(r) << r.error();
  const Json& answer = *r;
  EXPECT_EQ(answer.size(), 3u);

  // The parent resolved with the cleaned layouts as its arrangements.
  EXPECT_EQ(answer["parent"]["stage"], "screen");
  EXPECT_EQ(answer["parent"]["arrangements"],
            J(R"([{"gap": 4, "id": "split", "name": "Split", "zone_ids": ["a", "b", "c"]}])"));

  // "c" has no input, "z" is not in the layout and never reads: neither is laid out.
  EXPECT_EQ(answer["arrangement"],
            J(R"({"background": null, "by": "cue", "gap": 4, "id": "split", "name": "Split",
                  "rule": null,
                  "zones": [{"audio": false, "rect": {"w": 40, "h": 10}, "zone_id": "a"},
                            {"audio": true, "rect": {"w": 50, "h": 10}, "zone_id": "b"}]})"));
  ASSERT_EQ(answer["zones"].size(), 2u);
  EXPECT_EQ(answer["zones"]["a"]["stage"], "a");
  EXPECT_EQ(answer["zones"]["b"]["stage"], "b");
  // The first input of a stage wins.
  EXPECT_EQ(answer["zones"]["b"]["vars"], "first b");
}

TEST(ZonesResolve, WithoutAChosenArrangementNoZoneIsResolved) {
  struct Case {
    const char* name;
    const char* parent;
  };
  const Case cases[] = {
      {"no facets", R"({"stageId": "s", "clock": {}, "arrangements": [{"id": "split", "zone_ids": ["a"]}]})"},
      {"facets without an arrangement",
       R"({"stageId": "s", "clock": {}, "facets": {"layout": {}}, "arrangements": [{"id": "split", "zone_ids": ["a"]}]})"},
      {"an arrangement the layouts lack",
       R"({"stageId": "s", "clock": {}, "facets": {"arrangement": {"id": "Bad", "by": "cue", "rule": null}},
           "arrangements": [{"id": "Bad", "zone_ids": ["a"]}]})"},
  };
  for (const auto& c : cases) {
    // The zone would be refused if it were read.
    auto r = run_zones(c.parent, R"([{"stageId": "a", "rect": {"w": 1, "h": 1}}])");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["zones"], Json::object()) << c.name;
    EXPECT_EQ((*r)["arrangement"]["zones"], Json::array()) << c.name;
    EXPECT_EQ((*r)["arrangement"]["name"], "Full") << c.name;
  }
  auto r = run_zones(R"({"stageId": "s", "clock": {}})", "[]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["arrangement"], J(R"({"background": null, "by": "default", "gap": 0, "id": "full",
                                       "name": "Full", "rule": null, "zones": []})"));
  EXPECT_EQ((*r)["parent"]["arrangements"], Json::array());
}

TEST(ZonesResolve, OtherFailuresOfTheResolutionPassUnchanged) {
  auto in = ZonesInput::from_value(J(R"({"parent": {"stageId": "s"}})"));
  ASSERT_TRUE(in);
  auto r = zones::resolve_zones(std::move(in).value(),
                                [](Json) -> Result<Json> { return Error{"resolve: unavailable"}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resolve: unavailable");
}

}  // namespace
}  // namespace core_wasm
