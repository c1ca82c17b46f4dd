// The run of a running order moving through time, operator commands on it,
// and the look ahead the screen uses.
#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/lib.hpp"
#include "core_wasm/run_order/run_order.hpp"
#include "support/core.hpp"

namespace core_wasm::run_order {
namespace {

// The two ends of the time range, used to show that sums stop at the limits instead of wrapping
// around.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Json ok(std::string_view op, const Json& input) { return test::call_ok(op, input); }

// A null state stands for a fresh run and a null late_min for no shift. Lateness is in minutes
// while the other times are in milliseconds, so 0.5 moves a trigger by 30000.
Json view_at(const Json& order, const Json& state, const Json& late, std::int64_t now) {
  return ok("run_order.view", Json{{"run_order", order}, {"state", state}, {"late_min", late}, {"now", now}});
}

// The view keys a case checks, next to each other.
Json position(const Json& v) {
  return Json{{"phase", v["phase"]},   {"step_id", v["step_id"]},
              {"part", v["part"]},     {"since", v["since"]},
              {"next", v["next_change_at"]}, {"ends", v["phase_ends_at"]}};
}

// A manual trigger has no time, so nothing but a command enters this step.
const char* kManual = R"({"id": "r", "steps": [{"id": "a", "kind": "story", "trigger": ["manual"]}]})";
// The two triggers are written in the two accepted forms, an array and an object, and must be read
// alike.
const char* kTwoStories = R"({"id": "r", "steps": [
    {"id": "a", "kind": "story", "trigger": ["at", 1000], "program": {"main": "A"}},
    {"id": "b", "kind": "story", "trigger": {"type": "at", "at": 2000}, "program": {"main": "B"}}]})";
// Fires 3000 ms ahead of 10000, that is at 7000.
const char* kBefore = R"({"steps": [{"id": "a", "kind": "story", "trigger": ["before", 10000, 3000]}]})";
// The first part moves on by itself at 1000. The second waits for the operator, so it still
// reports an end at 3000 but has no next change and stays on after that.
const char* kTalk = R"({"steps": [{"id": "t", "kind": "talk", "trigger": ["at", 0],
    "parts": [{"ms": 1000}, {"ms": 2000, "advance": "operator", "label": "Q and A"}]}]})";
// Phases of length 0 are passed over, so neither the intro nor the outro is seen at any time.
const char* kZeroSpans = R"({"steps": [{"id": "t", "kind": "talk", "trigger": ["at", 0],
    "intro": {"ms": 0}, "parts": [{"ms": 500}], "outro": {"ms": 0}}]})";
// The ending is set off by the next step's trigger: it runs from 10000 to 15000 and b starts at
// 15000, not at its own trigger time.
const char* kEnding = R"({"steps": [
    {"id": "a", "kind": "story", "trigger": ["at", 0], "ending": {"ms": 5000}},
    {"id": "b", "kind": "story", "trigger": ["at", 10000]}]})";
// Without parts there is nothing to time after the intro, so the talk waits in the part phase with
// a null part number.
const char* kNoParts = R"({"steps": [{"id": "t", "kind": "talk", "trigger": ["at", 0], "intro": {"ms": 1000}}]})";
// The second trigger would lie at the largest time plus 5, because a negative lead points forward.
// It has to stay at the largest time.
const char* kFarFuture = R"({"steps": [
    {"id": "a", "kind": "story", "trigger": ["at", 9223372036854775807]},
    {"id": "b", "kind": "story", "trigger": ["before", 9223372036854775807, -5]}]})";
// Subtracting the largest lead from the smallest time would wrap around. With lateness applied,
// the cases below expect both triggers at 0.
const char* kFarPast = R"({"steps": [
    {"id": "a", "kind": "story", "trigger": ["at", -9223372036854775808]},
    {"id": "b", "kind": "story", "trigger": ["before", -9223372036854775808, 9223372036854775807]}]})";

