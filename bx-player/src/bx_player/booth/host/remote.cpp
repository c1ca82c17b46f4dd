// Remote shots: planning a shot of the remote camera, the answers to its
// requests, and the camera's own messages. Times from the service and the
// camera are on the shared clock; every sum or difference with them is held
// at the 64-bit limits, since the service's numbers may be anything.

#include "bx_player/booth/host/remote.hpp"

#include <algorithm>
#include <cmath>

#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/booth/booth_requests.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

using core_wasm::arith::sat_add;
using core_wasm::arith::sat_sub;
namespace bc = booth_camera;

// The abandoned shots whose answers are still due, at most this many.
constexpr std::size_t remote_abandoned_cap = 4;

// A JSON number that is whole (integer, or floating with no fraction) and
// within the signed 64-bit range.
std::optional<std::int64_t> remote_whole(const Json* v) {
  // Integers are read directly so that large values do not lose digits in a double; the floating
  // path takes 3.0 as 3 and refuses 3.5.
  if (auto i = core_wasm::integer_number(v)) return i;
  if (!v || !v->is_number_float()) return std::nullopt;
  const double d = v->get<double>();
  // The upper bound is exclusive because 2^63 is exact as a double but does not fit the integer,
  // while -2^63 does. Casting a value outside the range would be undefined behaviour.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

Json remote_zone_json(const BoothHost& host) { return host.zone ? Json(*host.zone) : Json(nullptr); }

void remote_shot_failed(BoothHost& host, const std::optional<std::string>& reason, std::int64_t now,
                        BoothActions& out) {
  Json event{{"type", "shot_failed"}};
  // Without a reason the key is left out of the event instead of being sent as null.
  if (reason) event["reason"] = *reason;
  step(host, event, now, out);
}

}  // namespace

// ---------------------------------------------------------------- scheduling

void plan_shot_timing(BoothHost& host, std::int64_t now, bool keep_id, BoothActions& out) {
  // Turns the machine's local shot_at into a request on the shared clock and leaves the shot in
  // Requested, the one stage in which shot_answer accepts the reply.
  const auto eid = engagement_id(host);
  if (!eid) {
    remote_shot_failed(host, std::nullopt, now, out);
    return;
  }
  // A new id means the earlier shot must be called off first. With keep_id the pending record
  // stays, including requested_at and busy_retried, so replanning does not renew the waiting time
  // for a busy camera.
  if (!keep_id) abandon_shot(host, out);
  const std::int64_t lead = sat_add(remote_constant("min_lead_ms", 500), 100);
  // With the default lead of 500 + 100 = 600 ms and now = 10000, a shot_at of 10300 is too close
  // and moves to 10600. A shot_at already past is moved the same way.
  if (auto at = remote_whole(core_wasm::member(host.machine, "shot_at")); at && sat_sub(*at, now) < lead)
    step(host, Json{{"type", "reschedule"}, {"shot_at", sat_add(now, lead)}}, now, out);
  // Read again, since the reschedule step may have replaced the machine record.
  const auto shot_at = remote_whole(core_wasm::member(host.machine, "shot_at"));
  if (!shot_at) {
    remote_shot_failed(host, std::nullopt, now, out);
    return;
  }
  const Json* flash_on = core_wasm::member(core_wasm::member(host.settings, "flash"), "on");
  // With the flash on, the picture is due a little after shot_at. For shot_at 10600, the default
  // 120 ms and a clock offset of 2000, shoot_at becomes 12720.
  const std::int64_t grab =
      flash_on && flash_on->is_boolean() && flash_on->get<bool>() ? booth_constant("flash", "grab_ms", 120) : 0;
  const std::int64_t shoot_at = sat_add(sat_add(*shot_at, grab), host.clock_offset_ms);
  // The stage stores a view of this text, not a copy, so it must outlive the shot; both choices
  // are literals.
  const std::string_view via = host.remote_lan ? "lan" : "cloud";
  if (!host.pending || !keep_id) {
    PendingShot fresh;
    fresh.shot = random_uuid_hex();
    fresh.requested_at = now;
    host.pending = std::move(fresh);
  }
  host.pending->shoot_at = shoot_at;
  host.pending->stage = shot_stage::Requested{via};
  out.push_back(action::CloudShot{*eid, Json{{"device_id", host.device_id},
                                             {"booth", remote_zone_json(host)},
                                             {"shot", host.pending->shot},
                                             {"shoot_at", shoot_at},
                                             {"via", via}}});
}

