/*
 * Converts loosely typed JSON values into texts, numbers, minutes of the day and date texts, and
 * fills and matches small text patterns. The two central conversions lean on each other: an array
 * becomes a number by first becoming text, and texts go through one number parser that the
 * free-text reader also uses. The views handed back for dates and text lists point into the JSON
 * passed in, so that JSON must outlive them.
 */
#include "core_wasm/selection/rules_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core_wasm/base/decimal.hpp"
#include "core_wasm/base/js.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::rules {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 99 lies above the bases in use (2, 8 and 16), so the one test d >= base in prefixed_number
// refuses both non-digits and digits too large for the base, such as '8' in octal.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of a base after its prefix, within an unsigned 64-bit integer.
double prefixed_number(std::string_view digits, int base) {
  // "0x+1f" gives 31, while a "-" stays and is refused as a non-digit; a bare "0x" is NaN.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return nan;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c);
    if (d >= base) return nan;
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 16,
    // sixteen f digits just fit; a further digit gives NaN.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base))
      return nan;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return static_cast<double>(value);
}

// Integers pass through double, so 9007199254740993 reads "9007199254740992". Arrays must be taken
// apart before this call, since here they would give an empty text.
std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return number_text(v.get<double>());
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::object: return "[object Object]";
    default: return "";
  }
}

}  // namespace

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0) return "0";
  char buf[400];
  // Prints the exact value: 2^60 gives 1152921504606846976, where the shortest digits padded with
  // zeros would give 1152921504606847000.
  if (std::fabs(d) < 1e21 && d == std::trunc(d)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, end);
  }
  // Shortest digits that read back, then written out without an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so the "+" of an exponent like "e+21" is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // the point stands after n digits
  std::string out = d < 0 ? "-" : "";
  // 1e21 has digits "1" and n = 22, so 21 zeros follow; 12.5 has "125" and n = 2, so the point
  // falls inside; 1.5e-7 has "15" and n = -6, giving "0.00000015".
  if (n >= k) {
    out += digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {
    out += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  }
  return out;
}

std::string value_text(const Json* value) {
  if (value == nullptr) return "";
  if (!value->is_array()) return scalar_text(*value);
  // Nested arrays are walked with a stack of their own, so that no depth of
  // nesting can exhaust the thread's stack.
  std::string out;
  std::vector<std::pair<const Json*, std::size_t>> open{{value, 0}};
  while (!open.empty()) {
    // These references die when emplace_back below regrows the stack, so next is advanced before
    // the push and neither is used after it.
    auto& [array, next] = open.back();
    if (next == array->size()) {
      open.pop_back();
      continue;
    }
    // The comma depends on position, not content: [1,[],2] gives "1,,2" and [1,[2,3]] gives
    // "1,2,3".
    if (next > 0) out += ',';
    const Json& element = (*array)[next++];
    if (element.is_array())
      open.emplace_back(&element, 0);
    else
      out += scalar_text(element);
  }
  return out;
}

double parse_number(std::string_view raw) {
  std::string_view s = text::trim_white_space(raw);
  if (s.empty()) return 0;
  bool sign = false;
  bool minus = false;
  if (s.front() == '-' || s.front() == '+') {
    sign = true;
    minus = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "Infinity") return minus ? -inf : inf;
  if (!sign && s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': return prefixed_number(s.substr(2), 16);
      case 'o': case 'O': return prefixed_number(s.substr(2), 8);
      case 'b': case 'B': return prefixed_number(s.substr(2), 2);
      default: break;
    }
  }
  if (!is_decimal_literal(s)) return nan;
  double value = decimal_to_double(s);
  return minus ? -value : value;
}

// Through their text, [] gives 0, [7] gives 7 and [1,2] gives NaN.
double value_number(const Json* value) {
  if (value == nullptr) return nan;
  switch (value->type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value->get<double>();
    case Json::value_t::string: return parse_number(value->get_ref<const std::string&>());
    case Json::value_t::array: return parse_number(value_text(value));
    default: return nan;
  }
}

