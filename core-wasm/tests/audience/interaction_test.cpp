// Visitor interaction: the four states, their timeouts, blocking, hints and
// the refusal of screens that cannot take interaction.
#include <gtest/gtest.h>

#include "core_wasm/audience/interaction.hpp"
#include "helpers.hpp"

namespace core_wasm::audience_test {
namespace {

// Goes through ok, so a refused input fails the test at once; inputs meant to be refused use
// error_of instead.
Json step_once(const Json& input) { return ok("interaction.step", input); }

// Feeds events one after another, keeping the memory.
struct Screen {
  // Empty settings mean the defaults, which many of the expected numbers below rely on, such as
  // the 30 s idle time.
  Json settings = Json::object();
  // Sent with every event until the test changes it, so blocking is a condition of the screen and
  // not an event of its own.
  bool blocked = false;
  Json memory = nullptr;
  Json last;
  // Returns the screen itself so that events can be chained, as in s(kSeen, 0)(kTick, 60000). now
  // is an absolute time in milliseconds, and last holds only the answer to the final event of a
  // chain.
  Screen& operator()(const Json& input, double now) {
    last = step_once(Json{{"memory", memory}, {"input", input}, {"now", now}, {"settings", settings}, {"blocked", blocked}});
    memory = last["memory"];
    return *this;
  }
  // Needs a memory, so call it only after an event or after the test has set one.
  std::string state() const { return memory["state"]; }
};

const Json kTick = {{"kind", "tick"}};
const Json kSeen = {{"kind", "seen"}, {"present", true}};
const Json kGone = {{"kind", "seen"}, {"present", false}};
const Json kPointing = {{"kind", "pointing"}};
const Json kReset = {{"kind", "reset"}};
// Without an argument the event carries a null source, which the core treats as unnamed: it does
// not replace a source already known in the engaged or interactive state.
Json acted(Json source = nullptr) { return Json{{"kind", "acted"}, {"source", source}}; }

TEST(Interaction, FreshMemory) {
  Json r = step_once(Json{{"input", kTick}, {"now", 1000}});
  EXPECT_EQ(r["memory"]["state"], "passive");
  EXPECT_EQ(r["memory"]["since"], 1000);
  EXPECT_EQ(r["memory"]["last_input_at"], 0);
  EXPECT_EQ(r["memory"]["last_seen_at"], 0);
  EXPECT_EQ(r["memory"]["seen_since"], nullptr);
  EXPECT_EQ(r["memory"]["source"], nullptr);
  for (const char* key : {"changed", "effect", "hint", "ends_in"}) EXPECT_EQ(r[key], nullptr) << key;
  EXPECT_EQ(r["rejoin"], false);
  // A screen that is blocked from its first step starts out as blocked, so there is no earlier
  // state to change from and changed stays null.
  Json blocked = step_once(Json{{"input", kTick}, {"now", 1000}, {"blocked", true}});
  EXPECT_EQ(blocked["memory"]["state"], "blocked");
  EXPECT_EQ(blocked["changed"], nullptr);
}

TEST(Interaction, DefaultSettingsNeverEngageBySight) {
  Screen s;
  // Sight counts only with the presence setting, which is off by default, so a whole minute of
  // being seen does nothing. An action needs no such setting.
  s(kSeen, 0)(kTick, 60000);
  EXPECT_EQ(s.state(), "passive");
  s(acted(), 65000);
  EXPECT_EQ(s.state(), "interactive");
  EXPECT_EQ(s.last["effect"], "enter");
  EXPECT_EQ(s.last["changed"], "interactive");
  EXPECT_EQ(s.last["ends_in"], 30000);
  EXPECT_EQ(s.last["hint"], nullptr);
}

TEST(Interaction, EngagedAfterBeingSeenLongEnough) {
  Screen s;
  s.settings = {{"presence", true}, {"engage_after_s", 2}};
  s(kSeen, 0);
  EXPECT_EQ(s.state(), "passive");
  EXPECT_EQ(s.memory["seen_since"], 0);
  s(kTick, 1999);
  EXPECT_EQ(s.state(), "passive");
  s(kTick, 2000);
  EXPECT_EQ(s.state(), "engaged");
  EXPECT_EQ(s.last["changed"], "engaged");
  EXPECT_EQ(s.last["effect"], nullptr);
  // Engaging by sight sets the source to hand although nobody has acted. The hint still speaks of
  // touch, because its text follows the hand setting, which is off here.
  EXPECT_EQ(s.memory["source"], "hand");
  EXPECT_EQ(s.last["hint"], (Json{{"kind", "attract"}, {"text", "Berühren zum Entdecken|Touch to explore|Touchez pour découvrir"}}));
  // Seen the whole time: no timeout.
  s(kSeen, 500000)(kTick, 900000);
  EXPECT_EQ(s.state(), "engaged");
}

TEST(Interaction, EngagedEndsWhenNobodyIsSeen) {
  Screen s;
  // With 0 the sighting itself engages, without a further tick.
  s.settings = {{"presence", true}, {"engage_after_s", 0}};
  s(kSeen, 1000);
  EXPECT_EQ(s.state(), "engaged");
  // Engagement outlasts the visitor by 1500 ms, counted from the last sighting at 1000 and not
  // from the event that reports the absence: 2499 is 1499 ms later and keeps it, 2500 ends it.
  s(kGone, 2499);
  EXPECT_EQ(s.state(), "engaged");
  s(kTick, 2499);
  EXPECT_EQ(s.state(), "engaged");
  s(kTick, 2500);
  EXPECT_EQ(s.state(), "passive");
  EXPECT_EQ(s.memory["source"], nullptr);
  Screen t;
  t.settings = s.settings;
  // No tick is needed: if the 1500 ms are already over, the absence event itself ends the
  // engagement.
  t(kSeen, 1000)(kGone, 2500);
  EXPECT_EQ(t.state(), "passive");
  EXPECT_EQ(t.last["changed"], "passive");
}

TEST(Interaction, InteractiveIdleTime) {
  Screen s;
  s(acted("touch"), 1000);
  s(kPointing, 11000);  // pointing counts as input while interactive
  EXPECT_EQ(s.memory["last_input_at"], 11000);
  EXPECT_EQ(s.last["ends_in"], 30000);
  // The idle time still runs from the pointing at 11000, so 30000 - (21000 - 11000) = 20000
  // remain.
  s(kSeen, 21000);  // a sighting does not
  EXPECT_EQ(s.memory["last_input_at"], 11000);
  EXPECT_EQ(s.last["ends_in"], 20000);
  s(acted(), 30000);  // no change, but the full idle time again
  EXPECT_EQ(s.last["changed"], nullptr);
  EXPECT_EQ(s.last["ends_in"], 30000);
  // The second action named no source, so the touch from the first one stays.
  EXPECT_EQ(s.memory["source"], "touch");
  s(kTick, 59999);
  EXPECT_EQ(s.state(), "interactive");
  EXPECT_EQ(s.last["ends_in"], 1);
  s(kTick, 60000);
  EXPECT_EQ(s.state(), "passive");
  EXPECT_EQ(s.last["effect"], "exit");
  EXPECT_EQ(s.last["rejoin"], true);
  // Running out of idle time clears the source, whereas a reset keeps it.
  EXPECT_EQ(s.memory["source"], nullptr);
  EXPECT_EQ(s.last["ends_in"], nullptr);
  // A shorter idle time.
  Screen q;
  q.settings = {{"idle_timeout_s", 5}};
  q(acted(), 0)(kTick, 4999);
  EXPECT_EQ(q.last["ends_in"], 1);
  q(kTick, 5000);
  EXPECT_EQ(q.state(), "passive");
}

TEST(Interaction, ResetAndBlock) {
  Screen s;
  s(kReset, 100);
  // A reset reports passive as a change even when the screen was passive already; exit appears
  // only if it was interactive.
  EXPECT_EQ(s.last["changed"], "passive");
  EXPECT_EQ(s.memory["since"], 100);
  EXPECT_EQ(s.last["effect"], nullptr);
  s(acted("hand"), 200)(kReset, 300);
  EXPECT_EQ(s.last["effect"], "exit");
  EXPECT_EQ(s.last["rejoin"], true);
  EXPECT_EQ(s.memory["source"], "hand");  // kept

  Screen b;
  b(acted("touch"), 0);
  b.blocked = true;
  // The step that blocks takes the screen out of interactive and drops its event, so neither the
  // input time nor the source moves.
  b(acted("hand"), 1000);
  EXPECT_EQ(b.state(), "blocked");
  EXPECT_EQ(b.last["effect"], "exit");
  EXPECT_EQ(b.last["rejoin"], true);
  EXPECT_EQ(b.memory["last_input_at"], 0);  // the event was not applied
  EXPECT_EQ(b.memory["source"], "touch");
  b(acted(), 2000);
  EXPECT_EQ(b.last["changed"], nullptr);
  // Further blocked steps change nothing; since keeps the time at which blocking began.
  EXPECT_EQ(b.memory["since"], 1000);
  b.blocked = false;
  // Unblocking leads to passive, not back to the earlier interactive state, and uses up this step.
  // Only the next action, at 4000, enters again.
  b(acted("hand"), 3000);
  EXPECT_EQ(b.state(), "passive");
  EXPECT_EQ(b.last["changed"], "passive");
  EXPECT_EQ(b.last["effect"], nullptr);
  EXPECT_EQ(b.memory["last_input_at"], 0);  // not applied on the unblocking step either
  b(acted("hand"), 4000);
  EXPECT_EQ(b.state(), "interactive");
  // Blocking an engaged or passive screen has no exit.
  Screen e;
  e.blocked = true;
  // seen_since and source may be left out of a memory; the other four fields are required.
  e.memory = {{"state", "engaged"}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}};
  e(kTick, 10);
  EXPECT_EQ(e.state(), "blocked");
  EXPECT_EQ(e.last["effect"], nullptr);
  EXPECT_EQ(e.last["changed"], "blocked");
}

TEST(Interaction, SourcesOfActions) {
  Screen p;
  p.memory = {{"state", "passive"}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}, {"source", "hand"}};
  // From passive, an unnamed action starts anew and clears the old hand source. From engaged, as
  // in the next case, the same action keeps it.
  p(acted(), 10);
  EXPECT_EQ(p.memory["source"], nullptr);
  Screen e;
  e.memory = {{"state", "engaged"}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}, {"source", "hand"}};
  e(acted(), 10);
  EXPECT_EQ(e.state(), "interactive");
  EXPECT_EQ(e.memory["source"], "hand");
  Screen f;
  f.memory = e.memory;
  f.memory["state"] = "engaged";
  // A named source replaces the remembered one.
  f(acted("touch"), 20);
  EXPECT_EQ(f.memory["source"], "touch");
}

