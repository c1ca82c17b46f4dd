// Sensor mode as the remote booth camera of its targets, on the main loop:
// booth requests from a target's link and from the service, the one pending
// shot and its still, the preview followers, the upload's end, and the
// other news of a target's link (engagement, stale keys, up and down).

#include <algorithm>
#include <chrono>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/booth_upload.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/audience/camera/shared.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::string_view camera_booth_log = "bx_player::runtime::sensor_mode";

std::shared_ptr<camera::Shared> booth_camera_shared(Runtime& rt) { return rt.parts.playback->camera_shared(rt); }

// The booths of the first target with that stage id, while booth photos are on.
std::vector<std::string> booth_list(const SensorModeConfig& config, const std::string& stage_id) {
  if (!config.booth_photos) return {};
  for (const auto& t : config.targets)
    if (t.stage_id == stage_id) return t.booths;
  return {};
}

void report_shot_done(const api::ApiClient& api, Json status) {
  auto done = api.booth_camera_done(std::move(status));
  if (!done) log::debug(camera_booth_log, "booth: done failed was not taken: " + log_safe(done.error().text()));
}

}  // namespace

// ---------------------------------------------------------------- replies and the camera

void SensorMode::send_booth_message(Runtime&, const std::string& stage_id, const booth_camera::CameraMessage& reply) {
  auto it = record_.target_links.find(stage_id);
  if (it == record_.target_links.end()) return;
  (void)it->second.send(input_link::item::BoothText{booth_camera::camera_message_text(reply)});
}

void SensorMode::sync_booth_camera(Runtime& rt) {
  auto shared = booth_camera_shared(rt);
  if (!shared) return;
  const auto& r = record_;
  if (!r.sensor_config) {
    shared->preview_wanted.store(false);
    shared->request_remote_still(std::nullopt);
    return;
  }
  const bool photos = r.sensor_config->booth_photos;
  shared->preview_wanted.store(photos && !r.preview_watchers.empty());
  if (!photos || !r.pending_shot || r.pending_shot->taken) shared->request_remote_still(std::nullopt);
}

void SensorMode::report_refused_shot(Runtime& rt, const std::string& shot, const std::string& token,
                                     const std::string& reason) {
  if (!record_.sensor_config) return;
  Json status = booth_camera::shot_status_json(record_.sensor_config->key.sensor_id, shot, token, std::nullopt, reason);
  rt.spawn(Pool::requests, [api = rt.api, status = std::move(status)]() mutable { report_shot_done(api, std::move(status)); });
}

// ---------------------------------------------------------------- shots

ShotDecision SensorMode::take_shot(Runtime& rt, const SensorModeConfig& config, const ShotCommand& command) {
  auto& r = record_;
  const std::int64_t now = rt.server_now();
  ShotDecision d = shot_outcome_code(r.pending_shot, r.shot_outcomes, config.booth_photos,
                                     booth_list(config, command.booth), command, now);
  if (d.kind != ShotDecision::Kind::accepted) return d;
  log::info(camera_booth_log, "booth: taking a photo for " + log_safe(command.booth) + " by the " +
                                  (command.via_cloud ? "cloud" : "lan") + " path");
  const std::int64_t delay = still_delay_ms(command.shoot_at, now, config.network.has_value());
  rt.parts.playback->start_camera_threads(rt);
  sync_booth_camera(rt);
  if (auto shared = booth_camera_shared(rt))
    shared->request_remote_still(camera::StillRequest{command.shot, camera::Clock::now() + std::chrono::milliseconds(delay)});
  rt.arm_early_heartbeat();
  return d;
}

void SensorMode::drop_shot(Runtime& rt, const std::string& shot) {
  auto& r = record_;
  if (!r.pending_shot || r.pending_shot->shot != shot || r.pending_shot->taken) return;
  take_pending_shot(r.pending_shot, r.shot_outcomes, shot, rt.server_now());
  if (auto shared = booth_camera_shared(rt)) shared->request_remote_still(std::nullopt);
  rt.parts.playback->start_camera_threads(rt);
  sync_booth_camera(rt);
}

