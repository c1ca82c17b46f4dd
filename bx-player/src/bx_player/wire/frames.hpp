#pragma once
// The bodies an input stream carries: the sensing device's frames (pings,
// input events, audience facts, hand measurements), the screen's messages
// (acknowledgements, session state), their readers and writers, and the
// screen's rules of order, lateness and pacing. Pure functions, except the
// small per-stream states (`PointerBuckets`, `ThrottleMap`) their owner keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::input_stream {

using core_wasm::Json;

// Bodies are at most this many bytes.
inline constexpr std::size_t max_body_bytes = 1024;
// Whole numbers of the link are at most 2^53 - 1.
inline constexpr std::int64_t max_whole = 9007199254740991;

// A JSON number that is finite, as a floating value.
std::optional<double> finite_number(const Json* v);
// A JSON number that is whole (a zero fraction counts), |v| <= 2^53 - 1 and >= `least`.
std::optional<std::int64_t> whole_number_at_least(const Json* v, std::int64_t least);
// The JSON look-ups of the readers here and of their callers.
using core_wasm::member;
using core_wasm::text_or_empty;

struct Ping {
  std::int64_t at = 0;
};
struct In {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  Json event;  // as given to the screen
};
// Presence absent, null or an object; the writer keeps the two apart.
struct Facts {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::optional<Json> presence;  // null Json for null
  std::optional<Json> sign;      // null Json for null
};
struct Measure {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  Json pose;                  // null without one
  std::optional<double> face;
  double aspect = 1;
};
using StreamFrame = std::variant<Ping, In, Facts, Measure>;

enum class BodyError { too_large, invalid };
std::string_view body_error_code(BodyError e);

std::variant<StreamFrame, BodyError> parse_frame(std::string_view body);
// The event an input event gives the screen; none when invalid.
std::optional<Json> pointer_event(const Json& ev);
// Copies a valid `pointer_id` (1..8) and `hand` (null, "left", "right") into the event.
void pointer_record(const Json& ev, Json& event);
// The pose of a hand measurement: null for null or absent; none when invalid.
std::optional<Json> hand_pose(const Json* m);
bool is_droppable(const StreamFrame& frame);

enum class Gate { take, late, old, ping };
struct GateResult {
  Gate gate = Gate::take;
  std::optional<std::int64_t> last_seq;  // the new last taken seq
  std::int64_t lag_ms = 0;               // for a taken frame
};
// The screen's decision on a frame that passed its MAC and its reading.
GateResult frame_gate(const StreamFrame& frame, std::int64_t now_ms, std::optional<std::int64_t> last_seq);
std::string_view gate_name(Gate g);

// Token buckets of "in" frames, one per pointer (0 without `pointer_id`):
// 60 tokens, full at the start, 60 more a second.
class PointerBuckets {
 public:
  // Whether the frame may go on; an "in" frame takes a token.
  bool allow(const StreamFrame& frame, std::int64_t now_ms);

 private:
  struct Bucket {
    double tokens = 60;
    std::int64_t at = 0;
  };
  std::map<std::int64_t, Bucket> buckets_;
};

Json frame_value(const StreamFrame& frame);
std::string frame_json(const StreamFrame& frame);

// Last send time by "kind:pointer_id", on the sending side.
using ThrottleMap = std::map<std::string, std::int64_t, std::less<>>;
// Whether to send the frame now: droppable input waits 16 ms per kind and pointer.
bool pointer_throttle(ThrottleMap& last, const StreamFrame& frame, std::int64_t now_ms);

struct Ack {
  std::int64_t seq = 0;
  std::int64_t lag_ms = 0;
};
struct Session {
  bool open = false;
};
using StreamMessage = std::variant<Ack, Session>;
std::variant<StreamMessage, BodyError> parse_stream_message(std::string_view body);
// The screen's message ("ack" or "session") as its JSON text, keys in byte order.
std::string ack_json(const StreamMessage& message);

}  // namespace bx_player::input_stream