TEST(Interaction, Hints) {
  const char* pinch = "Zeigen, dann Finger zusammen|Point, then pinch to choose|Pointez, puis pincez pour choisir";
  const char* dwell = "Zeigen und ruhig halten|Point and hold still to choose|Pointez et restez immobile";
  const char* hand = "Hand heben|Raise your hand|Levez la main";
  // The tick at 1 comes only 1 ms after the zero times in the memory, so no timeout interferes and
  // the hint reflects the given state.
  auto hint = [](Json memory, Json settings) {
    return step_once(Json{{"memory", memory}, {"input", kTick}, {"now", 1}, {"settings", settings}})["hint"];
  };
  auto mem = [](const char* state, Json source) {
    return Json{{"state", state}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}, {"seen_since", 0}, {"source", source}};
  };
  EXPECT_EQ(hint(mem("interactive", "hand"), Json::object()), (Json{{"kind", "coach"}, {"text", pinch}}));
  EXPECT_EQ(hint(mem("interactive", "hand"), {{"click", "dwell"}}), (Json{{"kind", "coach"}, {"text", dwell}}));
  // The click value is compared with its case: Dwell is not recognised and gets the pinch text,
  // with no error.
  EXPECT_EQ(hint(mem("interactive", "hand"), {{"click", "Dwell"}}), (Json{{"kind", "coach"}, {"text", pinch}}));
  // The coach hint explains hand gestures, so it needs the hand source; with touch or no source
  // there is none.
  EXPECT_EQ(hint(mem("interactive", "touch"), Json::object()), nullptr);
  EXPECT_EQ(hint(mem("interactive", nullptr), Json::object()), nullptr);
  EXPECT_EQ(hint(mem("engaged", "hand"), {{"hand", true}}), (Json{{"kind", "attract"}, {"text", hand}}));
  EXPECT_EQ(hint(mem("passive", "hand"), Json::object()), nullptr);
  // blocked is not sent here, so this step also unblocks the screen to passive, which has no hint
  // either.
  EXPECT_EQ(hint(mem("blocked", "hand"), Json::object()), nullptr);
  // Each text falls back by itself: the null attract gives the built-in text while the coach text
  // is used as given.
  const Json hints = {{"hints", {{"attract", nullptr}, {"coach", "Pinch!|Pince !"}}}};
  EXPECT_EQ(hint(mem("engaged", "hand"), hints)["text"], "Berühren zum Entdecken|Touch to explore|Touchez pour découvrir");
  EXPECT_EQ(hint(mem("interactive", "hand"), hints)["text"], "Pinch!|Pince !");
  EXPECT_EQ(hint(mem("engaged", "hand"), {{"hints", {{"attract", "Come!"}}}})["text"], "Come!");
}

