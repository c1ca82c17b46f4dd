#pragma once
// The core's one way in: call_op(name, input) answers a JSON value or an
// error text. It keeps no state between calls (but for the hand slots), reads
// no clock and does no input or output.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm {

// Version of the core's operation set (not of the player).
inline constexpr std::string_view core_version = "0.1.0";

// Every operation's name, in the order "version" lists them: the names of the
// operation table in lib.cpp (the one list of operations).
extern const std::span<const std::string_view> op_names;

// Calls the operation `op` with `input` (taken over). Unknown names answer
// "unknown op '<op>'"; inputs that do not read as the operation's record answer
// "<op>: invalid input: <reader text>".
Result<Json> call_op(std::string_view op, Json input);

// ---- field readers shared by the core's records (throw reader::ReadError) ----

// Lenient whole number: any finite JSON number, floored and saturated.
std::int64_t deserialize_lenient_i64(const Json& v);
// null gives none; else as deserialize_lenient_i64.
std::optional<std::int64_t> deserialize_lenient_i64_opt(const Json& v);

// One element of a record's array form read as an optional text.
struct ElementText {
  bool end = false;                  // no element left at that position
  std::optional<std::string> text;   // none for null
};
ElementText next_element_option_text(const Json& array, std::size_t index);

// A free JSON field, objects with their keys in byte order.
Json read_json_map(const Json& v);
// A map from text to JSON values; only a JSON object reads ("a map").
std::map<std::string, Json, std::less<>> deserialize_map_field(const Json& v);

}  // namespace core_wasm
