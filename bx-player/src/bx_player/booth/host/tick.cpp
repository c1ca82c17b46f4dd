// The heartbeat of a busy booth: activity, the crop, the remote preview, the
// deadlines of a remote shot and the machine's own timeouts.

#include "bx_player/booth/host/host.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {
// How often a busy booth tells the interaction machine somebody is there.
constexpr std::int64_t tick_activity_period_ms = 4000;
}  // namespace

BoothActions tick(BoothHost& host, std::int64_t now) {
  BoothActions out;
  const std::string p = phase(host);
  if (p == "idle") {
    // Comes before the ticker test because publishing can clear a test flash that has ended, which
    // lets the ticker stop in this same tick.
    publish_view(host, now, out);
    if (host.ticking && !host.test) {
      host.ticking = false;
      out.push_back(action::Ticker{false});
    }
    return out;
  }
  if (now - host.activity_at >= tick_activity_period_ms) {
    host.activity_at = now;
    out.push_back(action::Activity{});
  }
  if ((p == "preview" || p == "countdown") && host.frame_w > 0)
    ease_crop(host, now);
  else
    host.crop_at = now;

  // At the shot time the preview ends. The camera is told only while the local link is up; the
  // flag falls either way, so this runs once per preview.
  if (host.remote_preview && p == "countdown") {
    const auto shot_at = core_wasm::integer_number(core_wasm::member(host.machine, "shot_at"));
    if (shot_at && now >= *shot_at) {
      if (host.remote_lan) {
        if (auto target = camera_target(host))
          out.push_back(action::RemoteCommand{target->sensor_id, target->target, preview_message(false, target->target)});
      }
      host.remote_preview = false;
    }
  }
  // Stands after the block above, so a preview that ended in this tick is not renewed. With the
  // fallback of 20000, a renewal at 50000 makes the next one due at 70000.
  if (host.remote_preview && host.remote_lan && now >= host.preview_renew_at) {
    host.preview_renew_at = now + remote_constant("preview_renew_ms", 20000);
    if (auto target = camera_target(host))
      out.push_back(action::RemoteCommand{target->sensor_id, target->target, preview_message(true, target->target)});
  }

  if (host.pending) {
    PendingShot& shot = *host.pending;
    // A shot the camera was too busy for is planned again only during the countdown; in another
    // phase it is dropped.
    if (const auto* busy = std::get_if<shot_stage::Busy>(&shot.stage); busy && now >= busy->retry_at) {
      if (p == "countdown")
        plan_shot_timing(host, now, true, out);
      else
        host.pending.reset();
    } else if (const auto* ack = std::get_if<shot_stage::LanAck>(&shot.stage); ack && now >= ack->deadline) {
      send_via_cloud(host, out);
    } else if (const auto* wait = std::get_if<shot_stage::UploadWait>(&shot.stage); wait && now >= wait->deadline) {
      // `shot` refers into host.pending, so the id is copied before a call that may change the
      // pending shot.
      const std::string id = shot.shot;
      ask_upload_status(host, id, out);
    }
  }

  // The machine's own timeouts come last, after the shot deadlines, and the view is then published
  // from the resulting state.
  step(host, Json{{"type", "tick"}}, now, out);
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
