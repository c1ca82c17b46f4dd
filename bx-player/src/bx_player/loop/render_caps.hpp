#pragma once
// The host's capabilities record: what the program hosting the player can do
// and what it runs on. The runtime copies it into playback, the status overlay,
// the zone layout and the heartbeat report.

#include <cstdint>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {

struct RenderCaps {
  core_wasm::Json renderer = nullptr;  // the renderer capabilities, as the host gives them
  std::string platform;
  std::string app_version;
  std::string user_agent;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::uint32_t screen_w = 0;
  std::uint32_t screen_h = 0;
  std::optional<bool> reboot_required;
};

}  // namespace bx_player::runtime