TEST(RunOrderMachine, MovesThroughTimeOnItsOwn) {
  struct Case {
    const char* name;
    const char* order;
    // Fractions of a minute are allowed and the result is cut to whole milliseconds: 0.0000001
    // minutes is 0.006 ms and shifts nothing.
    Json late;
    std::int64_t now;
    const char* want;  // phase, step_id, part, since, next change, phase end
  };
  // One call passes through each step that is due, and "since" is the time a phase was due, not
  // the time of the call: at 5000 the two stories give b since 2000. With lateness 0.5 the
  // triggers lie at 31000 and 32000, so at 5000 the run is still idle. With -0.5 they would fall
  // at -29000 and -28000, but a shifted trigger stops at 0, hence since 0.
  const Case cases[] = {
      {"manual first step, far past", kManual, nullptr, kMin,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": null, "ends": null})"},
      {"manual first step, far future", kManual, nullptr, kMax,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": null, "ends": null})"},
      {"two stories caught up", kTwoStories, nullptr, 5000,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 2000, "next": null, "ends": null})"},
      {"half a minute late: nothing yet", kTwoStories, 0.5, 5000,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": 31000, "ends": null})"},
      {"half a minute late: first step", kTwoStories, 0.5, 31500,
       R"({"phase": "story", "step_id": "a", "part": null, "since": 31000, "next": 32000, "ends": null})"},
      {"half a minute late: second step", kTwoStories, 0.5, 35000,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 32000, "next": null, "ends": null})"},
      {"half a minute early", kTwoStories, -0.5, 0,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 0, "next": null, "ends": null})"},
      {"lateness cut toward zero", kTwoStories, 0.0000001, 1000,
       R"({"phase": "story", "step_id": "a", "part": null, "since": 1000, "next": 2000, "ends": null})"},
      {"before trigger", kBefore, nullptr, 0,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": 7000, "ends": null})"},
      {"before trigger, a minute late", kBefore, 1, 0,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": 67000, "ends": null})"},
      {"before trigger fires", kBefore, nullptr, 7000,
       R"({"phase": "story", "step_id": "a", "part": null, "since": 7000, "next": null, "ends": null})"},
      {"auto part running", kTalk, nullptr, 999,
       R"({"phase": "part", "step_id": "t", "part": 0, "since": 0, "next": 1000, "ends": 1000})"},
      {"operator part waits", kTalk, nullptr, 1000,
       R"({"phase": "part", "step_id": "t", "part": 1, "since": 1000, "next": null, "ends": 3000})"},
      {"operator part waits for ever", kTalk, nullptr, kMax,
       R"({"phase": "part", "step_id": "t", "part": 1, "since": 1000, "next": null, "ends": 3000})"},
      {"zero intro skipped", kZeroSpans, nullptr, 0,
       R"({"phase": "part", "step_id": "t", "part": 0, "since": 0, "next": 500, "ends": 500})"},
      {"zero outro skipped", kZeroSpans, nullptr, 500,
       R"({"phase": "between", "step_id": "t", "part": null, "since": 500, "next": null, "ends": null})"},
      {"story before its ending", kEnding, nullptr, 9999,
       R"({"phase": "story", "step_id": "a", "part": null, "since": 0, "next": 10000, "ends": null})"},
      {"ending at the next trigger", kEnding, nullptr, 10000,
       R"({"phase": "ending", "step_id": "a", "part": null, "since": 10000, "next": 15000, "ends": 15000})"},
      {"next step after the ending", kEnding, nullptr, 15000,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 15000, "next": null, "ends": null})"},
      {"talk without parts: intro", kNoParts, nullptr, 999,
       R"({"phase": "intro", "step_id": "t", "part": null, "since": 0, "next": 1000, "ends": 1000})"},
      {"talk without parts waits in part", kNoParts, nullptr, kMax,
       R"({"phase": "part", "step_id": "t", "part": null, "since": 1000, "next": null, "ends": null})"},
      {"triggers at the largest time", kFarFuture, 1e300, kMax,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 9223372036854775807, "next": null, "ends": null})"},
      {"triggers at the largest time, not yet", kFarFuture, nullptr, kMax - 1,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": 9223372036854775807, "ends": null})"},
      {"triggers at the smallest time", kFarPast, -1e300, 0,
       R"({"phase": "story", "step_id": "b", "part": null, "since": 0, "next": null, "ends": null})"},
      {"triggers at the smallest time, far past", kFarPast, -1, kMin,
       R"({"phase": "idle", "step_id": null, "part": null, "since": null, "next": 0, "ends": null})"},
  };
  for (const auto& c : cases) {
    // The state is null, so each case begins with a fresh run and gets to its position in this
    // single call.
    Json v = view_at(Json::parse(c.order), nullptr, c.late, c.now);
    EXPECT_EQ(position(v), Json::parse(c.want)) << c.name;
  }
}

