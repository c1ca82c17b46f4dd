#pragma once
// What a booth-capable input stream needs of the booth camera code: whether
// the caps of an upgrade agree the booth, how a device's booth message and a
// sealed preview are read, and where what was read goes. The readers are
// plugged in by the booth camera code; until then they refuse, and a booth
// text or binary frame ends its stream as any unreadable frame does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::sensor_http {

// True when one comma-separated piece of the caps text, trimmed of white
// space, is "booth" in any ASCII case; absent or empty text gives false.
bool caps_have_booth(std::optional<std::string_view> caps);

// A failed read: its error code ("too_large", "invalid", "bad_mac", ...).
struct BoothReadError {
  std::string code;
};

// The readers of a booth-capable stream. An empty function is a reader not
// plugged in: `is_booth_message` then recognises nothing, the others refuse.
struct BoothHooks {
  // Whether a frame body (behind its MAC) is a booth message.
  std::function<bool(std::string_view body)> is_booth_message;
  // The device's booth message as its JSON object.
  std::function<std::variant<core_wasm::Json, BoothReadError>(std::string_view body)> parse_camera_message;
  // The picture of a sealed preview: the stream's 32-byte session key, the
  // direction ("s2r"), the frame's count in that direction and the payload.
  std::function<std::variant<std::vector<std::uint8_t>, BoothReadError>(
      std::string_view key, std::string_view direction, std::uint64_t seq, std::string_view payload)>
      open_preview;
};

bool hooks_is_booth_message(const BoothHooks& hooks, std::string_view body);
std::variant<core_wasm::Json, BoothReadError> hooks_parse_camera_message(const BoothHooks& hooks,
                                                                         std::string_view body);
std::variant<std::vector<std::uint8_t>, BoothReadError> hooks_open_preview(const BoothHooks& hooks,
                                                                           std::string_view key,
                                                                           std::string_view direction,
                                                                           std::uint64_t seq,
                                                                           std::string_view payload);

// What a booth-capable stream hands the booth: the stream began (on) or
// ended (off); a booth message read from the device; an opened preview.
struct BoothAttached {
  std::string sensor_id;
  std::string target;
  bool on = false;
};
struct BoothMessage {
  std::string sensor_id;
  std::string target;
  core_wasm::Json message;
};
struct BoothPreview {
  std::string sensor_id;
  std::string target;
  std::shared_ptr<const std::vector<std::uint8_t>> picture;
};
using BoothEvent = std::variant<BoothAttached, BoothMessage, BoothPreview>;

// Takes a booth event to the runtime's main loop without blocking.
using BoothSink = std::function<void(BoothEvent)>;

// The runtime's booth event of a remote camera (kind "remote_message"):
// {"kind","sensor_id","target"} and "lan" (attached), "message" (a booth
// message) or "preview": true (the picture travels beside the JSON).
core_wasm::Json remote_message_json(const BoothEvent& event);

}  // namespace bx_player::sensor_http
