// The programme choice of a screen ("manifest.select"): the play row and its
// reason for each kind of playback, the programme lookups and their validity
// windows, layout programmes, the facts the rules see, the takes of the
// running show, and the fan-out to the zones of the chosen arrangement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_wasm/lib.hpp"
#include "core_wasm/selection/manifest.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

constexpr std::int64_t T = 1714557600000;  // now: 2024-05-01T10:00:00Z

using test::J;

// A null story leaves "story_id" out of the entry, which is how the cases build a programme that
// belongs to no story. The story is passed as Json to allow that. Keys in extra, such as "layout",
// are added at the top level.
Json programme(const std::string& key, const Json& story, std::int64_t from, std::int64_t to,
               Json extra = Json::object()) {
  Json p = {{"key", key}, {"valid_from", from}, {"valid_to", to}};
  if (!story.is_null()) p["story_id"] = story;
  p.update(extra);
  return p;
}

// The window from 540 to 660 surrounds minute 600 of the default clock, so the booking is running
// unless a case changes one of the two.
Json booking(const std::string& stage, const std::string& story, Json extra = Json::object()) {
  Json b = {{"_id", "b-" + stage + "-" + story}, {"story_id", story}, {"stage_id", stage},
            {"start_min", 540},                  {"end_min", 660},    {"enabled", true},
            {"rule", {{"repeat", "daily"}}}};
  b.update(extra);
  return b;
}

// The stage "s" with the given manifest keys.
Json stage_manifest(Json extra = Json::object()) {
  // The update replaces whole top-level members. A case that passes its own "stage" therefore has
  // to repeat the "_id", as the idle stages below do, or the manifest would have no stage id.
  Json m = {{"stage", {{"_id", "s"}}}};
  m.update(extra);
  return m;
}

// The result is a whole schedule value holding one take for the stage "s", ready to be put under
// "schedule".
Json take(const Json& source) { return Json{{"takes", {{"s", {{"source", source}}}}}}; }

// The date, the minute 600 and T all describe the same moment, 10:00. A case that moves one of
// them through extra has to move the others too, as nothing here keeps them together.
Json select_input(const Json& m, bool online = true, Json extra = Json::object()) {
  Json in = {{"manifest", m},
             {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}}},
             {"now", T},
             {"online", online}};
  in.update(extra);
  return in;
}

Json select_ok(const Json& input) { return test::call_ok("manifest.select", input); }

// The play row is given in full, so a case also fails when the answer carries a key that it does
// not list.
struct Case {
  std::string what;
  Json input;
  Json play;
  const char* reason;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json answer = select_ok(c.input);
    EXPECT_TRUE(strict_equal(answer["play"], c.play)) << c.what << ": " << answer["play"].dump();
    EXPECT_EQ(answer["reason"], c.reason) << c.what;
  }
}

const Json kSession = {{"kind", "session"}, {"session_id", "x"}};
const Json kStoryA = {{"kind", "story"}, {"story_id", "a"}};

// The play row of a programme entry.
Json row(const std::string& key, const Json& story, std::int64_t to, Json extra = Json::object()) {
  // Unlike programme(), this keeps a null story as an explicit null, because the answer's row has
  // the "story_id" key even when the entry had none.
  Json r = {{"kind", "program"}, {"key", key}, {"story_id", story}, {"valid_to", to}};
  r.update(extra);
  return r;
}

TEST(Select, EachReason) {
  // The window reaches from a second before now to a second after it, so the entry is valid in
  // each case that uses it. Json::array is spelled out because a brace list with a single element
  // could be taken as a copy of that element instead of a list of one.
  const Json programs = Json::array({programme("p1", "a", T - 1000, T + 1000)});
  const Json idle = {{"_id", "s"}, {"idle", {{"mode", "story"}, {"story_id", "a"}}}};
  // A session ignores the programmes while online, and its id passes through unchecked: 5 stays 5
  // and a missing id becomes null. Offline, the fallback's programme plays, or else the idle card.
  // A booked story without a programme is fetched online and kept offline under the same reason. A
  // missing idle story is fetched online too, but offline it gives the idle card and counts as
  // nothing scheduled.
  run_cases({
      {"a live session online", select_input(stage_manifest({{"schedule", take(kSession)}})),
       {{"kind", "session"}, {"session_id", "x"}}, "session_live"},
      {"a session's id of any type",
       select_input(stage_manifest({{"schedule", take({{"kind", "session"}, {"session_id", 5}})}})),
       {{"kind", "session"}, {"session_id", 5}}, "session_live"},
      {"a session without an id", select_input(stage_manifest({{"schedule", take({{"kind", "session"}})}})),
       {{"kind", "session"}, {"session_id", nullptr}}, "session_live"},
      {"offline, the fallback by key",
       select_input(stage_manifest({{"schedule", take(kSession)},
                              {"during_session_fallback", "p1"},
                              {"programs", programs}}),
                    false),
       row("p1", "a", T + 1000), "session_fallback"},
      {"offline without a fallback", select_input(stage_manifest({{"schedule", take(kSession)}, {"programs", programs}}), false),
       {{"kind", "idle_card"}}, "session_offline"},
      {"offline, a fallback naming nothing",
       select_input(stage_manifest({{"schedule", take(kSession)}, {"during_session_fallback", "zz"}, {"programs", programs}}),
                    false),
       {{"kind", "idle_card"}}, "session_offline"},
      {"only the whole key sets the fallback",
       select_input(stage_manifest({{"schedule", take(kSession)}, {"session_fallback", "p1"}, {"programs", programs}}), false),
       {{"kind", "idle_card"}}, "session_offline"},
      {"a booked story with a programme",
       select_input(stage_manifest({{"schedule", {{"callSheet", {booking("s", "a")}}}}, {"programs", programs}})),
       row("p1", "a", T + 1000), "scheduled"},
      {"a booked story without a programme, online",
       select_input(stage_manifest({{"schedule", {{"callSheet", {booking("s", "b")}}}}, {"programs", programs}})),
       {{"kind", "fetch"}, {"story_id", "b"}}, "not_in_manifest"},
      {"a booked story without a programme, offline",
       select_input(stage_manifest({{"schedule", {{"callSheet", {booking("s", "b")}}}}, {"programs", programs}}), false),
       {{"kind", "keep"}, {"story_id", "b"}}, "not_in_manifest"},
      {"the idle story's programme", select_input(stage_manifest({{"stage", idle}, {"programs", programs}}), false),
       row("p1", "a", T + 1000), "idle_story"},
      {"the idle story to fetch", select_input(stage_manifest({{"stage", idle}})), {{"kind", "fetch"}, {"story_id", "a"}},
       "idle_story"},
      {"the idle story missing offline", select_input(stage_manifest({{"stage", idle}}), false), {{"kind", "idle_card"}},
       "nothing_scheduled"},
      {"nothing booked and no idle story", select_input(stage_manifest({{"programs", programs}})), {{"kind", "idle_card"}},
       "nothing_scheduled"},
      {"blank", select_input(stage_manifest({{"schedule", take({{"kind", "blank"}})}})), {{"kind", "blank"}}, "blank"},
  });
}

