// Manifest and data documents: answers, staging and switching, documents
// saved and read back, and the data message to the pages.
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// Builds a successful answer stamped with wall_start, the time that the tests later expect in
// last_manifest_answer.
ManifestAnswer manifest_answer(Json doc) { return ManifestAnswer{ApiResult<Json>(std::move(doc)), wall_start}; }
// An empty optional is still a successful answer, one that says there is no data document; a
// failed request is built from an error instead.
DataAnswer data_answer(std::optional<Json> doc) { return DataAnswer{ApiResult<std::optional<Json>>(std::move(doc))}; }

// Feeds answers through the same playback calls for each test and reads the outcome from three
// places: the stage in memory, the notes and the documents on disk.
struct Documents : PlaybackFixture {
  void answer(Json doc) {
    auto a = manifest_answer(std::move(doc));
    playback->manifest_answer(*rt, a);
  }
  void data(std::optional<Json> doc) {
    auto a = data_answer(std::move(doc));
    playback->data_answer(*rt, a);
  }
  // Opens a new DocStore on each call, so the result comes from what was written to the folder and
  // not from the stage in memory.
  std::optional<Json> saved(const char* name) { return store::DocStore(rt->docs_dir).read_doc(name); }
  std::string held_version() { return rt->stage.manifest ? manifest_version_of(*rt->stage.manifest) : "-"; }
};

// With nothing in force there is nothing to wait for, so the first manifest skips staging: it is
// held, saved and followed by a forced selection in one call. Its server_now also gives the clock
// its first sample. No data document is written, since none has arrived.
TEST_F(Documents, TheFirstManifestIsInstalledSavedAndSelected) {
  Json m = manifest_doc("m1");
  m["server_now"] = wall_start + 10;
  m["sync"] = {{"lan", true}};
  m["extensions"] = Json::array();
  rt->manifest_request_pending = true;
  answer(m);
  EXPECT_FALSE(rt->manifest_request_pending);
  EXPECT_EQ(held_version(), "m1");
  EXPECT_EQ(rt->stage_name, "Lobby");
  EXPECT_EQ(playback->state.venue_zone, "Europe/Paris");
  EXPECT_EQ(rt->clock.samples().size(), 1u);
  EXPECT_EQ(playback->state.last_manifest_answer, wall_start);  // taken before the sample moved the clock
  ASSERT_TRUE(saved("manifest"));
  EXPECT_EQ(*saved("manifest"), *rt->stage.manifest);
  EXPECT_FALSE(saved("data"));
  EXPECT_EQ(notes->count("transports {\"lan\":true}"), 1u);
  EXPECT_EQ(notes->count("wall_staged m1"), 1u);
  EXPECT_EQ(notes->count("select forced"), 1u);
  EXPECT_TRUE(rt->report_due_at);
}

// Both levels are renamed on the way in, the list "programmes" and the "programme" inside each
// entry, so later code can rely on "programs" and "program" alone.
TEST_F(Documents, TheOtherSpellingOfTheProgrammesIsAccepted) {
  Json m = manifest_doc("m1");
  m.erase("programs");
  m["programmes"] = Json::array({Json{{"key", "a"}, {"programme", {{"shots", Json::array()}}}}});
  answer(m);
  ASSERT_EQ(held_version(), "m1");
  EXPECT_EQ((*rt->stage.manifest)["programs"][0]["program"], (Json{{"shots", Json::array()}}));
}

// The stage is a number where an object is needed. The manifest in force must survive such an
// answer, with the refusal visible in last_error.
TEST_F(Documents, AnUnreadableManifestIsReportedAndDropped) {
  answer(manifest_doc("m1"));
  answer({{"manifest_version", "m2"}, {"stage", 5}});
  EXPECT_EQ(held_version(), "m1");
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "bad_manifest");
  EXPECT_EQ((*rt->last_error)["message"], "The server sent a manifest this player cannot read.");
}

// The pending flag must drop on failure as well as on success. The error text gets the prefix
// "manifest: ", which tells it apart from a failed data request, where the prefix is "data: ".
TEST_F(Documents, AFailedManifestRequestGoesToTheLinkErrors) {
  ManifestAnswer a{ApiResult<Json>(api::network_error("refused")), wall_start};
  rt->manifest_request_pending = true;
  playback->manifest_answer(*rt, a);
  EXPECT_FALSE(rt->manifest_request_pending);
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "offline");
  EXPECT_EQ((*rt->last_error)["message"], "manifest: refused");
}

