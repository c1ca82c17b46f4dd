/*
 * Turns a target's near and engaged flags into a presence fact and routes it. The state and count
 * kept with the target serve as memory: engagement_fact compares against them and overwrites them
 * before anything is sent, so a fact the link drops is not made again until the state or count
 * changes. engagement_level then offers the fact to the link and, without a LAN connection, queues
 * it as an outbox reading.
 */
#include "bx_player/sensors/sensor_mode/facts.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bx_player/wire/frames.hpp"
#include "bx_player/sensors/local_sensors/admission.hpp"

namespace bx_player::runtime::sensor_mode {

Json fact_values(const std::string& stage_id, const std::string& state, std::uint64_t count) {
  return Json{{"count", count}, {"near", state != "none"}, {"state", state}, {"target", stage_id}};
}

std::string reading_id(std::int64_t unix_ms, std::uint32_t counter) {
  // The modulo keeps the text at four digits plus the terminator, so it fits. Counter 10007 at
  // 1700000000000 ms gives "fx17000000000000007".
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(counter % 10000));
  return "fx" + std::to_string(unix_ms) + digits;
}

std::optional<Fact> engagement_fact(const FactTarget& t, std::int64_t at, std::int64_t wall_ms,
                                    std::uint32_t& reading_counter) {
  const auto& senses = t.target->senses;
  if (std::find(senses.begin(), senses.end(), "presence") == senses.end()) return std::nullopt;
  Fact f;
  // Near decides first: an engaged flag without near still gives "none" and count 0.
  f.state = t.near && t.engaged ? "engaged" : t.near ? "near" : "none";
  f.count = t.near ? 1 : 0;
  // With no state recorded yet nothing matches, so even a first "none" goes out.
  if (*t.fact_state && **t.fact_state == f.state && *t.fact_count == f.count) return std::nullopt;
  *t.fact_state = f.state;
  *t.fact_count = f.count;
  *t.since_ms += 1;
  // Hand events and measures raise this same counter, so it numbers a target's messages across all
  // three kinds.
  f.seq = *t.since_ms;
  f.at = at;
  reading_counter += 1;  // wraps at 2^32
  f.reading_id = reading_id(wall_ms, reading_counter);
  f.values = fact_values(t.target->stage_id, f.state, f.count);
  f.frame = input_stream::frame_json(
      input_stream::Facts{f.seq, f.at, Json{{"count", f.count}, {"state", f.state}}, std::nullopt});
  return f;
}

local_sensors::OutItem fact_out_item(const local_sensors::SensorKey& key, const Fact& fact,
                                     const std::string& device_id, std::int64_t wall_ms) {
  local_sensors::OutItem item;
  item.sensor_id = key.sensor_id;
  item.id = fact.reading_id;
  item.at = fact.at;
  item.values = local_sensors::keep_values(key.fields, fact.values);
  item.via = "direct";
  item.received_by = device_id;
  item.queued_at = wall_ms;
  return item;
}

bool engagement_level(const FactTarget& target, const local_sensors::SensorKey& key, const std::string& device_id,
                      std::int64_t at, std::int64_t wall_ms, std::uint32_t& reading_counter,
                      const std::optional<FactLink>& link, const QueueReading& queue) {
  auto fact = engagement_fact(target, at, wall_ms, reading_counter);
  if (!fact) return false;
  if (link) {
    if (link->offer) link->offer(fact->frame, fact->reading_id, fact->values);
    // The link already has the fact here; false only says that no reading was queued.
    if (link->lan_connected) return false;
  }
  if (queue) queue(fact_out_item(key, *fact, device_id, wall_ms));
  return true;
}

}  // namespace bx_player::runtime::sensor_mode
