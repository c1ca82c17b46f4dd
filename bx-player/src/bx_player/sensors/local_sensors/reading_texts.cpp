/*
 * Builds the exact texts that MACs cover, so both ends must derive the same bytes from the same
 * reading. Each canonical text starts with a label, adds one field per line and ends in a SHA-256
 * that stands for the body or for the values text. Changing a field's place or a separator changes
 * every MAC made from it.
 */
#include "bx_player/sensors/local_sensors/reading_texts.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/labels.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::local_sensors {

namespace {

// The newline goes before the field, so a finished text has none at its end.
void line(std::string& out, std::string_view text) {
  out += '\n';
  out += text;
}

// A JSON string as the JSON writer writes it (UTF-8 kept, controls escaped).
std::string json_string(std::string_view s) {
  // The replace handler substitutes invalid UTF-8; the default handler would throw instead.
  return core_wasm::Json(std::string(s)).dump(-1, ' ', false, core_wasm::Json::error_handler_t::replace);
}

}  // namespace

std::string readings_canonical(std::string_view timestamp, std::string_view reading_id, std::string_view body) {
  std::string t(input_stream::sensor_reading_label);
  line(t, "POST");
  line(t, "/bx/v1/sensors/readings");
  line(t, core_wasm::text::trim_white_space(timestamp));
  line(t, reading_id);
  line(t, api::sha256_hex(body));
  return t;
}

std::optional<std::string> sign_reading(std::string_view secret, std::string_view timestamp,
                                        std::string_view reading_id, std::string_view body) {
  auto key = bx_player::decode_key(secret);
  if (!key) return std::nullopt;
  return "v1=" + hmac_hex(*key, readings_canonical(timestamp, reading_id, body));
}

std::string values_text(const KeptValues& values) {
  std::string out = "{";
  for (const auto& [name, text] : values) {
    // A size above 1 means a pair already follows the brace: a=1 and b=2 give {"a":"1","b":"2"}.
    if (out.size() > 1) out += ',';
    out += json_string(name);
    out += ':';
    out += json_string(text);
  }
  out += '}';
  return out;
}

std::string relay_canonical(std::string_view group, std::string_view device, std::string_view sensor,
                            std::string_view reading_id, std::int64_t at, const KeptValues& values) {
  std::string t(input_stream::sensor_relay_label);
  line(t, group);
  line(t, device);
  line(t, sensor);
  line(t, reading_id);
  line(t, std::to_string(at));
  line(t, api::sha256_hex(values_text(values)));
  return t;
}

}  // namespace bx_player::local_sensors
