// The content cache's plan: downloads, evictions, streams and the verdict.
#include "core_wasm/connectivity/cache.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm {
namespace {

// Feeds JSON inputs to the cache.plan operation and checks single fields of the answer, or its
// whole text where the exact output or refusal matters. Many inputs use the positional form: a
// needed entry has its key first, bytes third, needed_from fourth, manifest version fifth and
// failure count seventh, while an inventory entry is key, bytes, last use and pinned. The tests
// follow a plan from merging and sorting the wanted assets, through evicting what is over the
// limits, to making room for downloads or streaming what does not fit.
Json parse(const char* text) { return test::J(text); }

Json plan(const Json& input) { return test::call_ok("cache.plan", input, Json::object()); }

// Needed besides the Json overload: without it a C string would convert to a JSON string value
// instead of being parsed as a document.
Json plan(const char* input) { return plan(parse(input)); }

// Gives the serialized answer on success and the error message on refusal, so one comparison
// serves both kinds of test.
std::string result(const Json& input) { return test::answer_text("cache.plan", input); }

// The keys of a list of plan items.
std::vector<std::string> keys(const Json& items) {
  // Fits downloads and stream, whose items are objects with a "key". The evict list holds bare
  // strings, so tests that need it as Keys copy it element by element.
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["key"]);
  return out;
}

using Keys = std::vector<std::string>;

// An empty object, an empty array, null options and an unknown member all give the same plan.
// Comparing text also pins the member order and the number format.
TEST(CachePlan, EmptyInput) {
  const char* empty =
      R"({"download_bytes":0,"downloads":[],"evict":[],"evict_bytes":0,"missing_bytes":0,)"
      R"("reserve_bytes":524288000,"stream":[],"verdict":"ok"})";
  EXPECT_EQ(result(parse("{}")), empty);
  EXPECT_EQ(result(parse("[]")), empty);
  EXPECT_EQ(result(parse(R"({"free_bytes": null, "playing": null, "x": [1]})")), empty);
}

// Without an explicit reserve the plan keeps the larger of 524288000 bytes and a tenth of the
// total, rounded down: 5242880010 gives 524288001, while 100 or a negative total falls back to the
// fixed minimum. An explicit value replaces both, so 7 wins over the tenth of 10000000000. It is
// held at 0 from below and loses its fraction.
TEST(CachePlan, Reserve) {
  struct Case {
    const char* input;
    std::int64_t reserve;
  };
  const Case cases[] = {
      {R"({})", 524288000},
      {R"({"total_bytes": 10000000000})", 1000000000},
      {R"({"total_bytes": 5242880010})", 524288001},
      {R"({"total_bytes": 5242880000})", 524288000},
      {R"({"total_bytes": 100})", 524288000},
      {R"({"total_bytes": -100})", 524288000},
      {R"({"reserve_bytes": -5})", 0},
      {R"({"reserve_bytes": 7, "total_bytes": 10000000000})", 7},
      {R"({"reserve_bytes": 5.9})", 5},
      {R"({"total_bytes": 9223372036854775807})", 922337203685477580},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.input)["reserve_bytes"], c.reserve) << c.input;
}

// Entries with one key become one download: it takes the earliest needed_from (100, from the
// second entry) but keeps the asset id, url and bytes of the first. An asset already in the
// inventory is neither downloaded nor, without a limit, evicted.
TEST(CachePlan, WantedAssetsMergeByKey) {
  Json p = plan(R"({"needed": [
      {"key": "k", "needed_from": 200, "bytes": 10, "url": "u1", "asset_id": "a1", "manifest_version": "m1"},
      {"key": "k", "needed_from": 100, "bytes": 30, "url": "u2", "asset_id": "a2"},
      {"key": "cached", "needed_from": 0, "bytes": 5}],
    "inventory": [{"key": "cached", "bytes": 5}]})");
  // The shown bytes stay 10 although the merged size is 30, so adding up the items need not give
  // download_bytes. The manifest version is not part of an item.
  EXPECT_EQ(p["downloads"].dump(), R"([{"asset_id":"a1","bytes":10,"key":"k","needed_from":100,"url":"u1"}])");
  EXPECT_EQ(p["download_bytes"], 30);  // the larger size counts
  EXPECT_TRUE(p["stream"].empty());
  EXPECT_TRUE(p["evict"].empty());
  // Missing and negative sizes count as 0; the item shows the first entry's bytes.
  Json q = plan(R"({"needed": [["n", null, -4, 5], ["n", null, null, 9]]})");
  EXPECT_EQ(q["downloads"].dump(), R"([{"asset_id":null,"bytes":-4,"key":"n","needed_from":5,"url":null}])");
  EXPECT_EQ(q["download_bytes"], 0);
}

