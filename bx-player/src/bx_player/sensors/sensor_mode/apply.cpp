// Applying the sensing configuration: the digest of this computer's sensor
// key decides whether anything is rebuilt; a changed key resets every target,
// its hand slot and its link, the grants and the calibration.

#include <algorithm>
#include <atomic>

#include "bx_player/base/log.hpp"
#include "bx_player/sensors/remote_input/intake.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/booth_link.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::string_view apply_log = "bx_player::runtime::sensor_mode";
// The venue network port on which the screens announce their input endpoints.
constexpr std::uint16_t sensing_hello_port = 47770;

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
  BX_ASSERT_ON_LOOP(rt);
  std::optional<SensorModeConfig> next;
  if (auto keys = rt.parts.sensors->sensor_keys(rt)) {
    std::lock_guard guard(keys->lock);
    next = config_from_keys(keys->state.keys ? &*keys->state.keys : nullptr);
  }
  // The same key as the applied one writes the same bytes: its digest is not made again
  // (this runs after every endpoint refresh and sync change).
  if (next && record_.sensor_config && !record_.sensor_key_digest.empty() && next->key == record_.sensor_config->key) {
    admission_refresh(rt);
    return;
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
        if (!done) log::warn(apply_log, "booth: the report of a dropped shot failed: " + log_safe(done.error().text()));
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
                             log_safe(camera_source_json(*next).dump()));
    start_hello_listener(rt, *next);
    set_grants(*r.sensor_shared, {}, rt.system_now());
    set_realtime(*r.sensor_shared, rt.parts.wall->realtime_handle(rt));
    const std::int64_t now = rt.system_now();
    for (const auto& target : next->targets) r.sensed_targets.push_back(sensed_target(target, now));
    start_links(rt, *next);
  }
  // 7. the configuration in force
  const bool on = next.has_value();
  r.sensor_config = std::move(next);
  // 8. grants asked for at once under a configuration
  if (on) request_grants(rt, 0);
  // 9. the camera's consumers see the new configuration
  rt.parts.playback->start_camera_threads(rt);
  // 10. the service hears of the change soon
  rt.arm_early_heartbeat();
}

void SensorMode::start_hello_listener(Runtime& rt, const SensorModeConfig& config) {
  auto& r = record_;
  if (!r.hello_listener && rt.config.lan_enabled) {
    // The links read the addresses of the screens heard; an entry without an
    // input address (a screen known only by the service's list) is not one.
    r.hello_listener = lan::start_hello_listener(
        sensing_hello_port, [api = rt.api] { return api.clock_offset(); },
        [table = r.lan_peers](const std::string& device, const input_stream::LanPeer& peer) {
          std::lock_guard guard(table->lock);
          if (peer.url) table->peers.insert_or_assign(device, sensing::SeenPeer{peer.url, peer.seen_ms});
          else table->peers.erase(device);
        });
  }
  if (r.hello_listener) {
    std::vector<input_stream::HelloTarget> targets;
    for (const auto& target : config.targets) {
      input_stream::HelloTarget looked_for;
      for (const auto& receiver : target.receivers)
        looked_for.receivers.push_back(input_stream::Receiver{receiver.device_id, receiver.kid, receiver.secret,
                                                              receiver.stage_id, receiver.urls});
      if (target.group)
        looked_for.group = input_stream::GroupKey{target.group->id, target.group->kid, target.group->secret};
      targets.push_back(std::move(looked_for));
    }
    lan::reset_peers(*r.hello_listener, std::move(targets));
  }
  // After the listener forgot its hellos: the screens of the old targets go.
  std::lock_guard guard(r.lan_peers->lock);
  r.lan_peers->peers.clear();
}

void SensorMode::stop_hello_listener(Runtime&) {
  auto& r = record_;
  r.hello_listener.reset();
  std::lock_guard guard(r.lan_peers->lock);
  r.lan_peers->peers.clear();
}

