// Taking pushed running orders, and reporting where a hosted run stands and
// which of its content is missing.
#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

Json op_ok(std::string_view op, const Json& input) { return test::call_ok(op, input); }

Json order(Json id, Json commands, Json late_at = nullptr) {
  // The note has no part in the decision. It is there so that comparing the returned push with the
  // input shows that other fields come through untouched.
  Json o{{"id", std::move(id)}, {"commands", std::move(commands)}, {"note", "kept"}};
  // The key is added only when a value is given, so most orders have no late_at at all, not one
  // that is null.
  if (!late_at.is_null()) o["late_at"] = std::move(late_at);
  return o;
}

// The commands differ in nothing but their seq, so a changed decision can only come from that
// number. The values are Json so that cases can pass 7.9 or 1e300.
Json seqs(std::initializer_list<Json> list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(Json{{"seq", s}, {"action", "go"}, {"at", 1}});
  return a;
}

// ---------------------------------------------------------------- take

TEST(RunTake, Decisions) {
  // A push must be an object with a text id and a list of commands, or it is ignored. Under a new
  // id it is taken whatever its numbers. Under the held id it is taken only if its mark is higher,
  // the mark being the greatest of 0, late_at and the seq of the last command in the list.
  struct Case {
    const char* name;
    Json held;
    Json push;
    // Ids that are already listed. The comparison is exact, so "R1" does not cover "r1".
    Json known;
    bool changed;
    // True only for a push that is taken and whose id is not in known. An ignored push never asks
    // for a refresh, even if its id is not listed.
    bool refresh;
  };
  // Its mark is 7, from the last command; the seq 1 before it plays no part.
  const Json held7 = order("r1", seqs({1, 7}));
  // With seq 7 held, a late_at of 9 raises the push's mark to 9 and it is taken, while one of 6
  // leaves the mark at 7 and it is not. A last command without a usable seq counts as 0, even
  // after one with seq 100. 7.9 is cut to 7 and 1e300 stops at the largest 64-bit number, so both
  // only tie with what is held. -5 against -10 is 0 against 0. A held order with no id or a number
  // for an id does not match, so its 99 does not block the new push.
  const Case cases[] = {
      {"first push, not listed", nullptr, order("r1", Json::array()), Json::array(), true, true},
      {"first push, listed", nullptr, order("r1", Json::array()), Json::array({"r0", "r1"}), true, false},
      {"listed under another case", nullptr, order("r1", Json::array()), Json::array({"R1"}), true, true},
      {"another id, lower mark", held7, order("r2", seqs({1})), Json::array({"r2"}), true, false},
      {"same id, newer command", order("r1", seqs({5})), held7, Json::array(), true, true},
      {"same id, same mark", held7, order("r1", seqs({7})), Json::array(), false, false},
      {"same id, older mark", held7, order("r1", seqs({3})), Json::array(), false, false},
      {"same id, later lateness", order("r1", seqs({7}), 5), order("r1", seqs({7}), 8), Json::array(), true, true},
      {"same id, lateness above the held seq", held7, order("r1", seqs({1, 7}), 9), Json::array(), true, true},
      {"same id, lateness below the held seq", held7, order("r1", seqs({1, 7}), 6), Json::array(), false, false},
      {"only the last command counts", order("r1", seqs({2})), order("r1", Json::array({Json{{"seq", 100}}, Json{{"seq", "x"}}})),
       Json::array(), false, false},
      {"a last command that is no object", order("r1", seqs({2})), order("r1", Json::array({Json{{"seq", 100}}, 100})),
       Json::array(), false, false},
      {"a fractional last seq", order("r1", seqs({7})), order("r1", seqs({7.9})), Json::array(), false, false},
      {"a seq beyond the 64-bit range", order("r1", seqs({9223372036854775807})), order("r1", seqs({1e300})),
       Json::array(), false, false},
      {"a late_at that is no number", order("r1", seqs({2})), order("r1", seqs({2}), "9"), Json::array(), false, false},
      {"negative marks count as 0", order("r1", seqs({-10})), order("r1", seqs({-5})), Json::array(), false, false},
      {"a list push", nullptr, Json::array({"r1", Json::array()}), Json::array(), false, false},
      {"a text push", nullptr, "r1", Json::array(), false, false},
      {"a null push", held7, nullptr, Json::array(), false, false},
      {"an empty push", nullptr, Json::object(), Json::array(), false, false},
      {"a number id", nullptr, order(5, Json::array()), Json::array(), false, false},
      {"no commands", nullptr, Json{{"id", "r1"}}, Json::array(), false, false},
      {"commands that are no list", nullptr, Json{{"id", "r1"}, {"commands", Json::object()}}, Json::array(), false,
       false},
      {"a held text", "r1", order("r1", Json::array()), Json::array(), true, true},
      {"a held order without id", Json{{"commands", seqs({99})}}, order("r1", Json::array()), Json::array(), true,
       true},
      {"a held number id", order(1, seqs({99})), order("1", Json::array()), Json::array(), true, true},
  };
  for (const auto& c : cases) {
    // Held, push and known are sent in full here, nulls included; leaving fields out is tested
    // separately below.
    Json a = op_ok("run_order.take", Json{{"held", c.held}, {"push", c.push}, {"known", c.known}});
    EXPECT_EQ(a["changed"].get<bool>(), c.changed) << c.name;
    EXPECT_EQ(a["refresh"].get<bool>(), c.refresh) << c.name;
    // The answer's push is one of the two inputs, whole.
    EXPECT_EQ(a["push"], c.changed ? c.push : c.held) << c.name;
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"changed", "push", "refresh"})) << c.name;
  }
}

