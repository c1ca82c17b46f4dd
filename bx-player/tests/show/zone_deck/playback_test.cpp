// Zone playback: each zone's programme with its load and play, the same
// answer sending nothing, new epochs, the idle card; story and session
// programmes fetched from the fake cloud with their stale and failed answers;
// the session media and the presenters; the zone's load message and sizes.
#include "show/zone_deck/fixture.hpp"

namespace bx_player::runtime::zone_test {
namespace {

using Playback = ZoneFixture;

// The four steps share one deck, so each answer is compared with the state the step before it
// left. zone_sent() also empties what was collected, which is why a later expectation sees just
// the messages of its own selection.
TEST_F(Playback, AZoneProgrammeIsLoadedAndPlayedOnce) {
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1", {{"epoch", wall_start - 4500}})}}));
  auto sent = zone_sent();
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"load", "play"}));
  EXPECT_TRUE(types(sent, "z2").empty()) << "a zone without an answer and nothing shown sends nothing";
  // The key is built from the manifest version, the zone and the programme's own key. The load
  // carries it under two spellings, and both must hold the same text.
  const Json load = first_of(sent, "z1", "load");
  EXPECT_EQ(load["program_key"], "m1:z1:k1");
  EXPECT_EQ(load["programme_key"], "m1:z1:k1");
  EXPECT_EQ(load["stage"]["width"], 960);
  EXPECT_EQ(load["stage"]["height"], 1080);
  EXPECT_TRUE(load["stage"]["wall"].is_null());
  EXPECT_EQ(load["stage"]["plays_audio"], false);
  EXPECT_EQ(load["audio"], false);
  EXPECT_TRUE(load["cell"].is_null());
  EXPECT_EQ(load["native_media"], false);
  EXPECT_EQ(load["fit"], "contain");
  EXPECT_EQ(load["host"]["device_id"], "dev-1");
  EXPECT_EQ(load["host"]["cast_plane"], false);
  EXPECT_EQ(load["host"]["ext"]["origin"], "http://bx-ext.localhost");
  EXPECT_EQ(load["program"]["urls"]["logo"], "https://cdn.example/logo.png");
  const Json play = first_of(sent, "z1", "play");
  EXPECT_EQ(play["epoch"], wall_start - 4500);
  EXPECT_EQ(play["position_ms"], 4500);  // 4500 into a loop of 6000
  EXPECT_EQ(play["at"], wall_start);
  // The same answer again: nothing. A new epoch: only the play.
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1", {{"epoch", wall_start - 4500}})}}));
  EXPECT_TRUE(zone_sent().empty());
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1", {{"epoch", wall_start + 1000}})}}));
  sent = zone_sent();
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"play"}));
  // C++ gives -1000 % 6000 as -1000, so the loop length has to be added once more to get 5000. The
  // page is thus told a place inside the loop even when the epoch lies ahead.
  EXPECT_EQ(first_of(sent, "z1", "play")["position_ms"], 5000);  // the non-negative remainder of -1000
  // No answer: the idle card unloads the zone once.
  select(selection_of("halves", two_halves()));
  EXPECT_EQ(types(zone_sent(), "z1"), (std::vector<std::string>{"unload"}));
  select(selection_of("halves", two_halves()));
  EXPECT_TRUE(zone_sent().empty());
}

// The manifest version is part of the play key, so a plain comparison of keys would restart the
// zone with each new manifest. What decides is whether the shots are the same.
TEST_F(Playback, ANewManifestVersionContinuesAPlayWithTheSameShots) {
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}}));
  // Read and thrown away, so that the next reading holds only what the second manifest causes.
  zone_sent();
  // This answer gives no epoch, so the start is taken from the manifest entry instead.
  EXPECT_EQ(deck->zone_states["z1"].play->started_at, 1000);  // the entry's valid_from
  hold(zones_manifest("m2"));
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}}));
  // The running play keeps the key it was loaded under. A play key therefore does not tell which
  // manifest is held now.
  EXPECT_EQ(deck->zone_states["z1"].play->play_key, "m1:z1:k1");
  EXPECT_TRUE(types(zone_sent(), "z1").empty()) << "same key, same addresses: nothing";
  // Other shots restart it under the new key.
  Json manifest = zones_manifest("m3");
  // Only the shots differ here; the programme's own key stays k1. That is enough for a new load
  // and play.
  manifest["zones"][0]["programs"][0]["program"]["shots"] = Json::array({{{"durationMs", 500}}});
  hold(manifest);
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}}));
  EXPECT_EQ(deck->zone_states["z1"].play->play_key, "m3:z1:k1");
  EXPECT_EQ(types(zone_sent(), "z1"), (std::vector<std::string>{"load", "play"}));
}

