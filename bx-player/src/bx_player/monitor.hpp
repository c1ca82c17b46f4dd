#pragma once
// The live monitor's report to the service.

#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::monitor {

// {"monitor_id", "device_id", "status"} with "reason" when given, "detail" (its
// first 300 characters) when given and not blank, and "stats" when given.
core_wasm::Json report_body(const std::string& monitor_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats);

}  // namespace bx_player::monitor

namespace bx_player::monitor {

// The live-monitor cast report of a heartbeat answer: {"type": "cast", "cast":
// its "cast" member}; none when the answer has no "cast".
std::optional<core_wasm::Json> cast_report(const core_wasm::Json& answer);

}  // namespace bx_player::monitor
