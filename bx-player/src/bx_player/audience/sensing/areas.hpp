#pragma once
// The areas a sensing computer watches for its target screens (four corners
// marked on the camera picture), the mapping of hand landmarks into an area,
// and the order in which the sensing device tries a target's receiving
// screens. Plain functions: no state, no locks, no log lines.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bx_player/wire/hello.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::sensing {

using core_wasm::Json;

// An area read back: corners 0 to 3 as x0, y0, x1, y1, x2, y2, x3, y3.
struct Quad {
  std::array<double, 8> p{};
};

// The four corners the user marked, checked: {"area": {"corners": [...]},
// "sensor_id", "target"}, or one of the texts "An area has four corners.",
// "A corner has no place.", "Every corner stays inside the picture." and
// "The four corners make no area.".
struct AreaRefusal {
  std::string message;
};
std::variant<Json, AreaRefusal> check_area(const std::string& sensor_id, const std::string& target,
                                           const Json& corners);
// The area's quadrilateral; none without four numeric finite corners or when
// corners 0, 1 and 3 span no area.
std::optional<Quad> corners_json(const Json* area);
inline std::optional<Quad> corners_json(const Json& area) { return corners_json(&area); }
// The inverse of the bilinear map of the unit square onto the quad: the area
// coordinates (u, v) of a picture point; none when there are none.
std::optional<std::pair<double, double>> area_point(const Quad& quad, double x, double y);
// The hand with its landmarks in the area's coordinates (6 decimals); none for
// an unreadable hand or a wrist further than 15 % outside the area.
std::optional<Json> landmarks_json(const Json& hand, const Quad& quad);

// The readings address of a receiving screen's "ws://" input address.
std::optional<std::string> readings_url(std::string_view address);

// A device heard on the venue network: its address, when recorded, and the
// uptime millisecond of its last hello.
struct SeenPeer {
  std::optional<std::string> address;
  std::int64_t seen_ms = 0;
};
using SeenPeers = std::map<std::string, SeenPeer, std::less<>>;

// A receiving screen as the link tries it.
struct ReceiverLink {
  input_stream::Receiver receiver;
  std::string url;
  bool fresh = false;  // the url comes from a recent hello, not the configuration
};
// An announcement counts as recent this long.
inline constexpr std::int64_t peer_fresh_ms = 9999;
// The receivers with keys, each with the address to try: announced ones first,
// then by device id; the preferred url, when one matches, first of all.
std::vector<ReceiverLink> sort_targets(const std::vector<input_stream::Receiver>& receivers, const SeenPeers& peers,
                                       std::int64_t now_ms, const std::optional<std::string>& preferred);

}  // namespace bx_player::sensing
