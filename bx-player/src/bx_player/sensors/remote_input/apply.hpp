#pragma once
// Remote input applied to the stage: every frame a screen takes from a
// sensing device (its own input streams, the service's cloud channels, the
// wall leader's relay) and every pointer cancel the screen makes up goes
// through `apply_input_event`, which maps the device's fractions onto stage
// or zone pixels, keeps the pressed pointers, feeds the visitor-interaction
// machine and, on a wall's leader, relays the frame to the other screens.
// Main loop only; writes no log lines.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::remote_input {

using core_wasm::Json;
using SensorTarget = std::pair<std::string, std::string>;  // sensor id, target

// What applying input keeps between frames (fields of the runtime's remote input).
struct RoutingState {
  // Pressed pointers: the raw fractions of their last event.
  std::map<SensorTarget, std::pair<double, double>> held_pointers;
  // The last sequence number relayed per pair.
  std::map<SensorTarget, std::uint64_t> relay_seq;
};

// What applying input reads of the screen and hands to it.
class InputStage {
 public:
  virtual ~InputStage() = default;
  // The held manifest, or null.
  virtual const Json* manifest() = 0;
  virtual std::vector<zones::Zone> zone_rects() = 0;
  // Feeds one input event (stage pixels) to the interaction machine with the
  // source text ("touch" or "hand") and routes what it answers.
  virtual void on_event(const Json& event, std::string_view source) = 0;
  virtual void apply_presence_facts(const Json& state, const Json& count) = 0;
  // The wall: its configuration's group (none or empty: no wall) and this screen's role.
  virtual std::optional<std::string> wall_group() = 0;
  virtual std::string wall_role() = 0;
  // The group key of a sensor that sends input to this screen; none without one.
  virtual std::optional<local_sensors::GroupKey> sensor_group_key(std::string_view sensor_id) = 0;
  virtual std::int64_t service_time() = 0;
  virtual std::int64_t now_unix_ms() = 0;
  virtual std::string device_id() = 0;
  // Sends on the wall's "lan" transport; true when it went out.
  virtual bool send_on_lan(const Json& signed_frame) = 0;
  // Sends the same signed frame again 30 ms from now.
  virtual void repeat_relay_frame(Json signed_frame) = 0;
};

// A made-up pointer cancel for a held pointer.
Json pointer_cancel_frame(double x, double y);

void apply_input_event(RoutingState& state, InputStage& stage, std::string_view sensor_id, std::string_view target,
                       const Json& frame, bool relay);

// Whether a frame is a "measure", or an "in" whose event is a pointer "move" or a "dwell".
bool is_transient_frame(const Json& frame);

}  // namespace bx_player::runtime::remote_input