TEST(Interaction, ReadsBothRecordForms) {
  // StepInput as an array: memory, input, now, settings, blocked.
  Json r = step_once(Json::array({Json::array({"interactive", 0, 0, 0, nullptr, "touch"}), {{"kind", "tick"}}, 10}));
  EXPECT_EQ(r["ends_in"], 29990);
  // The state may also be written as an object whose single key is the variant name, with null as
  // its value.
  Json state_object = step_once(Json{{"memory", {{"state", {{"engaged", nullptr}}}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}}},
                                     {"input", kTick}, {"now", 1}});
  EXPECT_EQ(state_object["memory"]["state"], "engaged");
  // The plain kinds ignore further fields.
  EXPECT_EQ(step_once(Json{{"input", {{"kind", "tick"}, {"x", 1}}}, {"now", 1}})["memory"]["state"], "passive");
}

TEST(Interaction, RefusedInputs) {
  struct Case {
    Json input;
    const char* text;
  };
  const char* p = "interaction.step: invalid input: ";
  // Leaving settings out gives the defaults, but an explicit null is refused, and so is a null for
  // a boolean inside them.
  const Case cases[] = {
      {Json{{"now", 1}}, "missing field `input`"},
      {Json{{"input", kTick}}, "missing field `now`"},
      {Json{{"input", {{"kind", "wave"}}}, {"now", 1}}, "unknown variant `wave`, expected one of `seen`, `acted`, `pointing`, `tick`, `reset`"},
      {Json{{"input", {{"kind", "seen"}}}, {"now", 1}}, "missing field `present`"},
      {Json{{"input", {{"x", 1}}}, {"now", 1}}, "missing field `kind`"},
      {Json{{"input", kTick}, {"now", 1}, {"settings", nullptr}}, "invalid type: null, expected struct Settings"},
      {Json{{"input", kTick}, {"now", 1}, {"settings", {{"hand", nullptr}}}}, "invalid type: null, expected a boolean"},
      {Json{{"input", kTick}, {"now", 1}, {"blocked", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"input", kTick}, {"now", 1}, {"memory", {{"state", "idle"}, {"since", 0}, {"last_input_at", 0}, {"last_seen_at", 0}}}},
       "unknown variant `idle`, expected one of `passive`, `engaged`, `interactive`, `blocked`"},
      {Json{{"input", kTick}, {"now", 1}, {"memory", {{"state", "passive"}, {"since", 0}, {"last_input_at", 0}}}}, "missing field `last_seen_at`"},
  };
  // The whole message is compared, so a change in the reader's wording breaks these cases.
  for (const auto& c : cases) EXPECT_EQ(error_of("interaction.step", c.input), std::string(p) + c.text) << c.input.dump();
}