// Kept characters run together: "2 of 5" is read as 25 and "1e5" as 15. "1,234.5" becomes
// "1.234.5" and gives nothing, while a text with no kept character gives 0, because parse_number
// reads the empty text as 0.
std::optional<double> loose_number(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == ',') c = '.';
    if (is_digit(c) || c == '+' || c == '-' || c == '.') kept += c;
  }
  double d = parse_number(kept);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> clock_minutes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t pos = i;
    if (!text::is_white_space(text::next_code_point(text, pos))) break;
    i = pos;
  }
  std::int64_t hour = 0;
  std::size_t hour_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (++hour_digits > 2) return std::nullopt;
    hour = hour * 10 + (text[i++] - '0');
  }
  if (hour_digits == 0) return std::nullopt;
  if (i >= text.size() || (text[i] != ':' && text[i] != '.')) return std::nullopt;
  ++i;
  if (i + 2 > text.size() || !is_digit(text[i]) || !is_digit(text[i + 1])) return std::nullopt;
  std::int64_t minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
  if (hour > 24 || minute > 59) return std::nullopt;
  // Minutes since midnight, 0 to 1499: hour 24 is taken with any minute up to 59, so "24:30" gives
  // 1470. Text after the second minute digit is not looked at.
  return hour * 60 + minute;
}

std::optional<std::string_view> as_iso_date(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view s = value->get_ref<const std::string&>();
  if (s.size() != 10) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    bool ok = (i == 4 || i == 7) ? s[i] == '-' : is_digit(s[i]);
    if (!ok) return std::nullopt;
  }
  return s;
}

double as_finite_number(const Json* value, double fallback) {
  if (value == nullptr || !value->is_number()) return fallback;
  double d = value->get<double>();
  return std::isfinite(d) ? d : fallback;
}

std::vector<std::string_view> texts_of(const Json* value) {
  std::vector<std::string_view> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  return out;
}

std::string expand_placeholders(std::string_view text, const Json* record) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && is_letter(text[i + 1])) {
      std::size_t j = i + 2;
      while (j < text.size() && (is_letter(text[j]) || is_digit(text[j]) || text[j] == '_')) ++j;
      // In "{name}!" j stops at 5, the name is the 4 characters from 1, and scanning resumes at 6.
      // Inserted text is not scanned again, so a value holding "{b}" stays as it is.
      if (j < text.size() && text[j] == '}') {
        const Json* v = member(record, text.substr(i + 1, j - i - 1));
        if (v != nullptr && !v->is_null()) out += value_text(v);
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

TextPattern::TextPattern(std::string_view pattern) {
  std::size_t start = 0;
  while (true) {
    std::size_t bar = pattern.find('|', start);
    std::string_view alternative = pattern.substr(start, bar == std::string_view::npos ? bar : bar - start);
    // Even an empty pattern yields one alternative. An empty alternative, as in "a||b", matches a
    // blank value.
    alternatives_.push_back(text::to_lower(text::trim_white_space(alternative)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

bool TextPattern::matches(std::string_view value) const {
  const std::string_view trimmed = text::trim_white_space(value);
  bool ascii = true;
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and pass for
  // ASCII.
  for (unsigned char c : trimmed) ascii = ascii && c < 0x80;
  if (!ascii) {
    const std::string wanted = text::to_lower(trimmed);
    return std::find(alternatives_.begin(), alternatives_.end(), wanted) != alternatives_.end();
  }
  // An ASCII text lower-cases byte by byte: compare without building it.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const std::string& alternative) {
    if (alternative.size() != trimmed.size()) return false;
    for (std::size_t i = 0; i < alternative.size(); ++i)
      if (lower(trimmed[i]) != alternative[i]) return false;
    return true;
  });
}

bool text_matches(std::string_view value, std::string_view pattern) {
  return TextPattern(pattern).matches(value);
}

Json number_value(double x) { return js::number_value(x, 9e15); }

}  // namespace core_wasm::rules
