// Running orders, run states and commands as they read from JSON (both forms)
// and as run states are written back.
#include <gtest/gtest.h>

#include "core_wasm/lib.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/run_order/run_order.hpp"
#include "support/core.hpp"

namespace core_wasm::run_order {
namespace {

// The reader's text for an input that must be refused; "(read)" when it reads.
template <class T>
std::string refusal(const char* text) {
  // T does not appear in the signature, so each instantiation has the same type and converts to
  // Refuse. That lets one table mix rows for different records.
  return test::read_refusal<T>(text);
}

using Refuse = std::string (*)(const char*);

// One row of a refusal table. The record type under test is carried by the function pointer, so
// the loops that walk a table need no knowledge of it.
struct Case {
  Refuse read;
  // JSON source text, parsed when the row runs; it also labels the row when a check fails.
  const char* input;
  // Compared for equality with the whole message, so a change of wording, quoting or backticks in
  // the reader breaks the row.
  const char* text;
};

// A step with everything but the field under test.
#define STEP(extra) R"({"id": "a", "kind": "story", "trigger": ["manual"])" extra "}"

// Null is not the same as absent here. A running order may omit "steps" or "between" and get empty
// ones, but naming either with null is refused. The same holds for a step's "parts" and "program".
TEST(RunOrderRecords, RefusalsOfRunningOrders) {
  // In the array form, a short input reports the position of the first required field it does not
  // reach, after defaulted fields are passed over. For Part, [] and ["x"] both say length 1,
  // because the label in place 0 has a default and ms in place 1 does not. An array that is too
  // long reports its real length instead: four elements for the three fields of RunOrder gives
  // "invalid length 4". In the object form, the first missing required field in declaration order
  // is named, so {} as a Step complains of `id`.
  const Case cases[] = {
      {refusal<RunOrder>, R"({"between": null})", "invalid type: null, expected struct Between"},
      {refusal<RunOrder>, R"({"steps": null})", "invalid type: null, expected a sequence"},
      {refusal<RunOrder>, R"({"steps": {}})", "invalid type: map, expected a sequence"},
      {refusal<RunOrder>, R"({"id": 5})", "invalid type: integer `5`, expected a string"},
      {refusal<RunOrder>, R"([null, [], {}, 1])", "invalid length 4, expected fewer elements in array"},
      {refusal<RunOrder>, R"(true)", "invalid type: boolean `true`, expected struct RunOrder"},
      {refusal<RunOrder>, R"("r1")", "invalid type: string \"r1\", expected struct RunOrder"},
      {refusal<Step>, R"({"kind": "story", "trigger": ["manual"]})", "missing field `id`"},
      {refusal<Step>, R"({"id": "a", "trigger": ["manual"]})", "missing field `kind`"},
      {refusal<Step>, R"({"id": "a", "kind": "story"})", "missing field `trigger`"},
      {refusal<Step>, R"({})", "missing field `id`"},
      {refusal<Step>, R"(["a"])", "invalid length 1, expected struct Step with 8 elements"},
      {refusal<Step>, R"(["a", "story"])", "invalid length 2, expected struct Step with 8 elements"},
      {refusal<Step>, R"(["a", "story", ["at", 5], {}, null, null, [], null, 9])",
       "invalid length 9, expected fewer elements in array"},
      {refusal<Step>, R"({"id": "a", "kind": "Story", "trigger": ["manual"]})",
       "unknown variant `Story`, expected `story` or `talk`"},
      {refusal<Step>, R"({"id": 1, "kind": "story", "trigger": ["manual"]})",
       "invalid type: integer `1`, expected a string"},
      {refusal<Step>, R"({"id": "a", "kind": "story", "trigger": null})",
       "invalid type: null, expected internally tagged enum Trigger"},
      {refusal<Step>, STEP(R"(, "parts": [3])"), "invalid type: integer `3`, expected struct Part"},
      {refusal<Step>, STEP(R"(, "parts": null)"), "invalid type: null, expected a sequence"},
      {refusal<Step>, STEP(R"(, "parts": [{"ms": 1}, {"label": "x"}])"), "missing field `ms`"},
      {refusal<Step>, STEP(R"(, "ending": 4)"), "invalid type: integer `4`, expected struct Span"},
      {refusal<Step>, STEP(R"(, "intro": {"ms": null})"), "invalid type: null, expected a number"},
      {refusal<Step>, STEP(R"(, "outro": [1, {}, 3])"), "invalid length 3, expected fewer elements in array"},
      {refusal<Step>, STEP(R"(, "program": null)"), "invalid type: null, expected a map"},
      {refusal<Step>, STEP(R"(, "program": {"a": "x", "b": 1})"), "invalid type: integer `1`, expected a string"},
      {refusal<Step>, STEP(R"(, "program": ["x"])"), "invalid type: sequence, expected a map"},
      // A null programme map in the array form.
      {refusal<Step>, R"(["a", "story", ["at", 5], null])", "invalid type: null, expected a map"},
      {refusal<Part>, R"({"label": "x"})", "missing field `ms`"},
      {refusal<Part>, R"([])", "invalid length 1, expected struct Part with 4 elements"},
      {refusal<Part>, R"(["x"])", "invalid length 1, expected struct Part with 4 elements"},
      {refusal<Part>, R"({"ms": 1, "advance": "manual"})", "unknown variant `manual`, expected `auto` or `operator`"},
      {refusal<Part>, R"({"ms": 1, "label": null})", "invalid type: null, expected a string"},
      {refusal<Span>, R"([1, {}, 3])", "invalid length 3, expected fewer elements in array"},
      {refusal<Span>, R"({"ms": null})", "invalid type: null, expected a number"},
      {refusal<Span>, R"({"ms": "5"})", "invalid type: string \"5\", expected a number"},
      {refusal<Between>, R"({"program": 1})", "invalid type: integer `1`, expected a map"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The input is
  // printed because the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.text) << c.input;
}

// Plain enumerations accept a string or a map with a single key whose value is null. A trigger is
// different: its variant name sits under "type" in an object, or comes first in an array, which is
// why its refusals speak of tags and sequences.
TEST(RunOrderRecords, EnumerationsAndTriggers) {
  // Lengths in the trigger rows are counted after the tag is taken off: ["at"] is length 0,
  // ["before", 5] is length 1 and ["at", 5, 6] is length 2. An empty array has no tag at all, so
  // it reports the missing `type` and not a length. The list of choices also changes form with its
  // size: two variants read "`auto` or `operator`", three or more read "one of" followed by a
  // comma list.
  const Case cases[] = {
      {refusal<StepKind>, R"({"talk": 1})", "invalid type: integer `1`, expected unit variant"},
      {refusal<StepKind>, R"({})", "invalid value: map, expected map with a single key"},
      {refusal<StepKind>, R"({"story": null, "talk": null})", "invalid value: map, expected map with a single key"},
      {refusal<StepKind>, R"(["talk"])", "invalid type: sequence, expected string or map"},
      {refusal<StepKind>, R"(null)", "invalid type: null, expected string or map"},
      {refusal<StepKind>, R"(1)", "invalid type: integer `1`, expected string or map"},
      {refusal<StepKind>, R"({"Talk": null})", "unknown variant `Talk`, expected `story` or `talk`"},
      {refusal<Advance>, R"("Auto")", "unknown variant `Auto`, expected `auto` or `operator`"},
      {refusal<Trigger>, R"({"type": "at"})", "missing field `at`"},
      {refusal<Trigger>, R"({"at": 5})", "missing field `type`"},
      {refusal<Trigger>, R"({"type": "At", "at": 5})", "unknown variant `At`, expected one of `manual`, `at`, `before`"},
      {refusal<Trigger>, R"({"type": {"at": null}, "at": 5})", "invalid type: map, expected variant identifier"},
      {refusal<Trigger>, R"({"type": null})", "invalid type: null, expected variant identifier"},
      {refusal<Trigger>, R"(["manual", 1])", "invalid length 1, expected 0 elements in sequence"},
      {refusal<Trigger>, R"(["at", 5, 6])", "invalid length 2, expected 1 element in sequence"},
      {refusal<Trigger>, R"(["at"])", "invalid length 0, expected struct variant Trigger::At with 1 element"},
      {refusal<Trigger>, R"(["before"])", "invalid length 0, expected struct variant Trigger::Before with 2 elements"},
      {refusal<Trigger>, R"(["before", 5])", "invalid length 1, expected struct variant Trigger::Before with 2 elements"},
      {refusal<Trigger>, R"(["before", 5, 2, 1])", "invalid length 3, expected 2 elements in sequence"},
      {refusal<Trigger>, R"({"type": "before", "offset_ms": 1})", "missing field `at`"},
      {refusal<Trigger>, R"({"type": "before"})", "missing field `at`"},
      {refusal<Trigger>, R"({"type": "before", "at": 1})", "missing field `offset_ms`"},
      {refusal<Trigger>, R"({"type": "at", "at": null})", "invalid type: null, expected a number"},
      {refusal<Trigger>, R"([])", "missing field `type`"},
      {refusal<Trigger>, R"(5)", "invalid type: integer `5`, expected internally tagged enum Trigger"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.text) << c.input;

  // The object form ignores keys the chosen variant does not use, whatever their type: manual
  // reads with a string under "at", and at reads with a stray "offset_ms". The array form has no
  // such slack, since surplus elements are refused in the table above. Fractions are cut to whole
  // numbers, so 5.9 reads as 5.
  const std::pair<const char*, Trigger> accepted[] = {
      {R"({"type": "manual", "at": "anything"})", TriggerManual{}},
      {R"({"type": "at", "at": 5, "offset_ms": 9})", TriggerAt{5}},
      {R"({"type": "before", "at": 5, "offset_ms": 2, "note": "x"})", TriggerBefore{5, 2}},
      {R"(["manual"])", TriggerManual{}},
      {R"(["at", 5.9])", TriggerAt{5}},
      {R"(["before", 5, 2])", TriggerBefore{5, 2}},
  };
  for (const auto& [text, want] : accepted) {
    auto got = reader::read<Trigger>(Json::parse(text));
    // This has to come before the field checks and has to be an ASSERT: std::get on `want` throws
    // if it holds another alternative than `got`. For manual, which has no fields to compare, the
    // matching index is the whole check.
    ASSERT_EQ(got.index(), want.index()) << text;
    if (auto* a = std::get_if<TriggerAt>(&got)) {
      EXPECT_EQ(a->at, std::get<TriggerAt>(want).at);
    }
    if (auto* b = std::get_if<TriggerBefore>(&got)) {
      EXPECT_EQ(b->at, std::get<TriggerBefore>(want).at);
      EXPECT_EQ(b->offset_ms, std::get<TriggerBefore>(want).offset_ms);
    }
  }
  // The map spelling of a unit variant: the key is the name and the value must be null. With 1 as
  // the value, the same key is refused above.
  EXPECT_EQ(reader::read<StepKind>(Json::parse(R"({"talk": null})")), StepKind::talk);
  // Json("operator") builds a string value directly, without parsing; as JSON text the word would
  // need its own quotes. The enumerators auto_ and operator_ end in an underscore because the bare
  // words are C++ keywords.
  EXPECT_EQ(reader::read<Advance>(Json("operator")), Advance::operator_);
}

TEST(RunOrderRecords, AcceptedRunningOrders) {
  // The third input proves that its keys are skipped, not matched loosely: 1 is no valid step and
  // 3 is no valid id, so reading either one would refuse the record.
  for (const char* empty : {"{}", "[]", R"({"Steps": [1], "Id": 3})"}) {
    auto o = reader::read<RunOrder>(Json::parse(empty));
    EXPECT_FALSE(o.id.has_value()) << empty;
    EXPECT_TRUE(o.steps.empty()) << empty;
    EXPECT_TRUE(o.between.program.empty()) << empty;
  }
  // A null id reads as no id, unlike null steps, because the field is optional and not merely
  // defaulted.
  EXPECT_FALSE(reader::read<RunOrder>(Json::parse(R"({"id": null})")).id.has_value());

  // The smallest step that reads: id, kind and trigger are required, and the checks below pin what
  // the other five fields become when absent.
  auto talk = reader::read<Step>(Json::parse(R"({"id": "a", "kind": "talk", "trigger": {"type": "manual"}})"));
  EXPECT_EQ(talk.kind, StepKind::talk);
  EXPECT_TRUE(talk.program.empty());
  // Each of the three must be unset for this to hold; an ending, intro or outro that defaulted to
  // a zero-length span would fail it.
  EXPECT_FALSE(talk.ending || talk.intro || talk.outro);
  EXPECT_TRUE(talk.parts.empty());

  // The array may stop after the trigger, the last required field, and the remaining five take
  // their defaults. Written out in full, the programme place needs {} and the parts place needs
  // [], since null is refused for both, while the spans accept null.
  for (const char* text : {R"(["a", "story", ["at", 5]])", R"(["a", "story", ["at", 5], {}, null, null, [], null])"}) {
    auto s = reader::read<Step>(Json::parse(text));
    EXPECT_EQ(s.id, "a") << text;
    EXPECT_EQ(s.kind, StepKind::story) << text;
    // Must stop the test on failure, because std::get in the next check throws for any other
    // trigger.
    ASSERT_TRUE(std::holds_alternative<TriggerAt>(s.trigger)) << text;
    EXPECT_EQ(std::get<TriggerAt>(s.trigger).at, 5);
  }

  // A span's length is cut to a whole number, 2.9 to 2, and falls back to 0 when absent. A part
  // has the same field but requires it, so {} reads as a Span and is refused as a Part.
  auto span = reader::read<Span>(Json::parse(R"({"ms": 2.9})"));
  EXPECT_EQ(span.ms, 2);
  EXPECT_EQ(reader::read<Span>(Json::parse("{}")).ms, 0);

  // Only the length is given, which fixes the defaults of the rest: an empty label, automatic
  // advance and an empty programme map.
  auto part = reader::read<Part>(Json::parse(R"({"ms": 4})"));
  EXPECT_EQ(part.label, "");
  EXPECT_EQ(part.advance, Advance::auto_);
  EXPECT_TRUE(part.program.empty());

  // STEP pastes its argument between adjacent string literals, just before the closing brace, so
  // the argument must begin with a comma. The keys are given as b then a to show that the map
  // iterates in key order and not in input order.
  auto mapped = reader::read<Step>(Json::parse(STEP(R"(, "program": {"b": "y", "a": "x"})")));
  ASSERT_EQ(mapped.program.size(), 2u);
  EXPECT_EQ(mapped.program.begin()->first, "a");
  EXPECT_EQ(mapped.program.rbegin()->first, "b");

  // Keys in another letter case are other keys: the field they meant is missing.
  EXPECT_EQ(refusal<Step>(R"({"Id": "a", "kind": "story", "trigger": ["manual"]})"), "missing field `id`");
}

// ---------------------------------------------------------------- states

std::string written_state(const char* text) {
  // Goes through the typed State and back to text, so whatever the record does not hold is lost
  // and whatever it defaults is filled in.
  return reader::write(reader::read<State>(Json::parse(text))).dump();
}

// Number fields fall into groups with different rules. "index" and "part" are strict unsigned
// integers: -1 is an invalid value, and 1.5 or even 3.0 an invalid type. "seq" and "since" accept
// fractions, as the write-back test shows, but not null. "late_min" accepts any number, and
// refuses strings and booleans.
TEST(RunStateRecords, Refusals) {
  // Optional fields in the middle of an array still count towards its length. For Command, [1,
  // "go"] and [1, "go", null] both report length 3, because "step" in place 2 may be absent and
  // "at" in place 3 may not. In the same way, [{}] as an ApplyInput passes over the state and
  // late_min and reports 3 for the missing command.
  const Case cases[] = {
      {refusal<State>, R"({"phase": "paused"})",
       "unknown variant `paused`, expected one of `idle`, `story`, `ending`, `intro`, `part`, `outro`, `between`"},
      {refusal<State>, R"({"phase": "Ending"})",
       "unknown variant `Ending`, expected one of `idle`, `story`, `ending`, `intro`, `part`, `outro`, `between`"},
      {refusal<State>, R"({"talks": null})", "invalid type: null, expected a sequence"},
      {refusal<State>, R"({"seq": null})", "invalid type: null, expected a number"},
      {refusal<State>, R"({"since": null})", "invalid type: null, expected a number"},
      {refusal<State>, R"({"phase": null})", "invalid type: null, expected string or map"},
      {refusal<State>, R"({"part": null})", "invalid type: null, expected usize"},
      {refusal<State>, R"({"index": -1})", "invalid value: integer `-1`, expected usize"},
      {refusal<State>, R"({"part": -1})", "invalid value: integer `-1`, expected usize"},
      {refusal<State>, R"({"index": 1.5})", "invalid type: floating point `1.5`, expected usize"},
      {refusal<State>, R"({"index": 3.0})", "invalid type: floating point `3.0`, expected usize"},
      {refusal<State>, R"({"part": "1"})", "invalid type: string \"1\", expected usize"},
      {refusal<State>, R"({"run": 1})", "invalid type: integer `1`, expected a string"},
      {refusal<State>, R"({"talks": [["s1"]]})", "invalid length 1, expected struct Talk with 3 elements"},
      {refusal<State>, R"([null, 0, "idle", null, null, 0, 0, null, null, null, [], 1])",
       "invalid length 12, expected fewer elements in array"},
      {refusal<State>, R"(7)", "invalid type: integer `7`, expected struct State"},
      {refusal<Talk>, R"({"live_at": 1})", "missing field `step_id`"},
      {refusal<Talk>, R"({})", "missing field `step_id`"},
      {refusal<Talk>, R"({"step_id": "s"})", "missing field `live_at`"},
      {refusal<Talk>, R"([])", "invalid length 0, expected struct Talk with 3 elements"},
      {refusal<Talk>, R"(["s"])", "invalid length 1, expected struct Talk with 3 elements"},
      {refusal<Command>, R"({"seq": 1, "action": "go"})", "missing field `at`"},
      {refusal<Command>, R"({"action": "go"})", "missing field `seq`"},
      {refusal<Command>, R"({"seq": 1, "at": 1})", "missing field `action`"},
      {refusal<Command>, R"({})", "missing field `seq`"},
      {refusal<Command>, R"({"seq": 1, "action": "next-part", "at": 1})",
       "unknown variant `next-part`, expected one of `go`, `back`, `next_part`, `finish`, `hold`"},
      {refusal<Command>, R"([])", "invalid length 0, expected struct Command with 4 elements"},
      {refusal<Command>, R"([1])", "invalid length 1, expected struct Command with 4 elements"},
      {refusal<Command>, R"([1, "go"])", "invalid length 3, expected struct Command with 4 elements"},
      {refusal<Command>, R"([1, "go", null])", "invalid length 3, expected struct Command with 4 elements"},
      {refusal<Command>, R"([1, "go", null, 5, 6])", "invalid length 5, expected fewer elements in array"},
      {refusal<Command>, R"({"seq": 1, "action": "go", "step": 3, "at": 1})", "invalid type: integer `3`, expected a string"},
      {refusal<ViewInput>, R"({"now": 5})", "missing field `run_order`"},
      {refusal<ViewInput>, R"({})", "missing field `run_order`"},
      {refusal<ViewInput>, R"({"run_order": {}})", "missing field `now`"},
      {refusal<ViewInput>, R"([])", "invalid length 0, expected struct ViewInput with 4 elements"},
      {refusal<ViewInput>, R"([{}, null, null])", "invalid length 3, expected struct ViewInput with 4 elements"},
      {refusal<ViewInput>, R"({"run_order": null, "now": 5})", "invalid type: null, expected struct RunOrder"},
      {refusal<ViewInput>, R"({"run_order": {}, "state": 5, "now": 5})", "invalid type: integer `5`, expected struct State"},
      {refusal<ViewInput>, R"({"run_order": {}, "late_min": "2", "now": 5})", "invalid type: string \"2\", expected f64"},
      {refusal<ViewInput>, R"({"run_order": {}, "now": null})", "invalid type: null, expected a number"},
      {refusal<ViewInput>, R"("x")", "invalid type: string \"x\", expected struct ViewInput"},
      {refusal<ApplyInput>, R"({"run_order": {}, "state": {}})", "missing field `command`"},
      {refusal<ApplyInput>, R"({"command": {"seq": 1, "action": "go", "at": 1}})", "missing field `run_order`"},
      {refusal<ApplyInput>, R"([])", "invalid length 0, expected struct ApplyInput with 4 elements"},
      {refusal<ApplyInput>, R"([{}])", "invalid length 3, expected struct ApplyInput with 4 elements"},
      {refusal<ApplyInput>, R"({"run_order": null, "command": [1, "go", null, 1]})",
       "invalid type: null, expected struct RunOrder"},
      {refusal<ApplyInput>, R"({"run_order": {}, "late_min": true, "command": [1, "go", null, 1]})",
       "invalid type: boolean `true`, expected f64"},
      {refusal<ApplyInput>, R"(3.5)", "invalid type: floating point `3.5`, expected struct ApplyInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.text) << c.input;
}

// Pins the written form as well as the reading: every field appears, unset ones as null, keys are
// sorted and there is no whitespace. Phases given as maps come back as plain strings, and talks
// given as arrays come back as objects.
TEST(RunStateRecords, ReadAndWriteBack) {
  // Fractions round down, not towards zero: 2.7 becomes 2, but -1.5 becomes -2. Values beyond the
  // signed 64-bit range are clamped, so -1e300 is written as -9223372036854775808. The last row
  // holds the upper limits: index is unsigned and keeps 18446744073709551615, while since stops at
  // 9223372036854775807.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"({"floor":null,"held_at":null,"index":null,"part":0,"phase":"idle","run":null,"seq":0,"since":0,"step_id":null,"talks":[],"then":null})"},
      {"[]", R"({"floor":null,"held_at":null,"index":null,"part":0,"phase":"idle","run":null,"seq":0,"since":0,"step_id":null,"talks":[],"then":null})"},
      {R"({"seq": 2.7, "since": -1.5})", R"({"floor":null,"held_at":null,"index":null,"part":0,"phase":"idle","run":null,"seq":2,"since":-2,"step_id":null,"talks":[],"then":null})"},
      {R"({"index": 3, "phase": {"ending": null}, "then": "b"})", R"({"floor":null,"held_at":null,"index":3,"part":0,"phase":"ending","run":null,"seq":0,"since":0,"step_id":null,"talks":[],"then":"b"})"},
      {R"({"index": null, "held_at": 9.5, "floor": -1e300})", R"({"floor":-9223372036854775808,"held_at":9,"index":null,"part":0,"phase":"idle","run":null,"seq":0,"since":0,"step_id":null,"talks":[],"then":null})"},
      {R"({"talks": [["s1", 10]]})", R"({"floor":null,"held_at":null,"index":null,"part":0,"phase":"idle","run":null,"seq":0,"since":0,"step_id":null,"talks":[{"finished_at":null,"live_at":10,"step_id":"s1"}],"then":null})"},
      {R"(["r", 4, "part", "s", 18446744073709551615, 9223372036854775807, 2])", R"({"floor":null,"held_at":null,"index":18446744073709551615,"part":2,"phase":"part","run":"r","seq":4,"since":9223372036854775807,"step_id":"s","talks":[],"then":null})"},
  };
  for (auto [in, want] : cases) {
    // Kept in a local because the second pass reads from its c_str(), which is valid only while
    // the string lives. Rounding and clamping are done by then: -1.5 was written as -2, and -2
    // reads back as itself.
    std::string once = written_state(in);
    EXPECT_EQ(once, want) << in;
    // Written, then read, is the identity.
    EXPECT_EQ(written_state(once.c_str()), once) << in;
  }
}

TEST(RunStateRecords, CommandsAndInputs) {
  // Four spellings of one command. The step may be absent or null in an object, but in an array a
  // null must hold its place so that 5 lands on "at". The last spelling also rounds 1.9 down to 1
  // and names the action in map form.
  for (const char* text : {R"({"seq": 1, "action": "go", "at": 5})", R"({"seq": 1, "action": "go", "step": null, "at": 5})",
                           R"([1, "go", null, 5])", R"([1.9, {"go": null}, null, 5])"}) {
    auto c = reader::read<Command>(Json::parse(text));
    EXPECT_EQ(c.seq, 1) << text;
    EXPECT_EQ(c.action, Action::go) << text;
    EXPECT_FALSE(c.step.has_value()) << text;
    EXPECT_EQ(c.at, 5) << text;
  }
  auto hold = reader::read<Command>(Json::parse(R"([1, "hold", "s", 5])"));
  EXPECT_EQ(hold.action, Action::hold);
  // An unset optional never equals a string, so this also proves that the step is present.
  EXPECT_EQ(hold.step, "s");

  // Absent, null and a null placeholder in an array all leave the state and late_min unset;
  // run_order and now are the two required fields.
  for (const char* text : {R"({"run_order": {}, "now": 5})", R"({"run_order": {}, "state": null, "late_min": null, "now": 5})",
                           R"([{}, null, null, 5])"}) {
    auto v = reader::read<ViewInput>(Json::parse(text));
    EXPECT_FALSE(v.state.has_value()) << text;
    EXPECT_FALSE(v.late_min.has_value()) << text;
    EXPECT_EQ(v.now, 5) << text;
  }
  // An integer is accepted for late_min and read as a floating-point value. The 1.5 in the next
  // check survives whole, unlike the time fields, which are rounded down.
  EXPECT_EQ(reader::read<ViewInput>(Json::parse(R"({"run_order": {}, "late_min": 2, "now": 5})")).late_min, 2.0);
  EXPECT_EQ(reader::read<ViewInput>(Json::parse(R"({"run_order": {}, "late_min": 1.5, "now": 5})")).late_min, 1.5);

  auto a = reader::read<ApplyInput>(
      Json::parse(R"({"run_order": {}, "state": {}, "command": {"seq": 1, "action": "finish", "at": 9}})"));
  // An empty object is a state that is present with default fields, which is different from null
  // or no state. The test stops here if that distinction is lost.
  ASSERT_TRUE(a.state.has_value());
  EXPECT_EQ(a.command.action, Action::finish);
  EXPECT_EQ(a.command.at, 9);
}

// The dispatcher words each refusal with the operation's name.
TEST(RunStateRecords, DispatcherWording) {
  // The prefix is the operation name and "invalid input", followed by the reader's own text. A
  // refusal deep inside the input carries no path: the bad step under run_order.steps is worded as
  // if it had been read on its own.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"run_order.view", "42", "run_order.view: invalid input: invalid type: integer `42`, expected struct ViewInput"},
      {"run_order.view", R"({"run_order": {"steps": [["a"]]}, "now": 1})",
       "run_order.view: invalid input: invalid length 1, expected struct Step with 8 elements"},
      {"run_order.apply", R"({"run_order": {}, "command": {"seq": 1, "action": "jump", "at": 9}})",
       "run_order.apply: invalid input: unknown variant `jump`, expected one of `go`, `back`, `next_part`, `finish`, `hold`"},
      {"run_order.apply", "null", "run_order.apply: invalid input: invalid type: null, expected struct ApplyInput"},
  };
  for (auto [op, input, text] : cases) {
    auto r = call_op(op, Json::parse(input));
    // error() is read next, so a call that unexpectedly succeeds must end the test here.
    ASSERT_FALSE(r.ok()) << op << " " << input;
    EXPECT_EQ(r.error(), text);
    // A failing call leaves no trace: the same call gives the same answer.
    EXPECT_EQ(call_op(op, Json::parse(input)).error(), text);
  }
}

// A record given as an array of its field values in declaration order is
// served exactly as the object form.
TEST(RunStateRecords, ArrayFormServedAsObjectForm) {
  // The object form leaves out what has a default: "between", the step's "ending" and the part's
  // programme map. The array form below has to produce the same values by position.
  const Json order = Json::parse(R"({"id": "r", "steps": [
      {"id": "a", "kind": "talk", "trigger": {"type": "at", "at": 100}, "program": {"s": "p"},
       "intro": {"ms": 50}, "parts": [{"label": "x", "ms": 70, "advance": "auto"}], "outro": null}]})");
  // The outer array stops after the steps, so "between" defaults. In the step, the null in fifth
  // place stands for an unset span and keeps [50] in sixth place, the intro. The part lists label,
  // length and advance, and leaves off its fourth field.
  const Json order_array = Json::parse(R"(["r", [
      ["a", "talk", ["at", 100], {"s": "p"}, null, [50], [["x", 70, "auto"]], null]]])");
  const Json state = Json::parse(R"({"run": "r", "seq": 1, "phase": "intro", "step_id": "a", "index": 0,
      "since": 100, "talks": [{"step_id": "a", "live_at": 100}]})");
  // The places are run, seq, phase, step_id, index, since and part, then three optional fields as
  // null, then the talks. The 0 after 100 is the part, which the object form leaves to its
  // default. The talk stops before finished_at.
  const Json state_array = Json::parse(R"(["r", 1, "intro", "a", 0, 100, 0, null, null, null, [["a", 100]]])");