TEST(CachePlan, DownloadOrder) {
  struct Case {
    const char* needed;
    Keys order;
  };
  const Case cases[] = {
      {R"([["late", null, 1, 20], ["early", null, 900, 10]])", {"early", "late"}},
      {R"([["big", null, 50, 10], ["small", null, 5, 10]])", {"small", "big"}},
      {R"([["a", null, 5, 10], ["B", null, 5, 10]])", {"B", "a"}},
      {R"([["abc", null, 5, 10], ["ab", null, 5, 10]])", {"ab", "abc"}},
      {R"([["\u00e9", null, 5, 10], ["z", null, 5, 10]])", {"z", "\xc3\xa9"}},  // bytes as unsigned
      {R"([["x", null, null, -5], ["y", null, 1, -9223372036854775808]])", {"y", "x"}},
      // Sizes compared after merging: the larger entry of "b" puts it last.
      {R"([["b", null, 1, 10], ["c", null, 5, 10], ["b", null, 9, 10]])", {"c", "b"}},
  };
  for (const auto& c : cases) {
    // With no limit in the input nothing is streamed for lack of space, so the downloads show the
    // complete order.
    Json p = plan(Json{{"needed", parse(c.needed)}});
    EXPECT_EQ(keys(p["downloads"]), c.order) << c.needed;
  }
}

// An asset whose failure count has reached 3 is streamed instead of downloaded; 2 still downloads
// and a missing count reads as 0. Merging keeps the highest count, so the later entry of "three"
// with 0 does not reset it. The ample free space rules out a lack of room as the cause.
TEST(CachePlan, FailedAssetsStream) {
  Json p = plan(R"({"needed": [["two", null, 10, 1, null, null, 2], ["three", null, 20, 2, null, null, 3],
                               ["three", null, 20, 2, null, null, 0], ["none", null, 5, 3]],
                    "free_bytes": 1000000000000})");
  EXPECT_EQ(keys(p["downloads"]), (Keys{"two", "none"}));
  EXPECT_EQ(p["stream"].dump(), R"([{"asset_id":null,"bytes":20,"key":"three","needed_from":2,"reason":"failed","url":null}])");
  EXPECT_EQ(p["missing_bytes"], 20);
  EXPECT_EQ(p["verdict"], "partial");
  // Even with nothing left to download the verdict is "partial", because the assets failed rather
  // than lacked space; "insufficient" is kept for a lack of room.
  Json all = plan(R"({"needed": [["a", null, 1, 1, null, null, 5], ["b", null, 1, 1, null, null, 3]]})");
  EXPECT_TRUE(all["downloads"].empty());
  EXPECT_EQ(all["verdict"], "partial");
}

// Neither free_bytes nor max_cache_bytes is given, so there is no budget to exceed. total_bytes
// only feeds the reserve and does not limit the plan, however small it is.
TEST(CachePlan, UnlimitedPlansDownloadEverything) {
  Json p = plan(R"({"needed": [["huge", null, 9000000000000000000, 1], ["more", null, 9000000000000000000, 2]],
                    "inventory": [["old", 5]], "total_bytes": 10})");
  EXPECT_EQ(keys(p["downloads"]), (Keys{"huge", "more"}));
  EXPECT_TRUE(p["evict"].empty());
  EXPECT_EQ(p["verdict"], "ok");
  EXPECT_EQ(p["download_bytes"], 9223372036854775807);  // held at the top, not wrapped
}

