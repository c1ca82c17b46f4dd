#pragma once
// Admission of signed sensor readings posted to this screen: a fixed order of
// checks (network, route, size, body, sensor, key id, signature, freshness,
// replay, rates), the first that fails giving its refusal. The state it works
// on sits behind the endpoint's one lock, which the connection threads and the
// main loop (relayed readings, key changes) share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bx_player/sensors/input_stream/admission.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"

namespace bx_player::local_sensors {

using input_stream::Refusal;

inline constexpr std::size_t reading_max_bytes = 8192;
inline constexpr std::int64_t reading_id_keep_ms = 120000;
inline constexpr std::int64_t refusal_log_gap_ms = 60000;

// A posted reading as the request handling read it.
struct ReadingRequest {
  std::optional<std::string> content_type;
  std::optional<std::string> kid;
  std::optional<std::string> timestamp;
  std::optional<std::string> signature;
  std::string method;
  std::string path;
  std::string body;
  Address peer;
  bool too_large = false;
};

struct Bucket {
  double tokens = 0;
  std::int64_t last = 0;  // monotonic ms of the last refill
  double capacity = 0;
};

// A reading this screen takes.
struct AcceptedReading {
  SensorKey key;
  std::string id;
  std::int64_t at = 0;
  KeptValues values;
  bool relayed = false;
};

struct AdmissionState {
  std::optional<Bucket> screen_bucket;
  std::optional<Keys> keys;
  // Reading id to the monotonic time it was taken.
  std::unordered_map<std::string, std::int64_t> taken_ids;
  std::unordered_map<std::string, Bucket> sensor_buckets;
  // Refusal code to the time it was last logged.
  std::unordered_map<std::string, std::int64_t> refusal_logged;
  // Nonces of input upgrades.
  input_stream::NonceCache nonces;

  // Installs a new list (or none); drops the buckets of sensors it no longer holds.
  void set_keys(std::optional<Keys> next);
  // The first sensor of the held list with that id.
  const SensorKey* sensor(std::string_view sensor_id) const;

  // The oldest time in `taken_ids` (a lower bound), so that the expiry pass
  // runs only when something can expire.
  std::int64_t oldest_taken = 0;
  // Sensor id to its first index in the held list.
  std::unordered_map<std::string, std::size_t> sensor_index;
};

// Whether a refusal of this code is logged now: at most once a minute per code.
bool should_log_refusal(AdmissionState& state, std::string_view code, std::int64_t mono_ms);

// The readings admission; the caller holds the state's lock.
std::variant<AcceptedReading, Refusal> handle_readings(AdmissionState& state, const ReadingRequest& request,
                                                       std::int64_t now_ms, std::int64_t mono_ms);

bool valid_reading_id(std::string_view id);
// Drops ids taken 120000 ms or more ago, then whether the id is still held.
bool reading_id_seen(AdmissionState& state, std::string_view id, std::int64_t mono_ms);
void remember_reading_id(AdmissionState& state, std::string_view id, std::int64_t mono_ms);
// The values a sensor's fields keep of the posted ones.
KeptValues keep_values(const std::vector<Field>& fields, const Json& values);
// A text to a number as a page script converts it (white space: Unicode's
// White_Space property).
double string_to_number(std::string_view text);
// A number as a page script writes it.
std::string number_to_string(double x);
// The longest prefix of whole characters at most 500 UTF-16 units long.
std::string clip_text(std::string_view text);
// A signed decimal 64-bit integer text ("+" allowed), nothing else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// An accepted reading as a runtime event carries it, and read back.
Json accepted_json(const AcceptedReading& reading);
std::optional<AcceptedReading> read_accepted(const Json& value);

}  // namespace bx_player::local_sensors
