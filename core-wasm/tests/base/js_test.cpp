// Conversions as a page script does them.
#include "core_wasm/base/js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core_wasm::js {
namespace {

const double inf = std::numeric_limits<double>::infinity();

TEST(StringToNumber, Table) {
  // Blank text counts as 0, not as NaN. Base prefixes work in either letter case, too large a
  // number becomes infinity, and too small a one becomes 0, even when spelled out in hundreds of
  // digits without an exponent.
  const std::pair<const char*, double> cases[] = {
      {"", 0},        {" \n\t ", 0},  {" 12 ", 12},   {"1e3", 1000},      {".5", 0.5},
      {"5.", 5},      {"0x1F", 31},   {"0X1f", 31},   {"0b101", 5},       {"0o17", 15},
      {"Infinity", inf}, {"+Infinity", inf}, {"-Infinity", -inf}, {"-12.5e-1", -1.25},
      {"+7", 7},      {"\xC2\xA0" "3\xE3\x80\x80", 3},  // no-break space and ideographic space
      {"1e400", inf}, {"1e-400", 0},  {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001", 0}, {"-1e999", -inf},  {"0.1", 0.1},   {"00012", 12},
  };
  for (auto [text, want] : cases) EXPECT_EQ(string_to_number(text), want) << text;
  // A sign may not precede a base prefix, Infinity has to be spelled in full with its capital, and
  // trailing characters spoil the whole text. NaN never equals itself, hence isnan instead of
  // EXPECT_EQ.
  for (const char* text : {"-0x10", "0x", "0xG", "1,5", "infinity", "1_000", "12px", "inf", "NaN",
                           "+", ".", "e5", "1e", "0b2", "\xE2\x80\x8B" "1"})
    EXPECT_TRUE(std::isnan(string_to_number(text))) << text;
}

TEST(ToNumber, Table) {
  // A null pointer gives NaN, while a JSON null in the table below gives 0; the two must stay
  // distinct.
  EXPECT_TRUE(std::isnan(to_number(nullptr)));
  // Arrays convert as their joined text would: [[8]] becomes "8" and then 8, [] becomes "" and
  // then 0, and [1, 2] becomes "1,2", which is no number.
  const std::pair<const char*, double> cases[] = {
      {"null", 0}, {"false", 0}, {"true", 1}, {"3.5", 3.5}, {R"(" 42 ")", 42},
      {"[]", 0},   {"[7]", 7},   {R"([" 42 "])", 42}, {"[[8]]", 8},
  };
  for (auto [text, want] : cases) EXPECT_EQ(to_number(Json::parse(text)), want) << text;
  for (const char* text : {"{}", "[1, 2]", R"("x")"})
    EXPECT_TRUE(std::isnan(to_number(Json::parse(text)))) << text;
}

TEST(ToJsString, Table) {
  // Null turns into empty text, also inside an array, and inner arrays are joined with the same
  // comma: [2, null] gives "2,", so the whole row reads "1,2,,a".
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""}, {"true", "true"}, {"1.5", "1.5"}, {R"("x")", "x"}, {"[]", ""},
      {"[1, [2, null], \"a\"]", "1,2,,a"}, {"{}", "[object Object]"}, {"[{}]", "[object Object]"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(to_js_string(Json::parse(text)), want) << text;
}

TEST(NumberToString, Table) {
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that span. The
  // digits are the shortest that read back to the same double, so 0.1 + 0.2 needs seventeen of
  // them. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.0000001, "1e-7"},
      {0.000001, "0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "0"},
      {0.0, "0"},
      {3, "3"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {1.5e-7, "1.5e-7"},
      {-2.5e30, "-2.5e+30"},
      {1152921504606846976.0, "1152921504606846976"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(number_to_string(x), want) << want;
}

TEST(TrimJsWhitespace, Table) {
  // The three trailing bytes are U+FEFF, which is trimmed like a space; the space between x and y
  // stays.
  EXPECT_EQ(trim_js_whitespace(" \t\n\v\f\r x y \xEF\xBB\xBF"), "x y");
  EXPECT_EQ(trim_js_whitespace("\xE2\x80\xA8" "a" "\xE2\x80\xA9"), "a");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(trim_js_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
  EXPECT_EQ(trim_js_whitespace("   "), "");
  EXPECT_EQ(trim_js_whitespace(""), "");
}

TEST(NumberValue, Table) {
  // 2^53 - 1 is the largest value stored as an integer; from 2^53 on, neighbouring integers are no
  // longer distinct as doubles.
  EXPECT_TRUE(number_value(9007199254740992.0).is_number_float());
  EXPECT_TRUE(number_value(9007199254740991.0).is_number_integer());
  EXPECT_EQ(number_value(42.0).dump(), "42");
  EXPECT_EQ(number_value(-0.0).dump(), "0");
  EXPECT_EQ(number_value(2.5).dump(), "2.5");
  EXPECT_TRUE(number_value(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(number_value(inf).is_null());
}

TEST(Utf16Text, CutsAtCodeUnits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two code units
  // The limit counts UTF-16 units, not bytes or characters. Cutting the emoji after one unit
  // leaves half a surrogate pair, which is written as U+FFFD. In the next text the accented letter
  // has two bytes but one unit, so a limit of 2 keeps it whole.
  EXPECT_EQ(utf16_text(emoji, 1), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_text(emoji, 2), emoji);
  EXPECT_EQ(utf16_text("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf16_text("abc", 0), "");
  EXPECT_EQ(utf16_text("abc", 10), "abc");
  EXPECT_EQ(decode_utf16_units(u"\xDC00" "a"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(decode_utf16_units(std::u16string{0xD83D, 0xDE00}), emoji);
}

}  // namespace
}  // namespace core_wasm::js