// Saved states: kept only for the same running order, fitted to it.
TEST(RunOrderMachine, LoadsSavedStates) {
  // Manual triggers keep time from moving the run, so what the view shows comes from loading the
  // state alone. The talk in the middle gives the part numbers something to be fitted to.
  const char* order = R"({"id": "r", "steps": [
      {"id": "a", "kind": "story", "trigger": ["manual"]},
      {"id": "b", "kind": "talk", "trigger": ["manual"], "parts": [{"ms": 100}, {"ms": 100}]},
      {"id": "c", "kind": "story", "trigger": ["manual"]}]})";
  struct Case {
    const char* name;
    // Fields may be left out: a state with no seq loads as 0, and one with no floor as null.
    const char* state;
    const char* want;  // phase, step_id, part, since, held, seq
  };
  // The step id decides and the saved index is a fallback. A step found under its id keeps its
  // phase wherever it now stands. If the id is gone, the run goes to "between" after the step
  // before the saved place: index 2 gives step 1, and 70 is first cut to the end and gives step 2.
  // Index 0, or no index, leaves nothing before it, so the run is idle. A part number past the end
  // becomes the last part, as 9 becomes 1.
  const Case cases[] = {
      {"another running order's state", R"({"run": "other", "seq": 9, "phase": "story", "step_id": "a", "index": 0})",
       R"({"phase": "idle", "step": null, "step_id": null, "part": 0, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
      {"a state without a run", R"({"seq": 9, "phase": "story", "step_id": "a"})",
       R"({"phase": "idle", "step": null, "step_id": null, "part": 0, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
      {"the step moved", R"({"run": "r", "seq": 3, "phase": "story", "step_id": "c", "index": 0, "floor": 4})",
       R"({"phase": "story", "step": 2, "step_id": "c", "part": 0, "held_at": null, "seq": 3, "run": "r", "floor": 4})"},
      {"part beyond the step's parts", R"({"run": "r", "phase": "part", "step_id": "b", "part": 9, "held_at": 7})",
       R"({"phase": "part", "step": 1, "step_id": "b", "part": 1, "held_at": 7, "seq": 0, "run": "r", "floor": null})"},
      {"removed step, saved at 2", R"({"run": "r", "phase": "story", "step_id": "x", "index": 2, "held_at": 5, "part": 4})",
       R"({"phase": "between", "step": 1, "step_id": "b", "part": 1, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
      {"removed step, saved past the end", R"({"run": "r", "phase": "story", "step_id": "x", "index": 70})",
       R"({"phase": "between", "step": 2, "step_id": "c", "part": 0, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
      {"removed step, saved at 0", R"({"run": "r", "phase": "story", "step_id": "x", "index": 0, "held_at": 5})",
       R"({"phase": "idle", "step": null, "step_id": null, "part": 0, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
      {"removed step, no index", R"({"run": "r", "phase": "story", "step_id": "x", "seq": 2})",
       R"({"phase": "idle", "step": null, "step_id": null, "part": 0, "held_at": null, "seq": 2, "run": "r", "floor": null})"},
      {"no step id", R"({"run": "r", "phase": "outro", "index": 1})",
       R"({"phase": "idle", "step": null, "step_id": null, "part": 0, "held_at": null, "seq": 0, "run": "r", "floor": null})"},
  };
  for (const auto& c : cases) {
    Json v = view_at(Json::parse(order), Json::parse(c.state), nullptr, 50);
    Json s = v["state"];
    // The part and seq come from the state to be saved, while phase, step and held_at come from
    // the view itself.
    Json got{{"phase", v["phase"]}, {"step", v["step"]}, {"step_id", v["step_id"]}, {"part", s["part"]},
             {"held_at", v["held_at"]}, {"seq", s["seq"]}, {"run", s["run"]}, {"floor", s["floor"]}};
    EXPECT_EQ(got, Json::parse(c.want)) << c.name;
  }
  // Both without an id: the saved state counts.
  Json v = view_at(Json::parse(R"({"steps": [{"id": "a", "kind": "story", "trigger": ["manual"]}]})"),
                   Json::parse(R"({"phase": "story", "step_id": "a", "since": 3})"), nullptr, 50);
  // Neither side has an id, and that counts as the same running order; had the state been dropped,
  // the manual step would leave the run idle.
  EXPECT_EQ(v["step_id"], "a");
  EXPECT_EQ(v["since"], 3);
}

TEST(RunOrderMachine, HoldsAndFloorsStopTime) {
  Json order = Json::parse(kTwoStories);
  // The hold lies before b's trigger at 2000, so the times below fall before the hold, just short
  // of the trigger and far beyond it.
  Json held = Json::parse(R"({"run": "r", "phase": "story", "step_id": "a", "since": 1000, "held_at": 1500})");
  for (std::int64_t now : {kMin, std::int64_t{1999}, std::int64_t{5000}, kMax}) {
    Json v = view_at(order, held, nullptr, now);
    EXPECT_EQ(v["step_id"], "a") << now;
    EXPECT_EQ(v["since"], 1000) << now;
    EXPECT_EQ(v["held_at"], 1500) << now;
    EXPECT_TRUE(v["next_change_at"].is_null()) << now;
  }
  struct Case {
    // The floor is compared with the shifted trigger time. With lateness 0.5, a's trigger lies at
    // 31000: a floor of 31000 stops it and 30999 lets it through.
    Json floor;
    Json late;
    Json next;
  };
  // A trigger at or before the floor (lateness included) never fires on its own.
  const Case cases[] = {
      {1000, nullptr, nullptr}, {999, nullptr, 1000}, {kMax, nullptr, nullptr},
      {31000, 0.5, nullptr},    {30999, 0.5, 31000}, {kMin, nullptr, 1000},
  };
  for (const auto& c : cases) {
    Json state{{"run", "r"}, {"floor", c.floor}};
    Json v = view_at(order, state, c.late, 0);
    EXPECT_EQ(v["next_change_at"], c.next) << c.floor << " " << c.late;
    if (c.next.is_null()) {
      // Even at the largest time the run stays idle. With a floor of 1000, b's trigger at 2000 is
      // above the floor, but b cannot start because a comes first and is blocked.
      EXPECT_EQ(view_at(order, state, c.late, kMax)["phase"], "idle");
    }
  }
}

TEST(RunOrderMachine, ViewListsWhatPlays) {
  // Programs are laid over each other key by key. The talk's own program is the base and the
  // current phase or part replaces or adds keys: at 10 the part changes "side" and adds "extra",
  // while "main" stays "talk". The gap between steps uses the order's "between" program alone, and
  // nothing of the talk shows through.
  const char* order = R"({"id": "r", "between": {"program": {"main": "gap"}}, "steps": [
      {"id": "t", "kind": "talk", "trigger": ["at", 0], "program": {"main": "talk", "side": "logo"},
       "intro": {"ms": 10, "program": {"main": "intro"}},
       "parts": [{"ms": 10, "label": "one", "program": {"side": "p1", "extra": "x"}}],
       "outro": {"ms": 10, "program": {"main": "outro"}}},
      {"id": "s", "kind": "story", "trigger": ["at", 100], "program": {"main": "story"},
       "ending": {"ms": 10, "program": {"main": "end"}}},
      {"id": "u", "kind": "story", "trigger": ["at", 200]}]})";
  // Before the first trigger the list is empty, although the order has a "between" program. At 200
  // the story's ending begins, so u, which has no program, enters at 210.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, R"({})"},
      {0, R"({"main": "intro", "side": "logo"})"},
      {10, R"({"extra": "x", "main": "talk", "side": "p1"})"},
      {20, R"({"main": "outro", "side": "logo"})"},
      {30, R"({"main": "gap"})"},
      {100, R"({"main": "story"})"},
      {200, R"({"main": "end"})"},
      {210, R"({})"},
  };
  for (auto [now, want] : cases) {
    Json v = view_at(Json::parse(order), nullptr, nullptr, now);
    EXPECT_EQ(v["programs"], Json::parse(want)) << now;
  }
  Json v = view_at(Json::parse(order), nullptr, nullptr, 10);
  EXPECT_EQ(v["part_label"], "one");
  EXPECT_EQ(v["step"], 0);
  // Every key of the view, in byte order.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing the full list makes an added, dropped or renamed key fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"held_at", "next_change_at", "part", "part_label", "phase",
                                            "phase_ends_at", "programs", "since", "state", "step", "step_id"}));
}