TEST(Select, ProgrammeLookups) {
  auto booked = [](Json programs, Json extra = Json::object()) {
    Json m = stage_manifest({{"schedule", {{"callSheet", {booking("s", "a")}}}}});
    m.update(extra);
    // Null programs leave the key out of the manifest altogether, so the case for "programmes"
    // runs with "programs" absent.
    if (!programs.is_null()) m["programs"] = std::move(programs);
    return select_input(m);
  };
  const Json fetch_a = {{"kind", "fetch"}, {"story_id", "a"}};
  // A window includes its start and excludes its end: T to T + 1 is valid at T, while T - 5 to T
  // is not. Among valid entries of the story the latest start wins, so T - 1000 beats T - 2000 and
  // T - 3000. On a tie the first listed wins, even when the second lasts longer. The entry with
  // key "a" and no story shows that a booking looks up stories and not keys.
  run_cases({
      {"programmes are not searched when programs has entries",
       booked(Json::array({programme("p1", "b", T - 1, T + 1)}), {{"programmes", {programme("q1", "a", T - 1, T + 1)}}}), fetch_a,
       "not_in_manifest"},
      {"programmes serve when programs is empty",
       booked(nullptr, {{"programmes", {programme("q1", "a", T - 1, T + 1)}}}), row("q1", "a", T + 1), "scheduled"},
      {"the later valid_from wins",
       booked({programme("p1", "a", T - 2000, T + 1), programme("p2", "a", T - 1000, T + 1),
               programme("p3", "a", T - 3000, T + 1)}),
       row("p2", "a", T + 1), "scheduled"},
      {"on equal valid_from the first wins",
       booked({programme("p1", "a", T - 1000, T + 1), programme("p2", "a", T - 1000, T + 5)}),
       row("p1", "a", T + 1), "scheduled"},
      {"valid from now on", booked(Json::array({programme("p1", "a", T, T + 1)})), row("p1", "a", T + 1), "scheduled"},
      {"no longer valid at valid_to", booked(Json::array({programme("p1", "a", T - 5, T)})), fetch_a, "not_in_manifest"},
      {"not valid yet", booked(Json::array({programme("p1", "a", T + 1, T + 5)})), fetch_a, "not_in_manifest"},
      {"an entry without a story never matches", booked(Json::array({programme("a", nullptr, T - 1, T + 1)})), fetch_a,
       "not_in_manifest"},
      {"the row carries the entry's layout",
       booked(Json::array({programme("p1", "a", T - 1, T + 1, {{"layout", "side"}})})),
       row("p1", "a", T + 1, {{"layout", "side"}}), "scheduled"},
  });

  // The fallback of a session: a valid key first, else the story's latest entry.
  auto fallback = [](const char* name, Json programs) {
    return select_input(stage_manifest({{"schedule", take(kSession)},
                                  {"during_session_fallback", name},
                                  {"programs", std::move(programs)}}),
                        false);
  };
  // In the first case p3 starts latest but ends exactly at now, so p2 is the latest valid entry.
  // In the second the entry with key "a" has ended, and the search goes on to the story "a". In
  // the third the key wins although an entry of the story comes earlier in the list, and of two
  // valid entries with that key the first is taken, not the later start.
  run_cases({
      {"the story's latest valid entry",
       fallback("a", {programme("p1", "a", T - 2000, T + 1), programme("p2", "a", T - 1000, T + 1),
                      programme("p3", "a", T - 500, T)}),
       row("p2", "a", T + 1), "session_fallback"},
      {"a key that is not valid gives way to the story",
       fallback("a", {programme("a", "z", T - 5, T), programme("p1", "a", T - 5, T + 5)}), row("p1", "a", T + 5),
       "session_fallback"},
      {"the first valid key wins over stories",
       fallback("a", {programme("p1", "a", T - 5, T + 5), programme("a", nullptr, T - 9, T + 9),
                      programme("a", "y", T - 1, T + 9)}),
       row("a", nullptr, T + 9), "session_fallback"},
  });
  Json none = stage_manifest();
  none["programs"] = Json::array({programme("a", "z", T - 5, T + 5)});
  // The lookup is also called directly, without a selection around it. The manifest read here
  // stays in a variable for as long as the returned entry is used. Its only entry has the story
  // "z", so finding it by "a" can only come from the key.
  const manifest::Manifest read = manifest::Manifest::deserialize(none).value();
  const manifest::ProgramEntry* found = manifest::find_programme(read, T, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, "a");
  // T + 5 is the end of the entry's window, and the end is excluded for keys as well, so the
  // lookup gives a null pointer.
  EXPECT_EQ(manifest::find_programme(read, T + 5, "a"), nullptr);
}

TEST(Select, StorySourcesAndIdleStages) {
  // The second entry belongs to the empty story. It tells two rules apart: a story source without
  // a usable id does look up the empty story and finds this entry, while an idle stage with an
  // empty story does not, although the same entry is valid.
  const Json programs = {programme("p1", "a", T - 1, T + 1), programme("e", "", T - 1, T + 1)};
  auto idle = [&](Json idle_value, bool online = true) {
    return select_input(stage_manifest({{"stage", {{"_id", "s"}, {"idle", std::move(idle_value)}}}, {"programs", programs}}),
                        online);
  };
  // The mode and the kind are compared exactly, so "Story" is no idle story. A source of an
  // unknown kind, or one that is no object, does not refuse the input: it falls through to the
  // idle rule, which plays "p1" when the stage has an idle story and the idle card otherwise.
  run_cases({
      {"a story source without an id looks up the empty story",
       select_input(stage_manifest({{"schedule", take({{"kind", "story"}})}, {"programs", programs}})),
       row("e", "", T + 1), "scheduled"},
      {"a story id that is no text is the empty story, offline",
       select_input(stage_manifest({{"schedule", take({{"kind", "story"}, {"story_id", 5}})}}), false),
       {{"kind", "keep"}, {"story_id", ""}}, "not_in_manifest"},
      {"another kind follows the idle rule",
       select_input(stage_manifest({{"schedule", take({{"kind", "other"}})}, {"stage", {{"_id", "s"}, {"idle", {{"mode", "story"}, {"story_id", "a"}}}}}, {"programs", programs}})),
       row("p1", "a", T + 1), "idle_story"},
      {"a source that is no object follows the idle rule",
       select_input(stage_manifest({{"schedule", take("story")}})), {{"kind", "idle_card"}}, "nothing_scheduled"},
      {"an idle mode in another case", idle({{"mode", "Story"}, {"story_id", "a"}}), {{"kind", "idle_card"}},
       "nothing_scheduled"},
      {"an empty idle story", idle({{"mode", "story"}, {"story_id", ""}}), {{"kind", "idle_card"}},
       "nothing_scheduled"},
      {"an idle stage without a story", idle({{"mode", "story"}}), {{"kind", "idle_card"}}, "nothing_scheduled"},
      {"an idle stage without a mode", idle({{"story_id", "a"}}), {{"kind", "idle_card"}}, "nothing_scheduled"},
      {"a null idle", idle(nullptr), {{"kind", "idle_card"}}, "nothing_scheduled"},
  });
}

