// Presence facts (link frame, reading ids, once-only sending, the outbox when
// the link is not connected over the LAN), the presence step of the sensed
// targets, and the screen's hand presence input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bx_player/sensors/sensor_mode/facts.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "bx_player/sensors/sensor_mode/target_presence.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using local_sensors::SenderTarget;

// Leaves the other target fields at their defaults, so a test sets just what it depends on.
SenderTarget senses_target(std::string stage, std::vector<std::string> senses) {
  SenderTarget t;
  t.stage_id = std::move(stage);
  t.senses = std::move(senses);
  return t;
}

// The declared fields decide what a queued item keeps. "target" is left out on purpose, since a
// fact's values contain it and the outbox item must not.
local_sensors::SensorKey fact_key() {
  local_sensors::SensorKey k;
  k.sensor_id = "cam-1";
  k.fields = {{"state", "text"}, {"count", "number"}, {"near", "boolean"}};
  return k;
}

// A sensed target's fact fields.
struct FactEntry {
  // Sensing "presence" is what makes a target eligible for facts; "hands" alone gives none.
  SenderTarget target = senses_target("stage-1", {"presence", "hands"});
  bool near = false;
  bool engaged = false;
  std::optional<std::string> fact_state;
  std::uint64_t fact_count = 0;
  // The running sequence number: a fact takes the next value, so the first one sent from here has
  // seq 5001.
  std::int64_t since_ms = 5000;
  // Passes pointers into this entry, so what engagement_fact writes to the state, count and
  // sequence number is kept for the next call. The entry must outlive the view, and near and
  // engaged have to be set before it is made.
  FactTarget view() { return FactTarget{&target, near, engaged, &fact_state, &fact_count, &since_ms}; }
};

TEST(Facts, StateFollowsNearAndEngaged) {
  struct Case {
    bool near, engaged;
    const char* state;
    std::uint64_t count;
  };
  // Engagement counts only while the target is near: engaged without near still gives "none" and a
  // count of 0.
  for (const auto& c : std::vector<Case>{{false, false, "none", 0},
                                         {false, true, "none", 0},
                                         {true, false, "near", 1},
                                         {true, true, "engaged", 1}}) {
    FactEntry e;
    e.near = c.near;
    e.engaged = c.engaged;
    std::uint32_t counter = 0;
    // The two times have separate uses: 900 becomes the frame's "at", while the long wall-clock
    // value goes into the reading id.
    auto f = engagement_fact(e.view(), 900, 1'700'000'000'123, counter);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->state, c.state);
    EXPECT_EQ(f->count, c.count);
    EXPECT_EQ(Json::parse(f->frame), (Json{{"t", "facts"},
                                           {"seq", 5001},
                                           {"at", 900},
                                           {"presence", {{"count", c.count}, {"state", c.state}}}}));
    // The values are flat and add "near" and "target", which the link frame does not contain.
    EXPECT_EQ(f->values, (Json{{"count", c.count}, {"near", c.near}, {"state", c.state}, {"target", "stage-1"}}));
    // The counter is raised before use, so 0 gives 0001, appended to the time 1700000000123.
    EXPECT_EQ(f->reading_id, "fx17000000001230001");
  }
}

// The id is "fx", the time, then the counter modulo 10000 padded to four digits. 42 and 10042
// therefore give the same id at the same time, and 10000 gives 0000.
TEST(Facts, ReadingIdsCarryTheCounterInFourDigits) {
  EXPECT_EQ(reading_id(1, 42), "fx10042");
  EXPECT_EQ(reading_id(1, 10042), "fx10042");
  EXPECT_EQ(reading_id(1, 10000), "fx10000");
  // 4294967295 modulo 10000 is 7295.
  EXPECT_EQ(reading_id(1700000000000, 4294967295u), "fx17000000000007295");
  // The counter wraps at 2^32.
  FactEntry e;
  // Starts at the largest 32-bit value, so the raise before use wraps to 0 and the id ends in
  // 0000.
  std::uint32_t counter = 4294967295u;
  auto f = engagement_fact(e.view(), 1, 2, counter);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(f->reading_id, "fx20000");
}

