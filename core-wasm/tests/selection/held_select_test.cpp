// The typed entry of the programme choice: a manifest held between choices
// gives, choice after choice, the same answers as "manifest.select" given the
// whole input each time, on the lobby fixture and on seeded random manifests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core_wasm/lib.hpp"
#include "core_wasm/selection/manifest.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

using manifest::HeldManifest;
using manifest::SelectFacts;

// The fixture is looked up from BX_SOURCE_DIR when that is set, else from the working directory,
// so a run without the variable has to start at the source root. A file that does not open records
// a failure without stopping and gives an empty object, so the parser is not run on an unreadable
// stream.
Json lobby_manifest() {
  const char* dir = std::getenv("BX_SOURCE_DIR");
  std::ifstream f(std::filesystem::path(dir ? dir : ".") / "core-wasm/tests/fixtures/selection/lobby_manifest.json");
  EXPECT_TRUE(f.good()) << "the lobby manifest fixture";
  return f.good() ? Json::parse(f) : Json::object();
}

// The facts of an input of "manifest.select" (its members but "manifest").
SelectFacts facts_of(Json input) {
  // A minimal manifest with only a stage id completes the input for the reader. Nothing of it
  // reaches the result, since only the other members are moved out below. The parameter is a copy,
  // so the caller's input stays without a manifest.
  input["manifest"] = Json{{"stage", {{"_id", "x"}}}};
  auto read = manifest::SelectInput::from_value(std::move(input));
  EXPECT_TRUE(read) << read.error();
  manifest::SelectInput in = std::move(read).value();
  // The values reach the members by position, so this order has to follow the one SelectFacts
  // declares.
  return SelectFacts{std::move(in.clock),    in.now,
                     in.online,              std::move(in.vars),
                     std::move(in.presence), std::move(in.collections),
                     std::move(in.facts),    std::move(in.zones)};
}

// Both entries on each input, the held manifest read once before the first.
void expect_same_answers(const Json& manifest_doc, const std::vector<Json>& inputs, const std::string& what) {
  auto held = HeldManifest::read(manifest_doc);
  // This call only finds out whether the operation accepts the manifest. The clock, now and online
  // are fixed and valid, so a refusal comes from the manifest alone.
  auto op_reads = call_op("manifest.select", Json{{"manifest", manifest_doc},
                                                  {"clock", {{"date", "2024-05-01"}, {"day", 3}, {"min", 0}}},
                                                  {"now", 0},
                                                  {"online", false}});
  // The casts reduce two results with different value types to accepted or refused. An ASSERT
  // leaves this helper but not the test that called it, so a caller with more work to do has to
  // ask HasFatalFailure itself.
  ASSERT_EQ(bool(held), bool(op_reads)) << what;
  if (!held) {
    // Both refuse the same manifest, the operation with its own prefix.
    EXPECT_EQ("manifest.select: invalid input: " + held.error(), op_reads.error()) << what;
    // A refused manifest has no choices to compare, so the inputs are not looked at and may be an
    // empty list.
    return;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Json whole = inputs[i];
    whole["manifest"] = manifest_doc;
    auto expected = call_op("manifest.select", whole);
    ASSERT_TRUE(expected) << what << ": " << expected.error();
    // The facts are built anew for each choice while the held manifest stays the same object, so a
    // difference that shows only in a later choice points to something an earlier one left behind.
    // They sit in a variable because their collections are compared after the choice.
    SelectFacts facts = facts_of(inputs[i]);
    Json typed = manifest::select_held(*held, facts);
    EXPECT_EQ(typed, *expected) << what << ", choice " << i << "\ninput " << inputs[i].dump();
    // The collections handed over come back whole.
    if (inputs[i].contains("collections"))
      EXPECT_EQ(*facts.collections, inputs[i]["collections"]) << what << ", choice " << i;
  }
}

constexpr std::int64_t kTen = 1714557600000;  // 2024-05-01T10:00:00Z
constexpr std::int64_t kHour = 3600000;

