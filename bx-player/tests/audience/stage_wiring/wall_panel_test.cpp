// A screen's panel in its wall, through the real parts: only the wall's audio
// panel plays sound, the boot screen carries the panel's place in the wall's
// canvas, and the daily reload waits for a switch the wall committed.
#include "bx_player/service/link.hpp"
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

// Two 1920 x 1080 panels side by side with a bezel of 10 pixels.
Json two_panels(std::optional<std::string> audio_panel = std::nullopt) {
  Json wall{{"cols", 2}, {"rows", 1}, {"panel_width", 1920}, {"panel_height", 1080}, {"bezel_px", 10}};
  if (audio_panel) wall["audio_panel"] = *audio_panel;
  return wall;
}

struct WallPanel : WiredStage {
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();
  WallPanel() { rt->parts.link = link; }
  void play_wall(const std::string& cell, const Json& wall, std::optional<std::string> group = std::nullopt) {
    rt->config.cell = cell;
    Json m = stage_manifest("m1", std::move(group));
    m["stage"]["wall"] = wall;
    m["stage"]["plays_audio"] = true;
    playback->apply_programmes(*rt, m);
    ASSERT_TRUE(rt->stage.manifest);
  }
};

TEST_F(WallPanel, OnlyTheAudioPanelPlaysSound) {
  struct Case {
    const char* cell;
    std::optional<std::string> audio_panel;
    bool audio;
  };
  const Case cases[] = {
      {"0,0", std::nullopt, true},   // without a choice, the panel at column 0, row 0
      {"1,0", std::nullopt, false},
      {"c1r0", std::string("1,0"), true},
      {"0,0", std::string("1,0"), false},
      {"1,0", std::string("c1r0"), false},  // the cell form is not among the grid's ids: the first panel plays
  };
  for (const auto& c : cases) {
    play_wall(c.cell, two_panels(c.audio_panel));
    const std::string what = std::string(c.cell) + " / " + c.audio_panel.value_or("-");
    EXPECT_EQ(playback->stage_playback(*rt, "p1", Json::object())["audio"], c.audio) << what;
    // The presenters of a session follow the same panel.
    rt->presenter_text.clear();
    link->presenters(*rt, "s1", Json::object());
    auto presenter = sent("presenter");
    ASSERT_FALSE(presenter.empty()) << what;
    EXPECT_EQ(presenter.back()["plays_audio"], c.audio) << what;
  }
  // A screen without a wall plays its sound.
  rt->config.cell = "1,0";
  Json solo = stage_manifest("m1");
  playback->apply_programmes(*rt, solo);
  EXPECT_EQ(playback->stage_playback(*rt, "p1", Json::object())["audio"], true);
}

TEST_F(WallPanel, BootScreenCarriesThePanelsPlaceInTheCanvas) {
  play_wall("1,0", two_panels());
  rt->boot_progress = BootProgress{};
  rt->boot_progress->mode = "simple";
  rt->renderer_ready = true;
  link->push_boot_progress(*rt);
  auto boot = sent("boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["canvas"], (Json{{"width", 3850.0}, {"height", 1080.0}}));
  EXPECT_EQ(boot[0]["rect"], (Json{{"x", 1930.0}, {"y", 0.0}, {"width", 1920.0}, {"height", 1080.0}}));

  // A panel the wall does not have is placed nowhere.
  rt->config.cell = "2,0";
  link->push_boot_progress(*rt);
  boot = sent("boot");
  ASSERT_EQ(boot.size(), 2u);
  EXPECT_FALSE(boot[1].contains("canvas"));
  EXPECT_FALSE(boot[1].contains("rect"));
}

TEST_F(WallPanel, DailyReloadWaitsForTheWallsCommittedSwitch) {
  play_wall("0,0", two_panels(), "w");
  ASSERT_EQ(role(), "leader");
  EXPECT_FALSE(wall->staged_switch_at(*rt));
  // A newer manifest whose assets are all held: the wall commits a switch to it.
  Json m2 = stage_manifest("m2", "w");
  m2["stage"]["wall"] = two_panels();
  playback->apply_programmes(*rt, m2);
  playback->staged_ready(*rt);
  ASSERT_TRUE(playback->state.pending_switch_at);
  ASSERT_TRUE(wall->staged_switch_at(*rt));
  const std::int64_t at = *wall->staged_switch_at(*rt);
  EXPECT_EQ(at, *playback->state.pending_switch_at);

  // The daily reload is due now, an hour after boot: held back for the switch.
  const std::int64_t now = rt->server_now();
  rt->booted_at = time->wall_ms() - 3'600'000;
  rt->daily_restart_at = now;
  rt->parts.link->supervise(*rt);
  EXPECT_TRUE(host->calls("reload_renderer").empty());
  EXPECT_EQ(rt->daily_restart_at, now);

  // Well after the switch the reload runs.
  time->advance(std::max<std::int64_t>(at - now, 0) + 6000);
  rt->parts.link->supervise(*rt);
  auto reloads = host->calls("reload_renderer");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["reason"], "daily");
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
