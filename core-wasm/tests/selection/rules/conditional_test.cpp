// The conditional schedule: which rule wins each category, since when the
// playback rule holds, when the rules may change next, and the bounds that
// keep a hostile manifest from hanging or crashing the player.
#include <gtest/gtest.h>

#include "core_wasm/base/json.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_conditions.hpp"

namespace core_wasm::rules {
namespace {

// 2024-05-01T10:00:00Z, the start of a minute.
constexpr double kNow = 1714557600000.0;
constexpr double kMinute = 60000;
constexpr double kDay = 86400000;

// The minute of the day is a separate input from the facts' "now": nothing here derives one from
// the other. Minute 600 is 10:00, which agrees with kNow for a venue on UTC; tests that pass
// another minute move only the venue clock and leave kNow where it is.
resolve::VenueClock clock_at(std::int64_t min, std::int64_t day = 3) { return {"2024-05-01", day, min}; }

// Index of the winning rule in `rules`, or -1.
int index_of(const Json& rules, const Json* winner) {
  if (winner == nullptr) return -1;
  // Compares addresses, not values. The winners point into the list that was evaluated, so two
  // rules with equal content are still told apart, and the list must be the same object that was
  // given to run().
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (&rules[i] == winner) return static_cast<int>(i);
  // Recorded as a failure of its own, and -2 equals no expected index or the "no winner" value -1,
  // so the caller's comparison fails as well.
  ADD_FAILURE() << "the winner is not one of the rules";
  return -2;
}

// The match points into `rules`, so callers keep the list in a named variable for as long as they
// read the result. The facts may be a temporary, since the tests read nothing that points into
// them after the call. A `rules` value that is not an array makes get_ref throw.
ConditionalMatch run(const Json& rules, const Json& facts_value, const resolve::VenueClock& clock,
                     EvalLimits limits = {}) {
  return facts(rules.get_ref<const Json::array_t&>(), clock, &facts_value, limits);
}

// Conditions whose answer does not depend on the time of day. The first excludes no weekday
// because it has no value list, so it holds; the second asks for a presence that the facts used
// with it do not contain, so it does not.
const char* kAlways = R"({"sensor": "weekday", "op": "not_in"})";
const char* kNever = R"({"sensor": "presence", "op": "near"})";

// Builds the text of one rule. `source` is pasted as raw JSON, so a case can pass something that
// is not an object, such as the plain string "story". `when` is a comma-separated run of
// conditions without the brackets, and `extra` is further members without a leading comma.
std::string rule(const char* source, const std::string& when, const std::string& extra = "") {
  return std::string(R"({"source": )") + source + R"(, "when": [)" + when + "]" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// One rule list with the index expected to win in each of the six categories, where -1 stands for
// no winner. A single list can fill several categories at once, because they are decided
// independently.
struct WinnerCase {
  const char* what;
  std::string rules;  // a JSON list
  const char* facts;  // "now" is set to kNow unless the facts say otherwise
  int playback, channel, theme, arrangement, layout, booth;
};

TEST(Conditional, Winners) {
  const char* story = R"({"kind": "story", "story_id": "s1"})";
  const std::string always = kAlways;
  const std::string never = kNever;
  // Some rows hang on one detail. "ANY" in capitals is not the any mode, so a list with one
  // failing condition fails and rule 1 wins. A layout whose id is null takes the layout category,
  // while a missing or empty id takes none. A camera key that is present with the wrong type, here
  // 5, blocks the fallback to the nested facts; only an absent key reaches them. The record r2 is
  // a list, not an object, and its field k counts as empty.
  const WinnerCase cases[] = {
      {"the first holding rule of a category wins",
       "[" + rule(story, never) + "," + rule(story, always) + "," + rule(R"({"kind": "blank"})", always) + "]",
       "{}", 1, -1, -1, -1, -1, -1},
      {"false disables; 0 and null do not",
       "[" + rule(story, always, R"("enabled": false)") + "," + rule(story, always, R"("enabled": 0)") + "," +
           rule(story, always, R"("enabled": null)") + "]",
       "{}", 1, -1, -1, -1, -1, -1},
      {"each category has its own winner",
       "[" + rule(R"({"kind": "channel", "channel_id": "c"})", always) + "," +
           rule(R"({"kind": "theme", "theme_id": "t"})", always) + "," +
           rule(R"({"kind": "arrangement", "arrangement_id": "a"})", always) + "," +
           rule(R"({"kind": "layout", "layout_id": null})", always) + "," +
           rule(R"({"kind": "booth", "mode": "photobooth"})", always) + "," +
           rule(R"({"kind": "session", "session_id": "x"})", always) + "]",
       "{}", 5, 0, 1, 2, 3, 4},
      {"sources without a category are ignored",
       "[" + rule(R"({"kind": "story", "story_id": ""})", always) + "," +
           rule(R"({"kind": "session"})", always) + "," + rule(R"({"kind": "layout"})", always) + "," +
           rule(R"({"kind": "layout", "layout_id": ""})", always) + "," +
           rule(R"({"kind": "booth", "mode": "kiosk"})", always) + "," +
           rule(R"({"kind": "channel", "channel_id": 5})", always) + "," + rule(R"("story")", always) + "," +
           rule(R"({"kind": "Story", "story_id": "s"})", always) + "]",
       "{}", -1, -1, -1, -1, -1, -1},
      {"a blank source plays without an id", "[" + rule(R"({"kind": "blank"})", always) + "]", "{}", 0, -1, -1,
       -1, -1, -1},
      {"match any is exact",
       "[" + rule(story, always + "," + never, R"("match": "ANY")") + "," +
           rule(story, never + "," + always, R"("match": "any")") + "]",
       "{}", 1, -1, -1, -1, -1, -1},
      {"when that is not a list never holds",
       R"([{"source": {"kind": "blank"}, "when": {}}, {"source": {"kind": "blank"}}, 5, {}, null])", "{}", -1,
       -1, -1, -1, -1, -1},
      {"the camera falls back to the nested facts",
       "[" + rule(R"({"kind": "blank"})", R"({"sensor": "live_camera", "op": "is_live"})") + "]",
       R"({"facts": {"live_camera": {"live": true}}})", 0, -1, -1, -1, -1, -1},
      {"a camera key of another kind does not fall back",
       "[" + rule(R"({"kind": "blank"})", R"({"sensor": "live_camera", "op": "is_live"})") + "]",
       R"({"live_camera": 5, "facts": {"live_camera": {"live": true}}})", -1, -1, -1, -1, -1, -1},
      {"media folders fall back too",
       "[" + rule(R"({"kind": "blank"})", R"({"sensor": "media_folder", "op": "is_empty", "value": {"folder_id": "f"}})") +
           "]",
       R"({"facts": {"media_folders": {"f": {"count": 2}}}})", -1, -1, -1, -1, -1, -1},
      {"the rule's record comes from the records",
       "[" + rule(story, R"({"sensor": "field", "op": "is", "value": {"field": "k", "value": "v"}})",
                  R"("record_ref": "r1")") + "," +
           rule(R"({"kind": "channel", "channel_id": "c"})",
                R"({"sensor": "field", "op": "empty", "value": {"field": "k"}})", R"("record_ref": "r2")") + "]",
       R"({"records": {"r1": {"k": "v"}, "r2": ["not an object"]}})", 0, 1, -1, -1, -1, -1},
      {"no facts object: nothing", "[" + rule(story, always) + "]", "5", -1, -1, -1, -1, -1, -1},
      {"a text now: nothing", "[" + rule(story, always) + "]", R"({"now": "1714557600000"})", -1, -1, -1, -1, -1, -1},
      {"no now: nothing", "[" + rule(story, always) + "]", R"({"now": null})", -1, -1, -1, -1, -1, -1},
  };
  // The lists in the table are written as text and parsed here, so `rules` lives through all the
  // comparisons of addresses below.
  for (const auto& c : cases) {
    Json rules = Json::parse(c.rules);
    Json f = Json::parse(c.facts);
    // Added only when the key is absent, so the rows that set "now" to null or to a text keep it,
    // and facts that are not an object, such as 5, reach the evaluation unchanged.
    if (f.is_object() && !f.contains("now")) f["now"] = kNow;
    auto m = run(rules, f, clock_at(600));
    EXPECT_EQ(index_of(rules, m.playback), c.playback) << c.what;
    EXPECT_EQ(index_of(rules, m.channel), c.channel) << c.what;
    EXPECT_EQ(index_of(rules, m.theme), c.theme) << c.what;
    EXPECT_EQ(index_of(rules, m.arrangement), c.arrangement) << c.what;
    EXPECT_EQ(index_of(rules, m.layout), c.layout) << c.what;
    EXPECT_EQ(index_of(rules, m.booth), c.booth) << c.what;
    // Ignored sources and unusable facts are ordinary answers: they must not be reported as an
    // evaluation that was cut short.
    EXPECT_FALSE(m.limited) << c.what;
  }
  // Facts without "now" give nothing, even with holding rules.
  Json holding = Json::parse("[" + rule(story, always) + "]");
  auto without_now = run(holding, Json::object(), clock_at(600));
  EXPECT_FALSE(without_now.playback || without_now.since || without_now.next_change_at);
  // The same rule with a numeric "now" wins, which shows that the missing time alone caused the
  // empty result above.
  EXPECT_TRUE(run(holding, Json{{"now", kNow}}, clock_at(600)).playback);
  // An empty rule list gives nothing.
  Json none = Json::array();
  auto m = run(none, Json{{"now", kNow}}, clock_at(600));
  EXPECT_FALSE(m.playback || m.since || m.next_change_at);
}

// `since` is empty when the playback rule holds but none of its holding conditions can say from
// when.
struct SinceCase {
  const char* what;
  std::string rules;
  Json facts;
  std::optional<double> since;
};

TEST(Conditional, HeldSince) {
  const char* blank = R"({"kind": "blank"})";
  const std::string near = R"({"sensor": "presence", "op": "near", "value": {}})";
  const std::string live = R"({"sensor": "live_camera", "op": "is_live"})";
  // The two times differ, 1000 and 5000, so a row that expects 5000 fails if the earlier time, or
  // the first one listed, is taken in place of the latest.
  const Json presence = {{"near", true}, {"since", 1000}};
  const Json camera = {{"live", true}, {"since", 5000}, {"with_sound", true}};
  // Seen from 10:00 with a window of 30 minutes, only 09:50 counts: 09:20 is 40 minutes back and
  // 10:05 is still ahead. The expected time is therefore kNow - 600000.
  const Json flights = Json::parse(R"({"c": [
      {"values": {"at": "2024-05-01T09:50:00Z"}},
      {"values": {"at": "2024-05-01T09:20:00Z"}},
      {"values": {"at": "2024-05-01T10:05:00Z"}}]})");
  // A media folder condition holds without a break while each item arrives before the window of
  // the one before it has run out. With 10 minutes, 600000 ms, items 60000 and 650000 ms old are
  // 590000 apart, so the hold dates from the older; with 5 minutes the gap is too wide and it
  // dates from the newer. In the chained row the ages 100000, 400000 and 1000000 link up, the last
  // gap being exactly 600000, while 1900000 is 900000 further back and the future item is left
  // out.
  const SinceCase cases[] = {
      {"presence gives its since", "[" + rule(blank, near) + "]", {{"presence", presence}}, 1000},
      {"the latest holding time wins", "[" + rule(blank, near + "," + live) + "]",
       {{"presence", presence}, {"live_camera", camera}}, 5000},
      {"with sound gives the camera's since",
       "[" + rule(blank, R"({"sensor": "live_camera", "op": "with_sound"})") + "]", {{"live_camera", camera}}, 5000},
      {"near_for gives the presence since",
       "[" + rule(blank, R"({"sensor": "presence", "op": "near_for", "value": {"seconds": 1}})") + "]",
       {{"presence", presence}}, 1000},
      {"a clock rule holds without a time",
       "[" + rule(blank, R"({"sensor": "clock", "value": {"from": "09:00", "to": "11:00"}})") + "]", Json::object(),
       std::nullopt},
      {"a condition that does not hold gives no time (any)", "[" + rule(blank, near + "," + live, R"("match": "any")") + "]",
       {{"live_camera", camera}}, 5000},
      {"a since that is not a number gives no time", "[" + rule(blank, near) + "]",
       {{"presence", {{"near", true}, {"since", "1000"}}}}, std::nullopt},
      {"groups give the times of their members",
       "[" + rule(blank, R"({"all": "any", "when": [)" + near + "," + live + "]}") + "]",
       {{"presence", presence}, {"live_camera", camera}}, 5000},
      {"records: the latest record in the past window",
       "[" + rule(blank, R"({"sensor": "records", "op": "any_within_past", "value": {"collection_id": "c", "minutes": 30}})") + "]",
       {{"collections", flights}}, kNow - 600000},
      {"the first holding playback rule gives the time", "[" + rule(blank, near) + "," + rule(blank, live) + "]",
       {{"presence", presence}, {"live_camera", camera}}, 1000},
      {"media folder: the run reaching into the window",
       "[" + rule(blank, R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10}})") + "]",
       {{"media_folders", {{"f", {{"recent", {kNow - 60000, kNow - 650000}}}}}}}, kNow - 650000},
      {"media folder: a shorter window breaks the run",
       "[" + rule(blank, R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 5}})") + "]",
       {{"media_folders", {{"f", {{"recent", {kNow - 60000, kNow - 650000}}}}}}}, kNow - 60000},
      {"media folder: a count above one gives no time",
       "[" + rule(blank, R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10, "count": 1}}, {"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 11, "count": 2}})") + "]",
       {{"media_folders", {{"f", {{"recent", {kNow - 60000, kNow - 650000}}}}}}}, kNow - 650000},
      {"media folder: chained items and future ones",
       "[" + rule(blank, R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10}})") + "]",
       {{"media_folders",
         {{"f", {{"recent", {kNow + 5000, kNow - 1000000, kNow - 400000, kNow - 1900000, kNow - 100000}}}}}}},
       kNow - 1000000},
  };
  for (const auto& c : cases) {
    Json rules = Json::parse(c.rules);
    Json f = c.facts;
    f["now"] = kNow;
    auto m = run(rules, f, clock_at(600));
    // Checked first and fatally: a rule that does not hold has no time either, so rows expecting
    // an empty `since` would otherwise pass for the wrong reason.
    ASSERT_TRUE(m.playback) << c.what;
    EXPECT_EQ(m.since, c.since) << c.what;
  }
  // Only a count of one gives a time.
  Json rules = Json::parse("[" + rule(blank, R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 11, "count": 2}})") + "]");
  // Eleven minutes are 660000 ms, enough to cover the item 650000 ms old. Both items count, so the
  // condition holds with a count of two and only the time is missing.
  Json f = {{"now", kNow}, {"media_folders", {{"f", {{"recent", {kNow - 60000, kNow - 650000}}}}}}};
  auto m = run(rules, f, clock_at(600));
  ASSERT_TRUE(m.playback);
  EXPECT_FALSE(m.since);
}