// The clock holds the venue's date and minute, now the instant in milliseconds, and nothing here
// ties the two together. Callers keep them in step: min 750 is 12:30 and goes with kTen + 2 *
// kHour + 30 * 60000. A member of extra replaces the whole top-level member of the same name.
Json input(const char* date, int day, int min, std::int64_t now, bool online, Json extra = Json::object()) {
  Json in = {{"clock", {{"date", date}, {"day", day}, {"min", min}}}, {"now", now}, {"online", online}};
  in.update(extra);
  return in;
}

TEST(HeldSelect, LobbyFixtureAnswersAsTheOperation) {
  const Json live_camera = {{"facts", {{"live_camera", {{"live", true}}}}}};
  const Json flights = {{"collections",
                         {{"flights", {{{"values", {{"flight", "BX 9"}, {"at", "2024-05-01T10:10:00Z"}}}}}}}}};
  const Json zone_facts = {{"zones", {{"main", {{"vars", {{"channel", "c1"}}}}},
                                      {"ticker", {{"presence", {{"near", true}}}, {"facts", {{"x", 1}}}}}}}};
  // The order matters, as one held manifest serves the whole list. Neighbours differ in few
  // things, such as the second and third, which differ only in online, so a mismatch is quickly
  // traced to its cause.
  const std::vector<Json> inputs = {
      input("2024-05-01", 3, 600, kTen, true),
      input("2024-05-01", 3, 750, kTen + 2 * kHour + 30 * 60000, true),
      input("2024-05-01", 3, 750, kTen + 2 * kHour + 30 * 60000, false),
      input("2024-05-01", 3, 900, kTen + 5 * kHour, true, {{"presence", {{"near", false}}}}),
      input("2024-05-02", 4, 900, kTen + 29 * kHour, false),
      input("2024-05-01", 3, 600, kTen, true, live_camera),
      input("2024-05-01", 3, 1380, kTen + 13 * kHour, true),
      input("2024-05-01", 3, 600, kTen, true, flights),
      input("2024-05-01", 3, 600, kTen, true, zone_facts),
      input("2024-05-01", 3, 600, kTen, true, {{"vars", {{"channel", "c2"}, {"theme", nullptr}}}}),
      // The first again: nothing of the earlier choices stays behind.
      input("2024-05-01", 3, 600, kTen, true),
  };
  expect_same_answers(lobby_manifest(), inputs, "lobby");
  // The answers differ between inputs, so the comparison above can fail.
  auto a = call_op("manifest.select", [&] { Json x = inputs[0]; x["manifest"] = lobby_manifest(); return x; }());
  // The fifth input is the next day at 15:00 offline, against the first at 10:00 online.
  auto b = call_op("manifest.select", [&] { Json x = inputs[4]; x["manifest"] = lobby_manifest(); return x; }());
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["play"], (*b)["play"]);
}

TEST(HeldSelect, ManifestThatDoesNotReadIsRefusedByBoth) {
  expect_same_answers(Json{{"stage", {{"name", "no id"}}}}, {}, "no stage id");
  expect_same_answers(Json::array(), {}, "an array");
}