void SensorMode::command(Runtime& rt, const std::string& kind, Json& command) {
  BX_ASSERT_ON_LOOP(rt);
  if (!record_.sensor_config) return;
  const SensorModeConfig config = *record_.sensor_config;
  const std::string& own = config.key.sensor_id;
  if (kind == "booth_cancel") {
    auto cancel = booth_camera::cancel_command(command);
    if (cancel && cancel->sensor_id == own) drop_shot(rt, cancel->shot);
    return;
  }
  if (kind != "booth_shoot") return;
  auto shoot = booth_camera::shot_command(command);
  if (!shoot || shoot->sensor_id != own) {
    log::warn(camera_booth_log, "booth: a booth_shoot command this device cannot read");
    return;
  }
  ShotDecision d = take_shot(rt, config,
                             ShotCommand{shoot->shot, shoot->token, shoot->target, shoot->shoot_at, shoot->expires_at, true});
  if (auto reason = cloud_refusal(d)) report_refused_shot(rt, shoot->shot, shoot->token, *reason);
}

// ---------------------------------------------------------------- the link's news

void SensorMode::link_event(Runtime& rt, SensingLink& e) {
  BX_ASSERT_ON_LOOP(rt);
  auto& r = record_;
  if (e.what == "engaged") {
    for (std::size_t i = 0; i < r.sensed_targets.size(); ++i) {
      if (r.sensed_targets[i].target.stage_id != e.stage_id) continue;
      r.sensed_targets[i].engaged = e.flag;
      r.sensed_targets[i].fact_state.reset();  // the next fact always goes out
      engagement_level(rt, i);
      break;
    }
  } else if (e.what == "keys_stale") {
    rt.parts.sensors->keys_stale(rt);
  } else if (e.what == "connected") {
    if (!e.flag && r.preview_watchers.erase(e.stage_id) > 0) {
      rt.parts.playback->start_camera_threads(rt);
      sync_booth_camera(rt);
    }
  } else if (e.what == "booth") {
    if (!r.sensor_config) return;  // dropped unanswered
    auto message = booth_camera::parse_screen_message(e.booth.is_string() ? e.booth.get<std::string>() : e.booth.dump());
    if (!message) return;
    const SensorModeConfig config = *r.sensor_config;
    const std::int64_t now = rt.server_now();
    using booth_camera::CameraMessage;
    using booth_camera::ScreenMessage;
    if (const auto* p = std::get_if<ScreenMessage::Preview>(&message->v)) {
      if (auto answer = preview_request(r.preview_watchers, config.booth_photos, booth_list(config, e.stage_id),
                                        p->booth, p->on, now))
        send_booth_message(rt, e.stage_id, CameraMessage{CameraMessage::PreviewState{answer->booth, answer->on, answer->reason}});
      rt.parts.playback->start_camera_threads(rt);
      sync_booth_camera(rt);
    } else if (const auto* s = std::get_if<ScreenMessage::Shoot>(&message->v)) {
      ShotDecision d = take_shot(rt, config, ShotCommand{s->shot, s->token, s->booth, s->shoot_at, s->expires_at, false});
      AckAnswer ack = ack_answer(d);
      send_booth_message(rt, e.stage_id, CameraMessage{CameraMessage::Ack{s->shot, ack.status, ack.reason}});
    } else if (const auto* c = std::get_if<ScreenMessage::Cancel>(&message->v)) {
      drop_shot(rt, c->shot);
    }
  }
}

// ---------------------------------------------------------------- the one-second step

