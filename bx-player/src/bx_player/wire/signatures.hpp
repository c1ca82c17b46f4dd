#pragma once
// The signed texts of an input stream: the sensor's signed upgrade, the
// screen's proof, the session key, the MAC of every frame in both directions,
// relayed-frame MACs, and the small readers of the upgrade's headers. Every
// operation is pure except the nonce cache, which the sensor endpoint owns and
// guards with its state lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bx_player::input_stream {

// The upgrade route of an input stream.
inline constexpr std::string_view input_path = "/bx/v1/input";

// The canonical request text the sensor signs (8 lines, a 9th with caps).
// The host is written as given: callers fold it first.
std::string canonical_request(std::string_view timestamp, std::string_view nonce, std::string_view target,
                              std::string_view device, std::string_view host, std::string_view caps);
// "v2=" and the HMAC of the canonical request (host folded to lower case);
// none when the secret does not decode to at least one byte.
std::optional<std::string> sign_upgrade(std::string_view secret, std::string_view timestamp, std::string_view nonce,
                                        std::string_view target, std::string_view device, std::string_view host,
                                        std::string_view caps);
// The 32-byte key of one stream; none for an unusable secret.
std::optional<std::string> session_key(std::string_view secret, std::string_view nonce, std::string_view device,
                                       std::string_view target);
// "v1=" and the HMAC of the proof text over the caps the screen answers with.
std::optional<std::string> answer_proof(std::string_view secret, std::string_view nonce, std::string_view device,
                                        std::string_view caps);
// The sensor's check of the screen's answer.
bool verify_proof(std::string_view secret, std::string_view nonce, std::string_view device,
                  std::optional<std::string_view> proof, std::optional<std::string_view> caps);

// 32 hex digits: the first half of the frame's HMAC under the session key.
// `to_sensor` is true for frames from the screen to the sensor.
std::string frame_mac(std::string_view key, bool to_sensor, std::uint64_t seq, std::string_view body);
// The frame on the wire: MAC, ":" and body.
std::string frame_text(std::string_view key, bool to_sensor, std::uint64_t seq, std::string_view body);

// The MAC state of one direction of a stream.
struct StreamMac {
  std::string key;        // 32 bytes
  std::uint64_t seq = 0;  // of the next frame
  bool to_sensor = false;
};
// The next frame of the stream on the wire; the state counts it.
std::string mac_outgoing(StreamMac& mac, std::string_view body);

enum class MacError { no_mac, bad_mac };
std::string_view mac_error_code(MacError e);
// The body of a received frame (a view into `text`), or why it is refused.
std::variant<std::string_view, MacError> check_frame_mac(std::string_view key, bool to_sensor, std::uint64_t seq,
                                                         std::string_view text);

// 1 to 16 ASCII digits as milliseconds; none for anything else.
std::optional<std::int64_t> parse_timestamp(std::string_view text);
// The words of a capability text in their order: split at ",", trimmed of
// white space, empty pieces skipped, A-Z folded to a-z; repeats kept.
std::vector<std::string> collect_caps(std::string_view text);
// The caps header normalised: lower-case words, sorted, without repeats,
// joined by ","; none when invalid. Absent gives the empty text.
std::optional<std::string> parse_caps(std::optional<std::string_view> value);
// The sensor id of a key id: the text before its last "."; empty without one.
std::string_view kid_sensor_id(std::string_view kid);
// 1 to 128 characters of A-Z, a-z, 0-9, "-", ".", ":" and "_".
bool valid_id(std::string_view text);
// Whether the nonce is a valid upgrade nonce: 16 to 64 of A-Z, a-z, 0-9, "-", "_".
bool valid_nonce(std::string_view text);

// Nonces of admitted upgrades by the monotonic time they were taken. Entries
// leave only by age.
struct NonceCache {
  static constexpr std::int64_t keep_ms = 120000;
  std::unordered_map<std::string, std::int64_t> taken;

  // Removes every nonce taken keep_ms or more before now.
  void prune(std::int64_t now_ms);
  void insert(std::string_view nonce, std::int64_t now_ms);
};
bool nonce_seen(const NonceCache& cache, std::string_view nonce);

// 64 hex digits: the MAC of a frame relayed between the screens of a wall.
std::string signed_frame_mac(std::string_view key, std::string_view group, std::string_view device,
                             std::string_view sensor, std::string_view target, std::int64_t seq, std::int64_t at,
                             std::string_view frame);
// The replay key of a relayed frame: device "|" sensor "|" target.
std::string relay_replay_key(std::string_view device, std::string_view sensor, std::string_view target);

}  // namespace bx_player::input_stream
