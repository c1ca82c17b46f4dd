// Stepping a screen's hosted run through pushed commands, pushed lateness and
// time, and deciding whether the screen shows the running order's programme.
#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

// Stands both for the latest time a case can send and for what a number too large for 64 bits is
// expected to become: a seq of 1e300 ends up as this value in saved.done.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Three manual story steps, each naming a programme for the stage "st"; the
// third also has a timed twin at 1000 to show the lateness in force.
Json run_entry() {
  // Steps a and c wait for a command, while b falls due by itself at 1000. The cases that test
  // commands keep now below 1000, so that b cannot start on its own and blur the result. The
  // programs list holds the keys the steps name, which means a programme is only missing from it
  // when a case replaces the list.
  return Json::parse(R"({
    "order": {"id": "r1", "steps": [
      {"id": "a", "kind": "story", "trigger": ["manual"], "program": {"st": "p1"}},
      {"id": "b", "kind": "story", "trigger": ["at", 1000], "program": {"st": "p2", "other": "p9"}},
      {"id": "c", "kind": "story", "trigger": ["manual"], "program": {"st": "p3"}}]},
    "programs": [{"key": "p1"}, {"key": "p2"}, {"key": "p3"}, {"key": "p9"}],
    "show_id": "show-1"})");
}

// seq is a Json value and not an integer so that cases can send 5.7, "7" or 1e300. The time is a
// plain integer, so a command without a time has to be written out by hand. A null step leaves the
// target to the run: go takes the next step, back the one before.
Json cmd(Json seq, const char* action, Json step, std::int64_t at) {
  return Json{{"seq", std::move(seq)}, {"action", action}, {"step", std::move(step)}, {"at", at}};
}

Json push(Json commands, Json extra = Json::object()) {
  Json p{{"id", "r1"}, {"commands", std::move(commands)}};
  // A case that leaves its extra keys as {} holds a null Json, and update throws on anything but
  // an object, hence the check. Keys in extra replace those set above.
  if (extra.is_object()) p.update(extra);
  return p;
}

// Without extra the input has no generated_at, takes or play_kind, so the defaults of those fields
// are in play. Extra is merged last and can replace a key set here, as the show cases do with
// stage_id.
Json step_input(Json saved, Json push, std::int64_t now = 0, Json extra = Json::object()) {
  Json in{{"run", run_entry()}, {"saved", std::move(saved)}, {"push", std::move(push)}, {"now", now},
          {"stage_id", "st"}};
  if (extra.is_object()) in.update(extra);
  return in;
}

// What a run remembers travels in the answer's saved value. A test that wants to go on from an
// earlier call must pass first["saved"] into the next input; passing null starts over.
Json step_ok(const Json& input) { return test::call_ok("run_order.step", input); }

// With neither a saved run nor a push, the step makes up a saved run from the order's id, with
// done at 0 and no lateness. The phase is idle, so there is no programme to show and no view key.
TEST(RunStep, FirstCallStartsAFreshSavedRun) {
  Json a = step_ok(step_input(nullptr, nullptr));
  EXPECT_EQ(a["saved"]["done"], 0);
  EXPECT_EQ(a["saved"]["id"], "r1");
  EXPECT_TRUE(a["saved"]["late_at"].is_null());
  EXPECT_TRUE(a["saved"]["late_min"].is_null());
  // The state saved for the next call is the one that was just given out, so the next call goes on
  // from what the screen showed.
  EXPECT_EQ(a["saved"]["state"], a["out"]["state"]);
  EXPECT_EQ(a["out"]["phase"], "idle");
  // Step b has a time of 1000, yet no change is announced: it does not count while the manual step
  // a before it has not started.
  EXPECT_TRUE(a["next_change_at"].is_null());
  EXPECT_FALSE(a["show"].get<bool>());
  EXPECT_TRUE(a["view_key"].is_null());
  // The key lists are compared whole, so a field added to or dropped from the answer fails here
  // even when the values checked above still hold.
  std::vector<std::string> keys, saved_keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  for (auto it = a["saved"].begin(); it != a["saved"].end(); ++it) saved_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"next_change_at", "out", "saved", "show", "view_key"}));
  EXPECT_EQ(saved_keys, (std::vector<std::string>{"done", "id", "late_at", "late_min", "state"}));
}

