// Applying the sensing configuration: the digest of this computer's sensor
// key decides whether anything is rebuilt; a changed key resets every target,
// its hand slot and its link, the grants and the calibration.

#include <algorithm>

#include "bx_player/log.hpp"
#include "bx_player/runtime/runtime.hpp"
#include "bx_player/runtime/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensing/slots.hpp"
#include "bx_player/sensor_http/listener.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::string_view apply_log = "bx_player::runtime::sensor_mode";

// Whether a pending shot survives the new configuration.
bool shot_survives(const PendingShot& shot, const std::optional<SensorModeConfig>& next) {
  if (!next || !next->booth_photos) return false;
  for (const auto& t : next->targets) {
    if (t.stage_id != shot.booth) continue;
    return std::find(t.booths.begin(), t.booths.end(), shot.booth) != t.booths.end();
  }
  return false;
}

}  // namespace

std::string configuration_digest(const std::optional<SensorModeConfig>& config) {
  return config ? key_digest(config->key) : std::string();
}

void SensorMode::apply(Runtime& rt) {
  std::optional<SensorModeConfig> next;
  if (auto keys = rt.parts.sensors->sensor_keys(rt)) {
    std::lock_guard guard(keys->lock);
    next = config_from_keys(keys->state.keys ? &*keys->state.keys : nullptr);
  }
  std::string digest = configuration_digest(next);
  if (digest != record_.sensor_key_digest) {
    record_.sensor_key_digest = std::move(digest);
    reset(rt, std::move(next));
  }
  admission_refresh(rt);
}

void SensorMode::reset(Runtime& rt, std::optional<SensorModeConfig> next) {
  auto& r = record_;
  // 1. the preview followers
  r.preview_watchers.clear();
  // 2. the pending shot
  if (r.pending_shot && !shot_survives(*r.pending_shot, next)) {
    PendingShot dropped = std::move(*r.pending_shot);
    r.pending_shot.reset();
    log::info(apply_log, "booth: the capture of a shot was dropped (this device may not take it any more)");
    const std::string reason = next && next->booth_photos ? "not_target" : "photos_off";
    if (auto stop = std::move(r.shot_stop); stop && stop->first == dropped.shot && stop->second)
      stop->second->stop(reason);
    r.shot_stop.reset();
    if (r.sensor_config) {
      // The shot status of a failed shot, told with the ending configuration's sensor id.
      Json status{{"sensor_id", r.sensor_config->key.sensor_id},
                  {"shot", dropped.shot},
                  {"token", dropped.token},
                  {"status", "failed"},
                  {"reason", reason}};
      rt.spawn(Pool::requests, [api = rt.api, status = std::move(status)] {
        auto done = api.booth_camera_done(status);
        if (!done) log::warn(apply_log, "booth: the report of a dropped shot failed: " + done.error().text());
      });
    }
  }
  // 3. the old targets' hands
  for (std::size_t i = 0; i < r.sensed_targets.size(); ++i)
    (void)core_wasm::call_op("hand.forget", Json{{"slot", first_hand_slot + i}});
  // 4. the old targets' links
  stop_links(rt);
  r.sensed_targets.clear();
  if (!next) {
    // 5. sensor mode ends
    set_grants(*r.sensor_shared, {}, 0);
    ++r.sensor_generation;
    stop_hello_listener(rt);
    sensing::set_calibration(std::nullopt);
    sensing::reset_preview();
  } else {
    // 6. a new configuration
    log::info(apply_log, "sensor mode: " + std::to_string(next->targets.size()) + " target(s), " +
                             camera_source_json(*next).dump());
    start_hello_listener(rt, *next);
    set_grants(*r.sensor_shared, {}, rt.system_now());
    set_realtime(*r.sensor_shared, rt.parts.wall->realtime_handle(rt));
    const std::int64_t now = rt.system_now();
    for (const auto& target : next->targets) r.sensed_targets.push_back(sensed_target(target, now));
    start_links(rt, *next);
  }
  // 7.
  const bool on = next.has_value();
  r.sensor_config = std::move(next);
  // 8.
  if (on) request_grants(rt, 0);
  // 9. the camera's consumers see the new configuration
  rt.parts.playback->start_camera_threads(rt);
  // 10.
  rt.arm_early_heartbeat();
}

// The venue network's hello listener of sensing computers is not part of this
// build: the links find their screens through the addresses of the keys.
void SensorMode::start_hello_listener(Runtime&, const SensorModeConfig&) {}
void SensorMode::stop_hello_listener(Runtime&) {}

void SensorMode::start_links(Runtime&, const SensorModeConfig&) {}
void SensorMode::stop_links(Runtime&) {}

void SensorMode::admission_refresh(Runtime&) {}

void SensorMode::stage_realtime(Runtime& rt) {
  set_realtime(*record_.sensor_shared, rt.parts.wall->realtime_handle(rt));
  if (record_.sensor_config) request_grants(rt, 0);
}

}  // namespace bx_player::runtime::sensor_mode