// Step number i is due at i * 10 ms and has two parts of the given length, so with 1 ms parts each
// talk is over before the next is due.
Json talk_order(int steps, int parts_ms) {
  Json list = Json::array();
  for (int i = 0; i < steps; ++i)
    list.push_back(Json{{"id", "t" + std::to_string(i)},
                        {"kind", "talk"},
                        {"trigger", Json::array({"at", i * 10})},
                        {"parts", Json::array({Json{{"ms", parts_ms}}, Json{{"ms", parts_ms}}})}});
  return Json{{"id", "r"}, {"steps", list}};
}

TEST(RunOrderMachine, KeepsTheLastFiftyTalks) {
  Json v = view_at(talk_order(51, 1), nullptr, nullptr, 100000);
  const Json& talks = v["state"]["talks"];
  // Of 51 talks the oldest, t0, is dropped. The last goes live at 50 * 10 = 500 and finishes two
  // parts of 1 ms later, at 502; t1 finishes at 12.
  ASSERT_EQ(talks.size(), 50u);
  EXPECT_EQ(talks.front()["step_id"], "t1");
  EXPECT_EQ(talks.back()["step_id"], "t50");
  EXPECT_EQ(talks.back()["live_at"], 500);
  EXPECT_EQ(talks.back()["finished_at"], 502);
  EXPECT_EQ(talks.front()["finished_at"], 12);
}