// Vars travel in a message of their own and can change without a new load.
TEST_F(Playback, VarsAreSentWhenTheyChange) {
  Json answer = program_play("k1");
  // A var may be an object with an id or a plain text. The page gets flat values: the channel
  // object is reduced to its channel_id, and the text "dark" passes as it is.
  answer["playback"]["vars"] = {{"channel", {{"channel_id", "c7"}}}, {"theme", "dark"}};
  select(selection_of("halves", two_halves(), {{"z1", answer}}));
  auto sent = zone_sent();
  // The order matters here: the vars come ahead of the load, so they are there when the programme
  // starts.
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"vars", "load", "play"}));
  EXPECT_EQ(first_of(sent, "z1", "vars")["channel"], "c7");
  EXPECT_EQ(first_of(sent, "z1", "vars")["theme"], "dark");
  // Null vars do not count as a change. The zone keeps what it was given, and no emptied set is
  // sent.
  answer["playback"]["vars"] = nullptr;
  select(selection_of("halves", two_halves(), {{"z1", answer}}));
  EXPECT_TRUE(zone_sent().empty());
}

// The zone is laid out and has an answer, yet the held manifest has no entry for it, and that
// entry is needed before anything is sent.
TEST_F(Playback, AZoneTheManifestDoesNotNameGetsNothing) {
  select(selection_of("x", Json::array({zone_json("zx", 0, 0, 100, 100)}), {{"zx", program_play("k1")}}));
  EXPECT_TRUE(zone_sent().empty());
  // No state is made for it either, so code that walks the zone states never meets a zone unknown
  // to the manifest.
  EXPECT_FALSE(deck->zone_states.contains("zx"));
}

// A fetched programme goes through three stages: the selection sends the request, pump() hands in
// the answer, and the view key decides whether that answer still belongs to the zone.
TEST_F(Playback, AStoryIsFetchedAndPlayedAndAStaleAnswerDropped) {
  // The reply has to be in place before select(), because the selection itself sends the request.
  cloud.script("GET", "/api/player/program",
               Reply::json({{"manifest_version", "v9"}, {"since", wall_start - 1000}, {"server_now", wall_start + 50},
                            {"shots", {{{"durationMs", 10000}}}}}));
  Json fetch = {{"playback", {{"kind", "fetch"}, {"story_id", "s 1"}, {"layout", "wide"}}}};
  select(selection_of("halves", two_halves(), {{"z1", fetch}}));
  // The request is already out before pump() runs; only its answer waits.
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  // The id and the time zone are percent-encoded, the space as %20 and the slash as %2F. The date
  // and minute are local to the given time zone: 1393 is 23 * 60 + 13, so 23:13 in Paris.
  EXPECT_EQ(asked[0].query, "kind=story&id=s%201&date=2023-11-14&day=2&min=1393&tz=Europe%2FParis&layout=wide");
  pump();
  auto sent = zone_sent();
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"load", "play"}));
  // A story's key takes the version from the answer, not from the held manifest, and contains the
  // story id unencoded.
  EXPECT_EQ(first_of(sent, "z1", "play")["program_key"], "story:z1:s 1:v9");
  EXPECT_EQ(rt->clock.samples().size(), 1u);
  // The answer's service time moved the clock: the position counts from "since" in service time.
  EXPECT_EQ(first_of(sent, "z1", "play")["position_ms"], rt->server_now() - (wall_start - 1000));
  EXPECT_EQ(first_of(sent, "z1", "play")["epoch"], wall_start - 1000);
  // An answer for a view the zone has left is dropped.
  ZoneFetchAnswer stale{"z1", "f:old", Json{{"shots", Json::array()}}, std::string("old"), std::nullopt, wall_start};
  show->zone_fetch_answer(*rt, stale);
  EXPECT_TRUE(zone_sent().empty());
  // A failed answer clears the view key so the next selection asks again, and reports the error.
  cloud.script("GET", "/api/player/program", Reply::error(500, "boom", "Down for a while."));
  select(selection_of("halves", two_halves(), {{"z1", Json{{"playback", {{"kind", "fetch"}, {"story_id", "s2"}}}}}}));
  pump();
  EXPECT_EQ(deck->zone_states["z1"].view_key, "");
  EXPECT_FALSE(last_error_code().empty());
  // The failure sends no unload, so the zone goes on showing the story it had.
  EXPECT_TRUE(zone_sent().empty());
}

