#pragma once
// The wall hello: the record by which a screen tells the venue network where
// its input endpoint is, signed with HMAC-SHA-256 under every key it shares
// with a sensor, and the checks a wall's screens run on each other's records.
// Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::input_stream {

using core_wasm::Json;

// The first line of every hello text (17 ASCII characters).
inline constexpr std::string_view hello_label = "bx-input-hello-v1";

// One signing key: its id and its secret in base64.
struct InputKey {
  std::string kid;
  std::string secret;
  bool operator==(const InputKey&) const = default;
};

// Base64 in the standard or the URL-safe alphabet, trailing "=" optional;
// none on any other character. An empty text gives zero bytes.
std::optional<std::string> decode_key(std::string_view text);
// HMAC-SHA-256 of the message under the key, as 64 lowercase hex digits.
std::string hmac_hex(std::string_view key, std::string_view message);

// The screen's own input hello, unsigned.
Json hello_json(std::string_view device, std::int64_t seq, std::int64_t sent_at, std::uint16_t input_port);
// The first "caps" entry "input:<1 to 5 digits>" naming a port 1..65535; none without.
std::optional<std::string> input_cap(const Json& hello);
// The signed text: label, group, device, seq, sent_at and the input capability, one a line.
std::string hello_text(std::string_view group, std::string_view device, std::int64_t seq, std::int64_t sent_at,
                       std::string_view cap);
// {"kid", "mac"} over the text; none when the secret does not decode to at least one byte.
std::optional<Json> hello_record_mac(const InputKey& key, std::string_view text);
// Adds "input_macs" to a hello that has an input capability and whole "seq"
// and "sent_at", one entry per key that signs; anything else stays unchanged.
void write_hello(Json& hello, const std::vector<InputKey>& keys);
// Whether one of the keys signed the hello (no time window: freshness is the caller's).
bool check_signed_hello(const Json& hello, const std::vector<InputKey>& keys);
// The envelope of every wall datagram: "v" the integer 1, a text "t", "group"
// equal to ours and a text "device" that is not ours.
bool lan_hello_header(const Json& record, std::string_view group, std::string_view device);
// Whether the record's "seq" is a whole number within 2^53 - 1 and above the last one.
bool seq_is_newer(std::optional<std::int64_t> last, const Json& record);

}  // namespace bx_player::input_stream
