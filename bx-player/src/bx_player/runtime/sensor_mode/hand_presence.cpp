/*
 * Compares a new hand reading with the kept one and says what follows from the change: a rewritten
 * or removed variable, an interaction event, both or neither.
 */
#include "bx_player/runtime/sensor_mode/hand_presence.hpp"

namespace bx_player::runtime::sensor_mode {

HandInputOutcome hand_input(HandPresence& kept, const std::optional<HandState>& given, std::int64_t wall_ms,
                            std::int64_t clock_ms) {
  HandInputOutcome out;
  if (!kept.last && !given) return out;
  if (kept.last && given && *kept.last == *given) return out;
  const bool was_present = kept.last && kept.last->state != "none";
  const bool is_present = given && given->state != "none";
  kept.last = given;
  kept.changed_at = wall_ms;
  // The variable changes only when presence flips, so "since" keeps the start of a stretch while
  // state or count vary within it.
  if (!kept.variable || was_present != is_present) {
    if (!given)
      kept.variable.reset();
    else
      kept.variable = Json{{"near", is_present}, {"since", clock_ms}};
    out.variable_changed = true;
  }
  if (given) out.interaction_event = Json{{"count", given->count}, {"kind", "presence"}, {"state", given->state}};
  return out;
}

}  // namespace bx_player::runtime::sensor_mode
