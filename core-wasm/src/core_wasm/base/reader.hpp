#pragma once
// The record reader: every record of the player reads from a JSON object with
// its keys, or from a JSON array of its field values in declaration order, and
// refuses bad input with one fixed set of texts ("missing field `id`",
// "invalid length 1, expected struct Part with 4 elements", ...).
//
// A record is declared once with its fields:
//
//   struct Span { std::int64_t ms = 0; ProgramMap program; };
//   template <> struct reader::Spec<Span> {
//     static constexpr std::string_view name = "Span";
//     static constexpr auto fields = std::tuple{
//         reader::field("ms", &Span::ms, reader::lenient),
//         reader::field("program", &Span::program, reader::text_map)};
//   };
//
// and read with reader::read<Span>(value) or reader::take<Span>(std::move(value)).
// Field policies: `required` (refused when absent), `field` (absent keeps the
// value the record is default-built with), `position` (an optional field that an
// object may leave out but an array must hold); `aliased(f, "other")` also reads
// the field from a second spelling of its key.
//
// A fault throws ReadError inside the reader; the public entries of the core
// turn it into an error text (see read_result).

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::reader {

class ReadError : public std::exception {
 public:
  explicit ReadError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  // The fault as the reader words it, wherever it was met.
  const std::string& text() const { return text_; }
  // The text after where it was met, outermost first: "windows[1].days: invalid type: ...".
  std::string located() const { return path_.empty() ? text_ : path_ + ": " + text_; }
  // Each record field, map entry and list element the fault passes on its way out puts itself in front.
  void within_field(std::string_view key) { in_front(std::string(key)); }
  void within_element(std::size_t index) { in_front("[" + std::to_string(index) + "]"); }

 private:
  void in_front(std::string step) {
    if (!path_.empty() && path_.front() != '[') step += '.';
    path_ = std::move(step) + path_;
  }

  std::string text_;
  std::string path_;  // "windows[1].days"; empty at the top
};

// ---------------------------------------------------------------- fault texts

// How a refusal names the value it met: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Json& found);
// "`a` or `b`", "one of `a`, `b`, `c`", "`a`"
std::string expected_list(std::span<const std::string_view> names);
// "1 element", "3 elements"
std::string elements(std::size_t n);

[[noreturn]] void fail(std::string text);
[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_value(const Json& found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void duplicate_field(std::string_view key);
[[noreturn]] void unknown_variant(std::string_view got, std::span<const std::string_view> names);

// ---------------------------------------------------------------- records

// Specialise for each record (name + fields, or a custom `static T take(Json&)`)
// and for each enumeration (`static constexpr std::array<std::string_view, N> names`,
// variant i being static_cast<E>(i)).
template <class T>
struct Spec;

template <class T>
T take(Json&& value);
template <class T>
T read(const Json& value) {
  return take<T>(Json(value));
}
template <class T>
Json write(const T& record);

// How a fault's text is given: the reader's own (what the core's operations
// answer), or led by where it was met ("autostart: invalid type: ..."), for
// files a person may edit.
enum class Texts { plain, located };

// Runs a reader and turns a fault into an error text.
template <class F>
auto read_result(F&& read, Texts texts = Texts::plain) -> Result<decltype(read())> {
  try {
    return read();
  } catch (const ReadError& e) {
    return Error{texts == Texts::located ? e.located() : e.text()};
  }
}

// ---------------------------------------------------------------- value kinds
// Each kind reads one JSON value (consuming it) and writes the value back.

// One field's (or map entry's) value read by its kind; a fault names the key
// on its way out.
template <class K>
auto read_field(const K& kind, Json& v, std::string_view key) {
  try {
    return kind(v);
  } catch (ReadError& fault) {
    fault.within_field(key);
    throw;
  }
}

// "a string"
struct TextKind {
  using type = std::string;
  type operator()(Json& v) const;
  Json write(const type& t) const { return t; }
};
// "a boolean"
struct BoolKind {
  using type = bool;
  type operator()(Json& v) const;
  Json write(type b) const { return b; }
};
// Any JSON number as a double; refusal names "f64". Written as a JSON float,
// a value that is not finite as null.
struct FloatKind {
  using type = double;
  type operator()(Json& v) const;
  Json write(type d) const;
};
// The lenient whole number: any finite JSON number, fractions floored, out of
// range values saturated; refusal names "a number".
struct LenientKind {
  using type = std::int64_t;
  type operator()(Json& v) const;
  Json write(type i) const { return i; }
};
// A JSON integer that must fit T exactly; refusal names the type ("i64", "usize").
template <class T>
struct IntKind {
  using type = T;
  std::string_view type_name;
  type operator()(Json& v) const;
  Json write(type i) const { return i; }
};
// Any JSON value, taken whole.
struct ValueKind {
  using type = Json;
  type operator()(Json& v) const { return std::move(v); }
  Json write(const type& j) const { return j; }
};
// null gives none; anything else is read as the inner kind.
template <class K>
struct OptionalKind {
  using type = std::optional<typename K::type>;
  K inner{};
  type operator()(Json& v) const {
    if (v.is_null()) return std::nullopt;
    return inner(v);
  }
  Json write(const type& o) const { return o ? inner.write(*o) : Json(nullptr); }
};
// "a sequence"
template <class K>
struct ListKind {
  using type = std::vector<typename K::type>;
  K inner{};
  type operator()(Json& v) const {
    if (!v.is_array()) invalid_type(v, "a sequence");
    type out;
    out.reserve(v.size());
    for (auto& e : v) {
      try {
        out.push_back(inner(e));
      } catch (ReadError& fault) {
        fault.within_element(out.size());
        throw;
      }
    }
    return out;
  }
  Json write(const type& list) const {
    Json a = Json::array();
    for (const auto& e : list) a.push_back(inner.write(e));
    return a;
  }
};
// "a map": a JSON object, each value read as the inner kind, keys in byte order.
template <class K>
struct MapKind {
  using type = std::map<std::string, typename K::type, std::less<>>;
  K inner{};
  type operator()(Json& v) const {
    if (!v.is_object()) invalid_type(v, "a map");
    type out;
    for (auto it = v.begin(); it != v.end(); ++it)
      out.emplace_hint(out.end(), it.key(), read_field(inner, *it, it.key()));
    return out;
  }
  Json write(const type& map) const {
    Json o = Json::object();
    for (const auto& [k, e] : map) o[k] = inner.write(e);
    return o;
  }
};
// A fixed-length array ("a tuple of size N").
template <class K, std::size_t N>
struct TupleKind {
  using type = std::array<typename K::type, N>;
  K inner{};
  type operator()(Json& v) const {
    static const std::string what = "a tuple of size " + std::to_string(N);
    if (!v.is_array()) invalid_type(v, what);
    type out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) invalid_length(i, what);
      out[i] = inner(v[i]);
    }
    if (v.size() > N) invalid_length(v.size(), "fewer elements in array");
    return out;
  }
  Json write(const type& t) const {
    Json a = Json::array();
    for (const auto& e : t) a.push_back(inner.write(e));
    return a;
  }
};
// A record or an enumeration with a Spec.
template <class T>
struct RecordKind {
  using type = T;
  type operator()(Json& v) const { return take<T>(std::move(v)); }
  Json write(const type& r) const { return reader::write<T>(r); }
};

inline constexpr TextKind text{};
inline constexpr BoolKind boolean{};
inline constexpr FloatKind f64{};
inline constexpr LenientKind lenient{};
inline constexpr IntKind<std::int64_t> i64{"i64"};
inline constexpr IntKind<std::int32_t> i32{"i32"};
inline constexpr IntKind<std::uint64_t> u64{"u64"};
inline constexpr IntKind<std::uint64_t> usize{"usize"};
inline constexpr IntKind<std::uint32_t> u32{"u32"};
inline constexpr IntKind<std::uint16_t> u16{"u16"};
inline constexpr IntKind<std::uint8_t> u8{"u8"};
inline constexpr ValueKind value{};
inline constexpr OptionalKind<LenientKind> lenient_opt{};
inline constexpr MapKind<TextKind> text_map{};
inline constexpr MapKind<ValueKind> value_map{};

template <class K>
constexpr OptionalKind<K> optional(K k) { return {k}; }
template <class K>
constexpr ListKind<K> list(K k) { return {k}; }
template <class K>
constexpr MapKind<K> map(K k) { return {k}; }
template <std::size_t N, class K>
constexpr TupleKind<K, N> tuple(K k) { return {k}; }
template <class T>
constexpr RecordKind<T> record() { return {}; }

// The kind a member type reads with when the declaration names none.
// Whole numbers always name theirs (lenient, i64, usize, ...).
template <class T>
struct DefaultKind {
  using type = RecordKind<T>;
};
template <>
struct DefaultKind<std::string> { using type = TextKind; };
template <>
struct DefaultKind<bool> { using type = BoolKind; };
template <>
struct DefaultKind<double> { using type = FloatKind; };
template <>
struct DefaultKind<Json> { using type = ValueKind; };
template <class T>
struct DefaultKind<std::optional<T>> { using type = OptionalKind<typename DefaultKind<T>::type>; };
template <class T>
struct DefaultKind<std::vector<T>> { using type = ListKind<typename DefaultKind<T>::type>; };
template <class T>
struct DefaultKind<std::map<std::string, T, std::less<>>> {
  using type = MapKind<typename DefaultKind<T>::type>;
};
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct DefaultKind<T> {
  static_assert(sizeof(T) == 0, "name the kind of a whole-number field: lenient, i64, usize, ...");
};

// ---------------------------------------------------------------- fields

enum class Missing {
  required,   // refused when absent
  defaulted,  // absent keeps the default-built value
  position,   // object may leave it out (none); an array must hold it
};

template <class R, class M, class K>
struct Field {
  std::string_view key;
  M R::*member;
  K kind;
  Missing missing;
  std::string_view alias;  // a second key read as this field ("" for none)

  bool names(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
};

template <class R, class M, class K = typename DefaultKind<M>::type>
constexpr Field<R, M, K> required(std::string_view key, M R::*member, K kind = K{}) {
  return {key, member, kind, Missing::required, {}};
}
template <class R, class M, class K = typename DefaultKind<M>::type>
constexpr Field<R, M, K> field(std::string_view key, M R::*member, K kind = K{}) {
  return {key, member, kind, Missing::defaulted, {}};
}
template <class R, class M, class K = typename DefaultKind<M>::type>
constexpr Field<R, M, K> position(std::string_view key, M R::*member, K kind = K{}) {
  return {key, member, kind, Missing::position, {}};
}
// The field also reads from a second spelling of its key; an object that
// gives both spellings is refused with "duplicate field `<key>`".
template <class R, class M, class K>
constexpr Field<R, M, K> aliased(Field<R, M, K> f, std::string_view alias) {
  f.alias = alias;
  return f;
}

// How a record is named in refusals: a plain record "struct Part", or the
// record of a tagged enum's variant "struct variant Trigger::At".
enum class Shape { plain, variant };

// How a variant's array form that runs past its fields is refused: "expected
// 2 elements in sequence", or "expected fewer elements in array" as a plain
// record is.
enum class Overflow { in_sequence, fewer_elements };

template <class T, class Fields>
T take_fields(Json& v, std::string_view name, const Fields& fields, Shape shape = Shape::plain,
              Overflow overflow = Overflow::in_sequence) {
  constexpr std::size_t n_fields = std::tuple_size_v<Fields>;
  auto label = [&] {
    return std::string(shape == Shape::plain ? "struct " : "struct variant ") + std::string(name);
  };
  T out{};
  if (v.is_object()) {
    std::array<bool, n_fields> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(fields).names(key)
                    ? (seen[I] ? duplicate_field(std::get<I>(fields).key) : (void)0,
                       out.*(std::get<I>(fields).member) = read_field(std::get<I>(fields).kind, *it, key),
                       seen[I] = true, true)
                    : false) ||
               ...);
      }(std::make_index_sequence<n_fields>{});
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!seen[I] && std::get<I>(fields).missing == Missing::required
            ? missing_field(std::get<I>(fields).key)
            : (void)0),
       ...);
    }(std::make_index_sequence<n_fields>{});
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I < n ? (void)(out.*(std::get<I>(fields).member) =
                           read_field(std::get<I>(fields).kind, v[I], std::get<I>(fields).key))
              : (std::get<I>(fields).missing != Missing::defaulted
                     ? invalid_length(I, label() + " with " + elements(n_fields))
                     : (void)0)),
       ...);
    }(std::make_index_sequence<n_fields>{});
    if (n > n_fields) {
      if (shape == Shape::plain || overflow == Overflow::fewer_elements)
        invalid_length(n, "fewer elements in array");
      invalid_length(n, elements(n_fields) + " in sequence");
    }
    return out;
  }
  invalid_type(v, label());
}