// A running order whose triggers have all passed is caught up in one call,
// however many steps it has; extreme times neither overflow nor spin.
TEST(RunOrderMachine, CatchesUpInOneBoundedCall) {
  // With parts of length 0 each talk ends the moment it starts, so the last one is over at its
  // trigger, 2999 * 10 = 29990.
  Json order = talk_order(3000, 0);
  Json v = view_at(order, nullptr, nullptr, kMax);
  EXPECT_EQ(v["phase"], "between");
  EXPECT_EQ(v["step_id"], "t2999");
  EXPECT_EQ(v["since"], 29990);
  EXPECT_TRUE(v["next_change_at"].is_null());

  RunOrder ro = reader::read<RunOrder>(order);
  Machine m(ro, std::nullopt, std::nullopt);
  // The bound grows with the steps and their parts. Here it is 1 + 3000 * 7 = 21001 passes, so a
  // call on this order has a fixed limit however far the clock has run.
  EXPECT_EQ(m.max_passes(), 1u + 3000u * (2 + 5));

  // A part that began at the largest time ends there; a negative length
  // counts as none; nothing wraps around.
  const char* talk = R"({"steps": [{"id": "t", "kind": "talk", "trigger": ["manual"],
      "parts": [{"ms": 9223372036854775807}, {"ms": -5}]}]})";
  // The part begins at the largest time, so adding its length must stop there. The clock is one
  // millisecond earlier, which leaves the part running and its end still ahead.
  Json top = view_at(Json::parse(talk), Json::parse(R"({"phase": "part", "step_id": "t", "since": 9223372036854775807})"),
                     nullptr, kMax - 1);
  EXPECT_EQ(Json::array({top["phase"], top["part"], top["phase_ends_at"], top["next_change_at"]}),
            Json::array({"part", 0, kMax, kMax}));
  // One millisecond later both parts are over: the first ends at kMax and the second takes no
  // time, so the run reaches "between" in the same call.
  Json all = view_at(Json::parse(talk), top["state"], nullptr, kMax);
  EXPECT_EQ(Json::array({all["phase"], all["since"], all["next_change_at"]}), Json::array({"between", kMax, nullptr}));

  // The smallest time plus the largest length is -1, which fits without being cut. The part is
  // therefore still on at -2 and over at -1.
  Json low = Json::parse(R"({"phase": "part", "step_id": "t", "since": -9223372036854775808})");
  Json bottom = view_at(Json::parse(talk), low, nullptr, -2);
  EXPECT_EQ(Json::array({bottom["phase"], bottom["part"], bottom["phase_ends_at"]}), Json::array({"part", 0, -1}));
  Json after = view_at(Json::parse(talk), low, nullptr, -1);
  EXPECT_EQ(Json::array({after["phase"], after["since"]}), Json::array({"between", -1}));
}

// ---------------------------------------------------------------- commands

const char* kShow = R"({"id": "show", "between": {"program": {"main": "gap"}}, "steps": [
    {"id": "s1", "kind": "story", "trigger": ["at", 1000], "program": {"main": "story-1"},
     "ending": {"ms": 5000, "program": {"main": "end-1"}}},
    {"id": "t1", "kind": "talk", "trigger": ["manual"], "program": {"main": "talk"},
     "intro": {"ms": 1000, "program": {"main": "intro"}},
     "parts": [{"label": "one", "ms": 2000}, {"label": "two", "ms": 3000, "advance": "operator"}],
     "outro": {"ms": 3000, "program": {"main": "outro"}}},
    {"id": "s2", "kind": "story", "trigger": ["manual"], "program": {"main": "story-2"}}]})";

// "go@100", "back:s2@500": an action, the step it names, and its time.
Json command(std::int64_t seq, const std::string& text) {
  // A text without '@' fails in std::stoll: find gives npos, npos + 1 is 0, and the action word
  // itself is then read as a number. A negative time such as "go@-5" is accepted.
  auto at = text.find('@');
  std::string head = text.substr(0, at);
  auto colon = head.find(':');
  // Without a colon the step is null, and the substr below takes the whole head as the action.
  Json step = colon == std::string::npos ? Json(nullptr) : Json(head.substr(colon + 1));
  return Json{{"seq", seq}, {"action", head.substr(0, colon)}, {"step", step},
              {"at", std::stoll(text.substr(at + 1))}};
}

Json apply_cmd(const Json& order, const Json& state, const Json& cmd) {
  return ok("run_order.apply", Json{{"run_order", order}, {"state", state}, {"command", cmd}});
}

// The setup commands from a fresh run, then the one under test.
Json run_commands(const Json& order, const std::vector<const char*>& setup, const char* last) {
  // Commands are numbered from 1 and each gets the state left by the one before. The setup
  // commands must all take effect, as the tests count on the numbers that follow from them.
  Json state = nullptr;
  std::int64_t seq = 0;
  for (const char* c : setup) {
    Json a = apply_cmd(order, state, command(++seq, c));
    EXPECT_TRUE(a["applied"].get<bool>()) << c;
    state = a["state"];
  }
  return apply_cmd(order, state, command(++seq, last));
}