// A fact is compared with the state and count kept from the last one; an equal pair sends nothing
// and uses up neither a sequence number nor a counter step.
TEST(Facts, SentOnceUntilSomethingChanges) {
  FactEntry e;
  std::uint32_t counter = 0;
  EXPECT_TRUE(engagement_fact(e.view(), 1, 1, counter));
  EXPECT_FALSE(engagement_fact(e.view(), 2, 2, counter));  // the same again: nothing
  // Clearing the kept state leaves nothing to compare with, so the next fact goes out even though
  // near and engaged are as before.
  e.fact_state.reset();                                    // an engagement report in between
  EXPECT_TRUE(engagement_fact(e.view(), 3, 3, counter));
  e.near = true;
  auto f = engagement_fact(e.view(), 4, 4, counter);
  ASSERT_TRUE(f);
  // Four calls, three of them sent: 5001, 5002 and 5003, with the counter at 3.
  EXPECT_EQ(f->seq, 5003);
  EXPECT_EQ(counter, 3u);
  // A target that senses only "hands" never gets a fact.
  FactEntry hands;
  // The sequence number must stay at 5000, since a number used without a frame would leave a gap.
  hands.target = senses_target("s", {"hands"});
  EXPECT_FALSE(engagement_fact(hands.view(), 1, 1, counter));
  EXPECT_EQ(hands.since_ms, 5000);
}

TEST(Facts, LinkAndOutboxByConnection) {
  struct Offered {
    std::string frame, id;
    Json values;
  };
  struct Case {
    const char* name;
    bool has_link, lan_connected, offered, queued;
  };
  // The link and the outbox are decided separately: a link without a LAN stream is offered the
  // fact and the fact is queued too, so the two can hold the same reading under one id.
  for (const auto& c : std::vector<Case>{{"connected over the LAN", true, true, true, false},
                                         {"link without a LAN stream", true, false, true, true},
                                         {"no link", false, false, false, true}}) {
    bx_test::TempDir dir;
    auto outbox = local_sensors::Outbox::open(dir.path());
    std::vector<Offered> offered;
    std::optional<FactLink> link;
    if (c.has_link)
      link = FactLink{[&offered](std::string f, std::string id, Json v) { offered.push_back({f, id, v}); },
                      c.lan_connected};
    FactEntry e;
    e.near = true;
    // 41 is raised to 42 before use, which gives the ending 0042 in the ids below.
    std::uint32_t counter = 41;
    // The return value tells whether the fact was queued, not whether the link was offered it.
    const bool queued = engagement_level(e.view(), fact_key(), "dev-9", 777, 1'700'000'000'000, counter, link,
                                         [&outbox](local_sensors::OutItem item) { outbox.push(item, item.queued_at); });
    EXPECT_EQ(queued, c.queued) << c.name;
    EXPECT_EQ(offered.size(), c.offered ? 1u : 0u) << c.name;
    if (c.offered) {
      EXPECT_EQ(offered[0].id, "fx17000000000000042");
      EXPECT_EQ(Json::parse(offered[0].frame)["t"], "facts");
    }
    // Flushed first so that the file read next holds what was pushed.
    outbox.flush();
    const std::string file = bx_test::read_file(dir / "sensor_outbox.json");
    if (!c.queued) {
      EXPECT_TRUE(outbox.items().empty()) << c.name;
      // The remaining checks look at a queued item, and here there is none.
      continue;
    }
    // An ASSERT, because the next line indexes the first item.
    ASSERT_EQ(outbox.items().size(), 1u) << c.name;
    const auto& item = outbox.items()[0];
    EXPECT_EQ(item.sensor_id, "cam-1");
    EXPECT_EQ(item.id, "fx17000000000000042");
    // "at" keeps the frame time 777, while queued_at holds the wall-clock time, the same one that
    // is in the id.
    EXPECT_EQ(item.at, 777);
    EXPECT_EQ(item.via, "direct");
    EXPECT_EQ(item.received_by, "dev-9");
    EXPECT_EQ(item.queued_at, 1'700'000'000'000);
    // Only the key's declared fields, as texts: "target" is not declared.
    EXPECT_EQ(item.values, (local_sensors::KeptValues{{"count", "1"}, {"near", "true"}, {"state", "near"}}));
    // The id has to be in the file as well as in memory, since only the file outlasts the process.
    EXPECT_NE(file.find("fx17000000000000042"), std::string::npos) << file;
  }
}

// ---------------------------------------------------------------- presence of the sensed targets

struct PresenceEntry {
  // Stands for what a caller keeps per target between steps. An empty state means the target has
  // not been stepped yet, which differs from a state holding JSON null.
  SenderTarget target;
  std::optional<Json> state;
  bool near = false;
  bool presence_off = true;
};

// Points into the vector's elements, so the vector must not grow or shrink while a view is in use.
// The index goes along because the engagement_level callback names a target by it.
std::vector<PresenceTarget> presence_view(std::vector<PresenceEntry>& e) {
  std::vector<PresenceTarget> v;
  for (std::size_t i = 0; i < e.size(); ++i)
    v.push_back(PresenceTarget{i, &e[i].target, &e[i].state, &e[i].near, &e[i].presence_off});
  return v;
}

TEST(TargetPresence, SupervisionStepsAfterMoreThanOneAndAHalfSeconds) {
  // The limit is exclusive: a gap of exactly 1500 ms is not yet due, 1501 ms is.
  EXPECT_FALSE(presence_due(11'500, 10'000));
  EXPECT_TRUE(presence_due(11'501, 10'000));
}

