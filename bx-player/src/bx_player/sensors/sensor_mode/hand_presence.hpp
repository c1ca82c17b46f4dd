#pragma once
// The hand state of the space before a screen (fed by this computer's own
// camera and by remote sensing devices): a change of it sets the page
// variable that tells whether someone is near and since when, and feeds the
// visitor-interaction machine a presence event. Main loop only.

#include <cstdint>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {
struct Runtime;
}

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;

// "none" means nobody; any other text ("near", "engaged") someone.
struct HandState {
  std::string state;
  std::uint64_t count = 0;
  bool operator==(const HandState&) const = default;
};

// What the runtime keeps of it.
struct HandPresence {
  std::optional<HandState> last;
  std::int64_t changed_at = 0;    // Unix ms of the last change
  std::optional<Json> variable;   // {"near", "since"}; none: not set
};

struct HandInputOutcome {
  // The variable was set or cleared: the pages get the variables again and the show is selected again.
  bool variable_changed = false;
  // The interaction machine's input, from the source "hand": {"kind": "presence", "state", "count"}.
  std::optional<Json> interaction_event;
};

// Applies a hand state (or its end). `wall_ms` stamps the change, `clock_ms`
// (the runtime's clock) the variable's "since" and the interaction event.
HandInputOutcome hand_input(HandPresence& kept, const std::optional<HandState>& given, std::int64_t wall_ms,
                            std::int64_t clock_ms);

// The runtime's entry, fed by this computer's own camera and by remote
// sensing devices: the pages get the variable again and the show is
// selected again when it flips; the interaction machine gets the event.
void hand_input(Runtime& rt, const std::optional<HandState>& given);

// A kept hand state other than "none" ends once nothing remote has come for
// this long.
inline constexpr std::int64_t hand_idle_after_ms = 15001;

// The hand state a sensing device's presence fact carries: a text state with
// its count (a count that is not a whole number counts 0); none for a null state.
std::optional<HandState> fact_hand_state(const Json& state, const Json& count);
// Whether the kept hand state has gone idle: someone was there, no remote
// input is active and the state last changed at least 15001 ms ago.
bool hand_gone_idle(const HandPresence& kept, bool remote_active, std::int64_t wall_ms);

// A sensing device's presence fact ("state", a text or null, and "count"),
// applied as the screen's hand state.
void presence_facts(Runtime& rt, const Json& state, const Json& count);
// The supervision's idle hand: a state other than "none" left by input that
// stopped coming becomes "none".
void idle_hand(Runtime& rt, bool remote_active);

}  // namespace bx_player::runtime::sensor_mode
