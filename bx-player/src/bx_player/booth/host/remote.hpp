#pragma once
// The host's side of a remote booth camera: the answers to its shot request,
// the upload status and the downloaded photo, the health entry, and what the
// camera says about itself and its shots over the local link. Every time
// from the service or the camera is on the shared clock; the host converts
// with `clock_offset_ms` and holds every sum at the 64-bit limits.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bx_player/booth/host/host.hpp"

namespace bx_player::runtime::booth_loop {
struct StillInfo;
}

namespace bx_player::booth_host {

// The answer to a CloudShot for `shot`: plans the busy wait, the local-link
// command or the upload wait; fails the shot otherwise.
BoothActions shot_answer(BoothHost& host, const std::string& shot, const BoothResult& result, std::int64_t now);
// The answer to an AskUploadStatus: a ready photo is fetched; anything else fails the shot.
BoothActions apply_upload_status(BoothHost& host, const std::string& shot, const BoothResult& result,
                                 std::int64_t now);
// The downloaded and analysed photo of the remote camera, or the error text.
BoothActions remote_still(BoothHost& host, const std::string& shot,
                          const std::variant<runtime::booth_loop::StillInfo, std::string>& result, std::int64_t now);
// {"path": "lan"|"cloud", "preview", "sensor_id"} of the remote camera; none without one.
std::optional<Json> remote_health(const BoothHost& host, std::int64_t now);

// A message of the remote camera link as the sensor endpoint hands it on:
// {"sensor_id", "target"} with "lan" (the link state), "message" (a camera
// message's JSON) or "preview": true (the opened picture is `frame`).
BoothActions remote_message(BoothHost& host, const Json& message, SharedJpeg frame, std::int64_t now);
// The camera's acknowledgement of a shot command sent over the local link.
void shot_reply(BoothHost& host, const std::string& shot, const std::string& status, std::int64_t now,
                BoothActions& out);

}  // namespace bx_player::booth_host