TEST(InteractionRefusal, Rules) {
  auto refusal = [](const Json& input) { return ok("interaction.refusal", input)["refusal"]; };
  // A missing settings record counts as not enabled, and so does an input that is no object at
  // all; neither is an error.
  EXPECT_EQ(refusal(nullptr), "off");
  EXPECT_EQ(refusal(Json::object()), "off");
  EXPECT_EQ(refusal(5), "off");
  // Touch is on by default and is enough as a source; hand and presence are off by default.
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}}}}), nullptr);
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}, {"touch", false}, {"hand", false}, {"presence", false}}}}), "no_sources");
  // Presence alone also counts as a source.
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}, {"touch", false}, {"presence", true}}}}), nullptr);
  // A spanning screen is refused unless it has remote_input.
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}}}, {"screen", {{"spanning", true}}}}), "wall_panel");
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}}}, {"screen", {{"spanning", true}, {"remote_input", true}}}}), nullptr);
  // Screen fields are read loosely: only a real true counts, so the string here and the number 1
  // in the next case act as false without an error. Settings are strict, and enabled 1 is refused
  // below.
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}}}, {"screen", {{"spanning", true}, {"remote_input", "true"}}}}), "wall_panel");
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}}}, {"screen", {{"spanning", 1}}}}), nullptr);
  // off is reported before wall_panel when both apply.
  EXPECT_EQ(refusal({{"settings", {{"enabled", false}}}, {"screen", {{"spanning", true}}}}), "off");
  EXPECT_EQ(refusal({{"settings", {{"enabled", true}, {"touch", false}}}, {"screen", {{"spanning", true}, {"remote_input", true}}}}), "no_sources");
  // A null settings value is an error, unlike a missing one, which answers off.
  EXPECT_EQ(error_of("interaction.refusal", Json{{"settings", nullptr}}),
            "interaction.refusal: invalid settings: invalid type: null, expected struct Settings");
  EXPECT_EQ(error_of("interaction.refusal", Json{{"settings", "on"}}),
            "interaction.refusal: invalid settings: invalid type: string \"on\", expected struct Settings");
  EXPECT_EQ(error_of("interaction.refusal", Json{{"settings", {{"enabled", 1}}}}),
            "interaction.refusal: invalid settings: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace core_wasm::audience_test
