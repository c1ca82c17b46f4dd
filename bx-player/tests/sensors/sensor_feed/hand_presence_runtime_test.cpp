// The screen's hand state as a sensing device reports it: presence facts on
// a local input stream set the pages' hand variable and feed the visitor
// interaction, and the one-second supervision ends a hand state that input
// stopped coming for and steps the screen's own presence after 1501 ms.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "audience/stage_input/fixture.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

// Joins a real RemoteInputRuntime to the stage input rig, so a test's facts take the whole path:
// stream_intake sets the hand state, which sets the variable and steps the interaction machine,
// and supervise later ends the state. The interaction is enabled with both hand and presence
// before any stream opens.
struct HandPresenceRig : StageInputRig {
  std::shared_ptr<remote_input::RemoteInputRuntime> remote = std::make_shared<remote_input::RemoteInputRuntime>();
  // Raised before each use, so the first frame carries 101 and later frames of the same rig always
  // carry a higher number.
  std::int64_t seq = 100;

  HandPresenceRig() {
    rt->parts.remote_input = remote;
    interaction({{"enabled", true}, {"hand", true}, {"presence", true}});
  }
  // The input goes to the intake on the test's own thread; the tests read its effects straight
  // after the call, without waiting.
  void stream(sensor_http::StreamInput in) {
    StreamInputEvent e{std::make_shared<sensor_http::StreamInput>(std::move(in))};
    remote->stream_intake(*rt, e);
  }
  // The sensor, stage and number must be the same in open, close and fact, so that all three speak
  // of one stream.
  void open() { stream(sensor_http::StreamOpened{"cam-1", "st", 7}); }
  void close() { stream(sensor_http::StreamClosed{"cam-1", "st", 7}); }
  // One facts frame on the open stream ("presence" null: no state).
  void fact(Json presence) {
    stream(sensor_http::StreamFrameInput{input_stream::Facts{++seq, rt->server_now(), std::move(presence), std::nullopt},
                                         "cam-1", "st", 7, 0});
  }
  static Json presence(const char* state, int count) { return Json{{"count", count}, {"state", state}}; }
  // What the interaction machine was told of presence: "seen" inputs, in order.
  std::vector<Json> seen() const {
    // The core records interaction steps of every kind; keeping only "seen" makes the counts in
    // the tests count presence reports alone.
    std::vector<Json> out;
    for (const auto& in : core.inputs("interaction.step"))
      if (in["input"]["kind"] == "seen") out.push_back(in["input"]);
    return out;
  }
  // A reference into the live stage state, so each call shows the current value; an empty optional
  // means that no variable is set.
  const std::optional<Json>& variable() const { return rt->stage.hand_presence->variable; }
};

struct HandPresenceFromFacts : ::testing::Test, HandPresenceRig {};

TEST_F(HandPresenceFromFacts, NearThenEngagedIsOneVariableAndTwoInteractionEvents) {
  open();
  // The clock is manual, so this is exactly the time the fact is stamped with and "since" can be
  // compared for equality.
  const std::int64_t first = rt->server_now();
  fact(presence("near", 1));
  ASSERT_EQ(variable(), (Json{{"near", true}, {"since", first}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0]["present"], true);

  time->advance(700);
  fact(presence("engaged", 1));
  // 700 ms have passed, yet "since" is still the time of the first fact: going from near to
  // engaged does not restart the variable.
  EXPECT_EQ(variable(), (Json{{"near", true}, {"since", first}}));
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1]["present"], true);
  ASSERT_TRUE(rt->stage.hand_presence->last);
  EXPECT_EQ(rt->stage.hand_presence->last->state, "engaged");

  // The same facts again: nothing at all.
  fact(presence("engaged", 1));
  EXPECT_EQ(seen().size(), 2u);

  // Facts without a state: the variable goes, the machine hears nothing.
  time->advance(700);
  fact(nullptr);
  EXPECT_FALSE(variable());
  EXPECT_EQ(seen().size(), 2u);
}

