#pragma once
// The signed texts of venue-sensor readings: the canonical text a reading's
// signature covers, the signature a sensing computer sends with the readings
// it posts to a screen, and the canonical text of a reading one screen relays
// to the others of its wall group. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bx_player::local_sensors {

// The kept values of a reading: field name (byte order) to text.
using KeptValues = std::map<std::string, std::string, std::less<>>;

// The text a reading's "v1=" signature covers: label, "POST", the route, the
// timestamp (white space trimmed), the reading id and the SHA-256 of the body.
std::string readings_canonical(std::string_view timestamp, std::string_view reading_id, std::string_view body);
// "v1=" and the MAC of the canonical text; none when the secret is not Base64
// (an empty key still signs).
std::optional<std::string> sign_reading(std::string_view secret, std::string_view timestamp,
                                        std::string_view reading_id, std::string_view body);
// {"name":"text",...} in byte order of the names, written as the JSON writer
// writes strings; "{}" without values.
std::string values_text(const KeptValues& values);
// The text a relayed reading's MAC covers.
std::string relay_canonical(std::string_view group, std::string_view device, std::string_view sensor,
                            std::string_view reading_id, std::int64_t at, const KeptValues& values);

}  // namespace bx_player::local_sensors
