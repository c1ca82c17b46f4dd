// The wall document read as panels, canvases, panel ids, rotations, the audio
// panel and the narrowed transports.

#include <gtest/gtest.h>

#include "bx_player/wall/geometry.hpp"

namespace {

using bx_player::geometry::Json;
namespace g = bx_player::geometry;

// For an empty wall object wall_panels fills in two columns, one row and 1920 by 1080 panels,
// while panel_rect gives no rectangle for the same object. The two readers therefore differ on a
// wall that says nothing of its size.
TEST(Geometry, DefaultGridIsTwoPanelsButHasNoStrictRect) {
  Json wall = Json::object();
  auto panels = g::wall_panels(wall);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0], (g::Panel{"0,0", 0, 0, 1920, 1080, 0}));
  EXPECT_EQ(panels[1], (g::Panel{"1,0", 1920, 0, 1920, 1080, 0}));
  EXPECT_FALSE(g::panel_rect(wall, std::string("1,0")));
}

// The arguments after the value are the default, the lowest and the highest result. Null and an
// empty string end at the lowest value, 1, whereas an absent value, an array, "x" and "inf" give
// the default, 2. Numbers inside strings count, with spaces around them and exponents allowed: "
// 2.5 " gives 3 and "1e1" gives 10.
TEST(Geometry, LayoutIntReadsTable) {
  struct Case {
    const char* json;  // nullptr: absent
    std::int64_t want;
  };
  // "cols": default 2, clamped to 1..16.
  const Case cases[] = {{nullptr, 2},  {"null", 1},    {"\"3\"", 3}, {"\" 2.5 \"", 3}, {"[]", 2},
                        {"true", 1},   {"2.5", 3},     {"-2.5", 1},  {"40", 16},       {"\"\"", 1},
                        {"\"x\"", 2},  {"\"1e1\"", 10}, {"\"inf\"", 2}};
  for (const auto& c : cases) {
    std::optional<Json> v;
    if (c.json) v = Json::parse(c.json);
    // Absence is passed as a null pointer, which is not the same as a JSON null: the first gives 2
    // and the second 1.
    EXPECT_EQ(g::layout_int(v ? &*v : nullptr, 2, 1, 16), c.want) << (c.json ? c.json : "absent");
  }
  // In the table the clamp to 1 hides how negative halves round. With a range of -100 to 100 it
  // shows: -2.5 becomes -2, so halves go up, just as 2.5 becomes 3.
  Json half = -2.5;
  EXPECT_EQ(g::layout_int(&half, 0, -100, 100), -2);
}

// Angles go to the nearest quarter turn, halves upwards, and then into 0 to 270: 45 is half a turn
// step and gives 90, -45 gives 0, and 450 is five steps, which wraps to 90. Text that is no
// number, a huge number and a missing value all give 0.
TEST(Geometry, RotationTable) {
  const std::pair<Json, int> cases[] = {{45, 90},   {-45, 0},  {-90, 270}, {450, 90},
                                        {179, 180}, {"x", 0},  {"270", 270}, {1e300, 0}};
  for (const auto& [v, want] : cases) EXPECT_EQ(g::rotation_of(&v), want) << v.dump();
  EXPECT_EQ(g::rotation_of(nullptr), 0);
}

// A single panel is not a wall, in a grid or a mosaic, and neither is a document that is not an
// object. The answer is an empty list, not an error.
TEST(Geometry, TinyWallsAreNoWalls) {
  EXPECT_TRUE(g::wall_panels(Json{{"cols", 1}, {"rows", 1}}).empty());
  EXPECT_TRUE(g::wall_panels(Json{{"layout", "mosaic"}, {"panels", {{{"id", "a"}}}}}).empty());
  EXPECT_TRUE(g::wall_panels(Json::array()).empty());
}

TEST(Geometry, GridRectWithBezel) {
  Json wall{{"cols", 3}, {"rows", 1}, {"panel_width", 1920}, {"panel_height", 1080}, {"bezel_px", 10}};
  // The fields are the wall's width and height, then the panel's x, y, width and height. Three
  // panels and the two gaps between them make 3 * 1920 + 2 * 10 = 5780, and column 1 starts at
  // 1920 + 10 = 1930.
  const g::PanelRect want{5780, 1080, 1930, 0, 1920, 1080};
  EXPECT_EQ(g::panel_rect(wall, std::string("1,0")), want);
  EXPECT_EQ(g::panel_rect(wall, std::string("c1r0")), want);
  EXPECT_FALSE(g::panel_rect(wall, std::string("3,0")));
  EXPECT_FALSE(g::panel_rect(wall, std::nullopt));
  EXPECT_FALSE(g::panel_rect(wall, std::string("!!")));
}