TEST(Select, EpochOfRuleStartedStories) {
  // A rule plays story "a" from when someone came near, less 2 s.
  Json m = stage_manifest({{"programs", {programme("p1", "a", T - 1, T + 1)}},
                     {"layout_programs", {programme("lp", "a", T - 1, T + 1, {{"layout", "side"}})}},
                     {"schedule",
                      {{"conditional",
                        {{{"source", kStoryA},
                          {"start", {{"offset_ms", 2000}}},
                          {"when", {{{"sensor", "presence"}, {"op", "near"}}}}}}}}}});
  // Someone came near five seconds before now. The rule's offset of 2000 ms is taken off as well,
  // so the epoch is T - 5000 - 2000 = T - 7000.
  const Json presence = {{"presence", {{"near", true}, {"since", T - 5000}}}};
  Json answer = select_ok(select_input(m, true, presence));
  EXPECT_EQ(answer["playback"]["epoch"], T - 7000);
  // The epoch shows up twice, in the playback and in the play row, and the row is compared whole,
  // so nothing else may be added to it.
  EXPECT_EQ(answer["play"], row("p1", "a", T + 1, {{"epoch", T - 7000}}));
  EXPECT_EQ(answer["reason"], "scheduled");

  // Under a layout the layout programme gets the epoch too.
  m["schedule"]["facets"] = {{"s", {{"layout", {{"layout_id", "side"}}}}}};
  // The facet names the layout "side" and keeps no stories, so the layout key is plain "side" and
  // matches "lp". The plain programme "p1" has the same story and is valid too, but the layout
  // programme comes first.
  answer = select_ok(select_input(m, true, presence));
  EXPECT_EQ(answer["play"], row("lp", "a", T + 1, {{"layout", "side"}, {"epoch", T - 7000}}));

  // A booked story has no epoch: the row has no "epoch" key.
  Json booked = stage_manifest({{"programs", {programme("p1", "a", T - 1, T + 1)}},
                          {"schedule", {{"callSheet", {booking("s", "a")}}}}});
  answer = select_ok(select_input(booked));
  EXPECT_EQ(answer["play"], row("p1", "a", T + 1));

  // Nor does a session's fallback or an idle story, whatever the playback.
  EXPECT_EQ(manifest::epoch_of(J(R"({"kind": "x", "epoch": 1})"), J(R"({"epoch": 2.5})")),
            J(R"({"kind": "x", "epoch": 2.5})"));
  // Only a number counts as an epoch: the text "2" leaves the row as it was, without the key.
  EXPECT_EQ(manifest::epoch_of(J(R"({"kind": "x"})"), J(R"({"epoch": "2"})")), J(R"({"kind": "x"})"));
  // A row that is no object cannot take a key and is returned unchanged.
  EXPECT_EQ(manifest::epoch_of(J(R"("row")"), J(R"({"epoch": 2})")), J(R"("row")"));
}

TEST(Select, LayoutProgrammes) {
  // The cue lays out "side" keeping "a": the layout key is "side:a".
  auto under_layout = [](Json layout_programs, bool online = true, Json extra = Json::object()) {
    // The 1 in "keep" leaves no trace in the key "side:a", as only the text entry goes into it.
    // The facet applies beside the call sheet, so the booking still decides the story and the
    // layout only decides which programme is looked for.
    Json m = stage_manifest({{"schedule", {{"callSheet", {booking("s", "a")}}, {"facets", {{"s", {{"layout", {{"layout_id", "side"}, {"keep", {"a", 1}}}}}}}}}},
                       {"layout_programs", std::move(layout_programs)}});
    m.update(extra);
    return select_input(m, online);
  };
  // Under a layout the row to fetch names the layout key as well as the story, since the pair is
  // what a layout programme is found by.
  const Json fetch = {{"kind", "fetch"}, {"layout", "side:a"}, {"story_id", "a"}};
  auto lp = [](const std::string& key, std::int64_t from, std::int64_t to, const char* layout = "side:a",
               const char* story = "a") {
    return programme(key, story, from, to, {{"layout", layout}});
  };
  // Layout programmes follow the same window and tie rules as plain ones, but the layout key and
  // the story both have to match. Without a match the answer depends on online: online the
  // layout's programme is fetched even when a plain programme could play, while offline the plain
  // programme plays and its row has no layout. An entry in "programs" does not count as a layout
  // programme, even with the right layout key.
  run_cases({
      {"valid from its start", under_layout(Json::array({lp("l1", T, T + 1000)})), row("l1", "a", T + 1000, {{"layout", "side:a"}}),
       "scheduled"},
      {"valid until just before its end", under_layout(Json::array({lp("l1", T - 999, T + 1)})),
       row("l1", "a", T + 1, {{"layout", "side:a"}}), "scheduled"},
      {"not at its end, online: fetch it", under_layout(Json::array({lp("l1", T - 1000, T)})), fetch, "not_in_manifest"},
      {"the later valid_from", under_layout({lp("l1", T - 9, T + 9), lp("l2", T - 5, T + 9), lp("l3", T - 7, T + 9)}),
       row("l2", "a", T + 9, {{"layout", "side:a"}}), "scheduled"},
      {"equal valid_from: the first", under_layout({lp("l1", T - 5, T + 9), lp("l2", T - 5, T + 9)}),
       row("l1", "a", T + 9, {{"layout", "side:a"}}), "scheduled"},
      {"another layout key does not match", under_layout(Json::array({lp("l1", T - 5, T + 9, "side")})), fetch,
       "not_in_manifest"},
      {"another story does not match", under_layout(Json::array({lp("l1", T - 5, T + 9, "side:a", "b")})), fetch,
       "not_in_manifest"},
      {"offline without one: the programmes", under_layout(Json::array(), false, {{"programs", {programme("p1", "a", T - 1, T + 1)}}}),
       row("p1", "a", T + 1), "scheduled"},
      {"offline without any: keep", under_layout(Json::array(), false), {{"kind", "keep"}, {"story_id", "a"}}, "not_in_manifest"},
      {"programs are not layout programmes",
       under_layout(Json::array(), true, {{"programs", {programme("p1", "a", T - 1, T + 1, {{"layout", "side:a"}})}}}), fetch,
       "not_in_manifest"},
  });

  // An idle story under a layout: the layout's row, unchanged.
  Json m = stage_manifest({{"stage", {{"_id", "s"}, {"idle", {{"mode", "story"}, {"story_id", "a"}}}}},
                     {"schedule", {{"facets", {{"s", {{"layout", {{"layout_id", nullptr}}}}}}}}},
                     {"layout_programs", {lp("l1", T - 1, T + 1, "-")}}});
  // A layout whose id is null gets the key "-", and the layout programme has to be listed under
  // that same key.
  run_cases({{"the idle story's layout programme", select_input(m), row("l1", "a", T + 1, {{"layout", "-"}}), "idle_story"}});
  m["layout_programs"] = Json::array();
  // With the layout programmes emptied, the row to fetch still carries "-", and the reason stays
  // "idle_story" and does not turn into "not_in_manifest".
  run_cases({{"the idle story's layout programme to fetch", select_input(m),
              {{"kind", "fetch"}, {"layout", "-"}, {"story_id", "a"}}, "idle_story"}});
}