// Commands are put in seq order, those at or below the saved done are passed over, and done rises
// to the highest seq met. A saved run that belongs to another order or does not read is replaced
// by a fresh one with done 0.
TEST(RunStep, CommandsApplyOnceInSequenceOrder) {
  struct Case {
    const char* name;
    Json saved;
    Json commands;
    const char* step_id;  // where the run stands after the call
    // The highest seq counted so far. A command that cannot be applied still raises it if its seq
    // is a number.
    std::int64_t done;
    Json floor;  // set only when the go back to a (seq 2) was applied
  };
  // In seq order: b at 100, back to a at 200 (a floor), c at 300. In list
  // order seq 3 would come first and shut the other two out.
  Json out_of_order = Json::array({cmd(3, "go", "c", 300), cmd(1, "go", "b", 100), cmd(2, "go", "a", 200)});
  // A saved done of 9 would shut out seq 1 to 3, so reaching c with a floor of 200 proves that the
  // saved run was dropped. With done at 1 the go to a starts from idle and is no move back, so no
  // floor is set. A seq of 5.7 becomes 5 and ties with the next command, where the first in the
  // list wins and the run stays in b. The unknown jump uses up seq 2, so the valid go with the
  // same seq is ignored.
  const Case cases[] = {
      {"sorted by seq", nullptr, out_of_order, "c", 3, 200},
      {"a saved run of another order is dropped", Json{{"id", "r0"}, {"done", 9}}, out_of_order, "c", 3, 200},
      {"a saved run given as a text is dropped", "saved", out_of_order, "c", 3, 200},
      {"a saved run with a text done is dropped", Json{{"id", "r1"}, {"done", "9"}}, out_of_order, "c", 3, 200},
      {"a saved run with a null id is dropped", Json{{"id", nullptr}, {"done", 9}}, out_of_order, "c", 3, 200},
      {"a saved run in the array form", Json::array({"r1", nullptr, 1}), out_of_order, "c", 3, nullptr},
      {"a saved run of six fields is dropped", Json::array({"r1", nullptr, 9, nullptr, nullptr, 1}), out_of_order,
       "c", 3, 200},
      {"commands at or below done are skipped", Json{{"id", "r1"}, {"done", 2}}, out_of_order, "c", 3, nullptr},
      {"all at or below done", Json{{"id", "r1"}, {"done", 3}}, out_of_order, nullptr, 3, nullptr},
      {"the same seq twice: the first wins", nullptr,
       Json::array({cmd(5, "go", "b", 100), cmd(5, "go", "c", 200)}), "b", 5, nullptr},
      {"a fractional seq counts rounded down", nullptr,
       Json::array({cmd(5.7, "go", "b", 100), cmd(5, "go", "c", 200)}), "b", 5, nullptr},
      {"a command without a number seq is never applied", nullptr,
       Json::array({cmd(1, "go", "a", 100), cmd("7", "go", "c", 200), Json{{"action", "go"}, {"at", 1}}}), "a", 1,
       nullptr},
      {"an unknown action is skipped but counted", nullptr,
       Json::array({cmd(1, "go", "b", 100), cmd(2, "jump", "c", 200), cmd(2, "go", "c", 200)}), "b", 2, nullptr},
      {"a command without a time is skipped but counted", nullptr,
       Json::array({cmd(1, "go", "b", 100), Json{{"seq", 2}, {"action", "go"}, {"step", "c"}}}), "b", 2, nullptr},
      {"elements that are no objects", nullptr, Json::array({7, nullptr, cmd(1, "go", "b", 1)}), "b", 1, nullptr},
      {"a seq beyond the 64-bit range", nullptr, Json::array({cmd(1e300, "go", "b", 1)}), "b", kMax, nullptr},
  };
  for (const auto& c : cases) {
    // At 500 step b's own trigger at 1000 is still ahead, so the step reached is the work of the
    // commands alone.
    Json a = step_ok(step_input(c.saved, push(c.commands), 500));
    // A Json must not be built from a null char pointer, so a case that expects no step is turned
    // into a Json null first.
    EXPECT_EQ(a["out"]["step_id"], c.step_id ? Json(c.step_id) : Json(nullptr)) << c.name;
    EXPECT_EQ(a["saved"]["done"], c.done) << c.name;
    EXPECT_EQ(a["out"]["state"]["floor"], c.floor) << c.name;
  }
}

