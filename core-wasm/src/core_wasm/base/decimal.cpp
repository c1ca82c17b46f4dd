/*
 * Checks and converts unsigned decimal texts. One public function walks a text to see whether it
 * fits the grammar; the other hands it to from_chars and, when that reports a range error, works
 * out from the digits and the written exponent whether the value was huge or tiny.
 */
#include "core_wasm/base/decimal.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace core_wasm {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A decimal that from_chars finds out of range: infinity when its magnitude is
// large, zero when it is tiny.
double out_of_range(std::string_view s) {
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  // Decimal exponent of the first significant digit, without the written exponent.
  std::int64_t lead = 0;
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    // Counts the digits after the first nonzero one: 00123 has five digits with the first nonzero
    // at index 2, so lead is 2.
    lead = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else if (point != std::string_view::npos) {
    std::string_view frac = mantissa.substr(point + 1);
    std::size_t nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return 0;
    // In 0.004 two zeros precede the 4, so lead is -3.
    lead = -static_cast<std::int64_t>(nz) - 1;
  } else {
    return 0;
  }
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool minus = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    for (char c : x) {
      // Stops growing at a billion, so an exponent of any length can't overflow, while its sign
      // still decides the outcome.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (minus) exponent = -exponent;
  }
  // 1e400 gives 0 + 400 and so infinity; 0.001e-400 gives -3 - 400 and so zero.
  return lead + exponent > 0 ? inf : 0.0;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

double decimal_to_double(std::string_view s) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return out_of_range(s);
  // from_chars may stop early, as at the x of 12x; leftover text makes the whole result NaN.
  if (ec != std::errc() || ptr != s.data() + s.size()) return nan;
  return value;
}

}  // namespace core_wasm
