/*
 * Answers an operation that resolves a parent stage together with the zone stages of the
 * arrangement it chose. Control enters at resolve_op and goes to resolve_zones, which cleans the
 * arrangements into layouts, resolves the parent with them, gathers one rectangle per zone stage
 * of the input, has split_zones lay out the choice and resolves the zones laid out. Stages are
 * resolved through a StageResolver, by default resolve_stage, which calls the "resolve" operation
 * by name and turns its input refusals back into exceptions. The trimming and number reading that
 * the cleaning needs are done here too.
 */
#include "core_wasm/zones.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core_wasm/lib.hpp"
#include "core_wasm/op.hpp"
#include "core_wasm/text.hpp"

namespace core_wasm::zones {
namespace {

constexpr std::size_t max_layouts = 8;
// Counts the ids that are kept; empty, repeated and non-text entries do not use up a place.
constexpr std::size_t max_zone_ids = 6;
constexpr std::size_t max_id_length = 40;
constexpr std::size_t max_name_length = 60;  // code points
constexpr double max_gap = 200;

// ------------------------------------------------------------ text and numbers
// The service's texts are trimmed of every character Unicode marks White_Space
// (a wider set than a page script's trim: U+0085 is in, U+FEFF is not).

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Whole code points are decoded from both ends, so multi-byte spaces such as U+3000 go too. A
  // malformed byte decodes to U+FFFD, which is not white space and so stops the trimming. When
  // everything is white space, start reaches the end, the second loop does not run and the view is
  // empty.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    if (!is_white_space(text::next_code_point(s, pos))) break;
    start = pos;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t pos = end;
    if (!is_white_space(text::prev_code_point(s, pos))) break;
    end = pos;
  }
  return s.substr(start, end - start);
}

// The first n code points of a text.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) text::next_code_point(s, pos);
  return s.substr(0, pos);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 99 is above every base used here, so a single comparison refuses both foreign characters and
// digits too high for the base: "g" gives 16 and fails in base 16.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A decimal literal without sign: digits with an optional point (a digit on at
// least one side), then an optional exponent with at least one digit.
bool is_decimal(std::string_view s) {
  // Accepts "5.", ".5" and "1e+5", and refuses "." and "1e". parse_number relies on this test,
  // because std::from_chars alone would also take words such as "inf" and would stop without an
  // error at trailing characters.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Whether a decimal literal too large or too small for a double is large:
// the power of ten of its first significant digit is 0 or more.
bool decimal_overflows(std::string_view s) {
  // Needs a text that passed is_decimal, so that only digits follow the exponent's sign. For
  // "1e400" the first digit stands at power 0 and 0 + 400 is large; for "0.001e-400" it stands at
  // -3 and -3 - 400 is small.
  auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing the integer, and is itself far beyond
    // the exponents a double can hold.
    for (char c : ex) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  // Leading zeros do not count: in "0012" first is 2, so the power is 4 - 2 - 1 = 1.
  auto first = whole.find_first_not_of('0');
  if (first != std::string_view::npos)
    return static_cast<std::int64_t>(whole.size() - first) - 1 + exponent >= 0;
  std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  auto lead = fraction.find_first_not_of('0');
  if (lead == std::string_view::npos) return false;  // all zeros: nothing to overflow
  return -static_cast<std::int64_t>(lead) - 1 + exponent >= 0;
}

// The number of a text as a page script's Number() reads it, with Unicode
// White_Space trimmed, "+" allowed after a base prefix and base-prefixed values
// limited to 64 bits. NaN when the text is not a number.
double parse_number(std::string_view raw) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string_view s = trim_white_space(raw);
  // A blank text is 0, while a sign with nothing after it is NaN.
  if (s.empty()) return 0;
  bool negative = false, sign_written = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    sign_written = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return nan;
  if (s == "Infinity") return negative ? -inf : inf;
  // A written sign rules out the base prefixes: "-0x10" goes on to is_decimal, which refuses the
  // "x", and ends as NaN.
  if (!sign_written && s.size() >= 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 0) {
      std::string_view digits = s.substr(2);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      if (digits.empty()) return nan;
      std::uint64_t value = 0;
      constexpr auto top = std::numeric_limits<std::uint64_t>::max();
      for (char c : digits) {
        int d = digit_value(c);
        if (d >= base) return nan;
        // Asks whether value * base + d would pass the top without computing it, since the
        // unsigned product would wrap round. For "0x1F" the value goes to 1 and then to 1 * 16 +
        // 15 = 31.
        if (value > (top - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
          return nan;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      }
      return static_cast<double>(value);
    }
  }
  if (!is_decimal(s)) return nan;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars reports too large and too small with the same code and leaves value unset, so the
  // two are told apart here: "1e400" becomes infinity and "1e-400" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    value = decimal_overflows(s) ? inf : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return nan;
  }
  // The sign was cut off before the digits were read, so it is put back last, which also covers
  // the out-of-range cases: "-1e400" gives negative infinity.
  return negative ? -value : value;
}