// An unchanged version with new content goes straight into the held and the saved document,
// without staging. Selection is still forced, because the programmes inside may differ.
TEST_F(Documents, TheSameVersionAgainUpdatesInPlace) {
  answer(manifest_doc("m1"));
  notes->steps.clear();
  Json again = manifest_doc("m1");
  again["stage"]["name"] = "Hall";
  answer(again);
  EXPECT_EQ((*rt->stage.manifest)["stage"]["name"], "Hall");
  EXPECT_EQ((*saved("manifest"))["stage"]["name"], "Hall");
  EXPECT_FALSE(playback->state.staged_manifest);
  EXPECT_EQ(notes->count("select forced"), 1u);
  EXPECT_EQ(notes->with_prefix("wall_staged").size(), 0u);
}

// A different version waits beside the one in force. When the waiting version arrives again, its
// content is replaced but staged_since keeps the first time, wall_start + 1000, and no second
// wall_staged note is made. Resetting the time would make the wait start over with each repeated
// answer.
TEST_F(Documents, ANewVersionIsStagedThenReplacedQuietly) {
  answer(manifest_doc("m1"));
  time->advance(1000);
  notes->steps.clear();
  answer(manifest_doc("m2"));
  EXPECT_EQ(held_version(), "m1");
  ASSERT_TRUE(playback->state.staged_manifest);
  EXPECT_EQ(playback->state.staged_since, rt->server_now());
  EXPECT_EQ(notes->count("wall_staged m2"), 1u);
  EXPECT_EQ(notes->count("select forced"), 0u);
  time->advance(1000);
  Json again = manifest_doc("m2");
  again["stage"]["name"] = "Hall";
  answer(again);
  EXPECT_EQ((*playback->state.staged_manifest)["stage"]["name"], "Hall");
  EXPECT_EQ(playback->state.staged_since, wall_start + 1000);
  EXPECT_EQ(notes->count("wall_staged m2"), 1u);
}

// Two ways past the wait: the incoming version matches cleared_versions, or take_at_once is set.
// Each is used up by the switch, so the following new version would be staged again.
TEST_F(Documents, ClearedVersionsOrTakeAtOnceSwitchNow) {
  answer(manifest_doc("m1"));
  playback->state.cleared_versions = "m2";
  answer(manifest_doc("m2"));
  EXPECT_EQ(held_version(), "m2");
  EXPECT_FALSE(playback->state.cleared_versions);
  playback->state.take_at_once = true;
  answer(manifest_doc("m3"));
  EXPECT_EQ(held_version(), "m3");
  EXPECT_FALSE(playback->state.take_at_once);
}

// No version is cleared here and take_at_once is not set; the playing session alone makes the
// switch immediate.
TEST_F(Documents, WhileASessionPlaysANewVersionIsTakenAtOnce) {
  answer(manifest_doc("m1"));
  Playing s = programme("session:x:0", Json::object());
  s.session = Json{{"session", {{"_id", "x"}}}};
  playback->play_or_unload(*rt, s);
  answer(manifest_doc("m2"));
  EXPECT_EQ(held_version(), "m2");
}

