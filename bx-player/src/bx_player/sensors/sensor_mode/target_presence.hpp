#pragma once
// Presence of the sensed targets: for every target that senses "presence",
// the audience-presence machine of the core steps on each face check of the
// camera (and, while those stop coming, once a second after 1.5 s of
// silence); its answer sets the target's `near` flag for the presence facts
// and its `presence_off` flag, which lets hand frames through. Main loop only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/audience/glue.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;

// Silence of the face thread after which the supervision steps the machines itself.
inline constexpr std::int64_t face_silence_ms = 1500;

// What the presence step reads of one sensed target and the fields it writes.
struct PresenceTarget {
  std::size_t index = 0;  // in the list of sensed targets
  const local_sensors::SenderTarget* target = nullptr;
  std::optional<Json>* presence_state = nullptr;
  bool* near = nullptr;
  bool* presence_off = nullptr;
};

struct PresenceServices {
  interaction::CoreCall core = interaction::default_core_call();
  // Records the runtime's last error under the code "presence".
  std::function<void(const std::string& message)> record_error;
  // The presence facts of the target at that index (after each step).
  std::function<void(std::size_t index)> engagement_level;
};

// A target that senses "presence" starts with hand frames held back; one
// that does not, with them let through.
bool initial_presence_off(const local_sensors::SenderTarget& target);
// Whether the supervision steps the machines now: more than 1500 ms since the last face report.
bool presence_due(std::int64_t wall_ms, std::int64_t face_seen_at);
// The "presence.step" input of one target.
Json target_presence_input(const local_sensors::SenderTarget& target, const std::optional<Json>& state,
                           std::int64_t at, std::optional<double> face, std::optional<double> detect_ms,
                           const std::string& load);
// Steps every target that senses "presence", in order; an error is recorded
// and ends the walk. True when some target's `presence_off` changed (the
// camera consumers are then started again).
bool step_presence(const std::vector<PresenceTarget>& targets, std::int64_t at, std::optional<double> face,
                   std::optional<double> detect_ms, const std::string& load, const PresenceServices& services);

}  // namespace bx_player::runtime::sensor_mode