TEST(HeldSelect, EachArrangementPlaysItsOwnZones) {
  // The booked arrangement lays out three zones from 09:00 to 11:00, the
  // default two others; the held manifest serves both in turn.
  auto zone = [](const std::string& id) {
    // Each zone is booked all day, every day, for a story of its own, and its one programme is
    // valid at all the times used here. So a zone that is laid out answers "scheduled" with the
    // key of its id plus "-p", and a mix-up of zones shows in the key.
    return Json{{"stage", {{"_id", id}}},
                {"rect", {{"x", 0}, {"w", 10}, {"h", 10}}},
                {"schedule", {{"callSheet", {{{"_id", "b-" + id}, {"story_id", "story-" + id}, {"stage_id", id},
                                              {"start_min", 0}, {"end_min", 1439}, {"enabled", true},
                                              {"rule", {{"repeat", "daily"}}}}}}}},
                {"programs", {{{"key", id + "-p"}, {"story_id", "story-" + id}, {"valid_from", 0},
                               {"valid_to", kTen + 48 * kHour}}}}};
  };
  const Json arrangements = {{{"id", "split"}, {"zone_ids", {"a", "b"}}}, {{"id", "trio"}, {"zone_ids", {"c", "d", "e"}}}};
  Json m = {{"stage", {{"_id", "s"}, {"arrangements", arrangements}, {"default_arrangement", "split"}}},
            {"schedule", {{"arrangementSheet", {{{"_id", "arr"}, {"story_id", ""}, {"stage_id", "s"}, {"arrangement", "trio"},
                                                 {"start_min", 540}, {"end_min", 660}, {"enabled", true},
                                                 {"rule", {{"repeat", "daily"}}}}}}}},
            {"zones", {zone("a"), zone("b"), zone("c"), zone("d"), zone("e"), zone("f")}}};
  // Minutes 600 and 610 fall inside the booking from 540 to 660 and minute 900 outside it, so the
  // held manifest goes from "trio" to "split" and back to "trio".
  const std::vector<Json> inputs = {input("2024-05-01", 3, 600, kTen, true),
                                    input("2024-05-01", 3, 900, kTen + 5 * kHour, true),
                                    input("2024-05-01", 3, 610, kTen + 10 * 60000, true)};
  expect_same_answers(m, inputs, "two arrangements");

  // The comparison above shows only that both entries agree. From here on the held answers are
  // checked against the manifest itself, so an error shared by both entries would show too.
  auto held = HeldManifest::read(m);
  ASSERT_TRUE(held);
  for (const Json& in : inputs) {
    SelectFacts facts = facts_of(in);
    Json answer = manifest::select_held(*held, facts);
    const std::string id = answer["arrangement"]["id"];
    ASSERT_TRUE(id == "split" || id == "trio") << id;
    const Json& ids = id == "split" ? arrangements[0]["zone_ids"] : arrangements[1]["zone_ids"];
    // The count rules out extra zones: one left over from the other arrangement, or "f", which
    // neither arrangement names.
    ASSERT_EQ(answer["zones"].size(), ids.size()) << id;
    for (const auto& z : ids) {
      const std::string zone_id = z;
      EXPECT_EQ(answer["zones"][zone_id]["play"]["key"], zone_id + "-p") << id;
      EXPECT_EQ(answer["zones"][zone_id]["reason"], "scheduled") << id;
    }
  }
  // Both arrangements came up.
  SelectFacts at_ten = facts_of(inputs[0]);
  SelectFacts at_three = facts_of(inputs[1]);
  EXPECT_EQ(manifest::select_held(*held, at_ten)["arrangement"]["id"], "trio");
  EXPECT_EQ(manifest::select_held(*held, at_three)["arrangement"]["id"], "split");
}

// Seeded random manifests in the service's shape: bookings, rules over the
// clock, presence, facts and records, programmes, layout programmes, zones
// and data sources.
class Gen {
 public:
  // A seed repeats its manifest and inputs as long as the standard library is the same. The
  // engine's numbers are fixed by the standard, but the distributions may turn them into different
  // values elsewhere. Adding or moving a draw changes everything generated after it.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // The pool of names is small on purpose of matching: six stories shared by bookings, rules and
  // programmes make it likely that a booked story has a programme.
  std::string story() { return "st" + std::to_string(below(6)); }
  std::string stage() { return chance(0.8) ? "s" : "z" + std::to_string(below(3)); }

  // The end is taken modulo the day, so a booking can run past midnight: start 1400 with a draw of
  // 100 gives 1510, stored as 70. One in ten ends at 0 instead. The start dates all lie in April,
  // before the day of the inputs.
  Json booking(const std::string& stage_id, int i) {
    static const char* repeats[] = {"daily", "weekly", "biweekly", "monthly_date", "monthly_weekday", "once"};
    const int start = below(1440);
    Json b = {{"_id", stage_id + "-b" + std::to_string(i)},
              {"story_id", chance(0.1) ? "" : story()},
              {"stage_id", chance(0.8) ? stage_id : stage()},
              {"start_min", start},
              {"end_min", chance(0.1) ? 0 : (start + 10 + below(600)) % 1440},
              {"enabled", chance(0.9)},
              {"rule", {{"repeat", repeats[below(6)]}, {"date_start", "2024-04-0" + std::to_string(1 + below(9))}}}};
    if (chance(0.5)) b["days"] = {below(7), below(7)};
    if (chance(0.2)) b["arrangement"] = chance(0.5) ? "split" : "";
    return b;
  }

