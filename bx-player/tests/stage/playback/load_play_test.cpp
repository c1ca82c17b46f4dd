// The stage's load, play and unload messages: their bytes, the shot loop
// position, when a load or a play goes out again, and the wall's manifest switch.
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/arith.hpp"
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// The host member of the load, kept apart because it is the same long text however the rest
// changes. The names are in alphabetical order, as the compact text writes them.
constexpr const char* host_caps =
    R"("host":{"audio_sources":[],"cast_plane":false,"cast_warm_max":2,"channel_transports":["hls"],"device_id":"dev-1",)"
    R"("engage":true,"ext":{"caps":["network"],"origin":"http://bx-ext.localhost","path":"/x/"},"fetch":true,)"
    R"("native_audio":false,"native_video":false,"planes_ahead":false,"platform":"linux"})";

// With no manifest, stage and data are null, fonts and urls are empty and fit falls back to
// "contain". The aliases add "programme" and "programme_key" beside the members they copy.
// Comparing the whole text catches a member that is added, dropped or changes its type.
TEST_F(PlaybackFixture, LoadWithoutAManifestToTheByte) {
  Json load = zone_deck::with_programme_aliases(playback->stage_playback(*rt, "k", {{"shots", Json::array()}}));
  EXPECT_EQ(core_wasm::to_compact(load),
            std::string(R"({"audio":true,"cell":null,"data":null,"fit":"contain","fonts":[],)") + host_caps +
                R"(,"native_media":false,"program":{"shots":[]},"program_key":"k","programme":{"shots":[]},)"
                R"("programme_key":"k","session":false,"stage":null,"tier":null,"type":"load","urls":{},"v":1})");
}