TEST(RunStep, ASecondCallWithTheSamePushAppliesNothing) {
  // The second command names no step and moves on from a to b.
  Json commands = Json::array({cmd(1, "go", "a", 100), cmd(2, "go", nullptr, 200)});
  Json first = step_ok(step_input(nullptr, push(commands), 300));
  ASSERT_EQ(first["out"]["step_id"], "b");
  // The operator moved the run back meanwhile (a later command): the old
  // commands must not move it forward again.
  commands.push_back(cmd(3, "back", nullptr, 400));
  // Saved done is 2 here, so of the three commands only the back with seq 3 is applied, and it
  // leads from b to a.
  Json second = step_ok(step_input(first["saved"], push(commands), 500));
  EXPECT_EQ(second["out"]["step_id"], "a");
  EXPECT_EQ(second["saved"]["done"], 3);
  // The whole saved value is compared, so a repeated push may not alter the state or the lateness
  // either, although now has moved from 500 to 600.
  Json third = step_ok(step_input(second["saved"], push(commands), 600));
  EXPECT_EQ(third["saved"], second["saved"]);
  EXPECT_EQ(third["out"]["step_id"], "a");
}

// A push is read only when it is an object whose id is the order's id. The first one would
// otherwise start step c, raise done to 1 and save a late_at of 50, so the three checks cover
// commands and lateness together.
TEST(RunStep, PushesForOtherOrdersBringNothing) {
  for (Json p : {Json{{"id", "r2"}, {"commands", Json::array({cmd(1, "go", "c", 1)})}, {"late_at", 50}, {"late_min", 9}},
                 Json{{"id", 1}, {"commands", Json::array({cmd(1, "go", "c", 1)})}},
                 Json::array({"r1"}), Json("r1")}) {
    Json a = step_ok(step_input(nullptr, p, 500));
    EXPECT_EQ(a["out"]["phase"], "idle") << p;
    EXPECT_EQ(a["saved"]["done"], 0) << p;
    EXPECT_TRUE(a["saved"]["late_at"].is_null()) << p;
  }
}

