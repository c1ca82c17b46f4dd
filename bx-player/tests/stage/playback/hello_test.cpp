// The renderer's hello under render protocol 1: accepted and refused hellos,
// capability flags, tier and version, and the replay to a reloaded page.
#include "bx_player/base/log.hpp"
#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

struct Refused {
  const char* name;
  Json v;  // absent when null
  // Separates a hello without the member from one whose member is JSON null. Both are refused and
  // both are reported as version 0.
  bool present;
  // The version as the error text prints it after the "v".
  const char* said;
};

class HelloRefused : public PlaybackFixture, public ::testing::WithParamInterface<Refused> {};

// A refusal has to leave three traces with matching content: the call to the host, the playback
// state and the runtime's last error. It must also stop there, with the renderer not ready, no
// message to the page and no neighbour asked for a replay.
TEST_P(HelloRefused, RecordsTheErrorAndAsksTheShellToFallBack) {
  const auto& c = GetParam();
  Json m = {{"type", "ready"}};
  if (c.present) m["v"] = c.v;
  playback->renderer_message(*rt, m);
  const std::string text =
      std::string("The renderer speaks render protocol v") + c.said + "; this player speaks v1.";
  auto failed = host->calls("renderer_failed");
  // Exactly one call, so the shell is not asked twice for one bad hello.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], text);
  EXPECT_TRUE(playback->state.renderer_failed);
  EXPECT_EQ(playback->state.renderer_error, "bad_version");
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "renderer_protocol");
  EXPECT_EQ((*rt->last_error)["message"], text);
  EXPECT_FALSE(rt->renderer_ready);
  EXPECT_TRUE(host->rendered().empty());
  EXPECT_TRUE(notes->steps.empty());
}