// The host's capability bits: the low byte says whether it has a cast plane,
// bit 8 allows cast warm-up and the third byte is its most (at most 2).
TEST_F(PlaybackFixture, LoadCarriesTheHostsCastBits) {
  struct Case {
    // Lowest byte first, so 0x20100 is written {0, 1, 2}.
    std::array<std::uint8_t, 3> bytes;
    bool cast_plane;
    // None means that the load leaves cast_warm_max out altogether.
    std::optional<int> warm_max;
  };
  // In {1, 1, 5} the third byte asks for 5 and is held at 2, while {2, 1, 1} keeps its 1. Any low
  // byte other than zero means a cast plane, as the 2 shows. In {0, 2, 2} the second byte sets bit
  // 9 but not bit 8, so warm-up stays off whatever the third byte says.
  const std::vector<Case> cases = {
      {{0, 1, 2}, false, 2},  // the desktop's 0x20100
      {{1, 1, 5}, true, 2},
      {{2, 1, 1}, true, 1},
      {{1, 0, 2}, true, std::nullopt},
      {{0, 2, 2}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    host->answers.live_caps = LiveLineCaps{c.bytes};
    const Json h = playback->stage_playback(*rt, "k", Json::object())["host"];
    const std::string what = std::to_string(c.bytes[0]) + "," + std::to_string(c.bytes[1]) + "," +
                             std::to_string(c.bytes[2]);
    EXPECT_EQ(h["cast_plane"], c.cast_plane) << what;
    // Reads an absent member as null, so one comparison covers both the present and the absent
    // case.
    EXPECT_EQ(h.value("cast_warm_max", Json(nullptr)), c.warm_max ? Json(*c.warm_max) : Json(nullptr)) << what;
  }
}

TEST_F(PlaybackFixture, LoadCarriesStageDataFontsAndTheAssetUrls) {
  Json m = manifest_doc("m1", {{{"key", "k-img"}, {"asset_id", "img"}, {"url", "/files/a.png"}}});
  // An empty fit is a value of its own and is passed on as it is; "contain" is for a missing one.
  // The plain true under booth will be replaced by the object built from the selection.
  m["stage"] = {{"fit", ""}, {"booth", true}};
  m["fonts"] = {"Inter"};
  hold(m, Json{{"data_version", "d1"}});
  rt->stage.selection = {{"playback", {{"facets", {{"booth", {{"mode", "photobooth"}}}}}}}};
  // Puts the file in the cache, which lets the load give its local address instead of the
  // manifest's /files/a.png.
  put_cached("k-img");
  Json program = {{"urls", {{"img", "old"}, {"other", "kept"}}}, {"channels", {{"a", 1}}}, {"n", 1.5}};
  Json load = playback->stage_playback(*rt, "m1:a", program);
  EXPECT_EQ(load["stage"], (Json{{"booth", {{"mode", "photobooth"}}}, {"fit", ""}}));
  EXPECT_EQ(load["fit"], "");
  EXPECT_EQ(load["fonts"], Json({"Inter"}));
  EXPECT_EQ(load["data"], (Json{{"data_version", "d1"}}));
  // The load's own table lists the asset under both its id and its key. The programme's table is
  // corrected in place: "img" gets the local address, "other" has no asset and keeps its text, and
  // "k-img" is not added.
  EXPECT_EQ(load["urls"], (Json{{"img", "http://bx-asset.localhost/a/k-img"}, {"k-img", "http://bx-asset.localhost/a/k-img"}}));
  EXPECT_EQ(load["program"]["urls"], (Json{{"img", "http://bx-asset.localhost/a/k-img"}, {"other", "kept"}}));
  // Numbers keep their shortest form.
  EXPECT_NE(core_wasm::to_compact(load).find(R"("n":1.5)"), std::string::npos);
  EXPECT_EQ(load["native_media"], false);
}

struct Booth {
  const char* name;
  Json stage;
  const char* mode;
  Json expected;
};
class BoothFacet : public ::testing::TestWithParam<Booth> {};
// The mode is compared exactly, so "Display" and "kiosk" leave the stage untouched. An object
// under booth keeps its other members and gains the mode, while a plain true is replaced by a new
// object. A null stage becomes an object to hold the mode, but a text stage is returned unchanged
// because it has no members to set.
TEST_P(BoothFacet, SetsTheModeOnlyForTheTwoModes) {
  const auto& c = GetParam();
  Json playback = {{"facets", {{"booth", {{"mode", c.mode}}}}}};
  EXPECT_EQ(booth_facets(c.stage, playback), c.expected);
}
INSTANTIATE_TEST_SUITE_P(
    Modes, BoothFacet,
    ::testing::Values(Booth{"display", {{"a", 1}}, "display", {{"a", 1}, {"booth", {{"mode", "display"}}}}},
                      Booth{"other_case", {{"a", 1}}, "Display", {{"a", 1}}},
                      Booth{"other_mode", {{"a", 1}}, "kiosk", {{"a", 1}}},
                      Booth{"booth_true", {{"booth", true}}, "photobooth", {{"booth", {{"mode", "photobooth"}}}}},
                      Booth{"booth_object", {{"booth", {{"x", 1}}}}, "display", {{"booth", {{"mode", "display"}, {"x", 1}}}}},
                      Booth{"null_stage", nullptr, "display", {{"booth", {{"mode", "display"}}}}},
                      Booth{"text_stage", "s", "display", "s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackFixture, PlayToTheByteWithOffset) {
  // Gives the clock a difference from the server. The test reads the offset back and insists that
  // it is not zero, so that a play message which forgot to add it would fail.
  rt->clock.estimate(wall_start, wall_start + 250, wall_start);
  const std::int64_t offset = rt->clock.offset_ms();
  ASSERT_NE(offset, 0);
  // Server time, which is what both "at" and the epoch are measured in.
  const std::int64_t now = wall_start + offset;
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", {{{"durationMs", 1000}}, {{"durationMs", 2000}}}}},
                                          now - 7500));
  auto out = sent();
  ASSERT_EQ(types(out), (std::vector<std::string>{"load", "play"}));
  // The loop is 1000 + 2000 = 3000 ms and began 7500 ms ago, so the position is 7500 mod 3000 =
  // 1500.
  EXPECT_EQ(core_wasm::to_compact(out[1]), R"({"at":)" + std::to_string(now) + R"(,"epoch":)" +
                                                std::to_string(now - 7500) + R"(,"offset_ms":)" +
                                                std::to_string(offset) +
                                                R"(,"position_ms":1500,"program_key":"m1:a","programme_key":"m1:a","type":"play","v":1})");
  Json stored = out[1];
  // The alias is added on the way out and is not stored, so it has to be removed before comparing
  // with last_play.
  stored.erase("programme_key");
  ASSERT_TRUE(playback->state.last_play);
  EXPECT_EQ(*playback->state.last_play, stored);
}

struct Position {
  const char* name;
  Json shots;
  // Negative for a start in the past, positive for one still to come, none when the programme has
  // no epoch.
  std::optional<std::int64_t> epoch_from_now;
  std::int64_t position;
};
class LoopPosition : public ::testing::TestWithParam<Position> {};
TEST_P(LoopPosition, FromTheEpoch) {
  const auto& c = GetParam();
  const std::int64_t now = 1'000'000;
  std::optional<std::int64_t> epoch;
  if (c.epoch_from_now) epoch = now + *c.epoch_from_now;
  EXPECT_EQ(zones::loop_position({{"shots", c.shots}}, epoch, now), c.position);
}
// A loop of 3000 ms that starts in 500 ms stands at 3000 - 500 = 2500, so the result stays within
// the loop. With a total of zero there is no loop: the position is the plain time since the epoch,
// 300 or 40, and is held at 0 before the start. Durations that are not integers count as zero, so
// 1000.5 and 1000 make a loop of 1000, and 1500 mod 1000 is 500. Entries that are not objects
// count as zero too.
INSTANTIATE_TEST_SUITE_P(
    Shots, LoopPosition,
    ::testing::Values(Position{"past", {{{"durationMs", 1000}}, {{"durationMs", 2000}}}, -7500, 1500},
                      Position{"future", {{{"durationMs", 1000}}, {{"durationMs", 2000}}}, 500, 2500},
                      Position{"zero_future", {{{"durationMs", 0}}}, 300, 0},
                      Position{"zero_past", {{{"durationMs", 0}}}, -300, 300},
                      Position{"fraction_counts_zero", {{{"durationMs", 1000.5}}, {{"durationMs", 1000}}}, -1500, 500},
                      Position{"no_epoch", {{{"durationMs", 1000}}}, std::nullopt, 0},
                      Position{"not_objects", {1, "x", {{"durationMs", "5"}}}, -40, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopPositionEdges, FarEpochsKeepTheirPlaceInTheLoop) {
  using core_wasm::arith::i64_max;
  using core_wasm::arith::i64_min;
  // Without a loop the time since the epoch is held at the limit; with one the
  // place is (now - epoch) mod length taken exactly: 5 - i64_min = 2^63 + 5.
  EXPECT_EQ(zones::loop_position({{"shots", {{{"durationMs", 0}}}}}, i64_min, 5), i64_max);
  // 2^63 + 5 is 9223372036854775813, whose remainder by 1000 is 813. Subtracting in 64 bits would
  // overflow before the remainder is taken.
  EXPECT_EQ(zones::loop_position({{"shots", {{{"durationMs", 1000}}}}}, i64_min, 5), 813);
  // The sum stops at the largest 64-bit value instead of wrapping to a negative length.
  EXPECT_EQ(zones::shots_total_ms({{"shots", {{{"durationMs", i64_max}}, {{"durationMs", i64_max}}}}}), i64_max);
  // 2^64 - 1 ends in 615, and a negative remainder is lifted into the loop: 1000 - 615 = 385.
  EXPECT_EQ(zones::loop_position({{"shots", {{{"durationMs", 1000}}}}}, i64_max, i64_min), 385);  // -(2^64 - 1) mod 1000
}

TEST_F(PlaybackFixture, PlayFromAFarEpochStandsWhereTheZonesWouldPutIt) {
  using core_wasm::arith::i64_min;
  const std::int64_t now = rt->server_now();
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", {{{"durationMs", 1000}}, {{"durationMs", 2000}}}}},
                                          i64_min));
  auto out = sent();
  ASSERT_EQ(types(out), (std::vector<std::string>{"load", "play"}));
  // The difference does not fit in 64 bits, so the expected value is worked out in 128 bits and
  // brought back after the remainder, which is below 3000.
  const auto exact = static_cast<std::int64_t>((static_cast<__int128>(now) - i64_min) % 3000);
  EXPECT_EQ(out[1]["position_ms"], exact);
}

TEST_F(PlaybackFixture, TheSameProgrammeTwiceWhileReadySendsNothing) {
  hello();
  sent();
  Json program = {{"shots", {{{"durationMs", 1000}}}}};
  playback->play_or_unload(*rt, programme("m1:a", program, wall_start));
  EXPECT_EQ(types(sent()), (std::vector<std::string>{"load", "play"}));
  notes->steps.clear();
  playback->play_or_unload(*rt, programme("m1:a", program, wall_start));
  // With the renderer ready, the same key, document and epoch end the call early: the page gets
  // nothing, and no neighbour is told either.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(notes->steps.empty());
  // Not ready: runs again, but the load is kept and the play of the same key is only stored.
  rt->renderer_ready = false;
  time->advance(10);
  playback->play_or_unload(*rt, programme("m1:a", program, wall_start));
  EXPECT_TRUE(sent().empty());
  // The stored play carries the new time although it was not sent, so a page that becomes ready
  // later can be given a current one.
  EXPECT_EQ((*playback->state.last_play)["at"], wall_start + 10);
}

// The documents differ in server_now alone, which changes nothing that the page shows. Comparing
// whole documents would restart the picture at each fresh answer from the service.
TEST_F(PlaybackFixture, NewDocumentSameKeySameUrlsSendsNeitherLoadNorPlay) {
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", Json::array()}, {"server_now", 1}}));
  sent();
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", Json::array()}, {"server_now", 2}}));
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(playback->state.last_play);
}

struct Expiry {
  // Milliseconds from now until the addresses in the load already sent run out. Negative means
  // that they have run out.
  std::int64_t recorded_in;
  std::optional<std::int64_t> new_in;  // none: the same addresses without an expiry
  bool load;
};
class TokenExpiry : public PlaybackFixture, public ::testing::WithParamInterface<Expiry> {};
TEST_P(TokenExpiry, LoadsAgainWhenTokensRunOutSoon) {
  // The address carries seconds. The times used here are whole seconds, so the division loses
  // nothing: wall_start + 599000 becomes 1700000599.
  auto doc = [](std::optional<std::int64_t> expires_ms) {
    if (!expires_ms) return Json{{"urls", {{"v", "https://cdn.example/v.mp4"}}}};
    return Json{{"urls", {{"v", "https://cdn.example/v.mp4?expires=" + std::to_string(*expires_ms / 1000) + "&sig=x"}}}};
  };
  const auto& c = GetParam();
  playback->play_or_unload(*rt, programme("s:a", doc(wall_start + c.recorded_in)));
  sent();
  playback->play_or_unload(*rt, programme("s:a", doc(c.new_in ? std::optional(wall_start + *c.new_in) : std::nullopt)));
  // Just a load goes out, without a play, because the programme key has not changed.
  EXPECT_EQ(types(sent()), c.load ? std::vector<std::string>{"load"} : std::vector<std::string>{});
}
// The margin is 600000 ms, ten minutes, and exactly that much left is still enough. One second
// less loads again, if the new addresses differ. With 599000 on both sides the addresses are
// identical, so a new load would gain nothing. Addresses without an expiry count as better than
// ones about to run out.
INSTANTIATE_TEST_SUITE_P(Margins, TokenExpiry,
                         ::testing::Values(Expiry{599000, 700000, true}, Expiry{600000, 700000, false},
                                           Expiry{599000, 599000, false}, Expiry{-5000, 700000, true},
                                           // Tokens running out, and the new addresses carry none: load again.
                                           Expiry{599000, std::nullopt, true}, Expiry{600000, std::nullopt, false}));

TEST_F(PlaybackFixture, UnloadToTheByteEmptiesTheSoundsAndForgetsTheLoad) {
  playback->play_or_unload(*rt, programme("m1:a", Json::object()));
  // Entered by hand, because stop_all is sent only when the table of planned sounds holds
  // something.
  rt->planned_sounds["s1"] = "v1";
  // Drops the calls of the first programme, so the single play_sound counted below belongs to the
  // unload.
  host->clear();
  playback->play_or_unload(*rt, Playing::blank());
  auto ops = host->ops();
  ASSERT_EQ(host->calls("play_sound").size(), 1u);
  EXPECT_EQ(host->calls("play_sound")[0]["action"], "stop_all");
  EXPECT_EQ(rt->audio_generation, 1u);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(core_wasm::to_compact(out[0]), R"({"type":"unload","v":1})");
  // Both are forgotten with the unload. A load kept here would be replayed at the next hello.
  EXPECT_FALSE(playback->state.last_load);
  EXPECT_FALSE(playback->state.last_play);
  // An empty table is left alone.
  playback->play_or_unload(*rt, Playing::idle_card());
  // The first unload emptied the table, so going from blank to the idle card neither stops the
  // sounds again nor raises the generation.
  EXPECT_EQ(rt->audio_generation, 1u);
  EXPECT_TRUE(host->calls("play_sound").empty());
}

// Gives the running programme a new epoch and sends a play without a load. The position follows
// from it: the new start lies 250 ms back, so the shots stand at 250. A programme that belongs to
// a session ignores the call: no message goes out and its epoch stays unset.
TEST_F(PlaybackFixture, PlayShotsRestartsAProgrammeWithoutSession) {
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", {{{"durationMs", 1000}}}}}, wall_start));
  sent();
  playback->play_shots(*rt, wall_start - 250);
  auto out = sent();
  ASSERT_EQ(types(out), (std::vector<std::string>{"play"}));
  EXPECT_EQ(out[0]["position_ms"], 250);
  EXPECT_EQ(rt->stage.playing.epoch, wall_start - 250);
  Playing with_session = programme("session:x:0", Json::object());
  with_session.session = Json{{"session", {{"_id", "x"}}}};
  playback->play_or_unload(*rt, with_session);
  sent();
  playback->play_shots(*rt, 5);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(rt->stage.playing.epoch);
}

// The neighbour is told once, when a programme with a session gives way to one without. It is not
// told on later changes between ordinary programmes.
TEST_F(PlaybackFixture, LeavingASessionProgrammeWakesTheSessionMedia) {
  Playing with_session = programme("session:x:0", Json::object());
  with_session.session = Json{{"session", {{"_id", "x"}}}};
  playback->play_or_unload(*rt, with_session);
  notes->steps.clear();
  playback->play_or_unload(*rt, programme("m1:a", Json::object()));
  EXPECT_EQ(notes->count("session_left"), 1u);
  // From one programme without a session to another: nothing to wake.
  playback->play_or_unload(*rt, programme("m1:b", Json::object()));
  EXPECT_EQ(notes->count("session_left"), 1u);
}

TEST_F(PlaybackFixture, ThePlayingPositionGoesToTheWall) {
  hold(manifest_doc("m1"), Json{{"data_version", "d2"}});
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", {{{"durationMs", 1000}}}}}, wall_start - 2300));
  notes->steps.clear();
  playback->shot_list_duration(*rt);
  // 2300 ms into a loop of 1000 ms is 300. The version joins the manifest and data versions that
  // hold() put on the stage.
  EXPECT_EQ(notes->steps, (std::vector<std::string>{"wall_playing m1+d2 " + std::to_string(wall_start - 2300) +
                                                    " 300 loop 1000"}));
  EXPECT_TRUE(rt->report_due_at);
}

// A switch needs two things, in either order: its time has come and the wanted manifest is staged.
// Here the time comes first, so the switch has to stay pending until m2 arrives.
TEST_F(PlaybackFixture, TheWallSwitchWaitsForTheStagedManifest) {
  playback->install_manifest(*rt, manifest_doc("m1"), std::nullopt);
  playback->set_pending_switch("m2", wall_start + 1000);
  // 500 ms past the switch time, so from here on the missing manifest is all that holds it back.
  time->advance(1500);
  playback->refresh_manifest_assets(*rt);
  // Still pending with its first time, neither dropped nor moved for being late.
  EXPECT_EQ(playback->state.manifest_switch_at, wall_start + 1000);
  EXPECT_EQ(manifest_version_of(*rt->stage.manifest), "m1");
  playback->stage_manifest(*rt, manifest_doc("m2"), std::nullopt);
  // Staging alone does not change what is in force, even with an overdue switch. The next refresh
  // makes the change and empties the staged place.
  EXPECT_EQ(manifest_version_of(*rt->stage.manifest), "m1");
  playback->refresh_manifest_assets(*rt);
  EXPECT_EQ(manifest_version_of(*rt->stage.manifest), "m2");
  EXPECT_FALSE(playback->state.staged_manifest);
  // The next check finds the manifest in force and forgets the switch.
  playback->refresh_manifest_assets(*rt);
  // The switch is not forgotten in the step that carries it out, but in the refresh after it,
  // which finds m2 already in force.
  EXPECT_FALSE(playback->state.pending_switch_version);
}

}  // namespace
}  // namespace bx_player::runtime::playback_test

namespace bx_player::runtime::playback_test {
namespace {

// With nothing playing, the request just has the manifest settings read again. With a programme
// on, the load goes out again although its key and addresses are the same, and no play follows it.
TEST_F(PlaybackFixture, AWidgetMediaRequestLoadsTheProgrammeAgain) {
  playback->widget_media(*rt);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(notes->count("manifest_settings"), 1u);
  playback->play_or_unload(*rt, programme("m1:a", Json::object()));
  sent();
  playback->widget_media(*rt);
  EXPECT_EQ(types(sent()), (std::vector<std::string>{"load"}));
  // Playback also keeps the origin that the load's host member names, the same one that host_caps
  // lists above.
  EXPECT_EQ(playback->state.ext_origin, "http://bx-ext.localhost");
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