template <class T, class Fields>
Json write_fields(const T& r, const Fields& fields) {
  Json o = Json::object();
  std::apply([&](const auto&... f) { ((o[std::string(f.key)] = f.kind.write(r.*(f.member))), ...); },
             fields);
  return o;
}

// ---------------------------------------------------------------- enumerations

template <class E>
E take_enum(Json& v) {
  constexpr auto& names = Spec<E>::names;
  auto index_of = [&](std::string_view s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto i = index_of(s)) return static_cast<E>(*i);
    unknown_variant(s, names);
  }
  if (v.is_object()) {
    if (v.size() != 1) fail("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto i = index_of(it.key());
    if (!i) unknown_variant(it.key(), names);
    if (!it->is_null()) invalid_type(*it, "unit variant");
    return static_cast<E>(*i);
  }
  invalid_type(v, "string or map");
}

template <class E>
constexpr std::string_view enum_name(E e) {
  return Spec<E>::names[static_cast<std::size_t>(e)];
}

// ---------------------------------------------------------------- tagged enums
// A record tagged by a key ("type"): the tag names the variant and the other
// keys (or the array's further elements) are that variant's fields. Each
// variant V has a Spec with `tag` ("at"), `name` ("Trigger::At") and `fields`
// (an empty tuple for a variant without fields).

