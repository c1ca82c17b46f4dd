// What a screen shows for its hosted run: plain programmes, blanks and talk
// sessions, with talk times moved onto the live run and the test-run clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_wasm/lib.hpp"
#include "core_wasm/run_order/run_host.hpp"
#include "support/core.hpp"

namespace core_wasm::run_host {
namespace {

// Checks how run_order.screen turns a run, a saved state and the view of one stage into what that
// stage shows: null, "blank", a plain programme or a talk session. The first tests call two
// building blocks directly: test_run_time, which maps real to simulated time, and rebase_program,
// which moves placeholder times onto a start. The later ones send whole inputs, built in layers by
// run_entry, view and screen_input, where a test replaces just the keys it is about. For a talk
// session both blocks work together: the clock maps the view's since, and the programme is rebased
// onto the result.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The instant that placeholder times are counted from. The long literals below are offsets from
// it: 4000000000500 is T0 + 500.
constexpr std::int64_t T0 = placeholder_epoch;

// ---------------------------------------------------------------- clock

TEST(TestRunClock, MapsTimes) {
  // The mapped time is anchor_sim + (t - anchor_real) * speed: with speed 2, 800 becomes 1000 +
  // 300 * 2 = 1600. Only the speed varies through this helper; rows about the anchors write the
  // clock out.
  auto clock = [](Json speed) { return Json{{"anchor_sim", 1000}, {"anchor_real", 500}, {"speed", speed}}; };
  struct Case {
    const char* name;
    Json clock;
    std::int64_t t;
    std::int64_t want;
  };
  // A clock with a missing or non-number part, or a speed that is below 1 or endless, leaves the
  // time as it is. Halves round away from zero on the scaled difference: 301 * 1.5 = 451.5 gives
  // 452, and -499 * 1.5 = -748.5 gives -749, so 251. In the overflowing row the product is held at
  // kMax, and adding 1000 then wraps to kMin + 999.
  const Case cases[] = {
      {"twice as fast", clock(2), 800, 1600},
      {"real speed", clock(1.0), 800, 1300},
      {"slower is refused", clock(0.5), 800, 800},
      {"zero speed", clock(0), 800, 800},
      {"negative speed", clock(-2), 800, 800},
      {"speed as a text", clock("2"), 800, 800},
      {"endless speed", clock(std::numeric_limits<double>::infinity()), 800, 800},
      {"no anchor_real", Json{{"anchor_sim", 1000}, {"speed", 2}}, 800, 800},
      {"anchor_real as a text", Json{{"anchor_sim", 1000}, {"anchor_real", "500"}, {"speed", 2}}, 800, 800},
      {"no speed", Json{{"anchor_sim", 1000}, {"anchor_real", 500}}, 800, 800},
      {"no clock", nullptr, 800, 800},
      {"a clock that is a list", Json::array({1000, 500, 2}), 800, 800},
      {"half rounds up", clock(1.5), 801, 1452},
      {"half below the anchor rounds down", clock(1.5), 1, 251},
      {"fractional anchors", Json{{"anchor_sim", 1000.7}, {"anchor_real", 499.5}, {"speed", 1}}, 800, 1301},
      // Differences wrap, the scaled value saturates, the sum wraps.
      {"largest minus smallest", Json{{"anchor_sim", 0}, {"anchor_real", kMin}, {"speed", 1}}, kMax, -1},
      {"overflowing product", Json{{"anchor_sim", 1000}, {"anchor_real", 0}, {"speed", 1e308}}, 10, kMin + 999},
      {"underflowing product", Json{{"anchor_sim", -1000}, {"anchor_real", 0}, {"speed", 1e308}}, -10, kMax - 999},
  };
  for (const auto& c : cases) {
    // test_run_time takes a pointer, and a null pointer stands for having no clock at all, so the
    // null row is turned into one here.
    const Json* clock_ptr = c.clock.is_null() ? nullptr : &c.clock;
    EXPECT_EQ(test_run_time(clock_ptr, c.t), c.want) << c.name;
  }
}

TEST(TalkRebase, MovesPlaceholderTimes) {
  // A moved time is start + (t - T0), so T0 + 500 becomes 10500 and T0 - 1 becomes 9999.
  const std::int64_t start = 10000;
  struct Case {
    const char* name;
    Json value;
    Json want;
  };
  // A number moves only when it lies less than 172800000 ms, two days, from T0; both bounds are
  // outside the window. In a text, a run of exactly 13 digits is treated the same way and what
  // surrounds it stays, so "-4000000000001.5" becomes "-10001.5" with its sign and fraction
  // untouched, while a run of 14 digits is left alone.
  const Case cases[] = {
      {"a placeholder time", T0 + 500, 10500},
      {"with a fraction", static_cast<double>(T0) + 500.5, 10500},
      {"the lowest in the window", 3999827200001, 10000 + 3999827200001 - T0},
      {"one below the window", 3999827200000, 3999827200000},
      {"the highest in the window", 4000172799999, 10000 + 4000172799999 - T0},
      {"one above the window", 4000172800000, 4000172800000},
      {"a double outside stays a double", 1.5, 1.5},
      {"a large double stays", 1e300, 1e300},
      {"null", nullptr, nullptr},
      {"a flag", true, true},
      {"inside a text", "at=4000000060000&n=12", "at=70000&n=12"},
      {"14 digits stay", "x40000000005000", "x40000000005000"},
      {"13 digits outside the window stay", "3999827200000/4000000000001", "3999827200000/10001"},
      {"digits after other characters", "-4000000000001.5", "-10001.5"},
      {"a list", Json::array({T0 + 1, "x", Json::array({T0 - 1})}), Json::array({10001, "x", Json::array({9999})})},
      {"an object", Json{{"a", T0 + 1}, {"b", {{"c", "t=4000000000002"}}}}, Json{{"a", 10001}, {"b", {{"c", "t=10002"}}}}},
  };
  for (const auto& c : cases) {
    Json got = rebase_program(c.value, start, std::nullopt);
    // Plain == on Json takes 10500 and 10500.0 as equal, which would hide a moved time that stayed
    // a double or an untouched double that became an integer.
    EXPECT_TRUE(strict_equal(got, c.want)) << c.name << ": " << got;
  }
  // A start at the edge of the range holds there.
  EXPECT_EQ(rebase_program(Json(T0 + 500), kMax, std::nullopt), kMax);
  // The sum is held at the limit here too: kMin - 500 stays kMin instead of wrapping to a huge
  // positive time.
  EXPECT_EQ(rebase_program(Json(T0 - 500), kMin, std::nullopt), kMin);
  EXPECT_EQ(rebase_program(Json("4000000000500"), kMax, std::nullopt), std::to_string(kMax));
}

TEST(TalkRebase, CountdownsCarryTheHold) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::int64_t> hold;
    Json want;
  };
  // A hold adds paused_at beside a target_at that is a number inside the window, at any depth
  // shown here. The hold is written as given, without moving it: 77 stays 77 and -3 stays -3. A
  // target written as a text is still moved but gets no paused_at, and one outside the window
  // leaves its object unchanged.
  const Case cases[] = {
      {"held", Json{{"target_at", T0 + 500}}, 77, Json{{"target_at", 10500}, {"paused_at", 77}}},
      {"not held", Json{{"target_at", T0 + 500}}, std::nullopt, Json{{"target_at", 10500}}},
      {"an old pause is replaced", Json{{"target_at", T0 + 500}, {"paused_at", "x"}}, 77,
       Json{{"target_at", 10500}, {"paused_at", 77}}},
      {"a target outside the window", Json{{"target_at", 5}}, 77, Json{{"target_at", 5}}},
      {"a target written as a text", Json{{"target_at", "4000000000500"}}, 77, Json{{"target_at", "10500"}}},
      {"a nested countdown", Json{{"clock", {{"target_at", T0}}}}, -3, Json{{"clock", {{"target_at", 10000}, {"paused_at", -3}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rebase_program(c.value, 10000, c.hold), c.want) << c.name;
}

// ---------------------------------------------------------------- screen

Json run_entry() {
  // The run that the screen tests share. The order of the programmes matters: the key p7 stands
  // twice to show that the first one wins, and psession must stay at index 8, because
  // ShotListsInTheIdentity reaches it by that index. The session s1 carries a draft status and a
  // deck whose three media entries are one with an address, one without and one that is no text.
  Json run = Json::parse(R"({
    "order": {"id": "r1", "steps": [
      {"id": "a", "kind": "story", "trigger": ["manual"], "program": {"st": "p7"}},
      {"id": "b", "kind": "story", "trigger": ["at", 1000], "program": {"st": "pb"}}]},
    "programs": [
      {"key": "p7", "kind": "story", "story_id": "st-7", "program": {"urls": {"A": "U1", "B": "U2"}, "x": 1,
                                                                  "test_run": {"anchor_sim": 0, "anchor_real": 0, "speed": 3}}},
      {"key": "p7", "kind": "story", "program": "second"},
      {"key": "pb", "kind": "blank", "session_id": "s1"},
      {"key": "ptext", "program": "a text"},
      {"key": "plist", "program": [1, 2]},
      {"key": "pbare", "kind": 5, "program": {"y": 2}},
      {"key": "pnone"},
      {"key": "ptalk", "kind": "talk", "program": {"at": 4000000000001}},
      {"key": "psession", "kind": "talk", "session_id": "s1", "story_id": 5,
       "program": {"test_run": {"anchor_sim": 1000, "anchor_real": 500, "speed": 2},
                   "target_at": 4000000000500, "shots": [{"id": "a"}, {}, {"id": "c"}], "urls": {"A": "U1"}}},
      {"key": "pnosession", "kind": "talk", "session_id": "s9", "program": {}},
      {"key": "pplain", "session_id": "s1", "program": {}}],
    "sessions": {
      "s1": {"session": {"_id": "s1", "title": "Keynote", "status": "draft",
                         "deck": {"sha256": "h1", "media_assets": {"m1": "a7", "m2": "zz", "m3": 5}}},
             "intro_ms": 0, "parts_advance": "operator", "room": "hall"}}})");
  return run;
}

Json view(const char* key, Json since, Json extra = Json::object()) {
  Json v{{"programs", {{"st", key}}}, {"since", since}, {"held_at", nullptr}, {"phase", "story"},
         {"step_id", "a"}, {"part", nullptr}};
  // update throws when its argument is not an object, so an extra that is null is skipped. Keys in
  // extra replace the defaults above, among them the phase "story" and the step "a".
  if (extra.is_object()) v.update(extra);
  return v;
}

Json screen_ok(const Json& input) { return test::call_ok("run_order.screen", input); }

Json screen_input(Json out, Json extra = Json::object()) {
  // The urls map gives addresses by asset name and, for a deck, by "deck:" plus its hash. There is
  // no "local" list by default, so a test that expects a deck's local_url has to add one.
  Json in{{"run", run_entry()}, {"stage_id", "st"}, {"saved", nullptr}, {"out", std::move(out)},
          {"urls", {{"A", "F1"}, {"C", "F3"}, {"a7", "http://a7"}, {"deck:h1", "http://deck"}}}};
  if (extra.is_object()) in.update(extra);
  return in;
}

TEST(RunScreen, PlainProgrammesAndBlanks) {
  struct Case {
    const char* name;
    Json out;
    Json run_changes;
    Json want;
  };
  // The id is "run:", the order's id, the programme key and the epoch, joined by colons; an order
  // without an id leaves its place empty. The epoch is since without its fraction, 1000.9 giving
  // 1000, and the test_run clock of a plain programme does not touch it. In urls, A gets its
  // address F1, B keeps U2 because no address is known, and C is not added because the programme
  // does not have it.
  const Case cases[] = {
      {"no view", nullptr, {}, nullptr},
      {"a view that is a list", Json::array({view("p7", 1000)}), {}, nullptr},
      {"no text for this stage", Json{{"programs", {{"st", 5}}}, {"since", 1000}}, {}, nullptr},
      {"programmes that are no object", Json{{"programs", "p7"}, {"since", 1000}}, {}, nullptr},
      {"a key the run lacks", view("zz", 1000), {}, nullptr},
      {"no since", view("p7", nullptr), {}, nullptr},
      {"since as a text", view("p7", "1000"), {}, nullptr},
      {"blank", view("pb", 1000), {}, "blank"},
      {"plain, first of two with the key", view("p7", 1000.9), {},
       Json::parse(R"({"epoch": 1000, "id": "run:r1:p7:1000", "session": null, "story_id": "st-7",
                       "program": {"urls": {"A": "F1", "B": "U2"}, "x": 1,
                                   "test_run": {"anchor_sim": 0, "anchor_real": 0, "speed": 3}}})")},
      {"an order without an id", view("p7", -5), Json{{"order", Json::object()}},
       Json::parse(R"({"epoch": -5, "id": "run::p7:-5", "session": null, "story_id": "st-7",
                       "program": {"urls": {"A": "F1", "B": "U2"}, "x": 1,
                                   "test_run": {"anchor_sim": 0, "anchor_real": 0, "speed": 3}}})")},
      {"a text programme", view("ptext", 1), {},
       Json::parse(R"({"epoch": 1, "id": "run:r1:ptext:1", "session": null, "story_id": null, "program": "a text"})")},
      {"a list programme", view("plist", 1), {},
       Json::parse(R"({"epoch": 1, "id": "run:r1:plist:1", "session": null, "story_id": null, "program": [1, 2]})")},
      {"a programme without urls gains them", view("pbare", 1), {},
       Json::parse(R"({"epoch": 1, "id": "run:r1:pbare:1", "session": null, "story_id": null,
                       "program": {"urls": {}, "y": 2}})")},
      {"no programme content", view("pnone", kMax), {},
       Json::parse(R"({"epoch": 9223372036854775807, "id": "run:r1:pnone:9223372036854775807", "session": null,
                       "story_id": null, "program": null})")},
      {"a talk without a session", view("ptalk", 2000, Json{{"held_at", 2500}}), {},
       Json::parse(R"({"epoch": 2000, "id": "run:r1:ptalk:2000", "session": null, "story_id": null,
                       "program": {"at": 2001, "urls": {}}})")},
      {"a talk whose session is unknown", view("pnosession", 7), {},
       Json::parse(R"({"epoch": 7, "id": "run:r1:pnosession:7", "session": null, "story_id": null,
                       "program": {"urls": {}}})")},
      {"a session on a plain programme", view("pplain", 7), Json{{"sessions", nullptr}},
       Json::parse(R"({"epoch": 7, "id": "run:r1:pplain:7", "session": null, "story_id": null,
                       "program": {"urls": {}}})")},
      {"programmes that are no list", view("p7", 1000), Json{{"programs", {{"key", "p7"}}}}, nullptr},
  };
  for (const auto& c : cases) {
    Json in = screen_input(c.out);
    // A `{}` in the table is a null Json, and iterating over null makes no step, so such rows run
    // on the unchanged fixture. Each change replaces a whole key of the run, not parts of it.
    for (auto it = c.run_changes.begin(); it != c.run_changes.end(); ++it) in["run"][it.key()] = *it;
    EXPECT_EQ(screen_ok(in), c.want) << c.name;
  }
}

// The session "s1" on programme psession, whose test-run clock runs twice as
// fast from 500 (real) = 1000 (simulated).
TEST(RunScreen, TalkSessions) {
  // With its anchors this clock doubles a time: 1000 + (t - 500) * 2 = 2t. The expected lists can
  // be read that way: 800 shows as 1600, 700 as 1400 and 600 as 1200.
  struct Case {
    const char* name;
    Json view_extra;
    Json saved;
    std::int64_t since;
    // id, went_live_at, intro_at, outro_at, finished_at, status, part_run, target_at, paused_at
    const char* want;
  };
  // Step t stands twice, so the rows also show that the first matching entry counts: live_at 700
  // is taken and the later 2 is ignored.
  Json talks = Json::parse(R"({"state": {"talks": [{"step_id": "x", "live_at": 1}, {"step_id": "t", "live_at": 700},
                                                   {"step_id": "t", "live_at": 2}]}})");
  // The id keeps real time while the times in the session are simulated: live_at 700 stands as 700
  // in the id and as 1400 in went_live_at. Without a usable talk entry, since takes the place of
  // live_at. The target shows the order of the steps: since 800 is mapped to 1600 first and the
  // 500 of the placeholder is added after that, giving 2100; rebasing first and mapping after
  // would give 2600.
  const Case cases[] = {
      {"outro without a talk entry", Json{{"phase", "outro"}, {"step_id", "t"}}, nullptr, 800,
       R"(["session:s1:run-outro:800", 1600, null, 1600, 1600, "finished", null, 2100, null])"},
      {"part with a talk entry", Json{{"phase", "part"}, {"step_id", "t"}, {"part", 1}}, talks, 800,
       R"(["session:s1:run:700:a,,c", 1400, null, null, null, "live", {"index": 1, "since": 1600, "paused_at": null}, 2100, null])"},
      {"held part", Json{{"phase", "part"}, {"step_id", "t"}, {"held_at", 900}}, talks, 800,
       R"(["session:s1:run:700:a,,c", 1400, null, null, null, "live", {"index": 0, "since": 1600, "paused_at": 1800}, 2100, 1800])"},
      {"intro", Json{{"phase", "intro"}, {"step_id", "t"}}, talks, 600,
       R"(["session:s1:run:700:a,,c", 1400, null, null, null, "live", null, 1700, null])"},
      {"a talk entry for another step", Json{{"phase", "part"}, {"step_id", "y"}}, talks, 600,
       R"(["session:s1:run:600:a,,c", 1200, null, null, null, "live", {"index": 0, "since": 1200, "paused_at": null}, 1700, null])"},
      {"no step on either side", Json{{"phase", "part"}, {"step_id", nullptr}},
       Json::parse(R"({"state": {"talks": [{"live_at": 650}]}})"), 600,
       R"(["session:s1:run:650:a,,c", 1300, null, null, null, "live", {"index": 0, "since": 1200, "paused_at": null}, 1700, null])"},
      {"a talk entry without a number live_at", Json{{"phase", "story"}, {"step_id", "t"}},
       Json::parse(R"({"state": {"talks": [{"step_id": "t", "live_at": "700"}]}})"), 600,
       R"(["session:s1:run:600:a,,c", 1200, null, null, null, "live", null, 1700, null])"},
      {"talks that are no list", Json{{"phase", "story"}, {"step_id", "t"}},
       Json::parse(R"({"state": {"talks": {"step_id": "t", "live_at": 700}}})"), 600,
       R"(["session:s1:run:600:a,,c", 1200, null, null, null, "live", null, 1700, null])"},
  };
  for (const auto& c : cases) {
    Json in = screen_input(view("psession", c.since, c.view_extra), Json{{"saved", c.saved}, {"local", {"deck:h1"}}});
    Json a = screen_ok(in);
    const Json& st = a["session"]["session"];
    // Absent keys of the session read as null here, and value() does the same for paused_at, which
    // the programme has only while the view is held.
    Json got = Json::array({a["id"], st["went_live_at"], st["intro_at"], st["outro_at"], st["finished_at"],
                            st["status"], st["part_run"], a["program"]["target_at"],
                            a["program"].value("paused_at", Json())});
    EXPECT_EQ(got, Json::parse(c.want)) << c.name;
    // A session answer has no epoch of its own; its times are in the session and its id.
    EXPECT_TRUE(a["epoch"].is_null()) << c.name;
    EXPECT_EQ(a["story_id"], 5) << c.name;
  }
}