void SensorMode::start_links(Runtime& rt, const SensorModeConfig& config) {
  auto& r = record_;
  // One budget for the frames of every link of this configuration.
  auto budget = input_link::make_send_budget(rt.system_now());
  auto offset = std::make_shared<std::atomic<std::int64_t>>(rt.api.clock_offset());
  auto poster = std::make_shared<input_link::FramePoster>(
      [api = rt.api, spawner = rt.spawner](Json body, std::function<void(api::ApiResult<Json>)> done) {
        spawner->spawn(Pool::requests, [api, body = std::move(body), done = std::move(done)]() mutable {
          done(post_input_frames(api, std::move(body)));
        });
      });
  for (const auto& target : config.targets) {
    input_link::LinkConfig link;
    link.sensor_id = config.key.sensor_id;
    link.target = target.stage_id;
    for (const auto& receiver : target.receivers)
      link.receivers.push_back(
          input_stream::Receiver{receiver.device_id, receiver.kid, receiver.secret, receiver.stage_id, receiver.urls});
    link.lan = r.lan_peers;
    link.clock_offset = offset;
    link.on_event = [events = rt.events, stage_id = target.stage_id](input_link::LinkEvent event) {
      SensingLink news;
      news.stage_id = stage_id;
      if (auto* session = std::get_if<input_link::event::Session>(&event)) {
        news.what = "engaged";
        news.flag = session->open;
      } else if (std::holds_alternative<input_link::event::UnknownKey>(event)) {
        news.what = "keys_stale";
      } else if (auto* shot = std::get_if<input_link::event::Shot>(&event)) {
        news.what = "booth";
        news.booth = shot->command;
      } else if (auto* channel = std::get_if<input_link::event::BoothChannel>(&event)) {
        news.what = "connected";
        news.flag = channel->up;
      }
      events.send(std::move(news));
    };
    link.booth = config.booth_photos;
    // The screen's booth requests for this target reach the main loop as booth news of the link.
    link.booth_hooks = booth_link_hooks(target.stage_id, [events = rt.events, stage_id = target.stage_id](
                                                             std::string_view body) {
      events.send(SensingLink{"booth", stage_id, false, Json(std::string(body))});
    });
    link.send_budget = budget;
    link.frame_poster = poster;
    link.direct_publisher = std::make_shared<input_link::DirectPublisher>(
        [shared = r.sensor_shared, stage_id = target.stage_id](const std::string& frame) {
          return relay_frame(*shared, stage_id, frame);
        });
    // A later target of the same stage replaces (and so ends) the earlier link.
    r.target_links.erase(target.stage_id);
    r.target_links.emplace(target.stage_id, input_link::open_link(std::move(link)));
  }
}

void SensorMode::stop_links(Runtime&) {
  // Every link is told first, so that they end side by side.
  for (auto& [stage, link] : record_.target_links) link.close();
  record_.target_links.clear();
}

void SensorMode::admission_refresh(Runtime& rt) {
  auto& r = record_;
  std::vector<remote_input::InputSensor> inputs;
  std::string device;
  if (auto keys = rt.parts.sensors->sensor_keys(rt)) {
    std::lock_guard guard(keys->lock);
    inputs = remote_input::input_sensors(keys->state.keys);
    if (keys->state.keys) device = keys->state.keys->device_id;
  }
  // Capabilities and input MAC pairs.
  std::vector<std::string> caps;
  if (rt.follower_http_port) caps.push_back("http:" + std::to_string(*rt.follower_http_port));
  if (auto port = rt.parts.sensors->endpoint_port(rt); port && !inputs.empty())
    caps.push_back("input:" + std::to_string(*port));
  const auto group = rt.parts.wall->sensor_group(rt);
  const bool in_group = group && !group->empty();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& input : inputs) {
    if (in_group && input.key.group) pairs.emplace_back(input.key.group->kid, input.key.group->secret);
    else pairs.emplace_back(input.key.kid, input.key.secret);
  }
  rt.parts.wall->input_admission(rt, pairs, std::move(caps));
  rt.parts.wall->leader_position(rt);
  // The leader for the endpoint.
  auto [role, leader] = rt.parts.wall->wall_role(rt);
  if (!in_group) {
    rt.parts.sensors->set_input_view(rt, false, false, std::nullopt);
  } else {
    const bool leads = role == "leader";
    std::optional<std::string> address;
    if (leader && *leader != rt.config.device_id) address = rt.parts.wall->lan_peer_address(rt, *leader);
    if (!leads) rt.parts.sensors->close_all_streams(rt, 4409);
    rt.parts.sensors->set_input_view(rt, true, leads, std::move(address));
  }
  // Remote pointers end when the leader changes.
  std::optional<std::string> tracked = in_group ? leader : std::nullopt;
  if (tracked != r.admitted_leader) {
    r.admitted_leader = tracked;
    rt.parts.remote_input->cancel_pointers(rt);
  }
  // The admission summary.
  std::string summary;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) summary += ",";
    summary += inputs[i].key.sensor_id + "." + inputs[i].key.kid;
  }
  summary += "|" + device + "|" + (in_group ? *group : std::string()) + "|" + role;
  if (summary != r.admission_key) {
    r.admission_key = std::move(summary);
    std::map<std::string, std::string> kids;
    std::map<std::string, std::vector<std::string>> targets;
    for (const auto& input : inputs) {
      kids.emplace(input.key.sensor_id, input.key.kid);
      targets.emplace(input.key.sensor_id, input.targets);
    }
    rt.parts.sensors->close_streams_without_key(rt, 4401, kids);
    rt.parts.sensors->close_streams_off_target(rt, 4403, targets);
    rt.arm_early_heartbeat();
    rt.parts.playback->apply_stage_presence(rt);
  }
  rt.parts.remote_input->refresh_tokens(rt);
}

void SensorMode::stage_realtime(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  set_realtime(*record_.sensor_shared, rt.parts.wall->realtime_handle(rt));
  if (record_.sensor_config) request_grants(rt, 0);
}

}  // namespace bx_player::runtime::sensor_mode