TEST(Select, ExpiryAndVersion) {
  struct ExpiryCase {
    const char* what;
    Json expires_at;  // null: none
    bool expired;
  };
  // A manifest has expired once its expiry is at or before now, so T has expired and T + 1 has
  // not. The fraction shows the flooring: T + 0.5 becomes T and has expired, while compared as it
  // stands it would still lie ahead of now.
  const ExpiryCase cases[] = {
      {"no expiry", nullptr, false},
      {"expires now", T, true},
      {"expires a millisecond later", T + 1, false},
      {"expired before", T - 1, true},
      {"a fractional expiry is floored", static_cast<double>(T) + 0.5, true},
  };
  for (const auto& c : cases) {
    Json m = stage_manifest();
    // A null here means that the key is absent. An expiry that is present but null is checked
    // separately below, with the same outcome.
    if (!c.expires_at.is_null()) m["expires_at"] = c.expires_at;
    Json answer = select_ok(select_input(m));
    EXPECT_EQ(answer["expired"], c.expired) << c.what;
    // These manifests name no version, and the answer reports that as null while keeping the key.
    EXPECT_EQ(answer["manifest_version"], nullptr) << c.what;
  }
  Json answer = select_ok(select_input(stage_manifest({{"manifest_version", "v7"}, {"expires_at", nullptr}})));
  EXPECT_EQ(answer["manifest_version"], "v7");
  EXPECT_EQ(answer["expired"], false);
  // Exactly the five keys, in byte order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The stage has no arrangements, so neither "arrangement" nor "zones" appears among the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"expired", "manifest_version", "play", "playback", "reason"}));
}

TEST(Select, TakesOfTheRunningShow) {
  auto with = [](Json takes, Json run_order) {
    return select_input(stage_manifest({{"schedule", {{"takes", std::move(takes)}}}, {"run_order", std::move(run_order)}}));
  };
  const Json blank = {{"source", {{"kind", "blank"}}}};
  // The two takes differ only in the show they belong to, so a difference between the cases comes
  // from comparing the show ids.
  Json show_take = blank;
  show_take["show_id"] = "sh";
  Json other_take = blank;
  other_take["show_id"] = "other";
  // A take is left out only when its show id equals that of the first running order and both are
  // texts. A first entry without a "show_id", or with 5, means that no show is known to run, and a
  // matching second entry does not help. The take "sh" has no show id of its own to compare, so it
  // stays, and without a usable source it ends in the idle card.
  run_cases({
      {"the running show's take is left out", with({{"s", show_take}}, {{{"show_id", "sh"}}, {{"show_id", "other"}}}),
       {{"kind", "idle_card"}}, "nothing_scheduled"},
      {"another show's take wins", with({{"s", other_take}}, {{{"show_id", "sh"}}}), {{"kind", "blank"}}, "blank"},
      {"a take without a show wins", with({{"s", blank}}, {{{"show_id", "sh"}}}), {{"kind", "blank"}}, "blank"},
      {"only the first running order counts", with({{"s", other_take}}, {{{"show_id", "sh"}}, {{"show_id", "other"}}}),
       {{"kind", "blank"}}, "blank"},
      {"a first running order without a show id", with({{"s", show_take}}, {{{"id", "sh"}}, {{"show_id", "sh"}}}),
       {{"kind", "blank"}}, "blank"},
      {"a show id that is no text", with({{"s", show_take}}, {{{"show_id", 5}}}), {{"kind", "blank"}}, "blank"},
      {"no running order", with({{"s", show_take}}, Json::array()), {{"kind", "blank"}}, "blank"},
      {"a take that is no object still wins", with({{"s", "sh"}}, {{{"show_id", "sh"}}}), {{"kind", "idle_card"}},
       "nothing_scheduled"},
  });
  // The cue layer still takes a take that is no object (its source is null).
  Json answer = select_ok(with({{"s", "sh"}}, {{{"show_id", "sh"}}}));
  EXPECT_EQ(answer["playback"]["layer"], "cue");
}

// ------------------------------------------------------------ facts and collections

const Json kAlways = {{"sensor", "weekday"}, {"op", "not_in"}};

// A blank rule with the given conditions.
Json blank_when(Json when) { return Json{{"source", {{"kind", "blank"}}}, {"when", std::move(when)}}; }

// With no further value, "any_is" holds as soon as the collection has a row, even an empty object,
// and fails on an empty list. The cases use this to see whether a collection reached the rules at
// all.
Json records_of(const std::string& id, const char* op = "any_is") {
  return Json{{"sensor", "records"}, {"op", op}, {"value", {{"collection_id", id}}}};
}

