/*
 * Pins down how JSON text is parsed, compared, written and measured. Parsing returns a result
 * holding either a value or an error text, so the tests assert ok() before they dereference it.
 * Refusals cover malformed text, NUL bytes, excess depth and, on request, repeated keys. The later
 * tests work on built values: equality that respects number kinds, compact writing, and a size
 * count that must match the writer byte for byte.
 */
#include "core_wasm/base/json.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace core_wasm {
namespace {

TEST(ParseJson, KeepsNumberKindsApart) {
  auto v = parse_json(R"({"u": 5, "i": -5, "f": 5.0, "big": 18446744073709551615})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  // This value is 2^64 - 1, which fits neither a signed integer nor, exactly, a double, so it has
  // to be kept as unsigned.
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(ParseJson, DuplicateKeys) {
  const char* text = R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})";
  auto last = parse_json(text);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["a"], 3);
  EXPECT_EQ((*last)["b"]["c"], 2);

  struct Case {
    const char* text;
    const char* error;
  };
  // The error names the first repeat met in reading order: in the shared text the second c comes
  // before the second a, so c is reported although a is the outer key.
  const Case cases[] = {
      {text, "duplicate field `c`"},
      {R"({"a": 1, "a": 1})", "duplicate field `a`"},
      {R"([{"x": 1}, {"x": 2}])", nullptr},  // the same key in two objects is fine
      {R"({"a": {"x": 1}, "b": {"x": 2}})", nullptr},
      {R"({"a": {"a": 1}})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, DuplicateKeys::refuse);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    }
  }
  auto kept = parse_ordered_json(R"({"b": 1, "a": [2, {"y": 1, "x": 2}], "b": 3})");
  ASSERT_TRUE(kept.ok());
  // A repeated key keeps its first position but takes the last value, so b stays in front of a and
  // holds 3.
  EXPECT_EQ(kept->dump(), R"({"b":3,"a":[2,{"y":1,"x":2}]})");
  auto ordered = parse_ordered_json(R"({"b": 1, "a": 2, "b": 3})", DuplicateKeys::refuse);
  ASSERT_FALSE(ordered.ok());
  EXPECT_EQ(ordered.error(), "duplicate field `b`");
}

TEST(ParseJson, RefusesWhatIsNotJson) {
  for (const char* bad : {"", "{", "nul", "{} x", "[1,]", "{'a': 1}"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The library's own exception prefix must not leak into the error text.
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// The parser alone would stop at a NUL byte and take what came before it.
TEST(ParseJson, RefusesNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  };
  // The s suffix keeps the length of each literal; as a plain C string it would end at its first
  // NUL. Byte positions count from 1: {"attempt":0} takes 13 bytes, so the NUL after it is byte
  // 14.
  const Case cases[] = {
      {"{\"attempt\":0}\0 junk {{"s, "parse error at byte 14: a NUL byte is not allowed in JSON text"},
      {"\0"s, "parse error at byte 1: a NUL byte is not allowed in JSON text"},
      {"[1]\n\0"s, "parse error at byte 5: a NUL byte is not allowed in JSON text"},
      {"\"a\0b\""s, "parse error at byte 3: a NUL byte is not allowed in JSON text"},
  };
  for (const auto& c : cases)
    for (auto keys : {DuplicateKeys::last_wins, DuplicateKeys::refuse}) {
      auto r = parse_json(c.text, keys);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(parse_ordered_json(c.text, keys).ok());
    }
  // An escaped NUL inside a text is fine.
  auto escaped = parse_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

TEST(ParseJson, RefusesTextsNestedTooDeep) {
  // Builds arrays and objects in turn around a 0, one level for each step of depth: a depth of 3
  // gives [{"a":[0]}].
  auto nested = [](int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += i % 2 ? "{\"a\":" : "[";
    t += "0";
    for (int i = depth - 1; i >= 0; --i) t += i % 2 ? "}" : "]";
    return t;
  };
  for (auto keys : {DuplicateKeys::last_wins, DuplicateKeys::refuse}) {
    EXPECT_TRUE(parse_json(nested(max_json_depth), keys).ok());
    // One level past the limit checks the exact boundary; 200000 levels check that the refusal
    // comes before deep recursion could exhaust the stack.
    for (int depth : {max_json_depth + 1, 200000}) {
      auto r = parse_json(nested(depth), keys);
      ASSERT_FALSE(r.ok()) << depth;
      EXPECT_EQ(r.error(), "the JSON text nests deeper than 128 levels");
    }
  }
}

TEST(StrictEqual, NumberKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The library's own == converts between number kinds and would call 5 and 5.0 equal; here they
  // differ at any depth tested.
  const Case cases[] = {
      {"5", "5", true},
      {"5", "5.0", false},
      {"-0.0", "0.0", true},
      {"[1, 2.0]", "[1, 2.0]", true},
      {"[1, 2.0]", "[1, 2]", false},
      {R"({"a": {"b": 1}})", R"({"a": {"b": 1.0}})", false},
      {R"({"a": 1})", R"({"b": 1})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 1})", false},
      {R"("5")", "5", false},
      {"null", "null", true},
      {"true", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strict_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
  // 5 held as unsigned and as signed is one integer; -1 never equals a large unsigned.
  EXPECT_TRUE(strict_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // Converted to unsigned, -1 would become exactly this large value, so a comparison by cast would
  // wrongly match.
  EXPECT_FALSE(strict_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ull})));
}

TEST(ToCompact, ReplacesBrokenUtf8) {
  // The byte 0xFF cannot occur in UTF-8, and the library's default dump throws on it; to_compact
  // writes U+FFFD in its place.
  Json v = std::string("a\xff");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_compact(Json::parse(R"({"b": [1, 2], "a": null})")), R"({"a":null,"b":[1,2]})");
}

TEST(CompactSize, CountsWhatToCompactWrites) {
  // The rows cover the places where written length differs from stored length: a tab becomes two
  // bytes, other control characters such as 0x01 become six, and a broken byte grows to the three
  // bytes of U+FFFD.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"null", nullptr},
      {"booleans", Json::array({true, false})},
      {"integers", Json::array({0, 7, -1, 10, -10, 99, 100, std::int64_t{INT64_MIN}, std::uint64_t{UINT64_MAX}})},
      {"a fraction", 0.1},
      {"an empty text", ""},
      {"plain text", "Front desk A4"},
      {"quotes and backslashes", "say \"hi\" \\ now"},
      {"control characters", std::string("tab\there\x01\x1f")},
      {"two- and three-byte characters", "Caf\u00e9 \u20ac \u4e2d"},
      {"four-byte characters", "\U0001F4F7"},
      {"broken UTF-8", std::string("a\xff b\xc3")},
      {"the replacement character itself", "\uFFFD"},
      {"empty containers", Json::array({Json::array(), Json::object()})},
      {"nested", Json::parse(R"({"papers":[{"id":"a4","w_um":210000,"margins_um":{"top":0}}],"name":"P\u00e9"})")},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(compact_size(value), to_compact(value).size()) << name;
}

}  // namespace
}  // namespace core_wasm
