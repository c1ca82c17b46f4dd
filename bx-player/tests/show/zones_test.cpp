/*
 * Checks how selection JSON is parsed into an arrangement of zones, how that arrangement becomes a
 * layout record and a message naming a renderer, and how deck offsets and loop positions are
 * computed. The helpers zone() and selection() build the input for the parsing tests, while the
 * layout, key and cut tests mostly fill an Arrangement by hand. The last tests are plain integer
 * arithmetic, pushed to the ends of the 64-bit range. The tests share no state, so their order
 * does not matter.
 */
#include "bx_player/content/render/zones.hpp"

#include <gtest/gtest.h>

#include <limits>

using bx_player::zones::Arrangement;
using bx_player::zones::Json;
namespace zones = bx_player::zones;

namespace {

// The sides are doubles, so they are stored as JSON floats even when whole. The comparisons with
// integer literals further down still hold, because nlohmann compares numbers by value across the
// two kinds.
Json zone(const std::string& id, double x, double y, double w, double h, bool audio = false) {
  return Json{{"zone_id", id}, {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}, {"audio", audio}};
}

Json selection(Json arrangement) { return Json{{"arrangement", std::move(arrangement)}}; }

}  // namespace

TEST(ReadArrangement, EightZonesGiveTheFirstSix) {
  Json list = Json::array();
  for (int i = 0; i < 8; ++i) list.push_back(zone("z" + std::to_string(i), i * 10, 0, 10, 10));
  auto a = zones::read_arrangement(selection({{"id", "grid"}, {"zones", list}}));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->zones.size(), 6u);
  EXPECT_EQ(a->zones.front().zone_id, "z0");
  EXPECT_EQ(a->zones.back().zone_id, "z5");
}