TEST(SelectFacts, CollectionsOfRecordsConditions) {
  const Json one_row = Json::array({Json::object()});
  auto with = [](Json conditional, Json extra_manifest = Json::object(), Json extra_input = Json::object()) {
    Json m = stage_manifest({{"schedule", {{"conditional", std::move(conditional)}}}});
    m.update(extra_manifest);
    return select_input(m, true, std::move(extra_input));
  };
  auto data = [](Json sources) { return Json{{"data", {{"sources", std::move(sources)}}}}; };
  auto source = [](const char* kind, const char* ref, Json rows) {
    return Json{{"kind", kind}, {"ref", ref}, {"rows", std::move(rows)}};
  };
  // The one rule in each case plays blank, so the blank row means that its condition held and the
  // idle card that it did not.
  const Json holds = {{"kind", "blank"}};
  const Json idle = {{"kind", "idle_card"}};
  const Json c1 = Json::array({blank_when(Json::array({records_of("c1")}))});
  // An object of collections in the input, even an empty one, shuts out the manifest's data
  // sources, while a list in its place is ignored and the sources are read. Of the sources with
  // the same ref, the first with a known kind and a list of rows counts. An empty list does count
  // and hides the later one with a row, but "x" does not. A condition's id is trimmed and a
  // source's ref is not, so " c1 " on both sides does not meet.
  run_cases({
      {"the player's collection", with(c1, Json::object(), {{"collections", {{"c1", one_row}}}}), holds, "blank"},
      {"a collection that is no list is not taken", with(c1, Json::object(), {{"collections", {{"c1", "rows"}}}}), idle,
       "nothing_scheduled"},
      {"the player's collections leave the data sources unread",
       with(c1, data(Json::array({source("feed", "c1", one_row)})), {{"collections", Json::object()}}), idle, "nothing_scheduled"},
      {"collections that are no object: the data sources",
       with(c1, data(Json::array({source("feed", "c1", one_row)})), {{"collections", Json::array()}}), holds, "blank"},
      {"a feed source", with(c1, data(Json::array({source("feed", "c1", one_row)}))), holds, "blank"},
      {"a records source", with(c1, data(Json::array({source("records", "c1", one_row)}))), holds, "blank"},
      {"a source of another kind", with(c1, data(Json::array({source("Feed", "c1", one_row)}))), idle, "nothing_scheduled"},
      {"rows that are no list", with(c1, data(Json::array({source("feed", "c1", one_row[0])}))), idle, "nothing_scheduled"},
      {"the first counting source of an id wins",
       with(c1, data({source("feed", "c1", Json::array()), source("records", "c1", one_row)})), idle,
       "nothing_scheduled"},
      {"a source whose rows are no list does not count",
       with(c1, data({source("feed", "c1", "x"), source("records", "c1", one_row)})), holds, "blank"},
      {"a ref with white space does not count for a trimmed id",
       with(Json::array({blank_when(Json::array({records_of(" c1 ")}))}), data(Json::array({source("feed", " c1 ", one_row)}))), idle,
       "nothing_scheduled"},
      {"a condition inside a group names its collection",
       with(Json::array({blank_when({{{"all", "any"}, {"when", {records_of("c1")}}}})}), Json::object(), {{"collections", {{"c1", one_row}}}}),
       holds, "blank"},
  });

  // A trait's condition needs its collection: the rule holds through the trait.
  Json m = stage_manifest();
  // The rule names only the trait "t", and "c2" appears nowhere but in the trait's own condition.
  // If the traits were not searched for collection ids, the rule would not hold although the
  // player sent the rows.
  m["schedule"] = {{"conditional", {blank_when(J(R"([{"sensor": "trait", "value": {"trait": "t"}}])"))}},
                   {"sensors", {{"traits", {{"t", {{"when", {records_of("c2")}}}}}}}}};
  run_cases({{"a collection needed by a trait", select_input(m, true, {{"collections", {{"c2", one_row}}}}), holds,
              "blank"}});

  // The collection ids the conditions name: trimmed, sorted, each once.
  const Json conditions = {records_of(" c1 "), records_of("c1"), records_of("   "), records_of("b"),
                           {{"sensor", "Records"}, {"value", {{"collection_id", "r"}}}},
                           {{"sensor", "records"}, {"value", {{"collection_id", 5}}}},
                           {{"sensor", "records"}, {"value", "c9"}}};
  std::vector<const Json*> leaves;
  // The loop has to run over references: the vector keeps addresses, and those of copies would
  // dangle after each pass. The list of conditions must stay unchanged until the call is done.
  for (const auto& c : conditions) leaves.push_back(&c);
  // " c1 " and "c1" become one entry. The blank id is dropped after trimming, and so are the
  // sensor "Records" in another case, the id 5 that is no text, and the value "c9" that is no
  // object.
  EXPECT_EQ(manifest::sorted_strings(leaves), (std::vector<std::string>{"b", "c1"}));
}

