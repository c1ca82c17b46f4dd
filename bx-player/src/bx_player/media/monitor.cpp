#include "bx_player/media/monitor.hpp"

#include <algorithm>

#include "bx_player/base/helpers.hpp"
#include "bx_player/link/command_args.hpp"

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

using core_wasm::Json;
namespace args_read = runtime::command_args;

std::optional<MonitorArgs> MonitorArgs::from_command(const Json& command) {
  const Json* args = args_read::args_object(command);
  if (!args) return std::nullopt;
  MonitorArgs out;
  auto id = args_read::text(*args, "monitor_id");
  if (!id || !args_read::is_run_id(*id)) return std::nullopt;
  out.monitor_id = *id;
  auto room = args_read::text(*args, "room");
  auto media = args_read::text(*args, "media_url");
  auto token = args_read::text(*args, "token");
  if (!room || !media || !token) return std::nullopt;
  out.room = *room;
  out.media_url = *media;
  out.token = *token;
  if (auto fps = args_read::whole(*args, "fps")) out.fps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*fps, 2, 5));
  if (auto max = args_read::whole(*args, "max_s"); max && *max >= 1) out.max_s = std::min<std::uint64_t>(*max, 900);
  out.full_motion = args_read::flag(*args, "full_motion").value_or(false);
  out.dot = args_read::flag(*args, "dot").value_or(true);
  return out;
}

Json MonitorArgs::to_json() const {
  return Json{{"monitor_id", monitor_id}, {"room", room},   {"media_url", media_url},     {"token", token},
              {"max_s", max_s},           {"fps", fps},     {"full_motion", full_motion}, {"dot", dot}};
}

std::optional<std::string> monitor_id_of(const Json& command) {
  const Json* args = args_read::args_object(command);
  if (!args) return std::nullopt;
  return args_read::text(*args, "monitor_id");
}

std::optional<core_wasm::Json> cast_report(const core_wasm::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("cast");
  if (it == answer.end()) return std::nullopt;
  // Only an object is a cast; anything else tells the page that none is set.
  return core_wasm::Json{{"cast", it->is_object() ? *it : core_wasm::Json(nullptr)}, {"type", "cast"}};
}

}  // namespace bx_player::monitor