// As a list the input is held, push, known. Only push is required, and known counts as empty when
// it is left out.
TEST(RunTake, InputForms) {
  Json p = order("r1", Json::array());
  Json object = op_ok("run_order.take", Json{{"push", p}});
  EXPECT_EQ(op_ok("run_order.take", Json::array({nullptr, p})), object);
  EXPECT_EQ(op_ok("run_order.take", Json::array({nullptr, p, Json::array()})), object);
  // The third element is really read as known: with r1 listed there, the refresh that the shorter
  // lists ask for is gone.
  EXPECT_FALSE(op_ok("run_order.take", Json::array({nullptr, p, Json::array({"r1"})}))["refresh"].get<bool>());

  // An empty list and a list of one both report length 1, because held may be absent and push at
  // position 1 is the first element that must be there. The inner {"r1", 1} is a list and not an
  // object, since its elements are no pairs. Known is checked strictly, and null is refused too,
  // whereas a malformed held or push is simply treated as unusable.
  const std::pair<Json, const char*> refused[] = {
      {Json{{"held", nullptr}}, "missing field `push`"},
      {Json::array({nullptr}), "invalid length 1, expected struct TakeInput with 3 elements"},
      {Json::array(), "invalid length 1, expected struct TakeInput with 3 elements"},
      {Json::array({nullptr, p, Json::array(), 1}), "invalid length 4, expected fewer elements in array"},
      {Json{{"push", p}, {"known", "r1"}}, "invalid type: string \"r1\", expected a sequence"},
      {Json{{"push", p}, {"known", {"r1", 1}}}, "invalid type: integer `1`, expected a string"},
      {Json{{"push", p}, {"known", nullptr}}, "invalid type: null, expected a sequence"},
      {Json("r1"), "invalid type: string \"r1\", expected struct TakeInput"},
  };
  for (const auto& [input, text] : refused) {
    auto r = call_op("run_order.take", input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), std::string("run_order.take: invalid input: ") + text);
  }
}

// ---------------------------------------------------------------- report

Json run_with(Json programs, Json sessions = nullptr) {
  Json run{{"order", {{"id", "o1"}}}, {"programs", std::move(programs)}};
  // Without sessions the key is left out of the run, so these cases also cover a run that has
  // never had one.
  if (!sessions.is_null()) run["sessions"] = std::move(sessions);
  return run;
}

// Builds entries in the form that counts: an object with a text under asset_id. Cases that need
// malformed entries write them by hand.
Json assets(std::initializer_list<const char*> ids) {
  Json a = Json::array();
  for (const char* id : ids) a.push_back(Json{{"asset_id", id}});
  return a;
}

