#pragma once
// The upload of a remote booth still: the service is asked for an upload
// address, the JPEG goes there (only to an address the upload policy
// allows), the service gets the shot's end report, and the main loop learns
// the outcome. A stop of the shot (the sensing configuration no longer
// allows it) ends the wait for the picture at once. Runs as a task of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bx_player/api/client.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "bx_player/sensors/sensor_mode/state.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;

struct UploadJob {
  api::ApiClient api;
  std::string sensor_id;
  std::string shot;
  std::string token;
  std::shared_ptr<const std::string> jpeg;
  std::shared_ptr<ShotStop> stop;  // the shot's stop signal
  // Where the picture may go (the player's upload address rule by default).
  render::UploadPolicy policy = render::standard_upload_policy();
};

// The failure reason of a refused or failed upload request: "photos_off" and
// "not_target" as the service said them, anything else "error".
std::string upload_refusal_reason(const api::ApiError& error);

// Runs the whole upload and its end report; gives the failure reason, or
// none when the photo went up and the service took the report.
std::optional<std::string> upload_booth_photo(const UploadJob& job);

}  // namespace bx_player::runtime::sensor_mode