  Json when() {
    switch (below(5)) {
      case 0: return {{{"sensor", "clock"}, {"value", {{"from", "0" + std::to_string(below(10)) + ":00"}, {"to", "18:00"}}}}};
      case 1: return {{{"sensor", "presence"}, {"op", chance(0.5) ? "near" : "near_for"}, {"value", {{"seconds", 20}}}}};
      case 2: return {{{"sensor", "live_camera"}, {"op", "is_live"}}};
      case 3: return {{{"sensor", "weekday"}, {"value", {{"days", {below(7), below(7), below(7)}}}}}};
      default:
        return {{{"sensor", "records"},
                 {"op", "any_within"},
                 {"value", {{"collection_id", chance(0.7) ? "flights" : "buses"}, {"minutes", 30 + below(120)}}}}};
    }
  }

  Json rule(int i) {
    Json source;
    switch (below(6)) {
      case 0: source = {{"kind", "story"}, {"story_id", story()}}; break;
      case 1: source = {{"kind", "session"}, {"session_id", "sess" + std::to_string(below(3))}}; break;
      case 2: source = {{"kind", "blank"}}; break;
      case 3: source = {{"kind", "channel"}, {"channel_id", "ch"}}; break;
      case 4: source = {{"kind", "layout"}, {"layout_id", "split"}}; break;
      default: source = {{"kind", "theme"}, {"theme_id", "th"}};
    }
    return {{"id", "r" + std::to_string(i)}, {"source", source}, {"when", when()}, {"match", chance(0.5) ? "any" : "all"}};
  }

