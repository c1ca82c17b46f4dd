// The runtime's hand presence input: the hand state of the space before the
// screen sets the pages' hand variable and feeds the visitor interaction.

#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"

namespace bx_player::runtime::sensor_mode {

void hand_input(Runtime& rt, const std::optional<HandState>& given) {
  BX_ASSERT_ON_LOOP(rt);
  const std::int64_t clock = rt.server_now();
  HandInputOutcome out = hand_input(*rt.stage.hand_presence, given, rt.system_now(), clock);
  if (out.variable_changed) {
    rt.parts.playback->send_vars(rt);
    rt.parts.show->select_show(rt);
    rt.arm_early_heartbeat();
  }
  if (out.interaction_event) rt.parts.playback->visitor_event(rt, *out.interaction_event, "hand", clock);
}

void presence_facts(Runtime& rt, const Json& state, const Json& count) {
  BX_ASSERT_ON_LOOP(rt);
  hand_input(rt, fact_hand_state(state, count));
}

void idle_hand(Runtime& rt, bool remote_active) {
  BX_ASSERT_ON_LOOP(rt);
  if (hand_gone_idle(*rt.stage.hand_presence, remote_active, rt.system_now())) hand_input(rt, HandState{"none", 0});
}

}  // namespace bx_player::runtime::sensor_mode