// The run stands in step a; the lateness in force shows in when step b's
// trigger at 1000 falls due.
TEST(RunStep, PushedLatenessUntilANewerManifest) {
  // Step a has to be standing already, because b's time is only announced once the step before it
  // has begun.
  const Json in_a = Json::parse(R"({"run": "r1", "phase": "story", "step_id": "a", "since": 0})");
  struct Case {
    const char* name;
    Json saved_late;  // lateness already saved
    Json push_extra;
    // Compared with the saved late_at: the pushed lateness rules only while late_at is greater. At
    // 100 against 100 the manifest rules.
    Json generated_at;
    // The run entry's own late_min, which counts when the manifest rules. Null leaves the key out
    // of the entry.
    Json run_late;
    // While b is still ahead this is 1000 plus the minutes in force times 60000, so 5 minutes give
    // 301000.
    Json want_next;
    Json want_late_at;
    Json want_late_min;
  };
  // A push replaces the saved lateness only if its late_at is above 0 and above the saved one; a
  // late_at of 90 against 90 keeps the 3 minutes, giving 181000. A newer push without minutes
  // saves null and still outranks the entry, so the entry's 2 minutes do not bring 121000. One
  // minute early puts b at -59000, already past at 0, and c after it is manual, so the next change
  // is null. A lateness of 1e300 minutes stops at the largest time and does not wrap round.
  const Case cases[] = {
      {"pushed lateness in force", {}, Json{{"late_at", 100}, {"late_min", 5}}, 50, nullptr, 301000, 100, 5.0},
      {"a manifest made after it rules", {}, Json{{"late_at", 100}, {"late_min", 5}}, 100, nullptr, 1000, 100, 5.0},
      {"with the entry's own lateness", {}, Json{{"late_at", 100}, {"late_min", 5}}, 100, 1, 61000, 100, 5.0},
      {"the entry's lateness waits", {}, Json{{"late_at", 100}, {"late_min", 5}}, 99, 1, 301000, 100, 5.0},
      {"a newer push without lateness clears it", Json{{"late_at", 90}, {"late_min", 3}}, Json{{"late_at", 100}}, 0, 2,
       1000, 100, nullptr},
      {"an older push changes nothing", Json{{"late_at", 90}, {"late_min", 3}}, Json{{"late_at", 90}, {"late_min", 7}},
       0, nullptr, 181000, 90, 3.0},
      {"a late_at of 0 never sets lateness", {}, Json{{"late_at", 0}, {"late_min", 5}}, -10, nullptr, 1000, nullptr,
       nullptr},
      {"a negative late_at never sets lateness", {}, Json{{"late_at", -5}, {"late_min", 5}}, kMin, nullptr, 1000,
       nullptr, nullptr},
      {"late_at as a text counts as none", {}, Json{{"late_at", "100"}, {"late_min", 5}}, 0, nullptr, 1000, nullptr,
       nullptr},
      {"late_min as a text counts as none", {}, Json{{"late_at", 100}, {"late_min", "5"}}, 0, 3, 1000, 100, nullptr},
      {"fractional minutes", {}, Json{{"late_at", 100.9}, {"late_min", 0.5}}, 0, nullptr, 31000, 100, 0.5},
      // Step b fell due at once: nothing is timed after it.
      {"early by a minute", {}, Json{{"late_at", 100}, {"late_min", -1}}, 0, nullptr, nullptr, 100, -1.0},
      {"the largest lateness", {}, Json{{"late_at", 1e300}, {"late_min", 1e300}}, kMin, nullptr, kMax, kMax, 1e300},
      {"a manifest at the largest time", {}, Json{{"late_at", 1e300}, {"late_min", 1e300}}, kMax, nullptr, 1000, kMax,
       1e300},
  };
  for (const auto& c : cases) {
    Json run = run_entry();
    if (!c.run_late.is_null()) run["late_min"] = c.run_late;
    // The saved run has no done field and is still accepted, since a dropped one would be idle and
    // announce no change.
    Json saved{{"id", "r1"}, {"state", in_a}};
    if (c.saved_late.is_object()) saved.update(c.saved_late);
    Json in{{"run", run}, {"saved", saved}, {"push", push(Json::array(), c.push_extra)},
            {"generated_at", c.generated_at}, {"now", 0}, {"stage_id", "st"}};
    Json a = step_ok(in);
    EXPECT_EQ(a["next_change_at"], c.want_next) << c.name;
    EXPECT_EQ(a["saved"]["late_at"], c.want_late_at) << c.name;
    EXPECT_EQ(a["saved"]["late_min"], c.want_late_min) << c.name;
  }
  // A push without a commands list still sets lateness.
  Json bare{{"id", "r1"}, {"late_at", 100}, {"late_min", 5}};
  // This push has only an id and lateness. The generated_at of 50 is below the late_at of 100, so
  // the 5 minutes apply.
  Json a = step_ok(step_input(Json{{"id", "r1"}, {"state", in_a}}, bare, 0, Json{{"generated_at", 50}}));
  EXPECT_EQ(a["next_change_at"], 301000);
  EXPECT_EQ(a["saved"]["late_at"], 100);
}