// ------------------------------------------------------------ layouts

const Json* member(const Json& object, std::string_view key) {
  // A value that is not an object is treated like one without the key, so callers need a single
  // test. A member that holds null still gives a pointer. The pointer is into object and is good
  // only while that stays unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

// An arrangement id: 1 to 40 of a-z, 0-9 and "-", starting and ending with a
// letter or digit, never "full" (the id of the undivided screen).
bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_length) return false;
  if (!is_lower_alnum(id.front()) || !is_lower_alnum(id.back())) return false;
  for (char c : id)
    if (!is_lower_alnum(c) && c != '-') return false;
  // Reserved, because split_zones starts from "full" when nothing is chosen and must then find no
  // layout.
  return id != "full";
}

Json zone_ids_of(const Json& item) {
  Json kept = Json::array();
  const Json* ids = member(item, "zone_ids");
  if (!ids || !ids->is_array()) return kept;
  for (const auto& e : *ids) {
    if (kept.size() == max_zone_ids) break;
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) continue;
    bool seen = false;
    // Compares with the kept ids only, so the first of equal ids decides the position: ["b", "a",
    // "b"] gives ["b", "a"].
    for (const auto& k : kept) seen = seen || k == e;
    if (!seen) kept.push_back(e);
  }
  return kept;
}

// The gap in pixels, 1 to 200; 0 for none.
std::int64_t gap_of(const Json& item) {
  const Json* g = member(item, "gap");
  double v = 0;
  if (g && g->is_number()) {
    v = g->get<double>();
  } else if (g && g->is_string()) {
    const auto& t = g->get_ref<const std::string&>();
    // A blank text leaves v at 0 and so means no gap. The text "12.5" is read as 12.5 and rounds
    // up to 13.
    if (!trim_white_space(t).empty()) v = parse_number(t);
  }
  // The text "1e400" reads as infinity and gives no gap, whereas "1e300" is finite and is capped
  // at 200 below.
  if (!std::isfinite(v)) return 0;
  double rounded = std::floor(v + 0.5);
  if (!(rounded >= 1)) return 0;
  // Has to come before the cast below, which is defined only for values that fit the integer.
  if (rounded > max_gap) return static_cast<std::int64_t>(max_gap);
  return static_cast<std::int64_t>(rounded);
}

std::optional<std::string> background_of(const Json& item) {
  const std::string* b = text_member(item, "background");
  if (!b) return std::nullopt;
  std::string_view t = trim_white_space(*b);
  // The size is in bytes. A multi-byte character could still make up seven of them, but
  // digit_value gives 99 for its bytes and the loop refuses it.
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  for (char c : t.substr(1))
    if (digit_value(c) >= 16) return std::nullopt;
  return std::string(t);
}

std::string name_of(const Json& item, std::string_view id) {
  if (const std::string* n = text_member(item, "name")) {
    // Trimming first leaves all 60 code points to the visible name. A name that is blank after
    // trimming falls through to the id.
    std::string_view t = first_code_points(trim_white_space(*n), max_name_length);
    if (!t.empty()) return std::string(t);
  }
  return std::string(id);
}

// Keeps the items' order and stops at eight layouts; refused items do not count towards them. Gap,
// background and sound zone are written only when usable, and the readers of a layout supply what
// is absent.
Json layouts_of(const Json& arrangements) {
  Json layouts = Json::array();
  if (!arrangements.is_array()) return layouts;
  for (const auto& item : arrangements) {
    if (layouts.size() == max_layouts) break;
    const std::string* raw_id = text_member(item, "id");
    if (!raw_id) continue;
    std::string_view id = trim_white_space(*raw_id);
    if (!usable_id(id)) continue;
    bool taken = false;
    // Compares trimmed ids, so the first of "side" and " side " is kept and the second is dropped
    // with all its members.
    for (const auto& l : layouts) taken = taken || l["id"] == id;
    if (taken) continue;

    Json layout = Json::object();
    layout["id"] = std::string(id);
    layout["name"] = name_of(item, id);
    Json zone_ids = zone_ids_of(item);
    // An id that is not among the kept zones is left out, and sound_zone then goes by size. The
    // loop reads zone_ids, so it must stay ahead of the move below.
    if (const std::string* audio = text_member(item, "audio_zone_id")) {
      for (const auto& z : zone_ids)
        if (z == *audio) layout["audio_zone_id"] = *audio;
    }
    layout["zone_ids"] = std::move(zone_ids);
    if (auto gap = gap_of(item); gap != 0) layout["gap"] = gap;
    if (auto background = background_of(item)) layout["background"] = std::move(*background);
    layouts.push_back(std::move(layout));
  }
  return layouts;
}

