// Remote input applied to the stage: pixel mapping, held pointers, the
// interaction source, presence facts and the wall leader's relay.
#include <gtest/gtest.h>

#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/sensors/remote_input/apply.hpp"
#include "fake_host.hpp"

namespace {

using bx_player::runtime::remote_input::apply_input_event;
using bx_player::runtime::remote_input::InputStage;
using bx_player::runtime::remote_input::RoutingState;
using core_wasm::Json;

using FakeStage = remote_input_test::FakeHost;

// The coordinates are Json and not double, so a test can pass a text where a number belongs.
// Without a source the key is left out altogether, which is not the same as a null.
Json pointer(std::string phase, Json x, Json y, std::optional<std::string> source = std::nullopt) {
  Json ev{{"kind", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}};
  if (source) ev["source"] = *source;
  return Json{{"t", "in"}, {"seq", 1}, {"at", 1}, {"ev", ev}};
}

TEST(ApplyInputEvent, MapsFractionsOntoStageAndZonePixels) {
  struct Case {
    std::string name;
    std::optional<Json> manifest;
    std::string target;
    double x, y;
    Json want_x, want_y;
  };
  const Json stage{{"stage", {{"_id", "st1"}, {"width", 1920}, {"height", 1080}}}};
  // Fractions are multiplied by the target's size: 0.5 of 1920 is 960 and 0.25 of 1080 is 270. 1.2
  // and -0.1 are first held to 1 and 0. With no manifest, or with a size that is 0 or a text, 1920
  // x 1080 applies and the target's name does not matter.
  std::vector<Case> cases{
      {"inside the stage", stage, "st1", 0.5, 0.25, 960.0, 270.0},
      {"clamped to the stage", stage, "st1", 1.2, -0.1, 1920.0, 0.0},
      {"a zone's rectangle", stage, "z1", 0.5, 0.5, 300.0, 150.0},
      {"no manifest held", std::nullopt, "anything", 0.5, 0.5, 960.0, 540.0},
      {"width 0 and a text height", Json{{"stage", {{"width", 0}, {"height", "720"}}}}, "x", 1, 1, 1920.0, 1080.0},
      {"a 1280 x 720 stage", Json{{"stage", {{"_id", "st1"}, {"width", 1280}, {"height", 720}}}}, "st1", 0.25, 0.5,
       320.0, 360.0},
  };
  for (const auto& c : cases) {
    // A new stage and routing state per case keep the event count at one and leave no held pointer
    // from the case before.
    FakeStage s;
    s.held_manifest = c.manifest;
    RoutingState state;
    apply_input_event(state, s, "s1", c.target, pointer("down", c.x, c.y), true);
    ASSERT_EQ(s.events.size(), 1u) << c.name;
    EXPECT_EQ(s.events[0].first["x"], c.want_x) << c.name;
    EXPECT_EQ(s.events[0].first["y"], c.want_y) << c.name;
  }
}

TEST(ApplyInputEvent, UnknownTargetWithCoordinatesIsDroppedWhole) {
  FakeStage s;
  // The stage is made leader so that a relay sent by mistake would show up. With a known target
  // this same frame would be applied, held and sent.
  s.make_leader();
  RoutingState state;
  apply_input_event(state, s, "s1", "elsewhere", pointer("down", 0.5, 0.5), true);
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(state.held_pointers.empty());
  EXPECT_TRUE(s.sent.empty());
  // Without coordinates the same event is applied and relayed.
  Json dwell{{"t", "in"}, {"seq", 2}, {"at", 1}, {"ev", {{"kind", "dwell"}}}};
  apply_input_event(state, s, "s1", "elsewhere", dwell, true);
  EXPECT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.sent.size(), 1u);
}

TEST(ApplyInputEvent, AnXWithoutNumericYKeepsItsCoordinates) {
  FakeStage s;
  RoutingState state;
  // Mapping needs both coordinates as numbers. Here x stays the fraction 0.5 and does not become
  // 960, because half a mapped pair would mix two units.
  apply_input_event(state, s, "s1", "st1", pointer("move", 0.5, "top"), false);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].first["x"], 0.5);
  EXPECT_EQ(s.events[0].first["y"], "top");
  // The held pointer takes 0.5 for the missing y.
  EXPECT_EQ(state.held_pointers.at({"s1", "st1"}), std::make_pair(0.5, 0.5));
}

