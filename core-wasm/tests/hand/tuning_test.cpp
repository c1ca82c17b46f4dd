// "hand.tuning": known keys within their limits, defaults for the rest.

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

// Sends JSON texts to the "hand.tuning" operation and checks the complete tuning that comes back.
// One test fixes the defaults, one walks a table of single inputs through limits, rounding and
// word choices, and the last goes row by row through hand::tuning_limits, so a row added there is
// tested without a change here.
Json tuning(const char* input) { return call("hand.tuning", j(input)); }

TEST(HandTuning, DefaultsForAnythingButAnObject) {
  for (const char* in : {"null", "[]", "\"x\"", "5", "true", "{}"}) {
    Json t = tuning(in);
    ASSERT_TRUE(t.is_object()) << in;
    EXPECT_EQ(t["algorithm"], "v2");
    EXPECT_EQ(t["max_hands"], 2.0);
    // Json compares 2 and 2.0 as equal, so the line above would also accept an integer; this one
    // pins the stored type.
    EXPECT_TRUE(t["max_hands"].is_number_float());
    EXPECT_EQ(t["pinch"]["close"], 0.3);
    EXPECT_EQ(t["pinch"]["open"], 0.5);
    EXPECT_EQ(t["pinch"]["onset"], "auto");
    EXPECT_EQ(t["hands"]["label_swap"], true);
    // Counts the top-level keys, a nested group as one, so a key added or dropped fails here even
    // when no other line names it.
    EXPECT_EQ(t.size(), 18u);
    EXPECT_TRUE(t["tilt"]["neutral_x"].is_null());
    EXPECT_TRUE(t["tilt"]["neutral_y"].is_null());
    EXPECT_EQ(t["relative"]["lock_ms"], 180.0);
    EXPECT_EQ(t["swipe"]["rest_speed_px_s"], 250.0);
  }
}

struct Case {
  const char* input;
  const char* path;  // JSON pointer
  Json expected;
};

TEST(HandTuning, LimitsRoundingAndChoices) {
  // A value past its limit falls back to the default, not to the nearest limit: lock_ms 500 gives
  // 180. Open depends on close: close 0.6 lifts the default open 0.5 to 0.6 + 0.15 = 0.75, but a
  // given open of 0.7 already lies above close and stays.
  const Case cases[] = {
      {R"({"max_hands": 1.4})", "/max_hands", 1.0},
      {R"({"max_hands": 1.5})", "/max_hands", 2.0},
      {R"({"max_hands": 3})", "/max_hands", 2.0},
      {R"({"max_hands": 0})", "/max_hands", 2.0},
      {R"({"max_hands": "1"})", "/max_hands", 2.0},
      {R"({"hands": {"confirm_frames": 2.5}})", "/hands/confirm_frames", 3.0},
      {R"({"hands": {"confirm_frames": 0}})", "/hands/confirm_frames", 3.0},
      {R"({"hands": {"confirm_frames": 10}})", "/hands/confirm_frames", 10.0},
      {R"({"pinch.close": 0.5})", "/pinch/close", 0.3},
      {R"({"pinch": {"close": 0.6}})", "/pinch/open", 0.75},
      {R"({"pinch": {"close": 0.6, "open": 0.7}})", "/pinch/open", 0.7},
      {R"({"pinch": {"close": 0.4, "open": 0.4}})", "/pinch/open", 0.4 + 0.15},
      {R"({"pinch": {"close": 0.95}})", "/pinch/close", 0.3},
      {R"({"pinch": {"close": 0.95}})", "/pinch/open", 0.5},
      {R"({"pinch": {"close": 0.9, "open": 0.2}})", "/pinch/open", 0.9 + 0.15},
      {R"({"dwell": {"hold_ms": 300}})", "/dwell/hold_ms", 300.0},
      {R"({"swipe": {"return_ms": 3000}})", "/swipe/return_ms", 3000.0},
      {R"({"tilt": {"range_x": 1.6}})", "/tilt/range_x", 0.45},
      {R"({"relative": {"lock_ms": 500}})", "/relative/lock_ms", 180.0},
      {R"({"sticky": null})", "/sticky", 0.25},
      {R"({"algorithm": "v1"})", "/algorithm", "v1"},
      {R"({"algorithm": "V1"})", "/algorithm", "v2"},
      {R"({"algorithm": {"v1": null}})", "/algorithm", "v2"},
      {R"({"pinch": {"onset": "fixed"}})", "/pinch/onset", "fixed"},
      {R"({"pinch": {"onset": "Fixed"}})", "/pinch/onset", "auto"},
      {R"({"pinch": 5, "onset": "fixed"})", "/pinch/onset", "auto"},
      {R"({"hands": {"label_swap": false}})", "/hands/label_swap", false},
      {R"({"hands": {"label_swap": 0}})", "/hands/label_swap", true},
      {R"({"hands": true})", "/hands/label_swap", true},
      {R"({"relative": 7})", "/relative/px_per_palm", 1800.0},
      {R"({"relative": {"px_per_palm": 5000}})", "/relative/px_per_palm", 1800.0},
      {R"({"relative": {"px_per_palm": 4000}})", "/relative/px_per_palm", 4000.0},
      {R"({"gate": {"reject_frames": 5}})", "/gate/reject_frames", 2.0},
      {R"({"lost_grace_ms": 1000})", "/lost_grace_ms", 1000.0},
      {R"({"motion": {"v1": 0.04}})", "/motion/v1", 0.3},
  };
  for (const auto& c : cases) {
    Json t = tuning(c.input);
    // at throws when the pointer leads nowhere, so a missing field fails the test instead of
    // reading as null.
    EXPECT_EQ(t.at(Json::json_pointer(c.path)), c.expected) << c.input << " " << c.path;
  }
}

TEST(HandTuning, EveryRowWritesItsOwnField) {
  // Each key set to its highest value lands in its field and nowhere else.
  for (const auto& row : hand::tuning_limits) {
    Json in = Json::object();
    // Row keys are dotted: "pinch.close" becomes the pointer "/pinch/close", and assigning through
    // it below creates the missing pinch object in the empty input.
    std::string path = "/" + std::string(row.key);
    for (auto& c : path)
      if (c == '.') c = '/';
    in[Json::json_pointer(path)] = row.highest;
    Json t = call("hand.tuning", in);
    Json d = call("hand.tuning", Json::object());
    double want = row.highest;
    // The highest close lies above the default open of 0.5, so open moves along with it; this is
    // the one row allowed to change a second field.
    if (row.key == "pinch.close") {
      EXPECT_EQ(t["pinch"]["open"], row.highest + 0.15);
    }
    EXPECT_EQ(t.at(Json::json_pointer(path)), want) << row.key;
    // The diff is a JSON Patch from the defaults to the answer. A row whose highest value equals
    // its default gives an empty patch, and then the check above is what covers it.
    Json diff = Json::diff(d, t);
    for (const auto& op : diff) {
      std::string p = op["path"];
      EXPECT_TRUE(p == path || (row.key == "pinch.close" && p == "/pinch/open")) << row.key << " changed " << p;
    }
  }
}

}  // namespace
}  // namespace core_wasm::hand_test
