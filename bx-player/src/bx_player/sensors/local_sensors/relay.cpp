/*
 * Turns an accepted reading into a signed message for the wall group, and a received message back
 * into an accepted reading. Both directions build the same canonical text from group, device,
 * sensor, id, time and values, and key it with the sensor's group secret. The receiving side goes
 * from cheap shape checks to key lookup, MAC, freshness and replay, and changes the admission
 * state only once all of them have passed.
 */
#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/local_sensors/relay.hpp"
#include "core_wasm/base/lookup.hpp"

#include <limits>

namespace bx_player::local_sensors {

namespace {

// A missing field and one that is not a string both give null, so callers need one test. The
// pointer refers into the object and is valid only while that object is unchanged.
const std::string* relay_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<Json> relay_message(const AcceptedReading& reading, std::string_view group, std::string_view device_id,
                                  std::int64_t seq) {
  // The relayed flag, set at the end of verify_reading, stops a reading from being passed round
  // the group again.
  if (group.empty() || reading.relayed || !reading.key.relay || !reading.key.group) return std::nullopt;
  auto key = bx_player::decode_key(reading.key.group->secret);
  if (!key) return std::nullopt;
  // The values are signed in their kept form, the same map that fills the message below.
  const std::string mac =
      hmac_hex(*key, relay_canonical(group, device_id, reading.key.sensor_id, reading.id, reading.at, reading.values));
  Json values = Json::object();
  for (const auto& [k, v] : reading.values) values[k] = v;
  Json body = core_wasm::json_object("at", reading.at, "id", reading.id, "sensor", reading.key.sensor_id, "values",
                                     std::move(values));
  return core_wasm::json_object("device", std::string(device_id), "group", std::string(group), "kid",
                                reading.key.group->kid, "mac", mac, "reading", std::move(body), "seq", seq, "t",
                                "sensor", "v", 1);
}

std::variant<AcceptedReading, std::string> verify_reading(AdmissionState& state, const Json& message,
                                                          const std::optional<std::string>& group,
                                                          std::string_view device_id, std::int64_t now_ms,
                                                          std::int64_t mono_ms) {
  // A relay message at all.
  if (!message.is_object()) return std::string("not_a_relay");
  const std::string* t = relay_text(message, "t");
  auto v = message.find("v");
  if (t == nullptr || *t != "sensor" || v == message.end() || core_wasm::integer_number(*v) != 1)
    return std::string("not_a_relay");
  // This screen's group, another screen.
  const std::string* their_group = relay_text(message, "group");
  if (!group || group->empty() || their_group == nullptr || *their_group != *group) return std::string("other_group");
  const std::string* device = relay_text(message, "device");
  // A screen's own message can come back to it; it is dropped here, before any key is looked up.
  if (device == nullptr || device->empty() || *device == device_id) return std::string("own_or_no_device");
  // The reading.
  auto reading_it = message.find("reading");
  if (reading_it == message.end() || !reading_it->is_object()) return std::string("invalid");
  const Json& reading = *reading_it;
  auto at_it = reading.find("at");
  std::optional<std::int64_t> at = at_it == reading.end() ? std::nullopt : core_wasm::integer_number(*at_it);
  const std::string* sensor_id = relay_text(reading, "sensor");
  const std::string* id = relay_text(reading, "id");
  if (!at || sensor_id == nullptr || id == nullptr || !valid_reading_id(*id)) return std::string("invalid");
  // The sensor, its group key and the key's id.
  const SensorKey* sensor = state.sensor(*sensor_id);
  if (sensor == nullptr) return std::string("not_allowed");
  if (!sensor->group) return std::string("no_group_key");
  const std::string* kid = relay_text(message, "kid");
  // The key id must match before the MAC is tried, so a message made under another group key is
  // reported as such and not as a bad signature.
  if (kid == nullptr || *kid != sensor->group->kid) return std::string("unknown_kid");
  // The values as this screen keeps them, and the MAC over them.
  auto values_it = reading.find("values");
  // The MAC is checked over the values after this screen's own field rules, so what is accepted
  // below is exactly what the MAC covered. Missing values count as an empty map.
  KeptValues values = values_it == reading.end() ? KeptValues{} : keep_values(sensor->fields, *values_it);
  auto key = bx_player::decode_key(sensor->group->secret);
  const std::string* mac = relay_text(message, "mac");
  if (!key || !verify_hmac_hex(*key, relay_canonical(*their_group, *device, *sensor_id, *id, *at, values),
                               mac == nullptr ? std::string_view{} : std::string_view(*mac)))
    return std::string("bad_signature");
  // Fresh and not taken before.
  if (!is_fresh(*at, now_ms)) return std::string("stale");
  // The id is looked up and remembered only after the MAC and the time have passed, so a refused
  // message cannot use up the id of a genuine one.
  if (reading_id_seen(state, *id, mono_ms)) return std::string("replay");
  remember_reading_id(state, *id, mono_ms);
  AcceptedReading accepted;
  accepted.key = *sensor;
  accepted.id = *id;
  accepted.at = *at;
  accepted.values = std::move(values);
  accepted.relayed = true;
  return accepted;
}

}  // namespace bx_player::local_sensors
