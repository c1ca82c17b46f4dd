#pragma once
// The one home of JSON look-ups: members of objects by key and type, copies
// of them, whole numbers from JSON numbers, and optional values written as JSON.
// Every look-up takes any value: one that is no object has no members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace core_wasm {

// The member `key` of an object, or nullptr when the value is no object or lacks it.
const Json* member(const Json* object, std::string_view key);
inline const Json* member(const Json& object, std::string_view key) { return member(&object, key); }

// The member when it has that type, else nullptr.
const std::string* text_member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
// The member's text, or an empty text when it is missing or not a text.
inline std::string text_or_empty(const Json& object, std::string_view key) {
  const std::string* s = text_member(object, key);
  return s ? *s : std::string();
}
const Json* array_member(const Json& object, std::string_view key);

// A copy of the value, or null when there is none.
inline Json copy_or_null(const Json* v) { return v ? *v : Json(nullptr); }
// A copy of the member `key`, or null.
inline Json member_or_null(const Json* object, std::string_view key) { return copy_or_null(member(object, key)); }
inline Json member_or_null(const Json& object, std::string_view key) { return copy_or_null(member(object, key)); }

// A JSON number as a whole number: integers as they are (unsigned ones beyond
// the 64-bit range held at its limit), fractions rounded down and held within
// the 64-bit range. Anything else is absent.
std::optional<std::int64_t> whole_number(const Json* v);
// A JSON integer (written without fraction or exponent) within the signed
// 64-bit range; anything else, 1.0 and numbers beyond the range included, is absent.
std::optional<std::int64_t> integer_number(const Json* v);
inline std::optional<std::int64_t> integer_number(const Json& v) { return integer_number(&v); }
// A JSON integer of 0 or more (written without fraction or exponent); a
// negative one, a fraction or anything else is absent.
std::optional<std::uint64_t> count_number(const Json* v);
inline std::optional<std::uint64_t> count_number(const Json& v) { return count_number(&v); }
// A JSON number rounded to a whole one: integers as they are (unsigned ones
// beyond the 64-bit range held at its limit), fractions rounded half away from
// zero and held within the 64-bit range. Infinities, not-a-number and anything
// else are absent.
std::optional<std::int64_t> rounded_number(const Json* v);

// An optional value as JSON: the value, or null.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The finite numbers among a list, in order; other values are skipped.
std::vector<double> collect_numbers(const Json& list);
// A list of texts as a JSON array.
Json texts_value(const std::vector<std::string>& texts);

// An ASCII decimal digit.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace core_wasm
