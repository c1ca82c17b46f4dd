/*
 * Turns one stage event into the events that single zones receive, using a per-pointer memory that
 * the caller owns and passes in. The router reads the kind, finds the remembered entry for the
 * pointer id, hit-tests the point where needed, and builds each zone's copy through the coordinate
 * mapping. A press binds a pointer to its zone until "up" or "cancel"; a hover entry follows the
 * point. The memory changes only for "pointer" events that carry a numeric point.
 */
#include "bx_player/show/zone_pointer.hpp"

#include <algorithm>
#include <optional>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::zone_deck {

namespace {

// The result points into the vector, so it holds only while that vector is unchanged; an unknown
// id gives null.
const zones::ZonePlacement* zone_by_id_zp(const std::vector<zones::ZonePlacement>& sizes, const std::string& id) {
  for (const auto& z : sizes)
    if (z.zone == id) return &z;
  return nullptr;
}

// The last zone whose rectangle holds the point (left and top edges inside).
const zones::ZonePlacement* zone_under_zp(const std::vector<zones::ZonePlacement>& sizes, double x, double y) {
  const zones::ZonePlacement* hit = nullptr;
  // There is no break on a hit: where zones overlap, the later entry in the list wins.
  for (const auto& z : sizes)
    if (x >= z.x && x < z.x + z.w && y >= z.y && y < z.y + z.h) hit = &z;
  return hit;
}

std::optional<std::pair<double, double>> point_of_zp(const Json& event) {
  const Json* x = core_wasm::member(event, "x");
  const Json* y = core_wasm::member(event, "y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  return std::pair{x->get<double>(), y->get<double>()};
}

}  // namespace

std::int64_t pointer_id_of(const Json& event) {
  return core_wasm::integer_number(core_wasm::member(event, "pointer_id")).value_or(1);
}

Json event_in_zone(const Json& event, const zones::ZonePlacement& zone) {
  Json copy = event;
  const auto point = point_of_zp(event);
  // Without two numeric coordinates the copy goes out unmapped. A point also implies an object, so
  // the writes below cannot meet another JSON type.
  if (!point) return copy;
  // With zone.x 100, zone.w 400 and stage_w 800 the scale is 2: stage x 300 becomes 400, and x 50
  // becomes -100, which is bounded to 0. A zone without width uses scale 1 instead of dividing by
  // zero.
  const double sx = zone.w > 0 ? zone.stage_w / zone.w : 1;
  const double sy = zone.h > 0 ? zone.stage_h / zone.h : 1;
  copy["x"] = std::min(std::max((point->first - zone.x) * sx, 0.0), zone.stage_w);
  copy["y"] = std::min(std::max((point->second - zone.y) * sy, 0.0), zone.stage_h);
  return copy;
}

Json pointer_cancel_event(const Json& event, const zones::ZonePlacement& zone) {
  Json out = event_in_zone(event, zone);
  if (!out.is_object()) return out;
  const bool had_source = out.contains("source");
  out["kind"] = "pointer";
  out["phase"] = "cancel";
  if (!had_source) out["source"] = "hand";
  out.erase("progress");
  out.erase("closed");
  out.erase("dir");
  return out;
}

std::vector<std::pair<std::string, Json>> pointer_event_json(PointerZones& pointers,
                                                             const std::vector<zones::ZonePlacement>& sizes,
                                                             const Json& event) {
  std::vector<std::pair<std::string, Json>> out;
  const std::string* k = core_wasm::text_member(event, "kind");
  const std::string kind = k ? *k : std::string();
  const std::int64_t id = pointer_id_of(event);
  auto entry = pointers.find(id);
  // Sends the event (in the zone's pixels, or unchanged) to the zone of that id, when it is listed.
  auto send = [&](const std::string& zone_id, bool in_zone) {
    if (const auto* z = zone_by_id_zp(sizes, zone_id)) out.emplace_back(zone_id, in_zone ? event_in_zone(event, *z) : event);
  };
  auto cancel = [&](const std::string& zone_id) {
    if (const auto* z = zone_by_id_zp(sizes, zone_id)) out.emplace_back(zone_id, pointer_cancel_event(event, *z));
  };

  if (kind == "presence") {
    // Goes to every zone with the stage's coordinates untouched.
    for (const auto& z : sizes) out.emplace_back(z.zone, event);
    return out;
  }
  if (kind == "dwell") {
    if (entry != pointers.end()) {
      send(entry->second.zone, true);
    } else if (const auto p = point_of_zp(event)) {
      if (const auto* z = zone_under_zp(sizes, p->first, p->second)) out.emplace_back(z->zone, event_in_zone(event, *z));
    }
    return out;
  }
  if (kind == "pointer") {
    const std::string* ph = core_wasm::text_member(event, "phase");
    const std::string phase = ph ? *ph : std::string("move");
    const auto p = point_of_zp(event);
    if (!p) return out;
    const zones::ZonePlacement* under = zone_under_zp(sizes, p->first, p->second);
    if (phase == "up" || phase == "cancel") {
      if (entry != pointers.end()) {
        // The zone is sent to before the erase, because the entry holds the zone id being read.
        send(entry->second.zone, true);
        pointers.erase(entry);
      } else if (under) {
        out.emplace_back(under->zone, event_in_zone(event, *under));
      }
      return out;
    }
    // A pressed pointer skips the hit test result, so a drag that leaves its zone still reaches
    // it, with coordinates bounded to the zone's edge.
    if (phase != "down" && entry != pointers.end() && entry->second.pressed) {
      send(entry->second.zone, true);
      return out;
    }
    // "down", or a hover.
    if (entry != pointers.end() && (!under || under->zone != entry->second.zone)) cancel(entry->second.zone);
    if (under) {
      // Overwrites an earlier entry, so a "down" sets pressed and a hover leaves it false. A zone
      // that was left has had its cancel by now, ahead of this event.
      pointers[id] = PointerEntry{under->zone, phase == "down"};
      out.emplace_back(under->zone, event_in_zone(event, *under));
    } else if (entry != pointers.end()) {
      pointers.erase(entry);
    }
    return out;
  }
  // Other kinds follow the pointer's remembered zone unmapped; with no entry they reach no zone.
  if (entry != pointers.end()) send(entry->second.zone, false);
  return out;
}

}  // namespace bx_player::runtime::zone_deck
