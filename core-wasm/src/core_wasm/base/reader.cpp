/*
 * Words every refusal of the record reader and reads the scalar values that its templates delegate
 * to. A kind's call operator checks the JSON type it was given, then returns the converted value
 * or passes the offending one to invalid_type or invalid_value. Those build their text with
 * describe and end in fail, the single place here that throws ReadError. The header's templates
 * catch it on the way out to add the path, so the texts here never say where the fault was met.
 */
#include "core_wasm/base/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core_wasm/base/arith.hpp"

namespace core_wasm::reader {
namespace {

// Shortest text that reads back as the same double; whole values keep ".0".
std::string float_text(double d) {
  // Handled before to_chars, whose "nan" and "inf" hold neither '.' nor 'e' and would gain a ".0"
  // below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // 5.0 comes out of to_chars as "5" and becomes "5.0", so a refusal tells it from the integer 5;
  // "1e+30" stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A text between double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes above 0x7f don't turn negative and pass for control characters;
  // they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::string expected_list(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return tick(names[0]);
    case 2: return tick(names[0]) + " or " + tick(names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += tick(names[i]);
      }
      return s;
    }
  }
}

std::string elements(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

void fail(std::string text) { throw ReadError(std::move(text)); }

void invalid_type(const Json& found, std::string_view expected) {
  fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// For a value of the right JSON type but out of range: 300 read as u8 gives "invalid value:
// integer `300`, expected u8".
void invalid_value(const Json& found, std::string_view expected) {
  fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t n, std::string_view expected) {
  fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }

void duplicate_field(std::string_view key) { fail("duplicate field `" + std::string(key) + "`"); }

void unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  fail("unknown variant `" + std::string(got) + "`, expected " + expected_list(names));
}

// ---------------------------------------------------------------- kinds

std::string TextKind::operator()(Json& v) const {
  if (!v.is_string()) invalid_type(v, "a string");
  // Moved out, not copied: the caller must not rely on the content of v afterwards.
  return std::move(v.get_ref<std::string&>());
}

bool BoolKind::operator()(Json& v) const {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

double FloatKind::operator()(Json& v) const {
  // Integers pass too: 3 reads as 3.0, and those beyond 2^53 may lose precision.
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

Json FloatKind::write(double d) const {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

std::int64_t LenientKind::operator()(Json& v) const {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Compared as unsigned, since casting first would turn 2^63 into a negative number.
      return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) fail("expected a finite number");
      return arith::saturate_floor(d);
    }
    default: invalid_type(v, "a number");
  }
}

template <class T>
T IntKind<T>::operator()(Json& v) const {
  // Must come first: is_number_integer is also true for unsigned values, and reading 2^64-1 as
  // int64_t would give -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, type_name);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Refused before the cast below, which would turn -1 into the largest uint64_t.
      if (i < 0) invalid_value(v, type_name);
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        invalid_value(v, type_name);
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        invalid_value(v, type_name);
    }
    return static_cast<T>(i);
  }
  // Floats end here even when whole: 1.0 is refused as an invalid type.
  invalid_type(v, type_name);
}

// The operator's body is visible only in this file, so an IntKind of another width needs its own
// line here or it won't link. u64 and usize share one instantiation and differ only in type_name.
template struct IntKind<std::int64_t>;
template struct IntKind<std::int32_t>;
template struct IntKind<std::uint64_t>;
template struct IntKind<std::uint32_t>;
template struct IntKind<std::uint16_t>;
template struct IntKind<std::uint8_t>;

}  // namespace core_wasm::reader
