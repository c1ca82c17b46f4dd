#pragma once
// Presence facts of a sensing computer: for each target that senses
// "presence", how engaged the space before the camera is ("none", "near" or
// "engaged") goes to the target's input link as a signed "facts" frame, and,
// whenever that link has no connected LAN stream, into the sensor outbox as a
// reading for the service. Facts are edge-triggered: one goes out only when
// the state or the count changes. Main loop only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/local_sensors/outbox.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;

// What a fact reads of one sensed target and the fields it advances.
struct FactTarget {
  const local_sensors::SenderTarget* target = nullptr;
  bool near = false;
  bool engaged = false;
  std::optional<std::string>* fact_state = nullptr;
  std::uint64_t* fact_count = nullptr;
  std::int64_t* since_ms = nullptr;  // the target's message counter
};

// The target's input link as far as facts go.
struct FactLink {
  // Offers the fact command (frame text, reading id, reading values) without waiting.
  std::function<void(std::string frame, std::string reading_id, Json values)> offer;
  // The link has a LAN stream and it is connected.
  bool lan_connected = false;
};

// One fact made for a target.
struct Fact {
  std::string state;
  std::uint64_t count = 0;
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string frame;       // the link's "facts" frame text
  std::string reading_id;  // "fx" + Unix ms + four digits
  Json values;             // the reading values
};

// {"count", "near", "state", "target"}: "near" is false only for "none".
Json fact_values(const std::string& stage_id, const std::string& state, std::uint64_t count);
// "fx", the Unix ms, and the counter modulo 10000 as four digits.
std::string reading_id(std::int64_t unix_ms, std::uint32_t counter);
// The fact the target's flags call for, or none when the target does not
// sense "presence" or already has it. Raises the counters and records the fact.
std::optional<Fact> engagement_fact(const FactTarget& target, std::int64_t at, std::int64_t wall_ms,
                                    std::uint32_t& reading_counter);
// The outbox reading of a fact: the key's declared fields kept of its values.
local_sensors::OutItem fact_out_item(const local_sensors::SensorKey& key, const Fact& fact,
                                     const std::string& device_id, std::int64_t wall_ms);
// Where a fact's reading is queued for the service (the sensor outbox, whose
// readings post starts when it is due).
using QueueReading = std::function<void(local_sensors::OutItem item)>;
// Sends the target's fact, when one is due: to its link (when it has one) and,
// unless that link is connected over the LAN, into the outbox. True when a
// reading was queued.
bool engagement_level(const FactTarget& target, const local_sensors::SensorKey& key, const std::string& device_id,
                      std::int64_t at, std::int64_t wall_ms, std::uint32_t& reading_counter,
                      const std::optional<FactLink>& link, const QueueReading& queue);

}  // namespace bx_player::runtime::sensor_mode
