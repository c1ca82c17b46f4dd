#pragma once
// Value conversions as a page script does them: booth settings and texts are
// written by web pages and by the service, whose numbers may come as JSON
// numbers, texts (" 3200 ", "0x10") or booleans, and whose visitor texts are
// counted in UTF-16 code units.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace core_wasm::js {

// ToNumber; a null pointer plays the part of an absent value (NaN).
double to_number(const Json* value);
inline double to_number(const Json& value) { return to_number(&value); }
// StringToNumber: decimal literals, 0b/0o/0x prefixes, "Infinity".
double string_to_number(std::string_view text);
// ToString of the values to_number hands it (null gives the empty text).
std::string to_js_string(const Json& value);
// Number::toString in radix 10 (whole values below 1e21 with all their digits).
std::string number_to_string(double x);
// String.prototype.trim's white space and line terminators, from both ends.
std::string_view trim_js_whitespace(std::string_view text);
// The one writer of computed numbers: whole values whose magnitude is below
// `integer_below` as JSON integers (negative zero as 0), other finite values as
// doubles, the rest as null. Page-script values and crop rectangles use 2^53,
// below which every whole double is exact; the schedule's answers keep their
// own, lower bound (rules::number_value).
Json number_value(double x, double integer_below = 9007199254740992.0);
// The first n UTF-16 code units of a text; a cut surrogate pair gives U+FFFD.
std::string utf16_text(std::string_view text, std::size_t n);
// UTF-16 code units to text; unpaired surrogates give U+FFFD.
std::string decode_utf16_units(const std::u16string& units);

}  // namespace core_wasm::js
