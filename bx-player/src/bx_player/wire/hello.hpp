#pragma once
// The wall hello: the record by which a screen tells the venue network where
// its input endpoint is, signed with HMAC-SHA-256 under every key it shares
// with a sensor, and the checks a wall's screens run on each other's records.
// Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "bx_player/wire/labels.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::input_stream {

using core_wasm::Json;

using local_sensors::hmac_hex;

// One signing key: its id and its secret in base64.
struct InputKey {
  std::string kid;
  std::string secret;
  bool operator==(const InputKey&) const = default;
};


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

// A screen that plays a target a sensing computer senses for.
struct Receiver {
  std::string device_id;
  std::string kid;
  std::string secret;
  std::string stage_id;
  std::vector<std::string> urls;  // the input URLs the service lists for it
};
// The key a wall group signs its hellos with.
struct GroupKey {
  std::string id;
  std::string kid;
  std::string secret;
};
// What the hello listener knows of one sensed target.
struct HelloTarget {
  std::vector<Receiver> receivers;
  std::optional<GroupKey> group;
};
struct HelloCheck {
  std::optional<std::string> url;
  std::string code;
  bool ok = false;
};
// One screen heard on the venue network, by device id.
struct LanPeer {
  std::optional<std::int64_t> seq;
  std::string group;
  std::optional<std::string> url;
  std::int64_t seen_ms = 0;  // monotonic
  local_sensors::Address address;
};
using LanPeers = std::map<std::string, LanPeer, std::less<>>;

const Receiver* find_device(const std::vector<Receiver>& receivers, std::string_view device);
const Json* find_kid(const Json& input_macs, std::string_view kid);
// The sensing side's check of one hello for one target.
HelloCheck verify_hello(const Json& hello, const local_sensors::Address& sender, const HelloTarget& target,
                        std::int64_t now_ms);
// The first check that passes over the targets, in order.
std::optional<HelloCheck> check_hello(const std::vector<HelloTarget>& targets, const Json& hello,
                                      const local_sensors::Address& sender, std::int64_t now_ms);
// Notes a record heard on the venue network in the peer table (the caller holds its lock).
void read_lan_frame(LanPeers& peers, const Json& record, const local_sensors::Address& sender,
                    const std::vector<HelloTarget>& targets, std::int64_t now_ms, std::int64_t mono_ms);

}  // namespace bx_player::input_stream
