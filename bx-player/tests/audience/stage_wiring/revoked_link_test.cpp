// A revoked link takes nothing of the stage back in: a combined answer that
// revokes the link drops the manifest and data it carries too, and a manifest,
// data or leader's manifest that arrives after the revocation is not applied,
// neither on screen nor on disk. A link that runs again takes them as before.
#include "bx_player/service/link.hpp"
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

struct RevokedLink : WiredStage {
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();

  void SetUp() override {
    rt->parts.link = link;
    rt->link_state = "running";
    rt->logged_in = true;
    // The stage plays manifest "m1" with data "d1", saved for the next start.
    ManifestAnswer m1{stage_manifest("m1"), 0};
    playback->manifest_answer(*rt, m1);
    DataAnswer d1{std::optional<Json>(Json{{"data_version", "d1"}})};
    playback->data_answer(*rt, d1);
    ASSERT_TRUE(rt->stage.manifest);
    ASSERT_EQ(version_saved("manifest"), "m1");
  }
  // The version of the document saved under that name; empty when none is saved.
  std::string version_saved(const std::string& name) const {
    auto doc = store::DocStore(rt->docs_dir).read_doc(name);
    if (!doc) return "";
    return doc->value(name == "data" ? "data_version" : "manifest_version", std::string("?"));
  }
};

TEST_F(RevokedLink, ACombinedAnswerThatRevokesAppliesNoManifestOrDataAfterIt) {
  rt->manifest_request_pending = true;
  rt->data_request_pending = true;
  SyncAnswer answer{Json{{"heartbeat", {{"revoked", true}}},
                         {"manifest", stage_manifest("m2")},
                         {"data", {{"data_version", "d2"}}},
                         {"due", {{"next_at", 5000}, {"server_now", 0}}}},
                    Json{{"n", 1}}, SyncWants{true, true, true}, 0};
  link->sync_answer(*rt, answer);
  EXPECT_EQ(rt->link_state, "revoked");
  EXPECT_FALSE(rt->stage.manifest) << rt->stage.manifest->dump();
  EXPECT_FALSE(rt->stage.data);
  EXPECT_FALSE(playback->current_data_doc(*rt));
  EXPECT_EQ(version_saved("manifest"), "");
  EXPECT_EQ(version_saved("data"), "");
  EXPECT_FALSE(rt->stage.playing.is_programme());
  // The requests the answer answered are over, so a new session may ask again.
  EXPECT_FALSE(rt->manifest_request_pending);
  EXPECT_FALSE(rt->data_request_pending);
}

TEST_F(RevokedLink, AnswersThatArriveAfterTheRevocationAreDropped) {
  rt->revoked_link("Revoked.");
  ASSERT_EQ(version_saved("manifest"), "");
  rt->manifest_request_pending = true;
  ManifestAnswer m2{stage_manifest("m2"), 0};
  playback->manifest_answer(*rt, m2);
  EXPECT_FALSE(rt->manifest_request_pending);
  DataAnswer d2{std::optional<Json>(Json{{"data_version", "d2"}})};
  playback->data_answer(*rt, d2);
  // The wall leader's manifest, read over the venue network.
  Json m3 = stage_manifest("m3");
  playback->apply_programmes(*rt, m3);
  EXPECT_FALSE(rt->stage.manifest) << rt->stage.manifest->dump();
  EXPECT_FALSE(playback->current_data_doc(*rt));
  EXPECT_EQ(version_saved("manifest"), "");
  EXPECT_EQ(version_saved("data"), "");

  // The link runs again (a new session): the stage's manifest is taken in and saved.
  rt->link_state = "running";
  ManifestAnswer again{stage_manifest("m2"), 0};
  playback->manifest_answer(*rt, again);
  ASSERT_TRUE(rt->stage.manifest);
  EXPECT_EQ(manifest_version_of(*rt->stage.manifest), "m2");
  EXPECT_EQ(version_saved("manifest"), "m2");
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
