#pragma once
// Readings relayed between the screens of a wall group: a screen passes each
// reading it took on to the others, signed with the sensor's group key; a
// screen that receives one checks it against its own keys and takes it like
// a local reading, without the rate limit and without relaying it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bx_player/sensors/local_sensors/admission.hpp"

namespace bx_player::local_sensors {

// The relay message of a reading this screen took; none when the reading is
// not to be relayed (relayed itself, no group, relay off, no usable group key).
std::optional<Json> relay_message(const AcceptedReading& reading, std::string_view group, std::string_view device_id,
                                  std::int64_t seq);
// A received relay message checked against this screen's keys; the reading
// (relayed) or a refusal code. The caller holds the state's lock.
std::variant<AcceptedReading, std::string> verify_reading(AdmissionState& state, const Json& message,
                                                          const std::optional<std::string>& group,
                                                          std::string_view device_id, std::int64_t now_ms,
                                                          std::int64_t mono_ms);

}  // namespace bx_player::local_sensors