template <class V>
V take_variant(Json& rest, bool from_array, Overflow overflow = Overflow::in_sequence) {
  constexpr std::size_t n_fields = std::tuple_size_v<std::remove_cvref_t<decltype(Spec<V>::fields)>>;
  if constexpr (n_fields == 0) {
    if (from_array && !rest.empty())
      invalid_length(rest.size(), overflow == Overflow::fewer_elements ? "fewer elements in array"
                                                                       : "0 elements in sequence");
    return V{};
  } else {
    return take_fields<V>(rest, Spec<V>::name, Spec<V>::fields, Shape::variant, overflow);
  }
}

template <class... Vs>
std::variant<Vs...> take_tagged(Json& v, std::string_view enum_name, std::string_view tag_key = "type",
                                Overflow overflow = Overflow::in_sequence) {
  static constexpr std::array<std::string_view, sizeof...(Vs)> tags{Spec<Vs>::tag...};
  Json rest;
  Json tag;
  bool from_array = false;
  if (v.is_object()) {
    auto it = v.find(tag_key);
    if (it == v.end()) missing_field(tag_key);
    tag = std::move(*it);
    v.erase(it);
    rest = std::move(v);
  } else if (v.is_array()) {
    if (v.empty()) missing_field(tag_key);
    tag = std::move(v[0]);
    v.erase(v.begin());
    rest = std::move(v);
    from_array = true;
  } else {
    invalid_type(v, "internally tagged enum " + std::string(enum_name));
  }
  if (!tag.is_string()) invalid_type(tag, "variant identifier");
  const auto& t = tag.get_ref<const std::string&>();
  std::optional<std::variant<Vs...>> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((tags[I] == t ? (out.emplace(std::in_place_index<I>,
                                         take_variant<std::tuple_element_t<I, std::tuple<Vs...>>>(
                                             rest, from_array, overflow)),
                            true)
                         : false) ||
           ...);
  }(std::index_sequence_for<Vs...>{});
  if (!out) unknown_variant(t, tags);
  return std::move(*out);
}

