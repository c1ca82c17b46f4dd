/*
 * Parses JSON text into either document type through one template, and compares and prints parsed
 * values. A parser callback enforces the depth limit and, on request, refuses repeated keys; it
 * leaves the parse by throwing, and parse_impl turns those exceptions and the library's own into
 * Error results.
 */
#include "core_wasm/json.hpp"

#include <set>
#include <vector>

namespace core_wasm {
namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

template <class J>
Result<J> parse_impl(std::string_view text, DuplicateKeys keys) {
  try {
    const bool refuse = keys == DuplicateKeys::refuse;
    // One set of seen keys per open object.
    std::vector<std::set<std::string>> open;
    auto check = [&open, refuse](int depth, typename J::parse_event_t event, J& parsed) {
      using E = typename J::parse_event_t;
      switch (event) {
        case E::object_start:
        case E::array_start:
          // Depth is 0 for the outermost container, so exactly max_json_depth levels pass. With a
          // limit of 2, [[1]] would parse and [[[1]]] would not.
          if (depth >= max_json_depth) throw TooDeep{};
          if (refuse && event == E::object_start) open.emplace_back();
          break;
        case E::object_end: if (refuse && !open.empty()) open.pop_back(); break;
        case E::key: {
          if (!refuse) break;
          auto& key = parsed.template get_ref<const std::string&>();
          // Only the innermost open object is checked, so {"a":{"a":1}} passes while {"a":1,"a":2}
          // is refused.
          if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
          break;
        }
        default: break;
      }
      // Returning false would merely discard the value and let parsing go on, which is why
      // refusals throw.
      return true;
    };
    return J::parse(text.begin(), text.end(), check);
  } catch (const TooDeep&) {
    return Error{"the JSON text nests deeper than " + std::to_string(max_json_depth) + " levels"};
  } catch (const DuplicateKey& d) {
    return Error{"duplicate field `" + d.key + "`"};
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
      what.erase(0, end + 2);
    return Error{what};
  }
}

bool is_integer(const Json& v) { return v.is_number_integer(); }

}  // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys keys) {
  return parse_impl<Json>(text, keys);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, DuplicateKeys keys) {
  return parse_impl<OrderedJson>(text, keys);
}

bool strict_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Keeps 1 and 1.0 apart, which the library's own == would call equal.
    if (is_integer(a) != is_integer(b)) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers: compare by value across signed and unsigned storage.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() &&
        !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& s = a.is_number_unsigned() ? b : a;  // the signed one
    const Json& u = a.is_number_unsigned() ? a : b;
    std::int64_t sv = s.get<std::int64_t>();
    // The sign test must come first: cast to unsigned, -1 would equal 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // Walking both objects in step works because Json keeps its keys sorted, and the size check
    // above keeps ib within b.
    for (; ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !strict_equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

std::string to_compact(const Json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace core_wasm
