#include "bx_player/sensors/sensor_mode/booth_upload.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "bx_player/base/helpers.hpp"
#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::sensor_mode {

namespace {

constexpr std::string_view upload_log_target = "bx_player::runtime::sensor_mode";

// The picture request, run on a thread of its own so that a stop need not
// wait for it; whoever is still waiting reads its outcome.
struct PictureTransfer {
  std::mutex mutex;
  bool finished = false;
  bool ok = false;
};
constexpr std::chrono::milliseconds upload_wait_tick{20};

void upload_post_done(const UploadJob& job, Json status) {
  (void)job.api.booth_camera_done(std::move(status));
}

}  // namespace

std::string upload_refusal_reason(const api::ApiError& error) {
  std::string code = error.code;
  if (error.detail.is_object())
    if (const std::string* c = core_wasm::text_member(error.detail, "code")) code = *c;
  if (code == "photos_off" || code == "not_target") return code;
  return "error";
}

std::optional<std::string> upload_booth_photo(const UploadJob& job) {
  static const std::string no_picture;
  const std::string& jpeg = job.jpeg ? *job.jpeg : no_picture;
  auto stop_reason = [&job]() -> std::optional<std::string> { return job.stop ? job.stop->reason() : std::nullopt; };
  auto failed = [&](std::string reason) -> std::optional<std::string> {
    upload_post_done(job, booth_camera::shot_status_json(job.sensor_id, job.shot, job.token, std::nullopt, reason));
    return reason;
  };
  // The upload address, asked of the service.
  Json body = booth_camera::upload_request_json(job.sensor_id, job.shot, job.token, jpeg.size());
  body["device_id"] = job.api.device_id;
  auto proof = job.api.device_proof ? std::optional<api::HttpHeader>(api::HttpHeader{"x-bx-device-proof", *job.api.device_proof})
                                    : std::nullopt;
  auto answer = job.api.authorized_request("POST", "/api/player/booth-camera/upload", body, proof, true);
  if (!answer) return failed(upload_refusal_reason(answer.error()));
  // An answer without an address or an upload id fails the shot.
  const Json& a = *answer;
  const std::string* url = a.is_object() ? core_wasm::text_member(a, "upload_url") : nullptr;
  const std::string* upload_id = a.is_object() ? core_wasm::text_member(a, "upload_id") : nullptr;
  if (!url || !upload_id) return failed("error");
  // A stop while the service answered ends here.
  if (auto reason = stop_reason()) return failed(*reason);
  // The address comes from the service: the picture of a visitor goes only
  // where the upload rule allows (https, no credentials, no loopback or venue
  // address; the paired server's own origin).
  const std::string base = job.api.base_url();
  auto checked = job.policy ? job.policy(*url, base) : render::UploadCheck(*url);
  if (const auto* refusal = std::get_if<render::UrlVerdict>(&checked)) {
    log::warn(upload_log_target, "booth: the upload address was refused (" + runtime::log_safe(refusal->code) + ": " +
                                     runtime::log_safe(refusal->message) + ")");
    return failed("error");
  }
  const std::string target = std::get<std::string>(checked);
  api::ApiClient sender = job.api;
  sender.http = render::upload_client(job.api.http, target, base);
  // The picture, and at the same time the stop.
  const std::string* method = core_wasm::text_member(a, "method");
  const Json headers = core_wasm::member_or_null(a, "headers");
  auto transfer = std::make_shared<PictureTransfer>();
  std::thread([transfer, api = std::move(sender), target, verb = method ? *method : std::string("PUT"), headers,
               picture = job.jpeg] {
    auto sent = api.upload(target, verb, headers, "image/jpeg", picture ? std::string_view(*picture) : std::string_view());
    std::lock_guard lock(transfer->mutex);
    transfer->finished = true;
    transfer->ok = sent.ok();
  }).detach();
  // The stop wakes this wait at once; the transfer's end is seen within a tick.
  for (;;) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished) {
        if (!transfer->ok && !stop_reason()) return failed("error");
        break;
      }
    }
    if (job.stop && job.stop->wait_for(upload_wait_tick)) break;
    if (!job.stop) std::this_thread::sleep_for(upload_wait_tick);
  }
  if (auto reason = stop_reason()) return failed(*reason);
  // Success.
  auto done = job.api.booth_camera_done(
      booth_camera::shot_status_json(job.sensor_id, job.shot, job.token, *upload_id, std::nullopt));
  if (!done) return failed("error");
  return std::nullopt;
}

}  // namespace bx_player::runtime::sensor_mode
