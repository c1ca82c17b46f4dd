// The status snapshot's shares of stage playback and the show runner, as the
// heartbeat carries them: the playing and staged manifest versions, the
// programme state and the running order's report.
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

// A running order for the stage "st": story step "b" at +1 s plays "p2".
Json run_entry() {
  const std::string b = std::to_string(wall_start + 1000);
  return Json::parse(R"({"order": {"id": "r1", "steps": [
      {"id": "b", "kind": "story", "trigger": ["at", )" + b + R"(], "program": {"st": "p2"}}]},
    "programs": [{"key": "p2", "program": {"shots": [{"durationMs": 1000}]}}],
    "show_id": "show-1"})");
}

struct Snapshot : WiredStage {
  void SetUp() override {
    // The stage document the session start writes names the stage.
    ASSERT_TRUE(store::DocStore(rt->docs_dir).write_doc("stage", Json{{"stage_id", "st"}}).ok());
  }
  Json report() {
    auto r = health_report(*rt);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
};

TEST_F(Snapshot, CarriesPlaybacksVersionsAndTheRunReport) {
  Json m1 = stage_manifest("m1");
  m1["run_order"] = Json::array({run_entry()});
  playback->apply_programmes(*rt, m1);
  // The running order stepped on the selection, and its state is saved.
  EXPECT_FALSE(show->run.saved.is_null());
  Json r = report();
  EXPECT_EQ(r["playing"]["manifest_version"], "m1");
  // Nothing staged: the report says so with a null "staged".
  ASSERT_TRUE(r.contains("staged"));
  EXPECT_TRUE(r["staged"].is_null()) << r["staged"].dump();
  ASSERT_TRUE(r.contains("run")) << r.dump();
  EXPECT_EQ(r["run"]["id"], "r1");

  // A newer manifest staged behind it.
  Json m2 = stage_manifest("m2");
  m2["run_order"] = Json::array({run_entry()});
  m2["assets"] = Json::array({Json{{"key", "k-big"}, {"asset_id", "a-big"}, {"bytes", 4096}, {"url", "http://x/a"}}});
  playback->apply_programmes(*rt, m2);
  ASSERT_TRUE(playback->state.staged_manifest);
  r = report();
  EXPECT_EQ(r["playing"]["manifest_version"], "m1");
  ASSERT_TRUE(r.contains("staged"));
  EXPECT_EQ(r["staged"]["manifest_version"], "m2");
  EXPECT_EQ(r["staged"]["ready"], false);
  EXPECT_EQ(r["staged"]["missing_bytes"], 4096);
}

TEST_F(Snapshot, ProgrammeStateFromWhatPlays) {
  Json m1 = stage_manifest("m1");
  playback->apply_programmes(*rt, m1);
  // Nothing booked: the idle card.
  rt->stage.playing = Playing::idle_card();
  EXPECT_EQ(report()["playing"]["label"], "Idle card");
  rt->stage.playing = Playing::blank();
  EXPECT_EQ(report()["playing"]["label"], "Blank");

  // A programme is playing since its play message went out.
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p1";
  p.program = Json{{"shots", {{{"durationMs", 1000}}}}};
  rt->stage.playing = p;
  playback->state.last_play.reset();
  EXPECT_TRUE(report()["playing"]["since"].is_null());
  playback->state.last_play = Json{{"type", "play"}, {"at", wall_start + 250}};
  EXPECT_EQ(report()["playing"]["since"], wall_start + 250);

  // The renderer facts the link holds.
  playback->state.renderer_error = "hello_refused";
  playback->state.renderer_tier = "lite";
  auto s = status_sources(*rt);
  EXPECT_EQ(s.render["error"], "hello_refused");
  EXPECT_EQ(s.render["tier"], "lite");
}

TEST_F(Snapshot, NoManifestNoPlayingVersion) {
  auto s = status_sources(*rt);
  EXPECT_FALSE(s.playing_manifest);
  EXPECT_FALSE(s.staged_manifest);
  EXPECT_TRUE(s.run_saved.is_null());
  EXPECT_TRUE(s.selection.is_null());
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
