/*
 * Takes in local sensor readings, applies them to the stage's rows and reports them to the server,
 * and looks after the keys used to check them. Readings from the endpoint and readings relayed by
 * another screen meet in `accept`, which updates the rows, queues the reading in the outbox and
 * tries to post. Key fetches and posts run on the request pool, and their results are handled on
 * the main loop in `keys_answer` and `readings_answer`. `supervise` retries whatever had to wait.
 * The admission state is shared, so it is touched only under its lock.
 */
#include "bx_player/sensors/sensor_readings.hpp"

#include <utility>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/local_sensors/proof.hpp"
#include "bx_player/sensors/local_sensors/relay.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/sensors/sensor_http/upgrade.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::runtime {

namespace ls = bx_player::local_sensors;

namespace {

// The stage's data document: the data held, else the manifest's own.
const Json* stage_data_document(const Runtime& rt) {
  // The pointer refers to data the stage owns and must not be kept beyond a change of the stage's
  // data or manifest.
  if (rt.stage.data) return rt.stage.data.get();
  if (rt.stage.manifest && rt.stage.manifest->is_object()) {
    auto it = rt.stage.manifest->find("data");
    if (it != rt.stage.manifest->end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> manifest_keys_version(const Runtime& rt) {
  if (!rt.stage.manifest || !rt.stage.manifest->is_object()) return std::nullopt;
  auto ls_it = rt.stage.manifest->find("local_sensors");
  if (ls_it == rt.stage.manifest->end() || !ls_it->is_object()) return std::nullopt;
  auto v = ls_it->find("version");
  // An empty version counts as none, which makes `local_sensor_config` drop the keys held.
  if (v == ls_it->end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

ls::OutItem outbox_item(const ls::AcceptedReading& reading, const std::string& device_id) {
  return ls::OutItem{reading.key.sensor_id, reading.id,  reading.at, reading.values,
                     reading.relayed ? "relay" : "direct", device_id, 0};
}

SensorReadings::SensorReadings() : admission_(std::make_shared<SharedAdmission>()) {}

void SensorReadings::ensure_proof(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  // Request tasks copy `rt.api` when they are spawned, so a proof set here reaches only tasks
  // spawned afterwards.
  rt.api.device_proof = ls::ensure_proof(rt.data_dir);
}

void SensorReadings::open_keys(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  std::optional<ls::Keys> keys;
  if (auto value = store::read_json_file(ls::keys_path(rt.data_dir))) keys = ls::read_sensor_keys(*value, rt.api.device_id);
  {
    std::lock_guard lock(admission_->lock);
    // Also runs with no keys when the file cannot be read or its keys are not accepted for this
    // device, so the state then holds none.
    admission_->state.set_keys(std::move(keys));
  }
  outbox_ = ls::Outbox::open(rt.data_dir);
  // Every taken reading saves the queue: the disk's flush stays off the main loop.
  outbox_.save_in_background();
}

bool SensorReadings::keys_held() {
  std::lock_guard lock(admission_->lock);
  return admission_->state.keys.has_value();
}

// ---------------------------------------------------------------- readings

void SensorReadings::accept_reading(Runtime& rt, SensorReading& e) {
  BX_ASSERT_ON_LOOP(rt);
  auto reading = ls::read_accepted(e.reading);
  if (!reading) {
    // Not one the endpoint makes; answered so that the sensor is not kept waiting.
    e.reply.send(core_wasm::json_object("ok", false));
    return;
  }
  accept(rt, std::move(*reading), &e.reply);
}

void SensorReadings::accept(Runtime& rt, ls::AcceptedReading reading, const Reply<Json>* reply) {
  const std::int64_t now = rt.system_now();
  if (log::enabled(log::Level::info))
    log::info(log_target, "local reading " + log_safe(reading.id) + " for " + log_safe(reading.key.key) + " (" +
                              (reading.relayed ? "relay" : "direct") + ")");
  if (rt.stage.sources->apply_reading(reading, now)) rows_changed(rt);
  // Queued whether or not the rows changed: the server's report does not depend on what the stage
  // shows.
  outbox_.push(outbox_item(reading, rt.api.device_id), now);
  std::uint64_t relayed = 0;
  // Only a direct reading is passed on. Relaying a relayed one would let the screens of a wall
  // send the same reading round and round.
  if (!reading.relayed) {
    if (auto group = rt.parts.wall->sensor_group(rt); group && !group->empty()) {
      // The resend below repeats the finished message, so both copies carry this same number.
      ++relay_seq_;
      if (auto message = ls::relay_message(reading, *group, rt.api.device_id, relay_seq_)) {
        if (auto peers = rt.parts.wall->relay_on_lan(rt, *message)) {
          relayed = *peers;
          // The wall gets it a second time, in case the first was lost.
          rt.after(relay_resend_ms, LanSyncMessage{std::move(*message)});
        }
      }
    }
  }
  // Describes the link at this moment; the post runs on another thread and its outcome arrives
  // later in `readings_answer`.
  const bool sent = rt.logged_in && rt.degraded->http_ok();
  maybe_post_sensor_readings(rt);
  if (reply)
    reply->send(core_wasm::json_object("at", reading.at, "ok", true, "relayed", relayed, "reported",
                                       sent ? "sent" : "queued"));
}

void SensorReadings::accept_relayed_reading(Runtime& rt, Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  const std::optional<std::string> group = rt.parts.wall->sensor_group(rt);
  std::variant<ls::AcceptedReading, std::string> checked;
  {
    // The lock covers just the check. `accept` runs after its release, so stage work and posting
    // do not hold up other users of the admission state.
    std::lock_guard lock(admission_->lock);
    checked = ls::verify_reading(admission_->state, message, group, rt.api.device_id, rt.server_now(),
                                 rt.time->monotonic_ms());
  }
  if (auto* reading = std::get_if<ls::AcceptedReading>(&checked)) {
    accept(rt, std::move(*reading), nullptr);
    return;
  }
  const std::string& code = std::get<std::string>(checked);
  bool log_it = false;
  {
    std::lock_guard lock(admission_->lock);
    // The decision works on the shared admission state and needs the lock again; the log text is
    // built after its release.
    log_it = ls::should_log_refusal(admission_->state, code, rt.time->monotonic_ms());
  }
  if (log_it && log::enabled(log::Level::warn)) {
    const Json* device = message.is_object() && message.contains("device") ? &message["device"] : nullptr;
    // The name comes from a message that was just refused, so it passes through `log_safe`, and a
    // missing or non-string name shows as "?".
    const std::string who = device && device->is_string() ? log_safe(device->get<std::string>(), 100) : "?";
    log::warn(log_target, "sensor relay from " + who + " refused: " + log_safe(code));
  }
}

void SensorReadings::rows_changed(Runtime& rt) {
  rt.parts.playback->refresh_sensor_view(rt);
  rt.parts.show->select_show(rt);
}

bool feed_data_sources(Runtime& rt, std::int64_t now) {
  // Runs on every supervision pass, so it stops early when there are no sources or the data
  // brought no change, and the view is not rebuilt for nothing.
  if (rt.stage.sources->empty() || !rt.stage.sources->apply_data(stage_data_document(rt), now)) return false;
  SensorReadings::rows_changed(rt);
  return true;
}

// ---------------------------------------------------------------- keys

void SensorReadings::manifest_applied(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); local_sensor_config(rt); }

void SensorReadings::local_sensor_config(Runtime& rt) {
  version_ = manifest_keys_version(rt);
  if (version_) {
    bool differs = true;
    {
      std::lock_guard lock(admission_->lock);
      differs = !admission_->state.keys || admission_->state.keys->version != *version_;
    }
    // With version "a" held and "b" in the manifest a fetch is requested, while the keys of "a"
    // stay in use until `keys_answer` replaces them. With equal versions a fetch is requested only
    // when a recheck is due.
    if (differs || keys_recheck_) {
      keys_wanted_ = true;
      // Cancels the wait left by an earlier failure, so a new version is not held up by it.
      keys_retry_at_ = 0;
      maybe_fetch_sensor_keys(rt);
    }
    // Keys already held for this version serve at once.
    serve_local_sensors(rt);
    return;
  }
  keys_wanted_ = false;
  if (keys_held()) drop_sensor_keys(rt, "no sensor of this stage takes local readings");
}

void SensorReadings::maybe_fetch_sensor_keys(Runtime& rt) {
  // One request runs at a time. When a condition fails, `keys_wanted_` stays set and a later
  // supervision pass tries again.
  if (!keys_wanted_ || keys_request_pending_ || !rt.logged_in || rt.link_state != "running") return;
  // A clock before 1970 gives a negative time, which would be below even a retry time of 0; raised
  // to 0, it lets the fetch through.
  if (std::max<std::int64_t>(0, rt.system_now()) < keys_retry_at_) return;
  keys_request_pending_ = true;
  // The task gets its own copies of `api` and `events` and does not touch the runtime, which
  // belongs to the main loop.
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events] { fetch_sensor_keys(api, events); });
}

void SensorReadings::keys_answer(Runtime& rt, SensorKeysAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  keys_request_pending_ = false;
  // The manifest stopped naming a version while the request ran, so the answer is discarded and
  // the keys do not come back.
  if (!version_) return;
  const std::int64_t now = rt.system_now();
  if (e.result) {
    auto keys = ls::read_sensor_keys(*e.result, rt.api.device_id);
    if (!keys) {
      // `keys_wanted_` stays set and the keys already held stay in use; the fetch is repeated
      // after this wait.
      keys_retry_at_ = now + keys_retry_other_ms;
      rt.record_error("sensor_keys", "The local sensor keys were not for this screen.");
      return;
    }
    // A failed write is only logged: the new keys still take effect in memory, but a restart will
    // not find them on disk.
    if (auto written = ls::write_sensor_keys(ls::keys_path(rt.data_dir), *keys); !written)
      log::warn(log_target, "local sensor keys: cannot keep them: " + written.error());
    log::info(log_target, "local sensors: " + std::to_string(keys->sensors.size()) + " key(s), version " +
                              log_safe(keys->version));
    // Has to come before `set_keys`, which moves the keys away.
    sensor_http::close_streams_for_keys(endpoint_, *keys);
    {
      std::lock_guard lock(admission_->lock);
      admission_->state.set_keys(std::move(*keys));
    }
    keys_wanted_ = false;
    keys_recheck_ = false;
    serve_local_sensors(rt);
    return;
  }
  const api::ApiError& error = e.result.error();
  // These two answers are final: the fetch is no longer wanted and the held keys go. Other
  // failures, apart from "revoked", keep the keys and set a retry time.
  if (error.status == 403 || error.status == 404) {
    keys_wanted_ = false;
    keys_recheck_ = false;
    drop_sensor_keys(rt, error.status == 403 ? "the server refused this screen's keys"
                                             : "this server has no local sensors");
    return;
  }
  if (error.code == "revoked") {
    rt.on_api_error(error, "sensors");
    return;
  }
  keys_retry_at_ = now + keys_retry_failed_ms;
  // An error with status 0 sets the retry time without being recorded.
  if (error.status != 0) rt.record_error(error.code, "sensors: " + error.message);
}

void SensorReadings::drop_sensor_keys(Runtime& rt, const std::string& reason) {
  // Read before the removal, because afterwards it would always be false and the deletion would
  // never be logged.
  const bool held = keys_held();
  ls::remove_keys_file(rt.data_dir);
  {
    std::lock_guard lock(admission_->lock);
    admission_->state.set_keys(std::nullopt);
  }
  sensor_http::close_streams_for_keys(endpoint_, std::nullopt);
  if (held) log::info(log_target, "local sensor keys deleted: " + reason);
  serve_local_sensors(rt);
}

// ---------------------------------------------------------------- the outbox

void SensorReadings::queue_reading(Runtime& rt, const ls::OutItem& item) {
  BX_ASSERT_ON_LOOP(rt);
  // Reports to the server only; unlike `accept`, it neither changes the stage's rows nor relays to
  // the wall.
  outbox_.push(item, rt.system_now());
  maybe_post_sensor_readings(rt);
}

void SensorReadings::fetch_keys_now(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  keys_wanted_ = true;
  keys_retry_at_ = 0;
  maybe_fetch_sensor_keys(rt);
}

void SensorReadings::keys_stale(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  if (keys_request_pending_ || !version_) return;
  keys_wanted_ = true;
  // The minimum can only bring the retry forward. At time 100000 a retry set for 160000 moves to
  // 105000, while one at 0 stays and the fetch may start at once.
  keys_retry_at_ = std::min(keys_retry_at_, std::max<std::int64_t>(0, rt.system_now()) + 5000);
  maybe_fetch_sensor_keys(rt);
}

void SensorReadings::maybe_post_sensor_readings(Runtime& rt) {
  if (!rt.logged_in || rt.link_state != "running" || !outbox_.may_post(rt.system_now())) return;
  auto batch = outbox_.start_batch();
  // The ids travel beside the body because `readings_answer` needs them to refuse exactly this
  // batch.
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, body = std::move(batch.body),
                            ids = std::move(batch.ids)]() mutable {
    post_sensor_readings(std::move(api), std::move(events), std::move(body), std::move(ids));
  });
}

void SensorReadings::readings_answer(Runtime& rt, ReadingsAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  const std::int64_t now = rt.system_now();
  if (e.result) {
    // When the outbox asks for it, the next batch goes out at once instead of waiting for the next
    // supervision pass.
    if (outbox_.apply_answer(*e.result, now)) maybe_post_sensor_readings(rt);
    return;
  }
  const api::ApiError& error = e.result.error();
  // A client error means the same body would be refused again, so a 422 drops the batch. 401, 408
  // and 429 can pass with time and, like a 503 or a failed connection, are treated as transient.
  if (error.status >= 400 && error.status <= 499 && error.status != 401 && error.status != 408 &&
      error.status != 429) {
    if (log::enabled(log::Level::warn))
      log::warn(log_target, "sensor report refused (" + log_safe(error.code, 100) +
                                "): " + std::to_string(e.ids.size()) + " reading(s) dropped");
    outbox_.refuse_batch(e.ids, error.code, now);
    return;
  }
  outbox_.transient_failure(now);
}

// ---------------------------------------------------------------- supervision

void SensorReadings::supervise(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  const std::int64_t now = rt.system_now();
  // Expiry comes first so that outdated readings do not go into the batch posted next.
  outbox_.expire(now);
  maybe_post_sensor_readings(rt);
  maybe_fetch_sensor_keys(rt);
  feed_data_sources(rt, now);
  endpoint_tick(rt);
}

void SensorReadings::stage_started(Runtime& rt) {
  // Tries again what could not go out while the login or the link was not ready.
  BX_ASSERT_ON_LOOP(rt);
  maybe_fetch_sensor_keys(rt);
  maybe_post_sensor_readings(rt);
}

void SensorReadings::link_revoked(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  drop_sensor_keys(rt, "the link was revoked");
  // With no version, a keys answer still under way is ignored by `keys_answer`, so revoked keys
  // cannot return through it.
  version_.reset();
  keys_wanted_ = false;
  outbox_.clear();
  if (!rt.stage.sources->empty()) {
    rt.stage.sources->clear();
    rt.parts.playback->refresh_sensor_view(rt);
  }
}

}  // namespace bx_player::runtime
