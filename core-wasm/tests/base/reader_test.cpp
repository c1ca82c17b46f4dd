// The record reader's texts, on small records shaped like the core's own.
#include "core_wasm/base/reader.hpp"
#include "support/core.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace core_wasm {
namespace {

using reader::ReadError;

// The trailing underscores avoid the C++ keywords auto and operator. The JSON spellings stand in
// Spec<Advance>::names, in the same order as these enumerators, so a new value has to be added at
// the same place in both.
enum class Advance { auto_, operator_ };
enum class Phase { idle, story, ending };

struct Part {
  // The member initialisers are what a reader sees when an input leaves out a field that is not
  // required.
  std::string label;
  std::int64_t ms = 0;
  Advance advance = Advance::auto_;
  std::map<std::string, std::string, std::less<>> program;
};

struct Span {
  // Not required by its Spec, so both {} and an omitted array element leave it at 0.
  std::int64_t ms = 0;
};

// Carries no data; the choice of this alternative is the whole message.
struct Manual {};
struct At {
  std::int64_t at = 0;
};
struct Before {
  std::int64_t at = 0;
  std::int64_t offset_ms = 0;
};
using Trigger = std::variant<Manual, At, Before>;

struct Step {
  // Combines the nested shapes in one record: a tagged variant, an optional record and a list of
  // records.
  std::string id;
  Trigger trigger;
  std::optional<Span> ending;
  std::vector<Part> parts;
};

// Strict integers, a count, a position field and a four-integer tuple.
struct Peer {
  // Left empty both when the key is absent from an object and when its value is null.
  std::optional<std::string> device;
  std::int64_t now = 0;
  std::uint64_t peers_live = 0;
  std::optional<std::array<std::int64_t, 4>> beat;
  double seed = 0;
  bool lan_only = false;
};

// A field with a second key spelling.
struct Show {
  bool has_program = false;
  std::int64_t ms = 0;
};

// Events whose array form refuses extra elements as a plain record does.
struct Ping {};
struct Move {
  std::int64_t to = 0;
};
using Signal = std::variant<Ping, Move>;

}  // namespace

// The Spec specialisations have to stand in a namespace that encloses reader, so the unnamed
// namespace is closed before them and opened again afterwards. They also have to come before the
// first read or write that uses them.
template <>
struct reader::Spec<Show> {
  static constexpr std::string_view name = "Show";
  // The order of the tuple is the order of elements in the array form, so [true, 1] sets
  // has_program and then ms. A field made with required() is an error when missing; one made with
  // field() keeps its initial value.
  static constexpr auto fields = std::tuple{aliased(field("has_program", &Show::has_program), "has_programme"),
                                            required("ms", &Show::ms, lenient)};
};
template <>
struct reader::Spec<Ping> {
  // The tag is matched against the input's type value, while the name is used in error texts.
  static constexpr std::string_view tag = "ping";
  static constexpr std::string_view name = "Signal::Ping";
  static constexpr auto fields = std::tuple{};
};
template <>
struct reader::Spec<Move> {
  static constexpr std::string_view tag = "move";
  static constexpr std::string_view name = "Signal::Move";
  static constexpr auto fields = std::tuple{required("to", &Move::to, lenient)};
};
template <>
struct reader::Spec<Signal> {
  // The last argument selects the wording for surplus array elements: "expected fewer elements in
  // array", as for a plain record, in place of the count that Trigger reports.
  static Signal take(Json& v) { return take_tagged<Ping, Move>(v, "Signal", "type", Overflow::fewer_elements); }
};

