#pragma once
// Input events of the stage (stage pixels) for the zones under them (each
// zone's own pixels): a pointer pressed in a zone keeps reaching that zone
// until it goes up; a pointer hovering from one zone into another tells the
// zone it left that its pointer is gone. Sends nothing.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::zone_deck {

using core_wasm::Json;

struct PointerEntry {
  std::string zone;
  bool pressed = false;
  bool operator==(const PointerEntry&) const = default;
};
// Per pointer id: the zone it is in or was pressed in.
using PointerZones = std::map<std::int64_t, PointerEntry>;

// The event's "pointer_id" when it is a JSON integer fitting 64 signed bits; else 1.
std::int64_t pointer_id_of(const Json& event);
// A copy of the event in the zone's own pixels (bounded to its canvas).
Json event_in_zone(const Json& event, const zones::ZonePlacement& zone);
// The event that tells a zone its pointer has gone.
Json pointer_cancel_event(const Json& event, const zones::ZonePlacement& zone);
// The (zone id, zone event) pairs for one event, in order; the memory changes in place.
std::vector<std::pair<std::string, Json>> pointer_event_json(PointerZones& pointers,
                                                             const std::vector<zones::ZonePlacement>& sizes,
                                                             const Json& event);

}  // namespace bx_player::runtime::zone_deck
