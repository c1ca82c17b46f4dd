/*
 * Converts between JSON values, numbers and texts by the rules of JavaScript. Conversion to a
 * number sends strings, and arrays once joined into text, through one string parser, which trims
 * first and leaves decimal digits to the shared literal check and converter. Number to text goes
 * the other way and also serves the elements inside arrays. Texts measured in UTF-16 are widened
 * to code units, cut, then decoded back to UTF-8.
 */
#include "core_wasm/base/js.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core_wasm/base/decimal.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::js {
namespace {

bool is_js_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Not a digit in any base: larger than the bases used here, so the caller's range test rejects
  // it.
  return 99;
}

}  // namespace

std::string_view trim_js_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    // pos moves past the code point even when it is no space, so start takes it over only after
    // the test.
    if (!is_js_space(text::next_code_point(s, pos))) break;
    start = pos;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t pos = end;
    if (!is_js_space(text::prev_code_point(s, pos))) break;
    end = pos;
  }
  return s.substr(start, end - start);
}

double string_to_number(std::string_view raw) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string_view s = trim_js_whitespace(raw);
  // Blank text counts as zero, not as NaN.
  if (s.empty()) return 0;
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  // At least one character must follow the prefix; a bare 0x falls through to the decimal check
  // and gives NaN. A signed -0x10 doesn't start with 0 and ends the same way.
  if (s.size() >= 3 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'x': case 'X': base = 16; break;
      default: break;
    }
    if (base) {
      double value = 0;
      for (char c : s.substr(2)) {
        int d = digit_value(c);
        if (d >= base) return nan;
        value = value * base + d;
      }
      return value;
    }
  }
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (!is_decimal_literal(s)) return nan;
  double value = decimal_to_double(s);
  return negative ? -value : value;
}

double to_number(const Json* v) {
  if (v == nullptr) return std::numeric_limits<double>::quiet_NaN();
  switch (v->type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return v->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v->get<double>();
    case Json::value_t::string: return string_to_number(v->get_ref<const std::string&>());
    // Arrays convert through their joined text: [] gives 0, [5] gives 5 and [1,2] gives NaN
    // because of the comma.
    case Json::value_t::array: return string_to_number(to_js_string(*v));
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

std::string to_js_string(const Json& v) {
  switch (v.type()) {
    // Empty rather than the word null, as joining needs: [1,null,2] becomes 1,,2.
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return number_to_string(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        out += to_js_string(e);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

std::string number_to_string(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  if (x == 0) return "0";
  std::string sign = x < 0 ? "-" : "";
  double a = std::fabs(x);
  char buf[400];
  if (a < 1e21 && a == std::trunc(a)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 0);
    return sign + std::string(buf, end);
  }
  // Shortest digits that read back: "d.ddde±x" gives the digits and the exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string sci(buf, end);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = std::stoi(sci.substr(epos + 1));
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // the decimal point stands after n digits
  std::string out;
  if (k <= n && n <= 21) {
    out = digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    // 123.45 has the digits 12345 and exp10 2, so n is 3 and the point goes after 123.
    out = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // 0.00001 has n = -4: four zeros after the point, then the digit.
    out = "0." + std::string(-n, '0') + digits;
  } else {
    // 0.00000015 has n = -6, just outside the range above, and comes out as 1.5e-7.
    int e = n - 1;
    std::string es = (e >= 0 ? "+" : "-") + std::to_string(std::abs(e));
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e" + es;
  }
  return sign + out;
}

Json number_value(double x, double integer_below) {
  if (!std::isfinite(x)) return nullptr;
  // The magnitude bound also keeps the cast defined, which holds for an integer_below up to 2^63.
  if (x == std::trunc(x) && std::fabs(x) < integer_below) return static_cast<std::int64_t>(x);
  return x;
}

std::string decode_utf16_units(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        text::append_utf8(out, cp);
        // Skips the low half, which would otherwise be read again as an unpaired one.
        ++i;
        continue;
      }
      text::append_utf8(out, text::replacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, text::replacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16_text(std::string_view s, std::size_t n) {
  std::u16string units = text::to_utf16(s);
  // A cut right after a high surrogate leaves it unpaired for the decoder to replace.
  if (units.size() > n) units.resize(n);
  return decode_utf16_units(units);
}

}  // namespace core_wasm::js