// A plain go during s1 starts its ending and notes t1 in "then". Going to the same pending step
// again changes nothing but counts as applied, while naming another step cuts the ending short. An
// unknown step is refused.
TEST(RunOrderApply, Commands) {
  struct Case {
    // May be empty; the command under test then meets a fresh, idle run.
    std::vector<const char*> setup;
    // A step named with next_part, finish or hold must be the current one, or the command is
    // refused. With go and back it names where to go. A plain back restarts s1 from its ending and
    // t1 from the gap after it, but goes from t1's part to s1.
    const char* command;
    // The floor is set by each back that is applied, and by a go to an earlier step: go:s1 from s2
    // at 300 leaves floor 300, while go:s1 during s1's own ending leaves none.
    const char* want;  // applied, phase, step_id, part, since, floor, then
  };
  // Under go@100, go@200 the show runs: s1's ending 200-5200, t1's intro
  // 5200-6200, part one 6200-8200, then part two (operator) until moved on.
  const Case cases[] = {
      {{}, "go@100", R"([true, "story", "s1", null, 100, null, null])"},
      {{"go@100"}, "go@200", R"([true, "ending", "s1", null, 200, null, "t1"])"},
      {{"go@100", "go@200"}, "go@300", R"([true, "ending", "s1", null, 200, null, "t1"])"},
      {{"go@100", "go@200"}, "go:t1@300", R"([true, "ending", "s1", null, 200, null, "t1"])"},
      {{"go@100", "go@200"}, "go:s2@300", R"([true, "story", "s2", null, 300, null, null])"},
      {{"go@100", "go@200"}, "go:s1@300", R"([true, "story", "s1", null, 300, null, null])"},
      {{"go@100"}, "go:s2@200", R"([true, "ending", "s1", null, 200, null, "s2"])"},
      {{"go:s2@100"}, "go:s1@300", R"([true, "story", "s1", null, 300, 300, null])"},
      {{"go@100", "go@200"}, "go:s1@7000", R"([true, "story", "s1", null, 7000, 7000, null])"},
      {{"go@100", "go@200"}, "go:zz@7000", R"([false, "part", "t1", 0, 6200, null, null])"},
      {{"go:s2@100"}, "go@500", R"([false, "story", "s2", null, 100, null, null])"},
      {{"go:s2@100", "finish@200"}, "go@500", R"([false, "between", "s2", null, 200, null, null])"},
      {{"go:s2@100"}, "go:s2@500", R"([true, "story", "s2", null, 100, null, null])"},
      {{"go:s2@100", "finish@200"}, "go:s2@500", R"([true, "story", "s2", null, 500, null, null])"},
      {{"go:s2@100", "finish@200"}, "go:s1@500", R"([true, "story", "s1", null, 500, 500, null])"},
      {{"go@100"}, "back@500", R"([true, "idle", null, null, null, 500, null])"},
      {{}, "back@500", R"([true, "idle", null, null, null, 500, null])"},
      {{"go@100", "go@200"}, "back@300", R"([true, "story", "s1", null, 300, 300, null])"},
      {{"go@100", "go@200"}, "back@7000", R"([true, "story", "s1", null, 7000, 7000, null])"},
      {{"go@100", "go@200"}, "back:s2@7000", R"([true, "story", "s2", null, 7000, 7000, null])"},
      {{"go@100", "go@200", "finish@7000", "finish@8000"}, "back@9000",
       R"([true, "intro", "t1", null, 9000, 9000, null])"},
      {{"go@100", "go@200"}, "next_part@7000", R"([true, "part", "t1", 1, 7000, null, null])"},
      {{"go@100", "go@200"}, "next_part@9000", R"([false, "part", "t1", 1, 8200, null, null])"},
      {{"go@100", "go@200"}, "next_part:s1@7000", R"([false, "part", "t1", 0, 6200, null, null])"},
      {{"go@100", "go@200"}, "next_part:t1@7000", R"([true, "part", "t1", 1, 7000, null, null])"},
      {{"go@100", "go@200"}, "next_part@5500", R"([false, "intro", "t1", null, 5200, null, null])"},
      {{"go@100", "go@200"}, "finish@7000", R"([true, "outro", "t1", null, 7000, null, null])"},
      {{"go@100", "go@200"}, "finish@5500", R"([true, "outro", "t1", null, 5500, null, null])"},
      {{"go@100", "go@200", "finish@7000"}, "finish@8000", R"([true, "between", "t1", null, 8000, null, null])"},
      {{"go@100", "go@200", "finish@7000"}, "finish@20000", R"([false, "between", "t1", null, 10000, null, null])"},
      {{"go@100", "go@200", "finish@7000", "finish@8000"}, "finish@9000",
       R"([false, "between", "t1", null, 8000, null, null])"},
      {{"go@100"}, "finish@500", R"([true, "ending", "s1", null, 500, null, null])"},
      {{"go@100"}, "finish:t1@500", R"([false, "story", "s1", null, 100, null, null])"},
      {{"go@100", "go@200"}, "finish@300", R"([false, "ending", "s1", null, 200, null, "t1"])"},
      {{"go:s2@100"}, "finish@500", R"([true, "between", "s2", null, 500, null, null])"},
      {{}, "finish@500", R"([false, "idle", null, null, null, null, null])"},
      {{}, "hold@500", R"([false, "idle", null, null, null, null, null])"},
      {{}, "next_part@500", R"([false, "idle", null, null, null, null, null])"},
      {{"go@100"}, "hold:t1@500", R"([false, "story", "s1", null, 100, null, null])"},
      {{}, "go@100", R"([true, "story", "s1", null, 100, null, null])"},
  };
  Json order = Json::parse(kShow);
  for (const auto& c : cases) {
    // A refused command still brings the run up to its time. After go@100 and go@200, the refused
    // go:zz@7000 shows part 0 since 6200, although the saved state was in s1's ending.
    Json a = run_commands(order, c.setup, c.command);
    Json got = Json::array({a["applied"], a["phase"], a["step_id"], a["part"], a["since"], a["state"]["floor"],
                            a["state"]["then"]});
    std::string name;
    for (const char* s : c.setup) name += std::string(s) + " ";
    EXPECT_EQ(got, Json::parse(c.want)) << name << "+ " << c.command;
    // seq follows the last command that took effect.
    std::int64_t last = static_cast<std::int64_t>(c.setup.size()) + (a["applied"].get<bool>() ? 1 : 0);
    // After two setup commands a third that is applied gives 3, and a refused one leaves 2, so a
    // refused command does not use up its number.
    EXPECT_EQ(a["state"]["seq"], last) << name << "+ " << c.command;
  }
}