// The key is built as "r", the order's id, the programme, the start of the phase, the hold time
// and the part, with colons between. It is null when the stage has no programme, the programme is
// not in the run's list, the play kind is blank, or a take for another show came after the phase
// began.
TEST(RunStep, ShowDecision) {
  struct Case {
    const char* name;
    Json commands;
    Json extra;        // further input keys
    Json run_changes;  // keys replaced in the run entry
    // Null stands for not shown as well, since show must be true exactly when there is a key.
    Json want_key;
  };
  // The phase starts at the command's time of 900, and that is what a take's time is held against:
  // 901 hides the programme, 900 does not.
  Json to_b = Json::array({cmd(1, "go", "b", 900)});
  // A take without a show id counts as null, so it differs from show-1 but matches a run whose
  // show_id is null. The library's own comparison calls 5 and 5.0 equal, whereas the step must
  // tell them apart; a signed and an unsigned 5 must still match. Replacing the comparison with a
  // plain == would break the first of these.
  const Case cases[] = {
      {"nothing started", Json::array(), {}, {}, nullptr},
      {"the programme shows", to_b, {}, {}, "r:r1:p2:900::"},
      {"blank play kind", to_b, Json{{"play_kind", "blank"}}, {}, nullptr},
      {"another play kind", to_b, Json{{"play_kind", "story"}}, {}, "r:r1:p2:900::"},
      {"null play kind", to_b, Json{{"play_kind", nullptr}}, {}, "r:r1:p2:900::"},
      {"take for another show after the phase began", to_b,
       Json{{"takes", {{"st", {{"show_id", "show-2"}, {"at", 901}}}}}}, {}, nullptr},
      {"take for another show at the phase start", to_b,
       Json{{"takes", {{"st", {{"show_id", "show-2"}, {"at", 900}}}}}}, {}, "r:r1:p2:900::"},
      {"take for another show without a time", to_b, Json{{"takes", {{"st", {{"show_id", "show-2"}}}}}}, {},
       "r:r1:p2:900::"},
      {"take for the same show", to_b, Json{{"takes", {{"st", {{"show_id", "show-1"}, {"at", kMax}}}}}}, {},
       "r:r1:p2:900::"},
      {"take for another stage", to_b, Json{{"takes", {{"zz", {{"show_id", "show-2"}, {"at", kMax}}}}}}, {},
       "r:r1:p2:900::"},
      {"take that is no object", to_b, Json{{"takes", {{"st", "show-2"}}}}, {}, "r:r1:p2:900::"},
      {"take without a show, run without one", to_b, Json{{"takes", {{"st", {{"at", kMax}}}}}},
       Json{{"show_id", nullptr}}, "r:r1:p2:900::"},
      {"take without a show", to_b, Json{{"takes", {{"st", {{"at", kMax}}}}}}, {}, nullptr},
      {"show ids 5 and 5.0 differ", to_b, Json{{"takes", {{"st", {{"show_id", 5.0}, {"at", kMax}}}}}},
       Json{{"show_id", 5}}, nullptr},
      {"show ids 5 and 5 match", to_b, Json{{"takes", {{"st", {{"show_id", 5}, {"at", kMax}}}}}},
       Json{{"show_id", 5u}}, "r:r1:p2:900::"},
      {"programme missing from the run's list", to_b, {}, Json{{"programs", Json::array({Json{{"key", "p1"}}})}},
       nullptr},
      {"programmes that are no list", to_b, {}, Json{{"programs", Json{{"key", "p2"}}}}, nullptr},
      {"another stage's programme", to_b, Json{{"stage_id", "other"}}, {}, "r:r1:p9:900::"},
      {"a stage without a programme", to_b, Json{{"stage_id", "none"}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    // At 1000 step b's own trigger is due too, but b has stood since 900 and the key keeps that
    // start.
    Json in = step_input(nullptr, push(c.commands), 1000, c.extra);
    // Values are replaced whole at the top level of the run entry, not merged. A case without
    // changes holds null, which has no elements, so the loop does nothing.
    for (auto it = c.run_changes.begin(); it != c.run_changes.end(); ++it) in["run"][it.key()] = *it;
    Json a = step_ok(in);
    EXPECT_EQ(a["view_key"], c.want_key) << c.name;
    EXPECT_EQ(a["show"].get<bool>(), !c.want_key.is_null()) << c.name;
  }
}

// A talk with two parts of 1000 ms lets the last two places of the key fill up. The start in the
// key is that of the current part, so a new part gives a new key.
TEST(RunStep, ViewKeyCarriesHoldAndPart) {
  Json run = Json::parse(R"({"order": {"id": "r1", "steps": [{"id": "t", "kind": "talk", "trigger": ["manual"],
      "program": {"st": "p7"}, "parts": [{"ms": 1000}, {"ms": 1000}]}]},
      "programs": [{"key": "p7"}]})");
  struct Case {
    Json commands;
    std::int64_t now;
    const char* key;
  };
  // Started at 900, the talk is in part 0 until 1900, when part 1 begins with 1900 as its start. A
  // hold at 950 stops that: even at 5000 the key still has part 0 and start 900. Negative times
  // are written with their sign, and the smallest time must pass through without overflowing.
  const Case cases[] = {
      {Json::array({cmd(1, "go", nullptr, 900)}), 900, "r:r1:p7:900::0"},
      {Json::array({cmd(1, "go", nullptr, 900)}), 1900, "r:r1:p7:1900::1"},
      {Json::array({cmd(1, "go", nullptr, 900), cmd(2, "hold", nullptr, 950)}), 5000, "r:r1:p7:900:950:0"},
      {Json::array({cmd(1, "go", nullptr, -900), cmd(2, "hold", nullptr, -50)}), -10, "r:r1:p7:-900:-50:0"},
      {Json::array({cmd(1, "go", nullptr, kMin)}), kMin, "r:r1:p7:-9223372036854775808::0"},
  };
  for (const auto& c : cases) {
    Json in{{"run", run}, {"saved", nullptr}, {"push", push(c.commands)}, {"now", c.now}, {"stage_id", "st"}};
    Json a = step_ok(in);
    EXPECT_EQ(a["view_key"], c.key) << c.now;
  }
  // An order without an id, a push without one.
  Json anonymous = run;
  // A missing order id counts as the empty text, so a push with an empty id matches it and the
  // id's place in the key stays empty. The input has no saved field either, which works like null.
  anonymous["order"].erase("id");
  Json in{{"run", anonymous}, {"push", {{"id", ""}, {"commands", Json::array({cmd(1, "go", nullptr, 5)})}}},
          {"now", 5}, {"stage_id", "st"}};
  EXPECT_EQ(step_ok(in)["view_key"], "r::p7:5::0");
}