TEST(TargetPresence, InputCarriesSettingsLoadAndHands) {
  SenderTarget t = senses_target("s", {"presence", "signs"});
  t.presence = Json{{"near", 0.2}};
  // A missing state and a NaN detection time both have to become null in the input. "signs" is
  // enough to set "hands" to true, and the target's own settings are merged with the load.
  Json in = target_presence_input(t, std::nullopt, 55, 0.3, std::nan(""), "low");
  EXPECT_EQ(in, (Json{{"state", nullptr},
                      {"at", 55},
                      {"face", 0.3},
                      {"settings", {{"near", 0.2}, {"load", "low"}, {"hands", true}}},
                      {"detect_ms", nullptr}}));
  // With empty settings and no hand sense, just "load" and "hands" remain, the latter now false.
  t.presence = Json::object();
  t.senses = {"presence"};
  in = target_presence_input(t, Json{{"k", 1}}, 55, std::nullopt, 12.0, "normal");
  EXPECT_EQ(in["settings"], (Json{{"load", "normal"}, {"hands", false}}));
  EXPECT_EQ(in["state"], (Json{{"k", 1}}));
  EXPECT_EQ(in["detect_ms"], 12.0);
}

TEST(TargetPresence, AnswersSetNearAndPresenceOff) {
  std::vector<PresenceEntry> e(3);
  e[0].target = senses_target("only-presence", {"presence"});
  e[1].target = senses_target("presence-hands", {"presence", "hands"});
  e[2].target = senses_target("hands", {"hands"});
  // Without "presence" nothing would ever switch hand frames on, so such a target starts with
  // presence_off true; one that senses both starts false and waits for the core's answer.
  e[2].presence_off = initial_presence_off(e[2].target);
  EXPECT_TRUE(e[2].presence_off);
  EXPECT_FALSE(initial_presence_off(e[1].target));
  // Starting the first target at false makes its forced value of true a change that the step must
  // return.
  e[0].presence_off = e[1].presence_off = false;
  std::vector<std::size_t> facts;
  PresenceServices s;
  Json answer{{"state", {{"n", 1}}}, {"presence", {{"near", true}}}, {"hands", false}};
  std::vector<Json> inputs;
  s.core = [&](std::string_view op, Json in) -> core_wasm::Result<Json> {
    EXPECT_EQ(op, "presence.step");
    inputs.push_back(in);
    return answer;
  };
  s.engagement_level = [&facts](std::size_t i) { facts.push_back(i); };
  // True means that some presence_off changed. Here it is the first target, going from false to
  // true; the second stays false because the answer has "hands" false.
  EXPECT_TRUE(step_presence(presence_view(e), 10, 0.5, 20.0, "normal", s));
  EXPECT_EQ(inputs.size(), 2u);  // "hands" alone is never stepped
  EXPECT_EQ(facts, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(e[0].near);
  EXPECT_TRUE(e[0].presence_off);   // "presence" alone: always true
  EXPECT_FALSE(e[1].presence_off);  // follows "hands"
  EXPECT_FALSE(e[2].near);
  EXPECT_EQ(e[1].state, (Json{{"n", 1}}));
  // "hands" true lets hand frames through; a non-boolean "near" is false.
  answer = Json{{"presence", {{"near", "yes"}}}, {"hands", true}};
  EXPECT_TRUE(step_presence(presence_view(e), 11, std::nullopt, std::nullopt, "normal", s));
  EXPECT_TRUE(e[1].presence_off);
  EXPECT_FALSE(e[0].near);
  EXPECT_EQ(e[0].state, Json(nullptr));
  // The state from the first answer has to come back as input to the next step; that is how the
  // core remembers a target between calls.
  EXPECT_EQ(inputs.back()["state"], (Json{{"n", 1}}));
  // Nothing changed: no camera restart.
  EXPECT_FALSE(step_presence(presence_view(e), 12, std::nullopt, std::nullopt, "normal", s));
}

TEST(TargetPresence, ErrorStopsTheWalk) {
  std::vector<PresenceEntry> e(3);
  for (int i = 0; i < 3; ++i) {
    e[i].target = senses_target("s" + std::to_string(i), {"presence", "hands"});
    e[i].presence_off = false;
  }
  std::vector<std::string> errors;
  int calls = 0;
  PresenceServices s;
  s.core = [&](std::string_view, Json) -> core_wasm::Result<Json> {
    // The second target fails, so the first has already been updated and the third has yet to be
    // reached.
    if (++calls == 2) return core_wasm::Error{"presence.step: invalid input: x"};
    return Json{{"state", 1}, {"presence", {{"near", true}}}, {"hands", true}};
  };
  s.record_error = [&errors](const std::string& m) { errors.push_back(m); };
  // The first target's presence_off did change, but an error makes the whole walk return false.
  EXPECT_FALSE(step_presence(presence_view(e), 1, 0.5, 1.0, "normal", s));  // no restart in that report
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(e[0].near);
  EXPECT_TRUE(e[0].presence_off);
  EXPECT_FALSE(e[1].near);
  EXPECT_FALSE(e[2].near);
  // Still empty, not null: the third target never got an answer.
  EXPECT_FALSE(e[2].state);
  EXPECT_EQ(errors.size(), 1u);
}

TEST(TargetPresence, RealCoreStepsTheMachine) {
  std::vector<PresenceEntry> e(1);
  e[0].target = senses_target("s", {"presence", "hands"});
  e[0].presence_off = false;
  std::vector<std::string> errors;
  // The core member keeps its default here, so the steps run in the real core and not in a
  // scripted lambda.
  PresenceServices s;
  s.record_error = [&errors](const std::string& m) { errors.push_back(m); };
  // Twenty steps 100 ms apart, with each step's state fed into the next, so a state the core
  // cannot read back would show up as an error.
  for (int i = 0; i < 20; ++i) step_presence(presence_view(e), 1'000'000 + i * 100, 0.4, 15.0, "normal", s);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(e[0].state);
  EXPECT_FALSE(e[0].state->is_null());
}

// ---------------------------------------------------------------- hand presence

TEST(HandPresenceInput, VariableFlipsOnlyOnPresenceEdges) {
  // Carries the last state, the variable and the time of change from one call to the next, so the
  // order of the calls below is part of the test.
  HandPresence kept;
  // The first time, 10, is kept as changed_at; the second, 100, becomes the variable's "since".
  // The first state creates the variable even though no hand is near.
  auto out = hand_input(kept, HandState{"none", 0}, 10, 100);
  EXPECT_TRUE(out.variable_changed);
  EXPECT_EQ(kept.variable, (Json{{"near", false}, {"since", 100}}));
  EXPECT_EQ(out.interaction_event, (Json{{"count", 0}, {"kind", "presence"}, {"state", "none"}}));

  out = hand_input(kept, HandState{"near", 1}, 20, 200);
  EXPECT_TRUE(out.variable_changed);
  EXPECT_EQ(kept.variable, (Json{{"near", true}, {"since", 200}}));
  ASSERT_TRUE(out.interaction_event);

  // "near" then "engaged": no new variable, one more interaction event.
  out = hand_input(kept, HandState{"engaged", 1}, 30, 300);
  EXPECT_FALSE(out.variable_changed);
  // "since" stays at 200 because "near" and "engaged" both count as present; it marks when
  // presence began, not the last change of state.
  EXPECT_EQ(kept.variable, (Json{{"near", true}, {"since", 200}}));
  EXPECT_EQ(out.interaction_event, (Json{{"count", 1}, {"kind", "presence"}, {"state", "engaged"}}));
  // changed_at follows every change of state or count, including those that leave the variable
  // alone.
  EXPECT_EQ(kept.changed_at, 30);

  // The count alone changes: an interaction event only.
  out = hand_input(kept, HandState{"engaged", 2}, 40, 400);
  EXPECT_FALSE(out.variable_changed);
  EXPECT_TRUE(out.interaction_event);

  // The same state twice: nothing at all.
  out = hand_input(kept, HandState{"engaged", 2}, 50, 500);
  EXPECT_FALSE(out.variable_changed);
  EXPECT_FALSE(out.interaction_event);
  // A repeated state must not move the time, so it stays at 40 although the call came at 50.
  EXPECT_EQ(kept.changed_at, 40);

  // "engaged" then no state: the variable is cleared, no interaction event.
  out = hand_input(kept, std::nullopt, 60, 600);
  EXPECT_TRUE(out.variable_changed);
  EXPECT_FALSE(kept.variable);
  EXPECT_FALSE(out.interaction_event);
}

TEST(HandPresenceInput, NoneThenNothingKeepsTheVariable) {
  HandPresence kept;
  EXPECT_FALSE(hand_input(kept, std::nullopt, 1, 1).variable_changed);  // nothing kept, nothing given
  // Creates the variable with near false, which the next call has to leave in place.
  hand_input(kept, HandState{"none", 0}, 2, 2);
  auto out = hand_input(kept, std::nullopt, 3, 3);
  EXPECT_FALSE(out.variable_changed);
  EXPECT_FALSE(out.interaction_event);
  // The kept state is dropped and the time moves to 3, but the variable stays: losing a "none" is
  // no presence edge, unlike losing "engaged", which clears it.
  EXPECT_FALSE(kept.last);
  EXPECT_EQ(kept.changed_at, 3);
  EXPECT_EQ(kept.variable, (Json{{"near", false}, {"since", 2}}));
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
