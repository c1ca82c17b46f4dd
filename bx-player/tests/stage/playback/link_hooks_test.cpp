// What the player link reads of stage playback (the pairs, what plays, the
// current session, the asset list) and the steps and service commands it
// hands to playback, against the fake service and a recording host.
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// Wraps the document twice: the result says the request succeeded, and the optional inside says
// that it brought a document.
DataAnswer data_of(Json doc) { return DataAnswer{ApiResult<std::optional<Json>>(std::optional<Json>(std::move(doc)))}; }

Json asset(const std::string& key) {
  return Json{{"key", key}, {"asset_id", "id-" + key}, {"url", "http://x/" + key}, {"bytes", 3}};
}

struct LinkHooks : PlaybackFixture {
  // Installs the pair as the link start does with the cached documents.
  void install(Json manifest, std::optional<Json> data) { playback->stage_data(*rt, manifest, data); }
  void data(Json doc) {
    auto a = data_of(std::move(doc));
    playback->data_answer(*rt, a);
  }
};

// Follows one screen from holding nothing, to a pair in force, to a second pair waiting behind it.
// Each reader must tell the pair in force from the staged one at every stage.
TEST_F(LinkHooks, PairsVersionsAndTheAssetListInForce) {
  EXPECT_EQ(playback->programmes_manifest(*rt), nullptr);
  EXPECT_EQ(playback->current_manifest(*rt), nullptr);
  EXPECT_EQ(playback->next_manifest(*rt), nullptr);
  EXPECT_FALSE(playback->versions_in_force(*rt));
  EXPECT_FALSE(playback->staged_versions(*rt));
  EXPECT_FALSE(playback->venue_tz(*rt));
  EXPECT_FALSE(playback->assets_refreshed_at(*rt));
  rt->link_state = "running";
  // A running link is not enough: without a manifest the list is absent, which is different from
  // an empty list.
  EXPECT_FALSE(playback->current_assets(*rt));

  Json d1{{"data_version", "d1"}, {"assets", Json::array({asset("b")})}};
  install(manifest_doc("m1", Json::array({asset("a")})), d1);
  ASSERT_NE(playback->programmes_manifest(*rt), nullptr);
  EXPECT_EQ((*playback->programmes_manifest(*rt))["manifest_version"], "m1");
  EXPECT_EQ(playback->current_manifest(*rt), rt->stage.manifest.get());
  // A pair's version is the manifest version and the data version joined by a plus sign.
  EXPECT_EQ(playback->versions_in_force(*rt), "m1+d1");
  EXPECT_EQ(playback->manifest_in_force_version(*rt), "m1");
  EXPECT_EQ(playback->venue_tz(*rt), "Europe/Paris");
  EXPECT_EQ(playback->assets_refreshed_at(*rt), wall_start);
  auto assets = playback->current_assets(*rt);
  ASSERT_TRUE(assets);
  // The list joins both documents, the manifest's assets first and the data's after them.
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0]["key"], "a");
  EXPECT_EQ((*assets)[1]["key"], "b");
  // The link is off: no asset list.
  rt->link_state = "revoked";
  EXPECT_FALSE(playback->current_assets(*rt));
  rt->link_state = "running";

  // A new data version is staged behind the pair in force.
  time->advance(5000);
  data(Json{{"data_version", "d2"}, {"assets", Json::array({asset("c")})}});
  EXPECT_EQ(playback->versions_in_force(*rt), "m1+d1");
  // The staged pair takes the new data and reuses the manifest in force, hence m1+d2, and
  // next_manifest still reports m1.
  EXPECT_EQ(playback->staged_versions(*rt), "m1+d2");
  ASSERT_NE(playback->next_manifest(*rt), nullptr);
  EXPECT_EQ((*playback->next_manifest(*rt))["manifest_version"], "m1");
  // The staged pair does not change the list in force.
  EXPECT_EQ(playback->assets_refreshed_at(*rt), wall_start);

  // The same manifest version again with another asset list: the list in force changed now.
  time->advance(5000);
  Json again = manifest_doc("m1", Json::array({asset("a2")}));
  playback->apply_programmes(*rt, again);
  // Two advances of 5000 ms have passed since the install. The time moves because the assets
  // differ, although the manifest version is the same.
  EXPECT_EQ(playback->assets_refreshed_at(*rt), wall_start + 10000);
  time->advance(5000);
  playback->apply_programmes(*rt, again);
  // The identical document changes nothing, so the time stays at wall_start + 10000 although the
  // clock now reads 15000 past the start.
  EXPECT_EQ(playback->assets_refreshed_at(*rt), wall_start + 10000);
}

