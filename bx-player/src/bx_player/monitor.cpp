#include "bx_player/monitor.hpp"

#include "bx_player/helpers.hpp"

namespace bx_player::monitor {

core_wasm::Json report_body(const std::string& monitor_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats) {
  core_wasm::Json body = core_wasm::Json::object();
  body["monitor_id"] = monitor_id;
  body["device_id"] = device_id;
  body["status"] = status;
  if (reason) body["reason"] = *reason;
  if (detail && !trim_white_space(*detail).empty()) body["detail"] = runtime::clip_chars(*detail, 300);
  if (stats) body["stats"] = *stats;
  return body;
}

}  // namespace bx_player::monitor

namespace bx_player::monitor {

std::optional<core_wasm::Json> cast_report(const core_wasm::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("cast");
  if (it == answer.end()) return std::nullopt;
  return core_wasm::Json{{"cast", *it}, {"type", "cast"}};
}

}  // namespace bx_player::monitor
