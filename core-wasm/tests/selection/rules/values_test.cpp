// How the schedule's conditions read loosely typed values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_wasm/selection/rules_values.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::rules {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Same double, NaN included, and +0 told from -0.
bool same(double a, double b) {
  // NaN is unequal to itself, so two NaN results would fail a plain comparison.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The sign check is what tells the -0.0 expected for "-0" from a plain 0.
  return a == b && std::signbit(a) == std::signbit(b);
}

// Null gives an empty text, alone or inside an array, hence "a,1,,true". Numbers are written out
// without an exponent. Integers pass through a double, so those beyond 2^53 may shift:
// 18446744073709551615 comes out ending in 616, and -9007199254740993 ending in 992.
TEST(RuleValues, ValueText) {
  struct Case {
    const char* json;  // nullptr: absent
    const char* text;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"1.0", "1"},
      {"-2.5", "-2.5"},
      {"-0.0", "0"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1000000000000000000000"},
      {"1.5e22", "15000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"123.456", "123.456"},
      {"18446744073709551615", "18446744073709551616"},
      {"-9007199254740993", "-9007199254740992"},
      {R"(" a ")", " a "},
      {"[[1,2],3]", "1,2,3"},
      {R"(["a", 1, null, true])", "a,1,,true"},
      {"[]", ""},
      {"[[]]", ""},
      {"[{}]", "[object Object]"},
      {"{}", "[object Object]"},
  };
  for (const auto& c : cases) {
    // An absent value is a null pointer, which is not the same input as the JSON text "null", and
    // it cannot go through the parser.
    if (c.json == nullptr) {
      EXPECT_EQ(value_text(nullptr), c.text);
      continue;
    }
    EXPECT_EQ(value_text(Json::parse(c.json)), c.text) << c.json;
  }
}

// Guards against one call frame per array level: 200000 nested calls could exhaust the stack. Both
// readers must get through the nest by other means.
TEST(RuleValues, ValueTextOfDeeplyNestedArrays) {
  Json deep = 7;
  for (int i = 0; i < 200000; ++i) {
    // Built with array() and push_back because a braced list with a single Json inside may be
    // taken as a copy instead of an array.
    Json wrap = Json::array();
    // Moving keeps each round cheap; a copy would walk the whole nest built so far.
    wrap.push_back(std::move(deep));
    deep = std::move(wrap);
  }
  // A one-element array adds no comma, so all the levels together leave just the inner text.
  EXPECT_EQ(value_text(deep), "7");
  EXPECT_EQ(value_number(deep), 7);
}

// Blank text is 0, not NaN. After 0x, 0o or 0b one plus sign is accepted, but no sign may stand
// before the prefix. Prefixed digits must fit 64 bits by value, not by length: 0x followed by
// sixteen zeros and a 1 is 1, while 0x1 followed by sixteen zeros is NaN. Decimal texts do not
// fail on size: 1e400 becomes infinity and 1e-400 becomes 0.
TEST(RuleValues, ParseNumber) {
  struct Case {
    const char* text;
    double number;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"\u00a0\u3000\n", 0},
      {" 42 ", 42},
      {"\u0085" "42" "\u2029", 42},  // Unicode white space on both sides
      {"\ufeff42", nan},             // U+FEFF is not White_Space
      {"-Infinity", -inf},
      {"+Infinity", inf},
      {"Infinity", inf},
      {"infinity", nan},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x+1F", 31},
      {"0x++1F", nan},
      {"0x", nan},
      {"0x+", nan},
      {"0x-", nan},
      {"0o17", 15},
      {"0b101", 5},
      {"0b102", nan},
      {"-0x1F", nan},
      {"+0x1F", nan},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615.0},
      {"0x10000000000000000", nan},
      {"0x00000000000000001", 1},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"1e-3", 0.001},
      {"1e", nan},
      {"1e+", nan},
      {"12abc", nan},
      {"5.", 5},
      {".5", 0.5},
      {"-.5", -0.5},
      {".", nan},
      {"-", nan},
      {"+", nan},
      {"--1", nan},
      {"1,5", nan},
      {"1 5", nan},
      {"-0", -0.0},
      {"007", 7},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"0.000e999999999999", 0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
  };
  // Uses same() because EXPECT_EQ would fail on the NaN rows and would let -0 pass as 0.
  for (const auto& c : cases)
    EXPECT_TRUE(same(parse_number(c.text), c.number)) << c.text << " gave " << parse_number(c.text);
}

