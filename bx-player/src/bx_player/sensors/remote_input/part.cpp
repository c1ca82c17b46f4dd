/*
 * Connects the remote input task to the runtime. Each entry point builds a short-lived
 * `RuntimeRemoteHost` and hands the event to `task_`, which calls back through that host for keys,
 * clocks, playback and the wall. Work on other threads returns as `CloudInput` or
 * `InputTokenAnswer` events, so the task's decisions stay on the main loop. `supervise` drives the
 * timed work: tokens, silent pointers, the idle hand and the hellos.
 */
#include "bx_player/sensors/remote_input/part.hpp"

#include <set>

#include "bx_player/api/urls.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "bx_player/link/status.hpp"

namespace bx_player::runtime::remote_input {

namespace {

// Checks each level of the manifest, so one that is missing or has another shape gives no stage
// instead of an exception.
std::optional<std::string> part_stage_id(Runtime& rt) {
  const Json* m = rt.stage.manifest.get();
  if (!m || !m->is_object()) return std::nullopt;
  auto s = m->find("stage");
  if (s == m->end() || !s->is_object()) return std::nullopt;
  auto id = s->find("_id");
  if (id == s->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string part_token_path(const std::string& device) {
  return "/api/player/input-token?device_id=" + api::percent_encode(device);
}

// The runtime as the remote input task sees it, for one call on the main loop.
class RuntimeRemoteHost : public RemoteHost {
 public:
  // Holds references only, so it must not outlive the call that built it. Callbacks that run later
  // capture copies of the event sender or the api instead of this object.
  RuntimeRemoteHost(Runtime& rt, const PresenceFacts& presence) : rt_(rt), presence_(presence) {}

  const Json* manifest() override { return rt_.stage.manifest.get(); }
  std::vector<zones::Zone> zone_rects() override { return rt_.parts.show->zone_rects(rt_); }
  void on_event(const Json& event, std::string_view source) override {
    rt_.parts.playback->visitor_event(rt_, event, source, rt_.server_now());
  }
  void apply_presence_facts(const Json& state, const Json& count) override {
    // Presence facts are sensor mode's: it keeps the presence variable.
    if (presence_) presence_(rt_, state, count);
  }
  std::optional<std::string> wall_group() override { return rt_.parts.wall->sensor_group(rt_); }
  std::string wall_role() override { return rt_.parts.wall->wall_role(rt_).first; }
  std::optional<local_sensors::GroupKey> sensor_group_key(std::string_view sensor_id) override {
    for (const auto& s : snapshot())
      if (s.key.sensor_id == sensor_id) return s.key.group;
    return std::nullopt;
  }
  std::int64_t service_time() override { return rt_.server_now(); }
  // A system clock before the epoch is reported as 0, so the task does not see negative times.
  std::int64_t now_unix_ms() override { return std::max<std::int64_t>(rt_.system_now(), 0); }
  std::string device_id() override { return rt_.config.device_id; }
  bool send_on_lan(const Json& signed_frame) override {
    // Any value from the wall counts as sent; its content is not used.
    return rt_.parts.wall->relay_on_lan(rt_, signed_frame).has_value();
  }
  void repeat_relay_frame(Json signed_frame) override {
    // The repeat goes through the loop's timer as a `LanSyncMessage`, so the caller does not wait
    // for the delay.
    rt_.after(rt_.parts.remote_input->relay_repeat_ms(rt_), LanSyncMessage{std::move(signed_frame)});
  }

  std::vector<InputSensor> snapshot() override {
    auto admission = rt_.parts.sensors->sensor_keys(rt_);
    if (!admission) return {};
    // The list is copied out under the lock and the callers work on the copy. Without an admission
    // the list is empty, which the task treats as having no input sensors.
    std::lock_guard g(admission->lock);
    return input_sensors(admission->state.keys);
  }
  bool has_realtime() override { return rt_.parts.wall->realtime_handle(rt_) != nullptr; }
  std::uint64_t subscribe(const std::string& channel, std::function<std::optional<std::string>()> tokens,
                          const std::string& target) override {
    auto handle = rt_.parts.wall->realtime_handle(rt_);
    // Without a realtime handle the id is 0; the task tests `has_realtime` before it subscribes.
    if (!handle) return 0;
    // The callback captures the event sender and the target by value. It only posts the message,
    // and the signature check happens later on the loop.
    return handle->subscribe(channel, realtime::TokenProvider(std::move(tokens)),
                             [events = rt_.events, target](const Json& data) {
                               events.send(CloudInput{RemoteInputRuntime::cloud_message(target, data)});
                             });
  }
  void unsubscribe(std::uint64_t id) override {
    // The handle is looked up anew, so after it has gone there is nothing to unsubscribe from.
    if (auto handle = rt_.parts.wall->realtime_handle(rt_)) handle->unsubscribe(id);
  }
  void start_token_request() override {
    // The blocking GET runs in the request pool with its own copy of the api. Success and failure
    // both come back as `InputTokenAnswer`.
    rt_.spawn(Pool::requests, [api = rt_.api, events = rt_.events] {
      events.send(InputTokenAnswer{api.get(part_token_path(api.device_id))});
    });
  }
  bool warn_gate(std::string_view key) override {
    auto admission = rt_.parts.sensors->sensor_keys(rt_);
    // Without the shared refusal state there is nothing to limit by, so the warning is let
    // through.
    if (!admission) return true;
    std::lock_guard g(admission->lock);
    return local_sensors::should_log_refusal(admission->state, key, static_cast<std::int64_t>(uptime_ms()));
  }
  void arm_status_report() override {
    // A report already due is not moved, so a burst of changes cannot keep putting it off: armed
    // at 10000 it is due at 12000, and arming again at 11000 leaves it there.
    if (!rt_.report_due_at) rt_.report_due_at = std::max<std::int64_t>(rt_.system_now(), 0) + 2000;
  }
  void send_session(const std::string& target) override {
    rt_.parts.sensors->tell_streams(rt_, target, rt_.parts.playback->interactive(rt_));
  }
  std::function<api::ApiResult<Json>()> token_fetcher() override {
    return [api = rt_.api] { return api.authorized_request("GET", part_token_path(api.device_id), std::nullopt,
                                                           std::nullopt, true); };
  }
  std::function<void(api::ApiResult<Json>)> token_poster() override {
    // Uses the same event as `start_token_request`, so an answer fetched on the realtime thread
    // also ends in `token_answer`.
    return [events = rt_.events](api::ApiResult<Json> a) { events.send(InputTokenAnswer{std::move(a)}); };
  }

 private:
  Runtime& rt_;
  const PresenceFacts& presence_;
};

}  // namespace

RemoteInputRuntime::RemoteInputRuntime() {
  // A sensing device's presence facts are the screen's hand state.
  presence_facts = sensor_mode::presence_facts;
}

// The wrapper that `cloud_intake` below takes apart; the two member names must stay the same in
// both.
Json RemoteInputRuntime::cloud_message(const std::string& target, const Json& data) {
  return Json{{"target", target}, {"data", data}};
}

// Tells whether a sensor that provides `what` for the current stage is live now, by an open local
// stream or a cloud arrival at most 15 s old. Frames relayed by the wall are not looked at.
bool RemoteInputRuntime::offers(Runtime& rt, std::string_view what) {
  auto stage = part_stage_id(rt);
  if (!stage) return false;
  RuntimeRemoteHost host(rt, presence_facts);
  const std::int64_t now = rt.server_now();
  for (const auto& s : host.snapshot()) {
    bool senses = false;
    // `input` is set here, because `input_sensors` lets no sensor through without it.
    for (const auto& t : s.key.input->targets)
      if (t.stage_id == *stage && std::find(t.senses.begin(), t.senses.end(), what) != t.senses.end()) senses = true;
    if (!senses) continue;
    SensorTarget pair{s.key.sensor_id, *stage};
    if (task_.input_streams().contains(pair)) return true;
    auto p = task_.grants().pairs.find(pair);
    if (p != task_.grants().pairs.end() && p->second.arrived_at && now - *p->second.arrived_at <= 15000) return true;
  }
  return false;
}

void RemoteInputRuntime::stream_intake(Runtime& rt, StreamInputEvent& e) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, sensor_http::StreamOpened>) {
          task_.stream_opened(host, in.sensor_id, in.target, in.id);
        } else if constexpr (std::is_same_v<T, sensor_http::StreamClosed>) {
          task_.stream_closed(host, in.sensor_id, in.target, in.id);
        } else {
          // The remaining alternative is a frame. A negative lag, as from clocks that disagree, is
          // stored as 0.
          task_.stream_frame(host, in.sensor_id, in.target, in.id, in.frame, std::max<std::int64_t>(in.lag_ms, 0));
        }
      },
      *e.input);
}