// The limit of six applies to accepted zones, not to list entries. Zero width drops "a", a missing
// id drops the second entry and a repeated id drops the second "b". That leaves b and c0 to c5,
// seven zones, so c5 is the one cut off.
TEST(ReadArrangement, SkippedZonesDoNotCount) {
  Json list = Json::array({zone("a", 0, 0, 0, 10), Json{{"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}},
                           zone("b", 0, 0, 5, 5), zone("b", 9, 9, 5, 5)});
  for (int i = 0; i < 6; ++i) list.push_back(zone("c" + std::to_string(i), 0, 0, 1, 1));
  auto a = zones::read_arrangement(selection({{"id", "x"}, {"zones", list}}));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->zones.size(), 6u);
  EXPECT_EQ(a->zones[0].zone_id, "b");
  EXPECT_EQ(a->zones[0].rect.x, 0);  // the first "b" keeps the id
  EXPECT_EQ(a->zones[5].zone_id, "c4");
}

// Null, an arrangement that is not an object, an empty or numeric id and a missing key all give no
// arrangement. A valid id without "zones" is different: it gives an arrangement with an empty
// list, which layout() must still write as an empty array and not as null.
TEST(ReadArrangement, NoArrangementCases) {
  for (const Json& answer : {Json(nullptr), Json{{"arrangement", "x"}}, Json{{"arrangement", {{"id", ""}}}},
                             Json{{"arrangement", {{"id", 4}}}}, Json::object()}) {
    EXPECT_FALSE(zones::read_arrangement(answer)) << answer.dump();
  }
  auto a = zones::read_arrangement(selection({{"id", "empty"}}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->zones.empty());
  Json record = zones::layout(*a, 1920, 1080, "contain", std::nullopt, 5, 0);
  EXPECT_EQ(record["views"], Json::array());
}

TEST(ReadRect, ShortKeysWinLongKeysServe) {
  // A short key that is present decides the side even when its value is unusable: the string "1"
  // under x fails the whole rect, although left holds a good number.
  EXPECT_FALSE(zones::read_rect(Json{{"x", "1"}, {"left", 1}, {"y", 0}, {"w", 1}, {"h", 1}}));
  auto r = zones::read_rect(Json{{"left", 1}, {"top", 2}, {"width", 3.5}, {"height", 4}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (zones::Rect{1, 2, 3.5, 4}));
  EXPECT_FALSE(zones::read_rect(Json{{"x", 1}, {"y", 2}, {"w", 3}}));
  EXPECT_FALSE(zones::read_rect(Json::array({1, 2, 3, 4})));
}

TEST(ReadArrangement, GapAndBackground) {
  struct Case {
    Json gap;
    double want;
  };
  // Numbers are clamped to 0..200 and fractions kept, while anything that is not a number counts
  // as no gap. A bad gap does not cost the arrangement.
  for (const Case& c : {Case{500, 200}, Case{-4, 0}, Case{"8", 0}, Case{12.5, 12.5}, Case{nullptr, 0}}) {
    auto a = zones::read_arrangement(selection({{"id", "g"}, {"gap", c.gap}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gap, c.want) << c.gap.dump();
  }
  struct Bg {
    Json value;
    std::optional<std::string> want;
  };
  // Accepted is # with exactly six hex digits, letter case kept. The three-digit form, colour
  // names, a non-hex digit such as g and plain numbers leave the background unset.
  for (const Bg& c : {Bg{"#aBc12F", "#aBc12F"}, Bg{"#abc", std::nullopt}, Bg{"red", std::nullopt},
                      Bg{"#abcdeg", std::nullopt}, Bg{7, std::nullopt}}) {
    auto a = zones::read_arrangement(selection({{"id", "g"}, {"background", c.value}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->background, c.want) << c.value.dump();
  }
}

// Half the gap comes off each side that does not lie on the canvas edge. With gap 10, "l" loses 5
// on its right and "r" loses 5 on its left, so 960 becomes 955 for both and "r" starts at 965.
TEST(Layout, GapTakenOffInnerSides) {
  Arrangement a{"halves", {}, std::nullopt, 10};
  std::set<std::string> seen;
  a.zones.push_back(*zones::read_zone(zone("l", 0, 0, 960, 1080), seen));
  a.zones.push_back(*zones::read_zone(zone("r", 960, 0, 960, 1080, true), seen));
  a.zones.push_back(*zones::read_zone(zone("near", 0, 0, 1919.6, 540), seen));
  a.zones.push_back(*zones::read_zone(zone("far", 0, 0, 1919.4 - 1, 540), seen));
  Json record = zones::layout(a, 1920, 1080, "cover", std::nullopt, 1000, -7);
  const Json& v = record["views"];
  EXPECT_EQ(v[0]["rect"], (Json{{"x", 0}, {"y", 0}, {"w", 955}, {"h", 1080}}));
  EXPECT_EQ(v[1]["rect"], (Json{{"x", 965}, {"y", 0}, {"w", 955}, {"h", 1080}}));
  EXPECT_EQ(v[1]["audio"], true);
  EXPECT_DOUBLE_EQ(v[2]["rect"]["w"].get<double>(), 1919.6);  // 0.4 short: on the edge
  // The right side at 1918.4 is 1.6 short of the canvas, too far to count as the edge, so it loses
  // the 5.
  EXPECT_DOUBLE_EQ(v[3]["rect"]["w"].get<double>(), 1918.4 - 5);
  EXPECT_EQ(record["at"], 1000);
  EXPECT_EQ(record["offset_ms"], -7);
  EXPECT_EQ(record["panel"], nullptr);
  EXPECT_EQ(record["type"], "zones");
  EXPECT_EQ(record["fit"], "cover");
  // Comparing the text also pins the number format: 1920.0 would pass a JSON comparison but not
  // this one.
  EXPECT_EQ(record["canvas"].dump(), R"({"h":1080,"w":1920})");
}

TEST(Layout, PanelAndMessage) {
  zones::PanelPlace panel{"c1r1", 1920, 0, 1920, 1080, 90};
  Json record = zones::layout(zones::full_arrangement(), 3840, 1080, "contain", panel, 1, 2);
  // The place is copied without the name "c1r1"; an extra key would break this equality.
  EXPECT_EQ(record["panel"], (Json{{"x", 1920}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"rotation", 90}}));
  Json message = zones::layout_message(record, "/r/index.html");
  EXPECT_EQ(message["t"], "layout");
  EXPECT_EQ(message["layout"]["renderer"], "/r/index.html");
  // A layout that already carries a renderer gets the new one in its place, so a finished message
  // can be addressed again.
  EXPECT_EQ(zones::layout_message(message["layout"], "/other")["layout"]["renderer"], "/other");
}

// The key spells out id, zones, gap and background, with * marking audio, so a change in any of
// them gives another key. Whole doubles must print without a decimal part (960.0 as 960). The last
// bar stays when there is no background.
TEST(LayoutKey, ShortestNumbersAndAudio) {
  Arrangement a{"two", {}, "#000000", 12.5};
  a.zones.push_back({"a", {0, 0, 960.0, 1080}, false});
  a.zones.push_back({"b", {960, 0, 960, 1080}, true});
  EXPECT_EQ(zones::layout_key(a), "two|a@0,0,960,1080|b@960,0,960,1080*|g12.5|#000000");
  EXPECT_EQ(zones::layout_key(zones::full_arrangement()), "full|g0|");
}

// The sound sits on z4, which a cut to three removes, so z0 takes it over. When the zone with
// sound survives the cut, as z1 does in the second round, nothing moves.
TEST(CutTo, AudioMovesToTheFirstKeptZone) {
  Arrangement a{"five", {}, std::nullopt, 0};
  for (int i = 0; i < 5; ++i) a.zones.push_back({"z" + std::to_string(i), {double(i), 0, 1, 1}, i == 4});
  Arrangement cut = zones::cut_to(a, 3);
  ASSERT_EQ(cut.zones.size(), 3u);
  EXPECT_TRUE(cut.zones[0].audio);
  EXPECT_NE(zones::layout_key(cut).find("|z0@0,0,1,1*|"), std::string::npos);
  EXPECT_EQ(zones::layout_key(cut).find("z3"), std::string::npos);
  a.zones[4].audio = false;
  a.zones[1].audio = true;
  cut = zones::cut_to(a, 3);
  EXPECT_FALSE(cut.zones[0].audio);
  EXPECT_TRUE(cut.zones[1].audio);
  EXPECT_TRUE(zones::cut_to(a, 0).zones.empty());
}

// Parts are 131072 (2^17) bytes apart, and an offset must fit a signed 64-bit integer. The last
// part that fits is 2^46 - 1, at 2^63 - 131072; the next would start at 2^63. Refusal is an empty
// result, so part 0 with its offset of 0 must stay distinguishable from it.
TEST(DeckPartOffset, HugePartsAreRefused) {
  EXPECT_EQ(zones::deck_part_offset(0), 0);
  EXPECT_EQ(zones::deck_part_offset(3), 3 * 131072);
  const std::uint64_t last = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 131072;
  EXPECT_TRUE(zones::deck_part_offset(last));
  EXPECT_FALSE(zones::deck_part_offset(last + 1));
  EXPECT_FALSE(zones::deck_part_offset(std::uint64_t{1} << 47));
  // 2^51 × 2^17 wraps to 0 in unsigned arithmetic: must not read the file's start.
  EXPECT_FALSE(zones::deck_part_offset(std::uint64_t{1} << 51));
  EXPECT_FALSE(zones::deck_part_offset(std::numeric_limits<std::uint64_t>::max()));
}

// Sums are held at the 64-bit limits instead of wrapping. A duration that is a fraction, a string,
// missing or too large for a signed integer (2^63) adds nothing, while the other shots still
// count. Negative durations do count: 4000 and -4000 make 0.
TEST(ZoneTiming, TotalsSaturateAndPositionsNeverDivideByZero) {
  struct Case {
    Json doc;
    std::int64_t total;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const Case& c : {
           Case{Json{{"shots", {{{"durationMs", 3000}}, {{"durationMs", 2000}}}}}, 5000},
           Case{Json{{"shots", {1, {{"durationMs", 1.5}}, {{"durationMs", "9"}}, Json::object()}}}, 0},
           Case{Json{{"shots", {{{"durationMs", max}}, {{"durationMs", max}}}}}, max},
           Case{Json{{"shots", {{{"durationMs", min}}, {{"durationMs", -5}}}}}, min},
           Case{Json{{"shots", {{{"durationMs", std::uint64_t{1} << 63}}, {{"durationMs", 7}}}}}, 7},
           Case{Json{{"shots", {{{"durationMs", 4000}}, {{"durationMs", -4000}}}}}, 0},
           Case{Json{{"shots", "none"}}, 0},
           Case{Json(nullptr), 0},
       }) {
    EXPECT_EQ(zones::shots_total_ms(c.doc), c.total) << c.doc.dump();
  }
}

// The position is now - epoch modulo the total, brought into 0..total-1 even for a negative
// difference: 500 - 1000 = -500, which in a loop of 5000 is 4500. A total of zero or less gives 0
// instead of a division.
TEST(ZoneTiming, LoopPositionIsTheExactRemainder) {
  struct Case {
    std::int64_t now, epoch, total, position;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const Case& c : {
           Case{10500, 1000, 5000, 4500},
           Case{500, 1000, 5000, 4500},  // now before the epoch
           Case{10500, 1000, 0, 0},
           Case{10500, 1000, -3, 0},
           Case{5, min, 1000, 813},  // 2^63 + 5: held at 2^63 - 1 it would give 807
           Case{min, max, 1000, 385},  // -(2^64 - 1)
           Case{max, min, max, 1},  // now - epoch (2^64 - 1) overflows 64 bits
           Case{min, min, 1000, 0},
           Case{-1, 0, 1000, 999},  // negative now
           Case{-2500, -1000, 1000, 500},
           Case{max, 0, 1, 0},  // a loop of 1 ms
           Case{min, max, 1, 0},
           Case{max, min, 2, 1},
           Case{max, max - 1, max, 1},
           Case{0, 1, max, max - 1},
       }) {
    EXPECT_EQ(zones::loop_position_ms(c.now, c.epoch, c.total), c.position)
        << c.now << " " << c.epoch << " " << c.total;
  }
  // The programme form: without a loop the time since the epoch, held at the limit.
  const Json looped{{"shots", {{{"durationMs", 1000}}}}};
  const Json still{{"shots", {{{"durationMs", 0}}}}};
  // Here the epoch comes before now, the reverse of loop_position_ms(). Without an epoch the
  // position is 0, and a programme with no loop also gives 0 while its epoch lies ahead (10
  // against 5).
  EXPECT_EQ(zones::loop_position(looped, min, 5), 813);
  EXPECT_EQ(zones::loop_position(looped, std::nullopt, 5), 0);
  EXPECT_EQ(zones::loop_position(still, min, 5), max);
  EXPECT_EQ(zones::loop_position(still, 10, 5), 0);
  EXPECT_EQ(zones::loop_position(still, -10, 5), 15);
}