// Writes a variant's fields with its tag under tag_key.
template <class... Vs>
Json write_tagged(const std::variant<Vs...>& v, std::string_view tag_key = "type") {
  return std::visit(
      [&](const auto& alt) {
        using V = std::remove_cvref_t<decltype(alt)>;
        Json o = write_fields(alt, Spec<V>::fields);
        o[std::string(tag_key)] = std::string(Spec<V>::tag);
        return o;
      },
      v);
}

// A tagged enum is declared once, on its variant type, with its name (for
// "internally tagged enum SyncEvent"), its overflow rule and its tag key; its
// alternatives are the variant's, each with its own Spec (tag, name, fields):
//
//   template <> struct Spec<SyncEvent> : Tagged<"SyncEvent", Overflow::fewer_elements> {};
//
// take and write then read and write it with take_tagged and write_tagged.

// A text as a template argument.
template <std::size_t N>
struct FixedText {
  char text[N]{};
  constexpr FixedText(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedText Name, Overflow O = Overflow::in_sequence, FixedText TagKey = "type">
struct Tagged {
  static constexpr std::string_view name = Name.view();
  static constexpr std::string_view tag_key = TagKey.view();
  static constexpr Overflow overflow = O;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... Vs>
struct IsVariant<std::variant<Vs...>> : std::true_type {};

template <class T>
concept TaggedSpec = IsVariant<T>::value && requires {
  { Spec<T>::name } -> std::convertible_to<std::string_view>;
  { Spec<T>::tag_key } -> std::convertible_to<std::string_view>;
  { Spec<T>::overflow } -> std::convertible_to<Overflow>;
};

template <class... Vs>
std::variant<Vs...> take_tagged_spec(Json& v, std::type_identity<std::variant<Vs...>>) {
  using T = std::variant<Vs...>;
  return take_tagged<Vs...>(v, Spec<T>::name, Spec<T>::tag_key, Spec<T>::overflow);
}

// ---------------------------------------------------------------- entry points

template <class T>
concept CustomRead = requires(Json& j) {
  { Spec<T>::take(j) };
};
template <class T>
concept EnumSpec = std::is_enum_v<T>;

template <class T>
T take(Json&& value) {
  Json& v = value;
  if constexpr (CustomRead<T>) {
    return Spec<T>::take(v);
  } else if constexpr (TaggedSpec<T>) {
    return take_tagged_spec(v, std::type_identity<T>{});
  } else if constexpr (EnumSpec<T>) {
    return take_enum<T>(v);
  } else {
    return take_fields<T>(v, Spec<T>::name, Spec<T>::fields);
  }
}

template <class T>
concept CustomWrite = requires(const T& r) {
  { Spec<T>::write(r) } -> std::convertible_to<Json>;
};

template <class T>
Json write(const T& record) {
  if constexpr (CustomWrite<T>) {
    return Spec<T>::write(record);
  } else if constexpr (TaggedSpec<T>) {
    return write_tagged(record, Spec<T>::tag_key);
  } else if constexpr (EnumSpec<T>) {
    return std::string(enum_name(record));
  } else {
    return write_fields(record, Spec<T>::fields);
  }
}

}  // namespace core_wasm::reader
