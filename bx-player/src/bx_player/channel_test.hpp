#pragma once
// The channel test's report to the service.

#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::channel_test {

// {"test_id", "device_id", "status"} with "reason" when given, "detail" (its
// first 300 characters, also when blank) when given, and "stats" when given.
core_wasm::Json report_body(const std::string& test_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats);

}  // namespace bx_player::channel_test