// Takes the shot out of the record before anything is sent, then calls it off at the service and,
// if it went out over the local link, at the camera too.
void abandon_shot(BoothHost& host, BoothActions& out) {
  if (!host.pending) return;
  PendingShot shot = std::move(*host.pending);
  host.pending.reset();
  if (const auto eid = engagement_id(host)) {
    // Requested is the stage with an answer still due. The shot is remembered so that shot_answer
    // can cancel again if the service accepts it after this first cancel.
    if (std::holds_alternative<shot_stage::Requested>(shot.stage)) {
      host.abandoned.push_back(AbandonedShot{shot.shot, *eid, host.zone});
      // A fifth entry pushes out the oldest; an answer to that one then matches nothing and is
      // ignored.
      if (host.abandoned.size() > remote_abandoned_cap) host.abandoned.erase(host.abandoned.begin());
    }
    out.push_back(action::CancelShot{*eid, shot.shot, host.zone});
  }
  // This needs no engagement: a camera that was told of the shot directly is told of the cancel
  // even when the service cannot be.
  if (shot.sent_on_lan) {
    if (auto target = camera_target(host))
      out.push_back(action::RemoteCommand{target->sensor_id, target->target,
                                          bc::screen_message_json({bc::ScreenMessage::Cancel{shot.shot}})});
  }
}

void ask_upload_status(BoothHost& host, const std::string& shot, BoothActions& out) {
  const auto eid = engagement_id(host);
  if (!eid || !host.pending || host.pending->shot != shot) return;
  // LanAck counts too, as the camera may report the shot while its acknowledgement is still
  // outstanding. Moving on to StatusAsked makes a second report of the same shot ask nothing.
  if (!std::holds_alternative<shot_stage::LanAck>(host.pending->stage) &&
      !std::holds_alternative<shot_stage::UploadWait>(host.pending->stage))
    return;
  host.pending->stage = shot_stage::StatusAsked{};
  out.push_back(action::AskUploadStatus{*eid, host.zone, shot});
}

// Fallback for a shot the local link could not carry: it keeps its id, shoot_at and any token.
// Going back to Requested lets shot_answer take the next reply, and "cloud" makes that reply lead
// to UploadWait instead of another try on the link.
void send_via_cloud(BoothHost& host, BoothActions& out) {
  const auto eid = engagement_id(host);
  if (!eid || !host.pending) return;
  PendingShot& p = *host.pending;
  p.stage = shot_stage::Requested{"cloud"};
  Json body{{"device_id", host.device_id},
            {"booth", remote_zone_json(host)},
            {"shot", p.shot},
            {"shoot_at", p.shoot_at ? Json(*p.shoot_at) : Json(nullptr)},
            {"via", "cloud"}};
  if (p.token) body["token"] = *p.token;
  out.push_back(action::CloudShot{*eid, std::move(body)});
}

// ---------------------------------------------------------------- answers

BoothActions shot_answer(BoothHost& host, const std::string& shot, const BoothResult& result, std::int64_t now) {
  BoothActions out;
  // Abandoned shots are looked up first, and an entry is used up by its first answer. A failure
  // needs no cancel, since the service did not take the shot.
  auto gone = std::find_if(host.abandoned.begin(), host.abandoned.end(),
                           [&](const AbandonedShot& a) { return a.shot == shot; });
  if (gone != host.abandoned.end()) {
    AbandonedShot entry = std::move(*gone);
    host.abandoned.erase(gone);
    // The camera may still shoot a shot the service accepted: call it off.
    if (std::holds_alternative<Json>(result))
      out.push_back(action::CancelShot{entry.engagement_id, entry.shot, entry.zone});
    return out;
  }
  // An answer for an earlier shot, or for one that has left Requested, changes nothing.
  if (!host.pending || host.pending->shot != shot) return out;
  const auto* requested = std::get_if<shot_stage::Requested>(&host.pending->stage);
  if (!requested) return out;
  PendingShot& p = *host.pending;

  if (const Json* answer = std::get_if<Json>(&result)) {
    const auto a_shoot = remote_whole(core_wasm::member(*answer, "shoot_at"));
    const auto a_expires = remote_whole(core_wasm::member(*answer, "expires_at"));
    const std::string* a_token = core_wasm::text_member(*answer, "token");
    // The service's time goes back to the local clock for the deadline: 12720 with an offset of
    // 2000 is 10720, and the default 12000 ms puts the UploadWait deadline at 22720. Without a
    // shoot_at the wait counts from now.
    const std::int64_t local_shoot = a_shoot ? sat_sub(*a_shoot, host.clock_offset_ms) : now;
    if (a_shoot) p.shoot_at = a_shoot;
    if (a_expires) p.expires_at = a_expires;
    if (a_token) p.token = *a_token;
    const auto target = camera_target(host);
    // `requested` points into p.stage, so `via` has to be read before a branch assigns a new
    // stage.
    if (requested->via != "lan") {
      p.stage = shot_stage::UploadWait{sat_add(local_shoot, remote_constant("ready_timeout_ms", 12000))};
    } else if (p.token && a_shoot && a_expires && target) {
      p.stage = shot_stage::LanAck{sat_add(now, remote_constant("lan_ack_ms", 1000))};
      // Set before it is known whether the camera got the command, so a later abandon_shot sends
      // the camera a cancel in doubtful cases as well.
      p.sent_on_lan = true;
      bc::ScreenMessage::Shoot shoot{p.shot, *p.token, *a_shoot, *a_expires, target->target};
      out.push_back(action::RemoteCommand{target->sensor_id, target->target, bc::screen_message_json({shoot})});
    } else {
      send_via_cloud(host, out);
    }
    publish_view(host, now, out);
    return out;
  }

  const auto& failure = std::get<ApiFailure>(result);
  if (failure.code == "camera_busy" && !p.busy_retried) {
    const std::int64_t busy_wait = remote_constant("busy_wait_ms", 4000);
    // The wait is measured from the shot's first request, not from this answer: asked 1500 ms ago
    // with the default 4000, 2500 ms are left.
    const std::int64_t left = sat_sub(busy_wait, sat_sub(now, p.requested_at));
    if (left > 0) {
      const auto free_at = remote_whole(core_wasm::member(failure.body, "free_at"));
      const std::int64_t wait = free_at ? sat_sub(*free_at, sat_add(now, host.clock_offset_ms)) : busy_wait;
      // With 2500 ms left, a camera free in 1000 ms is retried after 1000, one free in 9000 after
      // 2500, and one free in 50 after 200. The 200 ms floor is applied last, so it also wins when
      // less time than that is left.
      p.stage = shot_stage::Busy{sat_add(now, std::max<std::int64_t>(200, std::min(left, wait)))};
      p.busy_retried = true;
      publish_view(host, now, out);
      return out;
    }
  }
  // Removed before the failure step, so its effects do not meet the failed shot as still pending,
  // and a shot they might plan is not wiped out afterwards.
  host.pending.reset();
  std::string reason = "camera";
  if (failure.code == "camera_off")
    reason = "camera_off";
  else if (failure.code == "camera_busy" || failure.status == 429)
    reason = "camera_busy";
  remote_shot_failed(host, reason, now, out);
  if (failure.code == "camera_off") {
    if (auto eid = engagement_id(host)) out.push_back(action::FetchEngagement{*eid});
  }
  publish_view(host, now, out);
  return out;
}