// One condition, evaluated directly and not through a rule list, with the instant of its next
// possible change. `at` is empty when time alone gives no later change. Facts left as {} are null
// JSON and are turned into an object by the loop below.
struct ChangeCase {
  const char* what;
  const char* condition;
  Json facts;  // "now" is kNow + 30000 unless set
  std::int64_t min;
  std::optional<double> at;
};

TEST(Conditional, NextChangeInstants) {
  // Half a minute into the minute, so that instants counted from the start of the minute differ
  // from instants counted from "now". At minute 1439 midnight is m + 60000, which is only 30
  // seconds away.
  const double now = kNow + 30000;
  const double m = kNow;  // start of the current minute
  // Clock bounds wrap to the next day: at minute 600 a bound of 09:00, minute 540, is 540 - 600 +
  // 1440 = 1380 minutes ahead, and a bound equal to the current minute is a whole day on. For the
  // daypart from 1320 to 360 seen at 1320, the end is 480 minutes away and the start 1440. Record
  // and media windows include their last millisecond, hence the + 1. Rows without a value show the
  // defaults: 20 seconds for session live_for, 5 minutes for starts_within and 5 seconds for
  // near_for.
  const ChangeCase cases[] = {
      {"date: the next venue midnight", R"({"sensor": "date", "op": "on"})", {}, 1439, m + kMinute},
      {"weekday: the next venue midnight", R"({"sensor": "weekday"})", {}, 600, m + 840 * kMinute},
      {"clock after its minute: a day on", R"({"sensor": "clock", "op": "after", "value": {"time": "09:30"}})", {},
       570, m + kDay},
      {"clock a minute before", R"({"sensor": "clock", "op": "after", "value": {"time": "09:30"}})", {}, 569,
       m + kMinute},
      {"clock before earlier in the day: tomorrow",
       R"({"sensor": "clock", "op": "before", "value": {"time": "09:00"}})", {}, 600, m + 1380 * kMinute},
      {"clock range: the nearer bound", R"({"sensor": "clock", "value": {"from": "22:00", "to": "10:30"}})", {},
       600, m + 30 * kMinute},
      {"clock range with one readable bound", R"({"sensor": "clock", "op": "not_between", "value": {"from": "x", "to": "10:30"}})",
       {}, 600, m + 30 * kMinute},
      {"clock without a readable time", R"({"sensor": "clock", "op": "after", "value": {"time": 570}})", {}, 600,
       std::nullopt},
      {"daypart: the end comes first",
       R"({"sensor": "daypart", "value": {"daypart_ids": ["night"]}})",
       {{"dayparts", {{{"_id", "night"}, {"start_min", 1320}, {"end_min", 360}}}}}, 1320, m + 480 * kMinute},
      {"daypart without an end: a day on for it",
       R"({"sensor": "daypart", "value": {"daypart_ids": ["d"]}})",
       {{"dayparts", {{{"_id", "d"}, {"start_min", 1000}}}}}, 1320, m + 1120 * kMinute},
      {"daypart: the nearest over several",
       R"({"sensor": "daypart", "value": {"daypart_ids": ["a", "b"]}})",
       {{"dayparts", {{{"_id", "a"}, {"start_min", 700}, {"end_min", 800}}, {{"_id", "b"}, {"start_min", 650}, {"end_min", 660}}}}},
       600, m + 50 * kMinute},
      {"daypart without a matching id", R"({"sensor": "daypart", "value": {"daypart_ids": ["zzz"]}})",
       {{"dayparts", {{{"_id", "a"}, {"start_min", 700}, {"end_min", 800}}}}}, 600, std::nullopt},
      {"moment: the next of x - w, x, x + w",
       R"({"sensor": "moment", "op": "after", "value": {"field": "at", "minutes": 10}})", {}, 600,
       kNow + 5 * kMinute},
      {"session live_for", R"({"sensor": "session", "op": "live_for", "value": {}})",
       {{"now", 2000}, {"session", {{"went_live_at", 1000}}}}, 600, 21000},
      {"session live_for already passed", R"({"sensor": "session", "op": "live_for", "value": {"seconds": 0.5}})",
       {{"now", 2000}, {"session", {{"went_live_at", 1000}}}}, 600, std::nullopt},
      {"session starts_within: the window opens",
       R"({"sensor": "session", "op": "starts_within"})",
       {{"session", {{"starts_at", kNow + 10 * kMinute}}}}, 600, kNow + 5 * kMinute},
      {"session starts_within: the start",
       R"({"sensor": "session", "op": "starts_within", "value": {"minutes": 20}})",
       {{"session", {{"starts_at", kNow + 10 * kMinute}}}}, 600, kNow + 10 * kMinute},
      {"session overruns", R"({"sensor": "session", "op": "overruns"})",
       {{"session", {{"ends_at", kNow + kMinute}}}}, 600, kNow + kMinute},
      {"session is: no instant", R"({"sensor": "session", "op": "is"})",
       {{"session", {{"ends_at", kNow + kMinute}}}}, 600, std::nullopt},
      {"presence near_for", R"({"sensor": "presence", "op": "near_for"})",
       {{"presence", {{"near", true}, {"since", kNow + 29000}}}}, 600, kNow + 34000},
      {"presence near_for while away", R"({"sensor": "presence", "op": "near_for"})",
       {{"presence", {{"near", false}, {"since", kNow}}}}, 600, std::nullopt},
      {"camera live_for_at_least", R"({"sensor": "live_camera", "op": "live_for_at_least", "value": {"minutes": 2}})",
       {{"live_camera", {{"live", true}, {"since", kNow}}}}, 600, kNow + 2 * kMinute},
      {"camera without since", R"({"sensor": "live_camera", "op": "live_for_at_least"})",
       {{"live_camera", {{"live", true}}}}, 600, std::nullopt},
      {"records any_within: t + 1 once t - w has passed",
       R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "c", "minutes": 15}})",
       {{"collections", {{"c", {{{"values", {{"at", "2024-05-01T10:01:00Z"}}}}}}}}}, 600, kNow + kMinute + 1},
      {"records any_within: t - w ahead",
       R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "c", "minutes": 15}})",
       {{"collections", {{"c", {{{"values", {{"at", "2024-05-01T11:00:00Z"}}}}}}}}}, 600, kNow + 45 * kMinute},
      {"records any_within_past: t + w + 1",
       R"({"sensor": "records", "op": "any_within_past", "value": {"collection_id": "c", "minutes": 15}})",
       {{"collections", {{"c", {{{"values", {{"at", "2024-05-01T09:55:00Z"}}}}}}}}}, 600, kNow + 10 * kMinute + 1},
      {"records in a collection that is not there",
       R"({"sensor": "records", "op": "any_within", "value": {"collection_id": "x"}})", {}, 600, std::nullopt},
      {"records any_is: no instant",
       R"({"sensor": "records", "op": "any_is", "value": {"collection_id": "c"}})",
       {{"collections", {{"c", {{{"values", {{"at", "2024-05-01T11:00:00Z"}}}}}}}}}, 600, std::nullopt},
      {"media folder new_within: t + w + 1",
       R"({"sensor": "media_folder", "op": "new_within", "value": {"folder_id": "f", "minutes": 10}})",
       {{"media_folders", {{"f", {{"recent", {now - 60000, now - 650000}}}}}}}, 600, now - 60000 + 600000 + 1},
      {"trait: the leaves of its definition",
       R"({"sensor": "trait", "value": {"trait": "evening"}})",
       {{"traits", {{"evening", {{"when", Json::parse(R"([{"all": "any", "when": [
            {"sensor": "clock", "op": "after", "value": {"time": "18:00"}},
            {"sensor": "trait", "value": {"trait": "evening"}}]}])")}}}}}},
       600, m + 480 * kMinute},
      {"trait without a definition", R"({"sensor": "trait", "value": {"trait": "x"}})", {}, 600, std::nullopt},
      {"field: never", R"({"sensor": "field", "op": "is"})", {}, 600, std::nullopt},
      {"no sensor", R"({"op": "is"})", {}, 600, std::nullopt},
      {"empty object", R"({})", {}, 600, std::nullopt},
  };
  // The evening trait names itself inside its own definition. The scan must come to an end there
  // and still report the clock leaf: 18:00 is minute 1080, 480 minutes after 10:00.
  for (const auto& c : cases) {
    Json f = c.facts.is_object() ? c.facts : Json::object();
    // The session live_for rows bring a small "now" of 2000 so their sums can be read directly:
    // live since 1000 plus the default 20 seconds gives 21000, while 1000 plus half a second is
    // 1500 and already past.
    if (!f.contains("now")) f["now"] = now;
    const auto clock = clock_at(c.min);
    auto view = facts_view(&f, clock);
    ASSERT_TRUE(view) << c.what;
    Json record = {{"at", "2024-05-01T10:05:00Z"}};
    // The view holds only a pointer, so the record has to outlive the call below. The moment row
    // reads it: 10:05 with a width of 10 minutes gives 09:55, 10:05 and 10:15, and the first one
    // after 10:00:30 is 10:05.
    view->record = &record;
    EXPECT_EQ(next_change(Json::parse(c.condition), *view), c.at) << c.what;
  }
}

// Here the instants of single conditions are combined: the result is the earliest one strictly
// after now, taken over the enabled rules that have a category, whether or not they hold at the
// moment.
TEST(Conditional, NextChangeAtOverRules) {
  // At minute 600 this can change at midnight, 840 minutes ahead, and the next one at 10:30, 30
  // minutes ahead. The distance between them shows which rules were counted: a disabled 10:30 rule
  // must leave the answer at 840.
  const std::string date = R"({"sensor": "date", "op": "on", "value": {"date": "2024-05-01"}})";
  const std::string soon = R"({"sensor": "clock", "op": "after", "value": {"time": "10:30"}})";
  const std::string gone = R"({"sensor": "session", "op": "overruns"})";
  struct Case {
    const char* what;
    std::string rules;
    std::optional<double> at;
  };
  const Case cases[] = {
      {"a later rule of a filled category still counts",
       "[" + rule(R"({"kind": "blank"})", kAlways) + "," + rule(R"({"kind": "blank"})", date) + "]",
       kNow + 840 * kMinute},
      {"the earliest over all rules",
       "[" + rule(R"({"kind": "blank"})", date) + "," + rule(R"({"kind": "theme", "theme_id": "t"})", soon) + "]",
       kNow + 30 * kMinute},
      {"groups are looked into",
       "[" + rule(R"({"kind": "blank"})", R"({"all": "all", "when": [)" + soon + "]}") + "]", kNow + 30 * kMinute},
      {"disabled rules add nothing",
       "[" + rule(R"({"kind": "blank"})", soon, R"("enabled": false)") + "," + rule(R"({"kind": "blank"})", date) + "]",
       kNow + 840 * kMinute},
      {"rules without a category add nothing",
       "[" + rule(R"({"kind": "story", "story_id": ""})", soon) + "]", std::nullopt},
      {"instants not after now are dropped", "[" + rule(R"({"kind": "blank"})", gone) + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    Json rules = Json::parse(c.rules);
    // The session ends exactly at now, so the overrun instant equals now and is dropped. An
    // instant that is not later would ask for a new evaluation at once.
    Json f = {{"now", kNow}, {"session", {{"ends_at", kNow}}}};
    EXPECT_EQ(run(rules, f, clock_at(600)).next_change_at, c.at) << c.what;
  }
}

// Rules reading the same records many times: the evaluation remembers the
// records that pass a condition and the instants of record times; what it
// answers must be what each condition answers on its own.
TEST(Conditional, RememberedRecordsAnswerAsEachConditionAlone) {
  // The remainders vary status, gate and times independently: 8 of the 24 rows are closed, each of
  // the gates B0 to B3 has 6 rows, and the "due" times run from 10:10 to 10:33. Because 10 + i
  // keeps two digits, each generated text is a valid time.
  Json flights = Json::array();
  for (int i = 0; i < 24; ++i)
    flights.push_back({{"values", {{"status", i % 3 ? "Open" : "closed"},
                                   {"gate", "B" + std::to_string(i % 4)},
                                   {"at", "2024-05-01T1" + std::to_string(i % 10) + ":0" + std::to_string(i % 6) + ":00Z"},
                                   {"due", "2024-05-01T10:" + std::to_string(10 + i) + ":00Z"}}}});
  // The records differ only in the gate, the value a "{gate}" placeholder takes from the rule's
  // record.
  const Json records = {{"r", {{"gate", "B2"}}}, {"q", {{"gate", "B1"}}}};
  const Json f = {{"now", kNow}, {"collections", {{"flights", flights}}}, {"records", records}};
  Json rules = Json::array();
  const char* ops[] = {"any_within", "any_within_past", "any_is", "none_is", "count_at_least"};
  // Each step yields one condition and three rules. The operator changes with i % 5, the status
  // filter with i % 2, the gate filter with i % 3 and the time field with i % 4, so the features
  // meet in different mixtures. The window grows from 10 to 143 minutes.
  for (int i = 0; i < 20; ++i) {
    Json value = {{"collection_id", "flights"}, {"minutes", 10 + 7 * i}, {"count", 1 + i % 5}};
    if (i % 2) value["where"] = {{"status", "open"}};
    // On even steps there is no "where" yet; indexing the missing member creates it as an object,
    // so the gate filter also occurs on its own.
    if (i % 3 == 0) value["where"]["gate"] = "{gate}";
    if (i % 4 == 1) value["time_field"] = "due";
    Json condition = {{"sensor", "records"}, {"op", ops[i % 5]}, {"value", value}};
    Json r = {{"source", {{"kind", "story"}, {"story_id", "s" + std::to_string(i)}}},
              {"when", Json::array({condition})}, {"record_ref", "r"}};
    // The same filter in later rules, once for another record (whose gate
    // fills the placeholder differently), so remembered answers are read again.
    rules.push_back(r);
    // push_back stores a copy, so changing the reference here leaves the rule already in the list
    // alone. The order is r, q, r: the third rule asks the first one's question again after
    // another record has been used in between.
    r["record_ref"] = "q";
    rules.push_back(r);
    r["record_ref"] = "r";
    rules.push_back(r);
  }
  const resolve::VenueClock clock = clock_at(600);
  auto m = run(rules, f, clock);
  // A cut evaluation may miss answers, so the comparison below means something only when the whole
  // list was evaluated.
  ASSERT_FALSE(m.limited);

  // The expected answers are worked out without facts(): each rule's condition is put to
  // matches_list and next_change directly, with the view pointed at that rule's record first.
  auto view = facts_view(&f, clock);
  ASSERT_TRUE(view);
  const Json* first = nullptr;
  std::optional<double> earliest;
  for (const auto& r : rules) {
    view->record = &records[r["record_ref"].get<std::string>()];
    const auto when = r["when"].get_ref<const Json::array_t&>();
    // All the sources are stories and compete for playback, so the first holding rule in list
    // order is the expected winner. `r` refers to the element inside `rules`, which keeps its
    // address comparable with m.playback.
    if (first == nullptr && matches_list(when, false, *view)) first = &r;
    // Taken from each rule, holding or not, because a rule that fails now may start to hold at
    // that instant. Only instants strictly after now count.
    if (auto t = next_change(when[0], *view); t && *t > kNow && (!earliest || *t < *earliest)) earliest = t;
  }
  EXPECT_EQ(m.playback, first);
  EXPECT_EQ(m.next_change_at, earliest);
  // Two empty answers would also compare equal, so the data has to produce a winner and an instant
  // for the checks above to prove anything.
  EXPECT_TRUE(first != nullptr && earliest.has_value()) << "the case must exercise both answers";

  // A filter with a placeholder is another filter for another record: only
  // flights at gate B2 exist, so the first rule (gate B1) fails and the second holds.
  const Json gate = {{"sensor", "records"}, {"op", "any_is"},
                     {"value", {{"collection_id", "flights"}, {"where", {{"gate", "{gate}"}}}}}};
  // The rule for q comes first and finds no flight at gate B1. If that negative answer were
  // remembered without the record's gate, the rule for r would repeat it and nothing would win.
  Json by_gate = Json::array();
  for (const char* ref : {"q", "r"})
    by_gate.push_back({{"source", {{"kind", "blank"}}}, {"when", Json::array({gate})}, {"record_ref", ref}});
  Json only_b2 = f;
  for (auto& row : only_b2["collections"]["flights"]) row["values"]["gate"] = "B2";
  EXPECT_EQ(run(by_gate, only_b2, clock).playback, &by_gate[1]);
}

// ---------------------------------------------------------------- hostile manifests

// {"all": "all", "when": [ ... depth groups ... [leaf] ]}
Json nested_groups(std::size_t depth, Json leaf) {
  Json inner = std::move(leaf);
  // Builds from the leaf outwards in a loop, moving the finished part into its new parent. Copying
  // it at each level would cost time growing with the square of the depth. A depth of 0 returns
  // the leaf itself.
  for (std::size_t i = 0; i < depth; ++i) {
    Json group = Json::object();
    group["all"] = "all";
    group["when"] = Json::array();
    group["when"].push_back(std::move(inner));
    inner = std::move(group);
  }
  return inner;
}

// A blank source needs no id, so the single condition alone decides whether the rule takes
// playback. The condition is moved in, which matters for the deeply nested ones.
Json playback_rule(Json condition) {
  Json r = Json::object();
  r["source"] = {{"kind", "blank"}};
  r["when"] = Json::array();
  r["when"].push_back(std::move(condition));
  return r;
}

TEST(Conditional, NestingWithinTheBoundHolds) {
  Json rules = Json::array();
  // Sixty groups are evaluated in full under the default limits, while the next test expects a
  // hundred to be cut. The default depth bound has to stay between the two.
  rules.push_back(playback_rule(nested_groups(60, Json::parse(kAlways))));
  auto m = run(rules, Json{{"now", kNow}}, clock_at(600));
  EXPECT_TRUE(m.playback);
  EXPECT_FALSE(m.limited);
}

TEST(Conditional, DeepNestingDoesNotHold) {
  // A saved manifest is read again as text: the parser refuses nesting that
  // would exhaust the stack, so what reaches the rules is at most that deep.
  auto text_of = [](std::size_t depth) {
    std::string text = R"({"stageId": "s", "clock": ["2024-05-01", 3, 600], "sensors": {"now": 1}, "conditional": [)";
    text += R"({"source": {"kind": "blank"}, "when": [)";
    // Each group adds two levels to the text, an object and its list. With 55 groups that makes
    // 110, plus 5 for the manifest, the rule list, the rule, its "when" and the leaf: 115 levels
    // in all.
    for (std::size_t i = 0; i < depth; ++i) text += R"({"all": "all", "when": [)";
    text += R"({"sensor": "weekday", "op": "not_in"})";
    for (std::size_t i = 0; i < depth; ++i) text += "]}";
    text += "]}, ";
    text += R"({"source": {"kind": "theme", "theme_id": "t"}, "when": [{"sensor": "weekday", "op": "not_in"}]}]})";
    return text;
  };
  // Must come back as an error and not as a crash. The depth of 55 on the next line shows that the
  // text is otherwise well formed and that moderate nesting still parses.
  EXPECT_FALSE(parse_json(text_of(200000)).ok());
  ASSERT_TRUE(parse_json(text_of(55)).ok());

  // Deeper than the evaluation bound, built in memory.
  Json value = Json::parse(text_of(0));
  // Starting from the manifest with no groups, only the first rule's condition is replaced, so the
  // theme rule after it stays shallow.
  value["conditional"][0]["when"] = Json::array({nested_groups(100, Json::parse(R"({"sensor": "weekday", "op": "not_in"})"))});
  Result<Json> parsed = value;
  // The value is consumed and `input` owns the rules from here on. Winners are therefore compared
  // with input->conditional and not with `value`.
  auto input = resolve::ResolveInput::deserialize(std::move(*parsed));
  ASSERT_TRUE(input) << input.error();
  auto m = facts(input->conditional, input->clock, input->sensors);
  EXPECT_FALSE(m.playback);
  EXPECT_TRUE(m.limited);
  // The depth bound cuts only the deep rule: the next one still wins.
  EXPECT_EQ(m.theme, &input->conditional[1]);

  // The leaves below the bound are dropped, and so are their changes.
  std::vector<const Json*> leaves;
  // The scan that collects leaves keeps to the depth bound as well. It returns false and leaves
  // the list empty, so the weekday leaf under 100 groups contributes no instant.
  EXPECT_FALSE(when_of(input->conditional[0]["when"], leaves));
  EXPECT_TRUE(leaves.empty());
  auto view = facts_view(&*input->sensors, input->clock);
  // The bound also applies when a condition is matched directly through a view, without facts()
  // around it.
  EXPECT_FALSE(matches(input->conditional[0]["when"][0], *view));
}

// Traits t0 .. t(n-1), each needing the next one twice: 2^n evaluations
// without a bound.
Json doubling_traits(int n, const char* last_op = "not_in") {
  Json traits = Json::object();
  for (int i = 0; i < n; ++i) {
    // The definition lists this reference twice and both have to hold, so each level doubles the
    // visits to the next. With n = 8 the bottom leaf is reached 256 times from a single condition
    // on t0, although the JSON itself stays small and flat.
    Json next = {{"sensor", "trait"}, {"value", {{"trait", "t" + std::to_string(i + 1)}}}};
    traits["t" + std::to_string(i)] = {{"when", Json::array({next, next})}};
  }
  // The chain ends in a plain leaf, which holds with the default operator. With nothing cut, t0
  // holds too.
  traits["t" + std::to_string(n)] = {{"when", Json::array({{{"sensor", "weekday"}, {"op", last_op}}})}};
  return traits;
}

TEST(Conditional, SharedTraitsAreBounded) {
  struct Case {
    const char* what;
    const char* op;  // of the condition on t0
    int traits;
    bool limited;
    bool holds;
  };
  // With 8 levels the inverted condition is simply false, as t0 holds. With 60 levels the answer
  // is unknown, and both "is" and "is_not" must fail: treating the cut as a plain false and then
  // negating it would let the rule win.
  const Case cases[] = {
      {"a few shared traits evaluate fully", "is", 8, false, true},
      {"a few shared traits, inverted", "is_not", 8, false, false},
      {"exponential sharing is cut and does not hold", "is", 60, true, false},
      // Cutting must not let an inversion turn the cut into a hold.
      {"exponential sharing, inverted, does not hold either", "is_not", 60, true, false},
  };
  for (const auto& c : cases) {
    Json rules = Json::array();
    rules.push_back(playback_rule({{"sensor", "trait"}, {"op", c.op}, {"value", {{"trait", "t0"}}}}));
    Json f = {{"now", kNow}, {"traits", doubling_traits(c.traits)}};
    auto m = run(rules, f, clock_at(600));
    EXPECT_EQ(m.limited, c.limited) << c.what;
    // `limited` and the winner are checked separately, because "no winner" alone does not tell a
    // condition that is false from one that was cut.
    EXPECT_EQ(m.playback != nullptr, c.holds) << c.what;
  }
}

TEST(Conditional, SharedTraitsInNextChangeAreBounded) {
  // The bottom trait changes at 18:00; without a bound the scan for the next
  // change would visit it 2^60 times.
  Json traits = doubling_traits(60);
  traits["t60"] = {{"when", Json::array({{{"sensor", "clock"}, {"op", "after"}, {"value", {{"time", "18:00"}}}}})}};
  Json rules = Json::array();
  rules.push_back(playback_rule({{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}));
  // Alone, this rule would give midnight as the next change. It stands after the costly one to
  // show that an exhausted budget is not renewed for the next rule.
  rules.push_back(playback_rule({{"sensor", "date"}}));
  auto m = run(rules, Json{{"now", kNow}, {"traits", traits}}, clock_at(600));
  EXPECT_TRUE(m.limited);
  EXPECT_FALSE(m.playback);
  // The work bound is spent for the whole evaluation: later rules no longer count.
  EXPECT_FALSE(m.next_change_at);

  // With a small shared structure the same scan finds 18:00.
  Json few = doubling_traits(6);
  // Six levels reach the clock leaf 64 times, well within the default work bound. The date rule is
  // still in the list with 840 minutes, so 18:00, 480 minutes ahead, has to win as the earlier
  // instant.
  few["t6"] = traits["t60"];
  auto ok = run(rules, Json{{"now", kNow}, {"traits", few}}, clock_at(600));
  EXPECT_FALSE(ok.limited);
  EXPECT_EQ(ok.next_change_at, kNow + 480 * kMinute);
}

TEST(Conditional, LongTraitChainsAreCutAtTheDepthBound) {
  struct Case {
    int chain;
    bool limited;
  };
  // Each trait names just one other, so the work grows by one step per trait and does not double.
  // What grows is the depth of the evaluation, and the parser cannot stop it: the definitions lie
  // side by side and the depth appears only when the names are followed.
  for (const auto& c : {Case{40, false}, Case{5000, true}}) {
    Json traits = Json::object();
    for (int i = 0; i < c.chain; ++i)
      traits["t" + std::to_string(i)] = {
          {"when", Json::array({{{"sensor", "trait"}, {"value", {{"trait", "t" + std::to_string(i + 1)}}}}})}};
    traits["t" + std::to_string(c.chain)] = {{"when", Json::array({{{"sensor", "weekday"}, {"op", "not_in"}}})}};
    Json rules = Json::array();
    rules.push_back(playback_rule({{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}));
    auto m = run(rules, Json{{"now", kNow}, {"traits", traits}}, clock_at(600));
    EXPECT_EQ(m.limited, c.limited) << c.chain;
    // A cut chain must not hold, even though its last leaf would: the evaluation did not get far
    // enough to know.
    EXPECT_EQ(m.playback != nullptr, !c.limited) << c.chain;
  }
}

TEST(Conditional, RulesBeforeTheBoundKeepTheirAnswer) {
  Json rules = Json::array();
  rules.push_back(playback_rule(Json::parse(kAlways)));
  // The costly rule comes second and belongs to another category. Running out of work there must
  // not take back the playback winner already found, and the theme itself stays empty.
  rules.push_back(Json{{"source", {{"kind", "theme"}, {"theme_id", "t"}}},
                       {"when", Json::array({{{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}})}});
  auto m = run(rules, Json{{"now", kNow}, {"traits", doubling_traits(60)}}, clock_at(600));
  EXPECT_TRUE(m.limited);
  EXPECT_EQ(m.playback, &rules[0]);
  EXPECT_FALSE(m.theme);
}

TEST(Conditional, LimitsCanBeSet) {
  Json rules = Json::array();
  rules.push_back(playback_rule({{"sensor", "trait"}, {"value", {{"trait", "t0"}}}}));
  // A chain of nine traits, t0 to t8, is long enough to pass a depth bound of 4 and wide enough to
  // pass a work bound of 100. The same facts therefore serve to test each bound by itself.
  Json f = {{"now", kNow}, {"traits", doubling_traits(8)}};
  // 2^9 trait conditions and as many leaves: within the default, past a small bound.
  EXPECT_FALSE(run(rules, f, clock_at(600)).limited);
  // The depth of 64 is ample for this chain, so only the work bound of 100 can cause the cut.
  auto small = run(rules, f, clock_at(600), EvalLimits{64, 100});
  EXPECT_TRUE(small.limited);
  EXPECT_FALSE(small.playback);
  // The other way round: a million steps are far more than needed, so the cut comes from the depth
  // bound of 4. Either bound gives the same outcome, a limited result with no winner.
  auto shallow = run(rules, f, clock_at(600), EvalLimits{4, 1'000'000});
  EXPECT_TRUE(shallow.limited);
  EXPECT_FALSE(shallow.playback);
}

}  // namespace
}  // namespace core_wasm::rules
