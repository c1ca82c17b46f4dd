#pragma once
// How the schedule's conditions read loosely typed values: numbers that come
// as texts, texts that come as numbers, times of day written as 9:30, dates,
// placeholders filled from a record and alternatives separated by "|". The
// conversions follow page-script habits (the text of a value, the number of a
// text) with the differences noted. None of them fails: a value that does not
// convert gives the empty text, NaN or nothing.
//
// A value is passed as a pointer: null stands for a key that is missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/lookup.hpp"

namespace core_wasm::rules {

// The member `key` of a condition's "value" object (a condition's parameter).
inline const Json* value_member(const Json& condition, std::string_view key) {
  return member(member(condition, "value"), key);
}
// The value when it is a text (or an object); else nullptr.
inline const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}
inline const Json* object_of(const Json* value) {
  return value != nullptr && value->is_object() ? value : nullptr;
}

// The text of a value: "" for absent and null, "true"/"false", numbers without
// exponent (whole values below 1e21 with all their digits, others with the
// shortest digits that read back), texts unchanged, arrays joined with ",",
// objects "[object Object]".
std::string value_text(const Json* value);
inline std::string value_text(const Json& value) { return value_text(&value); }
// The text value_text gives for a number.
std::string number_text(double d);
// The number of a value: absent NaN, null 0, booleans 0/1, numbers, texts by
// parse_number, arrays by the number of their text, objects NaN.
double value_number(const Json* value);
inline double value_number(const Json& value) { return value_number(&value); }
// The number of a text: trimmed; empty gives 0; one sign; "Infinity"; the
// prefixes 0x/0o/0b (unsigned only, digits within 64 bits); else a decimal
// with optional point and exponent, correctly rounded. Anything else is NaN.
double parse_number(std::string_view text);
// A number in free text ("12,5 kg" is 12.5): commas become points, every
// character but digits, signs and points is dropped, then parse_number; only
// a finite result counts.
std::optional<double> loose_number(std::string_view text);
// A time of day at the start of a text ("7:05", " 07.05", "9:30pm"): one or two
// hour digits, ":" or ".", two minute digits; hour <= 24, minute <= 59.
std::optional<std::int64_t> clock_minutes(std::string_view text);
// A text of the form dddd-dd-dd (ranges not checked).
std::optional<std::string_view> as_iso_date(const Json* value);
// A finite JSON number, else the default (a text of digits too).
double as_finite_number(const Json* value, double fallback);
// The text items of a list, in order; anything else gives none.
std::vector<std::string_view> texts_of(const Json* value);
// Replaces each {name} (a letter, then letters, digits and "_") with the text
// of the record's member of that name; a missing or null member, or no
// record, removes the placeholder. Other braces stay as they are.
std::string expand_placeholders(std::string_view text, const Json* record);
// Whether the trimmed, lower-cased value equals one of the trimmed,
// lower-cased alternatives of the pattern split at "|".
bool text_matches(std::string_view value, std::string_view pattern);

// text_matches with the pattern split, trimmed and lower-cased once, for
// testing many values against one pattern.
class TextPattern {
 public:
  explicit TextPattern(std::string_view pattern);
  bool matches(std::string_view value) const;

 private:
  std::vector<std::string> alternatives_;  // trimmed and lower-cased
};

// Whole values below 9e15 as JSON integers (negative zero as 0), other finite
// values as doubles, NaN and infinities as null: js::number_value with the
// bound the rule and playback answers have always been written with (not 2^53).
Json number_value(double x);

}  // namespace core_wasm::rules
