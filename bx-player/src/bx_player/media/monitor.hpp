#pragma once
// The live monitor the service asks for ("monitor_start"), and its report.

#include <cstdint>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::monitor {

// One live monitor as the service described it.
struct MonitorArgs {
  std::string monitor_id;  // 4 to 64 of A-Z, a-z, 0-9, "-", "_"
  std::string room;
  std::string media_url;
  std::string token;
  std::uint64_t max_s = 300;  // 1 to 900
  std::uint32_t fps = 3;      // 2 to 5
  bool full_motion = false;
  bool dot = true;  // show the monitoring dot on the page while live

  // The command's "args"; none unless the id and the room's address and token read.
  static std::optional<MonitorArgs> from_command(const core_wasm::Json& command);
  // The record as the host takes it (keys as in "args").
  core_wasm::Json to_json() const;
};

// "args"."monitor_id" when it is a non-empty text.
std::optional<std::string> monitor_id_of(const core_wasm::Json& command);

// {"monitor_id", "device_id", "status"} with "reason" when given, "detail" (its
// first 300 characters) when given and not blank, and "stats" when given.
core_wasm::Json report_body(const std::string& monitor_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats);

}  // namespace bx_player::monitor

namespace bx_player::monitor {

// The live-monitor cast report of a heartbeat answer: {"type": "cast", "cast":
// its "cast" member when that is an object, else null}; none when the answer
// is not an object or has no "cast".
std::optional<core_wasm::Json> cast_report(const core_wasm::Json& answer);

}  // namespace bx_player::monitor