void RemoteInputRuntime::cloud_intake(Runtime& rt, CloudInput& e) {
  if (!e.input.is_object()) return;
  auto target = e.input.find("target");
  auto data = e.input.find("data");
  // Only the wrapper is checked here. `data` may be any JSON value and is judged by the task's
  // `cloud_intake`.
  if (target == e.input.end() || !target->is_string() || data == e.input.end()) return;
  RuntimeRemoteHost host(rt, presence_facts);
  task_.cloud_intake(host, target->get<std::string>(), *data);
}

void RemoteInputRuntime::route_frame(Runtime& rt, Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  task_.route_frame(host, message);
}

void RemoteInputRuntime::token_answer(Runtime& rt, InputTokenAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  task_.token_answer(host, e.result);
}

void RemoteInputRuntime::refresh_tokens(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  task_.refresh_tokens(host);
}

void RemoteInputRuntime::cancel_pointers(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  task_.cancel_held_pointers(host);
}

void RemoteInputRuntime::supervise(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  // Comes before the task's `supervise`: a changed sensor set asks for tokens here and clears the
  // retry, so the next call does not ask a second time.
  task_.refresh_tokens(host);
  task_.supervise(host);
  // A hand state left by input that stopped coming ends.
  sensor_mode::idle_hand(rt, task_.active(host));
  // Runs on each pass even when hellos are not wanted, since that is how an open transport gets
  // closed.
  hello_upkeep(rt);
}

