// The schedule resolution of one stage ("resolve"): which layer decides what
// plays (take, rule, call sheet, nothing booked), its label, the next change of
// the call sheet, channel and theme, the story's epoch, and the layout side
// (arrangement, layout, booth) with what decided each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_wasm/lib.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_conditions.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

// 2024-05-01T10:00:00Z, the start of a minute.
constexpr double kNow = 1714557600000.0;

using test::J;

// A booking of stage "s" that runs every day.
Json booking(const std::string& id, const std::string& story, std::int64_t start, std::int64_t end,
             Json extra = Json::object()) {
  // The nested braces become a JSON object because each inner pair starts with a text. A daily
  // repeat without dates runs on every day, so in these tests the minute alone decides whether a
  // booking covers now.
  Json b = {{"_id", id},           {"story_id", story}, {"stage_id", "s"},
            {"start_min", start}, {"end_min", end},    {"enabled", true},
            {"rule", {{"repeat", "daily"}}}};
  // The extra keys go in last and replace defaults of the same name. That is how a case moves a
  // booking to stage "t" with {"stage_id", "t"}, or adds an "arrangement" that the defaults do not
  // have.
  b.update(extra);
  return b;
}

// Names no weekdays to leave out, so it holds whenever there are facts. Without "sensors" even
// this condition fails, which NothingGivesTheFallbackObject relies on.
const char* kAlways = R"({"sensor": "weekday", "op": "not_in"})";
// Fails with the facts of base_input, which carry "now" but no presence. It is not false by
// itself: Epoch uses the same condition with presence facts, and there it holds.
const char* kNever = R"({"sensor": "presence", "op": "near"})";

// Pastes JSON texts together, so `source` must be a complete JSON value and `extra` must be bare
// members such as "id": 3, without a leading comma. The comma is added only for a non-empty
// `extra`, as a trailing one would not parse.
Json rule(const std::string& source, const char* when = kAlways, const std::string& extra = "") {
  return J(R"({"source": )" + source + R"(, "when": [)" + when + "]" + (extra.empty() ? "" : ", " + extra) +
           "}");
}

// Stage "s" on 2024-05-01 (a Wednesday) at the given minute, facts at kNow.
Json base_input(std::int64_t min = 600) {
  // The default of 600 is 10:00, the same time of day as kNow. The two are independent inputs: a
  // case that changes the minute still has its facts at kNow, so call sheet cases move the clock
  // without touching the rules.
  return {{"stageId", "s"},
          {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", min}}},
          {"sensors", {{"now", kNow}}}};
}

// Takes the operation by its name with JSON in and out, so the reading of the input and the form
// of the answer are under test together with the resolution itself.
Json resolve_ok(const Json& input) { return test::call_ok("resolve", input); }

// Every key of `expected` must be in `got` with exactly that value.
void expect_keys(const Json& got, const Json& expected, const std::string& what) {
  // The comparison is partial at the top level alone. Keys of the answer that a case does not list
  // are ignored, but a listed value is compared whole, so expecting "rule" to be {"group_id":
  // null} also demands that the reference has no "id" and no "label".
  for (const auto& [key, value] : expected.items()) {
    // Has to come before got[key], because reading a missing key of a const object is not allowed.
    // ASSERT leaves just this helper, so the other keys of the case are skipped while run_cases
    // goes on with its next case.
    ASSERT_TRUE(got.contains(key)) << what << ": no \"" << key << "\" in " << got.dump();
    // Uses strict_equal instead of ==, since some cases turn on the type of a number, such as the
    // integer and float instants in RuleChangeAt.
    EXPECT_TRUE(strict_equal(got[key], value))
        << what << ": \"" << key << "\" is " << got[key].dump() << ", not " << value.dump();
  }
}

// Filled by position, so a case reads as description, input, minute, expected keys.
struct Case {
  std::string what;
  Json input;     // merged over base_input(min)
  std::int64_t min;
  Json expected;  // keys of the answer that must match
};

// Each case starts from a fresh base_input, so nothing carries over from one to the next.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json input = base_input(c.min);
    // Replaces whole top-level keys and does not merge below them. A case that gives "sensors"
    // therefore has to repeat "now", as Epoch and RuleChangeAt do, and {"sensors", nullptr} leaves
    // a null there, not a missing key.
    input.update(c.input);
    expect_keys(resolve_ok(input), c.expected, c.what);
  }
}

// The one test that pins the complete answer. The others look at chosen keys, so a key that is
// added or dropped shows up here.
TEST(Resolve, NothingGivesTheFallbackObject) {
  Json bare = {{"stageId", "s"}, {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}}}};
  // Comparing the dumped text fixes the set of keys and their order. Undecided values are written
  // as null, and "vars" keeps both of its keys, while "facets" is left out altogether when nothing
  // decides a facet.
  EXPECT_EQ(resolve_ok(bare).dump(),
            R"({"epoch":null,"label":"Nothing booked","layer":"fallback","next":null,"rule":null,)"
            R"("rule_change_at":null,"source":null,"take":null,"until_min":null,)"
            R"("vars":{"channel":null,"theme":null}})");
  // Rules without facts never hold.
  bare["conditional"] = Json::array({rule(R"({"kind": "blank"})")});
  // The rule uses kAlways, which would hold with facts. Here the "sensors" key is missing; the
  // case "rules do not hold without facts" in Layers covers the key being null.
  EXPECT_EQ(resolve_ok(bare)["layer"], "fallback");
}