// An absent run_key means that no programme plays, and playing_content must then be null. The last
// flag says whether the content is the session document or the programme itself.
struct WhatPlays {
  const char* name;
  std::optional<Json> warm;
  std::optional<Playing> playing;
  std::optional<std::string> run_key;
  std::optional<std::string> session;
  bool content_is_session;
};

Playing with_session(Json session) {
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "session:s1:0";
  // The expiry in the address is in seconds. The expiry check after the table of cases reads it
  // back in milliseconds.
  p.program = Json{{"shots", Json::array()}, {"urls", {{"v", "https://m/v?expires=2000000000"}}}};
  p.session = std::move(session);
  return p;
}

// The session comes from the playing programme if that carries one, and from the warm session
// otherwise. An empty id counts as none. A session programme without an id does not fall back to
// the warm session, since that would report a session which is not on screen.
TEST_F(LinkHooks, WhatPlaysAndTheCurrentSession) {
  const Json warm{{"session", {{"_id", "w1"}}}};
  Playing story;
  story.kind = Playing::Kind::programme;
  story.key = "story:a:1";
  story.program = Json{{"shots", Json::array()}};
  const WhatPlays cases[] = {
      {"idle card", std::nullopt, Playing::idle_card(), std::nullopt, std::nullopt, false},
      {"idle card, warm session", warm, Playing::idle_card(), std::nullopt, "w1", false},
      {"blank, warm session without id", Json{{"session", {{"_id", ""}}}}, Playing::blank(), std::nullopt,
       std::nullopt, false},
      {"story, warm session", warm, story, "story:a:1", "w1", false},
      {"session programme", warm, with_session(Json{{"session", {{"_id", "s1"}}}}), "session:s1:0", "s1", true},
      {"session programme without id: the warm one is not asked", warm,
       with_session(Json{{"session", Json::object()}}), "session:s1:0", std::nullopt, true},
  };
  for (const auto& c : cases) {
    rt->warm_session = c.warm;
    // Set directly on the stage, so no load or play is sent and the readers are tested alone.
    rt->stage.playing = *c.playing;
    EXPECT_EQ(playback->playing_run_key(*rt), c.run_key) << c.name;
    EXPECT_EQ(playback->session_id(*rt), c.session) << c.name;
    const Json* content = playback->playing_content(*rt);
    if (!c.run_key) {
      EXPECT_EQ(content, nullptr) << c.name;
    } else {
      ASSERT_NE(content, nullptr) << c.name;
      EXPECT_EQ(*content, c.content_is_session ? *rt->stage.playing.session : rt->stage.playing.program) << c.name;
    }
    Json doc = playback->session_doc(*rt);
    if (!c.session)
      EXPECT_TRUE(doc.is_null()) << c.name;
    else
      EXPECT_EQ(doc["session"]["_id"], *c.session) << c.name;
  }
  // The link's session key reads the same content.
  rt->stage.playing = with_session(Json{{"session", {{"_id", "s1"}}}});
  EXPECT_EQ(rt->session_key_of(), "s1");
  // 2000000000 seconds become 2000000000000 ms.
  EXPECT_EQ(playback->content_urls_expire_at(*rt), std::int64_t{2000000000} * 1000);
  rt->stage.playing = story;
  // The warm session of the last case is still set here, so this also shows that session_key_of
  // looks at what plays and ignores the warm session.
  EXPECT_FALSE(rt->session_key_of());
  EXPECT_FALSE(playback->content_urls_expire_at(*rt));
}

TEST_F(LinkHooks, AWholeManifestAnswerConfirmsTheManifestAndEndsTheResyncAndTheWallsWish) {
  rt->resync_asked = true;
  rt->wanted_manifest_version = "m1";
  time->advance(7000);
  ManifestAnswer a{ApiResult<Json>(manifest_doc("m1")), wall_start};
  playback->manifest_answer(*rt, a);
  EXPECT_FALSE(rt->resync_asked);
  // The confirmation carries the clock's reading when the answer is handled, 7000 ms after the
  // start, not the wall_start that travels in the answer.
  EXPECT_EQ(rt->manifest_confirmed_at, wall_start + 7000);
  // The wish ends because the manifest that arrived is the one wanted. Below, m2 arrives while m3
  // is wanted, so the wish must survive.
  EXPECT_FALSE(rt->wanted_manifest_version);
  // The wall wants a pair this screen does not hold yet: the wish stays.
  rt->wanted_manifest_version = "m3";
  ManifestAnswer b{ApiResult<Json>(manifest_doc("m2")), wall_start};
  playback->manifest_answer(*rt, b);
  EXPECT_EQ(rt->wanted_manifest_version, "m3");
}