// A cap of 0 makes the first phase take everything it may. Left behind are the pinned asset, the
// ones named by the playing and staged manifests, and "kept", which another manifest still names.
TEST(CachePlan, EvictionOrder) {
  // Unneeded first, then least recently used (never used first), then key.
  Json p = plan(R"({
    "needed": [["kept", null, 1, 0, "m-old"], ["playing", null, 1, 0, "m2"], ["staged", null, 1, 0, "m3"]],
    "inventory": [["kept", 10, 1], ["used9", 10, 9], ["never", 10], ["used0", 10, 0], ["b", 10, 5], ["a", 10, 5],
                  ["pinned", 10, 0, true], ["playing", 10, 0], ["staged", 10, 0], ["kept2", 10]],
    "playing": "m2", "staged": "m3", "max_cache_bytes": 0})");
  // The first phase takes only assets no manifest names, then stops at "kept".
  EXPECT_EQ(p["evict"], Json({"kept2", "never", "used0", "a", "b", "used9"}));
  // Six assets of 10 bytes each; the other four keep holding 40 bytes against a cap of 0, hence
  // the verdict below.
  EXPECT_EQ(p["evict_bytes"], 60);
  EXPECT_EQ(p["verdict"], "insufficient");

  // The comparison itself.
  cache::Cached never{"n", 1, std::nullopt, false}, at_min{"m", 1, std::numeric_limits<std::int64_t>::min(), false},
      at_zero{"z", 1, 0, false}, recent{"r", 1, 99, false};
  using C = cache::Candidate;
  // Both candidates leave the second member at its default, so only the time of last use decides:
  // never used sorts before a use at time 0.
  EXPECT_TRUE(cache::eviction_order(C{&never}, C{&at_zero}));
  EXPECT_FALSE(cache::eviction_order(C{&at_zero}, C{&never}));
  EXPECT_TRUE(cache::eviction_order(C{&recent, false}, C{&never, true}));  // unneeded however recent
  // Never used ranks the same as the smallest int64 time, so the tie falls to the keys and "m"
  // precedes "n".
  EXPECT_TRUE(cache::eviction_order(C{&at_min}, C{&never}));               // equal times: key order
  // An element must not sort before itself; standard sorting algorithms require such a strict
  // order.
  EXPECT_FALSE(cache::eviction_order(C{&never}, C{&never}));
}

// Nothing is wanted for download here, so each eviction comes from holding more than the limits
// allow. Assets go one at a time until the budget is no longer below zero, which may free more
// than the excess: 20 bytes over costs the whole 40 of "b".
TEST(CachePlan, FirstPhaseFreesTheOverUse) {
  struct Case {
    const char* input;
    Keys evict;
    const char* verdict;
  };
  // For the disk limit the budget is free_bytes minus the reserve. 1000 - 1030 is 30 short, so "a"
  // with 40 is enough; 1000 - 1100 is 100 short, and both assets together free only 80. With both
  // limits given, the cap leaves 70 - 80 = -10 and the disk 1000, so the cap decides.
  const Case cases[] = {
      // 120 bytes held, 100 allowed: oldest first until the budget is not negative.
      {R"({"inventory": [["c", 40, 3], ["a", 40, 1], ["b", 40]], "max_cache_bytes": 100})", {"b"}, "ok"},
      {R"({"inventory": [["c", 40, 3], ["a", 40, 1], ["b", 40]], "max_cache_bytes": 30})", {"b", "a", "c"}, "ok"},
      // What remains over the cap is held by pinned or playing assets: insufficient, they stay.
      {R"({"inventory": [["c", 40, 3], ["p", 70, 1, true], ["s", 40]], "needed": [["s", null, 40, 0, "m1"]],
          "playing": "m1", "max_cache_bytes": 100})",
       {"c"}, "insufficient"},
      // The disk's free space above the reserve limits too.
      {R"({"inventory": [["c", 40, 3], ["a", 40, 1]], "free_bytes": 1000, "reserve_bytes": 1030})", {"a"}, "ok"},
      {R"({"inventory": [["c", 40, 3], ["a", 40, 1]], "free_bytes": 1000, "reserve_bytes": 1100})",
       {"a", "c"}, "insufficient"},
      // The tighter of the two limits counts.
      {R"({"inventory": [["c", 40, 3], ["a", 40, 1]], "free_bytes": 1000, "reserve_bytes": 0, "max_cache_bytes": 70})",
       {"a"}, "ok"},
      // Negative sizes count as 0.
      {R"({"inventory": [["neg", -50, 0], ["a", 40, 1]], "max_cache_bytes": 0})", {"neg", "a"}, "ok"},
  };
  for (const auto& c : cases) {
    Json p = plan(c.input);
    Keys got;
    for (const auto& k : p["evict"]) got.push_back(k);
    EXPECT_EQ(got, c.evict) << c.input;
    EXPECT_EQ(p["verdict"], c.verdict) << c.input;
  }
}

