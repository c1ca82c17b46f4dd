// Zone layout scheduling: the first arrangement cuts in at once, later ones at
// a whole second plus two; the cut to what the screen carries and the sound
// moved with it; the layout keys in their shortest number form; the layout
// record for a wall panel turned inside the canvas; the zones page's reload;
// the page broadcast; the status report's zones.
#include "bx_player/link/status.hpp"
#include "show/zone_deck/fixture.hpp"

namespace bx_player::runtime::zone_test {
namespace {

using Layout = ZoneFixture;

TEST_F(Layout, TheFirstArrangementCutsInAtOnceWithItsLayout) {
  time->advance(400);
  select(selection_of("halves", two_halves()));
  auto built = host->calls("build_views");
  ASSERT_EQ(built.size(), 1u);
  const Json& layout = built[0]["layout"];
  EXPECT_EQ(layout["at"], wall_start + 400);
  EXPECT_EQ(layout["arrangement"], "halves");
  EXPECT_EQ(layout["type"], "zones");
  EXPECT_EQ(layout["fit"], "contain");
  EXPECT_TRUE(layout["panel"].is_null());
  EXPECT_EQ(layout["views"].size(), 2u);
  EXPECT_EQ(layout["views"][1], (Json{{"audio", true}, {"rect", {{"h", 1080}, {"w", 960}, {"x", 960}, {"y", 0}}}, {"zone", "z2"}}));
  EXPECT_FALSE(deck->pending);
  EXPECT_EQ(deck->current.id, "halves");
  EXPECT_TRUE(deck->zones_on_stage(*rt));
  EXPECT_EQ(deck->scheduled_layout_key, "halves|z1@0,0,960,1080|z2@960,0,960,1080*|g0|");
  EXPECT_EQ(deck->arrangement_id, "halves");
}

TEST_F(Layout, TheShowTellsTheZonesOnTheStageToWhoeverAsks) {
  // What remote input and the stage's input ask of the show part: its zone deck and the zones on the stage.
  EXPECT_EQ(rt->parts.show->zone_deck(*rt), deck.get());
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& z : rt->parts.show->zone_rects(*rt)) out.push_back(z.zone_id + (z.audio ? "+" : ""));
    return out;
  };
  select(selection_of("halves", two_halves()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"z1", "z2+"}));
  // A pending arrangement adds its new zones after the current ones.
  time->advance(5000);
  select(selection_of("rows", Json::array({zone_json("z2", 0, 0, 1920, 540), zone_json("z3", 0, 540, 1920, 540)})));
  ASSERT_TRUE(deck->pending);
  EXPECT_EQ(ids(), (std::vector<std::string>{"z1", "z2", "z3"}));
  // A show with no zones beside it has none to tell.
  run_show::ShowRunner alone(std::make_shared<bx_player::testing::null_neighbours::NullShowNeighbours>());
  EXPECT_EQ(alone.zone_deck(*rt), nullptr);
  EXPECT_TRUE(alone.zone_rects(*rt).empty());
}

TEST_F(Layout, LaterChangesStartTwoSecondsAfterTheirWholeSecond) {
  select(selection_of("halves", two_halves()));
  host->clear();
  for (std::int64_t into : {400, 0}) {
    SCOPED_TRACE(into);
    time->advance(5000 - (rt->server_now() - wall_start) % 1000 + into);  // a whole second plus `into`
    const std::int64_t second = rt->server_now() - into;
    Json zones = Json::array({zone_json("z1", 0, 0, 1920, 540), zone_json("z2", 0, 540, 1920, 540.5 + into)});
    select(selection_of("rows", zones));
    ASSERT_TRUE(deck->pending);
    EXPECT_EQ(deck->pending->start, second + 2000);
    EXPECT_EQ(host->calls("build_views").back()["layout"]["at"], second + 2000);
    time->advance(1999 - into);
    select(selection_of("rows", zones));
    EXPECT_TRUE(deck->pending) << "still waiting at start - 1";
    time->advance(1);
    select(selection_of("rows", zones));
    EXPECT_FALSE(deck->pending);
    EXPECT_EQ(deck->current.id, "rows");
  }
  // The same arrangement again schedules nothing, even under a new manifest version.
  host->clear();
  hold(zones_manifest("m2"));
  select(selection_of("rows", Json::array({zone_json("z1", 0, 0, 1920, 540), zone_json("z2", 0, 540, 1920, 540.5)})));
  EXPECT_TRUE(host->calls("build_views").empty());
}