// A take counts unless it is false, zero, the empty text or null. Empty containers do count: {}
// and [] win the stage with neither source nor label. The answer calls this layer "cue" and
// returns the take as it came, so a label of 5 stays a number.
TEST(Resolve, Layers) {
  // Has no id, label or group, so the expected reference is just {"group_id": null}: the group is
  // filled in with null, while a missing id or label is left out.
  const Json story_rule = rule(R"({"kind": "story", "story_id": "r"})");
  // Covers minute 600 of the cases below. It is the rival underneath: where a case expects
  // "call_sheet", the layers above have let go, and where it expects "cue" or "rule", the booking
  // has been beaten.
  const Json slot = booking("b1", "a", 540, 660);
  // The last two cases mark when a booking without a story plays. With arrangement "split" it
  // exists for the layout side and is passed over here, even for "next". With arrangement "" it is
  // an ordinary slot whose story is "", and as no title is filed under "", the label becomes
  // "Missing story".
  run_cases({
      {"a take of false is no take", {{"takes", {{"s", false}}}}, 600, {{"layer", "fallback"}}},
      {"a take of 0 is no take", {{"takes", {{"s", 0}}}}, 600, {{"layer", "fallback"}}},
      {"a take of 0.0 is no take", {{"takes", {{"s", 0.0}}}}, 600, {{"layer", "fallback"}}},
      {"a take of the empty text is no take", {{"takes", {{"s", ""}}}}, 600, {{"layer", "fallback"}}},
      {"a take of null is no take", {{"takes", {{"s", nullptr}}}}, 600, {{"layer", "fallback"}}},
      {"a take for another stage is ignored",
       {{"takes", {{"t", {{"source", "x"}}}}}, {"callSheet", {slot}}}, 600, {{"layer", "call_sheet"}}},
      {"a take of {} wins with nothing in it",
       {{"takes", {{"s", Json::object()}}}}, 600,
       {{"layer", "cue"}, {"source", nullptr}, {"label", nullptr}, {"take", Json::object()}}},
      {"a take of [] wins", {{"takes", {{"s", Json::array()}}}}, 600,
       {{"layer", "cue"}, {"source", nullptr}, {"label", nullptr}, {"take", Json::array()}}},
      {"a take of true wins", {{"takes", {{"s", true}}}}, 600,
       {{"layer", "cue"}, {"source", nullptr}, {"label", nullptr}, {"take", true}}},
      {"a take's source and label are copied whatever their type",
       {{"takes", {{"s", {{"source", {{"kind", "session"}, {"session_id", 7}}}, {"label", 5}}}}}}, 600,
       {{"layer", "cue"},
        {"source", {{"kind", "session"}, {"session_id", 7}}},
        {"label", 5},
        {"take", {{"source", {{"kind", "session"}, {"session_id", 7}}}, {"label", 5}}},
        {"rule", nullptr},
        {"until_min", nullptr},
        {"epoch", nullptr}}},
      {"a take wins over a holding rule and a booking",
       {{"takes", {{"s", {{"label", "Live"}}}}}, {"conditional", {story_rule}}, {"callSheet", {slot}}}, 600,
       {{"layer", "cue"}, {"label", "Live"}, {"rule", nullptr}}},
      {"a holding rule wins over a booking",
       {{"conditional", {story_rule}}, {"callSheet", {slot}}, {"storyTitles", {{"r", "Ruled"}}}}, 600,
       {{"layer", "rule"},
        {"source", {{"kind", "story"}, {"story_id", "r"}}},
        {"label", "Ruled"},
        {"rule", {{"group_id", nullptr}}},
        {"take", nullptr},
        {"until_min", nullptr}}},
      {"a rule that does not hold leaves the booking",
       {{"conditional", {rule(R"({"kind": "blank"})", kNever)}}, {"callSheet", {slot}}}, 600,
       {{"layer", "call_sheet"}, {"source", {{"kind", "story"}, {"story_id", "a"}}}}},
      {"rules do not hold without facts",
       {{"conditional", {story_rule}}, {"sensors", nullptr}, {"callSheet", {slot}}}, 600,
       {{"layer", "call_sheet"}, {"rule_change_at", nullptr}}},
      {"a booking only setting an arrangement never plays",
       {{"callSheet", {booking("b1", "", 540, 660, {{"arrangement", "split"}})}}}, 600,
       {{"layer", "fallback"}, {"next", nullptr}}},
      {"a booking without a story and without an arrangement plays the empty story",
       {{"callSheet", {booking("b1", "", 540, 660, {{"arrangement", ""}})}}}, 600,
       {{"layer", "call_sheet"}, {"source", {{"kind", "story"}, {"story_id", ""}}}, {"label", "Missing story"}}},
  });
}

