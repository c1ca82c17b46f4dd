#include "bx_player/sensors/local_sensors/admission.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/base/js.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::local_sensors {

namespace {

Refusal admission_refusal(std::string_view code, std::uint16_t status, std::string_view message) {
  return Refusal{std::string(code), std::string(message), status, std::nullopt};
}

const Refusal& refusal_of(int step) {
  static const Refusal table[] = {
      admission_refusal("not_lan", 403, "Local readings come from the venue network only."),
      admission_refusal("not_found", 404, "Only POST /bx/v1/sensors/readings is here."),
      admission_refusal("too_large", 413, "A reading is at most 8 KB."),
      admission_refusal("invalid", 400, "Send JSON { sensor, id, values? } with Content-Type: application/json."),
      admission_refusal("not_allowed", 403, "This screen takes no readings for that sensor."),
      admission_refusal("unknown_kid", 401, "The key id is not this sensor's current one (rotated?)."),
      admission_refusal("bad_signature", 401, "The signature does not match."),
      admission_refusal("stale", 401, "The timestamp is more than 30 s from this screen\u2019s clock."),
      admission_refusal("replay", 409, "This reading id was already taken."),
      admission_refusal("rate_limited", 429, "Too many readings: at most 60 a minute per sensor, 240 per screen."),
  };
  return table[step - 1];
}

void refill_bucket(Bucket& b, std::int64_t mono_ms) {
  const std::int64_t elapsed = std::max<std::int64_t>(0, mono_ms - b.last);
  b.tokens = std::min(b.tokens + static_cast<double>(elapsed) * b.capacity / 60000.0, b.capacity);
  b.last = mono_ms;
}

// Both buckets refilled (and made when new); a token of each taken when both hold one.
bool take_tokens(AdmissionState& state, const std::string& sensor_id, std::int64_t mono_ms) {
  if (!state.screen_bucket) state.screen_bucket = Bucket{240, mono_ms, 240};
  refill_bucket(*state.screen_bucket, mono_ms);
  auto [it, made] = state.sensor_buckets.try_emplace(sensor_id, Bucket{60, mono_ms, 60});
  Bucket& sensor = it->second;
  refill_bucket(sensor, mono_ms);
  if (sensor.tokens < 1 || state.screen_bucket->tokens < 1) return false;
  sensor.tokens -= 1;
  state.screen_bucket->tokens -= 1;
  return true;
}

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

void AdmissionState::set_keys(std::optional<Keys> next) {
  keys = std::move(next);
  sensor_index.clear();
  if (!keys) {
    sensor_buckets.clear();
    return;
  }
  for (std::size_t i = 0; i < keys->sensors.size(); ++i) sensor_index.try_emplace(keys->sensors[i].sensor_id, i);
  std::erase_if(sensor_buckets, [&](const auto& entry) { return !sensor_index.contains(entry.first); });
}

const SensorKey* AdmissionState::sensor(std::string_view sensor_id) const {
  if (!keys) return nullptr;
  // Keys put in without set_keys have no index yet.
  if (sensor_index.empty()) return find_sensor(*keys, sensor_id);
  auto it = sensor_index.find(std::string(sensor_id));
  if (it == sensor_index.end() || it->second >= keys->sensors.size()) return nullptr;
  return &keys->sensors[it->second];
}

bool should_log_refusal(AdmissionState& state, std::string_view code, std::int64_t mono_ms) {
  auto [it, made] = state.refusal_logged.try_emplace(std::string(code), mono_ms);
  if (made) return true;
  if (mono_ms - it->second < refusal_log_gap_ms) return false;
  it->second = mono_ms;
  return true;
}

bool valid_reading_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), id_char);
}

bool reading_id_seen(AdmissionState& state, std::string_view id, std::int64_t mono_ms) {
  if (!state.taken_ids.empty() && mono_ms - state.oldest_taken >= reading_id_keep_ms) {
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    std::erase_if(state.taken_ids, [&](const auto& entry) {
      if (mono_ms - entry.second >= reading_id_keep_ms) return true;
      oldest = std::min(oldest, entry.second);
      return false;
    });
    state.oldest_taken = state.taken_ids.empty() ? 0 : oldest;
  }
  return state.taken_ids.contains(std::string(id));
}

void remember_reading_id(AdmissionState& state, std::string_view id, std::int64_t mono_ms) {
  if (state.taken_ids.empty() || mono_ms < state.oldest_taken) state.oldest_taken = mono_ms;
  state.taken_ids.insert_or_assign(std::string(id), mono_ms);
}

double string_to_number(std::string_view text) {
  const std::string_view trimmed = core_wasm::text::trim_white_space(text);
  // What the page-script trim would take on top (U+FEFF) is not white space here.
  if (core_wasm::js::trim_js_whitespace(trimmed).size() != trimmed.size())
    return std::numeric_limits<double>::quiet_NaN();
  return core_wasm::js::string_to_number(trimmed);
}

std::string number_to_string(double x) { return core_wasm::js::number_to_string(x); }