// The saved run is used only if its id equals the order's id and it reads as a whole. Otherwise
// the report is that of a run not yet started, idle with seq 0.
TEST(RunReport, WhereTheRunStands) {
  const Json state = Json::parse(R"({"phase": "part", "part": 2, "since": 1000, "step_id": "s1", "held_at": null,
                                     "talks": [{"step_id": "s1", "live_at": 5}]})");
  struct Case {
    const char* name;
    Json run;
    Json saved;
    const char* want;  // held_at, id, part, phase, seq, since, step_id, talks
  };
  // The parameters are Json so that a case can put a text where a number belongs, such as "12" for
  // done.
  auto saved = [](Json id, Json done, Json st) { return Json{{"id", id}, {"done", done}, {"state", st}}; };
  // Works on a copy of the state, so a case differs from the shared one in a single key and leaves
  // the others unaffected.
  auto with = [&](const char* key, Json v) {
    Json s = state;
    s[key] = std::move(v);
    return s;
  };
  // The phase decides which fields are passed on: part needs the phase "part", and since is null
  // when idle, while step_id and talks stay even then. A phase that is no text counts as idle.
  // Damage is limited to where it sits: a state of "part" loses the state but keeps seq 3, whereas
  // a done of "12" discards the whole saved run and gives seq 0. As a list the saved run is id,
  // state, done, and 12.5 is reported as 12. A missing order id is the empty text and matches a
  // saved run without one.
  const Case cases[] = {
      {"nothing saved", Json{{"order", {{"id", "o1"}}}}, nullptr,
       R"([null, "o1", null, "idle", 0, null, null, []])"},
      {"another order's run", Json{{"order", {{"id", "o1"}}}}, saved("o2", 12, state),
       R"([null, "o1", null, "idle", 0, null, null, []])"},
      {"this order's run", Json{{"order", {{"id", "o1"}}}}, saved("o1", 12, state),
       R"([null, "o1", 2, "part", 12, 1000, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"the array form", Json{{"order", {{"id", "o1"}}}}, Json::array({"o1", state, 12.5}),
       R"([null, "o1", 2, "part", 12, 1000, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"idle keeps no since", Json{{"order", {{"id", "o1"}}}}, saved("o1", 1, with("phase", "idle")),
       R"([null, "o1", null, "idle", 1, null, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"story keeps no part", Json{{"order", {{"id", "o1"}}}}, saved("o1", 1, with("phase", "story")),
       R"([null, "o1", null, "story", 1, 1000, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"values copied as they are", Json{{"order", {{"id", "o1"}}}},
       saved("o1", 1, Json{{"phase", "part"}, {"part", "two"}, {"since", 1.5}, {"held_at", "x"}, {"step_id", 4}}),
       R"(["x", "o1", "two", "part", 1, 1.5, 4, []])"},
      {"a phase that is no text", Json{{"order", {{"id", "o1"}}}}, saved("o1", 3, with("phase", 4)),
       R"([null, "o1", null, "idle", 3, null, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"a state that is no object", Json{{"order", {{"id", "o1"}}}}, saved("o1", 3, "part"),
       R"([null, "o1", null, "idle", 3, null, null, []])"},
      {"talks that are no list", Json{{"order", {{"id", "o1"}}}}, saved("o1", 3, with("talks", "none")),
       R"([null, "o1", 2, "part", 3, 1000, "s1", []])"},
      {"an order without id and a saved run without one", Json{{"order", Json::object()}}, Json{{"done", 4}},
       R"([null, "", null, "idle", 4, null, null, []])"},
      {"a run that is no object", "o1", saved("", 4, state),
       R"([null, "", 2, "part", 4, 1000, "s1", [{"step_id": "s1", "live_at": 5}]])"},
      {"a saved run that does not read", Json{{"order", {{"id", "o1"}}}}, saved("o1", "12", state),
       R"([null, "o1", null, "idle", 0, null, null, []])"},
      {"a saved run given as a text", Json{{"order", {{"id", "o1"}}}}, "o1",
       R"([null, "o1", null, "idle", 0, null, null, []])"},
  };
  for (const auto& c : cases) {
    Json a = op_ok("run_order.report", Json{{"run", c.run}, {"saved", c.saved}});
    // The fields are lined up in the order of the want text. The remaining two, missing and ready,
    // are left to the content tests.
    Json got = Json::array({a["held_at"], a["id"], a["part"], a["phase"], a["seq"], a["since"], a["step_id"],
                            a["talks"]});
    EXPECT_EQ(got, Json::parse(c.want)) << c.name;
  }
  Json empty = op_ok("run_order.report", Json{{"run", {{"order", {{"id", "o1"}}}}}, {"saved", nullptr}});
  // The whole answer is compared once, with assets, local and failed left out of the input. A run
  // that needs nothing is ready even though it has not started.
  EXPECT_EQ(empty, Json::parse(R"({"held_at": null, "id": "o1", "missing": [], "part": null, "phase": "idle",
                                   "ready": true, "seq": 0, "since": null, "step_id": null, "talks": []})"));
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"held_at", "id", "missing", "part", "phase", "ready", "seq", "since",
                                            "step_id", "talks"}));
}