TEST(SelectFacts, WhatTheRulesSee) {
  const Json holds = {{"kind", "blank"}};
  const Json idle = {{"kind", "idle_card"}};
  auto with = [](Json when, Json sensors, Json extra_input = Json::object()) {
    Json schedule = {{"conditional", {blank_when(std::move(when))}}};
    // Null sensors leave the key out of the schedule. That is not the same as an empty object,
    // which is enough for the rules to have facts.
    if (!sensors.is_null()) schedule["sensors"] = std::move(sensors);
    return select_input(stage_manifest({{"schedule", std::move(schedule)}}), true, std::move(extra_input));
  };
  const Json near = {{{"sensor", "presence"}, {"op", "near"}}};
  const Json camera = {{{"sensor", "live_camera"}, {"op", "is_live"}}};
  // Without facts no rule holds, not even one that is true on each day. Sensors in the schedule,
  // presence as an object, or facts as an object each bring them about. The sensors are the base;
  // the input's presence and other facts replace members of the same name. "presence" and
  // "session" inside the input's facts are not copied, so these two come only from their own
  // places. Sensors that are a text cannot take in the other members, and so the rule fails.
  run_cases({
      {"no facts at all: no rule holds", with(Json::array({kAlways}), nullptr), idle, "nothing_scheduled"},
      {"the schedule's sensors alone give the facts", with(Json::array({kAlways}), Json::object()), holds, "blank"},
      {"the player's presence alone gives the facts", with(Json::array({kAlways}), nullptr, {{"presence", {{"near", false}}}}),
       holds, "blank"},
      {"presence that is no object does not", with(Json::array({kAlways}), nullptr, {{"presence", "near"}}), idle,
       "nothing_scheduled"},
      {"the player's facts alone give the facts", with(Json::array({kAlways}), nullptr, {{"facts", Json::object()}}), holds,
       "blank"},
      {"facts that are no object do not", with(Json::array({kAlways}), nullptr, {{"facts", 5}}), idle, "nothing_scheduled"},
      {"sensors that are a text are the facts: no now", with(Json::array({kAlways}), "facts", {{"facts", Json::object()}}), idle,
       "nothing_scheduled"},
      {"presence comes from the input", with(near, nullptr, {{"presence", {{"near", true}}}}), holds, "blank"},
      {"presence in the facts is ignored",
       with(near, nullptr, {{"facts", {{"presence", {{"near", true}}}}}}), idle, "nothing_scheduled"},
      {"presence in the sensors is replaced",
       with(near, {{"presence", {{"near", true}}}}, {{"presence", {{"near", false}}}}), idle, "nothing_scheduled"},
      {"presence in the sensors stays when the input has none", with(near, {{"presence", {{"near", true}}}}), holds,
       "blank"},
      {"other facts are copied", with(camera, nullptr, {{"facts", {{"live_camera", {{"live", true}}}}}}), holds,
       "blank"},
      {"the player's facts replace the sensors'",
       with(camera, {{"live_camera", {{"live", true}}}}, {{"facts", {{"live_camera", {{"live", false}}}}}}), idle,
       "nothing_scheduled"},
      {"reserved keys of the facts are not copied",
       with({{{"sensor", "session"}, {"op", "is"}}}, nullptr, {{"facts", {{"session", {{"status", "live"}}}}}}), idle,
       "nothing_scheduled"},
      {"the schedule's session counts",
       with({{{"sensor", "session"}, {"op", "is"}}}, {{"session", {{"status", "live"}}}}), holds, "blank"},
  });

  // "now" is the input's, never the facts': the next change of a weekday
  // condition is the venue's next midnight from now.
  Json answer = select_ok(with(Json::array({kAlways}), {{"now", 5}}, {{"facts", {{"now", 7}}}}));
  // The clock stands at minute 600 and the day ends at 1440, so the next midnight is 840 minutes
  // after T. Taking the 5 from the sensors or the 7 from the facts would give a time far from this
  // one.
  EXPECT_EQ(answer["playback"]["rule_change_at"], T + 840 * 60000);
}

// ------------------------------------------------------------ zones

// The screen "s" split into zones "a" and "b" by the cue.
Json zoned(Json zones, Json extra = Json::object()) {
  // The facet picks "split" for the screen, so "a" and "b" are the zones that can be laid out. A
  // "schedule" passed in extra would replace this one whole and lose the facet, which is why tests
  // that need more rules add them afterwards.
  Json m = stage_manifest({{"stage", {{"_id", "s"}, {"arrangements", {{{"id", "split"}, {"zone_ids", {"a", "b"}}}}}}},
                     {"schedule", {{"facets", {{"s", {{"arrangement", "split"}}}}}}},
                     {"zones", std::move(zones)}});
  m.update(extra);
  return m;
}

// A zone manifest whose stage plays `story` from its call sheet.
Json zone(const std::string& id, const std::string& story, Json rect, Json extra = Json::object()) {
  // The programme is valid now and its key is the id plus "-p", so the zone answers "scheduled"
  // when it runs unchanged. A "schedule" in extra replaces the call sheet entirely, and the story
  // is then no longer booked.
  Json z = {{"stage", {{"_id", id}}},
            {"schedule", {{"callSheet", {booking(id, story)}}}},
            {"programs", {programme(id + "-p", story, T - 1, T + 1)}},
            {"rect", std::move(rect)}};
  z.update(extra);
  return z;
}

const Json kRectA = {{"x", 0}, {"w", 100}, {"h", 50}};
const Json kRectB = {{"x", 100}, {"w", 10}, {"h", 10}};

TEST(SelectZones, WithoutArrangementsTheScreenAlone) {
  // All four values leave the stage without a usable arrangement: null, an empty list, a list of
  // items that do not count, and an object where a list belongs.
  for (const char* arrangements : {"null", "[]", R"([{"id": "Bad"}, {"id": "full"}])", R"({"id": "split"})"}) {
    Json m = zoned(Json::array({zone("a", "x", kRectA)}));
    m["stage"]["arrangements"] = J(arrangements);
    Json in = select_input(m, true, {{"zones", {{"a", {{"vars", {{"channel", "c"}}}}}}}});
    Json answer = select_ok(in);
    Json single = in;
    // The zones are removed from both the manifest and the input, and the answer has to stay the
    // same. A zone therefore has no influence on a screen without arrangements, not even through
    // its own vars. The five keys confirm that no arrangement is reported either.
    single["manifest"].erase("zones");
    single.erase("zones");
    EXPECT_EQ(answer, select_ok(single)) << arrangements;
    EXPECT_EQ(answer.size(), 5u) << arrangements;
  }
}

TEST(SelectZones, EachLaidOutZonePlaysItsOwnManifest) {
  // The zones are listed as "b", "a", "z" on purpose, since the answer has to follow the order of
  // the arrangement's "zone_ids" and not that of the manifest. "z" has a playable manifest but no
  // place in the arrangement.
  Json m = zoned({zone("b", "story-b", kRectB), zone("a", "story-a", kRectA), zone("z", "story-z", kRectA)},
                 {{"manifest_version", "v3"}});
  Json answer = select_ok(select_input(m));

  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arrangement", "expired", "manifest_version", "play", "playback",
                                            "reason", "zones"}));
  EXPECT_EQ(answer["manifest_version"], "v3");
  // The screen's own schedule books nothing, so its reason differs from the "scheduled" of its
  // zones: the choices are made separately.
  EXPECT_EQ(answer["reason"], "nothing_scheduled");
  EXPECT_EQ(answer["arrangement"],
            J(R"({"background": null, "by": "cue", "gap": 0, "id": "split", "name": "split", "rule": null,
                  "zones": [{"audio": true, "rect": {"x": 0, "w": 100, "h": 50}, "zone_id": "a"},
                            {"audio": false, "rect": {"x": 100, "w": 10, "h": 10}, "zone_id": "b"}]})"));
  ASSERT_EQ(answer["zones"].size(), 2u) << "z is not in the arrangement";
  for (const char* id : {"a", "b"}) {
    const Json& z = answer["zones"][id];
    // A zone's answer holds only its play row, playback and reason. The version and the expiry are
    // given once, for the screen.
    EXPECT_EQ(z.size(), 3u) << id;
    EXPECT_EQ(z["reason"], "scheduled") << id;
    EXPECT_EQ(z["play"]["key"], std::string(id) + "-p") << id;
    EXPECT_EQ(z["playback"]["source"]["story_id"], std::string("story-") + id) << id;
  }
}

