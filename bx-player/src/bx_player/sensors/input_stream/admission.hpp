#pragma once
// The screen's judgement of one input-stream upgrade: twelve checks in a fixed
// order, the first that fails giving the refusal the sensing device shows its
// user. Pure: the endpoint prunes and fills the nonce cache around the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/wire/signatures.hpp"
#include "bx_player/wire/keyed_hash.hpp"

namespace bx_player::input_stream {

// An upgrade request as the endpoint parsed it: header names trimmed and in
// lower case, values trimmed.
struct UpgradeRequest {
  local_sensors::Address peer;
  std::string method;
  std::string target;  // the request target as written, query included
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, or the empty text.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A sensor that may send input to this screen.
struct InputSensorEntry {
  std::string sensor_id;
  std::string kid;
  std::string secret;
  std::vector<std::string> targets;
};

struct WallRole {
  bool is_leader = false;
  std::optional<std::string> leader_url;
};

// The screen's state the endpoint snapshots for one request.
struct AdmissionView {
  std::string device_id;
  std::vector<std::string> hosts;  // "address:port", IPv6 in brackets
  std::vector<std::string> caps;   // "booth" while the booth slot holds a value
  std::vector<InputSensorEntry> sensors;
  std::optional<WallRole> wall;
  std::int64_t now_ms = 0;
  const NonceCache* nonces = nullptr;
};

struct Admitted {
  std::string sensor_id;
  std::string kid;
  std::string target;
  std::string nonce;
  std::string websocket_key;
  std::string proof;
  std::string caps;         // the answer's caps, possibly empty
  std::string session_key;  // 32 bytes
};

struct Refusal {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  std::optional<std::string> leader_url;

  bool operator==(const Refusal&) const = default;
};

std::variant<Admitted, Refusal> admit_upgrade(const UpgradeRequest& request, const AdmissionView& view);

// The refusal's JSON body: "code", "leader_url" (only with one) and "message", in that order.
std::string refusal_body(const Refusal& refusal);
// Whether the nonce of this refusal is taken all the same.
bool refusal_takes_nonce(const Refusal& refusal);

}  // namespace bx_player::input_stream