  // Starts fall in hours 0 to 11 and ends in hours 12 to 47 of the day, so a window is never empty
  // or reversed. An input early in the day can come before the start, and a late one after the
  // end.
  Json programmes(std::int64_t day_start, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
      Json p = {{"key", "p" + std::to_string(i)}, {"valid_from", day_start + below(12) * kHour},
                {"valid_to", day_start + (12 + below(36)) * kHour}};
      if (chance(0.9)) p["story_id"] = story();
      if (chance(0.2)) p["layout"] = "split";
      list.push_back(p);
    }
    return list;
  }

  Json schedule(const std::string& stage_id) {
    Json sheet = Json::array();
    // The count is drawn once, in the loop's first clause. A draw in the condition would pick a
    // new limit on each pass.
    for (int i = 0, n = below(12); i < n; ++i) sheet.push_back(booking(stage_id, i));
    Json rules = Json::array();
    for (int i = 0, n = below(5); i < n; ++i) rules.push_back(rule(i));
    Json s = {{"callSheet", sheet}, {"conditional", rules}};
    // Index 99 keeps this booking's id apart from those of the call sheet, which end at 10.
    if (chance(0.3)) s["arrangementSheet"] = Json::array({booking(stage_id, 99)});
    if (chance(0.3)) s["takes"] = {{stage_id, {{"source", {{"kind", "story"}, {"story_id", story()}}}}}};
    if (chance(0.3)) s["facets"] = {{stage_id, {{"arrangement", "split"}}}};
    if (chance(0.3)) s["sensors"] = {{"traits", {{"busy", {{"when", {{{"sensor", "presence"}, {"op", "near"}}}}}}}}};
    return s;
  }

  Json manifest(std::int64_t day_start) {
    Json stage = {{"_id", "s"}};
    if (chance(0.6)) stage["idle"] = {{"mode", "story"}, {"story_id", story()}};
    if (chance(0.6))
      stage["arrangements"] = {{{"id", "split"}, {"zone_ids", {"z0", "z1"}}, {"gap", below(10)}},
                               {{"id", "trio"}, {"zone_ids", {"z0", "z1", "z2"}}}};
    // This draw does not depend on the one for the arrangements, so the default can name an
    // arrangement the stage does not have.
    if (chance(0.3)) stage["default_arrangement"] = chance(0.5) ? "split" : "trio";
    Json m = {{"manifest_version", "v" + std::to_string(below(100))},
              {"expires_at", day_start + below(48) * kHour},
              {"stage", stage},
              {"schedule", schedule("s")},
              {chance(0.8) ? "programs" : "programmes", programmes(day_start, below(8))}};
    if (chance(0.3)) m["layout_programs"] = programmes(day_start, 3);
    if (chance(0.2)) m["during_session_fallback"] = story();
    if (chance(0.3)) m["run_order"] = {{{"show_id", "show1"}}};
    if (chance(0.5))
      m["data"] = {{"sources", {{{"ref", "flights"}, {"kind", chance(0.8) ? "feed" : "other"},
                                 {"rows", {{{"values", {{"at", "2024-05-01T10:20:00Z"}}}}}}}}}};
    Json zones = Json::array();
    for (int z = 0, n = below(5); z < n; ++z) {
      // Up to four items share three ids, so some manifests hold the same zone twice and others
      // lack a zone that an arrangement names.
      const std::string id = "z" + std::to_string(below(3));
      Json zm = {{"stage", {{"_id", id}}}, {"rect", {{"x", 960 * below(2)}, {"y", 0}, {"w", 960}, {"h", 1080}}}};
      if (chance(0.8)) zm["schedule"] = schedule(id);
      if (chance(0.8)) zm["programs"] = programmes(day_start, below(4));
      if (chance(0.1)) zm["stage"] = "not a stage";  // an item that does not read
      zones.push_back(zm);
    }
    m["zones"] = zones;
    return m;
  }

  Json facts(std::int64_t day_start) {
    const int min = below(1440);
    // The instant lies within the drawn minute: min 600 gives a now from 10:00:00.000 to
    // 10:00:59.999, so it agrees with the clock.
    Json in = input("2024-05-01", 3, min, day_start + min * 60000LL + below(60000), chance(0.7));
    if (chance(0.5)) in["presence"] = {{"near", chance(0.5)}, {"since", day_start}};
    if (chance(0.4)) in["facts"] = {{"live_camera", {{"live", chance(0.5)}}}};
    if (chance(0.3)) in["vars"] = {{"channel", "c"}, {"theme", nullptr}};
    if (chance(0.4))
      in["collections"] = {{"flights", {{{"values", {{"at", "2024-05-01T0" + std::to_string(below(10)) + ":00:00Z"}}}}}},
                           {"buses", Json::array()}};
    if (chance(0.3)) in["zones"] = {{"z0", {{"presence", {{"near", true}}}, {"vars", {{"channel", "zc"}}}}}};
    return in;
  }

 private:
  std::mt19937 rng_;
};

TEST(HeldSelect, RandomManifestsAnswerAsTheOperation) {
  constexpr std::int64_t day_start = 1714521600000;  // 2024-05-01T00:00:00Z
  int with_zones = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    Gen g(seed);
    const Json m = g.manifest(day_start);
    std::vector<Json> inputs;
    for (int i = 0; i < 4; ++i) inputs.push_back(g.facts(day_start));
    expect_same_answers(m, inputs, "seed " + std::to_string(seed));
    // A fatal failure in the helper returns only to this loop. Without this check the remaining
    // seeds would run on and bury the first failing one.
    if (HasFatalFailure()) return;
    Json whole = inputs[0];
    whole["manifest"] = m;
    // Only the first input of a seed is counted, so this is a number of seeds, not of choices.
    if (auto a = call_op("manifest.select", whole); a && a->contains("zones") && !(*a)["zones"].empty()) ++with_zones;
  }
  // The seeds reach the zones' choices, not only the screen's.
  EXPECT_GT(with_zones, 10);
}

}  // namespace
}  // namespace core_wasm
