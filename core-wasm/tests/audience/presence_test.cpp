// Audience presence: arrival and leaving with hysteresis, thresholds, detector
// pacing, and times at the 64-bit edges.
#include <gtest/gtest.h>

#include "core_wasm/audience/presence.hpp"
#include "helpers.hpp"

namespace core_wasm::audience_test {
namespace {

Json presence(const Json& input) { return ok("presence.step", input); }

// Feeds measurements one after another; `face` < 0 means no face.
struct Space {
  Json settings = Json::object();
  Json state = nullptr;
  Json last;
  Space& operator()(std::int64_t at, double face = -1, Json detect = nullptr) {
    Json in = {{"state", state}, {"at", at}, {"settings", settings}, {"detect_ms", detect}};
    in["face"] = face < 0 ? Json(nullptr) : Json(face);
    last = presence(in);
    state = last["state"];
    return *this;
  }
  bool near() const { return last["presence"]["near"].get<bool>(); }
};

TEST(Presence, FreshStateWithoutFace) {
  Json r = presence(Json{{"at", 1000}});
  EXPECT_EQ(r.dump(),
            R"({"changed":true,"hands":false,"min_face":0.12,"next_ms":500,)"
            R"("presence":{"near":false,"since":1000},)"
            R"("state":{"arriving_at":null,"near":false,"seen_at":null,"since":1000}})");
}

TEST(Presence, ArrivalTakesTheArrivalTime) {
  Space s;
  s(0, 0.2);
  EXPECT_TRUE(s.last["changed"].get<bool>());
  EXPECT_FALSE(s.near());
  EXPECT_EQ(s.state["arriving_at"], 0);
  EXPECT_EQ(s.last["next_ms"], 250);
  s(500, 0.2);
  EXPECT_FALSE(s.last["changed"].get<bool>());
  EXPECT_FALSE(s.near());
  EXPECT_EQ(s.last["next_ms"], 250);
  s(1000, 0.2);
  EXPECT_TRUE(s.last["changed"].get<bool>());
  EXPECT_TRUE(s.near());
  EXPECT_EQ(s.last["presence"]["since"], 0);
  EXPECT_EQ(s.state["arriving_at"], nullptr);
  EXPECT_EQ(s.state["seen_at"], 1000);
  EXPECT_EQ(s.last["next_ms"], 250);
}

TEST(Presence, ThresholdIsInclusive) {
  struct Case {
    Json settings;
    double face;
    bool seen;
  };
  const Case cases[] = {
      {Json::object(), 0.12, true},
      {Json::object(), 0.1199, false},
      {{{"distance", "room"}}, 0.06, true},
      {{{"distance", "room"}}, 0.0599, false},
      {{{"distance", "close"}}, 0.22, true},
      {{{"distance", "close"}}, 0.2199, false},
      {{{"distance", "Room"}}, 0.12, true},
      {{{"distance", nullptr}}, 0.12, true},
      {{{"min_face", 0.3}}, 0.3, true},
      {{{"min_face", 0.3}}, 0.29, false},
      // min_face outside (0, 1) is ignored: the distance threshold applies.
      {{{"min_face", 1}, {"distance", "room"}}, 0.06, true},
      {{{"min_face", 0}}, 0.12, true},
      {{{"min_face", -0.5}}, 0.1199, false},
  };
  for (const auto& c : cases) {
    Json r = presence(Json{{"at", 0}, {"face", c.face}, {"settings", c.settings}});
    EXPECT_EQ(!r["state"]["arriving_at"].is_null(), c.seen) << c.settings.dump() << " " << c.face;
  }
  EXPECT_EQ(presence(Json{{"at", 0}, {"settings", {{"distance", "room"}}}})["min_face"], 0.06);
  EXPECT_EQ(presence(Json{{"at", 0}, {"settings", {{"distance", "close"}}}})["min_face"], 0.22);
  EXPECT_EQ(presence(Json{{"at", 0}, {"settings", {{"distance", "far"}}}})["min_face"], 0.12);
  EXPECT_EQ(presence(Json{{"at", 0}, {"settings", {{"min_face", 0.5}}}})["min_face"], 0.5);
}

TEST(Presence, GapsUpToOneSecondKeepAnArrival) {
  Space a;
  a(0, 0.2)(1001, 0.2);
  EXPECT_FALSE(a.near());
  EXPECT_EQ(a.state["arriving_at"], 1001);
  Space b;
  b(0, 0.2)(1000, 0.2);
  EXPECT_TRUE(b.near());
  EXPECT_EQ(b.last["presence"]["since"], 0);
  // No face: the arrival survives while the last sighting is at most 1000 ms old.
  Space c;
  c.settings = {{"arrive_s", 5}};
  c(0, 0.2)(1000);
  EXPECT_EQ(c.state["arriving_at"], 0);
  c(1001);
  EXPECT_EQ(c.state["arriving_at"], nullptr);
  EXPECT_EQ(c.last["next_ms"], 500);
}

TEST(Presence, LeavingCountsFromTheLastSighting) {
  Space s;
  s.settings = {{"arrive_s", 0}};
  s(0, 0.2);
  EXPECT_TRUE(s.near());
  s(5000, 0.2);
  EXPECT_EQ(s.state["seen_at"], 5000);
  s(14999);
  EXPECT_TRUE(s.near());
  EXPECT_FALSE(s.last["changed"].get<bool>());
  s(15000);
  EXPECT_FALSE(s.near());
  EXPECT_TRUE(s.last["changed"].get<bool>());
  EXPECT_EQ(s.last["presence"]["since"], 15000);
  EXPECT_EQ(s.state["seen_at"], 5000);  // kept
  // A near state without a sighting counts from `since`.
  Json r = presence(Json{{"state", {{"near", true}, {"since", 100}}}, {"at", 10099}});
  EXPECT_TRUE(r["state"]["near"].get<bool>());
  r = presence(Json{{"state", {{"near", true}, {"since", 100}}}, {"at", 10100}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
  r = presence(Json{{"state", {{"near", true}, {"since", 100}}}, {"at", 2100}, {"settings", {{"leave_s", 2}}}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
}

TEST(Presence, ArrivalAndLeavingTimes) {
  // arrive_s 0: near in the first step; a negative value takes the default.
  Space zero;
  zero.settings = {{"arrive_s", 0}};
  zero(7, 0.5);
  EXPECT_TRUE(zero.near());
  EXPECT_EQ(zero.last["presence"]["since"], 7);
  Space negative;
  negative.settings = {{"arrive_s", -1}};
  negative(0, 0.5)(999, 0.5);
  EXPECT_FALSE(negative.near());
  negative(1000, 0.5);
  EXPECT_TRUE(negative.near());
  // Seconds become milliseconds rounded half away from zero: 0.0015 s is 2 ms.
  Space half;
  half.settings = {{"arrive_s", 0.0015}};
  half(0, 0.5)(1, 0.5);
  EXPECT_FALSE(half.near());
  half(2, 0.5);
  EXPECT_TRUE(half.near());
}

TEST(Presence, Pacing) {
  struct Case {
    Json settings;
    bool near;
    Json detect;
    std::int64_t next;
  };
  const Case cases[] = {
      {{{"load", "low"}}, true, 100, 1250},
      {{{"load", "low"}}, true, 1000, 5000},
      {{{"load", "low"}}, false, nullptr, 1000},
      {{{"load", "low"}}, true, nullptr, 500},
      {{{"load", "high"}}, true, nullptr, 125},
      {{{"load", "high"}}, false, nullptr, 250},
      {{{"load", "HIGH"}}, false, nullptr, 500},
      {{{"load", "normal"}}, false, 100, 667},
      {{{"load", "normal"}}, false, 0, 500},
      {{{"load", "normal"}}, false, -50, 500},
      {{{"load", "high"}}, true, 1e308, 5000},
  };
  for (const auto& c : cases) {
    Json state = {{"near", c.near}, {"since", 0}, {"seen_at", 0}};
    // Near: a face renews the sighting; away: no face, so no arrival starts.
    Json face = c.near ? Json(0.5) : Json(nullptr);
    Json r = presence(Json{{"state", state}, {"at", 10}, {"face", face}, {"settings", c.settings}, {"detect_ms", c.detect}});
    EXPECT_EQ(r["next_ms"], c.next) << c.settings.dump() << " " << c.detect.dump();
  }
}

TEST(Presence, HandsOnlyWhileNear) {
  Space s;
  s.settings = {{"hands", true}};
  s(0, 0.5);
  EXPECT_FALSE(s.last["hands"].get<bool>());
  s(1000, 0.5);
  EXPECT_TRUE(s.last["hands"].get<bool>());
  s.settings = {{"hands", false}};
  s(1100, 0.5);
  EXPECT_FALSE(s.last["hands"].get<bool>());
}

TEST(Presence, TimesAreWholeMillisecondsRoundedDown) {
  Json r = presence(Json{{"at", 1000.9}, {"face", 0.5}});
  EXPECT_EQ(r["state"]["since"], 1000);
  EXPECT_EQ(r["state"]["arriving_at"], 1000);
  r = presence(Json{{"at", -0.5}});
  EXPECT_EQ(r["state"]["since"], -1);
}

TEST(Presence, ArrayFormReads) {
  Json r = presence(Json::array({Json::array({false, 0, 0, 0}), 500, 0.5}));
  EXPECT_EQ(r["state"]["arriving_at"], 0);
  EXPECT_EQ(r["state"]["seen_at"], 500);
}

TEST(Presence, RefusedInputs) {
  struct Case {
    Json input;
    const char* text;
  };
  const Case cases[] = {
      {Json::object(), "presence.step: invalid input: missing field `at`"},
      {Json{{"at", 1}, {"settings", nullptr}}, "presence.step: invalid input: invalid type: null, expected struct Settings"},
      {Json{{"at", 1}, {"state", {{"near", true}}}}, "presence.step: invalid input: missing field `since`"},
      {Json{{"at", 1}, {"state", {{"since", 1}}}}, "presence.step: invalid input: missing field `near`"},
      {Json{{"at", "1"}}, "presence.step: invalid input: invalid type: string \"1\", expected a number"},
      {Json{{"at", 1}, {"face", "big"}}, "presence.step: invalid input: invalid type: string \"big\", expected f64"},
      {Json{{"at", 1}, {"settings", {{"hands", 1}}}}, "presence.step: invalid input: invalid type: integer `1`, expected a boolean"},
      {nullptr, "presence.step: invalid input: invalid type: null, expected struct StepInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("presence.step", c.input), c.text) << c.input.dump();
}

// Times that the reader holds at the 64-bit limits, and settings far beyond
// any clock: differences saturate instead of wrapping.
TEST(Presence, SixtyFourBitEdges) {
  const Json top = 9223372036854775808.0;  // 2^63: read as the largest signed value
  // A sighting long after an arrival at the bottom of the range is a gap, not a
  // negative difference.
  Json r = presence(Json{{"state", {{"near", false}, {"since", 0}, {"arriving_at", -9223372036854775807LL - 1},
                                    {"seen_at", -9223372036854775807LL - 1}}},
                         {"at", top}, {"face", 0.5}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
  EXPECT_EQ(r["state"]["arriving_at"], 9223372036854775807LL);
  // Near, last seen at the bottom, now at the top: gone, not kept by a wrapped difference.
  r = presence(Json{{"state", {{"near", true}, {"since", 0}, {"seen_at", -9223372036854775807LL - 1}}}, {"at", top}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
  // A huge arrival time never arrives, also across the whole range.
  r = presence(Json{{"state", {{"near", false}, {"since", 0}, {"arriving_at", -9223372036854775807LL - 1},
                                    {"seen_at", top}}},
                    {"at", top}, {"face", 0.5}, {"settings", {{"arrive_s", 1e300}}}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
  r = presence(Json{{"at", 0}, {"face", 0.5}, {"settings", {{"arrive_s", 1e300}}}});
  EXPECT_FALSE(r["state"]["near"].get<bool>());
  // A huge leaving time keeps a visitor near.
  r = presence(Json{{"state", {{"near", true}, {"since", -9223372036854775807LL - 1}}}, {"at", top}, {"settings", {{"leave_s", 1e300}}}});
  EXPECT_TRUE(r["state"]["near"].get<bool>());
  // A huge detector budget gives 5000.
  r = presence(Json{{"at", 0}, {"detect_ms", 1.7e308}, {"settings", {{"load", "low"}}}});
  EXPECT_EQ(r["next_ms"], 5000);
}

}  // namespace
}  // namespace core_wasm::audience_test