TEST(SelectZones, ZoneManifestsAndRectangles) {
  // Only the first item of a stage plays; an item that does not read is
  // skipped but lends its rectangle to a later one of the same stage.
  Json m = zoned({{{"stage", {{"_id", "a"}}}, {"programs", 5}, {"rect", {{"w", 1}, {"h", 1}}}},
                  zone("a", "first-a", kRectA),
                  zone("a", "second-a", kRectB),
                  zone("b", "first-b", nullptr),
                  zone("b", "second-b", kRectB),
                  {{"stage", {{"_id", "c"}}}}});
  Json answer = select_ok(select_input(m));
  const Json& laid = answer["arrangement"]["zones"];
  ASSERT_EQ(laid.size(), 2u);
  // The first item for "a" does not read, because its "programs" is a number. Its rectangle of 1
  // by 1 is still used, and not the one from the item that plays.
  EXPECT_EQ(laid[0]["rect"], J(R"({"w": 1, "h": 1})"));
  // The null rectangle of the first "b" item stands, and the filled one of the second item does
  // not take its place.
  EXPECT_EQ(laid[1]["rect"], nullptr);
  EXPECT_EQ(laid[0]["audio"], true);
  EXPECT_EQ(answer["zones"]["a"]["playback"]["source"]["story_id"], "first-a");
  EXPECT_EQ(answer["zones"]["b"]["playback"]["source"]["story_id"], "first-b");

  // With arrangements but no zones: the arrangement and an empty zone map.
  answer = select_ok(select_input(zoned(Json::array())));
  EXPECT_EQ(answer["zones"], Json::object());
  EXPECT_EQ(answer["arrangement"]["id"], "split");
  // The arrangement names "a" and "b", but only zones with an item in the manifest are laid out,
  // so the list is empty.
  EXPECT_EQ(answer["arrangement"]["zones"], Json::array());

  // No chosen arrangement: full, and no zone runs.
  Json full = zoned(Json::array({zone("a", "x", kRectA)}));
  full["schedule"].erase("facets");
  // With the facet gone nothing chooses "split", and the stage names no default. The built-in
  // "full" is reported as chosen by "default", and "a" does not run although its manifest is
  // complete.
  answer = select_ok(select_input(full));
  EXPECT_EQ(answer["arrangement"], J(R"({"background": null, "by": "default", "gap": 0, "id": "full",
                                         "name": "Full", "rule": null, "zones": []})"));
  EXPECT_EQ(answer["zones"], Json::object());
}

TEST(SelectZones, ZoneItemsInTheArrayForm) {
  // A zone item reads in either form, and so does its stage; its rectangle is
  // that of the first item naming the stage by an object, even one after it.
  const Json sheet_a = {{"callSheet", {booking("a", "array-a")}}};
  const Json programs_a = Json::array({programme("a-p", "array-a", T - 1, T + 1)});
  // In the array form the members go by position: the stage is third, the schedule fourth and the
  // programmes fifth, and null fills the places before them. The stage itself is an array here,
  // with its id first.
  Json m = zoned({Json::array({nullptr, nullptr, Json::array({"a"}), sheet_a, programs_a}),
                  zone("a", "object-a", kRectA),
                  zone("b", "array-stage-b", kRectB, {{"stage", Json::array({"b"})}}),
                  zone("b", "object-b", nullptr, {{"stage", {{"_id", "b"}}}, {"rect", 7}})});
  Json answer = select_ok(select_input(m));
  const Json& laid = answer["arrangement"]["zones"];
  ASSERT_EQ(laid.size(), 2u);
  EXPECT_EQ(laid[0]["zone_id"], "a");
  // Which item plays and which one gives the rectangle are settled apart. For "a" the array item
  // comes first and plays, while the rectangle comes from the object after it.
  EXPECT_EQ(laid[0]["rect"], kRectA);
  EXPECT_EQ(laid[1]["zone_id"], "b");
  // The first "b" item has a rectangle, but it names its stage by an array, so it is passed over
  // for the second. The 7 shows that a rectangle is handed on as it is, without a check of its
  // shape.
  EXPECT_EQ(laid[1]["rect"], 7);
  EXPECT_EQ(answer["zones"]["a"]["playback"]["source"]["story_id"], "array-a");
  EXPECT_EQ(answer["zones"]["a"]["play"]["key"], "a-p");
  EXPECT_EQ(answer["zones"]["b"]["playback"]["source"]["story_id"], "array-stage-b");

  // An array item too short to hold a stage names none and does not read.
  m = zoned({Json::array({nullptr, nullptr}), zone("a", "object-a", kRectA)});
  answer = select_ok(select_input(m));
  EXPECT_EQ(answer["zones"]["a"]["playback"]["source"]["story_id"], "object-a");
  // "b" is in the arrangement but has no item in this manifest, so only "a" is counted.
  EXPECT_EQ(answer["zones"].size(), 1u);
}

TEST(SelectZones, ZoneInputs) {
  // Zone "a" reports its channel, whether someone is near and whether the camera is live.
  Json a = zone("a", "x", kRectA,
                {{"schedule", {{"conditional",
                                {{{"source", {{"kind", "channel"}, {"channel_id", "from-rule"}}},
                                  {"when", {{{"sensor", "live_camera"}, {"op", "is_live"}}}}},
                                 {{"source", {{"kind", "blank"}}}, {"when", {{{"sensor", "presence"}, {"op", "near"}}}}}}}}}});
  const Json live = {{"live_camera", {{"live", true}}}};
  struct ZoneCase {
    const char* what;
    Json input;  // over the screen's input
    Json channel;
    const char* reason;
  };
  const Json by_rule = {{"by", "rule"}, {"channel_id", "from-rule"}, {"rule", {{"group_id", nullptr}}}};
  // The channel shows which vars and facts the zone got, and the reason whether it saw a presence.
  // The screen's facts reach the zone, but its vars and presence do not: with the screen's "near"
  // true the zone still has nothing scheduled. Facts given for the zone replace the screen's as a
  // whole, so {"x": 1} takes the live camera away, and null does the same. A channel set by the
  // zone's vars is reported as the operator's.
  const ZoneCase cases[] = {
      {"the screen's vars do not reach the zone; its facts do",
       {{"vars", {{"channel", "screen"}}}, {"facts", live}, {"presence", {{"near", true}}}}, by_rule,
       "nothing_scheduled"},
      {"the zone's own vars and presence",
       {{"vars", {{"channel", "screen"}}},
        {"zones", {{"a", {{"vars", {{"channel", "zone"}}}, {"presence", {{"near", true}}}}}}}},
       {{"by", "operator"}, {"channel_id", "zone"}, {"rule", nullptr}}, "blank"},
      {"the zone's own facts replace the screen's",
       {{"facts", live}, {"zones", {{"a", {{"facts", {{"x", 1}}}}}}}}, nullptr, "nothing_scheduled"},
      {"null facts of the zone replace them too", {{"facts", live}, {"zones", {{"a", {{"facts", nullptr}}}}}},
       nullptr, "nothing_scheduled"},
      {"zone entries in a list are no entries",
       {{"facts", live}, {"zones", {{{"a", {{"facts", nullptr}}}}}}}, by_rule, "nothing_scheduled"},
      {"an entry that is no object", {{"facts", live}, {"zones", {{"a", 5}}}}, by_rule, "nothing_scheduled"},
  };
  for (const auto& c : cases) {
    // The input of a case is laid over the screen's input, so its "zones" member addresses the
    // zone by id and the rest belongs to the screen.
    Json answer = select_ok(select_input(zoned(Json::array({a})), true, c.input));
    const Json& z = answer["zones"]["a"];
    EXPECT_EQ(z["playback"]["vars"]["channel"], c.channel) << c.what;
    EXPECT_EQ(z["reason"], c.reason) << c.what;
  }
}