BoothActions apply_upload_status(BoothHost& host, const std::string& shot, const BoothResult& result,
                                 std::int64_t now) {
  BoothActions out;
  // Accepts the answer to ask_upload_status for the current shot and nothing else; one that
  // arrives after the shot was replaced or abandoned is dropped.
  if (!host.pending || host.pending->shot != shot ||
      !std::holds_alternative<shot_stage::StatusAsked>(host.pending->stage))
    return out;
  if (const Json* answer = std::get_if<Json>(&result)) {
    const std::string* status = core_wasm::text_member(*answer, "status");
    const std::string* image_url = core_wasm::text_member(*answer, "image_url");
    const std::string* upload_id = core_wasm::text_member(*answer, "upload_id");
    // All three parts are needed: "ready" without an image_url is handled as a failed shot.
    if (status && *status == "ready" && image_url && upload_id) {
      // Kept for post_photo, which announces the photo by this id. The stage stays StatusAsked on
      // purpose, because remote_still accepts the downloaded picture in that stage.
      host.pending->upload_id = *upload_id;
      out.push_back(action::FetchRemoteStill{shot, *image_url});
    } else {
      host.pending.reset();
      const std::string* why = core_wasm::text_member(*answer, "reason");
      const bool off = why && (*why == "photos_off" || *why == "not_target");
      remote_shot_failed(host, off ? "camera_off" : "camera", now, out);
    }
  } else {
    host.pending.reset();
    remote_shot_failed(host, std::nullopt, now, out);
  }
  publish_view(host, now, out);
  return out;
}

BoothActions remote_still(BoothHost& host, const std::string& shot,
                          const std::variant<runtime::booth_loop::StillInfo, std::string>& result, std::int64_t now) {
  BoothActions out;
  // The stage moves to StillFetched below, so a second picture for the same shot is ignored.
  if (!host.pending || host.pending->shot != shot ||
      !std::holds_alternative<shot_stage::StatusAsked>(host.pending->stage))
    return out;
  if (const auto* error = std::get_if<std::string>(&result)) {
    log::warn(log_target, "[booth] the remote still could not be fetched: " + runtime::log_safe(*error));
    host.pending.reset();
    remote_shot_failed(host, std::nullopt, now, out);
  } else {
    const auto& still = std::get<runtime::booth_loop::StillInfo>(result);
    // A size that is not finite goes to the core as null, since JSON has no NaN or infinity.
    const auto size = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    const Json crop = core_op("booth.live_crop", Json{{"w", size(still.width)}, {"h", size(still.height)},
                                                      {"faces", still.faces}});
    // The pending shot is kept, not reset, because its upload_id is needed until the photo is
    // posted.
    host.pending->stage = shot_stage::StillFetched{};
    // The downloaded picture is shared with the host, not copied (up to 8 MiB).
    store_still(host, still.jpeg ? still.jpeg : share_jpeg({}), core_wasm::member_or_null(crop, "crop"), out);
    // The still and its crop are stored before this step, because a "post" effect reads the crop
    // from the host.
    step(host, Json{{"type", "shot"}}, now, out);
  }
  publish_view(host, now, out);
  return out;
}