void RemoteInputRuntime::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, presence_facts);
  const std::vector<InputSensor> sensors = host.snapshot();
  // With no input sensors the status part stays unset.
  if (sensors.empty()) return;
  status::RemoteInputStatus r;
  // The stream and cloud figures describe the first sensor of the keys document; the latest frame
  // and path are the task's own, whichever sensor they came from.
  r.sensor_id = sensors.front().key.sensor_id;
  for (const auto& [pair, slot] : task_.input_streams())
    if (pair.first == r.sensor_id) {
      r.local_stream_lag = Json(slot.latency_ms);
      break;
    }
  r.latest_frame_at = task_.last_remote_frame_at();
  if (r.latest_frame_at) r.latest_frame_lag = task_.input_latency_ms();
  if (!task_.input_path().empty()) r.latest_path = task_.input_path();
  // The sensor's cloud channel heard from last, over all its targets.
  for (const auto& [pair, cloud] : task_.grants().pairs) {
    if (pair.first != r.sensor_id || !cloud.arrived_at) continue;
    // Keeps the latest arrival: channels heard at 500, 900 and 700 leave 900, and on a tie the
    // earlier entry stays.
    if (r.cloud_frame_at && *cloud.arrived_at <= *r.cloud_frame_at) continue;
    r.cloud_frame_at = cloud.arrived_at;
    // Replaced together with the time, even by nothing, so the lag never belongs to a different
    // channel than the time beside it.
    r.cloud_lag = cloud.late_ms ? std::optional<Json>(*cloud.late_ms) : std::nullopt;
  }
  s.remote_input = std::move(r);
}

void RemoteInputRuntime::hello_upkeep(Runtime& rt) {
  RuntimeRemoteHost host(rt, presence_facts);
  const std::optional<std::uint16_t> port = rt.parts.sensors->endpoint_port(rt);
  auto group = host.wall_group();
  std::vector<input_stream::InputKey> keys;
  // Without an endpoint port the key list stays empty, as there would be no port to announce.
  if (port)
    for (const auto& s : host.snapshot()) keys.push_back({s.key.kid, s.key.secret});
  // Joining a wall group, losing the port or losing the last key makes this false, and `step` then
  // closes the transport.
  const bool wanted = rt.config.lan_enabled && (!group || group->empty()) && port && !keys.empty();
  // The 0 for a missing port is never sent, since `wanted` is false in that case.
  hellos_.step(wanted, host.now_unix_ms(), rt.server_now(), rt.config.device_id, port.value_or(0),
               keys, [&rt]() -> std::unique_ptr<sync::Transport> {
                 // Called within `step`, and only when no transport is open, so capturing `rt` by
                 // reference is enough. The handler is empty: whatever arrives on this transport
                 // is ignored.
                 return std::make_unique<lan::Lan>("", rt.config.device_id, hello_udp_port,
                                                   [](Json, std::string) {});
               });
}

}  // namespace bx_player::runtime::remote_input
