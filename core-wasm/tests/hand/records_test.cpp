// The hand records: reading from objects and arrays, defaults, refusal texts,
// and writing back.

#include <gtest/gtest.h>

#include <limits>

#include "helpers.hpp"

namespace core_wasm::hand_test {
namespace {

using namespace core_wasm::hand;

// Pins how the hand records read from JSON and how they are written. Refusal rows pair an input
// with the exact text that refusal<T> must give, so rewording a message breaks rows here. Other
// tests read a record, write it and compare the two, or fill a Track or HandStepper in code first.
// The last test covers events and summaries, which are checked in the written direction. The tests
// share no state and can run in any order.
struct Refusal {
  const char* what;
  const char* input;
  std::string text;  // "" when the value reads
};

TEST(HandRecords, PointFormsAndRefusals) {
  // An array must have the exact length, and too few and too many elements give different texts,
  // while an object may carry unknown members, which are skipped.
  const Refusal cases[] = {
      {"object", R"({"x": 1, "y": 2})", ""},
      {"array", "[1, 2]", ""},
      {"short array", "[1]", "invalid length 1, expected struct Point with 2 elements"},
      {"long array", "[1, 2, 3]", "invalid length 3, expected fewer elements in array"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Point"},
      {"missing y", R"({"x": 1})", "missing field `y`"},
      {"unknown member", R"({"x": 1, "y": 2, "colour": {"deep": [null]}})", ""},
      {"null number", R"({"x": null, "y": 2})", "invalid type: unit value, expected f64"},
      {"null record", "null", "invalid type: unit value, expected struct Point"},
      {"text number", R"({"x": "1", "y": 2})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Point>(j(c.input)), c.text) << c.what;
  auto a = read_record<Point>(j("[1, 2]"));
  auto o = read_record<Point>(j(R"({"x": 1, "y": 2})"));
  ASSERT_TRUE(a.ok() && o.ok());
  EXPECT_EQ(a.value(), o.value());
  // Whole numbers are written as floats.
  EXPECT_EQ(write_record(a.value()).dump(), R"({"x":1.0,"y":2.0})");
}

TEST(HandRecords, ChoiceFormsAndRefusals) {
  // A choice reads from its bare word or from a map with one key whose value is null. Words are
  // matched with case, so Move is refused, and an empty map gives the same text as one with two
  // keys.
  const Refusal cases[] = {
      {"string", R"("move")", ""},
      {"single key", R"({"move": null})", ""},
      {"member not null", R"({"move": 1})", "invalid type: integer `1`, expected unit"},
      {"empty map", "{}", "invalid value: map, expected map with a single key"},
      {"two keys", R"({"move": null, "tilt": null})", "invalid value: map, expected map with a single key"},
      {"case", R"("Move")", "unknown variant `Move`, expected one of `move`, `tilt`, `hybrid`"},
      {"number", "3", "invalid type: integer `3`, expected string or map"},
      {"null", "null", "invalid type: unit value, expected string or map"},
      {"unknown key", R"({"spin": null})", "unknown variant `spin`, expected one of `move`, `tilt`, `hybrid`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Steering>(j(c.input)), c.text) << c.what;
  EXPECT_EQ(refusal<Pointing>(j(R"("abs")")), "unknown variant `abs`, expected `relative` or `absolute`");
}

TEST(HandRecords, OptionalNumbersAndNonFiniteValues) {
  auto l = read_record<Landmark>(j(R"({"x": 1, "y": 2, "z": null})"));
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l->z.has_value());
  EXPECT_TRUE(write_record(l.value())["z"].is_null());
  // x is a required number, so infinity becomes null on writing and the result would not read back
  // as a Point; scrub, tested below, keeps a state from getting there.
  Point inf{std::numeric_limits<double>::infinity(), 1};
  EXPECT_TRUE(write_record(inf)["x"].is_null());
}

TEST(HandRecords, FilterRecords) {
  auto e = read_record<OneEuroOptions>(j("{}"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), (OneEuroOptions{3.9, 0.01, 1.0}));
  auto f = read_record<FilterOptions>(j("{}"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), (FilterOptions{1.6, 14.0, 1.0}));
  auto t = read_record<TiltOptions>(j("{}"));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->neutral_x || t->neutral_y);
  // A fault in an inner record is reported by the field name alone: dx missing inside fx is named
  // as `dx`, without the path.
  const Refusal cases[] = {
      {"smoother without options", R"({"fx": {"dx": 0, "at": 0}, "fy": {"dx": 0, "at": 0}})",
       "missing field `options`"},
      {"one-euro without dx", R"({"options": {}, "fx": {"at": 0}, "fy": {"dx": 0, "at": 0}})",
       "missing field `dx`"},
      {"one-euro without at", R"({"options": {}, "fx": {"dx": 0}, "fy": {"dx": 0, "at": 0}})",
       "missing field `at`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<PointSmoother>(j(c.input)), c.text) << c.what;
  EXPECT_EQ(refusal<ActiveBox>(j(R"({"top": 0, "right": 0, "bottom": 0})")), "missing field `left`");
  auto ch = read_record<OneEuro>(j(R"({"x": null, "dx": 0, "at": 0})"));
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE(ch->x.has_value());
}

TEST(HandRecords, DetectorRecords) {
  EXPECT_EQ(refusal<PinchDetector>(j(R"([{}, null, false])")),
            "invalid length 3, expected struct PinchDetector with 4 elements");
  EXPECT_EQ(refusal<PinchDetector>(j(R"([{}, null, false, []])")), "");
  EXPECT_EQ(refusal<PinchV2>(j(R"([{}, [], false, null, false, null, false, null])")),
            "invalid length 8, expected struct PinchV2 with 9 elements");
  EXPECT_EQ(refusal<RelativeOptions>(j(R"({"jump": null})")), "");
  auto r = read_record<RelativeOptions>(j(R"({"jump": null})"));
  // null leaves jump without a value, while regrip, left out, takes its default of 0.12.
  EXPECT_FALSE(r->jump.has_value());
  EXPECT_EQ(r->regrip, 0.12);
  EXPECT_EQ(refusal<PinchOptions>(j(R"({"onset": "Fixed"})")),
            "unknown variant `Fixed`, expected `auto` or `fixed`");
  Json swipe = {{"options", Json::object()}, {"trail", Json::array()}, {"until", 0}, {"rested", false}};
  EXPECT_EQ(refusal<SwipeDetector>(swipe), "");
  swipe["last"] = j(R"(["up", 5])");
  auto s = read_record<SwipeDetector>(swipe);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(write_record(s.value())["last"], j(R"(["up", 5.0])"));
  swipe["last"] = j(R"(["up"])");
  EXPECT_EQ(refusal<SwipeDetector>(swipe), "invalid length 1, expected a tuple of size 2");
  swipe["last"] = j(R"("up")");
  EXPECT_EQ(refusal<SwipeDetector>(swipe), "invalid type: string \"up\", expected a tuple of size 2");
  // last goes back to null before trail is broken, so the refusal can come from trail alone.
  swipe["last"] = nullptr;
  swipe["trail"] = j(R"({"x": 1})");
  EXPECT_EQ(refusal<SwipeDetector>(swipe), "invalid type: map, expected a sequence");
}

// A fresh track as the engine makes one, written and read back.
Json written_track() {
  // Fills the optional members and puts an entry in two of the trails, so a round trip that
  // dropped one of them would show. 4294967295 is the largest id a u32 holds.
  Track t;
  t.id = 4294967295u;
  t.hand = Hand::left;
  t.held = Point{1, 2};
  t.relative = RelativePointer{};
  t.calm_since = 7;
  t.pinch.trail.push_back({1, 2, 3});
  t.pinch2.hist.push_back({1, 0.5, 2, 3});
  t.swipes.last = SwipeLast{SwipeDir::down, 9};
  t.tilt_neutral = Point{0.1, 0.2};
  return write_record(t);
}

TEST(HandRecords, TrackRoundTrip) {
  Json w = written_track();
  // A new Track member changes this count, the name list below and the 42 in the refusal text.
  EXPECT_EQ(w.size(), 42u);
  auto back = read_record<Track>(w);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(write_record(back.value()), w);
  // The array form of the same track.
  Json arr = Json::array();
  // These names stand in the order the array form is read. They have to be spelled out because the
  // written object sorts its keys and so does not keep that order.
  for (const auto& f : {"id", "hand", "vote", "hits", "confirmed", "active", "born", "seen_at", "missing",
                        "dropped", "origin", "cursor", "closing", "last_t", "dtbar", "sbar", "ab", "z",
                        "rejects", "held", "smoother", "pinch", "relative", "dwell", "swipes", "filter_t",
                        "f", "base", "locked", "rest", "calm_since", "fast", "noise2", "vel", "vc",
                        "pinch2", "rebase", "moved", "tilt_f", "tilt_t", "tilt_out", "tilt_neutral"})
    arr.push_back(w[f]);
  auto from_array = read_record<Track>(arr);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(write_record(from_array.value()), w);
  // The last five may be left off an array; the 37th may not.
  Json short_arr(arr.begin(), arr.begin() + 37);
  auto s = read_record<Track>(short_arr);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(s->tilt_neutral.has_value());
  Json shorter(arr.begin(), arr.begin() + 36);
  EXPECT_EQ(refusal<Track>(shorter), "invalid length 36, expected struct Track with 42 elements");
}

TEST(HandRecords, TrackOptionalAndRequiredMembers) {
  Json w = written_track();
  // An object may lack these wherever they stand in the order, hand for one, while an array can
  // drop members at its end alone. Of those without an optional type, moved and tilt_t are checked
  // below to fall back to zero.
  for (const auto* k : {"moved", "tilt_f", "tilt_t", "tilt_out", "hand", "held", "relative", "calm_since",
                        "tilt_neutral"}) {
    Json t = w;
    t.erase(k);
    auto r = read_record<Track>(t);
    ASSERT_TRUE(r.ok()) << k << ": " << r.error();
  }
  Json t = w;
  t.erase("moved");
  t.erase("tilt_t");
  auto r = read_record<Track>(t);
  EXPECT_EQ(r->moved, (Point{0, 0}));
  EXPECT_EQ(r->tilt_t, 0);
  t = w;
  t.erase("rebase");
  EXPECT_EQ(refusal<Track>(t), "missing field `rebase`");
  t = w;
  // A whole number out of range is an invalid value, a fraction an invalid type. The largest id
  // tried, 4294967296, is 2^32, one above the id in written_track.
  t["id"] = -1;
  EXPECT_EQ(refusal<Track>(t), "invalid value: integer `-1`, expected u32");
  t["id"] = 1.5;
  EXPECT_EQ(refusal<Track>(t), "invalid type: floating point `1.5`, expected u32");
  t["id"] = 4294967296;
  EXPECT_EQ(refusal<Track>(t), "invalid value: integer `4294967296`, expected u32");
}

TEST(HandRecords, StepperAndMemory) {
  // The sixth element may be left off an array; the fifth may not.
  EXPECT_EQ(refusal<HandStepper>(j("[false, 0, [], null, null]")), "");
  EXPECT_EQ(refusal<HandStepper>(j("[false, 0, [], null]")),
            "invalid length 4, expected struct HandStepper with 6 elements");
  EXPECT_EQ(refusal<HandStepper>(j(R"({"closing": 0})")), "missing field `seeing`");
  auto s = read_record<HandStepper>(j(R"({"seeing": false, "closing": 0})"));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->memory.empty() && s->tracks.empty() && !s->built && !s->pointer);
  auto m = read_record<Remembered>(j(R"({"at": 5, "x": 1, "y": 2})"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->hand.has_value());
  EXPECT_EQ(refusal<Remembered>(j(R"({"x": 1, "y": 2})")), "missing field `at`");
  EXPECT_EQ(refusal<Remembered>(j(R"([null, 5, 1])")),
            "invalid length 3, expected struct Remembered with 4 elements");
}

TEST(HandRecords, ScrubLeavesNoNonFiniteNumber) {
  HandStepper s;
  Track t;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bad numbers go into different kinds of places: a plain member, an optional, a list entry,
  // inside last, a nested cursor and the stepper itself. A required one that scrub passed over
  // would show as a failed read below.
  t.sbar = nan;
  t.calm_since = std::numeric_limits<double>::infinity();
  t.pinch2.hist.push_back({nan, 1, 2, 3});
  t.swipes.last = SwipeLast{SwipeDir::up, nan};
  t.relative = RelativePointer{};
  t.relative->cursor.x = -std::numeric_limits<double>::infinity();
  s.tracks.push_back(t);
  s.closing = nan;
  s.pointer = Point{nan, 1};
  // scrub changes s in place and has to run before writing: a NaN left in a required number would
  // be written as null and refused on reading.
  scrub(s);
  Json w = write_record(s);
  auto back = read_record<HandStepper>(w);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(write_record(back.value()), w);
  // An optional number is emptied, a plain one becomes 0.
  EXPECT_FALSE(s.tracks[0].calm_since.has_value());
  EXPECT_EQ(s.tracks[0].sbar, 0);
}

TEST(HandEvents, ObjectsOfEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    HandEvent event;
    const char* json;
  } cases[] = {
      {PresenceEvent{true, 2}, R"({"count": 2, "kind": "presence", "state": "engaged"})"},
      {PresenceEvent{false, 0}, R"({"count": 0, "kind": "presence", "state": "none"})"},
      {PointerEvent{3, Hand::left, 1, 2.5, "down"},
       R"({"hand": "left", "kind": "pointer", "phase": "down", "pointer_id": 3, "source": "hand", "x": 1.0, "y": 2.5})"},
      {SwipeEvent{1, std::nullopt, SwipeDir::up},
       R"({"dir": "up", "hand": null, "kind": "swipe", "pointer_id": 1, "source": "hand"})"},
      {DwellEvent{1, Hand::right, 0.5, 3, 4},
       R"({"hand": "right", "kind": "dwell", "pointer_id": 1, "progress": 0.5, "x": 3.0, "y": 4.0})"},
      {PinchEvent{1, std::nullopt, nan, true},
       R"({"closed": true, "hand": null, "kind": "pinch", "pointer_id": 1, "progress": null})"},
  };
  for (const auto& c : cases) {
    Json w = to_json(c.event);
    EXPECT_EQ(w, j(c.json));
    // The comparison above treats 1 and 1.0 as equal, so the text is compared as well. Parsing
    // sorts the keys of the expected row, which may therefore be typed in any order.
    EXPECT_EQ(w.dump(), j(c.json).dump()) << "keys in byte order, numbers as floats";
  }
  HandSummary s{1, 2, 0.25, 7, std::nullopt, true, false};
  // Here the expected text is literal, so it fixes key order and number form: id stays 7 while x
  // is 1.0.
  EXPECT_EQ(to_json(s).dump(),
            R"({"active":false,"closing":0.25,"hand":null,"id":7,"pinched":true,"x":1.0,"y":2.0})");
}

}  // namespace
}  // namespace core_wasm::hand_test