template <>
struct reader::Spec<Advance> {
  // Used both to match input and to list the accepted spellings in a refusal, in this order.
  static constexpr std::array<std::string_view, 2> names{"auto", "operator"};
};
template <>
struct reader::Spec<Phase> {
  // Three names, so that a refusal says "expected one of"; with two, as in Advance, it joins them
  // with "or".
  static constexpr std::array<std::string_view, 3> names{"idle", "story", "ending"};
};
template <>
struct reader::Spec<Part> {
  static constexpr std::string_view name = "Part";
  // Reordering these entries would change the array form, which has no keys to go by. The lenient
  // reader lets ms be a fraction and rounds it down, and text_map insists that each value in the
  // map is a string.
  static constexpr auto fields = std::tuple{
      field("label", &Part::label), required("ms", &Part::ms, lenient),
      field("advance", &Part::advance), field("program", &Part::program, text_map)};
};
template <>
struct reader::Spec<Span> {
  static constexpr std::string_view name = "Span";
  static constexpr auto fields = std::tuple{field("ms", &Span::ms, lenient)};
};
template <>
struct reader::Spec<Manual> {
  static constexpr std::string_view tag = "manual";
  static constexpr std::string_view name = "Trigger::Manual";
  static constexpr auto fields = std::tuple{};
};
template <>
struct reader::Spec<At> {
  static constexpr std::string_view tag = "at";
  static constexpr std::string_view name = "Trigger::At";
  // The tag is not listed as a field: in an array it takes the first element, so ["at", 5] hands
  // only 5 to this tuple.
  static constexpr auto fields = std::tuple{required("at", &At::at, lenient)};
};
template <>
struct reader::Spec<Before> {
  static constexpr std::string_view tag = "before";
  static constexpr std::string_view name = "Trigger::Before";
  // Both fields are required and are checked in this order, so an input lacking both is refused
  // for at.
  static constexpr auto fields = std::tuple{required("at", &Before::at, lenient),
                                            required("offset_ms", &Before::offset_ms, lenient)};
};
template <>
struct reader::Spec<Trigger> {
  // The alternatives are listed in the order of the variant, which is also the order in which an
  // unknown tag's error names them.
  static Trigger take(Json& v) { return take_tagged<Manual, At, Before>(v, "Trigger"); }
  // Adds the type key on the way out, so a written trigger can be read again.
  static Json write(const Trigger& t) { return write_tagged(t); }
};
template <>
struct reader::Spec<Step> {
  static constexpr std::string_view name = "Step";
  // Id comes before trigger, so an empty object is reported as missing id.
  static constexpr auto fields =
      std::tuple{required("id", &Step::id), required("trigger", &Step::trigger),
                 field("ending", &Step::ending), field("parts", &Step::parts)};
};
template <>
struct reader::Spec<Peer> {
  static constexpr std::string_view name = "Peer";
  // Unlike lenient, i64 and usize refuse fractions, even 3.0, and values out of range. The readers
  // nest from the inside out: beat is optional, and when present must be exactly four strict
  // integers.
  static constexpr auto fields = std::tuple{
      position("device", &Peer::device),
      required("now", &Peer::now, i64),
      required("peers_live", &Peer::peers_live, usize),
      field("beat", &Peer::beat, optional(tuple<4>(i64))),
      field("seed", &Peer::seed),
      field("lan_only", &Peer::lan_only)};
};