TEST(ApplyInputEvent, SourceTextForTheInteractionMachine) {
  struct Case {
    std::optional<std::string> source;
    std::string want;
  };
  // The interaction side is told "touch" for a mouse as well, and "hand" when the frame names no
  // source.
  for (const auto& c : std::vector<Case>{{"mouse", "touch"}, {"touch", "touch"}, {"hand", "hand"}, {std::nullopt, "hand"}}) {
    FakeStage s;
    RoutingState state;
    apply_input_event(state, s, "s1", "st1", pointer("down", 0.1, 0.1, c.source), false);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].second, c.want);
    if (c.source) EXPECT_EQ(s.events[0].first["source"], *c.source);  // the event keeps its own
  }
}

TEST(ApplyInputEvent, HeldPointersFollowDownMoveUpAndCancel) {
  FakeStage s;
  RoutingState state;
  apply_input_event(state, s, "s1", "st1", pointer("down", 0.1, 0.2), false);
  // The move must update the stored position, since that is where a later cancel would have to
  // take place. The key is the pair of sensor and target, and the position is kept in fractions.
  apply_input_event(state, s, "s1", "st1", pointer("move", 0.3, 0.4), false);
  ASSERT_EQ(state.held_pointers.size(), 1u);
  EXPECT_EQ(state.held_pointers.at({"s1", "st1"}), std::make_pair(0.3, 0.4));
  apply_input_event(state, s, "s1", "st1", pointer("up", 0.3, 0.4), false);
  EXPECT_TRUE(state.held_pointers.empty());
  apply_input_event(state, s, "s1", "st1", pointer("up", 0.3, 0.4), false);  // applied again, removes nothing
  // Down, move and two ups make four events. An up is passed on even when no pointer is held,
  // unlike a cancel.
  EXPECT_EQ(s.events.size(), 4u);
  // A cancel for a pointer that is not held is ignored entirely.
  apply_input_event(state, s, "s1", "st1", pointer("cancel", 0.3, 0.4), false);
  EXPECT_EQ(s.events.size(), 4u);
  // Another down comes first so that the cancel has a pointer to end. Both are applied, which
  // takes the count from 4 to 6, and the pointer is no longer held.
  apply_input_event(state, s, "s1", "st1", pointer("down", 0.3, 0.4), false);
  apply_input_event(state, s, "s1", "st1", bx_player::runtime::remote_input::pointer_cancel_frame(0.3, 0.4), false);
  EXPECT_EQ(s.events.size(), 6u);
  EXPECT_EQ(s.events.back().first["phase"], "cancel");
  EXPECT_TRUE(state.held_pointers.empty());
}

TEST(ApplyInputEvent, PresenceFactsGoToSensorMode) {
  FakeStage s;
  RoutingState state;
  // Only the frame with a presence object reaches sensor mode. Facts without one and pings change
  // nothing there, and none of the three counts as an input event.
  apply_input_event(state, s, "s1", "st1", Json{{"t", "facts"}, {"presence", {{"state", "near"}, {"count", 2}}}}, false);
  apply_input_event(state, s, "s1", "st1", Json{{"t", "facts"}, {"sign", nullptr}}, false);
  apply_input_event(state, s, "s1", "st1", Json{{"t", "ping"}, {"at", 1}}, false);
  ASSERT_EQ(s.facts.size(), 1u);
  EXPECT_EQ(s.facts[0].first, "near");
  EXPECT_EQ(s.facts[0].second, 2);
  EXPECT_TRUE(s.events.empty());
}