// wall_panels moves the mosaic so that its smallest x and y, here 100 and 50, become 0, which puts
// b at 800,0. panel_rect keeps b at 900,50 and measures the wall from the origin: 900 + 800 = 1700
// and 50 + 600 = 650. The rotation of 90 does not swap b's width and height.
TEST(Geometry, MosaicShiftedForZonesButAsWrittenForRenderer) {
  Json wall{{"layout", "mosaic"},
            {"panels",
             {{{"id", "a"}, {"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}},
              {{"id", "b"}, {"x", 900}, {"y", 50}, {"width", 800}, {"height", 600}, {"rotation", 90}}}}};
  auto panels = g::wall_panels(wall);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0], (g::Panel{"a", 0, 0, 800, 600, 0}));
  EXPECT_EQ(panels[1], (g::Panel{"b", 800, 0, 800, 600, 90}));
  EXPECT_EQ(g::panel_rect(wall, std::string("b")), (g::PanelRect{1700, 650, 900, 50, 800, 600}));
}

// Text ids are folded to lower case with dashes. An entry whose id is a number or missing is named
// by its 1-based place in the list, and a repeated id gets -2, then -3.
TEST(Geometry, MosaicIds) {
  Json list = Json::array();
  list.push_back({{"id", "Left Screen!"}});
  list.push_back({{"id", 12}});
  list.push_back(Json::object());
  list.push_back({{"id", "left"}});
  list.push_back({{"id", "left"}});
  list.push_back({{"id", "left"}});
  list.push_back(7);  // not an object: skipped, still counted
  for (int i = 0; i < 30; ++i) list.push_back({{"id", "z" + std::to_string(i)}});
  auto panels = g::wall_panels(Json{{"layout", "mosaic"}, {"panels", list}});
  std::vector<std::string> ids;
  for (const auto& p : panels) ids.push_back(p.id);
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(ids[0], "left-screen");
  EXPECT_EQ(ids[1], "p2");
  EXPECT_EQ(ids[2], "p3");
  EXPECT_EQ(ids[3], "left");
  EXPECT_EQ(ids[4], "left-2");
  EXPECT_EQ(ids[5], "left-3");
  // 32 entries looked at: six panels, one skipped, 25 of the z panels.
  EXPECT_EQ(ids.size(), 31u);
  // Seven entries come before the z ones, so the limit of 32 leaves room for z0 to z24.
  EXPECT_EQ(ids.back(), "z24");
}

// Positions given as an object, an array or "1/0" come out as "col,row" without leading zeros.
// "c1r0" stays as it is, so callers must still match that form to a position. Digits alone, a
// fraction or an array of three give no key.
TEST(Geometry, PanelKeyTable) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"col", 1}, {"row", 0}}, "1,0"},
      {Json{{"c", 64}, {"r", 0}}, std::nullopt},
      {Json::array({1, 0}), "1,0"},
      {Json::array({1, 0, 2}), std::nullopt},
      {"1/0", "1,0"},
      {"01/2", "1,2"},
      {"c1r0", "c1r0"},
      {"Lobby-2", "lobby-2"},
      {"123", std::nullopt},
      {Json{{"id", "2,1"}}, "2,1"},
      {Json{{"col", 1.5}, {"row", 0}}, std::nullopt},
      {true, std::nullopt}};
  for (const auto& [ref, want] : cases) EXPECT_EQ(g::panel_key(ref), want) << ref.dump();
}

TEST(Geometry, ThisPanel) {
  Json grid{{"cols", 2}, {"rows", 1}};
  // The name form finds the grid panel whose id is "1,0".
  auto p = g::this_panel(grid, "c1r0");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "1,0");
  EXPECT_EQ(p->x, 1920);
  // A rectangle given outright.
  auto r = g::this_panel(grid, Json{{"x", 5}, {"y", 6}, {"w", 10}, {"h", 20}, {"rotation", 180}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (g::Panel{"panel", 5, 6, 10, 20, 180}));
  // A zero-sized rectangle falls back to the wall, where its key finds nothing.
  EXPECT_FALSE(g::this_panel(grid, Json{{"x", 5}, {"y", 6}, {"w", 0}, {"h", 20}}));
  // "2x3" is a name in a mosaic, but read_panel_id reads it as the position 2,3.
  Json mosaic{{"layout", "mosaic"}, {"panels", {{{"id", "2x3"}}, {{"id", "b"}}}}};
  EXPECT_EQ(g::wall_panels(mosaic)[0].id, "2x3");
  EXPECT_FALSE(g::this_panel(mosaic, "2x3"));
}

// The result is a script that fills a style element. For 0 it empties that element, so a rotation
// set earlier goes away. A quarter turn swaps the page's sides, with the width taken from the
// viewport's height.
TEST(Geometry, RotationCss) {
  EXPECT_NE(g::rotation_css(0).find("s.textContent=\"\";"), std::string::npos);
  auto css = g::rotation_css(90);
  EXPECT_NE(css.find("width:100vh!important;height:100vw!important"), std::string::npos);
  EXPECT_NE(css.find("rotate(90deg)"), std::string::npos);
  EXPECT_NE(g::rotation_css(180).find("body{transform:rotate(180deg)}"), std::string::npos);
  // Unlike rotation_of, which turns 45 into 90, this does not round: an angle it does not know
  // counts as 0.
  EXPECT_EQ(g::rotation_css(45), g::rotation_css(0));
  EXPECT_TRUE(css.starts_with("(function(){var s=document.getElementById('bx-mount');"));
}

