#include "bx_player/sensors/remote_input/part.hpp"

#include <set>

#include "bx_player/api/urls.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/link/status.hpp"

namespace bx_player::runtime::remote_input {

namespace {

SensorReadings* part_sensors(Runtime& rt) { return dynamic_cast<SensorReadings*>(rt.parts.sensors.get()); }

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
  RuntimeRemoteHost(Runtime& rt, StageInput* input, const PresenceFacts& presence)
      : rt_(rt), input_(input), presence_(presence) {}

  const Json* manifest() override { return rt_.stage.manifest.get(); }
  std::vector<zones::Zone> zone_rects() override {
    auto* show = dynamic_cast<run_show::ShowRunner*>(rt_.parts.show.get());
    auto* deck = show ? dynamic_cast<zone_deck::ZoneDeck*>(show->neighbours.get()) : nullptr;
    return deck ? zone_list(*deck) : std::vector<zones::Zone>{};
  }
  void on_event(const Json& event, std::string_view source) override {
    if (!input_) return;
    interaction::Effects effects;
    interaction::on_event(input_->state.interaction, event, source, static_cast<double>(rt_.server_now()),
                          input_->renderer_flags(rt_), effects);
    input_->route_interaction(rt_, std::move(effects));
  }
  void apply_presence_facts(const Json& state, const Json& count) override {
    // Presence facts are sensor mode's: it keeps the presence variable.
    if (presence_) presence_(rt_, state, count);
  }
  std::optional<std::string> wall_group() override { return rt_.parts.wall->sensor_group(rt_); }
  std::string wall_role() override {
    auto* wall = dynamic_cast<WallSync*>(rt_.parts.wall.get());
    if (wall && wall->sync() && wall->sync()->state()) return wall->sync()->state()->role;
    return "solo";
  }
  std::optional<local_sensors::GroupKey> sensor_group_key(std::string_view sensor_id) override {
    for (const auto& s : snapshot())
      if (s.key.sensor_id == sensor_id) return s.key.group;
    return std::nullopt;
  }
  std::int64_t service_time() override { return rt_.server_now(); }
  std::int64_t now_unix_ms() override { return std::max<std::int64_t>(rt_.system_now(), 0); }
  std::string device_id() override { return rt_.config.device_id; }
  bool send_on_lan(const Json& signed_frame) override {
    return rt_.parts.wall->relay_on_lan(rt_, signed_frame).has_value();
  }
  void repeat_relay_frame(Json signed_frame) override {
    auto* part = dynamic_cast<RemoteInputRuntime*>(rt_.parts.remote_input.get());
    rt_.after(part ? part->relay_repeat_ms : 30, LanSyncMessage{std::move(signed_frame)});
  }

  std::vector<InputSensor> snapshot() override {
    auto* sensors = part_sensors(rt_);
    if (!sensors || !sensors->admission()) return {};
    std::lock_guard g(sensors->admission()->lock);
    return input_sensors(sensors->admission()->state.keys);
  }
  bool has_realtime() override { return rt_.parts.wall->realtime_handle(rt_) != nullptr; }
  std::uint64_t subscribe(const std::string& channel, std::function<std::optional<std::string>()> tokens,
                          const std::string& target) override {
    auto handle = rt_.parts.wall->realtime_handle(rt_);
    if (!handle) return 0;
    return handle->subscribe(channel, realtime::TokenProvider(std::move(tokens)),
                             [events = rt_.events, target](const Json& data) {
                               events.send(CloudInput{RemoteInputRuntime::cloud_message(target, data)});
                             });
  }
  void unsubscribe(std::uint64_t id) override {
    if (auto handle = rt_.parts.wall->realtime_handle(rt_)) handle->unsubscribe(id);
  }
  void start_token_request() override {
    rt_.spawn(Pool::requests, [api = rt_.api, events = rt_.events] {
      events.send(InputTokenAnswer{api.get(part_token_path(api.device_id))});
    });
  }
  bool warn_gate(std::string_view key) override {
    auto* sensors = part_sensors(rt_);
    if (!sensors || !sensors->admission()) return true;
    std::lock_guard g(sensors->admission()->lock);
    return local_sensors::should_log_refusal(sensors->admission()->state, key,
                                             static_cast<std::int64_t>(uptime_ms()));
  }
  void arm_status_report() override {
    if (!rt_.report_due_at) rt_.report_due_at = std::max<std::int64_t>(rt_.system_now(), 0) + 2000;
  }
  void send_session(const std::string& target) override {
    auto* sensors = part_sensors(rt_);
    if (!sensors || !input_) return;
    sensor_http::send_to_stream(sensors->endpoint(), target, input_->state.interaction.state == "interactive");
  }
  std::function<api::ApiResult<Json>()> token_fetcher() override {
    return [api = rt_.api] { return api.authorized_request("GET", part_token_path(api.device_id), std::nullopt,
                                                           std::nullopt, true); };
  }
  std::function<void(api::ApiResult<Json>)> token_poster() override {
    return [events = rt_.events](api::ApiResult<Json> a) { events.send(InputTokenAnswer{std::move(a)}); };
  }