TEST(RunStep, TimeIsHandedOverUnchanged) {
  // A saved run from the future stays as it is: no time is compared with now.
  Json first = step_ok(step_input(nullptr, push(Json::array({cmd(1, "go", "c", 5000)})), 5000));
  for (std::int64_t now : {kMin, std::int64_t{0}, kMax}) {
    // The same push goes along again, but its seq 1 is already counted in saved.done, so the check
    // is on the saved run alone. Two of the three times lie before its start at 5000.
    Json a = step_ok(step_input(first["saved"], push(Json::array({cmd(1, "go", "c", 5000)})), now));
    EXPECT_EQ(a["out"]["step_id"], "c") << now;
    EXPECT_EQ(a["out"]["since"], 5000) << now;
  }
  // The command is applied although its time is as far after now as can be. A seq at the top of
  // the range is stored as it is, with nothing added that could overflow.
  Json extremes = step_ok(step_input(nullptr, push(Json::array({cmd(kMax, "go", nullptr, kMax)})), kMin,
                                     Json{{"generated_at", kMin}}));
  EXPECT_EQ(extremes["out"]["since"], kMax);
  EXPECT_EQ(extremes["saved"]["done"], kMax);
}

// Callers can meet two prefixes. Faults in the input's own fields are reported under
// run_order.step, while an order or a saved state that does not read comes back under
// run_order.view.
TEST(RunStep, Failures) {
  // In the array form the length named is the position of the first required element that is
  // missing. One element gives 4, because saved, push and generated_at may be absent and now sits
  // at position 4; five elements give 5, for stage_id. A null generated_at is refused although the
  // field may be left out. A saved state of 5 under the right id is an error, unlike a saved run
  // with a wrong done, which is quietly dropped.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"now", 1}, {"stage_id", "st"}}, "run_order.step: invalid input: missing field `run`"},
      {Json{{"run", run_entry()}, {"stage_id", "st"}}, "run_order.step: invalid input: missing field `now`"},
      {Json{{"run", run_entry()}, {"now", 1}}, "run_order.step: invalid input: missing field `stage_id`"},
      {Json{{"run", run_entry()}, {"now", nullptr}, {"stage_id", "st"}},
       "run_order.step: invalid input: invalid type: null, expected a number"},
      {Json{{"run", run_entry()}, {"now", "1"}, {"stage_id", "st"}},
       "run_order.step: invalid input: invalid type: string \"1\", expected a number"},
      {Json{{"run", run_entry()}, {"now", 1}, {"stage_id", 5}},
       "run_order.step: invalid input: invalid type: integer `5`, expected a string"},
      {Json{{"run", run_entry()}, {"now", 1}, {"stage_id", "st"}, {"play_kind", 5}},
       "run_order.step: invalid input: invalid type: integer `5`, expected a string"},
      {Json{{"run", run_entry()}, {"now", 1}, {"stage_id", "st"}, {"generated_at", nullptr}},
       "run_order.step: invalid input: invalid type: null, expected a number"},
      {Json::array({run_entry()}), "run_order.step: invalid input: invalid length 4, expected struct StepInput with 8 elements"},
      {Json::array({run_entry(), nullptr, nullptr, 0, 5}),
       "run_order.step: invalid input: invalid length 5, expected struct StepInput with 8 elements"},
      {Json::array({run_entry(), nullptr, nullptr, 0, 5, "st", nullptr, nullptr, 1}),
       "run_order.step: invalid input: invalid length 9, expected fewer elements in array"},
      {Json(7), "run_order.step: invalid input: invalid type: integer `7`, expected struct StepInput"},
      {Json{{"run", {{"programs", Json::array()}}}, {"now", 1}, {"stage_id", "st"}},
       "run_order.view: invalid input: invalid type: null, expected struct RunOrder"},
      {Json{{"run", nullptr}, {"now", 1}, {"stage_id", "st"}},
       "run_order.view: invalid input: invalid type: null, expected struct RunOrder"},
      {Json{{"run", {{"order", {{"id", "r1"}, {"steps", 5}}}}}, {"now", 1}, {"stage_id", "st"},
            {"push", push(Json::array({cmd(1, "go", nullptr, 1)}))}},
       "run_order.view: invalid input: invalid type: integer `5`, expected a sequence"},
      {Json{{"run", run_entry()}, {"saved", {{"id", "r1"}, {"state", 5}}}, {"now", 1}, {"stage_id", "st"}},
       "run_order.view: invalid input: invalid type: integer `5`, expected struct State"},
  };
  for (const auto& [input, text] : cases) {
    auto r = call_op("run_order.step", input);
    // This ends the test at the first input that is accepted, so error() is read only from a
    // failed result.
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), text) << input;
  }
}

