/*
 * Rewrites programme key spellings in JSON messages and manifests, and answers questions about
 * zones from the manifest and the zone records. The spelling functions work on their own copy and
 * hand it back. The lookups return pointers into the document passed in, which the caller must
 * keep alive and unchanged while using them; collect_zone_sizes builds on them to place a whole
 * arrangement. The records themselves belong to the caller: judge_perf changes its ZonePerf in
 * place, while shots_timing only reads its ZoneState.
 */
#include "bx_player/show/zone_deck.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "bx_player/content/ext/ext.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::zone_deck {

Json with_programme_aliases(Json message) {
  if (!message.is_object()) return message;
  auto key = message.find("program_key");
  if (key == message.end()) return message;
  // Copied first, because adding the new member may invalidate the iterator into the same object.
  Json key_copy = *key;
  message["programme_key"] = std::move(key_copy);
  if (auto program = message.find("program"); program != message.end()) {
    Json program_copy = *program;
    message["programme"] = std::move(program_copy);
  }
  return message;
}

// The received spelling stays in the message beside the added one. An existing "program_key" or
// "program" wins even when it is null, since only its presence is tested.
Json accept_programme_keys(Json message) {
  if (!message.is_object()) return message;
  if (!message.contains("program_key"))
    if (auto alias = message.find("programme_key"); alias != message.end()) {
      Json copy = *alias;
      message["program_key"] = std::move(copy);
    }
  if (!message.contains("program"))
    if (auto alias = message.find("programme"); alias != message.end() && alias->is_object()) {
      Json copy = *alias;
      message["program"] = std::move(copy);
    }
  return message;
}

Json accept_programmes_list(Json document) {
  if (!document.is_object()) return document;
  if (auto programs = document.find("programs"); programs != document.end() && programs->is_array()) return document;
  auto it = document.find("programmes");
  if (it == document.end()) return document;
  Json list = std::move(*it);
  // Taken out even when it turns out not to be a list, so {"programmes": 5} comes back as {}.
  document.erase("programmes");
  if (!list.is_array()) return document;
  for (Json& element : list) {
    if (!element.is_object()) continue;
    auto programme = element.find("programme");
    if (programme == element.end()) continue;
    Json value = std::move(*programme);
    element.erase("programme");
    // An element carrying both spellings keeps its "program" and just loses the other.
    if (!element.contains("program")) element["program"] = std::move(value);
  }
  document["programs"] = std::move(list);
  return document;
}

Json programs_list(const Json& document) {
  Json copy = document;
  if (!copy.is_object()) return copy;
  auto programs = copy.find("programs");
  if (programs == copy.end() || !programs->is_array()) return copy;
  Json entries = Json::array();
  // One entry per element, with {} for an element that is no object, so both lists keep the same
  // length and positions.
  for (const Json& element : *programs) entries.push_back(run_show::programme_entries(element));
  copy["programmes"] = std::move(entries);
  return copy;
}

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime::run_show {

core_wasm::Json programme_entries(const core_wasm::Json& element) {
  if (!element.is_object()) return core_wasm::Json::object();
  core_wasm::Json entry = element;
  auto program = entry.find("program");
  if (program == entry.end()) return entry;
  // Moved out before the erase, which destroys the member; an element's own "programme" is
  // overwritten by this value.
  core_wasm::Json value = std::move(*program);
  entry.erase("program");
  entry["programme"] = std::move(value);
  return entry;
}

}  // namespace bx_player::runtime::run_show

// ---------------------------------------------------------------- the zone deck's records