// What a run needs is gathered from the url keys of its programmes and from the decks of its
// sessions. Keys held locally are taken away, and what remains is listed once per key, marked as
// failed if the key is in the failed list.
TEST(RunReport, MissingContent) {
  // This deck needs two keys, "deck:abc" made from its hash and "a7" from its media. The 5 under n
  // is no text and is passed over.
  const Json deck = Json::parse(R"({"session": {"deck": {"sha256": "abc", "media_assets": {"m": "a7", "n": 5}}}})");
  // Copies the deck before setting the key, so the shared one stays as it is for the next case.
  auto deck_with = [&](const char* key, Json v) {
    Json d = deck;
    d["session"]["deck"][key] = std::move(v);
    return d;
  };
  struct Case {
    const char* name;
    Json run;
    Json assets;
    Json local;
    Json failed;
    const char* missing;
    // Must be true exactly when nothing is missing; a failed download still counts as missing.
    bool ready;
  };
  // The key x is in no asset list of these cases, so it must never turn up as missing. Only a1
  // can.
  const Json urls_a1_x = Json::array({Json{{"program", {{"urls", {{"a1", "u"}, {"x", "u"}}}}}}});
  // Programme keys count only if the assets list them, but deck keys are needed even with an empty
  // assets list. Only a real false switches a deck off; the text "false" leaves it on. A hash that
  // is empty or no text drops the "deck:" key and nothing else, so a7 is still needed. The key a7,
  // named by two programmes and a deck, is listed once. Entries of the wrong type are skipped
  // without making the call fail.
  const Case cases[] = {
      {"only asset keys are needed", run_with(urls_a1_x), assets({"a1"}), Json::array(), Json::array(),
       R"([{"asset_id": "a1", "failed": false}])", false},
      {"held locally", run_with(urls_a1_x), assets({"a1"}), Json::array({"a1"}), Json::array(), "[]", true},
      {"no counting assets: no programme key", run_with(urls_a1_x), Json::array({Json{{"asset_id", 1}}, "a1"}),
       Json::array(), Json::array(), "[]", true},
      {"a failed download", run_with(urls_a1_x), assets({"a1"}), Json::array(), Json::array({"a1"}),
       R"([{"asset_id": "a1", "failed": true}])", false},
      {"a deck", run_with(Json::array(), Json{{"s", deck}}), Json::array(), Json::array({"a7"}),
       Json::array({"deck:abc"}), R"([{"asset_id": "deck:abc", "failed": true}])", false},
      {"a deck that is off", run_with(Json::array(), Json{{"s", deck_with("on", false)}}), Json::array(),
       Json::array(), Json::array(), "[]", true},
      {"a deck that is on", run_with(Json::array(), Json{{"s", deck_with("on", true)}}), Json::array(),
       Json::array({"a7"}), Json::array(), R"([{"asset_id": "deck:abc", "failed": false}])", false},
      {"off written as a text", run_with(Json::array(), Json{{"s", deck_with("on", "false")}}), Json::array(),
       Json::array({"a7", "deck:abc"}), Json::array(), "[]", true},
      {"off written as a text still needs", run_with(Json::array(), Json{{"s", deck_with("on", "false")}}),
       Json::array(), Json::array({"a7"}), Json::array(), R"([{"asset_id": "deck:abc", "failed": false}])", false},
      {"a deck without a hash", run_with(Json::array(), Json{{"s", deck_with("sha256", "")}}), Json::array(),
       Json::array(), Json::array(), R"([{"asset_id": "a7", "failed": false}])", false},
      {"a hash that is no text", run_with(Json::array(), Json{{"s", deck_with("sha256", 5)}}), Json::array(),
       Json::array({"a7"}), Json::array(), "[]", true},
      {"one key needed three times", run_with(Json::array({Json{{"program", {{"urls", {{"a7", 1}}}}}},
                                                           Json{{"program", {{"urls", {{"a7", 2}}}}}}}),
                                              Json{{"s", deck_with("sha256", "")}}),
       assets({"a7"}), Json::array(), Json::array(), R"([{"asset_id": "a7", "failed": false}])", false},
      {"ill-typed entries are passed over",
       run_with(Json::array({5, Json{{"program", "x"}}, Json{{"program", {{"urls", Json::array({"a1"})}}}}}),
                Json{{"s", 5}, {"t", {{"session", "x"}}}, {"u", {{"session", {{"deck", "abc"}}}}}}),
       assets({"a1"}), Json::array(), Json::array(), "[]", true},
      {"sessions that are no object", run_with(Json::array(), Json::array({deck})), Json::array(), Json::array(),
       Json::array(), "[]", true},
  };
  for (const auto& c : cases) {
    Json a = op_ok("run_order.report",
                   Json{{"run", c.run}, {"assets", c.assets}, {"local", c.local}, {"failed", c.failed}});
    EXPECT_EQ(a["missing"], Json::parse(c.missing)) << c.name;
    EXPECT_EQ(a["ready"].get<bool>(), c.ready) << c.name;
  }
}