TEST_F(Layout, TheCutToWhatTheScreenCarriesMovesTheSound) {
  deck->perf(*rt).zones_ok = 3;
  auto fifths = [](int audio_at) {
    Json zones = Json::array();
    for (int i = 0; i < 5; ++i)
      zones.push_back(zone_json("z" + std::to_string(i + 1), i * 384, 0, 384, 1080, i == audio_at));
    return zones;
  };
  select(selection_of("five", fifths(4)));
  EXPECT_EQ(deck->zones_left_out, 2u);
  EXPECT_TRUE(rt->report_due_at);
  EXPECT_EQ(deck->scheduled_layout_key, "five|z1@0,0,384,1080*|z2@384,0,384,1080|z3@768,0,384,1080|g0|");
  // Sound on a kept zone stays where it is.
  select(selection_of("five", fifths(1)));
  EXPECT_EQ(deck->scheduled_layout_key, "five|z1@0,0,384,1080|z2@384,0,384,1080*|z3@768,0,384,1080|g0|");
  // Nothing carried: no zone, no sound.
  deck->perf(*rt).zones_ok = 0;
  select(selection_of("five", fifths(4)));
  EXPECT_EQ(deck->scheduled_layout_key, "five|g0|");
  EXPECT_EQ(deck->zones_left_out, 5u);
}

TEST_F(Layout, WithoutZonesActiveNoArrangementSchedulesNothing) {
  select(Json{{"zones", Json::object()}});
  EXPECT_TRUE(host->calls("build_views").empty());
  EXPECT_FALSE(deck->pending);
  EXPECT_FALSE(deck->zones_active);
  EXPECT_FALSE(deck->zones_on_stage(*rt));
  // The broadcast reaches only the renderer page.
  deck->notify_shell(*rt, Json{{"type", "clock"}, {"program_key", "k"}});
  EXPECT_TRUE(host->calls("zones_message").empty());
  ASSERT_EQ(host->rendered().size(), 1u);
  EXPECT_EQ(host->rendered()[0]["programme_key"], "k");
  // What is not a page message reaches no page.
  deck->notify_shell(*rt, Json{{"open", true}});
  deck->notify_shell(*rt, nullptr);
  EXPECT_EQ(host->rendered().size(), 1u);
}

TEST_F(Layout, AnArrangementThatGoesAwayDropsEveryZoneAtItsCut) {
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}, {"z2", program_play("k1")}}));
  EXPECT_EQ(deck->zone_states.size(), 2u);
  host->clear();
  deck->notify_shell(*rt, Json{{"type", "clock"}});
  auto to_zones = host->calls("zones_message");
  ASSERT_EQ(to_zones.size(), 1u);
  EXPECT_TRUE(to_zones[0]["zone"].is_null());
  EXPECT_EQ(host->rendered().size(), 1u);

  select(Json{{"zones", Json::object()}});
  ASSERT_TRUE(deck->pending);
  EXPECT_TRUE(deck->pending->arrangement.zones.empty());
  EXPECT_FALSE(deck->zones_on_stage(*rt));
  time->advance(2000);
  select(Json{{"zones", Json::object()}});
  EXPECT_TRUE(deck->zone_states.empty());
  EXPECT_EQ(deck->current.id, "full");
  EXPECT_EQ(deck->notes, (std::vector<std::string>{"interaction_config", "interaction_config"}));
}