namespace bx_player::runtime::zone_deck {

namespace {

// A number above 0 (any kind), as a double.
std::optional<double> positive(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  // Written as a negated test so that NaN is refused too.
  if (!(d > 0)) return std::nullopt;
  return d;
}

}  // namespace

// Two bad reports in a row lower the limit to one zone fewer than are laid out. With zones_ok 4
// and 3 zones laid out, the second bad report sets zones_ok to 2 and starts the count again.
// Further reports that still count 3 zones lower nothing, because 3 is above the new limit, so one
// overloaded layout is not punished twice. The limit never drops below 1 here, as lowering needs
// at least 2 zones laid out.
bool judge_perf(ZonePerf& perf, const Json& msg, std::size_t laid_out) {
  bool bad = false;
  if (const Json* n = core_wasm::member(msg, "long_tasks"); n != nullptr && n->is_number_integer())
    if (auto v = core_wasm::integer_number(*n); v && *v >= 20) bad = true;
  if (const Json* l = core_wasm::member(msg, "longest_task_ms"); l != nullptr && l->is_number() && l->get<double>() >= 200)
    bad = true;
  if (!bad) {
    perf.bad_streak = 0;
    return false;
  }
  // Stops at 255, where the 8-bit count would otherwise wrap to 0.
  if (perf.bad_streak < 255) ++perf.bad_streak;
  if (laid_out >= 2 && perf.bad_streak >= 2 && perf.zones_ok >= 2 && laid_out <= perf.zones_ok) {
    perf.zones_ok = static_cast<unsigned>(laid_out - 1);
    perf.bad_streak = 0;
    return true;
  }
  return false;
}

std::vector<MountedExtensions::Offered> offered_of(const Json* manifest) {
  std::vector<MountedExtensions::Offered> out;
  const Json* list = manifest != nullptr ? core_wasm::member(*manifest, "extensions") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list)
    if (auto m = ext::Manifest::from_value(element)) out.push_back({m->id, m->sha256, m->caps});
  return out;
}

const Json* zones_of_stage(const Json& document, std::string_view zone) {
  const Json* list = core_wasm::member(document, "zones");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& element : *list) {
    const Json* stage = core_wasm::member(element, "stage");
    const Json* id = stage != nullptr ? core_wasm::member(*stage, "_id") : nullptr;
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == zone) return &element;
  }
  return nullptr;
}

const Json* layout_programs(const Json& zone_entry, std::string_view key) {
  // A missing or malformed first list does not end the search; a key present in both lists gives
  // the "programs" entry.
  for (const char* name : {"programs", "layout_programs"}) {
    const Json* list = core_wasm::member(zone_entry, name);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& element : *list) {
      const Json* k = core_wasm::member(element, "key");
      if (k != nullptr && k->is_string() && k->get_ref<const std::string&>() == key) return &element;
    }
  }
  return nullptr;
}

std::pair<double, double> stage_size_json(const Json* zone_entry, const zones::Zone& zone) {
  const Json* stage = zone_entry != nullptr ? core_wasm::member(*zone_entry, "stage") : nullptr;
  const auto w = stage != nullptr ? positive(core_wasm::member(*stage, "width")) : std::nullopt;
  const auto h = stage != nullptr ? positive(core_wasm::member(*stage, "height")) : std::nullopt;
  // Width and height fall back separately: a stage with width 800 and no height gives 800 by the
  // zone's own height.
  return {w.value_or(zone.rect.w), h.value_or(zone.rect.h)};
}

std::vector<zones::ZonePlacement> collect_zone_sizes(const std::vector<zones::Zone>& list, double gap,
                                                     double canvas_w, double canvas_h, const Json* manifest) {
  std::vector<zones::ZonePlacement> out;
  out.reserve(list.size());
  for (const zones::Zone& zone : list) {
    const Json* entry = manifest != nullptr ? zones_of_stage(*manifest, zone.zone_id) : nullptr;
    const auto [sw, sh] = stage_size_json(entry, zone);
    const zones::Rect r = zones::place_rect(zone.rect, gap, canvas_w, canvas_h);
    out.push_back(zones::ZonePlacement{zone.zone_id, r.x, r.y, r.w, r.h, sw, sh});
  }
  return out;
}

std::vector<std::pair<std::string, Json>> copy_to_each_zone(const std::vector<zones::ZonePlacement>& list,
                                                            const Json& message) {
  std::vector<std::pair<std::string, Json>> out;
  out.reserve(list.size());
  for (const auto& p : list) out.emplace_back(p.zone, message);
  return out;
}

std::optional<std::string> zone_id(const Json& value) {
  const Json* id = core_wasm::member(value, "_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::pair<std::string, Json>> shots_timing(const std::string& zone, const ZoneState& state,
                                                         std::int64_t now, std::int64_t offset) {
  if (!state.play_message) return std::nullopt;
  Json message = *state.play_message;
  // The position is worked out again only for a message with a whole-number epoch; otherwise the
  // stored position goes out with the new "at".
  if (const Json* epoch = core_wasm::member(message, "epoch"); epoch != nullptr && state.play)
    if (auto e = core_wasm::integer_number(*epoch)) {
      const std::int64_t total = zones::shots_total_ms(state.play->program);
      message["position_ms"] = zones::loop_position_ms(now, *e, total);
    }
  if (message.is_object()) {
    message["at"] = now;
    message["offset_ms"] = offset;
  }
  return std::pair{zone, std::move(message)};
}

}  // namespace bx_player::runtime::zone_deck
