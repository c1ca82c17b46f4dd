/*
 * Builds the sensing configuration from the local keys and guards the state that the main loop
 * shares with other threads. config_from_keys chooses the sensor to send for, and sensed_target
 * makes the entry kept for each of its targets. The grants, the realtime handle and the subscribed
 * channels each have their own lock. relay_frame_at copies what it needs under those locks and
 * publishes after releasing them, so a slow publish does not hold up a grant update. ShotStop
 * carries a stop reason from one thread to another.
 */
#include "bx_player/sensors/sensor_mode/state.hpp"

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/audience/camera/sources.hpp"
#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::runtime::sensor_mode {

// ---------------------------------------------------------------- ShotStop

void ShotStop::stop(std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    // The first reason stays; later stops wake the waiters again but do not change it.
    if (!reason_) reason_ = std::string(reason);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it.
  wake_.notify_all();
}

std::optional<std::string> ShotStop::reason() const {
  std::lock_guard guard(lock_);
  return reason_;
}

std::optional<std::string> ShotStop::wait_for(std::chrono::milliseconds within) const {
  std::unique_lock guard(lock_);
  // The predicate covers early wake-ups and a stop made before the wait began, which returns at
  // once. On a timeout the result is empty.
  wake_.wait_for(guard, within, [this] { return reason_.has_value(); });
  return reason_;
}

// ---------------------------------------------------------------- the configuration

std::optional<SensorModeConfig> config_from_keys(const local_sensors::Keys* keys) {
  if (keys == nullptr) return std::nullopt;
  // The first sensor with a sending role and at least one target wins; any later ones are ignored.
  for (const auto& sensor : keys->sensors) {
    if (!sensor.input) continue;
    const auto& input = *sensor.input;
    if (input.role != "both" && input.role != "sender") continue;
    if (!input.sender || input.sender->targets.empty()) continue;
    SensorModeConfig config;
    config.key = sensor;
    config.targets = input.sender->targets;
    config.booth_photos = input.sender->booth_photos;
    if (input.sender->source) {
      const Json& source = *input.sender->source;
      config.network = camera::source_url(source);
      if (source.is_object()) {
        auto type = source.find("type");
        if (type != source.end() && type->is_string() && type->get<std::string>() == "local") {
          LocalCamera local;
          auto name = source.find("camera");
          if (name != source.end() && name->is_string()) {
            // A blank camera name counts as none: the source is still local, but device stays
            // empty.
            auto trimmed = core_wasm::text::trim_white_space(name->get_ref<const std::string&>());
            if (!trimmed.empty()) local.device = std::string(trimmed);
          }
          config.local = std::move(local);
        }
      }
    }
    return config;
  }
  return std::nullopt;
}

Json camera_source_json(const SensorModeConfig& config) {
  // Without a network source the answer is "local", with a null camera unless a device is named.
  if (!config.network) {
    Json camera = nullptr;
    if (config.local && config.local->device) camera = *config.local->device;
    return Json{{"camera", std::move(camera)}, {"type", "local"}};
  }
  // The host alone: the address may carry a path or query with secrets.
  Json host = nullptr;
  if (auto url = api::parse_authority_url(config.network->url); url && !url->host.empty()) host = url->host;
  return Json{{"host", std::move(host)}, {"type", "network"}};
}

std::string key_digest(const SensorKey& key) { return api::sha256_hex(local_sensors::sensor_key_text(key)); }

SensedTarget sensed_target(const SenderTarget& target, std::int64_t now_ms) {
  SensedTarget entry;
  entry.target = target;
  // Corners that do not read leave the parsed area unset, while the raw JSON stays in
  // entry.target.
  if (target.area) entry.area = sensing::corners_json(*target.area);
  entry.since_ms = now_ms;
  entry.presence_off = std::find(target.senses.begin(), target.senses.end(), "presence") == target.senses.end();
  return entry;
}

// ---------------------------------------------------------------- the shared state

void set_grants(SensorShared& shared, const std::vector<InputGrant>& grants, std::int64_t now_ms) {
  // Built before the lock is taken, so that readers wait only for the swap. Of two grants for one
  // target, the later one stays.
  std::map<std::string, HeldGrant, std::less<>> next;
  for (const auto& grant : grants) {
    using core_wasm::arith::sat_add;
    // A 60 s grant stored at 1000000 ends at 1060000 less the margin, so its use stops ahead of
    // the real expiry. Saturating steps keep a huge lifetime from wrapping into the past.
    HeldGrant held{grant, sat_add(sat_add(core_wasm::arith::sat_mul(grant.expires_in_s, 1000), now_ms), -grant_margin_ms)};
    next.insert_or_assign(grant.target, std::move(held));
  }
  {
    std::lock_guard guard(shared.grants_lock);
    shared.grants.swap(next);
  }
  // the old map goes here, outside the lock
}

bool has_grant(SensorShared& shared, std::string_view target) {
  std::lock_guard guard(shared.grants_lock);
  // Expiry is not looked at: a grant past its time still counts as held until it is replaced or
  // dropped.
  return shared.grants.find(target) != shared.grants.end();
}

void drop_grant(SensorShared& shared, std::string_view target) {
  std::lock_guard guard(shared.grants_lock);
  if (auto it = shared.grants.find(target); it != shared.grants.end()) shared.grants.erase(it);
}

bool relay_frame_at(SensorShared& shared, std::string_view target, std::string_view frame, std::int64_t now_ms) {
  InputGrant grant;
  {
    std::lock_guard guard(shared.grants_lock);
    auto it = shared.grants.find(target);
    if (it == shared.grants.end()) return false;
    // The end time itself already counts as expired.
    if (now_ms >= it->second.expires_at_ms) return false;
    grant = it->second.grant;
  }
  std::shared_ptr<realtime::Handle> handle;
  {
    std::lock_guard guard(shared.realtime_lock);
    // The copied pointer keeps the handle alive through the publish, even if set_realtime replaces
    // it meanwhile.
    handle = shared.realtime;
  }
  if (!handle) return false;
  auto relayed = input_stream::relay_frame_json(grant.sensor_id, grant.target, frame, grant.kid, grant.key);
  if (!relayed) return false;
  return realtime::publish_direct(*handle, grant.channel, std::move(*relayed), grant.token);
}

bool relay_frame(SensorShared& shared, std::string_view target, std::string_view frame) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A system clock set before 1970 gives a negative time, which is raised to 0.
  return relay_frame_at(shared, target, frame, std::max<std::int64_t>(now, 0));
}

void set_realtime(SensorShared& shared, std::shared_ptr<realtime::Handle> handle) {
  std::lock_guard guard(shared.realtime_lock);
  // The same handle keeps its watches, so a routine grant refresh does not subscribe again.
  if (shared.realtime == handle) return;
  {
    // Taken while realtime_lock is held; code that needs both locks must keep this order or it can
    // deadlock.
    std::lock_guard subscribed(shared.subscribed_lock);
    shared.subscribed.clear();
  }
  shared.realtime = std::move(handle);
}

}  // namespace bx_player::runtime::sensor_mode