// A session needs two fetches in a row: the programme first, then the media, which is requested
// once the programme's answer is in. That is why pump() is called twice.
TEST_F(Playback, ASessionPlaysWithItsMediaAndPresenters) {
  cloud.script("GET", "/api/player/program",
               Reply::json({{"intro", {{"started_at", 77}}}, {"session", {{"_id", "a b"}}},
                            {"presenters", {{"p1"}}}, {"invite_presenter", true}}));
  cloud.script("GET", "/api/player/session-media",
               Reply::json({{"url", "wss://media.example/a"}, {"token", "t0k"}}));
  Json session = {{"playback", {{"kind", "session"}, {"session_id", "a b"}}}};
  select(selection_of("halves", two_halves(), {{"z2", session}}));
  pump();  // the programme
  pump();  // its media
  auto asked = cloud.requests("/api/player/session-media");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "session_id=a%20b");
  auto sent = zone_sent();
  EXPECT_EQ(types(sent, "z2"), (std::vector<std::string>{"load", "play", "presenter"}));
  const Json play = first_of(sent, "z2", "play");
  // The last part of the key is the intro's started_at, so an intro started at another time gives
  // another key.
  EXPECT_EQ(play["program_key"], "session:z2:a b:77");
  // The answer names no start and no shots. The epoch is then null and the position is 0 instead
  // of a place in a loop.
  EXPECT_TRUE(play["epoch"].is_null());
  EXPECT_EQ(play["position_ms"], 0);
  EXPECT_EQ(first_of(sent, "z2", "load")["session"], true);
  const Json presenter = first_of(sent, "z2", "presenter");
  EXPECT_EQ(presenter["media"], (Json{{"token", "t0k"}, {"url", "wss://media.example/a"}}));
  EXPECT_EQ(presenter["plays_audio"], true);  // a zone with sound whose stage plays audio
  // The doubled braces in the scripted reply make a list inside a list, and the presenters are
  // passed on in just that shape.
  EXPECT_EQ(presenter["presenters"], Json::array({Json::array({"p1"})}));
  EXPECT_EQ(presenter["invite_presenter"], true);
  EXPECT_EQ(presenter["session"], (Json{{"_id", "a b"}}));
  const auto& media = deck->zone_states["z2"].media;
  ASSERT_TRUE(media);
  EXPECT_EQ(media->expires_at, wall_start + 3600000);  // a token without "exp": an hour
  EXPECT_FALSE(deck->zone_states["z2"].media_pending);

  // A held token with more than ten minutes left is reused; one with ten minutes or less is renewed.
  deck->zone_states["z2"].media->expires_at = rt->server_now() + 600001;
  deck->media_token_url(*rt, "z2", "a b", false);
  EXPECT_EQ(cloud.count("/api/player/session-media"), 1u);
  // Reusing the token saves the request but still sends the presenter message, so the caller can
  // count on the page being told.
  EXPECT_EQ(types(zone_sent(), "z2"), (std::vector<std::string>{"presenter"}));
  deck->zone_states["z2"].media->expires_at = rt->server_now() + 600000;
  deck->media_token_url(*rt, "z2", "a b", false);
  EXPECT_EQ(cloud.count("/api/player/session-media"), 2u);
  // While a request is under way no second one starts, forced or not.
  deck->zone_states["z2"].media_pending = true;
  // The last argument forces a new token whatever the age of the held one, but a pending request
  // still comes first.
  deck->media_token_url(*rt, "z2", "a b", true);
  EXPECT_EQ(cloud.count("/api/player/session-media"), 2u);
}

// Answers are given to the show directly here. The zone plays an ordinary programme, so media for
// any session is media for something not on screen.
TEST_F(Playback, SessionMediaAnswers) {
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1")}}));
  zone_sent();
  // For another session than the one playing: kept, nothing to the presenters.
  ZoneMediaAnswer other{"z1", "a", Json{{"token", "x"}, {"url", "u"}}};
  // Set by hand since no request was made; the answer has to clear it, or later requests would be
  // held back.
  deck->zone_states["z1"].media_pending = true;
  show->zone_media_answer(*rt, other);
  EXPECT_EQ(deck->zone_states["z1"].media->session_id, "a");
  EXPECT_FALSE(deck->zone_states["z1"].media_pending);
  EXPECT_TRUE(zone_sent().empty());
  // A failure is the last error, naming the zone.
  ZoneMediaAnswer failed{"z1", "a", api::ApiError{410, "expired", "The session ended.", nullptr}};
  show->zone_media_answer(*rt, failed);
  EXPECT_EQ(last_error_code(), "expired");
  EXPECT_EQ((*rt->last_error)["message"], "session media (z1): The session ended.");
  EXPECT_EQ(deck->zone_states["z1"].media->session_id, "a") << "the media held stays";
}

