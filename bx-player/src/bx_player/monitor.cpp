#include "bx_player/monitor.hpp"

#include <algorithm>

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

namespace {

using core_wasm::Json;

const Json* args_of(const Json& command) {
  if (!command.is_object()) return nullptr;
  auto it = command.find("args");
  return it != command.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> present(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_id(const std::string& id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// A JSON integer of 0 or more; none for anything else.
std::optional<std::uint64_t> whole(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> flag(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::optional<MonitorArgs> MonitorArgs::from_command(const Json& command) {
  const Json* args = args_of(command);
  if (!args) return std::nullopt;
  MonitorArgs out;
  auto id = present(*args, "monitor_id");
  if (!id || !is_id(*id)) return std::nullopt;
  out.monitor_id = *id;
  auto room = present(*args, "room");
  auto media = present(*args, "media_url");
  auto token = present(*args, "token");
  if (!room || !media || !token) return std::nullopt;
  out.room = *room;
  out.media_url = *media;
  out.token = *token;
  if (auto fps = whole(*args, "fps")) out.fps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*fps, 2, 5));
  if (auto max = whole(*args, "max_s"); max && *max >= 1) out.max_s = std::min<std::uint64_t>(*max, 900);
  out.full_motion = flag(*args, "full_motion").value_or(false);
  out.dot = flag(*args, "dot").value_or(true);
  return out;
}

Json MonitorArgs::to_json() const {
  return Json{{"monitor_id", monitor_id}, {"room", room},   {"media_url", media_url},     {"token", token},
              {"max_s", max_s},           {"fps", fps},     {"full_motion", full_motion}, {"dot", dot}};
}

std::optional<std::string> monitor_id_of(const Json& command) {
  const Json* args = args_of(command);
  if (!args) return std::nullopt;
  return present(*args, "monitor_id");
}

std::optional<core_wasm::Json> cast_report(const core_wasm::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("cast");
  if (it == answer.end()) return std::nullopt;
  return core_wasm::Json{{"cast", *it}, {"type", "cast"}};
}

}  // namespace bx_player::monitor