// Arrays are read through their text: [" 7 "] gives " 7 " and then 7, [1, 2] gives "1,2" and then
// NaN, and [] gives an empty text and then 0. Booleans cannot take that path, since the text
// "true" is no number.
TEST(RuleValues, ValueNumber) {
  struct Case {
    const char* json;
    double number;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"null", 0},         {"true", 1},        {"false", 0},      {R"("5")", 5},
      {"2.5", 2.5},        {R"([" 7 "])", 7},  {"[]", 0},         {"[1, 2]", nan},
      {"{}", nan},         {R"("x")", nan},    {"[[3]]", 3},      {R"("")", 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(value_number(Json::parse(c.json)), c.number)) << c.json;
  // Absent is NaN whereas null is 0, so a caller must not replace a missing value with null.
  EXPECT_TRUE(std::isnan(value_number(nullptr)));
  // An absent value compares false with everything.
  EXPECT_FALSE(value_number(nullptr) >= 0);
  EXPECT_FALSE(value_number(nullptr) < 0);
}

// More lenient than parse_number: letters and signs of currency drop out, so "1e3" becomes 13 and
// "abc", with nothing left, becomes 0. A comma counts as a decimal point, which leaves "1.234,5"
// with two points and no result. The hyphen is kept, so "1-2" fails, but U+2212 is dropped and its
// 5 comes out positive.
TEST(RuleValues, LooseNumber) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  const Case cases[] = {
      {"abc", 0},          {"", 0},       {"-", std::nullopt}, {"+3,50", 3.5},
      {"12,5 kg", 12.5},   {"1.234,5", std::nullopt},          {"1e3", 13},
      {"\u2212" "5", 5},   {"€ 7.25", 7.25},                   {"1-2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loose_number(c.text), c.number) << c.text;
}

// The result is hours times 60 plus minutes, 7 * 60 + 5 = 425. Text after the second minute digit
// is ignored: "12:345" is 12:34, or 754, and "9:30pm" stays 570 with no twelve hours added. The
// whole hour 24 is allowed, so results reach 1499, past the 1440 minutes of a day.
TEST(RuleValues, ClockMinutes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> minutes;
  };
  const Case cases[] = {
      {"07:05", 425},  {" 7.05", 425},  {"\u3000" "7:05", 425}, {"9:30pm", 570}, {"12:345", 754},
      {"24:00", 1440}, {"24:59", 1499}, {"0:00", 0},            {"7:5", std::nullopt},
      {"007:05", std::nullopt},         {"25:00", std::nullopt}, {"23:60", std::nullopt},
      {"", std::nullopt},               {":30", std::nullopt},   {"7", std::nullopt},
      {"7-05", std::nullopt},           {"x7:05", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_minutes(c.text), c.minutes) << c.text;
}

TEST(RuleValues, IsoDatesNumbersAndTexts) {
  struct DateCase {
    const char* json;
    bool date;
  };
  // Only the shape is checked, four, two and two digits with hyphens: "2024-13-99" passes. Code
  // that needs a real calendar day must check further, as time_value does.
  const DateCase dates[] = {{R"("2024-05-01")", true},  {R"("2024-13-99")", true},
                            {R"("2024-5-01")", false},  {R"("2024-05-01T")", false},
                            {R"("2024/05/01")", false}, {"20240501", false},
                            {"null", false}};
  for (const auto& c : dates) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(as_iso_date(&v).has_value(), c.date) << c.json;
  }
  EXPECT_FALSE(as_iso_date(nullptr));

  Json five = 5, text = "5", huge = 1e308;
  // The second argument is the fallback. A text is not converted, so "5" gives the fallback 1 and
  // not 5.
  EXPECT_EQ(as_finite_number(&five, 1), 5);
  EXPECT_EQ(as_finite_number(&text, 1), 1);
  EXPECT_EQ(as_finite_number(&huge, 1), 1e308);
  EXPECT_EQ(as_finite_number(nullptr, 20), 20);

  Json list = Json::parse(R"(["a", 1, null, "b", ["c"]])");
  // Only direct text members are kept; the "c" in the inner array is not collected. The result
  // holds string views, so the list must outlive it.
  EXPECT_EQ(texts_of(&list), (std::vector<std::string_view>{"a", "b"}));
  // A lone text is not taken for a list of one.
  Json not_list = "a";
  EXPECT_TRUE(texts_of(&not_list).empty());
  EXPECT_TRUE(texts_of(nullptr).empty());
}

