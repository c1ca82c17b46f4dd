// The show runner's pure helpers: the programme key spellings at the
// runtime's edges, the collections record of live and published rows, and
// the playback identity key.
#include <gtest/gtest.h>

#include "bx_player/show/run_show.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/content/render/session_refresh.hpp"

namespace bx_player::runtime {
namespace {

using core_wasm::Json;

// Table-driven checks: J parses a row's input text, one function is called on it, and the result
// is compared with the row's expected value. The first two tests compare parsed JSON, so spacing
// in their expected texts does not matter, while the last compares the key as plain text. Rows
// share no state, and a failed row prints its input or name and lets the rest run.
Json J(const char* text) { return Json::parse(text); }

TEST(ProgrammeAliases, EachOperationOnItsTable) {
  struct Case {
    const char* op;
    const char* in;
    const char* out;
  };
  // "out" acts only when program_key is present and then overwrites the other spelling, so 1
  // replaces 9 and even null is copied. "in" only fills in a missing program_key, and copies
  // programme only if it is an object: 7 stays alone. "list" keeps an existing programs array,
  // even an empty one; otherwise a programmes array takes its place. "publish" adds a programmes
  // array beside programs, where the non-object entry 3 becomes {}.
  const Case cases[] = {
      {"out", R"({"program_key":1,"program":{"id":2}})", R"({"program":{"id":2},"program_key":1,"programme":{"id":2},"programme_key":1})"},
      {"out", R"({"program":{"id":2}})", R"({"program":{"id":2}})"},
      {"out", R"({"program_key":1,"programme_key":9})", R"({"program_key":1,"programme_key":1})"},
      {"out", R"({"program_key":null,"programme":5})", R"({"program_key":null,"programme_key":null,"programme":5})"},
      {"in", R"({"programme_key":7})", R"({"program_key":7,"programme_key":7})"},
      {"in", R"({"programme":7})", R"({"programme":7})"},
      {"in", R"({"programme":{"a":1}})", R"({"program":{"a":1},"programme":{"a":1}})"},
      {"in", R"({"program_key":1,"programme_key":2})", R"({"program_key":1,"programme_key":2})"},
      {"list", R"({"programmes":[{"programme":{"id":1}},{"program":2,"programme":3},5]})",
       R"({"programs":[{"program":{"id":1}},{"program":2},5]})"},
      {"list", R"({"programs":[],"programmes":[1]})", R"({"programs":[],"programmes":[1]})"},
      {"list", R"({"programs":{},"programmes":5})", R"({"programs":{}})"},
      {"list", R"({"programs":{},"programmes":[{"a":1}]})", R"({"programs":[{"a":1}]})"},
      {"list", R"({"other":1})", R"({"other":1})"},
      {"publish", R"({"programs":[{"program":1,"key":2},3]})",
       R"({"programmes":[{"key":2,"programme":1},{}],"programs":[{"key":2,"program":1},3]})"},
      {"publish", R"({"programs":[{"key":2,"programme":9}]})",
       R"({"programmes":[{"key":2,"programme":9}],"programs":[{"key":2,"programme":9}]})"},
      {"publish", R"({"programs":{}})", R"({"programs":{}})"},
  };
  for (const auto& c : cases) {
    const std::string op = c.op;
    // An op other than "out", "in" or "list" runs programs_list, so a further operation needs its
    // own branch here.
    Json got = op == "out"    ? zone_deck::with_programme_aliases(J(c.in))
               : op == "in"   ? zone_deck::accept_programme_keys(J(c.in))
               : op == "list" ? zone_deck::accept_programmes_list(J(c.in))
                              : zone_deck::programs_list(J(c.in));
    EXPECT_EQ(got, J(c.out)) << c.op << " " << c.in;
  }
  // Values that are not objects pass every operation unchanged.
  for (const char* text : {"[1,{\"program_key\":1}]", "\"program_key\"", "null", "5"}) {
    // The array holds an object with program_key, so its unchanged return also shows that aliases
    // are not added inside a top-level array.
    EXPECT_EQ(zone_deck::with_programme_aliases(J(text)), J(text));
    EXPECT_EQ(zone_deck::accept_programme_keys(J(text)), J(text));
    EXPECT_EQ(zone_deck::accept_programmes_list(J(text)), J(text));
    EXPECT_EQ(zone_deck::programs_list(J(text)), J(text));
  }
}

// Builds the live table from a text of the form {ref: [rows]}, wrapping each JSON row in the
// table's own row type.
local_sensors::SourceTable table(const char* text) {
  local_sensors::SourceTable t;
  // The document needs a name because items() only refers to it; a temporary could be gone before
  // the loop reads it.
  const Json doc = J(text);
  for (const auto& [id, rows] : doc.items()) {
    // Indexing creates the entry even when there are no rows, which keeps "A":[] distinct from a
    // ref that is absent.
    auto& list = t[id];
    for (auto& row : rows) list.push_back({row});
  }
  return t;
}

TEST(DataCollections, LiveRowsFirstThenThePublishedOnesTheyDoNotReplace) {
  struct Case {
    const char* what;
    const char* table;
    const char* data;  // "" for none
    const char* want;  // "" for no record
  };
  // A record exists only if some live list holds a row. A published source counts when it has a
  // ref, its kind is exactly "feed" or "records" and its rows are an array. With live x and y,
  // published y is dropped, while z and the row without a ref are appended after them.
  const Case cases[] = {
      {"only empty lists", R"({"A":[],"B":[]})", R"({"sources":[{"ref":"A","kind":"feed","rows":[1]}]})", ""},
      {"no table", R"({})", R"({"sources":[{"ref":"A","kind":"feed","rows":[1]}]})", ""},
      {"an empty list keeps the published rows", R"({"A":[],"X":[{"ref":"x"}]})",
       R"({"sources":[{"ref":"A","kind":"feed","rows":["r1","r2"]}]})",
       R"({"A":["r1","r2"],"X":[{"ref":"x"}]})"},
      {"an empty list without a source", R"({"B":[],"X":[1]})", "", R"({"B":[],"X":[1]})"},
      {"sources that do not count", R"({"A":[{"ref":"a"}]})",
       R"({"sources":[{"ref":"A","kind":"other","rows":[1]},{"kind":"feed","rows":[2]},{"ref":"C","kind":"records","rows":5},7,
                      {"ref":"D","kind":"Feed","rows":[3]}]})",
       R"({"A":[{"ref":"a"}]})"},
      {"the first source of a ref wins", R"({"X":[1]})",
       R"({"sources":[{"ref":"A","kind":"records","rows":[1]},{"ref":"A","kind":"feed","rows":[2]}]})",
       R"({"A":[1],"X":[1]})"},
      {"live rows replace the published rows of their ref", R"({"A":[{"ref":"x","v":1},{"ref":"y","v":1}]})",
       R"({"sources":[{"ref":"A","kind":"feed","rows":[{"ref":"y","v":0},{"ref":"z","v":0},{"v":0}]}]})",
       R"({"A":[{"ref":"x","v":1},{"ref":"y","v":1},{"ref":"z","v":0},{"v":0}]})"},
      {"a live row without a ref drops the published row whose ref is empty", R"({"A":[{"v":1},5]})",
       R"({"sources":[{"ref":"A","kind":"feed","rows":[{"ref":"","v":0},{"ref":"q"}]}]})",
       R"({"A":[{"v":1},5,{"ref":"q"}]})"},
      {"ids compare byte for byte", R"({"a":[1]})", R"({"sources":[{"ref":"A","kind":"feed","rows":[2]}]})",
       R"({"A":[2],"a":[1]})"},
      {"a data document that is not an object", R"({"A":[1]})", "[1]", R"({"A":[1]})"},
  };
  for (const auto& c : cases) {
    const std::string data_text = c.data;
    // Absent data reaches data_sources as a null pointer, not as this null value, so it stays a
    // separate case from a document of the wrong type such as [1].
    const Json data = data_text.empty() ? Json() : J(c.data);
    auto got = run_show::data_sources(table(c.table), data_text.empty() ? nullptr : &data);
    // Where a record is expected but missing, value_or supplies a string that equals none of the
    // expected objects, so the row fails by name instead of throwing.
    if (std::string(c.want).empty())
      EXPECT_FALSE(got.has_value()) << c.what;
    else
      EXPECT_EQ(got.value_or(Json("(none)")), J(c.want)) << c.what;
  }
}