namespace {

// Reads the text as a T and returns the refusal's text; an input that is accepted gives "(read)"
// instead.
template <class T>
std::string refusal(const char* text) {
  return test::read_refusal<T>(text);
}

struct Case {
  const char* input;
  const char* text;
};

TEST(Reader, PartRefusals) {
  // For a short array the reported length is the index of the first element that may not be left
  // out, not the array's size. [] gives 1 because label at index 0 has a default and ms at index 1
  // does not. A surplus is reported by the real size, 5 in the fourth row. An enum may also be
  // written as a map with its name as the single key and null as the value.
  const Case cases[] = {
      {R"({})", "missing field `ms`"},
      {R"([])", "invalid length 1, expected struct Part with 4 elements"},
      {R"([""])", "invalid length 1, expected struct Part with 4 elements"},
      {R"(["", 1, "auto", {}, 5])", "invalid length 5, expected fewer elements in array"},
      {R"({"ms": 1, "advance": "manual"})", "unknown variant `manual`, expected `auto` or `operator`"},
      {R"({"ms": 1, "advance": {}})", "invalid value: map, expected map with a single key"},
      {R"({"ms": 1, "advance": {"auto": null, "operator": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"ms": 1, "advance": {"x": null}})", "unknown variant `x`, expected `auto` or `operator`"},
      {R"({"ms": 1, "advance": {"auto": 1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"ms": 1, "advance": ["auto"]})", "invalid type: sequence, expected string or map"},
      {R"({"ms": 1, "advance": null})", "invalid type: null, expected string or map"},
      {R"({"ms": null})", "invalid type: null, expected a number"},
      {R"({"ms": "5"})", "invalid type: string \"5\", expected a number"},
      {R"({"ms": true})", "invalid type: boolean `true`, expected a number"},
      {R"({"ms": []})", "invalid type: sequence, expected a number"},
      {R"({"ms": {}})", "invalid type: map, expected a number"},
      {R"({"ms": 1, "label": null})", "invalid type: null, expected a string"},
      {R"({"ms": 1, "program": null})", "invalid type: null, expected a map"},
      {R"({"ms": 1, "program": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {R"(42)", "invalid type: integer `42`, expected struct Part"},
      {R"(-1.5)", "invalid type: floating point `-1.5`, expected struct Part"},
      {R"("x")", "invalid type: string \"x\", expected struct Part"},
      {R"(null)", "invalid type: null, expected struct Part"},
      // Keys are read in byte order: "advance" fails before "ms" is looked at.
      {R"({"ms": null, "advance": "x"})", "unknown variant `x`, expected `auto` or `operator`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Part>(c.input), c.text) << c.input;
}

TEST(Reader, EnumListsThreeOrMoreAsOneOf) {
  struct P {
    Phase phase = Phase::idle;
  };
  // Names match by exact letter case, so the capital E makes this an unknown variant.
  Json bad = "Ending";
  try {
    reader::read<Phase>(bad);
    // Reached only if the read does not throw, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.text(), "unknown variant `Ending`, expected one of `idle`, `story`, `ending`");
  }
  // The map form with a null value means the same as the bare string.
  EXPECT_EQ(reader::read<Phase>(Json::parse(R"({"ending": null})")), Phase::ending);
  EXPECT_EQ(reader::read<Phase>(Json("story")), Phase::story);
}

TEST(Reader, ObjectAndArrayFormsReadTheSame) {
  // The object has an extra key, other, which is ignored; the array form refuses extra elements
  // instead.
  auto a = reader::read<Part>(Json::parse(R"({"label": "x", "ms": 2.9, "advance": "operator",
                                              "program": {"k": "v"}, "other": [1]})"));
  auto b = reader::read<Part>(Json::parse(R"(["x", 2.9, "operator", {"k": "v"}])"));
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.label, "x");
    // 2.9 is rounded down, not to the nearest whole number.
    EXPECT_EQ(p.ms, 2);
    EXPECT_EQ(p.advance, Advance::operator_);
    EXPECT_EQ(p.program.at("k"), "v");
  }
  // Trailing fields with defaults may be left off an array, but label has to be given here because
  // ms comes after it.
  auto d = reader::read<Part>(Json::parse(R"(["", 7])"));
  EXPECT_EQ(d.ms, 7);
  EXPECT_EQ(d.advance, Advance::auto_);
  // Keys in another letter case are other keys: ignored, and the field is missing.
  EXPECT_EQ(refusal<Part>(R"({"MS": 1})"), "missing field `ms`");
}

TEST(Reader, LenientWholeNumbers) {
  // Fractions round towards minus infinity, so -0.5 gives -1 where truncation would give 0.
  // Numbers beyond the range are held at its ends: 9223372036854775808 is 2^63, one too many, and
  // gives the largest value, while its negative is exactly the smallest and needs no holding.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"12.9", 12},
      {"-0.5", -1},
      {"-2.5", -3},
      {"1e3", 1000},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"-1e300", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9.3e18", std::numeric_limits<std::int64_t>::max()},
  };
  for (auto [text, want] : cases) {
    Json v = Json::parse(text);
    EXPECT_EQ(reader::lenient(v), want) << text;
  }
  // JSON text has no spelling for infinity, so the value is built directly. It is refused,
  // although a finite 1e300 is held at the limit.
  Json inf = std::numeric_limits<double>::infinity();
  // Proves that the call throws; the try block below checks just the text and would pass silently
  // if nothing were thrown.
  EXPECT_THROW(reader::lenient(inf), ReadError);
  try {
    reader::lenient(inf);
  } catch (const ReadError& e) {
    EXPECT_EQ(e.text(), "expected a finite number");
  }
}

TEST(Reader, TaggedTriggers) {
  // The number is the index of the alternative within Trigger. Keys that the chosen alternative
  // does not know are ignored whatever their type, so a manual trigger accepts a text under at.
  const std::pair<const char*, std::size_t> accepted[] = {
      {R"({"type": "manual", "at": "anything"})", 0},
      {R"({"type": "at", "at": 5})", 1},
      {R"({"type": "before", "at": 5, "offset_ms": 2, "note": "x"})", 2},
      {R"(["manual"])", 0},
      {R"(["at", 5])", 1},
      {R"(["before", 5, 2])", 2},
  };
  for (auto [text, index] : accepted) {
    auto t = reader::read<Trigger>(Json::parse(text));
    EXPECT_EQ(t.index(), index) << text;
  }
  auto before = std::get<Before>(reader::read<Trigger>(Json::parse(R"(["before", 5.5, 2])")));
  // The array form uses the same lenient reader as the object form, so 5.5 becomes 5.
  EXPECT_EQ(before.at, 5);
  EXPECT_EQ(before.offset_ms, 2);

  // Lengths count the elements after the tag: ["at"] has length 0 and ["before", 1, 2, 3] has
  // length 3. The tag itself must be a string in exact letter case; a missing tag is reported as a
  // missing field in both forms, while null is refused by type.
  const Case refused[] = {
      {R"({"at": 5})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type": "At"})", "unknown variant `At`, expected one of `manual`, `at`, `before`"},
      {R"({"type": null})", "invalid type: null, expected variant identifier"},
      {R"({"type": {"at": null}})", "invalid type: map, expected variant identifier"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum Trigger"},
      {R"({"type": "at"})", "missing field `at`"},
      {R"({"type": "before"})", "missing field `at`"},
      {R"({"type": "before", "at": 1})", "missing field `offset_ms`"},
      {R"(["manual", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["at"])", "invalid length 0, expected struct variant Trigger::At with 1 element"},
      {R"(["at", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["before", 1])", "invalid length 1, expected struct variant Trigger::Before with 2 elements"},
      {R"(["before", 1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type": "at", "at": null})", "invalid type: null, expected a number"},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal<Trigger>(c.input), c.text) << c.input;
}

TEST(Reader, NestedRecordsAndLists) {
  // A fault inside a nested record surfaces with its own text and no hint of the outer record.
  // Parts may be absent but not null, whereas ending, being optional, takes null as none.
  const Case cases[] = {
      {R"({"id": "a", "trigger": null})", "invalid type: null, expected internally tagged enum Trigger"},
      {R"({"id": "a", "trigger": ["manual"], "parts": [5]})", "invalid type: integer `5`, expected struct Part"},
      {R"({"id": "a", "trigger": ["manual"], "parts": null})", "invalid type: null, expected a sequence"},
      {R"({"id": "a", "trigger": ["manual"], "parts": [{}]})", "missing field `ms`"},
      {R"({"trigger": ["manual"]})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"(["a"])", "invalid length 1, expected struct Step with 4 elements"},
      {R"({"id": "a", "trigger": ["manual"], "ending": {"ms": null}})", "invalid type: null, expected a number"},
      {R"({"id": "a", "trigger": ["manual"], "ending": [1, 2]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Step>(c.input), c.text) << c.input;

  // Array forms nest freely: the trigger is an array led by its tag, null stands for no ending,
  // and the outer brackets of the last element are the list while the inner ones are a single
  // Part.
  auto s = reader::read<Step>(Json::parse(R"(["a", ["at", 5], null, [[ "p", 3 ]]])"));
  EXPECT_EQ(s.id, "a");
  EXPECT_FALSE(s.ending.has_value());
  ASSERT_EQ(s.parts.size(), 1u);
  EXPECT_EQ(s.parts[0].ms, 3);
  auto t = reader::read<Step>(Json::parse(R"({"id": "a", "trigger": {"type": "manual"}, "ending": {}})"));
  // An empty object is a present ending with default values, which is not the same as null or an
  // absent key.
  ASSERT_TRUE(t.ending.has_value());
  EXPECT_EQ(t.ending->ms, 0);
}

TEST(Reader, StrictIntegersCountsAndPositions) {
  // The wording depends on what is wrong: a fraction is an invalid type, even the whole 3.0, while
  // an integer outside the range, such as 2^63 for i64 or -1 for usize, is an invalid value.
  const Case cases[] = {
      {R"({"now": 1.5, "peers_live": 0})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"now": 3.0, "peers_live": 0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"now": 9223372036854775808, "peers_live": 0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"now": 1, "peers_live": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"now": 1, "peers_live": 0.5})", "invalid type: floating point `0.5`, expected usize"},
      {R"({"now": 1, "peers_live": 0, "beat": [1, 2, 3]})", "invalid length 3, expected a tuple of size 4"},
      {R"({"now": 1, "peers_live": 0, "beat": [1, 2, 3, 4, 5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"now": 1, "peers_live": 0, "beat": 7})", "invalid type: integer `7`, expected a tuple of size 4"},
      {R"({"now": 1, "peers_live": 0, "seed": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"now": 1, "peers_live": 0, "lan_only": null})", "invalid type: null, expected a boolean"},
      {R"({"now": 1})", "missing field `peers_live`"},
      // A position field may be left out of an object but not out of an array.
      {R"([])", "invalid length 0, expected struct Peer with 6 elements"},
      {R"([null])", "invalid length 1, expected struct Peer with 6 elements"},
      {R"([null, 1])", "invalid length 2, expected struct Peer with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Peer>(c.input), c.text) << c.input;

  auto p = reader::read<Peer>(Json::parse(R"({"now": -4, "peers_live": 18446744073709551615})"));
  EXPECT_FALSE(p.device.has_value());
  EXPECT_EQ(p.now, -4);
  // The full unsigned range has to survive; passing through a signed integer would lose this
  // count.
  EXPECT_EQ(p.peers_live, std::numeric_limits<std::uint64_t>::max());
  auto q = reader::read<Peer>(Json::parse(R"(["d", 1, 2, [1, 2, 3, 4], 0.5, true])"));
  EXPECT_EQ(q.device, "d");
  // The fourth element shows that the whole tuple was read, in order.
  EXPECT_EQ((*q.beat)[3], 4);
  EXPECT_EQ(q.seed, 0.5);
  EXPECT_TRUE(q.lan_only);
}

TEST(Reader, WriteGivesKeysInByteOrderAndReadsBack) {
  Peer p;
  p.now = 7;
  p.beat = std::array<std::int64_t, 4>{1, 2, 3, 4};
  Json w = reader::write(p);
  // The keys come out in byte order, not in the order of the Spec. An empty device is written as
  // null instead of being left out, and seed keeps its decimal point, so it stays a float when
  // read again.
  EXPECT_EQ(w.dump(), R"({"beat":[1,2,3,4],"device":null,"lan_only":false,"now":7,"peers_live":0,"seed":0.0})");
  // Reading the written value back exercises the null device and the tuple.
  auto back = reader::read<Peer>(w);
  EXPECT_EQ(back.now, 7);
  EXPECT_EQ(back.beat, p.beat);

  Trigger t = Before{5, 2};
  // The tag is sorted in among the fields, and so comes last here.
  EXPECT_EQ(reader::write(t).dump(), R"({"at":5,"offset_ms":2,"type":"before"})");
  EXPECT_EQ(reader::write(Advance::operator_).dump(), R"("operator")");
}

TEST(Reader, AliasedKeys) {
  EXPECT_TRUE(reader::read<Show>(Json::parse(R"({"has_programme": true, "ms": 1})")).has_program);
  EXPECT_TRUE(reader::read<Show>(Json::parse(R"({"has_program": true, "ms": 1})")).has_program);
  EXPECT_TRUE(reader::read<Show>(Json::parse(R"([true, 1])")).has_program);
  // Giving both spellings is refused as a duplicate, even if the values were to agree, and the
  // text names the field by its main key. The second spelling also satisfies the field fully, so
  // the last row goes on to complain about ms.
  const Case cases[] = {
      {R"({"has_program": true, "has_programme": false, "ms": 1})", "duplicate field `has_program`"},
      {R"({"has_programme": 1, "ms": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"has_programme": true})", "missing field `ms`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Show>(c.input), c.text) << c.input;
  // Written under its own key only.
  Show s;
  s.has_program = true;
  EXPECT_EQ(reader::write(s).dump(), R"({"has_program":true,"ms":0})");
}

TEST(Reader, TaggedArraysRefusingExtraElementsAsRecordsDo) {
  EXPECT_EQ(std::get<Move>(reader::read<Signal>(Json::parse(R"(["move", 4])"))).to, 4);
  // The same surplus under Trigger would read "expected 0 elements in sequence". A short array
  // keeps the usual wording, and the object form still ignores unknown keys, so the last row is
  // accepted.
  const Case cases[] = {
      {R"(["ping", 1])", "invalid length 1, expected fewer elements in array"},
      {R"(["move", 1, 2])", "invalid length 2, expected fewer elements in array"},
      {R"(["move"])", "invalid length 0, expected struct variant Signal::Move with 1 element"},
      {R"({"type": "ping", "to": 1})", "(read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<Signal>(c.input), c.text) << c.input;
}

TEST(Reader, DescribesValues) {
  // Texts are quoted and escaped as in JSON, so a quote or line break cannot disturb the message.
  // Signed and unsigned numbers are both called integers, and arrays and maps are named without
  // their contents.
  const std::pair<Json, const char*> cases[] = {
      {Json(nullptr), "null"},
      {Json(false), "boolean `false`"},
      {Json(-3), "integer `-3`"},
      {Json(3u), "integer `3`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(1e300), "floating point `1e+300`"},
      {Json("a\"b\n"), "string \"a\\\"b\\n\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(reader::describe(v), want);
}

TEST(Reader, ReadResultTurnsFaultsIntoErrors) {
  // The read is passed as a callable so that its ReadError is thrown inside read_result and can be
  // turned into an error there.
  auto bad = reader::read_result([] { return reader::read<Span>(Json(1)); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected struct Span");
  // The array [4] is the positional form of Span, so 4 lands in ms.
  auto good = reader::read_result([] { return reader::read<Span>(Json::array({4})); });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ms, 4);
}

// The located text leads with the path of record fields, list elements and
// map keys the fault was met under; the plain text stays the reader's own.
TEST(Reader, LocatedTextsNameWhereTheFaultWasMet) {
  struct Located {
    const char* input;
    // An empty path stands for a fault met at the outermost record, whose text then carries no
    // prefix.
    const char* path;
    const char* text;
  };
  // A missing field is located at the record that lacks it, so the path is parts[0] and not
  // parts[0].ms. Inputs in array form still get field names: in ["a", ["at", null]] the null is at
  // trigger.at. List elements are counted from 0, and map keys are joined with a dot like fields.
  const Located step_cases[] = {
      {R"({"id": 5, "trigger": ["manual"]})", "id", "invalid type: integer `5`, expected a string"},
      {R"({"id": "a", "trigger": ["manual"], "parts": [{"ms": 1}, {"ms": "x"}]})", "parts[1].ms",
       "invalid type: string \"x\", expected a number"},
      {R"({"id": "a", "trigger": ["manual"], "parts": [{}]})", "parts[0]", "missing field `ms`"},
      {R"({"id": "a", "trigger": ["manual"], "parts": [{"ms": 1, "program": {"k": 5}}]})", "parts[0].program.k",
       "invalid type: integer `5`, expected a string"},
      {R"(["a", ["at", null]])", "trigger.at", "invalid type: null, expected a number"},
      {R"(["a", ["manual"], null, [["p", 3, "sideways"]]])", "parts[0].advance",
       "unknown variant `sideways`, expected `auto` or `operator`"},
      {R"({"id": "a", "trigger": {"type": "before", "at": 1}})", "trigger", "missing field `offset_ms`"},
      {R"({})", "", "missing field `id`"},
      {R"(null)", "", "invalid type: null, expected struct Step"},
  };
  for (const auto& c : step_cases) {
    // Names the input in each failure below, including the assertions that carry no message of
    // their own.
    SCOPED_TRACE(c.input);
    const std::string path = c.path;
    auto located =
        reader::read_result([&] { return reader::read<Step>(Json::parse(c.input)); }, reader::Texts::located);
    ASSERT_FALSE(located.ok());
    // The prefix and its colon appear only when there is a path, so a top-level fault reads the
    // same in both modes.
    EXPECT_EQ(located.error(), path.empty() ? std::string(c.text) : path + ": " + c.text);
    // Without the path: the text the core's operations answer.
    auto plain = reader::read_result([&] { return reader::read<Step>(Json::parse(c.input)); });
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), c.text);
  }
  // A field read under its second spelling is named as the input spells it.
  auto aliased = reader::read_result(
      [] { return reader::read<Show>(Json::parse(R"({"has_programme": 1, "ms": 1})")); }, reader::Texts::located);
  ASSERT_FALSE(aliased.ok());
  EXPECT_EQ(aliased.error(), "has_programme: invalid type: integer `1`, expected a boolean");
  // Asking for located texts must not change the value of a read that succeeds.
  auto good = reader::read_result([] { return reader::read<Span>(Json::array({4})); }, reader::Texts::located);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ms, 4);
}

}  // namespace
}  // namespace core_wasm
