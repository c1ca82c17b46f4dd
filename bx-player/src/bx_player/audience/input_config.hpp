#pragma once
// The stage's "interaction" settings read into one record with every field
// present, defaulted and bounded: whether visitors may interact, which
// sources count, the interaction machine's timings, how hand pointing clicks
// and moves, the camera to use and its active box, the look and the hints.
// No consumer looks at the raw object again.

#include <optional>
#include <string>
#include <string_view>

#include "bx_player/audience/camera/sources.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::interaction {

using core_wasm::Json;

struct InputConfig {
  bool enabled = false;
  bool touch = true;
  bool hand = false;
  bool presence = false;
  double engage_after_s = 2;
  double idle_timeout_s = 30;
  std::string click = "both";  // "pinch", "dwell" or "both"
  bool swipe = true;
  std::string pointing = "relative";  // "relative" or "absolute"
  double gain = 1;
  Json look = nullptr;   // an object or null
  Json hints = nullptr;  // null or {"attract", "coach"}
  bool mirror = true;
  double top = 0.1;
  double right = 0.15;
  double bottom = 0.1;
  double left = 0.15;
  std::optional<CameraChoice> camera;
};

// Any JSON value (normally the stage's "interaction" object) as a record; never fails.
InputConfig read_input_config(const Json& value);

// The named flag of a capabilities value: an object's member (its boolean, or
// true for any other type; false when absent), or a list holding the name.
bool flag_of(const Json& value, std::string_view name);

}  // namespace bx_player::interaction
