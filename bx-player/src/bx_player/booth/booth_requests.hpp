#pragma once
// The photo booth's cloud requests and its photo upload. Each request runs as
// one task off the main loop with its own copy of the API client and reports
// back with one booth answer (a BoothEvent of kind "answer"), except the
// discard request, which never answers, and a failed logo download, which
// only logs. The functions below block their thread while they talk to the
// cloud: the booth loop runs them on the runtime's pools.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bx_player/api/client.hpp"
#include "bx_player/booth/host/host.hpp"
#include "bx_player/audience/detect.hpp"
#include "bx_player/content/render/upload_policy.hpp"
#include "bx_player/loop/events.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::booth_loop {

using core_wasm::Json;

inline constexpr std::string_view booth_loop_log_target = "bx_player::runtime::booth_loop";
// Byte caps of the picture downloads: a remote camera's photo and the keepsake logo.
inline constexpr std::uint64_t remote_still_cap = 8388608;
inline constexpr std::uint64_t logo_cap = 2097152;
// The most of a refused upload's answer that is kept for its error.
inline constexpr std::size_t upload_error_body_cap = 65536;

// A picture shared by reference count between the camera, the booth host,
// the loop, the page and the tasks; never copied on its way.
using Picture = booth_host::SharedJpeg;
using booth_host::ApiFailure;
using CloudResult = booth_host::BoothResult;

// The error's code, body (null when none, or not JSON) and HTTP status (none without an answer).
ApiFailure failure_of(const api::ApiError& error);
CloudResult cloud_result(const api::ApiResult<Json>& result);

// The analysed photo of a remote camera.
struct StillInfo {
  Picture jpeg;
  double width = 0;
  double height = 0;
  Json faces = Json::array();
};

namespace answer {
struct Engagement {
  std::string engagement_id;
  CloudResult result;
};
struct Post {
  CloudResult result;
};
struct ShotRequest {
  std::string shot;
  CloudResult result;
};
struct UploadStatus {
  std::string shot;
  CloudResult result;
};
struct RemoteStill {
  std::string shot;
  std::variant<StillInfo, std::string> still;  // or the error text
};
struct Logo {
  std::string url;
  Picture picture;
};
}  // namespace answer

// What a request task reports back, in this order of variants.
using BoothAnswer = std::variant<answer::Engagement, answer::Post, answer::ShotRequest, answer::UploadStatus,
                                 answer::RemoteStill, answer::Logo>;

// The answer as the runtime event that carries it: {"kind": "answer", ...}
// with the picture (remote still, logo) in the event's `picture`; and back.
BoothEvent answer_event(const BoothAnswer& answer);
std::optional<BoothAnswer> read_answer(const BoothEvent& event);

// "/api/player/engage/" + the percent-encoded engagement id + "/booth".
std::string booth_route(std::string_view engagement_id);
// Adds "booth": zone to the object when a zone is given.
void with_booth_field(Json& body, const std::optional<std::string>& zone);

// ---- the requests (blocking)
BoothAnswer get_engagement(const api::ApiClient& api, const std::string& engagement_id);
BoothAnswer post_remote_shot(const api::ApiClient& api, const std::string& engagement_id,
                             const std::optional<std::string>& zone, const Json& crop, const std::string& upload_id,
                             const std::string& shot);
BoothAnswer post_cloud_shot(const api::ApiClient& api, const std::string& engagement_id, const Json& body,
                            const std::string& shot);
BoothAnswer get_upload_status(const api::ApiClient& api, const std::string& engagement_id,
                              const std::optional<std::string>& zone, const std::string& shot);
// Logs its failure; answers nothing.
void post_discard(const api::ApiClient& api, const std::string& engagement_id, const std::string& shot,
                  const std::optional<std::string>& zone);
// The logo, or none (the failure logged).
std::optional<BoothAnswer> download_logo(const api::ApiClient& api, const std::string& url);
// The remote photo's bytes, or the error text of a failed download.
std::variant<Picture, std::string> download_remote_picture(const api::ApiClient& api, const std::string& image_url);
// Its size and faces: the detector's, else the JPEG markers' size with no
// faces, else the error text "not a JPEG".
std::variant<StillInfo, std::string> analyse_still(const Picture& jpeg, presence::BoothSlot& detector);

// The photo of the screen's own camera: asks the service for an upload
// address, sends the JPEG there, posts the photo to the engagement. The
// address must pass `policy` (else the transfer fails as a network failure,
// before any byte is sent). The post's answer, or the first error.
struct UploadRequest {
  std::string engagement_id;
  std::optional<std::string> zone;
  Json crop = nullptr;
  std::string shot;
  Picture frame;
};
api::ApiResult<Json> upload_shot(const api::ApiClient& api, const render::UploadPolicy& policy,
                                 const UploadRequest& request);

}  // namespace bx_player::runtime::booth_loop
