// Story and session programmes fetched from the fake service, their answers,
// and manifest programmes with their asset URLs.
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// The programme answer the last fetch posted.
ProgramAnswer take_answer(std::vector<RuntimeEvent> events) {
  // The list is a copy of its own, so the answer can be moved out of it. The search stops at the
  // first programme answer and passes over other kinds of event that were posted beside it.
  for (auto& e : events)
    if (auto* a = std::get_if<ProgramAnswer>(&e)) return std::move(*a);
  ADD_FAILURE() << "no programme answer";
  // ADD_FAILURE records the failure but does not leave the function, so something must still be
  // returned. The empty key and the null document let the calling test run on to its own checks.
  return ProgramAnswer{"", ApiResult<Json>(Json(nullptr)), std::nullopt, std::nullopt, 0};
}

// Builds a successful answer by hand, without a fetch, so that a test chooses the document and the
// ids freely. The key has to equal the stage's view_key for the answer to be played; a test that
// wants a stale answer passes another one.
ProgramAnswer answer_of(std::string key, Json doc, std::optional<std::string> story,
                        std::optional<std::string> session, std::int64_t started_at = wall_start) {
  return ProgramAnswer{std::move(key), ApiResult<Json>(std::move(doc)), std::move(story), std::move(session),
                       started_at};
}

TEST_F(PlaybackFixture, StoryFetchAsksTheServiceWithTheVenueClock) {
  hold(manifest_doc("m1"));
  // Set to the key the fetch will use. If the two differed, program_answer would take the answer
  // for a stale one and play nothing.
  rt->stage.view_key = "story:s 1";
  playback->fetch_story_program(*rt, "s 1", {{"date", "2026-12-17"}, {"day", 4}, {"min", 600}}, "wide");
  EXPECT_TRUE(rt->stage.program_fetch_pending);
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  // The id is percent-encoded in the query ("s 1" becomes s%201), while the answer's key and
  // story_id keep the plain space. The zone comes from the held manifest, and the layout is added
  // only because one was given.
  EXPECT_EQ(asked[0].query, "kind=story&id=s%201&date=2026-12-17&day=4&min=600&tz=Europe%2FParis&layout=wide");
  ProgramAnswer a = take_answer(posted());
  EXPECT_EQ(a.key, "story:s 1");
  EXPECT_EQ(a.story_id, "s 1");
  EXPECT_FALSE(a.session_id);
  EXPECT_EQ(a.started_at, wall_start);
  // The fake's answer has neither version nor "since": the key ends in the start time, the epoch is now.
  time->advance(40);
  // The step of 40 sets the two times apart: wall_start goes into the key and wall_start + 40 into
  // the epoch, so taking one for the other would fail here.
  playback->program_answer(*rt, a);
  EXPECT_FALSE(rt->stage.program_fetch_pending);
  ASSERT_TRUE(rt->stage.playing.is_programme());
  EXPECT_EQ(rt->stage.playing.key, "story:s 1:" + std::to_string(wall_start));
  EXPECT_EQ(rt->stage.playing.epoch, wall_start + 40);
  EXPECT_EQ(types(sent()), (std::vector<std::string>{"load", "play"}));
}

// Each missing value has its own form in the query: the date is empty, day and min are the word
// null, the zone is empty without a held manifest, and a layout that was not given leaves its
// parameter out.
TEST_F(PlaybackFixture, StoryFetchWithoutManifestOrClockMembers) {
  playback->fetch_story_program(*rt, "s1", Json::object(), std::nullopt);
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "kind=story&id=s1&date=&day=null&min=null&tz=");
}

TEST_F(PlaybackFixture, SessionFetchPlaysTheSessionAndAsksForItsMedia) {
  rt->stage.view_key = "s:x";
  playback->fetch_session_program(*rt, "x");
  ProgramAnswer a = take_answer(posted());
  EXPECT_EQ(a.key, "s:x");
  EXPECT_EQ(a.session_id, "x");
  playback->program_answer(*rt, a);
  // The answer names no intro, so the key ends in 0. The session is then an empty object rather
  // than null, which still marks the programme as a session's, and no epoch is set.
  EXPECT_EQ(rt->stage.playing.key, "session:x:0");
  EXPECT_EQ(rt->stage.playing.session, Json::object());
  EXPECT_FALSE(rt->stage.playing.epoch);
  EXPECT_EQ(notes->count("session_media x"), 1u);
  EXPECT_TRUE(rt->report_due_at);
}