// A slot covers its start minute but not its end minute: at 600, a booking from 600 to 700 plays
// and one from 500 to 600 does not. An end of 0 and an end of 1440 both mean midnight, and both
// give a null until_min because the slot has no end within the day.
TEST(Resolve, CallSheetSlots) {
  // Overlaps go to the later start: at 600, b2 (580 to 650) beats b1 (540 to 700), so until_min is
  // 650. The overnight booking from 1380 to 120, seen at minute 60, is yesterday's run with 120 as
  // its end. An override that matches booking and date adds "(only today)" even if it names no
  // story. The extra braces around an override make a list of one; without them the value would be
  // a plain object.
  run_cases({
      {"the slot that starts later wins",
       {{"callSheet", {booking("b1", "a", 540, 700), booking("b2", "b", 580, 650)}}}, 600,
       {{"source", {{"kind", "story"}, {"story_id", "b"}}}, {"until_min", 650}}},
      {"on equal starts the first booking wins",
       {{"callSheet", {booking("b1", "a", 540, 700), booking("b2", "b", 540, 650)}}}, 600,
       {{"source", {{"kind", "story"}, {"story_id", "a"}}}, {"until_min", 700}}},
      {"until the slot's end", {{"callSheet", {booking("b1", "a", 540, 630)}}}, 600, {{"until_min", 630}}},
      {"a slot to midnight has no end", {{"callSheet", {booking("b1", "a", 540, 0)}}}, 600,
       {{"layer", "call_sheet"}, {"until_min", nullptr}}},
      {"a slot ending at 1440 has no end either", {{"callSheet", {booking("b1", "a", 540, 1440)}}}, 600,
       {{"layer", "call_sheet"}, {"until_min", nullptr}}},
      {"last night's run seen after midnight", {{"callSheet", {booking("b1", "a", 1380, 120)}}}, 60,
       {{"layer", "call_sheet"}, {"until_min", 120}, {"source", {{"kind", "story"}, {"story_id", "a"}}}}},
      {"a slot starting now plays", {{"callSheet", {booking("b1", "a", 600, 700)}}}, 600,
       {{"layer", "call_sheet"}}},
      {"a slot ending now does not", {{"callSheet", {booking("b1", "a", 500, 600)}}}, 600,
       {{"layer", "fallback"}, {"next", nullptr}}},
      {"a booked slot is labelled for today only, with its title",
       {{"callSheet", {booking("b1", "a", 540, 660)}},
        {"overrides", {{{"booking_id", "b1"}, {"date", "2024-05-01"}, {"story_id", "c"}}}},
        {"storyTitles", {{"a", "Alpha"}, {"c", "Gamma"}}}},
       600, {{"source", {{"kind", "story"}, {"story_id", "c"}}}, {"label", "Gamma (only today)"}}},
      {"a booked slot without a title",
       {{"callSheet", {booking("b1", "a", 540, 660)}},
        {"overrides", {{{"booking_id", "b1"}, {"date", "2024-05-01"}}}}},
       600, {{"label", "Missing story (only today)"}}},
      {"an empty title is a title",
       {{"callSheet", {booking("b1", "a", 540, 660)}}, {"storyTitles", {{"a", ""}}}}, 600, {{"label", ""}}},
      {"a cancelled slot is gone",
       {{"callSheet", {booking("b1", "a", 540, 660)}},
        {"overrides", {{{"booking_id", "b1"}, {"date", "2024-05-01"}, {"cancelled", true}}}}},
       600, {{"layer", "fallback"}}},
      {"another stage's booking does not count",
       {{"callSheet", {booking("b1", "a", 540, 660, {{"stage_id", "t"}})}}}, 600, {{"layer", "fallback"}}},
  });
}