// ------------------------------------------------------------ laying out

const ZoneRect* rect_for(std::span<const ZoneRect> rects, std::string_view key) {
  // The first match wins, and the pointer is into the caller's list, so that list must not grow
  // while the pointer is in use.
  for (const auto& r : rects)
    if (r.key == key) return &r;
  return nullptr;
}

// A member of a rectangle as a number; 0 when missing or not a number.
double side(const Json& rect, std::string_view key) {
  const Json* v = member(rect, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

double area(std::span<const ZoneRect> rects, std::string_view key) {
  const ZoneRect* r = rect_for(rects, key);
  // Area 0 lets a zone without a rectangle still be picked when no other zone is larger.
  if (!r) return 0;
  return side(r->rect, "w") * side(r->rect, "h");
}

// The zone that carries the sound: the layout's own choice when it is laid
// out, else the largest zone (the earlier one on a tie or an incomparable area).
std::optional<std::string_view> sound_zone(const Json& layout, std::span<const std::string> zones,
                                           std::span<const ZoneRect> rects) {
  // The layout may name a zone that got no rectangle and so is missing from zones; the choice then
  // falls to the largest.
  if (const std::string* audio = text_member(layout, "audio_zone_id")) {
    for (const auto& z : zones)
      if (z == *audio) return z;
  }
  if (zones.empty()) return std::nullopt;
  std::size_t best = 0;
  double best_area = area(rects, zones[0]);
  for (std::size_t i = 1; i < zones.size(); ++i) {
    double a = area(rects, zones[i]);
    // A tie or a NaN makes this false and leaves the earlier zone in place: with 300 * 200 and 200
    // * 300 the first zone keeps the sound.
    if (a > best_area) best = i, best_area = a;
  }
  return zones[best];
}

// Reads the "resolve" operation's refusals back into the reader's text.
constexpr std::string_view resolve_refusal = "resolve: invalid input: ";

}  // namespace

// ------------------------------------------------------------ public

Result<ZonesInput> ZonesInput::from_value(Json value) {
  return reader::read_result([&] { return reader::take<ZonesInput>(std::move(value)); });
}

Json build_layout(const Json& arrangements) { return layouts_of(arrangements); }

// An absent value gives the same empty list as a value that is not an array.
Json build_layout(const std::optional<Json>& arrangements) {
  return arrangements ? layouts_of(*arrangements) : Json::array();
}

const Json* chosen_arrangement(const Json& resolution) {
  const Json* facets = member(resolution, "facets");
  return facets ? member(*facets, "arrangement") : nullptr;
}

Json zone_rects(std::span<const std::string> zone_ids, std::span<const ZoneRect> rects,
                std::optional<std::string_view> sound) {
  Json out = Json::array();
  for (const auto& id : zone_ids) {
    const ZoneRect* r = rect_for(rects, id);
    // sound is tested before it is read, so without a sound zone each entry gets "audio" false.
    out.push_back(Json{{"zone_id", id}, {"rect", r ? r->rect : Json()}, {"audio", sound && *sound == id}});
  }
  return out;
}

Json split_zones(const Json& layouts, const Json* chosen, std::span<const ZoneRect> rects) {
  // These values stand when nothing is chosen. Each member of the choice replaces its own default
  // independently, so a choice with only an "id" keeps "default" and null.
  std::string id = "full";
  Json by = "default";
  Json rule = nullptr;
  if (chosen && chosen->is_object()) {
    if (const std::string* t = text_member(*chosen, "id")) id = *t;
    if (const Json* b = member(*chosen, "by")) by = *b;
    if (const Json* r = member(*chosen, "rule")) rule = *r;
  }

  const Json* layout = nullptr;
  if (layouts.is_array()) {
    for (const auto& l : layouts) {
      const std::string* lid = text_member(l, "id");
      if (lid && *lid == id) {
        layout = &l;
        break;
      }
    }
  }

  Json answer = Json::object();
  answer["id"] = id;
  answer["by"] = std::move(by);
  answer["rule"] = std::move(rule);
  // No layout matches, as is the case for "full" with cleaned layouts. The id, by and rule set
  // above stay in the answer; the rest describes an undivided screen.
  if (!layout) {
    answer["name"] = "Full";
    answer["zones"] = Json::array();
    answer["gap"] = 0;
    answer["background"] = nullptr;
    return answer;
  }

  std::vector<std::string> zones;
  // Filters by rectangle before the sound zone is picked, so that the zone picked is one of those
  // in the answer.
  if (const Json* ids = member(*layout, "zone_ids"); ids && ids->is_array()) {
    for (const auto& z : *ids)
      if (z.is_string() && rect_for(rects, z.get_ref<const std::string&>()))
        zones.push_back(z.get<std::string>());
  }
  const Json* name = member(*layout, "name");
  const Json* gap = member(*layout, "gap");
  const Json* background = member(*layout, "background");
  answer["name"] = name ? *name : Json();
  answer["zones"] = zone_rects(zones, rects, sound_zone(*layout, zones, rects));
  // The cleaning leaves out a gap of 0, so an absent member is answered as 0 here.
  answer["gap"] = gap ? *gap : Json(0);
  answer["background"] = background ? *background : Json();
  return answer;
}

std::string layout_id_of(const Json& layout) {
  std::string key = "-";
  if (const std::string* base = text_member(layout, "layout_id")) key = *base;
  const Json* keep = member(layout, "keep");
  if (!keep || !keep->is_array()) return key;
  bool first = true;
  for (const auto& k : *keep) {
    if (!k.is_string()) continue;
    // The colon belongs to the first text entry, even when other entries were skipped before it:
    // [1, "a", "b"] adds ":a,b". A list without any text adds nothing.
    key += first ? ':' : ',';
    key += k.get_ref<const std::string&>();
    first = false;
  }
  return key;
}

Result<Json> resolve_stage(Json input) {
  auto answer = call_op("resolve", std::move(input));
  // Cuts the operation's own prefix off, so that resolve_zones can put the parent or the zone's id
  // in front of the bare text. Other errors do not match the prefix and are returned unchanged.
  if (!answer && answer.error().starts_with(resolve_refusal))
    throw reader::ReadError(answer.error().substr(resolve_refusal.size()));
  return answer;
}

Result<Json> resolve_zones(ZonesInput input, const StageResolver& resolve) {
  // The parent resolves with the cleaned layouts as its arrangements, so the
  // schedule can only choose an arrangement that can be laid out.
  Json& parent = input.parent;
  if (!parent.is_null() && !parent.is_object())
    return Error{"zones.resolve: invalid parent: invalid type: " + reader::describe(parent) +
                 ", expected an object or null"};
  Json layouts = build_layout(parent.is_object() && parent.contains("arrangements")
                                  ? parent["arrangements"]
                                  : Json());
  // Turns a null parent into an object with this one member. It is a copy, since layouts is read
  // again after the parent has been moved into the resolver.
  parent["arrangements"] = layouts;

  Json parent_answer;
  try {
    auto answer = resolve(std::move(parent));
    // An error result goes back without the "zones.resolve" prefix; only a ReadError gets it.
    if (!answer) return answer;
    parent_answer = std::move(answer).value();
  } catch (const reader::ReadError& e) {
    return Error{"zones.resolve: invalid parent: " + e.text()};
  }

  // The zones of the input, each stage once (the first wins).
  std::vector<ZoneRect> rects;
  // Runs parallel to rects: entry i is the full input of the zone whose rectangle is rects[i]. It
  // points into input.zones, which must stay unchanged until the zones are resolved.
  std::vector<const Json*> inputs;
  for (const auto& z : input.zones) {
    const std::string* stage = text_member(z, "stageId");
    // rect_for doubles as the test for a stage already taken, and so keeps the keys in rects
    // unique. A zone without a text stageId cannot be named by a layout and is skipped.
    if (!stage || rect_for(rects, *stage)) continue;
    const Json* rect = member(z, "rect");
    rects.push_back(ZoneRect{*stage, rect ? *rect : Json()});
    inputs.push_back(&z);
  }

  // rects may hold zones that the choice does not name; split_zones passes over them, so they do
  // not reach the resolver.
  Json arrangement = split_zones(layouts, chosen_arrangement(parent_answer), rects);

  // Only the zones laid out are read and resolved.
  Json zone_answers = Json::object();
  for (const auto& zone : arrangement["zones"]) {
    const std::string& id = zone["zone_id"].get_ref<const std::string&>();
    // Ends without a bounds test, because each zone in the arrangement was matched against rects
    // by split_zones.
    std::size_t i = 0;
    while (rects[i].key != id) ++i;
    try {
      // The resolver takes its input by value, so it gets a copy of the zone.
      auto answer = resolve(Json(*inputs[i]));
      if (!answer) return answer;
      zone_answers[id] = std::move(answer).value();
    } catch (const reader::ReadError& e) {
      return Error{"zones.resolve: invalid zone " + id + ": " + e.text()};
    }
  }

  // The arrangement is moved only after the loop, whose id refers to text inside it.
  return Json{{"arrangement", std::move(arrangement)},
              {"parent", std::move(parent_answer)},
              {"zones", std::move(zone_answers)}};
}

// The callback gives no resolver, so the default resolve_stage is used for the parent and the
// zones.
Result<Json> resolve_op(std::string_view op, Json&& input) {
  return record_op<ZonesInput>(op, std::move(input),
                               [](ZonesInput in) { return resolve_zones(std::move(in)); });
}

}  // namespace core_wasm::zones