// An asset named only by a manifest that is neither playing nor staged is in between: the first
// phase spares it, but the second may take it to make room for a download.
TEST(CachePlan, AnAssetOfAnOlderVersionGoesLast) {
  // Over budget by 20: the first phase takes "gone", however recently used;
  // room for the new asset then takes "old", still named by m1, as well.
  Json p = plan(R"({
    "needed": [["old", null, 30, 0, "m1"], ["new", null, 30, 5, "m2"]],
    "inventory": [["old", 30, 1], ["gone", 30, 999]],
    "playing": "m2", "max_cache_bytes": 40})");
  // Freeing "gone" turns -20 into 10, still 20 short of the 30 that "new" needs; freeing "old"
  // raises the budget to 40.
  EXPECT_EQ(p["evict"], Json({"gone", "old"}));
  EXPECT_EQ(keys(p["downloads"]), (Keys{"new"}));
  EXPECT_EQ(p["verdict"], "ok");
  // The first phase never takes it: the plan stays over budget.
  Json q = plan(R"({
    "needed": [["old", null, 30, 0, "m1"]], "inventory": [["old", 30, 1], ["gone", 30, 999]],
    "playing": "m2", "max_cache_bytes": 10})");
  // 60 held against a cap of 10 is 50 over. "gone" gives back 30, and "old" stays although 20 are
  // still missing, since no download asks for the room.
  EXPECT_EQ(q["evict"], Json({"gone"}));
  EXPECT_EQ(q["verdict"], "insufficient");
}

// Wanted assets are handled in plan order. Each uses the budget left, then whatever eviction can
// add, and is streamed if both together are too small. Evictions happen only when they make the
// asset fit, so a hopeless one costs no cached data.
TEST(CachePlan, SecondPhaseMakesRoomOrStreams) {
  struct Case {
    const char* input;
    Keys downloads;
    Keys evict;
    Keys stream;
    const char* verdict;
  };
  // In the second case 90 bytes are held under a cap of 100, so "x" with 50 lacks 40: "a" gives 30
  // and "b" makes it 60. In the fourth, 500 exceeds 70 + 30 and "x" is streamed, yet "y" with 80
  // fits once "a" is gone, which makes the verdict "partial" instead of "insufficient".
  const Case cases[] = {
      // Room enough: nothing evicted.
      {R"({"needed": [["x", null, 50, 1]], "inventory": [["a", 10, 1]], "max_cache_bytes": 100})",
       {"x"}, {}, {}, "ok"},
      // Room after evicting the oldest.
      {R"({"needed": [["x", null, 50, 1]], "inventory": [["a", 30, 1], ["b", 30, 2], ["c", 30, 3]],
          "max_cache_bytes": 100})",
       {"x"}, {"a", "b"}, {}, "ok"},
      // Larger than the budget and everything evictable: streamed, nothing evicted for it.
      {R"({"needed": [["x", null, 500, 1]], "inventory": [["a", 30, 1]], "max_cache_bytes": 100})",
       {}, {}, {"x"}, "insufficient"},
      {R"({"needed": [["x", null, 500, 1], ["y", null, 80, 2]], "inventory": [["a", 30, 1]], "max_cache_bytes": 100})",
       {"y"}, {"a"}, {"x"}, "partial"},
      // Budget spent in plan order.
      {R"({"needed": [["x", null, 60, 1], ["y", null, 60, 2]], "max_cache_bytes": 100})", {"x"}, {}, {"y"}, "partial"},
      // A pinned or current asset is never evictable.
      {R"({"needed": [["x", null, 60, 1], ["s", null, 1, 0, "m1"]], "inventory": [["p", 50, 1, true], ["s", 50, 1]],
          "staged": "m1", "max_cache_bytes": 150})",
       {}, {}, {"x"}, "insufficient"},
      // Exactly the size: downloaded.
      {R"({"needed": [["x", null, 100, 1]], "free_bytes": 100, "reserve_bytes": 0})", {"x"}, {}, {}, "ok"},
  };
  for (const auto& c : cases) {
    Json p = plan(c.input);
    EXPECT_EQ(keys(p["downloads"]), c.downloads) << c.input;
    Keys got;
    for (const auto& k : p["evict"]) got.push_back(k);
    EXPECT_EQ(got, c.evict) << c.input;
    EXPECT_EQ(keys(p["stream"]), c.stream) << c.input;
    // No entry in this table carries a failure count, so a lack of space is the one possible
    // reason.
    for (const auto& s : p["stream"]) EXPECT_EQ(s["reason"], "no_space") << c.input;
    EXPECT_EQ(p["verdict"], c.verdict) << c.input;
  }
}