TEST_F(Playback, ASessionDeckPointsAtTheCache) {
  Json manifest = zones_manifest();
  // Two assets share the id "deck:ab" and only the second is cached. The search must therefore go
  // past a matching asset that is not in the cache.
  manifest["assets"] = Json::array({{{"key", "k-a"}, {"asset_id", "deck:ab"}, {"url", "/a"}},
                                    {{"key", "k-b"}, {"asset_id", "deck:ab"}, {"url", "/b"}},
                                    {{"key", "k-m"}, {"asset_id", "media-1"}, {"url", "/m"}}});
  hold(manifest);
  put_cached("k-b", "deck");
  put_cached("k-m", "media");
  // The deck is looked up as "deck:" followed by its sha256. Its media go by name: media_assets
  // leads from the name to an asset id, and media_urls holds the address to be replaced.
  Json session = {{"_id", "s"},
                  {"deck",
                   {{"url", "https://cdn.example/d"},
                    {"sha256", "ab"},
                    {"media_assets", {{"intro", "media-1"}, {"outro", "media-2"}}},
                    {"media_urls", {{"intro", "https://cdn/i"}, {"outro", "https://cdn/o"}}}}}};
  Json out = deck->media_deck_assets(*rt, session);
  EXPECT_EQ(out["deck"]["local_url"], "http://bx-asset.localhost/a/k-b");
  EXPECT_EQ(out["deck"]["media_urls"]["intro"], "http://bx-asset.localhost/a/k-m");
  // "media-2" is not in the manifest, so this name keeps the address it came with. One missing
  // file does not stop the others from being replaced.
  EXPECT_EQ(out["deck"]["media_urls"]["outro"], "https://cdn/o");
  // Addresses are only replaced, never added: without media_urls the cached intro does not bring
  // the field back.
  session["deck"].erase("media_urls");
  EXPECT_FALSE(deck->media_deck_assets(*rt, session)["deck"].contains("media_urls"));
  // Without a manifest there are no assets to look in, and the session comes back unchanged.
  rt->stage.manifest.reset();
  EXPECT_EQ(deck->media_deck_assets(*rt, session), session);
}

TEST_F(Playback, ZoneSizesAndTheLoadsStage) {
  Json manifest = zones_manifest();
  // A positive stage size in the manifest wins over the laid out size. The height of 0 does not
  // count as a size, so the zone's own height is used for it.
  manifest["zones"][0]["stage"]["width"] = 1280;
  manifest["zones"][0]["stage"]["height"] = 0;
  manifest["zones"][1]["stage"]["wall"] = {{"cols", 2}};
  hold(manifest);
  Json selection = selection_of("gap", Json::array({zone_json("z1", 0, 0, 960, 640.5), zone_json("z2", 960, 0, 960, 1080, true)}));
  selection["arrangement"]["gap"] = 20;
  select(selection);
  auto sizes = deck->stage_size(*rt);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].zone, "z1");
  // Half the gap, 10, is taken from each side that does not lie on the canvas edge. z1 loses it on
  // the right, 960 - 10, and at the bottom, 640.5 - 10. z2 loses it on the left, so it starts at
  // 970.
  EXPECT_DOUBLE_EQ(sizes[0].w, 950);
  EXPECT_DOUBLE_EQ(sizes[0].h, 630.5);
  EXPECT_DOUBLE_EQ(sizes[0].stage_w, 1280);
  // The fallback is the height before the gap is taken off, 640.5 and not 630.5.
  EXPECT_DOUBLE_EQ(sizes[0].stage_h, 640.5);
  EXPECT_DOUBLE_EQ(sizes[1].x, 970);
  EXPECT_DOUBLE_EQ(sizes[1].w, 950);
  const zones::Zone z1 = deck->current.zones[0];
  const zones::Zone z2 = deck->current.zones[1];
  Json load = deck->zone_stage_layout(*rt, z1, zone_deck::zones_of_stage(manifest, "z1"), nullptr, "k", nullptr, false);
  EXPECT_EQ(load["stage"]["width"], 1280);
  EXPECT_EQ(load["stage"]["height"], 641);  // 640.5 rounded half away from zero
  load = deck->zone_stage_layout(*rt, z2, zone_deck::zones_of_stage(manifest, "z2"), nullptr, "k", nullptr, true);
  // A wall that gives only its columns is not enough to describe one, so the load says null.
  EXPECT_TRUE(load["stage"]["wall"].is_null());
  EXPECT_EQ(load["stage"]["plays_audio"], true);
  EXPECT_EQ(load["audio"], true);
  EXPECT_EQ(load["session"], true);
  rt->stage.manifest.reset();
  // The selection still has its zones, but sizes are given only while a manifest is held.
  EXPECT_TRUE(deck->stage_size(*rt).empty());
  // With neither a manifest nor a zone entry the load is still built. Its fields are present with
  // empty values.
  load = deck->zone_stage_layout(*rt, z1, nullptr, nullptr, "k", nullptr, false);
  EXPECT_EQ(load["urls"], Json::object());
  EXPECT_TRUE(load["data"].is_null());
  EXPECT_EQ(load["fonts"], Json::array());
}

}  // namespace
}  // namespace bx_player::runtime::zone_test