// A change is a move to another booking, or to none, at a minute strictly after now. Stories are
// not compared: b1 and b2 both play "a", yet the handover at 600 is reported.
TEST(Resolve, NextChangeOfTheCallSheet) {
  // Cases that leave these titles out expect "Nothing booked" or no change, so they need none.
  const Json titles = {{"a", "Alpha"}, {"b", "Beta"}};
  // In the nested case b2 (600 to 700) plays at 650 inside b1 (500 to 800). The next change is
  // b2's end at 700, where b1 takes over again, so the label is "Alpha". A booking that runs to
  // midnight has no change after its start, which gives null at 1400. The suffix "(only today)"
  // belongs to the current label and is not added to "next".
  run_cases({
      {"the same story from another booking is a change",
       {{"callSheet", {booking("b1", "a", 540, 600), booking("b2", "a", 600, 660)}}, {"storyTitles", titles}}, 550,
       {{"next", {{"at_min", 600}, {"label", "Alpha"}, {"source", {{"kind", "story"}, {"story_id", "a"}}}}}}},
      {"the end of the last slot", {{"callSheet", {booking("b1", "a", 540, 600)}}}, 550,
       {{"next", {{"at_min", 600}, {"label", "Nothing booked"}, {"source", nullptr}}}}},
      {"no slot and nothing later", {{"callSheet", {booking("b1", "a", 540, 600)}}}, 610, {{"next", nullptr}}},
      {"from nothing to the first slot", {{"callSheet", {booking("b1", "b", 700, 800)}}, {"storyTitles", titles}},
       600, {{"layer", "fallback"}, {"next", {{"at_min", 700}, {"label", "Beta"}, {"source", {{"kind", "story"}, {"story_id", "b"}}}}}}},
      {"a minute equal to now is no change; the end is",
       {{"callSheet", {booking("b1", "a", 600, 700)}}}, 600,
       {{"next", {{"at_min", 700}, {"label", "Nothing booked"}, {"source", nullptr}}}}},
      {"midnight is never a change", {{"callSheet", {booking("b1", "a", 1380, 0)}}}, 1400, {{"next", nullptr}}},
      {"a nested slot's start is passed over when the outer slot resumes later",
       {{"callSheet", {booking("b1", "a", 500, 800), booking("b2", "b", 600, 700)}}, {"storyTitles", titles}}, 650,
       {{"source", {{"kind", "story"}, {"story_id", "b"}}},
        {"next", {{"at_min", 700}, {"label", "Alpha"}, {"source", {{"kind", "story"}, {"story_id", "a"}}}}}}},
      {"the next booked slot carries no suffix",
       {{"callSheet", {booking("b1", "a", 540, 600), booking("b2", "b", 600, 660)}},
        {"overrides", {{{"booking_id", "b2"}, {"date", "2024-05-01"}}}},
        {"storyTitles", titles}},
       550, {{"next", {{"at_min", 600}, {"label", "Beta"}, {"source", {{"kind", "story"}, {"story_id", "b"}}}}}}},
      {"takes and rules make no next",
       {{"takes", {{"s", true}}}, {"conditional", {rule(R"({"kind": "blank"})")}}}, 600, {{"next", nullptr}}},
      {"an arrangement-only booking makes no change",
       {{"callSheet", {booking("b1", "", 700, 800, {{"arrangement", "split"}})}}}, 600, {{"next", nullptr}}},
  });
}

// Channel and theme are decided separately from the layer and from each other, so a stage held by
// a take still gets them.
TEST(Resolve, ChannelAndTheme) {
  // Carries an id and no group, while theme_rule carries a group and no id. The two references
  // therefore differ, and a mix-up of the rules would show.
  const Json channel_rule = rule(R"({"kind": "channel", "channel_id": "c1"})", kAlways, R"("id": 3)");
  const Json theme_rule = rule(R"({"kind": "theme", "theme_id": "t1"})", kAlways, R"("group_id": "g")");
  // The expected "vars" when neither choice of the operator can be used and both rules hold.
  const Json by_rules = {
      {"channel", {{"by", "rule"}, {"channel_id", "c1"}, {"rule", {{"group_id", nullptr}, {"id", 3}}}}},
      {"theme", {{"by", "rule"}, {"rule", {{"group_id", "g"}}}, {"theme_id", "t1"}}}};
  // A choice counts when it is a non-empty text. "" and 5 are passed over, and "vars" given as a
  // bare text offers no choice at all. A chosen value has a null rule even though a rule for the
  // same key holds.
  run_cases({
      {"the operator's choice wins over the rule",
       {{"vars", {{"channel", "c7"}}}, {"conditional", {channel_rule}}}, 600,
       {{"vars", {{"channel", {{"by", "operator"}, {"channel_id", "c7"}, {"rule", nullptr}}}, {"theme", nullptr}}}}},
      {"an empty choice falls back to the rules",
       {{"vars", {{"channel", ""}, {"theme", 5}}}, {"conditional", {channel_rule, theme_rule}}}, 600,
       {{"vars", by_rules}}},
      {"vars that are no object leave the choice to the rules",
       {{"vars", "c7"}, {"conditional", {channel_rule, theme_rule}}}, 600, {{"vars", by_rules}}},
      {"an empty choice and no rule", {{"vars", {{"channel", ""}}}}, 600,
       {{"vars", {{"channel", nullptr}, {"theme", nullptr}}}}},
      {"channel and theme whatever the layer",
       {{"takes", {{"s", true}}}, {"vars", {{"theme", "t9"}}}, {"conditional", {channel_rule}}}, 600,
       {{"layer", "cue"},
        {"vars", {{"channel", by_rules["channel"]}, {"theme", {{"by", "operator"}, {"rule", nullptr}, {"theme_id", "t9"}}}}}}},
  });

  // A rule without the layer's id (only reachable by a direct call).
  resolve::ResolveInput in;
  // Through the operation a channel rule has its channel_id. Called directly, the missing id comes
  // out as null, and the answer still names the rule as the one that decided.
  const Json bare_rule = J(R"({"source": {"kind": "channel"}, "group_id": "g"})");
  EXPECT_EQ(resolve::resolve_source(in, "channel", "channel_id", &bare_rule),
            J(R"({"by": "rule", "channel_id": null, "rule": {"group_id": "g"}})"));
  // A rule that is not even an object is read as one without id and group, so the answer keeps its
  // full form.
  const Json not_an_object = J("5");
  EXPECT_EQ(resolve::resolve_source(in, "theme", "theme_id", &not_an_object),
            J(R"({"by": "rule", "theme_id": null, "rule": {"group_id": null}})"));
  // A null pointer stands for no winning rule. The answer is then a plain null and not an object
  // with null members, which is what "vars" shows for an undecided key.
  EXPECT_EQ(resolve::resolve_source(in, "theme", "theme_id", nullptr), Json());
}

