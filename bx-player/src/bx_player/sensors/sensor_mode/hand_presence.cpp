/*
 * Compares a new hand state with the kept one and tells the caller what to pass on. Every change
 * is recorded and restarts the idle time, but the page variable is rebuilt only when presence
 * flips or no variable is set.
 */
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"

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
  // Going from "near" to "engaged" sends an event but leaves "since" at the moment someone came.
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

std::optional<HandState> fact_hand_state(const Json& state, const Json& count) {
  if (!state.is_string()) return std::nullopt;
  std::uint64_t n = 0;
  // A negative or fractional count leaves 0.
  if (count.is_number_unsigned()) n = count.get<std::uint64_t>();
  else if (count.is_number_integer() && count.get<std::int64_t>() > 0) n = static_cast<std::uint64_t>(count.get<std::int64_t>());
  return HandState{state.get<std::string>(), n};
}

bool hand_gone_idle(const HandPresence& kept, bool remote_active, std::int64_t wall_ms) {
  // A kept "none" never goes idle, so the idle change is not applied repeatedly.
  if (!kept.last || kept.last->state == "none" || remote_active) return false;
  return wall_ms - kept.changed_at >= hand_idle_after_ms;
}

}  // namespace bx_player::runtime::sensor_mode