// The input may come as a list whose positions stand for the fields, and both forms must give the
// same answer down to the saved run.
TEST(RunStep, ArrayFormEqualsObjectForm) {
  Json commands = Json::array({cmd(1, "go", "b", 100), cmd(2, "hold", nullptr, 150)});
  Json object{{"run", run_entry()}, {"saved", nullptr}, {"push", push(commands, Json{{"late_at", 10}, {"late_min", 1}})},
              {"generated_at", 5}, {"now", 200}, {"stage_id", "st"}, {"takes", nullptr}, {"play_kind", "story"}};
  // The order of the elements is fixed: run, saved, push, generated_at, now, stage_id, takes,
  // play_kind. A field put in between would shift the later ones for callers that send lists.
  Json array = Json::array({object["run"], object["saved"], object["push"], object["generated_at"], object["now"],
                            object["stage_id"], object["takes"], object["play_kind"]});
  Json a = step_ok(object);
  EXPECT_EQ(a, step_ok(array));
  EXPECT_EQ(a["view_key"], "r:r1:p2:100:150:");
  // Later elements may be left out of the array.
  Json shorter = Json::array({object["run"], object["saved"], object["push"], object["generated_at"], object["now"],
                              object["stage_id"]});
  // Without its last two elements the list gives the same answer, so a missing play_kind acts here
  // like "story" and a missing takes like null.
  EXPECT_EQ(step_ok(shorter), a);
}

}  // namespace
}  // namespace core_wasm