// For a story the label comes from storyTitles, and the rule's own label appears only in the
// reference. Other kinds show the rule's label if it is set, where "" and 0 count as not set, and
// otherwise fall back to "Black" or "Session".
TEST(Resolve, RuleLabelsAndReferences) {
  // Wraps a single rule into the list that "conditional" needs. Only "s1" has a title, so a rule
  // for "s2" reaches the missing-title label.
  auto with = [](const std::string& r) { return Json{{"conditional", {J(r)}}, {"storyTitles", {{"s1", "Story one"}}}}; };
  // A std::string, because the cases join it to raw literals with +, which two character pointers
  // do not support.
  const std::string always = kAlways;
  // The reference copies id and label whenever the rule has the key, whatever the value: "label":
  // "" and "label": null both appear in it, although neither is shown as the label.
  run_cases({
      {"a story rule shows the story's title, not its label",
       with(R"({"source": {"kind": "story", "story_id": "s1"}, "label": "Mine", "when": [)" + always + "]}"), 600,
       {{"label", "Story one"}, {"rule", {{"group_id", nullptr}, {"label", "Mine"}}}}},
      {"a story rule without a title",
       with(R"({"source": {"kind": "story", "story_id": "s2"}, "when": [)" + always + "]}"), 600,
       {{"label", "Missing story"}}},
      {"blank without a label is Black", with(R"({"source": {"kind": "blank"}, "when": [)" + always + "]}"), 600,
       {{"label", "Black"}, {"source", {{"kind", "blank"}}}}},
      {"blank with a label", with(R"({"source": {"kind": "blank"}, "label": "Dark", "when": [)" + always + "]}"), 600,
       {{"label", "Dark"}}},
      {"a session whose label is empty is Session",
       with(R"({"source": {"kind": "session", "session_id": "x"}, "label": "", "when": [)" + always + "]}"), 600,
       {{"label", "Session"}, {"rule", {{"group_id", nullptr}, {"label", ""}}}}},
      {"a label of 5 is 5",
       with(R"({"source": {"kind": "session", "session_id": "x"}, "label": 5, "when": [)" + always + "]}"), 600,
       {{"label", 5}}},
      {"a label of 0 is not set",
       with(R"({"source": {"kind": "session", "session_id": "x"}, "label": 0, "when": [)" + always + "]}"), 600,
       {{"label", "Session"}}},
      {"the reference keeps the types of id and group",
       with(R"({"source": {"kind": "blank"}, "id": 4, "group_id": "g", "when": [)" + always + "]}"), 600,
       {{"rule", {{"group_id", "g"}, {"id", 4}}}}},
      {"a null group id is copied",
       with(R"({"source": {"kind": "blank"}, "id": "r", "group_id": null, "label": null, "when": [)" + always + "]}"),
       600, {{"rule", {{"group_id", nullptr}, {"id", "r"}, {"label", nullptr}}}}},
      {"a disabled rule does not win",
       with(R"({"source": {"kind": "blank"}, "enabled": false, "when": [)" + always + "]}"), 600,
       {{"layer", "fallback"}}},
  });
}