TEST(ApplyInputEvent, LeaderRelaysSignedFramesWithOneSequencePerPair) {
  FakeStage s;
  s.make_leader();
  RoutingState state;
  Json down = pointer("down", 0.5, 0.5);
  apply_input_event(state, s, "s1", "st1", down, true);
  ASSERT_EQ(s.sent.size(), 1u);
  ASSERT_EQ(s.repeated.size(), 1u);  // a "down" goes out twice with one seq
  // The repeat is the identical frame, with the same sequence number, so a receiver can tell it
  // from a second press. It covers the loss of one packet, as a lost "down" would lose the whole
  // press.
  EXPECT_EQ(s.sent[0], s.repeated[0]);
  const Json& f = s.sent[0];
  // The sequence of a pair starts just above the wall clock, so that it continues above the old
  // numbers after a restart of the leader.
  EXPECT_EQ(f["seq"], s.wall_ms + 1);
  EXPECT_EQ(f["at"], s.wall_ms + 5);
  EXPECT_EQ(f["device"], "screen-a1");
  EXPECT_EQ(f["frame"], down.dump());  // the device's fractions, not pixels
  // Builds the frame a second time from the same inputs, so the comparison covers the signature
  // along with every other member.
  auto expected = bx_player::input_stream::signed_frame_json("wall-1", "screen-a1", "s1", "st1", s.wall_ms + 1,
                                                             s.wall_ms + 5, down.dump(), "g.1", s.key->secret);
  EXPECT_EQ(f, *expected);
  // Moves, dwells, pings and measures go once; the sequence grows by one.
  s.wall_ms += 1000;
  for (const Json& once : {pointer("move", 0.6, 0.5), Json{{"t", "in"}, {"ev", {{"kind", "dwell"}}}},
                           Json{{"t", "ping"}, {"at", 5}}, Json{{"t", "measure"}, {"seq", 3}}}) {
    apply_input_event(state, s, "s1", "st1", once, true);
  }
  ASSERT_EQ(s.sent.size(), 5u);
  EXPECT_EQ(s.repeated.size(), 1u);
  // The down had the old clock + 1 and the four frames since then add one each, so the last has
  // the old clock + 5.
  EXPECT_EQ(s.sent[4]["seq"], s.wall_ms - 1000 + 5);
  // A new pair starts at the wall clock again.
  apply_input_event(state, s, "s1", "z1", pointer("up", 0.5, 0.5), true);
  // Sensor "s1" with target "z1" is another pair with its own counter, which starts from the clock
  // as it is now and not from the sequence of "st1".
  EXPECT_EQ(s.sent.back()["seq"], s.wall_ms + 1);
}

TEST(ApplyInputEvent, NoRelayWithoutTheConditions) {
  struct Case {
    std::string name;
    // Each change breaks one condition on a leader that would otherwise relay. A missing relay can
    // then only come from that condition.
    std::function<void(FakeStage&)> change;
    bool relay = true;
    std::string sensor = "s1";
  };
  std::vector<Case> cases{
      {"cloud frames are never relayed", [](FakeStage&) {}, false},
      {"no group", [](FakeStage& s) { s.group.reset(); }},
      {"empty group", [](FakeStage& s) { s.group = ""; }},
      {"not the leader", [](FakeStage& s) { s.role = "follower"; }},
      {"a sensor without a group key", [](FakeStage&) {}, true, "s2"},
      {"a secret that does not decode", [](FakeStage& s) { s.key->secret = "***"; }},
      {"the lan transport down", [](FakeStage& s) { s.lan_up = false; }},
  };
  for (const auto& c : cases) {
    FakeStage s;
    s.make_leader();
    c.change(s);
    RoutingState state;
    // The relay flag is the caller's: false stands for a frame from the cloud, which the other
    // screens are not to get from this one.
    apply_input_event(state, s, c.sensor, "st1", pointer("down", 0.5, 0.5), c.relay);
    EXPECT_EQ(s.events.size(), 1u) << c.name;  // the local effect stands
    EXPECT_TRUE(s.sent.empty()) << c.name;
    EXPECT_TRUE(s.repeated.empty()) << c.name;
  }
}

TEST(ApplyInputEvent, BodiesOver1024BytesAreAppliedButNotRelayed) {
  FakeStage s;
  s.make_leader();
  RoutingState state;
  Json big = pointer("down", 0.5, 0.5);
  // The note alone is 1100 bytes, which takes the body past the limit whatever else it holds. Only
  // the relay is skipped; the leader's own stage still gets the event.
  big["ev"]["note"] = std::string(1100, 'x');
  apply_input_event(state, s, "s1", "st1", big, true);
  EXPECT_EQ(s.events.size(), 1u);
  EXPECT_TRUE(s.sent.empty());
}

}  // namespace