TEST(Geometry, RestrictTransports) {
  Json config{{"group", "w"}, {"transports", {"lan", 3, "realtime", "lan", "media"}}};
  std::vector<std::string> allowed{"lan"};
  // Order and repeats are kept; the number 3 is dropped along with the names that are not allowed.
  EXPECT_EQ(g::restrict_transports(config, allowed)->at("transports"), Json::array({"lan", "lan"}));
  // An empty list allows nothing, while no list at all means no restriction and leaves the config
  // unchanged.
  EXPECT_EQ(g::restrict_transports(config, std::vector<std::string>{})->at("transports"), Json::array());
  EXPECT_EQ(g::restrict_transports(config, std::nullopt), config);
  EXPECT_EQ(g::restrict_transports(std::nullopt, allowed), std::nullopt);
  // A "transports" that is not an array passes through untouched.
  Json odd{{"transports", "lan"}};
  EXPECT_EQ(g::restrict_transports(odd, allowed), odd);
}

// Converts both ways between "col,row" and "cCrR", dropping leading zeros. Spaces are accepted
// around the slash but not inside the c-r form, which must also be lower case and start with the
// column.
TEST(Geometry, ConvertPanelIdTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1,2", "c1r2"}, {"01/2", "c1r2"}, {"7 / 10", "c7r10"}, {"100,1", std::nullopt}, {"1,2,3", std::nullopt},
      {"c1r2", "1,2"}, {"c03r1", "3,1"}, {"c1 r2", std::nullopt}, {"r1c2", std::nullopt}, {"C1R2", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(g::convert_panel_id(text), want) << text;
}

TEST(Geometry, AudioPanel) {
  EXPECT_EQ(g::wall_audio_panel(Json{{"cols", 1}, {"rows", 1}}), std::nullopt);
  EXPECT_EQ(g::wall_audio_panel(Json{{"cols", 3}, {"rows", 2}, {"audio_panel", "2,1"}}), "2,1");
  // The setting must be written as "col,row" here: "c2r0" is not matched, so the first panel is
  // chosen.
  EXPECT_EQ(g::wall_audio_panel(Json{{"cols", 3}, {"audio_panel", "c2r0"}}), "0,0");
  Json mosaic{{"layout", "mosaic"}, {"panels", {{{"id", "Left"}}, {{"id", "right"}}}}, {"audio_panel", "x"}};
  // An unknown name falls back to the first panel, with its id as written and not folded to "left"
  // as wall_panels would.
  EXPECT_EQ(g::wall_audio_panel(mosaic), "Left");
  EXPECT_EQ(g::wall_audio_panel(Json{{"layout", "mosaic"}, {"panels", {{{"id", "a"}}, Json::object()}}}),
            std::nullopt);

  // The grid names no audio panel, so "0,0" plays, in whichever spelling the screen gives it. A
  // screen with no id or an empty one plays too, but one with an unreadable id stays silent.
  Json grid{{"cols", 2}};
  const std::pair<std::optional<std::string>, bool> screens[] = {
      {"0,0", true}, {"0/0", true}, {"c0r0", true}, {"C0R0", true}, {"0x0", true},
      {"1,0", false}, {"!!", false}, {std::nullopt, true}, {"", true}};
  for (const auto& [id, plays] : screens)
    EXPECT_EQ(bx_player::runtime::wall_panel_audio(grid, id), plays) << id.value_or("(none)");
  EXPECT_TRUE(bx_player::runtime::wall_panel_audio(Json(nullptr), std::string("1,0")));
  // The audio panel here is "Left", and the screen id "left" does not count as the same.
  EXPECT_FALSE(bx_player::runtime::wall_panel_audio(mosaic, std::string("left")));
}

TEST(Geometry, PanelPlacementFromManifest) {
  // The wall is read from "stage" in the manifest. Two columns of 100 make it 200 wide, so panel
  // "1,0" starts at x 100 and "2,0" lies outside.
  Json manifest{{"stage", {{"wall", {{"cols", 2}, {"rows", 1}, {"panel_width", 100}, {"panel_height", 50}}}}}};
  EXPECT_EQ(bx_player::runtime::panel_placement(&manifest, std::string("1,0")),
            (g::PanelRect{200, 50, 100, 0, 100, 50}));
  EXPECT_FALSE(bx_player::runtime::panel_placement(&manifest, std::string("2,0")));
  EXPECT_FALSE(bx_player::runtime::panel_placement(nullptr, std::string("1,0")));
  EXPECT_FALSE(bx_player::runtime::panel_placement(&manifest, std::nullopt));
}

}  // namespace
