/*
 * Cleans the arrangements a service sends into layouts, finds the one a resolved parent stage
 * chose, and lays it out over the rectangles of its zone stages. resolve_zones drives the whole
 * path: it resolves the parent with the cleaned layouts, asks layout_zone_ids which zones the
 * choice names, collects their rectangles, builds the arrangement with split_zones and resolves
 * each zone laid out. That order is needed, because the choice comes from the parent's answer and
 * the zones to read come from the choice. The functions share no state beyond their arguments, and
 * cleaning drops or replaces unusable values instead of failing.
 */
#include "core_wasm/selection/zones.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/selection/rules_values.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::zones {
namespace {

constexpr std::size_t max_layouts = 8;
constexpr std::size_t max_zone_ids = 6;
constexpr std::size_t max_id_length = 40;
constexpr std::size_t max_name_length = 60;  // code points
// A double, so that gap_of can compare it with a value still too large for an integer.
constexpr double max_gap = 200;

// ------------------------------------------------------------ texts
// The service's texts are trimmed of every character Unicode marks White_Space.

using text::trim_white_space;

// The first n code points of a text.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  // pos stops only between code points, so the cut does not split a multi-byte character: with n =
  // 1, "éa" gives both bytes of "é". A shorter text comes back whole. The result points into s and
  // must not outlive it.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) text::next_code_point(s, pos);
  return s.substr(0, pos);
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ------------------------------------------------------------ layouts

bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

// An arrangement id: 1 to 40 of a-z, 0-9 and "-", starting and ending with a
// letter or digit, never "full" (the id of the undivided screen).
bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_length) return false;
  if (!is_lower_alnum(id.front()) || !is_lower_alnum(id.back())) return false;
  for (char c : id)
    if (!is_lower_alnum(c) && c != '-') return false;
  // chosen_id falls back to "full", so a layout with that id would be laid out whenever nothing is
  // chosen.
  return id != "full";
}

// Keeps the first of equal ids, in order: ["a", "", "b", "a", 3] gives ["a", "b"]. Ids are not
// trimmed, because they are later compared exactly with the zones' stage ids.
Json zone_ids_of(const Json& item) {
  Json kept = Json::array();
  const Json* ids = member(item, "zone_ids");
  if (!ids || !ids->is_array()) return kept;
  for (const auto& e : *ids) {
    if (kept.size() == max_zone_ids) break;
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) continue;
    bool seen = false;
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
    if (!trim_white_space(t).empty()) v = rules::parse_number(t);
  }
  // NaN and the infinities end here, so an infinite gap means none, not 200.
  if (!std::isfinite(v)) return 0;
  // Halves round up: 12.5 gives 13 and 0.5 gives 1, while 0.4 gives 0, which means no gap.
  double rounded = std::floor(v + 0.5);
  if (!(rounded >= 1)) return 0;
  // Capped before the conversion, because a double outside the integer's range must not be cast:
  // 1e300 gives 200.
  if (rounded > max_gap) return static_cast<std::int64_t>(max_gap);
  return static_cast<std::int64_t>(rounded);
}

// Takes "#" and exactly six hex digits after trimming: " #1a2B3c " gives "#1a2B3c" with its letter
// case kept, and "#fff" gives nothing.
std::optional<std::string> background_of(const Json& item) {
  const std::string* b = text_member(item, "background");
  if (!b) return std::nullopt;
  std::string_view t = trim_white_space(*b);
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  for (char c : t.substr(1))
    if (!is_hex_digit(c)) return std::nullopt;
  return std::string(t);
}

// Trims before cutting, so leading white space does not use up the 60 code points. A missing,
// non-text or blank name falls back to the id, which usable_id has shown to be non-empty.
std::string name_of(const Json& item, std::string_view id) {
  if (const std::string* n = text_member(item, "name")) {
    std::string_view t = first_code_points(trim_white_space(*n), max_name_length);
    if (!t.empty()) return std::string(t);
  }
  return std::string(id);
}

