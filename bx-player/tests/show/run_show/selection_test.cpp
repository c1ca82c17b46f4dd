// The show selection: the idle card without a manifest, the core's choice
// through the held manifest, the stage's own play by kind, the view key and
// its forcing, the stage variables, the zones page, the venue clock and a
// schedule across a daylight-saving change in the venue's zone.
#include <gtest/gtest.h>

#include <limits>

#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "show/run_show/show_fixture.hpp"

namespace bx_player::runtime::show_test {
namespace {

constexpr std::int64_t far_future = 4'000'000'000'000;

Json booking(const std::string& id, const std::string& story, int start, int end) {
  return Json{{"_id", id},          {"story_id", story}, {"stage_id", "st"}, {"start_min", start},
              {"end_min", end},     {"enabled", true},   {"rule", {{"repeat", "daily"}}}};
}
Json programme(const std::string& key, const std::string& story) {
  return Json{{"key", key}, {"story_id", story}, {"valid_from", 0}, {"valid_to", far_future}};
}
// The stage "st" booked all day with the story "s1", whose programme is "k1".
Json all_day(const std::string& version = "m1") {
  return Json{{"manifest_version", version},
              {"stage", {{"_id", "st"}}},
              {"schedule", {{"callSheet", {booking("b1", "s1", 0, 0)}}}},
              {"programs", {programme("k1", "s1")}}};
}

using ShowSelection = ShowFixture;

TEST_F(ShowSelection, WithoutManifestTheIdleCardOnceWhileTheLinkRuns) {
  show->select(*rt, false);
  show->select(*rt, true);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload idle_card"}));
  EXPECT_TRUE(rt->stage.selection.is_null());

  make();
  rt->link_state = "booting";
  show->select(*rt, true);
  EXPECT_TRUE(playback->take().empty());
}

TEST_F(ShowSelection, AManifestProgrammeIsAppliedOnceThroughTheHeldManifest) {
  hold(all_day());
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k1 story=s1"}));
  EXPECT_EQ(rt->stage.view_key, "p:k1");
  EXPECT_EQ(rt->stage.view_versions, "m1");
  EXPECT_EQ(rt->stage.selection["reason"], "scheduled");
  const auto* read = show->held_manifest(*rt);
  // The same answer again sends nothing to any page; the manifest is not read again.
  const std::size_t sent = host->rendered().size();
  show->select(*rt, false);
  EXPECT_TRUE(playback->take().empty());
  EXPECT_EQ(host->rendered().size(), sent);
  EXPECT_EQ(show->held_manifest(*rt), read);
  // A forced selection applies the same view again.
  show->select(*rt, true);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k1 story=s1"}));
  // A new manifest document is read again, and its version re-applies the programme.
  hold(all_day("m2"));
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k1 story=s1"}));
  EXPECT_EQ(rt->stage.view_versions, "m2");
  // The data document's version is part of the version text.
  hold(all_day("m2"), Json{{"data_version", "d7"}});
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k1 story=s1"}));
  EXPECT_EQ(rt->stage.view_versions, "m2+d7");
}

TEST_F(ShowSelection, AFailedChoiceKeepsTheShowAndRecordsTheError) {
  hold(all_day());
  show->select(*rt, false);
  playback->take();
  const Json before = rt->stage.selection;
  hold(Json{{"manifest_version", "bad"}, {"stage", {{"name", "no id"}}}});
  show->select(*rt, true);
  EXPECT_TRUE(playback->take().empty());
  EXPECT_EQ(rt->stage.selection, before);
  EXPECT_EQ(last_error_code(), "select");
  EXPECT_EQ((*rt->last_error)["message"], "manifest.select: invalid input: missing field `_id`");
  EXPECT_EQ(rt->stage.view_key, "p:k1");
}

// Sequences of plays through the play step, with what each asks of playback.
TEST_F(ShowSelection, PlayStepByKind) {
  const Json clock = {{"date", "2024-02-29"}, {"day", 4}, {"min", 600}};
  struct Step {
    Json play;
    bool force;
    std::vector<std::string> calls;
    const char* view_key;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Json p5000 = {{"kind", "program"}, {"key", "k1"}, {"epoch", 5000}};
  const Json p9000 = {{"kind", "program"}, {"key", "k1"}, {"epoch", 9000}};
  const Case cases[] = {
      {"epochs of one programme",
       {{p5000, false, {"program_urls k1"}, "p:k1"},
        {p9000, false, {"play_shots 9000"}, "p:k1"},
        {p9000, false, {}, "p:k1"},
        {Json{{"kind", "program"}, {"key", "k1"}, {"epoch", 1.5}}, false, {}, "p:k1"}}},
      {"keep keeps the show",
       {{p5000, false, {"program_urls k1"}, "p:k1"},
        {Json{{"kind", "keep"}, {"story_id", "other"}}, true, {}, "p:k1"}}},
      {"idle card for a play without a kind or with a number",
       {{Json::object(), false, {"play_or_unload idle_card"}, "idle_card"},
        {Json{{"kind", 7}}, false, {}, "idle_card"},
        {nullptr, true, {"play_or_unload idle_card"}, "idle_card"}}},
      {"blank, session, story and unknown kinds",
       {{Json{{"kind", "blank"}}, false, {"play_or_unload blank"}, "blank"},
        {Json{{"kind", "session"}, {"session_id", "x1"}}, false, {"fetch_session_program x1"}, "s:x1"},
        {Json{{"kind", "zzz"}}, true, {}, "zzz"},
        // The session fetch is still pending: only a forced call applies the story.
        {Json{{"kind", "fetch"}, {"story_id", "s1"}, {"layout", "side"}},
         true,
         {R"(fetch_story_program s1 {"date":"2024-02-29","day":4,"min":600} layout=side)"},
         "f:s1:2024-02-29:side"}}},
      {"a pending fetch answers first unless forced",
       {{Json{{"kind", "fetch"}, {"story_id", "s1"}},
         false,
         {R"(fetch_story_program s1 {"date":"2024-02-29","day":4,"min":600})"},
         "f:s1:2024-02-29"},
        {Json{{"kind", "blank"}}, false, {}, "f:s1:2024-02-29"},
        {Json{{"kind", "blank"}}, true, {"play_or_unload blank"}, "blank"}}},
  };
  for (const auto& c : cases) {
    make();
    hold(all_day());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      rt->stage.selection = Json{{"play", s.play}};
      show->play_step(*rt, s.force, clock);
      EXPECT_EQ(playback->take(), s.calls) << c.what << ", step " << i;
      EXPECT_EQ(rt->stage.view_key, s.view_key) << c.what << ", step " << i;
    }
  }
}

TEST_F(ShowSelection, AStoryIsFetchedAgainOnceItsChangeMinuteHasCome) {
  const Json clock = {{"date", "2024-02-29"}, {"day", 4}, {"min", 600}};
  const std::int64_t that_minute = 19782LL * 1440 + 600;
  struct Case {
    std::optional<std::int64_t> changes_at;
    bool fetched_again;
  };
  const Case cases[] = {{that_minute, true}, {that_minute - 1, true}, {that_minute + 1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    make();
    hold(all_day());
    rt->stage.selection = Json{{"play", {{"kind", "fetch"}, {"story_id", "s1"}}}};
    show->play_step(*rt, false, clock);
    playback->take();
    rt->stage.program_fetch_pending = false;
    rt->stage.changes_at = c.changes_at;
    show->play_step(*rt, false, clock);
    EXPECT_EQ(playback->take().size(), c.fetched_again ? 1u : 0u) << (c.changes_at ? *c.changes_at : -1);
  }
}

TEST_F(ShowSelection, VariablesGoToTheRendererWhenTheyChange) {
  hold(all_day());
  playback->channel_theme = Json{{"v", 1}, {"type", "vars"}, {"program_key", "k1"}};
  show->select(*rt, false);
  show->select(*rt, false);
  ASSERT_EQ(host->rendered().size(), 1u);
  // Every page message carries the other spelling of the programme key.
  EXPECT_EQ(host->rendered()[0], (Json{{"v", 1}, {"type", "vars"}, {"program_key", "k1"}, {"programme_key", "k1"}}));
  EXPECT_EQ(rt->stage.vars_text, R"({"channel":null,"theme":null})");
}

struct ZonesShown : bx_player::testing::null_neighbours::NullShowNeighbours {
  bool on = true;
  int layouts = 0;
  bool zones_on_stage(Runtime&) override { return on; }
  void zone_layout(Runtime&, const Json&, const Json&, std::int64_t) override { ++layouts; }
};

TEST_F(ShowSelection, ZonesTakeTheStageAndGiveItBack) {
  auto zones = std::make_shared<ZonesShown>();
  neighbours = zones;
  make();
  hold(all_day());
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload blank"}));
  EXPECT_EQ(rt->stage.view_key, "zones");
  show->select(*rt, false);
  EXPECT_TRUE(playback->take().empty());
  zones->on = false;
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k1 story=s1"}));
  EXPECT_EQ(zones->layouts, 3);
}

TEST(VenueClock, TodayInTheVenueZone) {
  struct Case {
    std::int64_t now;
    std::optional<std::string> zone;
    Json want;
  };
  const Case cases[] = {
      {1714521540000, "UTC", {{"date", "2024-04-30"}, {"day", 2}, {"min", 1439}}},  // 23:59
      {1714262400000, "UTC", {{"date", "2024-04-28"}, {"day", 0}, {"min", 0}}},     // a Sunday at midnight
      {1711846799000, "Europe/Berlin", {{"date", "2024-03-31"}, {"day", 0}, {"min", 119}}},  // 01:59:59 CET
      {1711846800000, "Europe/Berlin", {{"date", "2024-03-31"}, {"day", 0}, {"min", 180}}},  // 03:00 CEST
      {1730595600000, "America/New_York", {{"date", "2024-11-02"}, {"day", 6}, {"min", 1260}}},
      {0, "UTC", {{"date", "1970-01-01"}, {"day", 4}, {"min", 0}}},
      // Beyond the calendar: held within it, never a crash.
      {std::numeric_limits<std::int64_t>::max(), "UTC", {{"date", "9999-12-31"}, {"day", 5}, {"min", 1439}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_show::today(c.now, c.zone), c.want) << c.now;
}

// A venue in Berlin on the night clocks go forward: 01:00-02:30 local plays
// "early", 03:00-04:00 "late". At 00:30 UTC it is 01:30 CET; at 01:00 UTC it
// is already 03:00 CEST, so the late story plays an hour after the early one began.
TEST_F(ShowSelection, ScheduleAcrossTheChangeToSummerTime) {
  Json m = {{"manifest_version", "m1"},
            {"time_zone", "Europe/Berlin"},
            {"stage", {{"_id", "st"}}},
            {"schedule", {{"callSheet", {booking("b1", "early", 60, 150), booking("b2", "late", 180, 240)}}}},
            {"programs", {programme("k-early", "early"), programme("k-late", "late")}}};
  hold(m);
  time->set_wall(1711845000000);  // 2024-03-31T00:30:00Z
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k-early story=early"}));
  time->set_wall(1711846740000);  // 00:59 UTC, 01:59 CET
  show->select(*rt, false);
  EXPECT_TRUE(playback->take().empty());
  time->set_wall(1711846800000);  // 01:00 UTC, 03:00 CEST
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k-late story=late"}));
  EXPECT_EQ(rt->stage.view_key, "p:k-late");
  // The same instants read in UTC would still be in the early booking's slot.
  Json utc = m;
  utc["time_zone"] = "UTC";
  utc["manifest_version"] = "m2";
  hold(utc);
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k-early story=early"}));
}

TEST_F(ShowSelection, LiveRowsReachTheRules) {
  Json m = {{"manifest_version", "m1"},
            {"stage", {{"_id", "st"}}},
            {"schedule",
             {{"conditional",
               {{{"id", "r1"},
                 {"source", {{"kind", "story"}, {"story_id", "boarding"}}},
                 {"when",
                  {{{"sensor", "records"},
                    {"op", "any_within"},
                    {"value", {{"collection_id", "flights"}, {"minutes", 30}}}}}}}}}}},
            {"programs", {programme("k-b", "boarding")}},
            {"data", {{"sources", {{{"ref", "flights"}, {"kind", "feed"}, {"rows", Json::array()}}}}}}};
  hold(m);
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"play_or_unload idle_card"}));
  // A sensor posts a flight leaving in 7 minutes (the clock stands at 22:13:20 UTC).
  (*rt->stage.sources)["flights"].push_back({Json{{"ref", "f1"}, {"values", {{"at", "2023-11-14T22:20:00Z"}}}}});
  show->select(*rt, false);
  EXPECT_EQ(playback->take(), (std::vector<std::string>{"program_urls k-b story=boarding"}));
}

}  // namespace
}  // namespace bx_player::runtime::show_test