std::string clip_text(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = core_wasm::text::next_code_point(text, next);
    const std::size_t w = cp > 0xFFFF ? 2 : 1;
    if (units + w > 500) break;
    units += w;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the lowest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

KeptValues keep_values(const std::vector<Field>& fields, const Json& values) {
  KeptValues kept;
  if (!values.is_object()) return kept;
  for (const auto& f : fields) {
    auto it = values.find(f.name);
    if (it == values.end()) continue;
    const Json& v = *it;
    if (f.type == "number") {
      double x = std::numeric_limits<double>::quiet_NaN();
      if (v.is_number()) {
        x = v.get<double>();
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!core_wasm::text::trim_white_space(s).empty()) x = string_to_number(s);
      }
      if (!std::isfinite(x)) continue;
      kept.insert_or_assign(f.name, number_to_string(x));
    } else if (v.is_boolean()) {
      kept.insert_or_assign(f.name, v.get<bool>() ? "true" : "false");
    } else if (v.is_number()) {
      kept.insert_or_assign(f.name, clip_text(number_to_string(v.get<double>())));
    } else if (v.is_string()) {
      kept.insert_or_assign(f.name, clip_text(v.get_ref<const std::string&>()));
    }
  }
  return kept;
}

std::variant<AcceptedReading, Refusal> handle_readings(AdmissionState& state, const ReadingRequest& request,
                                                       std::int64_t now_ms, std::int64_t mono_ms) {
  // Refusals 1 to 3: network, route, size.
  if (!is_lan_address(request.peer)) return refusal_of(1);
  if (request.method != "POST" || request.path != "/bx/v1/sensors/readings") return refusal_of(2);
  if (request.too_large || request.body.size() > reading_max_bytes) return refusal_of(3);
  // Refusal 4: the body.
  auto parsed = core_wasm::parse_json(request.body);
  if (!parsed || !parsed->is_object()) return refusal_of(4);
  const Json& body = *parsed;
  auto sensor_it = body.find("sensor");
  auto id_it = body.find("id");
  auto values_it = body.find("values");
  if (sensor_it == body.end() || !sensor_it->is_string() || sensor_it->get_ref<const std::string&>().empty())
    return refusal_of(4);
  if (id_it == body.end() || !id_it->is_string() || !valid_reading_id(id_it->get_ref<const std::string&>()))
    return refusal_of(4);
  if (values_it != body.end() && !values_it->is_null() && !values_it->is_object()) return refusal_of(4);
  const std::string& sensor_id = sensor_it->get_ref<const std::string&>();
  const std::string& id = id_it->get_ref<const std::string&>();
  // Refusal 5: a known sensor.
  const SensorKey* sensor = state.sensor(sensor_id);
  if (sensor == nullptr) return refusal_of(5);
  // Refusal 6: its current key id.
  if (!request.kid || core_wasm::text::trim_white_space(*request.kid) != sensor->kid) return refusal_of(6);
  // Refusal 7: the signature, then the signed time as a whole number.
  if (!request.timestamp || !request.signature) return refusal_of(7);
  const std::string_view signature = core_wasm::text::trim_white_space(*request.signature);
  if (!signature.starts_with("v1=")) return refusal_of(7);
  auto secret = sensor_secret(*sensor);
  if (!secret) return refusal_of(7);
  const std::string_view timestamp = core_wasm::text::trim_white_space(*request.timestamp);
  if (!verify_hmac_hex(*secret, readings_canonical(timestamp, id, request.body), signature.substr(3)))
    return refusal_of(7);
  auto at = parse_decimal_i64(timestamp);
  if (!at) return refusal_of(7);
  // Refusals 8 to 10: fresh, not taken before, within the rates.
  if (!is_fresh(*at, now_ms)) return refusal_of(8);
  if (reading_id_seen(state, id, mono_ms)) return refusal_of(9);
  if (!take_tokens(state, sensor_id, mono_ms)) return refusal_of(10);
  remember_reading_id(state, id, mono_ms);
  AcceptedReading accepted;
  accepted.key = *sensor;
  accepted.id = id;
  accepted.at = *at;
  if (values_it != body.end()) accepted.values = keep_values(sensor->fields, *values_it);
  accepted.relayed = false;
  return accepted;
}

Json accepted_json(const AcceptedReading& reading) {
  Json values = Json::object();
  for (const auto& [k, v] : reading.values) values[k] = v;
  return core_wasm::json_object("at", reading.at, "id", reading.id, "key", sensor_key_json(reading.key), "relayed",
                                reading.relayed, "values", std::move(values));
}

std::optional<AcceptedReading> read_accepted(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto key = value.find("key");
  auto id = value.find("id");
  auto at = value.find("at");
  if (key == value.end() || id == value.end() || !id->is_string() || at == value.end() || !at->is_number_integer())
    return std::nullopt;
  auto sensor = read_sensor_key(*key);
  if (!sensor) return std::nullopt;
  AcceptedReading r;
  r.key = std::move(*sensor);
  r.id = id->get<std::string>();
  r.at = at->get<std::int64_t>();
  if (auto relayed = value.find("relayed"); relayed != value.end() && relayed->is_boolean())
    r.relayed = relayed->get<bool>();
  if (auto values = value.find("values"); values != value.end() && values->is_object())
    for (auto it = values->begin(); it != values->end(); ++it)
      if (it->is_string()) r.values.emplace(it.key(), it->get<std::string>());
  return r;
}

}  // namespace bx_player::local_sensors