Json layouts_of(const Json& arrangements) {
  Json layouts = Json::array();
  if (!arrangements.is_array()) return layouts;
  for (const auto& item : arrangements) {
    if (layouts.size() == max_layouts) break;
    const std::string* raw_id = text_member(item, "id");
    if (!raw_id) continue;
    std::string_view id = trim_white_space(*raw_id);
    if (!usable_id(id)) continue;
    // The first item with an id wins, compared after trimming, so " side " repeats "side".
    bool taken = false;
    for (const auto& l : layouts) taken = taken || l["id"] == id;
    if (taken) continue;

    Json layout = Json::object();
    layout["id"] = std::string(id);
    layout["name"] = name_of(item, id);
    Json zone_ids = zone_ids_of(item);
    // The sound zone is kept only when it is among the cleaned ids, so one cut off by the limit of
    // six is dropped. This must run before zone_ids is moved into the layout.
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
  for (const auto& r : rects)
    if (r.key == key) return &r;
  return nullptr;
}

// A member of a rectangle as a number; 0 when missing or not a number.
double side(const Json& rect, std::string_view key) {
  const Json* v = member(rect, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// A zone without a rectangle or with a missing side counts as 0, which any positive area exceeds.
double area(std::span<const ZoneRect> rects, std::string_view key) {
  const ZoneRect* r = rect_for(rects, key);
  if (!r) return 0;
  return side(r->rect, "w") * side(r->rect, "h");
}

// The zone that carries the sound: the layout's own choice when it is laid
// out, else the largest zone (the earlier one on a tie or an incomparable area).
std::optional<std::string_view> sound_zone(const Json& layout, std::span<const std::string> zones,
                                           std::span<const ZoneRect> rects) {
  if (const std::string* audio = text_member(layout, "audio_zone_id")) {
    for (const auto& z : zones)
      if (z == *audio) return z;
  }
  if (zones.empty()) return std::nullopt;
  std::size_t best = 0;
  double best_area = area(rects, zones[0]);
  for (std::size_t i = 1; i < zones.size(); ++i) {
    double a = area(rects, zones[i]);
    // The strict comparison keeps the earlier zone on a tie: areas 50, 80 and 80 pick the second
    // zone. It is also false when either side is NaN.
    if (a > best_area) best = i, best_area = a;
  }
  return zones[best];
}

}  // namespace

// ------------------------------------------------------------ public

Result<ZonesInput> ZonesInput::from_value(Json value) {
  return reader::read_result([&] { return reader::take<ZonesInput>(std::move(value)); });
}

Json build_layout(const Json& arrangements) { return layouts_of(arrangements); }

Json build_layout(const std::optional<Json>& arrangements) {
  return arrangements ? layouts_of(*arrangements) : Json::array();
}

// The pointer is into resolution, so the answer must stay in place while it is used.
const Json* chosen_arrangement(const Json& resolution) {
  const Json* facets = member(resolution, "facets");
  return facets ? member(*facets, "arrangement") : nullptr;
}

Json zone_rects(std::span<const std::string> zone_ids, std::span<const ZoneRect> rects,
                std::optional<std::string_view> sound) {
  Json out = Json::array();
  for (const auto& id : zone_ids) {
    const ZoneRect* r = rect_for(rects, id);
    out.push_back(Json{{"zone_id", id}, {"rect", r ? r->rect : Json()}, {"audio", sound && *sound == id}});
  }
  return out;
}

namespace {

// The id of the chosen arrangement; "full" when none is chosen.
std::string chosen_id(const Json* chosen) {
  if (chosen && chosen->is_object())
    if (const std::string* t = text_member(*chosen, "id")) return *t;
  return "full";
}

// The first layout of that id, or nullptr.
const Json* layout_named(const Json& layouts, std::string_view id) {
  if (!layouts.is_array()) return nullptr;
  for (const auto& l : layouts) {
    const std::string* lid = text_member(l, "id");
    if (lid && *lid == id) return &l;
  }
  return nullptr;
}

}  // namespace

// Finds the layout through the same helpers as split_zones, so both settle on the same one. It
// needs no rectangles, which lets resolve_zones call it first to learn which rectangles to
// collect.
std::vector<std::string> layout_zone_ids(const Json& layouts, const Json* chosen) {
  std::vector<std::string> out;
  const Json* layout = layout_named(layouts, chosen_id(chosen));
  if (!layout) return out;
  if (const Json* ids = member(*layout, "zone_ids"); ids && ids->is_array())
    for (const auto& z : *ids)
      if (z.is_string()) out.push_back(z.get<std::string>());
  return out;
}

Json split_zones(const Json& layouts, const Json* chosen, std::span<const ZoneRect> rects) {
  std::string id = chosen_id(chosen);
  Json by = "default";
  Json rule = nullptr;
  if (chosen && chosen->is_object()) {
    if (const Json* b = member(*chosen, "by")) by = *b;
    if (const Json* r = member(*chosen, "rule")) rule = *r;
  }

  const Json* layout = layout_named(layouts, id);

  Json answer = Json::object();
  answer["id"] = id;
  answer["by"] = std::move(by);
  answer["rule"] = std::move(rule);
  // Reached for "full" and for an id that no layout has. The answer keeps the chosen id either
  // way, so an unknown "side" gives the id "side" with the name "Full" and no zones.
  if (!layout) {
    answer["name"] = "Full";
    answer["zones"] = Json::array();
    answer["gap"] = 0;
    answer["background"] = nullptr;
    return answer;
  }

  std::vector<std::string> zones;
  // Zones without a rectangle are left out before sound_zone runs, so the sound goes to a zone
  // that is really laid out.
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
  answer["gap"] = gap ? *gap : Json(0);
  answer["background"] = background ? *background : Json();
  return answer;
}

std::string layout_id_of(const Json& layout) {
  std::string key = "-";
  if (const std::string* base = text_member(layout, "layout_id")) key = *base;
  const Json* keep = member(layout, "keep");
  if (!keep || !keep->is_array()) return key;
  // Changes only when an entry is added, so skipped entries do not use up the colon: "side" with
  // [1, "a", "b"] gives "side:a,b".
  bool first = true;
  for (const auto& k : *keep) {
    if (!k.is_string()) continue;
    key += first ? ':' : ',';
    key += k.get_ref<const std::string&>();
    first = false;
  }
  return key;
}

// A ReadError is left to pass through here; resolve_zones catches it and adds which stage it came
// from.
Result<Json> resolve_stage(Json input) {
  return resolve::resolve(reader::take<resolve::ResolveInput>(std::move(input)));
}

// The first failure ends the call without a partial answer. A ReadError is turned into an error
// that names the parent or the zone, while an error result is returned as it came.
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
  // A null parent becomes an object holding just this member. The layouts are copied, because the
  // parent is moved into the resolver while they are still needed for laying out.
  parent["arrangements"] = layouts;

  Json parent_answer;
  try {
    auto answer = resolve(std::move(parent));
    if (!answer) return answer;
    parent_answer = std::move(answer).value();
  } catch (const reader::ReadError& e) {
    return Error{"zones.resolve: invalid parent: " + e.text()};
  }

  // Only the zones the chosen arrangement names are read: for each, the
  // first zone of the input with that stage (a stage given twice keeps its
  // first zone). The others are never copied, however many the input has.
  const Json* chosen = chosen_arrangement(parent_answer);
  // chosen points into parent_answer, which therefore must not be moved before split_zones has
  // read it.
  const std::vector<std::string> wanted = layout_zone_ids(layouts, chosen);
  // Slot w belongs to wanted[w] and points into input.zones, which stays unchanged until the end.
  std::vector<const Json*> first(wanted.size(), nullptr);
  std::size_t found = 0;
  for (const auto& z : input.zones) {
    // For "full" nothing is wanted, so the scan stops at the first zone.
    if (found == wanted.size()) break;
    const std::string* stage = text_member(z, "stageId");
    if (!stage) continue;
    for (std::size_t w = 0; w < wanted.size(); ++w)
      if (first[w] == nullptr && wanted[w] == *stage) first[w] = &z, ++found;
  }
  // Both lists grow together, so one index serves both. They follow the layout's order: with a, b
  // and c wanted and no zone for b, they hold a and c.
  std::vector<ZoneRect> rects;
  std::vector<const Json*> inputs;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    if (first[w] == nullptr) continue;
    const Json* rect = member(*first[w], "rect");
    rects.push_back(ZoneRect{wanted[w], rect ? *rect : Json()});
    inputs.push_back(first[w]);
  }

  Json arrangement = split_zones(layouts, chosen, rects);

  // Only the zones laid out are read and resolved.
  Json zone_answers = Json::object();
  for (const auto& zone : arrangement["zones"]) {
    const std::string& id = zone["zone_id"].get_ref<const std::string&>();
    // The search needs no bounds test, because split_zones lists only ids that have an entry in
    // rects.
    std::size_t i = 0;
    while (rects[i].key != id) ++i;
    try {
      auto answer = resolve(Json(*inputs[i]));
      if (!answer) return answer;
      zone_answers[id] = std::move(answer).value();
    } catch (const reader::ReadError& e) {
      return Error{"zones.resolve: invalid zone " + id + ": " + e.text()};
    }
  }

  return Json{{"arrangement", std::move(arrangement)},
              {"parent", std::move(parent_answer)},
              {"zones", std::move(zone_answers)}};
}

Result<Json> resolve(ZonesInput input) { return resolve_zones(std::move(input)); }

}  // namespace core_wasm::zones
