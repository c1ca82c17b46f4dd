#pragma once
// Input frames carried beyond a screen's own stream: the wall relay (a screen
// passes input it took on to the other screens of its wall, signed under the
// sensor's key) and the cloud relay (a sensing computer publishes frames on
// the service's realtime channel, signed under a channel grant's key). Pure
// functions; the replay counters belong to the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/wire/frames.hpp"

namespace bx_player::input_stream {

// One sensor that may send input to this screen.
struct RelaySender {
  std::string sensor_id;
  std::string kid;
  std::string secret;  // base64
  std::vector<std::string> targets;
};

// Replay key (device "|" sensor "|" target) to the last accepted seq.
using RelaySeqs = std::map<std::string, std::int64_t, std::less<>>;

// A cloud-relay record as read.
struct RelayedFrame {
  StreamFrame parsed;
  std::string sensor;
  std::string target;
  std::string frame;
  std::string kid;
  std::string mac;
};

// The relayed-frame signed text over the frame's SHA-256 hex.
std::string signed_frame_text(std::string_view group, std::string_view device, std::string_view sensor,
                              std::string_view target, std::int64_t seq, std::int64_t at, std::string_view frame_sha);
// The wall-relay record; none for an unusable secret, an empty group or a
// frame over 1024 bytes.
std::optional<Json> signed_frame_json(std::string_view group, std::string_view device, std::string_view sensor,
                                      std::string_view target, std::int64_t seq, std::int64_t at,
                                      std::string_view frame, std::string_view kid, std::string_view secret);
// The wall-relay check: the empty text when accepted, else its code. Reads
// `seqs` only: the caller stores the accepted seq.
std::string verify_cloud_frame(const Json& record, std::string_view group, const std::vector<RelaySender>& senders,
                               std::int64_t now_ms, const RelaySeqs& seqs);

// The cloud-relay text and its MAC under the grant's key; none for a key
// that does not decode to at least one byte.
std::string cloud_relay_text(std::string_view sensor, std::string_view target, std::string_view frame);
std::optional<std::string> relay_frame_mac(std::string_view key, std::string_view sensor, std::string_view target,
                                           std::string_view frame);
std::optional<Json> relay_frame_json(std::string_view sensor, std::string_view target, std::string_view frame,
                                     std::string_view grant_kid, std::string_view grant_key);
std::optional<RelayedFrame> read_frame_header(const Json& record);

// A local reading waiting for the stage data to carry it.
struct PendingReading {
  std::string id;
  Json values;
  std::int64_t added_at = 0;
};
// Whether the reading is settled (to be dropped) by the stage data's rows of its source.
bool reading_settled(std::int64_t now_ms, const Json& rows, const PendingReading& reading);

}  // namespace bx_player::input_stream