TEST(CachePlan, SumsOfTheAnswer) {
  Json p = plan(R"({"needed": [["x", null, 50, 1], ["y", null, 500, 2], ["z", null, 7, 3, null, null, 3]],
                    "inventory": [["a", 30, 1], ["b", -30, 0], ["c", 30, 3]], "max_cache_bytes": 90})");
  // Budget 90 - 60 = 30: x needs 20 more, taken from "a" (30) after "b" (0).
  EXPECT_EQ(p["evict"], Json({"b", "a"}));
  // The size -30 of "b" counts as 0; added as it stands it would cancel the 30 of "a".
  EXPECT_EQ(p["evict_bytes"], 30);
  EXPECT_EQ(p["download_bytes"], 50);
  // 500 for "y" and 7 for "z": streamed bytes count whatever the reason. After "x" the budget is
  // 10, and with the 30 of "c" still far below 500.
  EXPECT_EQ(p["missing_bytes"], 507);
  EXPECT_EQ(keys(p["stream"]), (Keys{"y", "z"}));
  EXPECT_EQ(p["stream"][0]["reason"], "no_space");
  EXPECT_EQ(p["stream"][1]["reason"], "failed");
  EXPECT_EQ(p["verdict"], "partial");
}

// Refusals are compared word for word, so a changed message fails here. Leaving a list out is
// allowed but null is not, whereas free_bytes and playing accept null. A positional entry may stop
// after its last required element, which is why other tests pass four elements for a needed asset
// while three are refused.
TEST(CachePlan, Refusals) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {R"({"needed": null})", "invalid type: null, expected a sequence"},
      {R"({"inventory": null})", "invalid type: null, expected a sequence"},
      {R"({"free_bytes": "5"})", "invalid type: string \"5\", expected a number"},
      {R"({"playing": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"needed": [{"key": "k"}]})", "missing field `needed_from`"},
      {R"({"needed": [{"needed_from": 1}]})", "missing field `key`"},
      {R"({"needed": [{"key": "k", "needed_from": null}]})", "invalid type: null, expected a number"},
      {R"({"needed": [{"key": null, "needed_from": 1}]})", "invalid type: null, expected a string"},
      {R"({"needed": [["k", null, 5]]})", "invalid length 3, expected struct Needed with 7 elements"},
      {R"({"needed": [["k", null, 5, 1, null, null, 0, 8]]})", "invalid length 8, expected fewer elements in array"},
      {R"({"needed": [5]})", "invalid type: integer `5`, expected struct Needed"},
      {R"({"inventory": [{"key": "k"}]})", "missing field `bytes`"},
      {R"({"inventory": [{"key": "k", "bytes": 1, "pinned": null}]})", "invalid type: null, expected a boolean"},
      {R"({"inventory": [["k"]]})", "invalid length 1, expected struct Cached with 4 elements"},
      {R"({"inventory": [["k", 1, 2, false, 5]]})", "invalid length 5, expected fewer elements in array"},
      {R"([[], [], 1, 2, 3, 4, "a", "b", 9])", "invalid length 9, expected fewer elements in array"},
      {R"("plan")", "invalid type: string \"plan\", expected struct PlanInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result(parse(c.input)), std::string("cache.plan: invalid input: ") + c.text) << c.input;
  // Lenient numbers: 5.9 reads 5, -1.5 reads -2; a pinned flag may be left out.
  EXPECT_EQ(plan(R"({"free_bytes": 5.9, "reserve_bytes": 0, "needed": [["x", null, 5, 1]]})")["verdict"], "ok");
  // The fraction is dropped, not rounded: 5.9 leaves 5 bytes, one too few for a size of 6.
  EXPECT_EQ(plan(R"({"free_bytes": 5.9, "reserve_bytes": 0, "needed": [["x", null, 6, 1]]})")["verdict"], "insufficient");
  // Starting at -2, evicting the 2 bytes of "a" brings the budget to exactly 0, which is enough.
  EXPECT_EQ(plan(R"({"free_bytes": -1.5, "reserve_bytes": 0, "inventory": [["a", 2]]})")["evict"], Json({"a"}));
}

}  // namespace
}  // namespace core_wasm
