// Sensor mode's feeds on the main loop: the camera's hand frames and face
// reports become each sensed target's hand events, measures, presence step
// and presence facts.

#include <algorithm>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/facts.hpp"
#include "bx_player/sensors/sensor_mode/hand_feed.hpp"
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_mode/target_presence.hpp"
#include "bx_player/settings/settings.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::string_view feeds_log_target = "bx_player::runtime::sensor_mode";

// Offers a frame command to the target's link without waiting; a full or
// closed channel (or no link) drops it.
void feeds_offer(SensorModeRecord& r, const std::string& stage_id, std::string frame) {
  // The message number was raised before the frame got here, so a dropped frame leaves a gap in
  // the target's sequence. Ignoring the send result keeps a full channel from holding up the main
  // loop.
  auto it = r.target_links.find(stage_id);
  if (it != r.target_links.end()) (void)it->second.send(input_link::item::Frame{std::move(frame)});
}

}  // namespace

// The key text stands for the configuration in force; none means that sensing is not configured.
std::optional<std::string> SensorMode::sensing_key(Runtime&) {
  if (!record_.sensor_config) return std::nullopt;
  return record_.sensor_config->key.key;
}

// Builds a short-lived view of the sensed targets and runs the plain feed function over it. The
// function works through pointers, so the counters and measure times it raises are those of the
// record itself.
void SensorMode::hand_frames(Runtime& rt, HandFrame& frame) {
  BX_ASSERT_ON_LOOP(rt);
  auto& r = record_;
  if (!r.sensor_config) return;
  std::vector<FeedTarget> targets;
  targets.reserve(r.sensed_targets.size());
  for (std::size_t i = 0; i < r.sensed_targets.size(); ++i) {
    auto& t = r.sensed_targets[i];
    // These pointers reach into sensed_targets, so the list must not grow or shrink until the feed
    // call returns. The position i also picks the target's hand slot, which ties a slot to the
    // order of the list.
    targets.push_back(FeedTarget{i, &t.target, &t.area, t.presence_off, &t.since_ms, &t.measure_at_ms});
  }
  FeedServices services;
  services.send = [&r](const std::string& stage_id, std::string text) { feeds_offer(r, stage_id, std::move(text)); };
  services.record_error = [&rt](const std::string& message) { rt.record_error("hand", message); };
  // The face share is the one load_report kept last, so a measure can carry a face value older
  // than its hand frame.
  sensor_mode::hand_frames(targets, frame, FeedClock{rt.server_now(), rt.system_now(), r.face_share}, services);
}

void SensorMode::load_report(Runtime& rt, Presence& e) {
  BX_ASSERT_ON_LOOP(rt);
  if (!record_.sensor_config) return;
  // The time and face share are stored before the presence step, and later hand frames read the
  // share from the record. A report without a face value clears the earlier share.
  record_.face_seen_at = rt.system_now();
  record_.face_share = e.face;
  step_target_presence(rt, e.face, e.detect_ms);
}

void SensorMode::step_target_presence(Runtime& rt, std::optional<double> face, std::optional<double> detect_ms) {
  auto& r = record_;
  if (!r.sensor_config) return;
  const auto settings = rt.host->settings();
  // Without settings the step runs with the load "normal".
  const std::string load = settings ? settings->effective().camera_load : std::string("normal");
  std::vector<PresenceTarget> targets;
  for (std::size_t i = 0; i < r.sensed_targets.size(); ++i) {
    auto& t = r.sensed_targets[i];
    // The step writes near and presence_off through these pointers. hand_frames later reads
    // presence_off to choose its targets, and engagement_level reads near for the fact.
    targets.push_back(PresenceTarget{i, &t.target, &t.presence_state, &t.near, &t.presence_off});
  }
  PresenceServices services;
  services.record_error = [&rt](const std::string& message) { rt.record_error("presence", message); };
  // The step reports a target by its index, which stays right because the list it was given
  // follows the order of sensed_targets.
  services.engagement_level = [this, &rt](std::size_t index) { engagement_level(rt, index); };
  if (step_presence(targets, rt.server_now(), face, detect_ms, load, services))
    rt.parts.playback->start_camera_threads(rt);
}

void SensorMode::engagement_level(Runtime& rt, std::size_t index) {
  auto& r = record_;
  // The index comes from a callback, so it is checked against the current list before use.
  if (!r.sensor_config || index >= r.sensed_targets.size()) return;
  const SensorKey key = r.sensor_config->key;
  auto& t = r.sensed_targets[index];
  std::optional<FactLink> link;
  if (auto it = r.target_links.find(t.target.stage_id); it != r.target_links.end()) {
    // The lambda holds a bare pointer into target_links. It is used only within the call below,
    // and the map entry must stay until that returns.
    input_link::LinkHandle* handle = &it->second;
    link = FactLink{[handle](std::string frame, std::string id, Json values) {
                      (void)handle->send(input_link::item::Facts{std::move(frame), std::move(id), std::move(values)});
                    },
                    handle->link_state().transport == "lan"};
  }
  // The fact takes its number from since_ms, the counter that hand_frames also advances. The
  // service's time goes into the fact, while the system clock goes into the reading id and the
  // queue time.
  sensor_mode::engagement_level(FactTarget{&t.target, t.near, t.engaged, &t.fact_state, &t.fact_count, &t.since_ms}, key,
                   rt.api.device_id, rt.server_now(), rt.system_now(), r.reading_counter, link,
                   [&rt](local_sensors::OutItem item) { rt.parts.sensors->queue_reading(rt, item); });
}

void SensorMode::calibration_answer(Runtime& rt, CalibrationAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  // The loop does not stop at the first match: every sensed entry with this stage id gets the new
  // area, and the slot of each is cleared.
  for (std::size_t i = 0; i < record_.sensed_targets.size(); ++i) {
    auto& t = record_.sensed_targets[i];
    if (t.target.stage_id != e.target) continue;
    // The area is kept twice: as received in target.area, and as the corners in t.area, by which
    // hand_frames maps the hands. Both must change together.
    t.target.area = e.area;
    t.area = sensing::corners_json(e.area);
    // The hands seen through the old area are stale.
    (void)core_wasm::call_op("hand.forget", Json{{"slot", first_hand_slot + i}});
  }
  // A later apply of the same key keeps the saved area.
  if (record_.sensor_config)
    for (auto& target : record_.sensor_config->targets)
      if (target.stage_id == e.target) target.area = e.area;
  log::info(feeds_log_target, "sensor mode: the active area of " + log_safe(e.target) + " was saved");
  areas(rt);
  // The keys are read again, with the service's copy of the area.
  if (rt.parts.sensors->takes_local_readings(rt)) rt.parts.sensors->fetch_keys_now(rt);
}

}  // namespace bx_player::runtime::sensor_mode