TEST_F(Layout, AManifestSwitchTimesTheChangeFromTheSwitch) {
  select(selection_of("halves", two_halves()));
  playback->state.manifest_switch_at = wall_start + 100;
  hold(zones_manifest("m2"));
  time->advance(1900);
  select(selection_of("rows", Json::array({zone_json("z1", 0, 0, 1920, 1080)})));
  ASSERT_TRUE(deck->pending);
  EXPECT_EQ(deck->pending->start, wall_start + 2000);
  // 5000 ms or more after the switch: from the selection's own time.
  hold(zones_manifest("m3"));
  time->advance(3300);
  select(selection_of("cols", Json::array({zone_json("z3", 0, 0, 1920, 1080)})));
  EXPECT_EQ(deck->pending->start, wall_start + 5000 + 2000);
}

TEST_F(Layout, AWallPanelTurnedInsideTheCanvas) {
  rt->config.cell = "b";
  Json manifest = zones_manifest();
  manifest["stage"]["width"] = 3840;
  manifest["stage"]["fit"] = "cover";
  manifest["stage"]["wall"] = {{"layout", "mosaic"},
                               {"panels",
                                {{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                 {{"id", "b"}, {"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"rotation", 90}}}}};
  hold(manifest);
  Json zones = Json::array({zone_json("z1", 0, 0, 1920, 1080), zone_json("z2", 1920, 0, 1920, 1080)});
  zones.push_back(zone_json("z3", 3000, 100, 12.5, 10));
  Json selection = selection_of("wide", zones);
  selection["arrangement"]["gap"] = 10;
  select(selection);
  const Json layout = host->calls("build_views").at(0)["layout"];
  EXPECT_EQ(layout["panel"], (Json{{"h", 1080}, {"rotation", 90}, {"w", 1920}, {"x", 1920}, {"y", 0}}));
  EXPECT_EQ(layout["canvas"], (Json{{"h", 1080}, {"w", 3840}}));
  EXPECT_EQ(layout["fit"], "cover");
  // The gap comes off the inner sides only.
  EXPECT_EQ(layout["views"][0]["rect"], (Json{{"h", 1080}, {"w", 1915}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(layout["views"][1]["rect"], (Json{{"h", 1080}, {"w", 1915}, {"x", 1925}, {"y", 0}}));
  EXPECT_EQ(deck->scheduled_layout_key,
            "wide|z1@0,0,1920,1080|z2@1920,0,1920,1080|z3@3000,100,12.5,10|g10|");
  // Without its own panel id the screen is no panel, whatever the wall holds.
  rt->config.cell.reset();
  deck->refit(*rt);
  EXPECT_TRUE(host->calls("build_views").back()["layout"]["panel"].is_null());
}

TEST_F(Layout, TheZonesPageReloadGetsThePendingLayoutAndViewsReportReadyAgain) {
  deck->refit(*rt);
  EXPECT_TRUE(host->calls("build_views").empty()) << "no zones active: nothing";
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}}));
  deck->zone_states["z1"].ready = true;
  time->advance(300);
  select(selection_of("rows", Json::array({zone_json("z1", 0, 0, 1920, 540), zone_json("z3", 0, 540, 1920, 540)})));
  host->clear();
  deck->zones_loaded(*rt);
  auto built = host->calls("build_views");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["layout"]["arrangement"], "rows");
  EXPECT_EQ(built[0]["layout"]["at"], wall_start + 2000);
  EXPECT_FALSE(deck->zone_states["z1"].ready);
}

TEST_F(Layout, TheStatusReportShowsTheZones) {
  deck->perf(*rt).zones_ok = 1;
  select(selection_of("halves", two_halves()));
  status::StatusSources s;
  show->status(*rt, s);
  EXPECT_EQ(s.zones_ok, 1);
  EXPECT_EQ(s.zone_arrangement, "halves");
  EXPECT_EQ(s.zones_over, 1);
  EXPECT_EQ(s.zones_shown, (std::vector<std::string>{"z1"}));
}

}  // namespace
}  // namespace bx_player::runtime::zone_test

namespace bx_player::runtime::zone_test {
namespace {

// The whole road: the core's selection through the show runner lays the
// stage's default arrangement out, each zone plays its own programme, and
// the renderer page steps back for the zones page.
TEST_F(ZoneFixture, TheShowRunnerLaysTheStagesArrangementOutThroughTheCore) {
  const Json shots = Json::array({{{"durationMs", 4000}}});
  auto zone_doc = [&](const std::string& id, const std::string& story, Json rect) {
    return Json{{"stage", {{"_id", id}}},
                {"rect", std::move(rect)},
                {"schedule",
                 {{"callSheet",
                   {{{"_id", "b-" + id}, {"story_id", story}, {"stage_id", id}, {"start_min", 0}, {"end_min", 0},
                     {"enabled", true}, {"rule", {{"repeat", "daily"}}}}}}}},
                {"programs",
                 {{{"key", "k-" + id}, {"story_id", story}, {"valid_from", 0}, {"valid_to", 4'000'000'000'000},
                   {"program", {{"shots", shots}}}}}}};
  };
  Json manifest = {
      {"manifest_version", "m1"},
      {"time_zone", "UTC"},
      {"stage",
       {{"_id", "lobby"},
        {"default_arrangement", "split"},
        {"arrangements",
         {{{"id", "split"}, {"zone_ids", {"main", "ticker"}}, {"audio_zone_id", "main"}, {"gap", 8},
           {"background", "#101820"}}}}}},
      {"schedule", Json::object()},
      {"programs", Json::array()},
      {"assets", Json::array()},
      {"zones",
       {zone_doc("main", "welcome", {{"x", 0}, {"y", 0}, {"w", 1440}, {"h", 1080}}),
        zone_doc("ticker", "news", {{"x", 1440}, {"y", 0}, {"w", 480}, {"h", 1080}})}}};
  // The settings ask the renderer pages for the lite tier.
  rt->config.render_tier = "lite";
  hold(manifest);
  show->select(*rt, false);
  SCOPED_TRACE(rt->stage.selection.dump());
  auto built = host->calls("build_views");
  ASSERT_EQ(built.size(), 1u);
  const Json& layout = built[0]["layout"];
  EXPECT_EQ(layout["arrangement"], "split");
  EXPECT_EQ(layout["background"], "#101820");
  ASSERT_EQ(layout["views"].size(), 2u);
  EXPECT_EQ(layout["views"][0]["zone"], "main");
  EXPECT_EQ(layout["views"][0]["audio"], true);
  EXPECT_EQ(layout["views"][0]["rect"]["w"], 1436);  // the gap's half off its inner side
  auto sent = zone_sent();
  // The core answers each zone's play as it does the stage's, beside its playback's variables.
  EXPECT_EQ(types(sent, "main"), (std::vector<std::string>{"vars", "load", "play"}));
  EXPECT_EQ(types(sent, "ticker"), (std::vector<std::string>{"vars", "load", "play"}));
  EXPECT_EQ(first_of(sent, "ticker", "play")["program_key"], "m1:ticker:k-ticker");
  EXPECT_EQ(first_of(sent, "main", "load")["tier"], "lite");
  EXPECT_EQ(rt->stage.view_key, "zones");
  EXPECT_EQ(rt->stage.playing.kind, Playing::Kind::blank);
  // The next second's selection changes nothing.
  time->advance(1000);
  show->select(*rt, false);
  EXPECT_TRUE(host->calls("build_views").empty());
  EXPECT_TRUE(zone_sent().empty());
}

}  // namespace
}  // namespace bx_player::runtime::zone_test