TEST(SelectZones, ZonesShareTheScreensDataNotTheirOwn) {
  const Json one_row = Json::array({Json::object()});
  auto source = [&](const char* ref) {
    return Json{{"sources", {{{"kind", "feed"}, {"ref", ref}, {"rows", one_row}}}}};
  };
  // Each part of this zone would change the answer if it were read where it should not be. The
  // rule on "own" would play blank, the expiry of 1 would mark the answer as expired, and the
  // facet would add an arrangement to the playback. The rule on "screen" can hold only with the
  // screen's data.
  Json a = zone("a", "x", kRectA,
                {{"data", source("own")},
                 {"expires_at", 1},
                 {"schedule", {{"facets", {{"a", {{"arrangement", "split"}}}}},
                               {"conditional", {blank_when(Json::array({records_of("own")})),
                                                {{"source", {{"kind", "channel"}, {"channel_id", "c"}}},
                                                 {"when", {records_of("screen")}}}}}}},
                 {"stage", {{"_id", "a"}, {"arrangements", {{{"id", "split"}, {"zone_ids", {"q"}}}}}}}});
  Json answer = select_ok(select_input(zoned(Json::array({a}), {{"data", source("screen")}})));
  const Json& z = answer["zones"]["a"];
  EXPECT_EQ(z["reason"], "nothing_scheduled") << "the zone's own data are not read";
  EXPECT_EQ(z["playback"]["vars"]["channel"]["channel_id"], "c") << "the screen's data are";
  EXPECT_FALSE(z["playback"].contains("facets")) << "a zone has no arrangements of its own";
  EXPECT_EQ(answer["expired"], false);
}

TEST(SelectZones, EveryChoiceSeesTheSameCollections) {
  // The screen and each zone need the flight feed; each must see all of it.
  const Json rows = Json::array({Json::object(), Json::object()});
  const Json count_two = {{"sensor", "records"}, {"op", "count_at_least"},
                          {"value", {{"collection_id", "flights"}, {"count", 2}}}};
  const Json channel_rule = {{"source", {{"kind", "channel"}, {"channel_id", "c"}}}, {"when", {count_two}}};
  auto zone_with_rule = [&](const char* id) {
    return zone(id, "x", kRectA, {{"schedule", {{"conditional", {channel_rule}}}}});
  };
  Json m = zoned({zone_with_rule("a"), zone_with_rule("b")});
  // The screen gets a blank rule and the zones a channel rule, all on the same condition, so each
  // choice shows separately whether it counted two rows. A choice that saw fewer would lose its
  // blank row or its channel.
  m["schedule"]["conditional"] = Json::array({blank_when(Json::array({count_two}))});
  // The copy is taken after the screen's rule is in place, so the two manifests differ only in
  // where the rows come from.
  Json from_data = m;
  from_data["data"] = {{"sources", {{{"kind", "records"}, {"ref", "flights"}, {"rows", rows}}}}};
  // The rows arrive once as the player's collections and once from a data source, since both ways
  // have to serve the screen and both zones.
  for (const Json& in : {select_input(m, true, {{"collections", {{"flights", rows}}}}), select_input(from_data)}) {
    Json answer = select_ok(in);
    EXPECT_EQ(answer["reason"], "blank");
    for (const char* id : {"a", "b"})
      EXPECT_EQ(answer["zones"][id]["playback"]["vars"]["channel"]["channel_id"], "c") << id;
  }
}

TEST(SelectZones, RefusalsOfTheInput) {
  struct Refusal {
    Json input;
    const char* error;
  };
  const Json clock = {{"date", "2024-05-01"}, {"day", 3}, {"min", 600}};
  // Where an input has several errors, one is reported: the clock before the manifest, and "now"
  // before "online". A null stage or schedule is refused as a wrong type. Leaving the schedule out
  // is allowed, as the second case gets past its manifest and is stopped only by the missing
  // "now".
  const Refusal cases[] = {
      {{{"clock", 1}, {"manifest", 2}}, "invalid type: integer `1`, expected struct VenueClock"},
      {{{"clock", clock}, {"manifest", stage_manifest()}}, "missing field `now`"},
      {{{"clock", clock}, {"manifest", stage_manifest()}, {"now", 1}}, "missing field `online`"},
      {{{"clock", clock}, {"manifest", {{"stage", nullptr}}}, {"now", 1}, {"online", true}},
       "invalid type: null, expected struct Stage"},
      {{{"clock", clock}, {"manifest", {{"schedule", nullptr}, {"stage", {{"_id", "s"}}}}}, {"now", 1}, {"online", true}},
       "invalid type: null, expected struct Schedule"},
      {{{"clock", clock}, {"manifest", {{"stage", {{"_id", "s"}}}}}, {"now", "1"}, {"online", true}},
       "invalid type: string \"1\", expected a number"},
  };
  for (const auto& c : cases) {
    auto r = call_op("manifest.select", c.input);
    ASSERT_FALSE(r) << c.input.dump();
    EXPECT_EQ(r.error(), std::string("manifest.select: invalid input: ") + c.error) << c.input.dump();
  }
}

}  // namespace
}  // namespace core_wasm