TEST(RunReport, ListsTheTwentySmallestMissingKeys) {
  Json urls = Json::object();
  Json asset_list = Json::array();
  std::vector<std::string> keys;
  // 25 keys are five more than the report lists, which makes the limit visible.
  for (int i = 0; i < 25; ++i) {
    // Keys whose byte order differs from their number order: k0, k1, k10, ...
    std::string k = "k" + std::to_string(i);
    urls[k] = "u";
    asset_list.push_back(Json{{"asset_id", k}});
    keys.push_back(k);
  }
  // Strings sort byte by byte, giving k0, k1, k10 to k19, k2, k20 and so on, with k9 last. The
  // report has to follow the same order.
  std::sort(keys.begin(), keys.end());
  Json a = op_ok("run_order.report", Json{{"run", run_with(Json::array({Json{{"program", {{"urls", urls}}}}}))},
                                          {"assets", asset_list}});
  // Ready depends on everything needed, not just on the entries listed, since five missing keys do
  // not appear in the answer.
  EXPECT_FALSE(a["ready"].get<bool>());
  ASSERT_EQ(a["missing"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(a["missing"][i]["asset_id"], keys[i]) << i;
  EXPECT_EQ(a["missing"][2]["asset_id"], "k10");

  // Held locally, the first twenty leave five to list, and ready stays false
  // until the last one is there.
  std::vector<std::string> local(keys.begin(), keys.begin() + 24);
  // Here 24 of the 25 keys are local. The one left is k9, which the first report did not list, so
  // the limit must be applied after the local keys are taken away.
  Json b = op_ok("run_order.report", Json{{"run", run_with(Json::array({Json{{"program", {{"urls", urls}}}}}))},
                                          {"assets", asset_list}, {"local", local}});
  EXPECT_EQ(b["missing"], Json::parse(R"([{"asset_id": ")" + keys[24] + R"(", "failed": false}])"));
  EXPECT_FALSE(b["ready"].get<bool>());
}

// Run is the only required field and may stand alone, as a list of one or as an object with one
// key.
TEST(RunReport, InputForms) {
  Json run{{"order", {{"id", "o1"}}}};
  EXPECT_EQ(op_ok("run_order.report", Json::array({run})), op_ok("run_order.report", Json{{"run", run}}));
  // An empty list reports length 0, because run is the first element and already required. The
  // three lists are checked strictly, down to a null among the texts, while the contents of run
  // and saved are read leniently, as the cases further up show.
  const std::pair<Json, const char*> refused[] = {
      {Json::object(), "missing field `run`"},
      {Json{{"saved", nullptr}}, "missing field `run`"},
      {Json::array(), "invalid length 0, expected struct ReportInput with 5 elements"},
      {Json::array({run, nullptr, Json::array(), Json::array(), Json::array(), 1}),
       "invalid length 6, expected fewer elements in array"},
      {Json{{"run", run}, {"assets", Json::object()}}, "invalid type: map, expected a sequence"},
      {Json{{"run", run}, {"local", {"a", nullptr}}}, "invalid type: null, expected a string"},
      {Json{{"run", run}, {"failed", "a"}}, "invalid type: string \"a\", expected a sequence"},
      {Json(true), "invalid type: boolean `true`, expected struct ReportInput"},
  };
  for (const auto& [input, text] : refused) {
    auto r = call_op("run_order.report", input);
    // Stops at the first input that is accepted and prints it, so the message below is compared
    // only for a call that failed.
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), std::string("run_order.report: invalid input: ") + text);
  }
}

}  // namespace
}  // namespace core_wasm