// The "preview" value also depends on the age of the last frame, as remote_live stays set when
// frames simply stop coming. A frame 2000 ms old still counts, one of 2001 ms does not.
std::optional<Json> remote_health(const BoothHost& host, std::int64_t now) {
  const std::string* sensor = core_wasm::text_member(host.camera, "sensor_id");
  if (!sensor) return std::nullopt;
  return Json{{"sensor_id", *sensor},
              {"path", host.remote_lan ? "lan" : "cloud"},
              {"preview", host.remote_live && sat_sub(now, host.remote_frame_at) <= 2000}};
}

// ---------------------------------------------------------------- the camera's messages

void shot_reply(BoothHost& host, const std::string& shot, const std::string& status, std::int64_t now,
                BoothActions& out) {
  // An acknowledgement that comes after the shot has left LanAck, for instance once it went
  // through the cloud, is ignored.
  if (!host.pending || host.pending->shot != shot || !std::holds_alternative<shot_stage::LanAck>(host.pending->stage))
    return;
  if (status != "accepted") {
    send_via_cloud(host, out);
    return;
  }
  const PendingShot& p = *host.pending;
  // The upload wait starts at the planned shot moment on the local clock, not at the
  // acknowledgement, so an early reply does not shorten the time for the upload.
  const std::int64_t base = p.shoot_at ? sat_sub(*p.shoot_at, host.clock_offset_ms) : now;
  host.pending->stage = shot_stage::UploadWait{sat_add(base, remote_constant("ready_timeout_ms", 12000))};
}

BoothActions remote_message(BoothHost& host, const Json& message, SharedJpeg frame, std::int64_t now) {
  BoothActions out;
  const auto target = camera_target(host);
  if (!target) return out;
  // Messages of another camera or for another booth change no state here; the view is still
  // published.
  if (core_wasm::text_or_empty(message, "sensor_id") != target->sensor_id ||
      core_wasm::text_or_empty(message, "target") != target->target) {
    publish_view(host, now, out);
    return out;
  }
  // The kind is told by the key present, tested in the order "lan", "message", "preview"; the
  // first match decides and the rest of the message is not looked at.
  if (const Json* lan = core_wasm::member(message, "lan"); lan && lan->is_boolean()) {
    host.remote_lan = lan->get<bool>();
    // When the link is reported up during a preview, the renewal falls due at once instead of at
    // its old time.
    if (host.remote_lan && host.remote_preview) host.preview_renew_at = now;
  } else if (const Json* body = core_wasm::member(message, "message")) {
    // Read again with the link's own rules: the hand-over keeps only JSON.
    auto read = bc::parse_camera_message(core_wasm::to_compact(*body));
    if (read) {
      if (const auto* ack = std::get_if<bc::CameraMessage::Ack>(&read->v)) {
        shot_reply(host, ack->shot, ack->status, now, out);
      } else if (const auto* end = std::get_if<bc::CameraMessage::Shot>(&read->v)) {
        ask_upload_status(host, end->shot, out);
      } else if (!std::get<bc::CameraMessage::PreviewState>(read->v).on) {
        host.remote_live = false;
      }
    } else {
      log::warn(log_target, "[booth] a remote camera message did not read: " + runtime::log_safe(read.error()));
    }
  } else if (core_wasm::member(message, "preview")) {
    const std::string p = phase(host);
    // Returns without publishing. A frame that arrives after the preview was switched off or the
    // phase moved on must not mark the preview live again.
    if (!frame || !host.remote_preview || (p != "opening" && p != "preview" && p != "countdown")) return out;
    host.remote_live = true;
    host.remote_frame_at = now;
    // Live frames share this counter with stills and the logo, so it is raised first and the new
    // number belongs to this frame.
    const std::uint32_t seq = ++host.frame_seq;
    host.live_shown = true;
    out.push_back(action::Frame{frame, seq, 1});
    // The detector sees at most one frame per 125 ms; the overlay sees all.
    if (sat_sub(now, host.detect_at) > 124) {
      // The moment is kept for frames handed to the detector, not for skipped ones. With frames
      // every 50 ms from 0, those at 0, 150 and 300 are examined if the detector was idle before.
      host.detect_at = now;
      out.push_back(action::DetectFaces{frame});
    }
  }
  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
