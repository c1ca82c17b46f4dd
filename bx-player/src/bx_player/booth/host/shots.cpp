// The remote camera's side of the host: its target, the engagement id, the
// still on show, and the scheduling of remote shots.

#include "bx_player/booth/host/host.hpp"

#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

// An empty id counts as none, so callers need no test of their own for it.
std::optional<std::string> engagement_id(const BoothHost& host) {
  const std::string* id = core_wasm::text_member(host.settings, "engagement_id");
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

// A booth outside any zone is addressed by its booth key instead.
std::optional<CameraTarget> camera_target(const BoothHost& host) {
  const std::string* sensor = core_wasm::text_member(host.camera, "sensor_id");
  if (!sensor) return std::nullopt;
  return CameraTarget{*sensor, host.zone ? *host.zone : host.booth_key};
}

Json preview_message(bool on, const std::string& booth) {
  return Json{{"t", "booth_preview"}, {"on", on}, {"booth", booth}};
}

// With neither a crop nor a still there is nothing to take back, so repeated calls send no further
// empty picture.
void drop_still(BoothHost& host, BoothActions& out) {
  if (!host.still_crop && !host.still) return;
  host.still.reset();
  host.still_seq = 0;
  host.still_crop.reset();
  out.push_back(action::Frame{share_jpeg({}), 0, 2});
}

void remote_command_undelivered(BoothHost& host, std::int64_t now, BoothActions& out) {
  host.remote_lan = false;
  // Only a shot still waiting for its acknowledgement moves to the cloud; one in another stage is
  // left as it is.
  if (host.pending && std::holds_alternative<shot_stage::LanAck>(host.pending->stage)) {
    host.pending->sent_on_lan = false;
    send_via_cloud(host, out);
  }
  publish_view(host, now, out);
}

}  // namespace bx_player::booth_host
