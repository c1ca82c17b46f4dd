#pragma once
// The sensing status's pieces that need no runtime: the rate texts and the
// performance line shown to whoever sets the sensing computer up, the
// performance members of the camera source, and the booth object.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "bx_player/sensors/sensor_mode/state.hpp"

namespace bx_player::runtime::sensor_mode {

// A rate for the performance line: whole from 10 up, else one decimal at most
// (9.96 gives "10", 9.94 "9.9", 2.0 "2").
std::string perf_number(double x);

struct PerfLine {
  std::string line;
  std::optional<std::string> warning;  // the slow-hands warning
};
// The line and warning for a source object holding the performance members.
PerfLine perf_line(const Json& source);
// Adds the performance members of the camera status to the source object.
void perf_status(Json& source, const Json& camera_status);
// "on", "no_camera" or "error" for the camera threads' status (none: no status).
std::string sensing_state(const Json* camera_status);
// The camera's frame rate: "camera_fps", else the hands' "camera_fps", else "fps"; null when none.
Json camera_fps_of(const Json* camera_status);
// The source object of the sensing status: the camera description with the
// camera's state, detail, rate and (while on) its performance.
Json source_status(const SensorModeConfig& config, const Json* camera_status);
// {"photos", "previews", "shooting"}.
Json booth_status(const std::optional<PendingShot>& pending_shot,
                  const std::map<std::string, std::int64_t, std::less<>>& preview_watchers, bool booth_photos);

}  // namespace bx_player::runtime::sensor_mode