// A first "none" is not the same as no state: it sets a variable with near false and reports an
// absence, where a null presence clears the variable and reports nothing.
TEST_F(HandPresenceFromFacts, NoneAsTheFirstStateSetsTheVariableFar) {
  open();
  fact(presence("none", 0));
  EXPECT_EQ(variable(), (Json{{"near", false}, {"since", rt->server_now()}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0]["present"], false);
}

TEST(HandPresenceIdle, TheSupervisionEndsAHandStateOnlyAfter15001msWithoutRemoteInput) {
  struct Case {
    const char* name;
    bool close_stream;
    bool ends;
  };
  // Both cases run the same clock and get no further facts; only the closed stream lets the hand
  // state end.
  for (const auto& c : {Case{"the stream stays open", false, false}, Case{"the stream closed", true, true}}) {
    HandPresenceRig rig;
    rig.open();
    rig.fact(HandPresenceRig::presence("engaged", 2));
    const std::int64_t changed = rig.time->wall_ms();
    if (c.close_stream) rig.close();
    rig.time->advance(15000);
    rig.remote->supervise(*rig.rt);
    ASSERT_TRUE(rig.rt->stage.hand_presence->last) << c.name << ": the facts set a hand state";
    // The limit is exclusive: at exactly 15000 ms the state holds in both cases, and the next
    // millisecond ends it.
    EXPECT_EQ(rig.rt->stage.hand_presence->last->state, "engaged") << c.name << ": 15000 ms is not yet idle";
    rig.time->advance(1);
    rig.remote->supervise(*rig.rt);
    ASSERT_TRUE(rig.rt->stage.hand_presence->last) << c.name;
    EXPECT_EQ(rig.rt->stage.hand_presence->last->state, c.ends ? "none" : "engaged") << c.name;
    if (!c.ends) {
      EXPECT_EQ(rig.seen().size(), 1u) << c.name;
      continue;
    }
    // The change is dated when the supervision ran, 15001 ms after the fact, not when the stream
    // closed.
    EXPECT_EQ(rig.rt->stage.hand_presence->changed_at, changed + 15001);
    EXPECT_EQ(rig.variable(), (Json{{"near", false}, {"since", rig.rt->server_now()}})) << c.name;
    ASSERT_EQ(rig.seen().size(), 2u) << c.name;
    EXPECT_EQ(rig.seen()[1]["present"], false);
    // "none" itself is never repeated.
    rig.time->advance(20000);
    // Another 20000 ms is well past the limit again, so an unguarded supervision would report a
    // third "seen" here.
    rig.remote->supervise(*rig.rt);
    EXPECT_EQ(rig.seen().size(), 2u) << c.name;
  }
}

TEST(ScreenPresenceStep, TheSupervisionStepsThePresenceOnlyAfter1501ms) {
  StageInputRig rig;
  rig.hold(Json{{"manifest_version", "m1"},
                {"stage", {{"_id", "st"}, {"presence", {{"near", 0.5}, {"load", "normal"}}}}}});
  rig.input->apply_stage_presence(*rig.rt);
  ASSERT_TRUE(rig.input->state.presence_settings);
  // The core's answer is fixed and reports no change, so what the test counts is the steps sent,
  // not their outcome.
  rig.core.answer("presence.step", Json{{"state", {{"s", 1}}}, {"hands", false}, {"changed", false}});
  rig.input->state.camera_status = Json{{"status", "on"}};
  rig.input->presence_step(*rig.rt, 0.4, 10.0);  // a face report
  // Steps are counted from here on, so the one made by the face report itself does not matter.
  const std::size_t after_report = rig.core.inputs("presence.step").size();
  rig.time->advance(1500);
  rig.rt->parts.playback->interaction_tick(*rig.rt);
  EXPECT_EQ(rig.core.inputs("presence.step").size(), after_report) << "1500 ms after the last step";
  rig.time->advance(1);
  rig.rt->parts.playback->interaction_tick(*rig.rt);
  ASSERT_EQ(rig.core.inputs("presence.step").size(), after_report + 1) << "1501 ms after the last step";
  // A step made by the supervision carries a null face, which tells it from the 0.4 reported
  // above.
  EXPECT_TRUE(rig.core.inputs("presence.step").back()["face"].is_null());
  // The camera not on: no faceless step.
  rig.input->state.camera_status = Json{{"status", "starting"}};
  // 5000 ms is far beyond the limit, so the camera status alone holds the step back.
  rig.time->advance(5000);
  rig.rt->parts.playback->interaction_tick(*rig.rt);
  EXPECT_EQ(rig.core.inputs("presence.step").size(), after_report + 1);
}

TEST(FactHandState, ReadsTheStateAndItsCount) {
  using sensor_mode::HandState;
  struct Case {
    Json state, count;
    std::optional<HandState> want;
  };
  // A count that is null, negative or fractional becomes 0 while the state is kept: -2 and 1.5
  // both give near with 0. A state that is not a text gives no hand state at all, even beside a
  // valid count.
  for (const auto& c : std::vector<Case>{{"near", 1, HandState{"near", 1}},
                                         {"engaged", 3u, HandState{"engaged", 3}},
                                         {"none", nullptr, HandState{"none", 0}},
                                         {"near", -2, HandState{"near", 0}},
                                         {"near", 1.5, HandState{"near", 0}},
                                         {nullptr, 1, std::nullopt},
                                         {5, 1, std::nullopt}}) {
    const auto got = sensor_mode::fact_hand_state(c.state, c.count);
    EXPECT_EQ(got, c.want) << c.state << " " << c.count;
  }
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
