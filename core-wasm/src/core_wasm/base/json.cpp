/*
 * Parses JSON text into values, compares them strictly and writes or measures their compact form.
 * Parsing runs on the library's event interface: a builder receives the events, keeps a stack of
 * open containers and signals its refusals by exceptions, which the parse function turns into
 * error results. The measuring function mirrors the compact writer and falls back on it where a
 * length isn't counted directly, so the two must change together.
 */
#include "core_wasm/base/json.hpp"

#include <cstdint>
#include <vector>

#include "core_wasm/base/text.hpp"

// The one instantiation that the extern declaration in the header relies on; without it, users of
// Json could fail to link.
template class nlohmann::basic_json<>;

namespace core_wasm {
namespace {

// Thrown out of the parser's callbacks to end parsing at once, and caught in parse_impl.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Builds the value from the parser's events, refusing nesting past
// max_json_depth and, when asked, a key given twice in one object.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(J& root, bool refuse_duplicates) : root_(root), refuse_(refuse_duplicates) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    // The previous member was placed before this event, so looking in the open object finds every
    // earlier key.
    if (refuse_ && f.value->contains(k)) throw DuplicateKey{k};
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Leaves by exception like the other refusals, so parse_impl needn't look at sax_parse's
    // result.
    throw e;
  }

 private:
  // An open container and, for an object, the key waiting for its value. The pointer stays valid
  // because a container gains elements only while it is on top of the stack, so no open child is
  // moved by its parent's growth.
  struct Frame {
    J* value;
    string_t key;
  };

  // Places a value in the open container (or as the root) and gives its address.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // Assigning through the key overwrites an earlier value, which is what makes the last
    // duplicate win.
    return &((*f.value)[f.key] = std::move(v));
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& container) {
    // Checked before the container is placed: 128 open levels pass, the 129th throws.
    if (stack_.size() >= static_cast<std::size_t>(max_json_depth)) throw TooDeep{};
    stack_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  bool refuse_;
  std::vector<Frame> stack_;
};

template <class J>
Result<J> parse_impl(std::string_view text, DuplicateKeys keys) {
  // The parser takes a NUL byte for the end of the text; JSON allows none
  // outside escapes, so one means the text is not a single JSON text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Error{"parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not allowed in JSON text"};
  try {
    J root;
    Builder<J> builder(root, keys == DuplicateKeys::refuse);
    J::sax_parse(text.begin(), text.end(), &builder);
    return root;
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
    // is_number_integer holds for signed and unsigned storage alike, so this separates only
    // integers from floating values.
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
    // The sign is tested first: -1 cast to unsigned would equal 18446744073709551615.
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
    // Keys are sorted in both objects, so equal objects match member by member; the size check
    // above keeps ib within range.
    for (; ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !strict_equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The length of a text in the compact form: its bytes and two quotes when it
// is well-formed UTF-8 with nothing to escape (every text a printer usually
// sends), else the length of its written form.
std::size_t text_length(const std::string& s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\') return to_compact(Json(s)).size();
      ++pos;
    } else if (text::next_code_point(s, pos) == text::replacement) {
      // A genuine U+FFFD in the text also lands here, which costs time but gives the same length.
      return to_compact(Json(s)).size();
    }
  }
  return s.size() + 2;
}

std::size_t digits(std::uint64_t v) {
  // Starts at one so that 0 counts as one digit.
  std::size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

}  // namespace

std::size_t compact_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned: return digits(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Subtracting in unsigned arithmetic gives the magnitude even for the smallest value, whose
      // negation doesn't fit: 19 digits and the sign make 20.
      return v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v)) : digits(static_cast<std::uint64_t>(v));
    }
    case Json::value_t::string: return text_length(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      // Two brackets and a comma between neighbours: [1,20] counts 2 + 1 + 1 + 2 = 6.
      std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const Json& item : items) n += compact_size(item);
      return n;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
      // The extra one is the colon: {"a":1} counts 2 + 3 + 1 + 1 = 7.
      for (const auto& [key, member] : members) n += text_length(key) + 1 + compact_size(member);
      return n;
    }
    default: return to_compact(value).size();
  }
}


}  // namespace core_wasm
