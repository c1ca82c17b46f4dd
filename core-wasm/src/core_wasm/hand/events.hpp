#pragma once
// The hand events of a step and the per-track summaries, and their JSON
// objects (keys in byte order, non-finite numbers as null).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

struct PresenceEvent {
  bool engaged = false;
  std::uint64_t count = 0;
};
struct PointerEvent {
  std::uint32_t pointer_id = 0;
  std::optional<Hand> hand;
  double x = 0;
  double y = 0;
  std::string phase;  // "down", "move", "up" or "cancel"
};
struct SwipeEvent {
  std::uint32_t pointer_id = 0;
  std::optional<Hand> hand;
  SwipeDir dir = SwipeDir::left;
};
struct DwellEvent {
  std::uint32_t pointer_id = 0;
  std::optional<Hand> hand;
  double progress = 0;
  double x = 0;
  double y = 0;
};
struct PinchEvent {
  std::uint32_t pointer_id = 0;
  std::optional<Hand> hand;
  double progress = 0;
  bool closed = false;
};

using HandEvent = std::variant<PresenceEvent, PointerEvent, SwipeEvent, DwellEvent, PinchEvent>;

struct HandSummary {
  double x = 0;
  double y = 0;
  double closing = 0;
  std::uint32_t id = 0;
  std::optional<Hand> hand;
  bool pinched = false;
  bool active = false;
};

Json to_json(const HandEvent& e);
Json to_json(const HandSummary& s);
Json events_json(const std::vector<HandEvent>& events);
Json summaries_json(const std::vector<HandSummary>& summaries);

}  // namespace core_wasm::hand
