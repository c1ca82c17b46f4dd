#include "bx_player/channel_test.hpp"

#include "bx_player/helpers.hpp"

namespace bx_player::channel_test {

core_wasm::Json report_body(const std::string& test_id, const std::string& device_id, const std::string& status,
                            const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                            const std::optional<core_wasm::Json>& stats) {
  core_wasm::Json body = core_wasm::Json::object();
  body["test_id"] = test_id;
  body["device_id"] = device_id;
  body["status"] = status;
  if (reason) body["reason"] = *reason;
  if (detail) body["detail"] = runtime::clip_chars(*detail, 300);
  if (stats) body["stats"] = *stats;
  return body;
}

}  // namespace bx_player::channel_test