// An integer that is not negative is quoted as sent, up to 18446744073709551615, the largest
// unsigned 64-bit value, which must not wrap to a negative. Text, a float, a negative number, null
// and a missing member are all quoted as 0. The float 1.0 and the text "1" are refused although
// they look like the accepted version: the type has to be an integer.
INSTANTIATE_TEST_SUITE_P(Versions, HelloRefused,
                         ::testing::Values(Refused{"two", 2, true, "2"}, Refused{"missing", nullptr, false, "0"},
                                           Refused{"text", "1", true, "0"}, Refused{"float", 1.0, true, "0"},
                                           Refused{"negative", -1, true, "0"}, Refused{"null", nullptr, true, "0"},
                                           Refused{"huge", Json(std::uint64_t(18446744073709551615ull)), true,
                                                   "18446744073709551615"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Readiness and failure are separate facts. The good hello makes the renderer ready, but the
// earlier error stays on record and is not wiped by it.
TEST_F(PlaybackFixture, ALaterGoodHelloKeepsTheFailure) {
  Json bad = {{"type", "ready"}, {"v", 2}};
  playback->renderer_message(*rt, bad);
  hello();
  EXPECT_TRUE(rt->renderer_ready);
  EXPECT_TRUE(playback->state.renderer_failed);
  EXPECT_EQ(playback->state.renderer_error, "bad_version");
}

TEST_F(PlaybackFixture, BareHelloIsAcceptedWithQuestionMarksInTheLog) {
  log::RecordGuard guard;
  auto& recorder = guard.recorder();
  hello();
  EXPECT_TRUE(rt->renderer_ready);
  EXPECT_TRUE(recorder.contains(log::Level::info, "renderer ready: ? (v1, tier ?)"));
  // Absent capabilities stay null instead of becoming an empty list, and input then counts as not
  // offered.
  EXPECT_TRUE(playback->state.renderer_capabilities.is_null());
  EXPECT_FALSE(playback->offers_input());
  EXPECT_EQ(playback->state.first_ready_at, wall_start);
  // Clock forced, position, overlay forced, the rest of the replay; no load was ever sent.
  EXPECT_EQ(notes->steps, (std::vector<std::string>{"clock forced", "position", "overlay forced", "replay"}));
  // The stage holds neither a manifest nor data here, so the replay has no data message to
  // broadcast either.
  EXPECT_TRUE(host->rendered().empty());
  EXPECT_TRUE(rt->report_due_at);
}

TEST_F(PlaybackFixture, TheShortTypeMemberIsAHelloToo) {
  Json m = {{"t", "ready"}, {"v", 1}};
  playback->renderer_message(*rt, m);
  EXPECT_TRUE(rt->renderer_ready);
}

// The three messages are an object whose type is a number, a bare text, and an object with an
// unknown type. The first two have no usable type name, so the log line ends after the space.
TEST_F(PlaybackFixture, UnknownMessagesOnlyMoveTheBeat) {
  log::RecordGuard guard;
  auto& recorder = guard.recorder();
  time->advance(5);
  for (Json m : {Json{{"type", 5}}, Json("ready"), Json{{"type", "zzz"}}}) playback->renderer_message(*rt, m);
  EXPECT_TRUE(recorder.contains(log::Level::debug, "renderer: unknown message "));
  EXPECT_TRUE(recorder.contains(log::Level::debug, "renderer: unknown message zzz"));
  // The beat moves to the clock's current reading even for messages that mean nothing, because
  // they still show that the page is alive.
  EXPECT_EQ(rt->renderer_beat_at, wall_start + 5);
  EXPECT_FALSE(rt->renderer_ready);
  EXPECT_TRUE(host->calls().empty());
}

// The two flags are the expected answers for "input" and "booth" given the same capabilities
// value.
struct Caps {
  const char* name;
  Json caps;
  bool input;
  bool booth;
};
class HelloCaps : public PlaybackFixture, public ::testing::WithParamInterface<Caps> {};
TEST_P(HelloCaps, CapabilityFlags) {
  hello({{"capabilities", GetParam().caps}});
  EXPECT_EQ(playback->offers_input(), GetParam().input);
  EXPECT_EQ(playback->capability("booth"), GetParam().booth);
}
// In a list, being named is enough. In an object, a member counts as offered unless its value is
// false, so "yes" and even null offer it. A missing member offers nothing, and neither does a bare
// text, even if that text is "input".
INSTANTIATE_TEST_SUITE_P(Flags, HelloCaps,
                         ::testing::Values(Caps{"list", {"input", "booth"}, true, true},
                                           Caps{"text_member", {{"input", "yes"}}, true, false},
                                           Caps{"null_member", {{"input", nullptr}}, true, false},
                                           Caps{"false_member", {{"input", false}, {"booth", false}}, false, false},
                                           Caps{"empty_object", Json::object(), false, false},
                                           Caps{"booth_text", {{"booth", "yes"}}, false, true},
                                           Caps{"bare_text", "input", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackFixture, TierAndVersionAreTakenOnlyWhenUsable) {
  hello({{"tier", "lite"}, {"renderer_version", "2.1.0"}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  EXPECT_EQ(rt->renderer_bundle, "2.1.0");
  // Neither the unknown tier "medium" nor the empty version replaces a value. The ones from the
  // first hello stay in force, so a poor second hello cannot erase what is known.
  hello({{"tier", "medium"}, {"renderer_version", ""}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  EXPECT_EQ(rt->renderer_bundle, "2.1.0");
}

TEST_F(PlaybackFixture, ASecondHelloReplaysEverythingAndKeepsTheFirstReadyTime) {
  hold(manifest_doc("m1"), Json{{"data_version", "d1"}, {"rows", {1}}});
  hello();
  auto first = sent();
  ASSERT_EQ(types(first), (std::vector<std::string>{"data"}));
  // Moves the clock so that a first_ready_at overwritten by the second hello would read wall_start
  // + 1000 and fail the check below.
  time->advance(1000);
  playback->play_or_unload(*rt, programme("m1:a", {{"shots", {{{"durationMs", 1000}}}}}));
  sent();
  notes->steps.clear();
  hello();
  EXPECT_EQ(playback->state.first_ready_at, wall_start);
  // The load again (built afresh), then the data again, through the page broadcast.
  EXPECT_EQ(types(sent()), (std::vector<std::string>{"load", "data"}));
  // The load leaves no note because it goes to the host directly. The data message goes through
  // notify_shell, which notes it and passes it on to the page.
  EXPECT_EQ(notes->steps,
            (std::vector<std::string>{"clock forced", "position", "overlay forced", "replay", "notify data"}));
}

// The unload forgets the stored load, so the later hello has nothing to send again. Replaying the
// old load would bring back a programme that has already ended.
TEST_F(PlaybackFixture, AHelloAfterAnUnloadSendsNoLoad) {
  playback->play_or_unload(*rt, programme("m1:a", Json::object()));
  playback->play_or_unload(*rt, Playing::idle_card());
  sent();
  hello();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
