// The runtime's side of the local sensor endpoint: whether it listens, on
// which addresses (re-listed every 10 s), and the readings it takes handed to
// the main loop as events.

#include <set>
#include <utility>

#include "bx_player/booth/camera/link_hooks.hpp"
#include "bx_player/wire/addresses.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/booth/booth_loop.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/link/status.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

inline constexpr std::int64_t endpoint_relist_ms = 10000;

std::string endpoint_address_list(const std::vector<local_sensors::Address>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += local_sensors::address_text(a);
  }
  return out;
}

}  // namespace

void SensorReadings::endpoint_state(Runtime& rt, EventSender events) {
  endpoint_events_ = events;
  endpoint_ = sensor_http::server_state(
      [events](sensor_http::StreamInput input) { events.send(StreamInputEvent{std::make_shared<sensor_http::StreamInput>(std::move(input))}); });
  // A screen that runs a booth takes booth-capable streams; what they read
  // reaches the booth host as its remote camera's messages.
  if (rt.host->booth_ok()) {
    sensor_http::set_booth_sink(endpoint_, [events](sensor_http::BoothEvent event) {
      events.send(booth_loop::remote_camera_event(event));
    });
    sensor_http::set_booth_hooks(endpoint_, booth_camera::screen_hooks());
  }
}

void SensorReadings::stop_listener(Runtime&) {
  if (!listener_) return;
  listener_->stop();
  listener_.reset();
  log::info(log_target, "local sensor endpoint stopped");
}

void SensorReadings::endpoint_tick(Runtime& rt) {
  clock_offset_->store(core_wasm::arith::sat_sub(rt.server_now(), rt.system_now()));
  const std::int64_t mono = rt.time->monotonic_ms();
  if (addresses_listed_at_ && mono - *addresses_listed_at_ < endpoint_relist_ms) return;
  addresses_listed_at_ = mono;
  auto listed = input_stream::local_addresses();
  // Another list of addresses is news for the service, whatever the endpoint does with it.
  if (listed != addresses_) {
    addresses_ = std::move(listed);
    rt.arm_early_heartbeat();
  }
  serve_local_sensors(rt);
}

void SensorReadings::serve_local_sensors(Runtime& rt) {
  serve_listener(rt);
  rt.parts.sensor_mode->apply(rt);
}

void SensorReadings::serve_listener(Runtime& rt) {
  bool wanted = rt.config.lan_enabled && rt.link_state == "running" && rt.host->sensor_endpoint_allowed() &&
                rt.host->sensor_port() != 0;
  if (wanted) {
    std::lock_guard lock(admission_->lock);
    wanted = admission_->state.keys && !admission_->state.keys->sensors.empty();
  }
  if (!wanted) {
    // The service soon learns that the endpoint is gone.
    if (listener_) rt.arm_early_heartbeat();
    stop_listener(rt);
    return;
  }
  if (!addresses_listed_at_) {
    addresses_listed_at_ = rt.time->monotonic_ms();
    addresses_ = input_stream::local_addresses();
  }
  if (listener_ && listener_->addresses() == addresses_) return;
  stop_listener(rt);
  // Started, moved or failed: the service soon learns of the endpoint's state.
  rt.arm_early_heartbeat();
  // A machine without a private-range address is told as a cannot-listen
  // error too; the next evaluation tries again.
  sensor_http::ReadingSink readings = [events = endpoint_events_](local_sensors::AcceptedReading reading) {
    Reply<Json> reply;
    auto answer = reply.receiver();
    events.send(SensorReading{local_sensors::accepted_json(reading), std::move(reply)});
    return answer;
  };
  auto got = sensor_http::listen_on_lan(addresses_, rt.host->sensor_port(), admission_, clock_offset_,
                                        std::move(readings), endpoint_);
  if (auto* error = std::get_if<sensor_http::ListenError>(&got)) {
    rt.record_error("sensor_listener", "The local sensor endpoint cannot listen: " + error->text);
    return;
  }
  listener_ = std::move(std::get<0>(got));
  log::info(log_target, "local sensor endpoint on port " + std::to_string(listener_->port()) + " (" +
                            endpoint_address_list(listener_->addresses()) + ")");
}

// ---------------------------------------------------------------- sensor mode's admission refresh

void SensorReadings::tell_streams(Runtime&, const std::optional<std::string>& target, bool interacting) {
  if (target) return sensor_http::send_to_stream(endpoint_, *target, interacting);
  std::set<std::string> targets;
  for (const auto& stream : sensor_http::list_streams(endpoint_)) targets.insert(stream.target);
  for (const auto& t : targets) sensor_http::send_to_stream(endpoint_, t, interacting);
}

std::optional<std::uint16_t> SensorReadings::endpoint_port(Runtime&) {
  if (!listener_) return std::nullopt;
  return listener_->port();
}

void SensorReadings::status(Runtime& rt, status::StatusSources& s) {
  s.lan_addresses.clear();
  for (const auto& a : addresses_) s.lan_addresses.push_back(local_sensors::address_text(a));
  s.sensor_port = endpoint_port(rt);
}

void SensorReadings::set_input_view(Runtime&, bool wall, bool leads, std::optional<std::string> leader) {
  if (!wall) return sensor_http::set_view(endpoint_, std::nullopt);
  sensor_http::set_view(endpoint_, sensor_http::InputView{leads, std::move(leader)});
}

void SensorReadings::close_all_streams(Runtime&, std::uint16_t code) { sensor_http::close_all_streams(endpoint_, code); }

void SensorReadings::close_streams_without_key(Runtime&, std::uint16_t code,
                                               const std::map<std::string, std::string>& kids) {
  sensor_http::close_streams_without_key(endpoint_, code, kids);
}

void SensorReadings::close_streams_off_target(Runtime&, std::uint16_t code,
                                              const std::map<std::string, std::vector<std::string>>& targets) {
  sensor_http::close_streams_off_target(endpoint_, code, targets);
}

}  // namespace bx_player::runtime