TEST_F(LinkHooks, LeavingASessionWakesTheWarmSessionsMedia) {
  // Nothing announced: nothing to fetch.
  neighbours->StageNeighbours::session_left(*rt);
  EXPECT_TRUE(notes->steps.empty());
  rt->warm_session = Json{{"session", {{"_id", "w1"}}}};
  neighbours->StageNeighbours::session_left(*rt);
  EXPECT_EQ(notes->steps, (std::vector<std::string>{"session_media w1"}));
}

TEST_F(LinkHooks, SessionProgrammeStepAsksTheServiceUnderTheSessionsKey) {
  playback->maybe_fetch_kind(*rt, "s 9");
  // The view key is "s:" followed by the id, so the id "s 9" gives "s:s 9". The space checks that
  // the id survives the trip through the request's query.
  EXPECT_EQ(rt->stage.view_key, "s:s 9");
  // Still pending, because the answer has been posted as an event but nothing has handed it to
  // playback yet.
  EXPECT_TRUE(rt->stage.program_fetch_pending);
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("kind"), "session");
  EXPECT_EQ(asked[0].param("id"), "s 9");
  bool answered = false;
  // The request has already run by the time maybe_fetch_kind returns, so its answer can be drained
  // without waiting. The answer carries the key and the session id, which ties it to the view that
  // asked.
  for (auto& e : posted())
    if (auto* a = std::get_if<ProgramAnswer>(&e)) {
      answered = true;
      EXPECT_EQ(a->key, "s:s 9");
      EXPECT_EQ(a->session_id, "s 9");
    }
  EXPECT_TRUE(answered);
}

TEST_F(LinkHooks, SupervisionStepsGoToTheNeighbours) {
  playback->media_retry(*rt, "s1");
  playback->send_clock(*rt);
  playback->push_status(*rt);
  playback->apply_stage_data_doc(*rt);
  playback->test_flash(*rt, 3200, 0.85);
  EXPECT_EQ(notes->steps,
            (std::vector<std::string>{"media_retry s1", "clock", "overlay", "data_sources", "test_flash 3200 85"}));
}

TEST_F(LinkHooks, ResyncForgetsTheStagedPairAndTakesTheNextManifestAtOnce) {
  rt->link_state = "running";
  install(manifest_doc("m1"), Json{{"data_version", "d1"}});
  data(Json{{"data_version", "d2"}});
  ASSERT_TRUE(playback->state.staged_manifest);
  // Added by hand, so that the check for an empty set below has something to lose.
  playback->state.ready_versions.insert("m1+d2");
  notes->steps.clear();

  playback->resync(*rt);
  EXPECT_FALSE(playback->state.staged_manifest);
  EXPECT_FALSE(playback->state.staged_data);
  EXPECT_TRUE(playback->state.ready_versions.empty());
  // The pair in force stays on the stage; the neighbours are just sent the clock and the position
  // again.
  EXPECT_EQ(notes->steps, (std::vector<std::string>{"clock forced", "position"}));

  // The same manifest version comes again: it is installed, not updated in place.
  notes->steps.clear();
  Json m1 = manifest_doc("m1");
  playback->apply_programmes(*rt, m1);
  // The version shows which data survived: d1, which was in force, and not d2, which the resync
  // dropped with the staged pair.
  EXPECT_EQ(notes->count("wall_staged m1+d1"), 1u);
  EXPECT_EQ(notes->count("select forced"), 1u);
  // The flag lasts for one manifest. If it stayed set, each repeat of m1 would be installed again
  // and force a new selection.
  EXPECT_FALSE(playback->state.take_at_once);
  // A later one of the same version is updated in place again.
  notes->steps.clear();
  playback->apply_programmes(*rt, m1);
  EXPECT_EQ(notes->with_prefix("wall_staged").size(), 0u);
}

TEST_F(LinkHooks, ResyncWithoutAStageSendsNothing) {
  playback->resync(*rt);
  EXPECT_TRUE(notes->steps.empty());
  // The flag is set even with nothing on the stage, so the first manifest to arrive is taken at
  // once.
  EXPECT_TRUE(playback->state.take_at_once);
}

TEST_F(LinkHooks, ClearedCacheSendsTheLoadAgain) {
  rt->link_state = "running";
  install(manifest_doc("m1"), std::nullopt);
  // Set directly, so no load has been recorded yet. The last_load checked below must therefore
  // come from cache_cleared itself.
  rt->stage.playing = programme("m1:p1", Json{{"shots", Json::array()}});
  sent();
  playback->cache_cleared(*rt);
  auto out = sent();
  ASSERT_EQ(types(out), (std::vector<std::string>{"load"}));
  EXPECT_EQ(out[0]["program_key"], "m1:p1");
  ASSERT_TRUE(playback->state.last_load);
  EXPECT_EQ((*playback->state.last_load)["program_key"], "m1:p1");

  // Nothing plays: only the cache plan.
  rt->stage.playing = Playing::idle_card();
  playback->cache_cleared(*rt);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