struct Refresh {
  const char* name;
  // An integer is an offset from the server's now, added by the test. Any other value goes into
  // the document as it stands, to check that it is ignored.
  Json refresh_in;  // null: absent
  std::int64_t next_in;
};
class DataRefresh : public Documents, public ::testing::WithParamInterface<Refresh> {};
// A usable refresh_at is followed but brought no closer than 20 seconds, so 5000 becomes 20000
// while 90000 stays. Without a usable one the wait is 60 seconds. Both next_data_fetch and
// data_check_at must carry the result.
TEST_P(DataRefresh, TheNextDataRequest) {
  Json d = {{"data_version", "d1"}};
  if (GetParam().refresh_in.is_number_integer())
    d["refresh_at"] = rt->server_now() + GetParam().refresh_in.get<std::int64_t>();
  else if (!GetParam().refresh_in.is_null())
    d["refresh_at"] = GetParam().refresh_in;
  rt->data_request_pending = true;
  data(d);
  EXPECT_FALSE(rt->data_request_pending);
  EXPECT_EQ(playback->state.next_data_fetch, rt->server_now() + GetParam().next_in);
  EXPECT_EQ(rt->data_check_at, rt->server_now() + GetParam().next_in);
}
// The value 1.7e12 is a JSON float, so it falls back to 60000 although it looks like a time in
// milliseconds. The smallest 64-bit offset checks that a time far in the past ends at the 20
// second floor.
INSTANTIATE_TEST_SUITE_P(Times, DataRefresh,
                         ::testing::Values(Refresh{"soon", 5000, 20000}, Refresh{"later", 90000, 90000},
                                           Refresh{"fraction", 1.7e12, 60000}, Refresh{"absent", nullptr, 60000},
                                           Refresh{"far_past", std::numeric_limits<std::int64_t>::min(), 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed request is repeated after 60 seconds, whereas a successful answer without a document
// sets no_data and waits 600. A network failure is reported as "offline"; an error from the server
// keeps its own code, here "busy".
TEST_F(Documents, DataErrorsAndNoDocument) {
  DataAnswer failed{ApiResult<std::optional<Json>>(api::network_error("down"))};
  playback->data_answer(*rt, failed);
  EXPECT_EQ(playback->state.next_data_fetch, rt->server_now() + 60000);
  EXPECT_EQ((*rt->last_error)["code"], "offline");
  EXPECT_EQ((*rt->last_error)["message"], "data: down");
  DataAnswer refused{ApiResult<std::optional<Json>>(api::ApiError{503, "busy", "Later.", nullptr})};
  playback->data_answer(*rt, refused);
  EXPECT_EQ((*rt->last_error)["code"], "busy");
  data(std::nullopt);
  EXPECT_TRUE(playback->state.no_data);
  EXPECT_EQ(playback->state.next_data_fetch, rt->server_now() + 600000);
}

// Data needs a manifest to be paired with, so an early document is held in pending_data, where
// current_data_doc() already finds it. The first manifest moves it into the stage, saves it and
// empties pending_data.
TEST_F(Documents, DataBeforeAnyManifestWaitsAndIsPairedWithTheFirst) {
  data(Json{{"data_version", "d1"}, {"rows", {1, 2}}});
  EXPECT_EQ(playback->state.pending_data, (Json{{"data_version", "d1"}, {"rows", {1, 2}}}));
  EXPECT_EQ(playback->current_data_doc(*rt), playback->state.pending_data);
  answer(manifest_doc("m1"));
  ASSERT_TRUE(rt->stage.data);
  EXPECT_EQ((*rt->stage.data)["data_version"], "d1");
  EXPECT_FALSE(playback->state.pending_data);
  EXPECT_EQ(saved("data"), (Json{{"data_version", "d1"}, {"rows", {1, 2}}}));
  // The pages got it once, to the byte.
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(core_wasm::to_compact(out[0]),
            R"({"data":{"data_version":"d1","rows":[1,2]},"data_version":"d1","type":"data","v":1})");
  // The earlier sent() took the messages out, so an empty result here proves that applying the
  // same data again sends nothing.
  playback->apply_data(*rt);
  EXPECT_TRUE(sent().empty());
}

// The manifest is in force without data, so d1 is only staged. An answer marked unchanged must
// leave it there: its d9 is not taken over, and the versions in force still read "m1" with no data
// part.
TEST_F(Documents, UnchangedDataChangesOnlyTheNextRequest) {
  answer(manifest_doc("m1"));
  data(Json{{"data_version", "d1"}});
  data(Json{{"unchanged", true}, {"data_version", "d9"}});
  EXPECT_EQ(read_versions(*rt->stage.manifest, rt->stage.data.get()), "m1");
  EXPECT_EQ((*playback->state.staged_data)["data_version"], "d1");
}

TEST_F(Documents, TheSameDataVersionIsReplacedQuietly) {
  // Data comes first so that the manifest puts d1 in force at once; in the other order it would
  // wait in staged_data.
  data(Json{{"data_version", "d1"}, {"n", 1}});
  answer(manifest_doc("m1"));
  sent();
  data(Json{{"data_version", "d1"}, {"n", 2}});
  EXPECT_EQ((*rt->stage.data)["n"], 2);
  EXPECT_EQ((*saved("data"))["n"], 2);
  // The pages are not told, although n went from 1 to 2: new content reaches them through a data
  // message only under a new data_version.
  EXPECT_TRUE(sent().empty());
}

// New data waits like a new manifest does, even when the stage holds no data yet, and
// current_data_doc() returns the waiting document. Clearing names the whole pair, manifest and
// data joined by a plus, so "m1+d3" lets d3 in while m1 stays in force.
TEST_F(Documents, ANewDataVersionIsStagedOrSwitched) {
  answer(manifest_doc("m1"));
  data(Json{{"data_version", "d2"}});
  EXPECT_FALSE(rt->stage.data);
  ASSERT_TRUE(playback->state.staged_data);
  EXPECT_EQ(playback->current_data_doc(*rt), (Json{{"data_version", "d2"}}));
  playback->state.cleared_versions = "m1+d3";
  data(Json{{"data_version", "d3"}});
  ASSERT_TRUE(rt->stage.data);
  EXPECT_EQ((*rt->stage.data)["data_version"], "d3");
  EXPECT_FALSE(playback->state.staged_manifest);
  EXPECT_EQ((*saved("data"))["data_version"], "d3");
}

// The staged m2 lists one asset, k1. Readiness is not noted until k1 is in the cache, and a
// repeated check must not note it again.
TEST_F(Documents, StagedAssetsReadyAreReportedOnce) {
  answer(manifest_doc("m1"));
  answer(manifest_doc("m2", {{{"key", "k1"}, {"url", "/1"}}}));
  playback->staged_ready(*rt);
  EXPECT_EQ(notes->with_prefix("wall_ready").size(), 0u);
  put_cached("k1");
  playback->staged_ready(*rt);
  playback->staged_ready(*rt);
  EXPECT_EQ(notes->count("wall_ready m2"), 1u);
}

// The saved pair changes together: when the new manifest cannot be saved
// (here a folder stands where its file goes), the data saved beside the old
// manifest stays as it was, whether the new pair has data or none.
TEST_F(Documents, AManifestThatCannotBeSavedLeavesTheSavedDataAsItWas) {
  struct Case {
    const char* name;
    std::optional<Json> data;
  };
  const std::vector<Case> cases = {{"new data", Json{{"data_version", "d2"}}}, {"no data", std::nullopt}};
  // Reduces the saved document to one word, with "none" for a missing or unusable one, so that a
  // failed check shows which data was on disk.
  auto saved_data = [this] {
    auto d = saved("data");
    return d && d->is_object() ? d->value("data_version", std::string("?")) : std::string("none");
  };
  for (const auto& c : cases) {
    Json m1 = manifest_doc("m1");
    std::optional<Json> d1 = Json{{"data_version", "d1"}};
    // Each round starts from a complete saved pair, m1 with d1. The check after it stops the test
    // if that pair was not written, since the later comparison would then mean nothing.
    playback->stage_data(*rt, m1, d1);
    ASSERT_EQ(saved_data(), "d1") << c.name;
    const auto manifest_file = store::DocStore(rt->docs_dir).path_of("manifest");
    std::filesystem::remove(manifest_file);
    // The inner folder keeps the obstacle from being empty, so a plain remove of the path cannot
    // clear it.
    std::filesystem::create_directories(manifest_file / "in-the-way");
    Json m2 = manifest_doc("m2");
    std::optional<Json> d = c.data;
    playback->stage_data(*rt, m2, d);
    EXPECT_EQ(held_version(), "m2") << c.name;  // it plays all the same
    EXPECT_EQ(saved_data(), "d1") << c.name;
    // The obstacle must go before the next round, which saves m1 under the same name, and
    // forgetting the stage lets that round begin with nothing in force.
    std::filesystem::remove_all(manifest_file);
    playback->forget_stage(*rt);
  }
}

// Puts a pair in force directly through stage_data(), with no answer involved, then checks that
// forget_stage() clears the manifest, the data and the version in force together.
TEST_F(Documents, TheLinkStartRestoresThePairAndARevocationForgetsIt) {
  Json m = manifest_doc("m1");
  std::optional<Json> d = Json{{"data_version", "d1"}};
  playback->stage_data(*rt, m, d);
  EXPECT_EQ(held_version(), "m1");
  EXPECT_EQ(playback->manifest_version_to_confirm(*rt), "m1");
  // Something has to be playing for the unload to be sent. The sent() after it discards the
  // messages from staging and playing, so that the final check sees those of forget_stage() alone.
  playback->play_or_unload(*rt, programme("m1:a", Json::object()));
  sent();
  playback->forget_stage(*rt);
  EXPECT_FALSE(rt->stage.manifest);
  EXPECT_FALSE(playback->current_data_doc(*rt));
  EXPECT_FALSE(playback->manifest_in_force_version(*rt));
  EXPECT_EQ(types(sent()), (std::vector<std::string>{"unload"}));
}

}  // namespace
}  // namespace bx_player::runtime::playback_test

namespace bx_player::runtime::playback_test {
namespace {

// apply_programmes() takes a bare manifest, without the answer around it, and must follow the same
// rule: the first is put in force, a different version is staged while the old one stays.
TEST_F(PlaybackFixture, AManifestFromTheWallLeaderIsPlacedLikeAnAnswer) {
  Json m = manifest_doc("m1");
  playback->apply_programmes(*rt, m);
  EXPECT_EQ(playback->manifest_in_force_version(*rt), "m1");
  Json next = manifest_doc("m2");
  playback->apply_programmes(*rt, next);
  EXPECT_EQ(playback->manifest_in_force_version(*rt), "m1");
  ASSERT_TRUE(playback->state.staged_manifest);
  EXPECT_EQ(manifest_version_of(*playback->state.staged_manifest), "m2");
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
