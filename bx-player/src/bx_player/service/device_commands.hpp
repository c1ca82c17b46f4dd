#pragma once
// The runtime's side of device-level commands: the desktop shell carries them
// out through the host; the runner has it do so on a blocking thread, uploads
// a file the command produced and reports one result sentence back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bx_player/api/client.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/host.hpp"

namespace bx_player::runtime {

// Where a command's file goes, and the picture size and hours that come with it.
struct CaptureArgs {
  std::string url;
  std::uint32_t max_px = 1280;
  std::uint32_t hours = 24;
};
// The arguments of "move".
struct MoveArgs {
  std::string key;
  std::string stage_id;
  std::string stage_name;
  std::optional<std::string> cell;
};

// None when "url" is missing or does not begin with "/api/player/capture?".
std::optional<CaptureArgs> capture_args(const Json& command);
// The path, then "&device_id=" and "&command_id=" with both ids percent-encoded.
std::string capture_upload_url(std::string_view path, std::string_view device_id, std::string_view command_id);
// None when "key" or "stage_id" is missing or blank.
std::optional<MoveArgs> move_args(const Json& command);

// The host's outcome; a kind it does not carry out but takes when offered gives "Done.".
CommandOutcome run_host_command(const std::string& kind, const Json& command, const std::shared_ptr<PlayerHost>& host);

// One result of a device command: the sentence and whether it went well.
struct CommandResult {
  std::string text;
  bool ok = false;
};
// Runs the command through the host (blocking) and uploads its file; the result's sentence.
CommandResult carry_out_device_command(const api::ApiClient& api, const std::shared_ptr<PlayerHost>& host,
                                       const std::string& device_id, const Json& command);
// The runner task: carries the command out and sends DeviceCommandDone.
void run_device_command(api::ApiClient api, std::shared_ptr<PlayerHost> host, EventSender events,
                        std::string device_id, Json command);

}  // namespace bx_player::runtime