TEST(RunOrderApply, ACommandTakesEffectOnce) {
  Json order = Json::parse(kShow);
  Json first = apply_cmd(order, nullptr, command(1, "go@100"));
  // The time differs but the number is the same, and the number alone decides whether a command is
  // stale.
  Json again = apply_cmd(order, first["state"], command(1, "go@900"));
  EXPECT_TRUE(first["applied"].get<bool>());
  EXPECT_FALSE(again["applied"].get<bool>());
  // A stale command answers the loaded state as it was, not advanced.
  EXPECT_EQ(again["state"], first["state"]);
  EXPECT_EQ(position(again), position(first));

  // Without a saved state, a command numbered 0 or below is stale.
  for (std::int64_t seq : {std::int64_t{0}, std::int64_t{-1}, kMin}) {
    // A fresh run starts at seq 0 and a command needs a higher number, so 1 is the first that can
    // take effect.
    Json a = apply_cmd(order, nullptr, command(seq, "go@100"));
    EXPECT_FALSE(a["applied"].get<bool>()) << seq;
    EXPECT_EQ(a["phase"], "idle") << seq;
  }
  // A command at the largest time on a run at the smallest.
  Json far = apply_cmd(order, nullptr, command(kMax, "go@9223372036854775807"));
  EXPECT_TRUE(far["applied"].get<bool>());
  EXPECT_EQ(far["state"]["seq"], kMax);
}

TEST(RunOrderApply, BackSetsAFloorUnderPassedTriggers) {
  Json order = Json::parse(kShow);
  // Plain back from the first step has no earlier step to enter, so the run becomes idle and the
  // floor is the time of the command.
  Json a = run_commands(order, {"go@100"}, "back@2000");
  EXPECT_EQ(a["phase"], "idle");
  EXPECT_EQ(a["state"]["floor"], 2000);
  // s1's trigger at 1000 lies before the floor: the run stays idle.
  Json later = view_at(order, a["state"], nullptr, 100000);
  EXPECT_EQ(later["phase"], "idle");
  EXPECT_TRUE(later["next_change_at"].is_null());
  // Without the back, the same trigger has fired by then.
  EXPECT_EQ(view_at(order, nullptr, nullptr, 100000)["step_id"], "s1");
}

TEST(RunOrderApply, BackRestartsATalkWithAFreshEntry) {
  Json order = Json::parse(kShow);
  // The talk is finished at 7000 and its outro is cut short at 8000, so back finds the run after
  // t1 and starts that same talk again.
  Json a = run_commands(order, {"go@100", "go@200", "finish@7000", "finish@8000"}, "back@9000");
  const Json& talks = a["state"]["talks"];
  // Restarting replaces the talk's old entry, so there is still one, with a new live time and no
  // finish.
  ASSERT_EQ(talks.size(), 1u);
  EXPECT_EQ(talks[0], Json::parse(R"({"finished_at": null, "live_at": 9000, "step_id": "t1"})"));
  Json before = run_commands(order, {"go@100", "go@200", "finish@7000"}, "finish@8000");
  // The talk went live at 5200, when s1's ending of 5000 ms from 200 was over. It finished when
  // the outro began at 7000, not when the outro was left at 8000.
  EXPECT_EQ(before["state"]["talks"][0], Json::parse(R"({"finished_at": 7000, "live_at": 5200, "step_id": "t1"})"));
}