TEST(PlaybackKey, VolatileMembersAndSigningParametersLeftOut) {
  const Json a = J(R"({"shots":[1],"server_now":1,"expires_at":2,"generated_at":3,"manifest_version":"v1",
                      "urls":{"m":"https://c/x.mp4?expires=1&sig=a&w=1","n":5}})");
  // Differs from a in the four volatile values, the expires and sig values, and the order of URL
  // members and query parameters; w=1 is what both queries keep.
  const Json b = J(R"({"shots":[1],"server_now":9,"expires_at":8,"generated_at":7,"manifest_version":"v2",
                      "urls":{"n":5,"m":"https://c/x.mp4?w=1&sig=b&expires=2"}})");
  using session_refresh::playback_key;
  EXPECT_EQ(playback_key("k", a), playback_key("k", b));
  // Pins the layout: name, document without urls and volatile members, then the cleaned urls,
  // joined by bars. Equality alone would also hold for a constant key.
  EXPECT_EQ(playback_key("k", a), R"(k|{"shots":[1]}|{"m":"https://c/x.mp4?w=1","n":5})");
  struct Case {
    const char* doc;
    const char* key;
  };
  // Parameter names match by case, so Expires stays. Empty query parts vanish, as does the
  // question mark once no parameter is left. Only top-level volatile members are removed, so
  // inner.server_now stays, and urls that are not an object count as {}.
  const Case cases[] = {
      {R"({"urls":{"m":"https://c/y.mp4?w=1"}})", R"(k|{}|{"m":"https://c/y.mp4?w=1"})"},
      {R"({"urls":{"m":"https://c/x.mp4?w=1&h=2"}})", R"(k|{}|{"m":"https://c/x.mp4?w=1&h=2"})"},
      {R"({"urls":{"m":"https://c/x.mp4?expires=1&sig=2"}})", R"(k|{}|{"m":"https://c/x.mp4"})"},
      {R"({"urls":{"m":"https://c/x.mp4?Expires=1"}})", R"(k|{}|{"m":"https://c/x.mp4?Expires=1"})"},
      {R"({"urls":{"m":"https://c/x.mp4?a=1&&b=2&"}})", R"(k|{}|{"m":"https://c/x.mp4?a=1&b=2"})"},
      {R"([1,2])", R"(k|{}|{})"},
      {R"({"urls":["https://c/x"],"a":1})", R"(k|{"a":1}|{})"},
      {R"({"inner":{"server_now":1}})", R"(k|{"inner":{"server_now":1}}|{})"},
  };
  for (const auto& c : cases) EXPECT_EQ(playback_key("k", J(c.doc)), c.key) << c.doc;
}

}  // namespace
}  // namespace bx_player::runtime
