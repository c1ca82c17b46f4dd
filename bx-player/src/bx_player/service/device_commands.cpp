#include "bx_player/service/device_commands.hpp"

#include <algorithm>
#include <exception>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::string_view capture_prefix = "/api/player/capture?";

const Json& args_of(const Json& command) {
  static const Json empty = Json::object();
  if (!command.is_object()) return empty;
  auto it = command.find("args");
  return it != command.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> text(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_field(const Json& command, const char* name) {
  if (!command.is_object()) return "";
  auto it = command.find(name);
  return it != command.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<CaptureArgs> capture_args(const Json& command) {
  const Json& args = args_of(command);
  auto url = text(args, "url");
  if (!url) return std::nullopt;
  std::string trimmed(trim_white_space(*url));
  if (!trimmed.starts_with(capture_prefix)) return std::nullopt;
  CaptureArgs out;
  out.url = std::move(trimmed);
  if (auto px = core_wasm::count_number(core_wasm::member(args, "max_px"))) out.max_px = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*px, 320, 3840));
  if (auto hours = core_wasm::count_number(core_wasm::member(args, "hours"))) out.hours = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*hours, 1, 72));
  return out;
}

std::string capture_upload_url(std::string_view path, std::string_view device_id, std::string_view command_id) {
  return std::string(path) + "&device_id=" + api::percent_encode(device_id) + "&command_id=" +
         api::percent_encode(command_id);
}

std::optional<MoveArgs> move_args(const Json& command) {
  const Json& args = args_of(command);
  auto key = text(args, "key");
  auto stage = text(args, "stage_id");
  if (!key || !stage) return std::nullopt;
  MoveArgs out;
  out.key = std::string(trim_white_space(*key));
  out.stage_id = std::string(trim_white_space(*stage));
  if (out.key.empty() || out.stage_id.empty()) return std::nullopt;
  auto name = text(args, "stage_name");
  out.stage_name = name && !name->empty() ? *name : "another stage";
  auto cell = text(args, "cell");
  if (cell && !trim_white_space(*cell).empty()) out.cell = *cell;
  return out;
}

CommandOutcome run_host_command(const std::string& kind, const Json& command, const std::shared_ptr<PlayerHost>& host) {
  CommandOutcome outcome = host->run_remote_command(kind, command);
  if (std::holds_alternative<CommandOutcome::Unsupported>(outcome.value) && host->offer_command(command))
    outcome.value = CommandOutcome::Reply{"Done.", true};
  return outcome;
}

CommandResult carry_out_device_command(const api::ApiClient& api, const std::shared_ptr<PlayerHost>& host,
                                       const std::string& device_id, const Json& command) {
  const std::string kind = text_field(command, "kind");
  const std::string id = text_field(command, "id");
  CommandOutcome outcome;
  try {
    outcome = run_host_command(kind, command, host);
  } catch (...) {
    return {"The action stopped unexpectedly.", false};
  }
  if (auto* reply = std::get_if<CommandOutcome::Reply>(&outcome.value)) return {reply->text, reply->ok};
  if (std::holds_alternative<CommandOutcome::Unsupported>(outcome.value)) return {"This player cannot do that.", false};
  auto& upload = std::get<CommandOutcome::Upload>(outcome.value);
  auto args = capture_args(command);
  if (!args) return {"The command had no upload address.", false};
  auto session = api.valid_session();
  if (!session) return {"The upload failed: " + session.error().message, false};
  Json headers = {{"cache-control", "no-store"}, {"authorization", "Bearer " + session->access_token}};
  // The route goes under the whole server base, its path included (a base of
  // ".../venue" takes ".../venue/api/player/capture?...").
  const std::string target = api.base_url() + capture_upload_url(args->url, device_id, id);
  auto sent = api.upload(target, "POST", headers, upload.content_type, upload.body);
  if (!sent) return {"The upload failed: " + sent.error().message, false};
  return {upload.text, true};
}

void run_device_command(api::ApiClient api, std::shared_ptr<PlayerHost> host, EventSender events,
                        std::string device_id, Json command) {
  CommandResult result = carry_out_device_command(api, host, device_id, command);
  events.send(DeviceCommandDone{text_field(command, "id"), text_field(command, "kind"), result.text, result.ok});
}

}  // namespace bx_player::runtime