// The epoch is the instant since which the winning rule's condition has held, less
// start.offset_ms. It needs a story source, a "start" that is set and a known instant; if one is
// missing the epoch is null, while the rule still wins.
TEST(Resolve, Epoch) {
  // The whole number 900 keeps the expected values easy to follow: 900 less 150 is 750, and 900
  // less 0.5 is 899.5.
  const Json near = {{"now", kNow}, {"presence", {{"near", true}, {"since", 900}}}};
  auto story = [&](const std::string& extra, const Json& facts, const char* kind = "story") {
    // Holds a story_id and a session_id, so one text serves both kinds and the session case
    // differs in nothing but "kind".
    std::string source = std::string(R"({"kind": ")") + kind + R"(", "story_id": "s1", "session_id": "x"})";
    return Json{{"conditional", {rule(source, R"({"sensor": "presence", "op": "near"})", extra)}},
                {"sensors", facts}};
  };
  // A quarter has an exact binary form, so 900.25 can be compared without a tolerance.
  const Json near_half = {{"now", kNow}, {"presence", {{"near", true}, {"since", 900.25}}}};
  // start true and start {} both mean an offset of 0, and so does an offset given as the text
  // "150". start 0 counts as not set, the same as leaving "start" out.
  run_cases({
      {"held since less the offset", story(R"("start": {"offset_ms": 150})", near), 600, {{"epoch", 750}}},
      {"start true: no offset", story(R"("start": true)", near), 600, {{"epoch", 900}}},
      {"an offset that is a text counts 0", story(R"("start": {"offset_ms": "150"})", near), 600, {{"epoch", 900}}},
      {"a fractional offset", story(R"("start": {"offset_ms": 0.5})", near), 600, {{"epoch", 899.5}}},
      {"a fractional result is a float", story(R"("start": {})", near_half), 600, {{"epoch", 900.25}}},
      {"no start", story("", near), 600, {{"epoch", nullptr}}},
      {"start 0 is not set", story(R"("start": 0)", near), 600, {{"epoch", nullptr}}},
      {"only a story has an epoch", story(R"("start": true)", near, "session"), 600, {{"epoch", nullptr}}},
      {"no held-since instant", story(R"("start": true)", Json{{"now", kNow}, {"presence", {{"near", true}}}}), 600,
       {{"layer", "rule"}, {"epoch", nullptr}}},
  });
}

// rule_change_at is the instant at which a condition will next change by time alone. With a
// session that ends 60000 ms after now, it is that very ends_at.
TEST(Resolve, RuleChangeAt) {
  // Takes the end as JSON built from a double. The first case thus passes a float and expects the
  // integer 1714557660000, which shows that whole instants are turned into integers.
  auto overrun = [](const Json& ends_at) {
    return Json{{"conditional", {rule(R"({"kind": "blank"})", R"({"sensor": "session", "op": "overruns"})")}},
                {"sensors", {{"now", kNow}, {"session", {{"ends_at", ends_at}}}}}};
  };
  // The half millisecond is exact in a double of this size, so the fractional case can expect the
  // same value back. Asking "is" without any session fact gives no instant to wait for.
  run_cases({
      {"a whole instant is an integer", overrun(kNow + 60000), 600, {{"rule_change_at", 1714557660000}}},
      {"a fractional instant is a float", overrun(kNow + 60000.5), 600, {{"rule_change_at", kNow + 60000.5}}},
      {"no instant", {{"conditional", {rule(R"({"kind": "blank"})", R"({"sensor": "session", "op": "is"})")}}}, 600,
       {{"rule_change_at", nullptr}}},
  });
}

// ------------------------------------------------------------ layout side

const Json kArrangements = J(R"([{"id": "split"}, {"id": "quad"}, {"id": "full"}, {"id": ""}, {"id": 5}, "x"])");

// The cue comes first, and the rule takes over from a cue that is not on offer. The stage's
// default stands in when nothing else applies, and "full" when that default is missing or not on
// offer. Ids match exactly, so " split" with a leading blank is unknown.
TEST(ResolveLayout, Arrangement) {
  // Asks for "quad" while the cue cases ask for "split" or "full", so the id in the answer tells
  // who decided.
  const Json split_rule = rule(R"({"kind": "arrangement", "arrangement_id": "quad"})", kAlways, R"("id": "r1")");
  // Builds the complete "facets" value. As expect_keys compares it whole, these cases also show
  // that no layout or booth turns up without being asked for.
  auto arrange = [](const std::string& id, const char* by, Json rule_ref = nullptr) {
    return Json{{"arrangement", {{"id", id}, {"by", by}, {"rule", std::move(rule_ref)}}}};
  };
  // Building from a vector gives a JSON list for any number of bookings.
  auto sheet = [](std::vector<Json> bookings) { return Json(std::move(bookings)); };
  // Among the bookings that cover now the latest start wins, but unusable ones drop out first.
  // With b1 from 500, b2 from 550 and b3 from 560, b3 names an object and b2 the unknown "side",
  // so b1's "split" is left. Bookings without a story count here, though they do not play.
  run_cases({
      {"the cue's arrangement", {{"arrangements", kArrangements}, {"facets", {{"s", {{"arrangement", "split"}}}}}},
       600, {{"facets", arrange("split", "cue")}}},
      {"the cue may name full", {{"arrangements", kArrangements}, {"facets", {{"s", {{"arrangement", "full"}}}}}},
       600, {{"facets", arrange("full", "cue")}}},
      {"an unknown cue gives way to the rule",
       {{"arrangements", kArrangements}, {"facets", {{"s", {{"arrangement", "side"}}}}}, {"conditional", {split_rule}}},
       600, {{"facets", arrange("quad", "rule", J(R"({"group_id": null, "id": "r1"})"))}}},
      {"the cue is matched exactly", {{"arrangements", kArrangements}, {"facets", {{"s", {{"arrangement", " split"}}}}}},
       600, {{"facets", arrange("full", "default")}}},
      {"another stage's cue does not count",
       {{"arrangements", kArrangements}, {"facets", {{"t", {{"arrangement", "split"}}}}}}, 600,
       {{"facets", arrange("full", "default")}}},
      {"the booking covering now, the later start winning",
       {{"arrangements", kArrangements},
        {"callSheet", sheet({booking("b1", "", 500, 700, {{"arrangement", "split"}}),
                             booking("b2", "", 550, 650, {{"arrangement", "quad"}})})}},
       600, {{"facets", arrange("quad", "call_sheet")}}},
      {"on equal starts the first booking",
       {{"arrangements", kArrangements},
        {"callSheet", sheet({booking("b1", "", 550, 700, {{"arrangement", "split"}}),
                             booking("b2", "", 550, 650, {{"arrangement", "quad"}})})}},
       600, {{"facets", arrange("split", "call_sheet")}}},
      {"unusable booked arrangements are passed over",
       {{"arrangements", kArrangements},
        {"callSheet", sheet({booking("b1", "", 500, 700, {{"arrangement", "split"}}),
                             booking("b2", "", 550, 650, {{"arrangement", "side"}}),
                             booking("b3", "a", 560, 650, {{"arrangement", {{"id", "quad"}}}})})}},
       600, {{"facets", arrange("split", "call_sheet")}}},
      {"a booking counts from its start minute",
       {{"arrangements", kArrangements}, {"callSheet", sheet({booking("b1", "", 600, 700, {{"arrangement", "quad"}})})}},
       600, {{"facets", arrange("quad", "call_sheet")}}},
      {"a booking ending now does not count",
       {{"arrangements", kArrangements}, {"callSheet", sheet({booking("b1", "", 500, 600, {{"arrangement", "quad"}})})}},
       600, {{"facets", arrange("full", "default")}}},
      {"the stage's default", {{"arrangements", kArrangements}, {"defaultArrangement", "split"}}, 600,
       {{"facets", arrange("split", "default")}}},
      {"a default not on offer gives full", {{"arrangements", kArrangements}, {"defaultArrangement", "side"}}, 600,
       {{"facets", arrange("full", "default")}}},
  });
  // No arrangement ids on offer: no arrangement, even for a cue of "full".
  for (const char* arrangements :
       {"null", "{}", R"({"id": "split"})", "[]", R"([{"id": "full"}, {"id": ""}, {"id": 3}, "split"])"}) {
    // The last list is the subtle one: "full" on its own does not count as an offer, and neither
    // do an empty id, a number or a bare text. kArrangements works because it also holds "split"
    // and "quad".
    Json input = base_input();
    input["arrangements"] = J(arrangements);
    input["facets"] = {{"s", {{"arrangement", "full"}}}};
    // The key has to be missing, not null. The text of the list is printed so that a failure names
    // its input.
    EXPECT_FALSE(resolve_ok(input).contains("facets")) << arrangements;
  }
}

// A facet that nobody decides is left out of "facets". Most cases give no arrangements, so
// "arrangement" must be missing from them too.
TEST(ResolveLayout, LayoutAndBooth) {
  // The number and the null in "keep" are there to be dropped: ["a", 1, "b", null] has to come out
  // as ["a", "b"].
  const Json layout_rule =
      rule(R"({"kind": "layout", "layout_id": "side", "keep": ["a", 1, "b", null]})", kAlways, R"("id": 2)");
  const Json booth_rule = rule(R"({"kind": "booth", "mode": "photobooth"})", kAlways, R"("group_id": "g")");
  const Json by_rule_layout = {{"layout_id", "side"}, {"keep", {"a", "b"}}, {"by", "rule"},
                               {"rule", {{"group_id", nullptr}, {"id", 2}}}};
  const Json by_rule_booth = {{"mode", "photobooth"}, {"by", "rule"}, {"rule", {{"group_id", "g"}}}};
  // Places the value under stage "s", the stage that base_input resolves.
  auto cue = [](Json value) { return Json{{"s", std::move(value)}}; };
  // A cue's layout decides if layout_id is a non-empty text or an explicit null. A missing id, ""
  // or 4 gives way to the rule. Of "keep" the texts stay in order with their repeats, so ["x", 2,
  // "y", "x"] becomes ["x", "y", "x"]. A booth cue must be exactly "display" or "photobooth".
  run_cases({
      {"the cue's layout with its kept texts",
       {{"facets", cue({{"layout", {{"layout_id", "main"}, {"keep", {"x", 2, "y", "x"}}}}})}, {"conditional", {layout_rule}}},
       600, {{"facets", {{"layout", {{"layout_id", "main"}, {"keep", {"x", "y", "x"}}, {"by", "cue"}, {"rule", nullptr}}}}}}},
      {"a null layout id decides",
       {{"facets", cue({{"layout", {{"layout_id", nullptr}, {"kind", "other"}}}})}, {"conditional", {layout_rule}}},
       600, {{"facets", {{"layout", {{"layout_id", nullptr}, {"keep", Json::array()}, {"by", "cue"}, {"rule", nullptr}}}}}}},
      {"an empty layout id gives way to the rule",
       {{"facets", cue({{"layout", {{"layout_id", ""}}}})}, {"conditional", {layout_rule}}}, 600,
       {{"facets", {{"layout", by_rule_layout}}}}},
      {"a cue layout without an id gives way to the rule",
       {{"facets", cue({{"layout", {{"keep", {"a"}}}}})}, {"conditional", {layout_rule}}}, 600,
       {{"facets", {{"layout", by_rule_layout}}}}},
      {"a cue layout id that is a number gives way; no rule: no layout",
       {{"facets", cue({{"layout", {{"layout_id", 4}}}, {"booth", "display"}})}}, 600,
       {{"facets", {{"booth", {{"mode", "display"}, {"by", "cue"}, {"rule", nullptr}}}}}}},
      {"the cue's booth", {{"facets", cue({{"booth", "photobooth"}})}}, 600,
       {{"facets", {{"booth", {{"mode", "photobooth"}, {"by", "cue"}, {"rule", nullptr}}}}}}},
      {"a booth cue in another case gives way to the rule",
       {{"facets", cue({{"booth", "Display"}})}, {"conditional", {booth_rule}}}, 600,
       {{"facets", {{"booth", by_rule_booth}}}}},
      {"another booth text gives way to the rule",
       {{"facets", cue({{"booth", "kiosk"}})}, {"conditional", {booth_rule}}}, 600,
       {{"facets", {{"booth", by_rule_booth}}}}},
      {"a cue that is no object is no cue",
       {{"facets", {{"s", "photobooth"}}}, {"conditional", {booth_rule, layout_rule}}}, 600,
       {{"facets", {{"booth", by_rule_booth}, {"layout", by_rule_layout}}}}},
      {"all three facets",
       {{"arrangements", kArrangements}, {"conditional", {booth_rule, layout_rule}}}, 600,
       {{"facets", {{"arrangement", {{"id", "full"}, {"by", "default"}, {"rule", nullptr}}},
                    {"booth", by_rule_booth},
                    {"layout", by_rule_layout}}}}},
  });
  // No cue, no rule and no arrangement ids: no "facets" at all.
  Json input = base_input();
  // Each value fails for its own reason: "split" because no arrangements are given, the layout
  // because its id is empty, and "x" because it is no booth mode.
  input["facets"] = {{"s", {{"arrangement", "split"}, {"layout", {{"layout_id", ""}}}, {"booth", "x"}}}};
  // This rule holds and wins the stage, but a blank source names no facet.
  input["conditional"] = Json::array({rule(R"({"kind": "blank"})")});
  EXPECT_FALSE(resolve_ok(input).contains("facets"));
}

TEST(ResolveLayout, RuleSourceValuesAreCopiedWhateverTheirType) {
  // Direct call: the rules' answer may name any rule.
  resolve::ResolveInput in;
  in.stage_id = "s";
  // Has neither layout_id nor keep. The id becomes null, while keep becomes an empty list, so a
  // reader of the answer can always walk through it.
  const Json layout = J(R"({"source": {"kind": "layout"}, "id": 1})");
  const Json booth = J(R"({"source": "booth"})");
  rules::ConditionalMatch match;
  // The match holds plain pointers, so both rules must live until resolve_layout has returned.
  match.layout = &layout;
  match.booth = &booth;
  // `in` has no arrangements, so the answer carries no "arrangement" next to the two facets from
  // the rules.
  auto facets = resolve::resolve_layout(in, {}, match);
  // Stops here if there is no answer, since the next check dereferences it.
  ASSERT_TRUE(facets);
  EXPECT_EQ(*facets, J(R"({"booth": {"by": "rule", "mode": null, "rule": {"group_id": null}},
                           "layout": {"by": "rule", "keep": [], "layout_id": null,
                                      "rule": {"group_id": null, "id": 1}}})"));
}

TEST(Resolve, InputRefusals) {
  struct Refusal {
    const char* input;
    const char* error;
  };
  // The first input spells the key stage_id, which does not count as stageId. A null callSheet is
  // refused, although Layers passes null sensors. The date "d" and day 0 are read without
  // complaint, so the error names the field that each case is about.
  const Refusal cases[] = {
      {R"({"stage_id": "s", "clock": {"date": "d", "day": 0, "min": 0}})", "missing field `stageId`"},
      {R"({"stageId": "s"})", "missing field `clock`"},
      {R"({"stageId": "s", "clock": {"date": "d", "day": 0, "min": "600"}})",
       "invalid type: string \"600\", expected a number"},
      {R"({"stageId": "s", "clock": {"date": "d", "day": 0, "min": 0}, "callSheet": null})",
       "invalid type: null, expected a sequence"},
      {R"({"stageId": "s", "clock": {"date": "d", "day": 0, "min": 0}, "storyTitles": {"a": 1}})",
       "invalid type: integer `1`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct ResolveInput"},
  };
  for (const auto& c : cases) {
    auto r = call_op("resolve", J(c.input));
    // Ends the whole test if an input is accepted, because there would be no error to read below.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), std::string("resolve: invalid input: ") + c.error) << c.input;
  }
  // The array form reads too.
  auto r = call_op("resolve", J(R"(["s", {"date": "2024-05-01", "day": 3, "min": 600}])"));
  // Fields are taken by position, stage id first and clock second. The rest may be left off, and
  // the stage then falls back as it does for the bare object.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["layer"], "fallback");
}

}  // namespace
}  // namespace core_wasm