// The start is held as JSON, not as a number, so that a row can carry a value of the wrong type.
// The name becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Intro {
  const char* name;
  Json started_at;
  const char* key;
};
class SessionIntro : public PlaybackFixture, public ::testing::WithParamInterface<Intro> {};
TEST_P(SessionIntro, KeyEndsInTheIntroStart) {
  rt->stage.view_key = "s:x";
  auto a = answer_of("s:x", {{"intro", {{"started_at", GetParam().started_at}}}, {"session", {{"_id", "x"}}}},
                     std::nullopt, "x");
  playback->program_answer(*rt, a);
  EXPECT_EQ(rt->stage.playing.key, GetParam().key);
  // Only the "session" member of the answer is kept here; the intro beside it is not part of it.
  EXPECT_EQ(rt->stage.playing.session, (Json{{"_id", "x"}}));
}
// Only a whole number that fits a signed 64-bit integer reaches the key, and it may be negative.
// 5.0 is stored as a floating-point number, "7" is text and 18446744073709551615 is 2^64 - 1, so
// these three end in 0.
INSTANTIATE_TEST_SUITE_P(Starts, SessionIntro,
                         ::testing::Values(Intro{"negative", -5, "session:x:-5"}, Intro{"fraction", 5.0, "session:x:0"},
                                           Intro{"text", "7", "session:x:0"},
                                           Intro{"beyond", Json(std::uint64_t(18446744073709551615ull)), "session:x:0"},
                                           Intro{"plain", 1234, "session:x:1234"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `sample` says whether the value is good enough to become a clock sample.
struct ServerNow {
  const char* name;
  Json value;
  bool sample;
};
class AnswerClock : public PlaybackFixture, public ::testing::WithParamInterface<ServerNow> {};
TEST_P(AnswerClock, AStaleAnswerStillGivesAClockSampleAndClearsTheUnreachableMark) {
  rt->unreachable_since = wall_start - 5000;
  rt->server_error = "down";
  rt->stage.view_key = "story:new";
  // The key story:old does not match the view key story:new, so the shots must not reach the
  // screen. The answer still shows that the service replied, which is why both marks set above are
  // cleared.
  auto a = answer_of("story:old", {{"server_now", GetParam().value}, {"shots", Json::array()}}, "s1", std::nullopt);
  playback->program_answer(*rt, a);
  EXPECT_EQ(rt->clock.samples().size(), GetParam().sample ? 1u : 0u);
  EXPECT_FALSE(rt->unreachable_since);
  EXPECT_FALSE(rt->server_error);
  EXPECT_FALSE(rt->stage.playing.is_programme());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(notes->count("marker"), 1u);
}
// A sample needs a whole number above zero: zero, a negative number and a fraction are passed over
// without an error, and the rest of the answer is handled as usual.
INSTANTIATE_TEST_SUITE_P(Values, AnswerClock,
                         ::testing::Values(ServerNow{"good", wall_start + 99, true}, ServerNow{"zero", 0, false},
                                           ServerNow{"negative", -5, false},
                                           ServerNow{"fraction", 1700000000000.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackFixture, AFailedFetchForgetsTheViewKey) {
  // Scripted before the fetch, since the fetch is what meets the reply.
  cloud.script("GET", "/api/player/program", Reply::error(500, "boom", "Down for a while."));
  rt->stage.view_key = "story:s1";
  playback->fetch_story_program(*rt, "s1", Json::object(), std::nullopt);
  ProgramAnswer a = take_answer(posted());
  // A failure comes back as an ordinary programme answer whose result holds the error, so
  // program_answer handles both outcomes and ends the pending state in both.
  ASSERT_FALSE(a.result);
  playback->program_answer(*rt, a);
  EXPECT_EQ(rt->stage.view_key, "");
  EXPECT_FALSE(rt->stage.program_fetch_pending);
  ASSERT_TRUE(rt->last_error);
  EXPECT_NE((*rt->last_error)["message"].get<std::string>().find("program: "), std::string::npos);
  EXPECT_FALSE(rt->stage.playing.is_programme());
}

TEST_F(PlaybackFixture, AStoryWithTheSameShotsKeepsItsKey) {
  rt->stage.view_key = "story:s1";
  Json shots = {{{"durationMs", 1000}}};
  give(answer_of("story:s1", {{"manifest_version", "v1"}, {"shots", shots}, {"since", 100}},
                                          "s1", std::nullopt));
  EXPECT_EQ(rt->stage.playing.key, "story:s1:v1");
  EXPECT_EQ(rt->stage.playing.epoch, 100);
  sent();
  // A new version with the same shots and a new "since": the key stays, the epoch follows.
  give(answer_of("story:s1", {{"manifest_version", "v2"}, {"shots", shots}, {"since", 500}},
                                          "s1", std::nullopt));
  EXPECT_EQ(rt->stage.playing.key, "story:s1:v1");
  EXPECT_EQ(rt->stage.playing.epoch, 500);
  // Without "since" the epoch stays; "changes_at" is kept, then cleared when it does not read.
  give(answer_of("story:s1", {{"manifest_version", "v3"}, {"shots", shots}, {"changes_at", 660}},
                                          "s1", std::nullopt));
  EXPECT_EQ(rt->stage.playing.epoch, 500);
  EXPECT_EQ(rt->stage.changes_at, 660);
  give(answer_of("story:s1", {{"shots", shots}, {"changes_at", 6.5}}, "s1", std::nullopt));
  EXPECT_FALSE(rt->stage.changes_at);
  // Other shots: a new key.
  give(answer_of("story:s1", {{"manifest_version", "v4"}, {"shots", Json::array()}}, "s1",
                                          std::nullopt));
  EXPECT_EQ(rt->stage.playing.key, "story:s1:v4");
}

// Makes one programme entry of a manifest. Without a valid_from the member is left out altogether,
// not set to null, and the programme then starts without an epoch.
Json entry(const std::string& key, Json program, std::optional<std::int64_t> valid_from = std::nullopt) {
  Json e = {{"key", key}, {"program", std::move(program)}};
  if (valid_from) e["valid_from"] = *valid_from;
  return e;
}

TEST_F(PlaybackFixture, AManifestProgrammeGetsTheAssetUrls) {
  Json m = manifest_doc("m1",
                        {{{"key", "k1"}, {"asset_id", "a1"}, {"url", "/1"}},
                         {{"key", "k2"}, {"asset_id", "p@2"}, {"url", "/2"}},
                         {{"key", "k3"}, {"asset_id", "q@3"}, {"url", "/3"}}},
                        Json::array({entry("a", {{"urls", {{"a1", "old"}, {"q@3", "old"}, {"own", "x"}}},
                                                 {"shots", Json::array()}})}));
  hold(m);
  playback->program_urls(*rt, m, nullptr, "a", "st");
  const Playing& p = rt->stage.playing;
  ASSERT_TRUE(p.is_programme());
  EXPECT_EQ(p.key, "m1:a");
  EXPECT_FALSE(p.epoch);
  EXPECT_EQ(p.story_id, "st");
  const std::string b = cloud.base_url();
  // "a1" and "q@3" are named by the programme, so their "old" addresses are replaced. "p@2" is not
  // named and gets no entry, though its key k2 does. "own" belongs to no asset and keeps its
  // value.
  EXPECT_EQ(p.program["urls"], (Json{{"a1", b + "/1"}, {"k1", b + "/1"}, {"k2", b + "/2"}, {"k3", b + "/3"},
                                     {"own", "x"}, {"q@3", b + "/3"}}));
  // A key without an entry changes nothing.
  sent();
  playback->program_urls(*rt, m, nullptr, "missing", std::nullopt);
  EXPECT_EQ(rt->stage.playing.key, "m1:a");
  EXPECT_TRUE(sent().empty());
}

TEST_F(PlaybackFixture, ManifestProgrammeEpochsAndVersions) {
  Json shots = {{{"durationMs", 1000}}};
  Json m1 = manifest_doc("m1", Json::array(), Json::array({entry("a", {{"shots", shots}}, 4000)}));
  hold(m1);
  playback->program_urls(*rt, m1, nullptr, "a", std::nullopt);
  // Without an override the entry's valid_from is the epoch.
  EXPECT_EQ(rt->stage.playing.epoch, 4000);
  // The override takes over while the key stays: the shots restart at it.
  sent();
  rt->stage.play_epoch = 9000;
  playback->program_urls(*rt, m1, nullptr, "a", std::nullopt);
  auto out = sent();
  // Only "play" goes out: the programme on screen is the same, so it is not loaded again, just
  // started from the new epoch.
  ASSERT_EQ(types(out), (std::vector<std::string>{"play"}));
  EXPECT_EQ(out[0]["epoch"], 9000);
  // The override goes away: the epoch stays and nothing restarts.
  rt->stage.play_epoch.reset();
  playback->program_urls(*rt, m1, nullptr, "a", std::nullopt);
  // The entry still says 4000, but going back to it would restart shots that are already running
  // from 9000.
  EXPECT_EQ(rt->stage.playing.epoch, 9000);
  EXPECT_TRUE(sent().empty());
  // A new manifest version with the same shots keeps the old key; other shots take the new one.
  Json m2 = manifest_doc("m2", Json::array(), Json::array({entry("a", {{"shots", shots}})}));
  // The second manifest is only passed in, not held: the programme is looked up in the argument.
  // Its key would be m2:a, but equal shots keep m1:a.
  playback->program_urls(*rt, m2, nullptr, "a", std::nullopt);
  EXPECT_EQ(rt->stage.playing.key, "m1:a");
  Json m3 = manifest_doc("m3", Json::array(), Json::array({entry("a", {{"shots", Json::array()}})}));
  playback->program_urls(*rt, m3, nullptr, "a", std::nullopt);
  EXPECT_EQ(rt->stage.playing.key, "m3:a");
  // The new programme's entry has no valid_from, so the old 9000 is dropped with the old key.
  EXPECT_FALSE(rt->stage.playing.epoch);
}

TEST_F(PlaybackFixture, LayoutProgrammesAreFoundAfterTheProgrammes) {
  Json m = manifest_doc("m1");
  // The entry is put under layout_programs, so a lookup that stopped at the manifest's programmes
  // would leave the stage unchanged.
  m["layout_programs"] = Json::array({entry("z", Json::object())});
  playback->program_urls(*rt, m, nullptr, "z", std::nullopt);
  EXPECT_EQ(rt->stage.playing.key, "m1:z");
  // An empty programme still gains a "urls" object, even when there is no asset to put in it.
  EXPECT_EQ(rt->stage.playing.program, (Json{{"urls", Json::object()}}));
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
