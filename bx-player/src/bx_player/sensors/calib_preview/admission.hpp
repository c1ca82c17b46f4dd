#pragma once
// Whether a calibration preview request may start, renew or replace the
// preview this device runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bx_player::api {

// A calibration preview request, and the preview running on this device.
struct PreviewRequest {
  std::string sensor_id;  // the input device asked for the preview
  std::string target;     // the target screen
  std::string session;    // the session id
  std::string key;        // the requester's key
  std::int64_t until = 0;
  std::string channel;    // the channel its pictures go to
};
struct PreviewAdmission {
  enum class Kind { New, Same, Replace, Refused };
  Kind kind = Kind::New;
  std::string text;  // Refused: why
  bool operator==(const PreviewAdmission&) const = default;
};
PreviewAdmission input_refusal_text(const std::optional<PreviewRequest>& current, const PreviewRequest& request,
                                    const std::optional<std::string>& own_id,
                                    const std::vector<std::string>& targets, std::int64_t now);

}  // namespace bx_player::api
