// The zone entries of the booth choice and the layout keys the show runner
// compares.

#include <gtest/gtest.h>

#include "bx_player/booth/stage_booth.hpp"
#include "bx_player/content/render/zones.hpp"

namespace bx_player {
namespace {

using core_wasm::Json;
using zones::Arrangement;
using zones::Zone;

TEST(BoothZoneEntries, zones_the_stage_document_does_not_name_take_no_part) {
  const Json doc{{"zones", Json::array({"not an object", {{"stage", "no object"}}, {{"stage", {{"_id", 7}}}},
                                        {{"stage", {{"_id", "z1"}}}}, {{"stage", {{"_id", "z1"}, {"booth", 1}}}}})}};
  // The first element of that id counts; it has no booth.
  EXPECT_EQ(runtime::zone_booth_entry(Zone{"z1", {}, false}, doc, Json::object()),
            (Json{{"zone_id", "z1"}, {"booth", nullptr}, {"facet_mode", nullptr}}));
  EXPECT_FALSE(runtime::zone_booth_entry(Zone{"7", {}, false}, doc, Json::object()));
  EXPECT_FALSE(runtime::zone_booth_entry(Zone{"z1", {}, false}, Json{{"zones", Json::object()}}, Json::object()));
  EXPECT_FALSE(runtime::zone_booth_entry(Zone{"z1", {}, false}, Json::array(), Json::object()));
}

TEST(BoothZoneEntries, the_facet_mode_is_a_text_or_null) {
  const Json doc{{"zones", Json::array({{{"stage", {{"_id", "z1"}, {"booth", {{"mode", "display"}}}}}}})}};
  const auto facet = [&](const Json& selection) {
    return (*runtime::zone_booth_entry(Zone{"z1", {}, false}, doc, selection))["facet_mode"];
  };
  const auto with_mode = [](Json mode) {
    return Json{{"zones", {{"z1", {{"playback", {{"facets", {{"booth", {{"mode", std::move(mode)}}}}}}}}}}}};
  };
  EXPECT_EQ(facet(with_mode("display")), "display");
  EXPECT_EQ(facet(with_mode(3)), nullptr);
  EXPECT_EQ(facet(Json{{"zones", {{"z2", {{"playback", {}}}}}}}), nullptr);  // no entry for the zone
  EXPECT_EQ(facet(Json{{"zones", {{"z1", {{"playback", "x"}}}}}}), nullptr);
  EXPECT_EQ(facet(nullptr), nullptr);
}

TEST(BoothLayoutKey, keys_of_arrangements) {
  Arrangement bare{"a1", {}, "b", 2.5};
  EXPECT_EQ(zones::layout_key(bare), "a1|g2.5|b");
  Arrangement one = bare;
  one.zones.push_back({"s", {0, 0, 1920, 1080}, true});
  EXPECT_EQ(zones::layout_key(one), "a1|s@0,0,1920,1080*|g2.5|b");
  EXPECT_EQ(zones::layout_key(zones::full_arrangement()), "full|g0|");
}

TEST(BoothLayoutKey, anything_visible_changes_the_key) {
  Arrangement base{"a", {}, std::nullopt, 0};
  base.zones.push_back({"p", {0, 0, 0.5, 1}, true});
  base.zones.push_back({"q", {0.5, 0, 0.5, 1}, false});
  Arrangement wider = base;
  wider.zones[1].rect.w = 0.50000001;
  Arrangement swapped = base;
  std::swap(swapped.zones[0], swapped.zones[1]);
  Arrangement sound = base;
  sound.zones[0].audio = false;
  sound.zones[1].audio = true;
  const std::string key = zones::layout_key(base);
  for (const auto* other : {&wider, &swapped, &sound}) EXPECT_NE(zones::layout_key(*other), key);
}

TEST(BoothLayoutEntries, keeping_the_first_zones) {
  Arrangement a{"a", {}, "#101010", 4};
  a.zones.push_back({"p", {0, 0, 0.5, 1}, false});
  a.zones.push_back({"q", {0.5, 0, 0.5, 1}, true});
  const Arrangement none = zones::cut_to(a, 0);
  EXPECT_TRUE(none.zones.empty());
  EXPECT_EQ(none.id, "a");
  EXPECT_EQ(none.background, a.background);
  EXPECT_EQ(none.gap, 4);
  EXPECT_EQ(zones::cut_to(a, 9), a);
  const Arrangement first = zones::cut_to(a, 1);
  ASSERT_EQ(first.zones.size(), 1u);
  EXPECT_EQ(first.zones[0].zone_id, "p");
  EXPECT_TRUE(first.zones[0].audio);
}

}  // namespace
}  // namespace bx_player
