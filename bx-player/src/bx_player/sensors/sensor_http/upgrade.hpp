#pragma once
// The input-stream upgrade's judgement on the endpoint: the senders and the
// screen's facts the check needs, and the nonce memory kept around it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/sensors/input_stream/admission.hpp"
#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"

namespace bx_player::sensor_http {

// One entry per held sensor key whose input block makes this screen a
// receiver of at least one target.
std::vector<input_stream::InputSensorEntry> input_senders(const local_sensors::AdmissionState& state);

// After the screen's sensor keys changed: closes the streams whose key is no
// longer held (4401), then those whose sensor may no longer send to their
// target (4403). No keys close every stream.
void close_streams_for_keys(const SensorEndpoint& endpoint, const std::optional<local_sensors::Keys>& keys);

// Judges the upgrade under the held (locked) state: prunes the nonce memory,
// checks against a copy of it, then records the nonce of an admitted upgrade
// and of a "not_target" or "not_leader" refusal.
std::variant<input_stream::Admitted, Refusal> route_upgrade(local_sensors::AdmissionState& state,
                                                            const input_stream::UpgradeRequest& request,
                                                            const std::vector<std::string>& hosts,
                                                            const std::vector<std::string>& caps, std::int64_t now_ms,
                                                            std::int64_t mono_ms, const std::optional<InputView>& view);

}  // namespace bx_player::sensor_http