TEST(RunOrderApply, HoldKeepsTheTimeLeft) {
  Json order = Json::parse(R"({"id": "r", "steps": [{"id": "t", "kind": "talk", "trigger": ["at", 0],
      "parts": [{"ms": 20000}, {"ms": 1}]}]})");
  // The part runs from 0 to 20000, so a hold at 10000 leaves 10000 ms to play.
  Json held = apply_cmd(order, nullptr, command(1, "hold@10000"));
  EXPECT_TRUE(held["applied"].get<bool>());
  EXPECT_EQ(held["held_at"], 10000);
  EXPECT_TRUE(held["next_change_at"].is_null());
  EXPECT_EQ(view_at(order, held["state"], nullptr, 100000)["part"], 0);
  // The same action releases a held run. The pause of 15000 ms is added to the start, which moves
  // from 0 to 15000, and the end becomes 35000: the 10000 ms that were left, counted from 25000.
  Json released = apply_cmd(order, held["state"], command(2, "hold:t@25000"));
  EXPECT_TRUE(released["applied"].get<bool>());
  EXPECT_TRUE(released["held_at"].is_null());
  EXPECT_EQ(released["since"], 15000);
  EXPECT_EQ(released["phase_ends_at"], 35000);
  EXPECT_EQ(released["next_change_at"], 35000);

  // A release before the hold moves nothing back; extremes saturate.
  const std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> cases[] = {
      {0, 10000, 5000, 0},
      {kMax - 5, kMin, kMax, kMax},
      {kMin, kMax, kMin, kMin},
      {-100, kMin, kMax, kMax},
  };
  for (auto [since, held_at, at, want] : cases) {
    // The state has no seq and so loads as 0, which lets command 1 through.
    Json state{{"run", "r"}, {"phase", "part"}, {"step_id", "t"}, {"since", since}, {"held_at", held_at}};
    Json r = apply_cmd(order, state, Json{{"seq", 1}, {"action", "hold"}, {"at", at}});
    EXPECT_TRUE(r["applied"].get<bool>());
    EXPECT_EQ(r["state"]["since"], want) << since << " " << held_at << " " << at;
  }
}

TEST(RunOrderApply, GoEntersAManualFirstStep) {
  Json order = Json::parse(kManual);
  // No clock time would start this step. The command's own time becomes the start, even when it is
  // negative.
  Json a = apply_cmd(order, nullptr, command(1, "go@-5"));
  EXPECT_TRUE(a["applied"].get<bool>());
  EXPECT_EQ(a["step_id"], "a");
  EXPECT_EQ(a["since"], -5);
}

// ---------------------------------------------------------------- look ahead

TEST(RunOrderLookAhead, MakesOneMoveWhateverHoldsIt) {
  Json order = Json::parse(kShow);
  Json in_part_two = run_commands(order, {"go@100", "go@200"}, "next_part@7000");
  // Three commands have been used to get here, so the hold must be number 4; a lower number would
  // be stale and leave the run unheld.
  Json held = apply_cmd(order, in_part_two["state"], command(4, "hold@7500"));
  ASSERT_EQ(held["held_at"], 7500);
  struct Case {
    const char* name;
    Json state;
    // The run is first brought up to this time, and the look ahead starts from there. In the intro
    // case the saved state is still s1's ending, but by 5500 t1's intro has begun, so the next
    // move is to part 0.
    std::int64_t now;
    const char* want;  // phase, step_id, part, since
  };
  // The phase reached begins at the look-ahead time, so the fresh run's first step starts at
  // 86400000 and not at its trigger, 1000. The last step has no ending and nothing after it, so it
  // is returned unchanged with its old start, 100.
  const Case cases[] = {
      {"fresh run: first step (its trigger ignored)", nullptr, 0, R"(["story", "s1", null, 86400000])"},
      {"story with an ending", run_commands(order, {}, "go@100")["state"], 100,
       R"(["ending", "s1", null, 86400100])"},
      {"ending: the pending step", run_commands(order, {"go@100"}, "go@200")["state"], 300,
       R"(["intro", "t1", null, 86400300])"},
      {"intro: its part", run_commands(order, {"go@100"}, "go@200")["state"], 5500,
       R"(["part", "t1", 0, 86405500])"},
      {"operator part: on anyway", in_part_two["state"], 7000, R"(["outro", "t1", null, 86407000])"},
      {"held: on anyway", held["state"], 7600, R"(["outro", "t1", null, 86407600])"},
      {"outro: between", run_commands(order, {"go@100", "go@200"}, "finish@7000")["state"], 7000,
       R"(["between", "t1", null, 86407000])"},
      {"last step: stays", run_commands(order, {}, "go:s2@100")["state"], 100, R"(["story", "s2", null, 100])"},
  };
  for (const auto& c : cases) {
    auto input = reader::read<ViewInput>(Json{{"run_order", order}, {"state", c.state}, {"now", c.now}});
    // The screen time is a full day later, yet the result is one move on and not the end of the
    // show: from the intro it is part 0, although the parts and their lengths would long have
    // passed.
    Json next = view_for_screen(std::move(input), c.now + 86400000);
    EXPECT_EQ(Json::array({next["phase"], next["step_id"], next["part"], next["since"]}), Json::parse(c.want))
        << c.name;
  }
}

}  // namespace
}  // namespace core_wasm::run_order
