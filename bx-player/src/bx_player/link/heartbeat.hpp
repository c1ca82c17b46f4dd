#pragma once
// The heartbeat report: its base object, its change key and the tidying of
// name lists. Pure functions; none fails on any input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/loop/render_caps.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::heartbeat {

using core_wasm::Json;

// What the status snapshot hands build_report.
struct HeartbeatInput {
  std::string device_id;
  std::string stage_id;
  std::optional<std::string> cell;
  runtime::RenderCaps caps;
  std::string bundle_version;        // "" when there is none
  std::string core_version;          // "0.1.0"
  std::string state;                 // the degraded-mode "mode"
  Json playing = nullptr;
  Json staged = nullptr;
  Json cache = nullptr;
  std::optional<Json> sync;
  std::optional<Json> perf;
  std::optional<Json> data;
  std::optional<Json> render;
  std::optional<Json> media;
  std::vector<Json> errors;          // oldest first
  std::int64_t clock_drift_ms = 0;
  std::int64_t uptime_s = 0;
  std::optional<std::string> environment;
  std::optional<std::vector<std::string>> cameras;
};

// The base of the report (a JSON object).
Json build_report(const HeartbeatInput& input);
// The change key: compact JSON of the 26 values the early heartbeat compares.
std::string report_key(const Json& report);
// Names trimmed, cut to 80 characters, without empties and repeats, at most 12.
std::vector<std::string> clip_all(std::vector<std::string> names);

}  // namespace bx_player::heartbeat