void SensorMode::booth_tick(Runtime& rt) {
  auto& r = record_;
  if (!r.sensor_config) return;
  const std::int64_t now = rt.server_now();
  bool changed = false;
  for (const auto& stage : lapse_watchers(r.preview_watchers, now)) {
    using booth_camera::CameraMessage;
    send_booth_message(rt, stage, CameraMessage{CameraMessage::PreviewState{stage, false, std::string("lapsed")}});
    changed = true;
  }
  if (shot_expired(r.pending_shot, now)) {
    auto shot = take_pending_shot(r.pending_shot, r.shot_outcomes, r.pending_shot->shot, now);
    log::warn(camera_booth_log, "booth: no picture came for the shot on " + log_safe(shot->booth));
    report_refused_shot(rt, shot->shot, shot->token, "no_camera");
    if (!shot->via_cloud) {
      using booth_camera::CameraMessage;
      send_booth_message(rt, shot->booth, CameraMessage{CameraMessage::Shot{shot->shot, "failed", std::string("no_camera")}});
    }
    changed = true;
  }
  if (changed) {
    rt.parts.playback->start_camera_threads(rt);
    sync_booth_camera(rt);
  }
}

// ---------------------------------------------------------------- the still, its upload, the previews

void SensorMode::upload_still(Runtime& rt, SensingStill& e) {
  BX_ASSERT_ON_LOOP(rt);
  auto& r = record_;
  if (!r.sensor_config) return;
  const SensorModeConfig config = *r.sensor_config;
  if (!r.pending_shot || r.pending_shot->shot != e.shot || r.pending_shot->taken || !config.booth_photos) return;
  r.pending_shot->taken = true;  // a still is uploaded once per shot
  const PendingShot shot = *r.pending_shot;
  rt.parts.playback->start_camera_threads(rt);
  sync_booth_camera(rt);
  auto stop = std::make_shared<ShotStop>();
  r.shot_stop = std::make_pair(shot.shot, stop);
  UploadJob job{rt.api, config.key.sensor_id, shot.shot, shot.token, e.jpeg, stop, upload_policy};
  rt.spawn(Pool::requests, [job = std::move(job), events = rt.events] {
    auto error = upload_booth_photo(job);
    events.send(BoothPhotoUploaded{job.shot, std::move(error)});
  });
}

void SensorMode::photo_uploaded(Runtime& rt, BoothPhotoUploaded& e) {
  BX_ASSERT_ON_LOOP(rt);
  auto& r = record_;
  if (r.shot_stop && r.shot_stop->first == e.shot) r.shot_stop.reset();
  auto shot = take_pending_shot(r.pending_shot, r.shot_outcomes, e.shot, rt.server_now());
  if (!shot) return;  // cancelled, expired or replaced meanwhile
  if (!e.error)
    log::info(camera_booth_log, "booth: the photo for " + log_safe(shot->booth) + " went up");
  else
    log::warn(camera_booth_log,
              "booth: the photo for " + log_safe(shot->booth) + " did not go up (" + log_safe(*e.error) + ")");
  if (!shot->via_cloud) {
    using booth_camera::CameraMessage;
    send_booth_message(rt, shot->booth,
                       CameraMessage{CameraMessage::Shot{e.shot, e.error ? "failed" : "uploaded", e.error}});
  }
  rt.parts.playback->start_camera_threads(rt);
  sync_booth_camera(rt);
  rt.arm_early_heartbeat();
}

void SensorMode::relay_preview(Runtime&, SensingPreview& e) {
  auto& r = record_;
  if (!r.sensor_config || !r.sensor_config->booth_photos || !e.item) return;
  // The camera's preview item carries its JPEG as JSON binary.
  if (!e.item->is_binary()) return;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(e.item->get_binary().begin(), e.item->get_binary().end());
  for (const auto& [stage, at] : r.preview_watchers) {
    auto it = r.target_links.find(stage);
    if (it == r.target_links.end() || !it->second.booth_up()) continue;
    (void)it->second.send(input_link::item::BoothPreview{bytes});
  }
}

}  // namespace bx_player::runtime::sensor_mode