// A placeholder is a name directly between braces that does not start with a digit; other braces
// stay as written. In "{{name}}" the inner pair is replaced and the outer pair remains, giving
// "{Ada}". Null and missing fields become empty text, and without a record each placeholder does.
TEST(RuleValues, ExpandPlaceholders) {
  Json record = Json::parse(R"({"name": "Ada", "n": 3, "z": null, "list": [1, 2], "a_1": true})");
  struct Case {
    const char* text;
    bool with_record;
    const char* out;
  };
  const Case cases[] = {
      {"Hi {name} #{n}{z}{missing}!", true, "Hi Ada #3!"},
      {"Hi {name} #{n}{z}{missing}!", false, "Hi  #!"},
      {"{list}/{a_1}", true, "1,2/true"},
      {"{1a} { name} {name", true, "{1a} { name} {name"},
      {"{}{{name}}", true, "{}{Ada}"},
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_placeholders(c.text, c.with_record ? &record : nullptr), c.out) << c.text;
}

// Both sides are trimmed and lower-cased, the pattern is split at each bar, and a piece must equal
// the whole value: "opens" fits neither "open" nor "s". An empty value matches only if some piece
// is empty.
TEST(RuleValues, TextMatches) {
  struct Case {
    const char* value;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"  Pending", "open|PENDING", true},
      {"pend", "open|PENDING", false},
      {"", "open||closed", true},  // an empty piece is an alternative
      {"", "open", false},
      {"\u00a0OPEN\u2003", "open", true},
      // A capital sigma that ends a word lower-cases to the final sigma.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3", false},
      {"\u039f\u0394\u039f\u03a3", "x|\u03bf\u03b4\u03bf\u03c2", true},
      {"Straße", "STRASSE", false},  // lower-casing does not fold ß
      {"İ", "i\u0307", true},        // full mapping: dotted capital I gives two code points
      {"K", "\u212a", true},          // the Kelvin sign lower-cases to an ASCII k
      {"\tOpen\r\n", "x | open ", true},
      {"open", "OPEN|", true},
      {"opens", "open|s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_matches(c.value, c.pattern), c.match) << c.value << " ~ " << c.pattern;
  // A pattern made once answers every value the same way.
  for (const auto& c : cases) {
    // Runs the same table through the prepared form, which must agree with text_matches.
    const TextPattern pattern(c.pattern);
    EXPECT_EQ(pattern.matches(c.value), c.match) << c.value << " ~ " << c.pattern;
    // A second call on the same object would show any state the first one left behind.
    EXPECT_EQ(pattern.matches(c.value), c.match) << "again: " << c.value << " ~ " << c.pattern;
  }
}

// Whole numbers become JSON integers while their size is below 9e15; from there on they stay
// floating point. Negative zero turns into 0. NaN and the infinities become null, as JSON has no
// number for them.
TEST(RuleValues, NumberValue) {
  struct Case {
    double x;
    const char* json;
  };
  const Case cases[] = {
      {1500, "1500"},
      {-3, "-3"},
      {-0.0, "0"},
      {1.5, "1.5"},
      {9e15, "9e+15"},
      {8999999999999999.0, "8999999999999999"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    Json got = number_value(c.x);
    EXPECT_TRUE(strict_equal(got, Json::parse(c.json))) << c.x << " gave " << got.dump();
  }
  // Checks the stored kind as well as the value, because it decides the printed form: a float 1500
  // would be dumped as 1500.0.
  EXPECT_TRUE(number_value(1500).is_number_integer());
  EXPECT_TRUE(number_value(9e15).is_number_float());
}

TEST(RuleValues, UnicodeTextHelpers) {
  EXPECT_EQ(text::trim_white_space("\t\u0085 a b\u202f\u205f"), "a b");
  // Same rule as in parse_number, where a leading U+FEFF makes the number NaN.
  EXPECT_EQ(text::trim_white_space("\ufeffa"), "\ufeffa");
  EXPECT_EQ(text::trim_white_space("\u200b a"), "\u200b a");  // zero width space is not white space
  EXPECT_EQ(text::trim_white_space("   "), "");
  EXPECT_EQ(text::to_lower("ABC \u00c4 \u03a3\u0391\u03a3"), "abc \u00e4 \u03c3\u03b1\u03c2");
  // A byte that is not valid UTF-8 becomes U+FFFD and the rest is still lower-cased. The literal
  // is split because a hex escape takes all hex digits that follow, and A is one.
  EXPECT_EQ(text::to_lower("\xff" "A"), "\ufffd" "a");
}

}  // namespace
}  // namespace core_wasm::rules
