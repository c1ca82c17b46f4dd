#pragma once
// The hand-frame feed of a sensing computer: every hand result of its camera
// goes, per sensed target, through the core's hand calibration frame in that
// target's own hand slot, with the hands mapped into the target's active area
// and its canvas; the hand events and, at most every 100 ms, a hand measure
// go to the target's input link. Main loop only; plain functions over the
// few fields of a sensed target they read and advance.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/audience/glue.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/sensors/sensor_mode/state.hpp"
#include "bx_player/audience/sensing/areas.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;

// A target gets a hand measure at most this often (system clock).
inline constexpr std::int64_t measure_every_ms = 100;
// The canvas of a target without a usable one.
inline constexpr double default_canvas_width = 1920;
inline constexpr double default_canvas_height = 1080;

// What the feed reads of one sensed target and the two numbers it advances.
struct FeedTarget {
  std::size_t index = 0;  // in the list of sensed targets: the slot is 200 + index
  const local_sensors::SenderTarget* target = nullptr;
  const std::optional<sensing::Quad>* area = nullptr;
  bool presence_off = false;
  std::int64_t* since_ms = nullptr;       // the target's message counter
  std::optional<std::int64_t>* measure_at_ms = nullptr;  // system clock of the last measure; none yet
};

// How the feed reaches the core, the target links and the runtime's error record.
struct FeedServices {
  interaction::CoreCall core = interaction::default_core_call();
  // Offers one frame text to the target's link without waiting (dropped when
  // the target has no link or its channel is full).
  std::function<void(const std::string& stage_id, std::string frame)> send;
  // Records the runtime's last error under the code "hand".
  std::function<void(const std::string& message)> record_error;
};

// The clocks and the face value of one frame's handling.
struct FeedClock {
  std::int64_t at = 0;       // the service's time, the events' "at"
  std::int64_t wall_ms = 0;  // the system clock, for the measure interval
  std::optional<double> face_share;
};

// Whether the target takes part in a frame: it senses exactly "hands" or
// "signs", and hand frames are wanted (presence off) or the frame is gated.
bool takes_hand_frames(const local_sensors::SenderTarget& target, bool presence_off, bool gated);
// One camera hand as the core reads it: {"handedness", "landmarks" (6
// decimals), "score" (4 decimals)}.
Json hand_result_json(const HandResult& hand);
// The aspect of an area measured in picture units (a horizontal fraction
// counts `frame_aspect` times); the frame's aspect when its sides have no height.
double area_aspect(const sensing::Quad& area, double frame_aspect);
// The target's canvas for the core: its own when both sides are above 0, else 1920 × 1080.
Json target_canvas_json(const local_sensors::SenderTarget& target);
// The "hand.frame" input of one target; `aspect` receives the target's aspect.
Json hand_frame_input(std::size_t index, const local_sensors::SenderTarget& target,
                      const std::optional<sensing::Quad>& area, const HandFrame& frame, std::int64_t at,
                      double& aspect);
// A copy of a hand event with "x" and "y" as fractions of the canvas; an
// event without numeric "x" and "y" unchanged.
Json normalize_event(const Json& event, double width, double height);
// The frames one "hand.frame" answer gives a target: its events (targets
// that sense "hands") and, when due, a measure; raises the counters.
std::vector<std::string> answer_frames(const FeedTarget& target, const Json& answer, const Json& canvas_sent,
                                       double aspect, const FeedClock& clock);
// One hand frame for every target that takes part, in order. A core error is
// recorded and ends the frame: the targets after it get nothing.
void hand_frames(const std::vector<FeedTarget>& targets, const HandFrame& frame, const FeedClock& clock,
                 const FeedServices& services);

}  // namespace bx_player::runtime::sensor_mode
