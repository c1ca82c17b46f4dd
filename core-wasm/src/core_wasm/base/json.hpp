#pragma once
// The one JSON facility of the player: nlohmann's value, whose objects keep
// their keys in byte order, plus text parsing and a type-strict comparison.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core_wasm/base/result.hpp"

// The JSON value's member functions are compiled once, in the core library
// (base/json.cpp), instead of in every file that uses them.
extern template class nlohmann::basic_json<>;

namespace core_wasm {

using Json = nlohmann::json;
// For files whose keys must stay in the order they were written.
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys {
  last_wins,  // a key given twice keeps its last value
  refuse,     // a key given twice fails with "duplicate field `<key>`"
};

// Deepest nesting of arrays and objects a JSON text may have: deeper values
// would exhaust the stack when copied, compared or written.
inline constexpr int max_json_depth = 128;

// Parses one JSON text (surrounding white space allowed, nothing else after it;
// a NUL byte anywhere is refused).
// The error text says what is wrong and where; with DuplicateKeys::refuse a
// repeated key in any object gives exactly "duplicate field `<key>`". Texts
// nested deeper than max_json_depth are refused.
Result<Json> parse_json(std::string_view text, DuplicateKeys keys = DuplicateKeys::last_wins);
Result<OrderedJson> parse_ordered_json(std::string_view text,
                                       DuplicateKeys keys = DuplicateKeys::last_wins);

// Equality that keeps number kinds apart: 5 and 5.0 differ, while 5 read as
// unsigned and 5 read as signed are the same integer.
bool strict_equal(const Json& a, const Json& b);

namespace detail {
inline void add_members(Json::object_t&) {}
template <class K, class V, class... Rest>
void add_members(Json::object_t& o, K&& key, V&& value, Rest&&... rest) {
  o.emplace(std::string(std::forward<K>(key)), Json(std::forward<V>(value)));
  add_members(o, std::forward<Rest>(rest)...);
}
}  // namespace detail

// An object built member by member from keys and values in turn:
// json_object("type", "send", "frame", std::move(frame)). Faster than the
// initializer list Json{{"type", "send"}, ...}, which builds each pair as a
// temporary array first; as there, a key given twice keeps its first value.
template <class... Args>
  requires(sizeof...(Args) % 2 == 0)
Json json_object(Args&&... args) {
  Json o(Json::value_t::object);
  detail::add_members(o.get_ref<Json::object_t&>(), std::forward<Args>(args)...);
  return o;
}

// Compact text of a value; invalid UTF-8 inside texts is replaced, never thrown.
std::string to_compact(const Json& value);
// The length of to_compact(value), counted without writing it (texts that
// need escaping or mending are written to be measured).
std::size_t compact_size(const Json& value);

}  // namespace core_wasm
