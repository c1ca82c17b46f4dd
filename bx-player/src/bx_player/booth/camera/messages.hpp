#pragma once
// The records that pass between a screen, its remote booth camera (a phone or
// a computer in sensor mode) and the service: the screen's messages and the
// camera's answers on a booth-capable input stream, the service's shot and
// cancel commands, and the camera's upload request and end report. Readers
// hold every field to its rule; writers give keys in byte order. Pure
// functions: any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::booth_camera {

using core_wasm::Json;

// A booth message frame holds at most this many bytes.
inline constexpr std::size_t max_message_bytes = 1024;
// Shot moments are epoch milliseconds from 1 to 2^53 - 1.
inline constexpr std::int64_t max_moment = 9007199254740991;

// From the screen to the remote camera.
struct ScreenMessage {
  struct Preview {
    bool on = false;
    std::string booth;
    bool operator==(const Preview&) const = default;
  };
  struct Shoot {
    std::string shot;
    std::string token;
    std::int64_t shoot_at = 0;
    std::int64_t expires_at = 0;
    std::string booth;
    bool operator==(const Shoot&) const = default;
  };
  struct Cancel {
    std::string shot;
    bool operator==(const Cancel&) const = default;
  };
  std::variant<Preview, Shoot, Cancel> v;
  bool operator==(const ScreenMessage&) const = default;
};

// From the remote camera to the screen.
struct CameraMessage {
  // Answers a shoot: "accepted", "busy" or "refused"; reasons "photos_off",
  // "not_target", "too_late", "no_camera".
  struct Ack {
    std::string shot;
    std::string status;
    std::optional<std::string> reason;
    bool operator==(const Ack&) const = default;
  };
  // Ends a shot: "uploaded" or "failed"; any reason of the reason rule.
  struct Shot {
    std::string shot;
    std::string status;
    std::optional<std::string> reason;
    bool operator==(const Shot&) const = default;
  };
  // Whether the preview for that booth runs; reasons "photos_off",
  // "no_camera", "too_many", "lapsed", "not_target".
  struct PreviewState {
    std::string booth;
    bool on = false;
    std::optional<std::string> reason;
    bool operator==(const PreviewState&) const = default;
  };
  std::variant<Ack, Shot, PreviewState> v;
  bool operator==(const CameraMessage&) const = default;
};

// The arguments of the service command "booth_shoot" to a remote camera.
struct ShotCommand {
  std::string sensor_id;
  std::string shot;
  std::string token;
  std::string target;
  std::int64_t shoot_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const ShotCommand&) const = default;
};

// The arguments of the service command "booth_cancel".
struct CancelCommand {
  std::string sensor_id;
  std::string shot;
  bool operator==(const CancelCommand&) const = default;
};

// The field rules of the link.
bool is_shot_id(std::string_view s);     // 32 characters 0-9 a-f
bool is_shot_token(std::string_view s);  // 43 characters A-Z a-z 0-9 - _
bool is_booth_id(std::string_view s);    // 1 to 128 characters A-Z a-z 0-9 - . : _
bool is_reason(std::string_view s);      // 1 to 32 characters a-z _
// A JSON number, integer or floating, that is whole and lies in 1 .. 2^53 - 1.
std::optional<std::int64_t> moment(const Json* v);

// Whether the frame text is JSON with a text "t" of at least 6 characters that
// begins with "booth_".
bool is_booth_message(std::string_view text);

// The readers of frame texts: the message, or the error "too_large" (over
// 1024 bytes) or "invalid" (anything else that fails).
core_wasm::Result<ScreenMessage> parse_screen_message(std::string_view text);
core_wasm::Result<CameraMessage> parse_camera_message(std::string_view text);

// "t" plus the variant's members, the moments as JSON integers.
Json screen_message_json(const ScreenMessage& message);

// "t" plus the variant's members; "reason" only when present.
Json camera_message_json(const CameraMessage& message);
std::string camera_message_text(const CameraMessage& message);

// The arguments of a service command (its "args" object); none when any fails.
std::optional<ShotCommand> shot_command(const Json& command);
std::optional<CancelCommand> cancel_command(const Json& command);

// {"bytes", "mime": "image/jpeg", "sensor_id", "shot", "token"}.
Json upload_request_json(std::string_view sensor_id, std::string_view shot, std::string_view token,
                         std::uint64_t bytes);
// {"reason"?, "sensor_id", "shot", "status", "token", "upload_id"?}: "uploaded"
// with an upload id, else "failed".
Json shot_status_json(std::string_view sensor_id, std::string_view shot, std::string_view token,
                      const std::optional<std::string>& upload_id, const std::optional<std::string>& reason);

}  // namespace bx_player::booth_camera