  // The outer inputs switch form too, with nullptr holding the place of each key the object omits.
  // Arrays are built with Json::array because a plain braced list of pairs that start with a
  // string becomes an object.
  const std::tuple<const char*, Json, Json> cases[] = {
      {"run_order.view", Json{{"run_order", order}, {"state", state}, {"late_min", 0.25}, {"now", 160}},
       Json::array({order_array, state_array, 0.25, 160})},
      {"run_order.view", Json{{"run_order", order}, {"now", 120}}, Json::array({order_array, nullptr, nullptr, 120})},
      {"run_order.apply",
       Json{{"run_order", order}, {"state", state}, {"command", {{"seq", 2}, {"action", "finish"}, {"at", 130}}}},
       Json::array({order_array, state_array, nullptr, Json::array({2, "finish", nullptr, 130})})},
  };
  for (const auto& [op, object, array] : cases) {
    auto a = call_op(op, object);
    auto b = call_op(op, array);
    // Both results must be successes before value() is used, and the error text is printed if one
    // is not.
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a.value(), b.value()) << op;
    // Equality alone would also hold if both forms gave the same empty answer. Naming the step
    // proves that the order was really read: in the row without a state, now is 120, which is past
    // the trigger time of 100.
    EXPECT_EQ(a.value()["step_id"], "a") << op;
  }
}

}  // namespace
}  // namespace core_wasm::run_order