TEST(RunScreen, SessionRecordAndDeck) {
  Json a = screen_ok(screen_input(view("psession", 800), Json{{"local", {"deck:h1"}}}));
  const Json& session = a["session"];
  // The record's own keys, less the two that move inside.
  EXPECT_EQ(session["room"], "hall");
  EXPECT_FALSE(session.contains("intro_ms"));
  EXPECT_FALSE(session.contains("parts_advance"));
  const Json& status = session["session"];
  EXPECT_EQ(status["_id"], "s1");
  EXPECT_EQ(status["title"], "Keynote");
  EXPECT_EQ(status["status"], "live");  // replaces the record's own "draft"
  // An intro_ms of 0 means that there is no intro, so intro_at below stays null though the talk is
  // live.
  EXPECT_EQ(status["intro_ms"], 0);
  EXPECT_TRUE(status["intro_at"].is_null());
  EXPECT_EQ(status["parts_advance"], "operator");
  // media_urls lists just the entries that resolve: m1 names a7, which has an address, zz has
  // none, and 5 is not a text. local_url needs two things at once: "deck:h1" in the local list and
  // an address for it in urls.
  EXPECT_EQ(status["deck"], Json::parse(R"({"sha256": "h1", "media_assets": {"m1": "a7", "m2": "zz", "m3": 5},
                                            "media_urls": {"m1": "http://a7"}, "local_url": "http://deck"})"));
  // Known addresses replace existing entries and add none, so C with its F3 does not appear.
  EXPECT_EQ(a["program"]["urls"], Json::parse(R"({"A": "F1"})"));

  struct Case {
    const char* name;
    Json session_changes;  // keys replaced in the record "s1"
    Json input_changes;
    Json want_deck;  // null: no deck key
    Json want_intro_at;
  };
  // Each row takes away one condition. A media_urls or local_url with nothing to hold is left out
  // instead of written empty, and a deck that is no object passes through as it is. A deck without
  // a hash is looked up as plain "deck:". Any number but 0 shown here counts as an intro, even
  // -1.5, and puts intro_at at the moment of going live, 800 mapped to 1600.
  const Case cases[] = {
      {"deck not held locally", {}, Json{{"local", Json::array()}},
       Json::parse(R"({"sha256": "h1", "media_assets": {"m1": "a7", "m2": "zz", "m3": 5}, "media_urls": {"m1": "http://a7"}})"),
       nullptr},
      {"held locally but no address", {}, Json{{"local", {"deck:h1"}}, {"urls", {{"a7", "u"}}}},
       Json::parse(R"({"sha256": "h1", "media_assets": {"m1": "a7", "m2": "zz", "m3": 5}, "media_urls": {"m1": "u"}})"),
       nullptr},
      {"no media resolves", {}, Json{{"urls", Json::object()}},
       Json::parse(R"({"sha256": "h1", "media_assets": {"m1": "a7", "m2": "zz", "m3": 5}})"), nullptr},
      {"a deck without a hash", Json{{"session", {{"deck", {{"media_assets", {{"m", "a7"}}}}}}}},
       Json{{"local", {"deck:"}}, {"urls", {{"deck:", "http://none"}, {"a7", "u7"}}}},
       Json::parse(R"({"media_assets": {"m": "a7"}, "media_urls": {"m": "u7"}, "local_url": "http://none"})"), nullptr},
      {"no deck", Json{{"session", {{"_id", "s1"}}}}, {}, nullptr, nullptr},
      {"a deck that is no object", Json{{"session", {{"deck", "h1"}}}}, {}, "h1", nullptr},
      {"no session object", Json{{"session", "s1"}}, {}, nullptr, nullptr},
      {"an intro", Json{{"intro_ms", 250}, {"session", Json::object()}}, {}, nullptr, 1600},
      {"a negative intro", Json{{"intro_ms", -1.5}, {"session", Json::object()}}, {}, nullptr, 1600},
      {"an intro as a text counts as none", Json{{"intro_ms", "250"}, {"session", Json::object()}}, {}, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    Json in = screen_input(view("psession", 800));
    // A change replaces a whole key of the record: giving "session" anew also removes the deck,
    // the title and the draft status that the fixture had there.
    for (auto it = c.session_changes.begin(); it != c.session_changes.end(); ++it)
      in["run"]["sessions"]["s1"][it.key()] = *it;
    for (auto it = c.input_changes.begin(); it != c.input_changes.end(); ++it) in[it.key()] = *it;
    Json got = screen_ok(in)["session"]["session"];
    // value() gives null for a missing key, so a null want_deck stands for an answer without a
    // deck.
    EXPECT_EQ(got.value("deck", Json()), c.want_deck) << c.name;
    EXPECT_EQ(got["intro_at"], c.want_intro_at) << c.name;
    EXPECT_EQ(got["status"], "live") << c.name;
  }
}

TEST(RunScreen, ShotListsInTheIdentity) {
  // The shot ids are joined with commas, and an entry without a text id keeps an empty place: [5,
  // {"id": 7}] gives a single comma. This way the position of a shot still counts in the identity.
  // Shots that are no list give nothing after the last colon, the same as an empty list.
  const std::pair<Json, const char*> cases[] = {
      {Json::array({Json{{"id", "a"}}, Json::object(), Json{{"id", "c"}}}), "session:s1:run:800:a,,c"},
      {Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}}), "session:s1:run:800:a,b"},
      {Json::array({5, Json{{"id", 7}}}), "session:s1:run:800:,"},
      {Json::array(), "session:s1:run:800:"},
      {"a,b", "session:s1:run:800:"},
      {nullptr, "session:s1:run:800:"},
  };
  for (const auto& [shots, id] : cases) {
    Json in = screen_input(view("psession", 800));
    // Index 8 is psession in run_entry; adding a programme before it there would send the shots to
    // another one.
    in["run"]["programs"][8]["program"]["shots"] = shots;
    EXPECT_EQ(screen_ok(in)["id"], id) << shots;
  }
}

// With `next`, the screen asks what follows the run's next change.
TEST(RunScreen, NextView) {
  // A run that stands in step a since 0, so its next change is step b, which is due at 1000.
  const Json in_a = Json::parse(R"({"run": "r1", "phase": "story", "step_id": "a", "since": 0})");
  struct Case {
    const char* name;
    Json saved;
    Json now;
    Json run_changes;
    Json want_id;  // null: the answer is null
  };
  // Lateness is counted in minutes: with late_min 1, b falls due at 1000 + 60000 = 61000, which is
  // after now. Without it b is due at 1000 and has already come by 30000. With nothing saved the
  // run has not begun, and its first step is placed at now + 86400000, held at the largest value
  // when the sum would pass it.
  const Case cases[] = {
      {"step b a day from now", Json{{"state", in_a}, {"late_min", 1}}, 30000, {}, "blank"},
      {"step b fell due already; nothing follows it", Json{{"state", in_a}}, 30000, {}, "blank"},
      {"the first step a day from now", nullptr, 0, {}, "run:r1:p7:86400000"},
      {"switch time held at the largest", nullptr, kMax - 10, {}, "run:r1:p7:9223372036854775807"},
      {"a run without an order", nullptr, 0, Json{{"order", nullptr}}, nullptr},
      {"a saved state that does not read", Json{{"state", 5}}, 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    // The view passed as out is null, so whatever the screen shows here has to come from the run,
    // the saved state and now.
    Json in = screen_input(nullptr, Json{{"saved", c.saved}, {"next", true}, {"now", c.now}});
    for (auto it = c.run_changes.begin(); it != c.run_changes.end(); ++it) in["run"][it.key()] = *it;
    Json a = screen_ok(in);
    // The answers "blank" and null are not objects and have no id, so they are compared as they
    // are.
    Json id = a.is_object() ? a["id"] : a;
    EXPECT_EQ(id, c.want_id) << c.name;
  }
  // The lateness keeps step b in the future, so the forced move brings it a
  // day from now; without it b came at 1000 and stays where it is.
  Json in_b = screen_input(nullptr, Json{{"saved", {{"state", in_a}}}, {"next", true}, {"now", 30000}});
  // Step b normally shows a blank, which carries no time. Giving it p7 makes the epoch visible, so
  // the checks below can tell at which moment b came.
  in_b["run"]["order"]["steps"][1]["program"]["st"] = "p7";
  EXPECT_EQ(screen_ok(in_b)["epoch"], 1000);
  in_b["saved"]["late_min"] = "1";  // not a number: no lateness
  EXPECT_EQ(screen_ok(in_b)["epoch"], 1000);
  in_b["saved"]["late_min"] = 1;
  EXPECT_EQ(screen_ok(in_b)["epoch"], 30000 + 86400000);

  // Without `next`, `now` is not looked at.
  EXPECT_EQ(screen_ok(screen_input(view("p7", 5), Json{{"now", kMin}})),
            screen_ok(screen_input(view("p7", 5), Json{{"now", kMax}})));
}

TEST(RunScreen, Refusals) {
  // Missing fields are reported in the order run, stage_id, saved, out, and only the first one is
  // named. In the list form the first four places are required and more than eight are refused,
  // each with its own text.
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "missing field `run`"},
      {Json{{"run", nullptr}}, "missing field `stage_id`"},
      {Json{{"run", nullptr}, {"stage_id", "st"}}, "missing field `saved`"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}}, "missing field `out`"},
      {Json{{"out", nullptr}, {"saved", nullptr}, {"stage_id", "st"}}, "missing field `run`"},
      {Json{{"run", nullptr}, {"stage_id", 5}, {"saved", nullptr}, {"out", nullptr}},
       "invalid type: integer `5`, expected a string"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}, {"urls", Json::array()}},
       "invalid type: sequence, expected a map"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}, {"local", {"a", 1}}},
       "invalid type: integer `1`, expected a string"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}, {"local", "a"}},
       "invalid type: string \"a\", expected a sequence"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}, {"next", "true"}},
       "invalid type: string \"true\", expected a boolean"},
      {Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}, {"now", "5"}},
       "invalid type: string \"5\", expected a number"},
      {Json::array({nullptr, "st", nullptr}), "invalid length 3, expected struct ScreenInput with 8 elements"},
      {Json::array(), "invalid length 0, expected struct ScreenInput with 8 elements"},
      {Json::array({nullptr, "st", nullptr, nullptr, Json::object(), Json::array(), false, 0, 1}),
       "invalid length 9, expected fewer elements in array"},
      {Json(5), "invalid type: integer `5`, expected struct ScreenInput"},
  };
  for (const auto& [input, text] : cases) {
    auto r = call_op("run_order.screen", input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), std::string("run_order.screen: invalid input: ") + text) << input;
  }
  // null stands for run, saved and out.
  EXPECT_TRUE(screen_ok(Json{{"run", nullptr}, {"stage_id", "st"}, {"saved", nullptr}, {"out", nullptr}}).is_null());
}

TEST(RunScreen, ArrayFormEqualsObjectForm) {
  Json object = screen_input(view("psession", 800, Json{{"phase", "part"}}), Json{{"local", {"deck:h1"}}});
  object["next"] = false;
  object["now"] = 3;
  // The list form goes by position, so this order has to match the order in which the operation
  // reads its fields: the four required ones first, then urls, local, next and now.
  Json array = Json::array({object["run"], object["stage_id"], object["saved"], object["out"], object["urls"],
                            object["local"], object["next"], object["now"]});
  Json a = screen_ok(object);
  EXPECT_EQ(a["id"], "session:s1:run:800:a,,c");
  EXPECT_EQ(screen_ok(array), a);
  Json four = Json::array({object["run"], object["stage_id"], object["saved"], object["out"]});
  // Only the id is compared, because without urls and local the short form has no addresses to put
  // into the programme and the deck.
  EXPECT_EQ(screen_ok(four)["id"], a["id"]);
}

}  // namespace
}  // namespace core_wasm::run_host