 private:
  Runtime& rt_;
  StageInput* input_;
  const PresenceFacts& presence_;
};

}  // namespace

RemoteInputRuntime::RemoteInputRuntime(std::shared_ptr<StageInput> input) : input_(std::move(input)) {
  // A sensing device's presence facts are the screen's hand state.
  presence_facts = sensor_mode::presence_facts;
}

Json RemoteInputRuntime::cloud_message(const std::string& target, const Json& data) {
  return Json{{"target", target}, {"data", data}};
}

void RemoteInputRuntime::plug(StageInput& input) {
  input.hooks.remote_offers = [this](Runtime& rt, std::string_view what) { return remote_offers(rt, what); };
  // Every open input stream of the local sensor endpoint hears when the visitor starts or stops interacting.
  input.hooks.notify_streams = [](Runtime& rt, bool interactive) {
    auto* sensors = part_sensors(rt);
    if (!sensors) return;
    std::set<std::string> targets;
    for (const auto& stream : sensor_http::list_streams(sensors->endpoint())) targets.insert(stream.target);
    for (const auto& target : targets) sensor_http::send_to_stream(sensors->endpoint(), target, interactive);
  };
}

bool RemoteInputRuntime::remote_offers(Runtime& rt, std::string_view what) {
  auto stage = part_stage_id(rt);
  if (!stage) return false;
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  const std::int64_t now = rt.server_now();
  for (const auto& s : host.snapshot()) {
    bool senses = false;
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
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, sensor_http::StreamOpened>) {
          task_.stream_opened(host, in.sensor_id, in.target, in.id);
        } else if constexpr (std::is_same_v<T, sensor_http::StreamClosed>) {
          task_.stream_closed(host, in.sensor_id, in.target, in.id);
        } else {
          task_.stream_frame(host, in.sensor_id, in.target, in.id, in.frame, std::max<std::int64_t>(in.lag_ms, 0));
        }
      },
      *e.input);
}

void RemoteInputRuntime::cloud_intake(Runtime& rt, CloudInput& e) {
  if (!e.input.is_object()) return;
  auto target = e.input.find("target");
  auto data = e.input.find("data");
  if (target == e.input.end() || !target->is_string() || data == e.input.end()) return;
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.cloud_intake(host, target->get<std::string>(), *data);
}

void RemoteInputRuntime::route_frame(Runtime& rt, Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.route_frame(host, message);
}

void RemoteInputRuntime::token_answer(Runtime& rt, InputTokenAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.token_answer(host, e.result);
}

void RemoteInputRuntime::refresh_tokens(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.refresh_tokens(host);
}

void RemoteInputRuntime::cancel_pointers(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.cancel_held_pointers(host);
}

void RemoteInputRuntime::supervise(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  task_.refresh_tokens(host);
  task_.supervise(host);
  // A hand state left by input that stopped coming ends.
  sensor_mode::idle_hand(rt, task_.active(host));
  hello_upkeep(rt);
}

void RemoteInputRuntime::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  const std::vector<InputSensor> sensors = host.snapshot();
  if (sensors.empty()) return;
  status::RemoteInputStatus r;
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
    if (r.cloud_frame_at && *cloud.arrived_at <= *r.cloud_frame_at) continue;
    r.cloud_frame_at = cloud.arrived_at;
    r.cloud_lag = cloud.late_ms ? std::optional<Json>(*cloud.late_ms) : std::nullopt;
  }
  s.remote_input = std::move(r);
}

void RemoteInputRuntime::hello_upkeep(Runtime& rt) {
  RuntimeRemoteHost host(rt, input_.get(), presence_facts);
  auto* sensors = part_sensors(rt);
  const auto* listener = sensors ? sensors->listener() : nullptr;
  auto group = host.wall_group();
  std::vector<input_stream::InputKey> keys;
  if (listener)
    for (const auto& s : host.snapshot()) keys.push_back({s.key.kid, s.key.secret});
  const bool wanted = rt.config.lan_enabled && (!group || group->empty()) && listener && !keys.empty();
  hellos_.step(wanted, host.now_unix_ms(), rt.server_now(), rt.config.device_id, listener ? listener->port() : 0,
               keys, [&rt]() -> std::unique_ptr<sync::Transport> {
                 return std::make_unique<lan::Lan>("", rt.config.device_id, hello_udp_port,
                                                   [](Json, std::string) {});
               });
}

}  // namespace bx_player::runtime::remote_input
