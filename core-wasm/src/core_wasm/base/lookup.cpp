/*
 * Reads members and numbers out of JSON values without throwing on a missing or mistyped one:
 * absence comes back as a null pointer or an empty optional. The typed lookups build on one member
 * search, and the number readers differ in how they treat fractions and values outside their
 * range.
 */
#include "core_wasm/base/lookup.hpp"

#include <cmath>

#include "core_wasm/base/arith.hpp"

namespace core_wasm {

const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  // Points into the object, so it lasts only as long as that member does.
  return it == object->end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* array_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}

std::optional<std::int64_t> whole_number(const Json* v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case Json::value_t::number_unsigned: {
      auto u = v->get<std::uint64_t>();
      // Held at the limit, since a plain cast would turn such large values negative.
      return u > static_cast<std::uint64_t>(arith::i64_max) ? arith::i64_max : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_integer: return v->get<std::int64_t>();
    case Json::value_t::number_float: {
      double d = v->get<double>();
      if (std::isnan(d)) return std::nullopt;
      // Rounds down, so -2.5 gives -3; infinities end at the 64-bit limits.
      return arith::saturate_floor(d);
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> integer_number(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Refused here, where whole_number would hold it at the limit.
    if (u > static_cast<std::uint64_t>(arith::i64_max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> count_number(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::int64_t> rounded_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return whole_number(v);
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
  return arith::saturate_trunc(std::round(d));
}

std::vector<double> collect_numbers(const Json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // Skipped entries leave no gap, so positions in the result needn't match those in the list.
    if (!e.is_number()) continue;
    double d = e.get<double>();
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

Json texts_value(const std::vector<std::string>& texts) {
  // Made an array up front so that an empty list gives [] rather than null.
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

}  // namespace core_wasm
