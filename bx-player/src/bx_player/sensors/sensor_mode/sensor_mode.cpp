/*
 * Runs the main loop's part of sensing for other screens: it reports what is sensed, saves
 * calibration areas and keeps the realtime publish grants fresh. The handlers work on record_ on
 * the main loop, while calibrate_input and fetch_input_token run on the requests pool and hand
 * their results back as events or through a Reply. Grants move in a cycle: request_grants raises
 * the generation, fetch_input_token posts the answer, and publish_grants stores what it keeps and
 * schedules the next request. An answer that carries an outdated generation is ignored, so one
 * chain of requests stays in force. The supervision step starts the delayed requests when they
 * fall due.
 */
#include "bx_player/sensors/sensor_mode/sensor_mode.hpp"
#include "bx_player/sensors/sensor_mode/target_presence.hpp"

#include <algorithm>
#include <limits>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/status.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "bx_player/link/status.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

constexpr std::string_view sensor_mode_log = "bx_player::runtime::sensor_mode";
// The wait after an answer without usable grants, or after a refusal with a status from 1 to 499.
constexpr std::int64_t grants_none_delay_ms = 600000;
// The shorter wait after status 0 or a status of 500 and above, where asking again soon may help.
constexpr std::int64_t grants_retry_delay_ms = 30000;
// The floor of the refresh delay, so that short-lived grants cannot cause a rapid series of
// requests.
constexpr std::int64_t grants_min_delay_ms = 30000;
// The least time between two requests that refused channels set off.
constexpr std::int64_t grants_refusal_gap_ms = 10000;

std::optional<api::HttpHeader> proof_header(const api::ApiClient& api) {
  if (!api.device_proof) return std::nullopt;
  return api::HttpHeader{"x-bx-device-proof", *api.device_proof};
}

Json sensing_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- the record

std::optional<std::string> SensorModeRecord::sensor_id() const {
  if (!sensor_config) return std::nullopt;
  return sensor_config->key.sensor_id;
}

// The pointer leads into sensed_targets and is valid only until that vector changes.
const SensedTarget* SensorModeRecord::target(std::string_view stage_id) const {
  for (const auto& t : sensed_targets)
    if (t.target.stage_id == stage_id) return &t;
  return nullptr;
}

std::optional<std::string> SensorMode::sensing_id(Runtime&) { return record_.sensor_id(); }

std::vector<std::string> SensorMode::sensing_targets(Runtime&) {
  std::vector<std::string> ids;
  for (const auto& t : record_.sensed_targets) ids.push_back(t.target.stage_id);
  return ids;
}

std::optional<SensingCameraWants> SensorMode::camera_wants(Runtime&) {
  const auto& r = record_;
  if (!r.sensor_config) return std::nullopt;
  const SensorModeConfig& config = *r.sensor_config;
  const auto senses = [](const SenderTarget& t, std::string_view what) {
    return std::find(t.senses.begin(), t.senses.end(), what) != t.senses.end();
  };
  // Signs need the hands as well, so either word counts.
  const auto senses_hands = [&](const SenderTarget& t) { return senses(t, "hands") || senses(t, "signs"); };
  SensingCameraWants wants;
  if (config.network) wants.network = SensingCameraWants::Network{config.network->url, config.network->user,
                                                                  config.network->password};
  if (config.local) wants.local_label = config.local->device;
  for (const auto& t : config.targets) {
    // A target that only measures needs the faces too, even when it does not list "presence".
    if (senses(t, "presence") || t.measure) wants.faces = true;
    if (senses_hands(t)) wants.hands = true;
  }
  // With presence_off as sensed_target sets it, a target sensing only "hands" sets both hands and
  // hands_asked, while one sensing "presence" and "hands" sets faces and hands but not
  // hands_asked.
  for (const auto& t : r.sensed_targets)
    if (t.presence_off && senses_hands(t.target)) wants.hands_asked = true;
  // The still of an accepted shot is still to come, or it was taken and its upload runs (the shot
  // stays pending until the upload reports back).
  wants.stills = config.booth_photos && (r.pending_shot.has_value() || r.shot_stop.has_value());
  return wants;
}

// ---------------------------------------------------------------- the sensing status

Json SensorMode::link_report(Runtime&) {
  Json links = Json::array();
  for (const auto& t : record_.sensed_targets) {
    // A target without a link handle keeps this default report, so it still gets its entry; an
    // empty transport is written as "none".
    input_link::LinkReport report;
    if (auto it = record_.target_links.find(t.target.stage_id); it != record_.target_links.end())
      report = it->second.status();
    auto optional_number = [](const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); };
    Json link{{"detail", sensing_text_or_null(report.detail)},
              {"device_id", sensing_text_or_null(report.device_id)},
              {"fact", sensing_text_or_null(t.fact_state)},
              {"lag_ms", optional_number(report.lag_ms)},
              {"senses", t.target.senses},
              {"stage_id", t.target.stage_id},
              {"transport", report.transport.empty() ? std::string("none") : report.transport}};
    links.push_back(std::move(link));
  }
  return links;
}

std::optional<Json> SensorMode::sensing_status(Runtime& rt) {
  if (!record_.sensor_config) return std::nullopt;
  const auto& config = *record_.sensor_config;
  auto camera = rt.parts.playback->last_camera_status(rt);
  Json record = Json::object();
  record["booth"] = booth_status(record_.pending_shot, record_.preview_watchers, config.booth_photos);
  Json preview = nullptr;
  if (rt.preview) {
    // The session is shared under this mutex, so its target and deadline are read together while
    // it is held.
    std::lock_guard guard(rt.preview->session_mutex);
    if (rt.preview->session) {
      // The deadline counts on the uptime clock, or the monotonic one without it, so only the time
      // left can be carried over to server time. A deadline of 70000 at uptime 65000 leaves 5000
      // ms, and server time 1000000 gives an "until" of 1005000. A deadline already past gives the
      // present server time.
      const std::int64_t up = rt.preview->uptime ? rt.preview->uptime() : rt.time->monotonic_ms();
      preview = Json{{"target", rt.preview->session->target},
                     {"until", rt.server_now() + std::max<std::int64_t>(0, rt.preview->session->deadline - up)}};
    }
  }
  record["calibration_preview"] = std::move(preview);
  record["key"] = config.key.key;
  record["links"] = link_report(rt);
  record["sensor_id"] = config.key.sensor_id;
  record["source"] = source_status(config, camera ? &*camera : nullptr);
  return record;
}

void SensorMode::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  s.sensing = sensing_status(rt);
}

// ---------------------------------------------------------------- the calibration view and save

Json calibration_areas(const std::vector<SensedTarget>& targets) {
  Json areas = Json::array();
  for (const auto& t : targets) {
    Json canvas = nullptr;
    if (t.target.canvas) canvas = Json{{"height", t.target.canvas->height}, {"width", t.target.canvas->width}};
    // The area goes out as the target's own JSON, not as the parsed corners that the sensed target
    // also holds.
    areas.push_back(Json{{"area", t.target.area ? *t.target.area : Json(nullptr)},
                         {"canvas", std::move(canvas)},
                         {"name", sensing_text_or_null(t.target.name)},
                         {"stage_id", t.target.stage_id}});
  }
  return areas;
}

void SensorMode::areas(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  // The view is the sensing status with the areas and the camera's own status added, so both
  // describe the same record.
  auto view = sensing_status(rt);
  if (!view) {
    // Without a configuration the published view is cleared, or the last one would stay on show
    // after sensor mode ended.
    sensing::set_calibration(std::nullopt);
    return;
  }
  (*view)["areas"] = calibration_areas(record_.sensed_targets);
  auto camera = rt.parts.playback->last_camera_status(rt);
  (*view)["camera"] = camera ? std::move(*camera) : Json(nullptr);
  sensing::set_calibration(std::move(*view));
}

std::string calibration_refusal_text(const api::ApiError& error) {
  switch (error.status) {
    case 404: return "The server does not know this input device (or is too old to calibrate here).";
    case 403: return "The server refused: only the computer that senses for this input device can calibrate it.";
    case 0: return "The server is not reachable. Try again in a moment.";
    default:
      // Status 500 with code "busy" reads "The server refused (500 busy): " followed by the
      // server's message.
      return "The server refused (" + std::to_string(error.status) + " " + error.code + "): " + error.message;
  }
}

Json saved_area(const Json& answer, const Json& body) {
  if (answer.is_object()) {
    auto target = answer.find("target");
    if (target != answer.end() && target->is_object()) {
      auto area = target->find("area");
      // The server's area is taken only when it reads as corners; otherwise the search falls
      // through to the area that was sent.
      if (area != target->end() && sensing::corners_json(*area)) return *area;
    }
  }
  return body.is_object() && body.contains("area") ? body["area"] : Json(nullptr);
}

void calibrate_input(const api::ApiClient& api, const std::string& target, Json body, const EventSender& events,
                     const Reply<JsonOrError>& reply) {
  // The body is this task's own copy, so the device id can be set on it; a body that is not an
  // object is sent as it is.
  if (body.is_object()) body["device_id"] = api.device_id;
  auto answer = api.authorized_request("POST", "/api/player/input-calibration", body, proof_header(api), true);
  // A failed save only answers the requester. No event is sent, so the target keeps its present
  // area.
  if (!answer) {
    reply.send(calibration_refusal_text(answer.error()));
    return;
  }
  Json area = saved_area(*answer, body);
  // The event takes a copy of the area and must come before the reply, which moves the area away.
  events.send(CalibrationAnswer{target, area});
  reply.send(Json{{"area", std::move(area)}, {"ok", true}});
}

void SensorMode::calibrate_request(Runtime& rt, const std::string& target, const Json& corners,
                                   Reply<JsonOrError> reply) {
  // Each check answers the requester at once and returns, so that a request is spawned only for a
  // known target with a checked body.
  if (!record_.sensor_config) {
    reply.send(std::string("This computer does not sense for anything now."));
    return;
  }
  const auto& targets = record_.sensor_config->targets;
  if (std::none_of(targets.begin(), targets.end(), [&](const SenderTarget& t) { return t.stage_id == target; })) {
    reply.send(std::string("That is not one of the targets this computer senses for."));
    return;
  }
  auto checked = sensing::check_area(record_.sensor_config->key.sensor_id, target, corners);
  if (auto* refusal = std::get_if<sensing::AreaRefusal>(&checked)) {
    reply.send(refusal->message);
    return;
  }
  // Everything is captured by value, because the task can outlive this call and the configuration
  // it was checked against. The lambda is mutable so that the body can be moved on.
  rt.spawn(Pool::requests, [api = rt.api, target, body = std::get<Json>(std::move(checked)), events = rt.events,
                            reply = std::move(reply)]() mutable { calibrate_input(api, target, std::move(body), events, reply); });
}

void SensorMode::calibration_save(Runtime& rt, CalibrationSave& e) {
  BX_ASSERT_ON_LOOP(rt);
  calibrate_request(rt, e.target, e.corners, e.reply);
}

// ---------------------------------------------------------------- grants

void fetch_input_token(const api::ApiClient& api, const EventSender& events, std::uint64_t generation) {
  // The device id is percent-encoded so that no character in it can break up the query.
  auto answer = api.authorized_request("GET", "/api/player/input-token?device_id=" + api::percent_encode(api.device_id),
                                       std::nullopt, proof_header(api), true);
  // Success and failure both go back as an event, since the next request is scheduled only when
  // the loop handles the answer.
  events.send(SensorTokenAnswer{std::move(answer), generation});
}

ApiResult<Json> post_input_frames(const api::ApiClient& api, Json body) {
  if (body.is_object()) body["device_id"] = api.device_id;
  return api.authorized_request("POST", "/api/player/input-frames", body, proof_header(api), true);
}

void SensorMode::request_grants(Runtime& rt, std::uint64_t delay_ms) {
  // Raised before anything else, so that a fetch still running or waiting from an earlier call
  // becomes outdated, even when this one is delayed.
  ++record_.sensor_generation;
  const auto generation = record_.sensor_generation;
  if (delay_ms == 0) {
    grant_fetch_at_.reset();
    rt.spawn(Pool::requests, [api = rt.api, events = rt.events, generation] {
      fetch_input_token(api, events, generation);
    });
    return;
  }
  // Waits on the one-second supervision: a wait of minutes holds no worker.
  grant_fetch_at_ = std::pair{rt.system_now() + static_cast<std::int64_t>(delay_ms), generation};
}

std::optional<std::int64_t> SensorMode::grant_fetch_delay(Runtime& rt) const {
  // A schedule left from an older generation counts as none, as it will never be sent.
  if (!grant_fetch_at_ || grant_fetch_at_->second != record_.sensor_generation) return std::nullopt;
  // Zero or negative once the request is due but the supervision has not started it yet.
  return grant_fetch_at_->first - rt.system_now();
}

void SensorMode::start_due_grant_fetch(Runtime& rt) {
  if (!grant_fetch_at_) return;
  // A newer request or configuration has replaced this one; sending it would only bring an answer
  // that publish_grants ignores.
  if (grant_fetch_at_->second != record_.sensor_generation) {
    grant_fetch_at_.reset();
    return;
  }
  if (rt.system_now() < grant_fetch_at_->first) return;
  // Copied out before the reset destroys it. The generation is not raised here, so the answer
  // still matches the one request_grants set.
  const auto generation = grant_fetch_at_->second;
  grant_fetch_at_.reset();
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, generation] {
    fetch_input_token(api, events, generation);
  });
}

void SensorMode::publish_grants(Runtime& rt, std::uint64_t generation, ApiResult<Json> result) {
  // An outdated answer must return before it schedules anything, or each one would start a second
  // chain of requests beside the current one.
  if (!record_.sensor_config || generation != record_.sensor_generation) return;
  auto& shared = *record_.sensor_shared;
  if (!result) {
    const auto& error = result.error();
    log::info(sensor_mode_log, "sensing: no realtime publish grants (" + log_safe(error.text()) +
                                   "); frames go through the server's frames route");
    // With the grants emptied, relay_frame_at returns false for every target, and no frame leaves
    // under an old grant.
    set_grants(shared, {}, 0);
    // A 404 waits 600000 ms, while a 503 or an unreachable server (status 0) waits 30000 ms.
    request_grants(rt, error.status >= 1 && error.status <= 499 ? grants_none_delay_ms : grants_retry_delay_ms);
    return;
  }
  std::vector<InputGrant> kept;
  const Json& answer = *result;
  if (answer.is_object()) {
    auto send = answer.find("send");
    if (send != answer.end() && send->is_array()) {
      for (const auto& element : *send) {
        auto grant = input_cloud::read_grant_with_expiry(element);
        // An element that does not read as a grant, or that belongs to another sensor id, is
        // skipped without failing the rest.
        if (!grant || grant->sensor_id != record_.sensor_config->key.sensor_id) continue;
        if (!record_.sensor_config->targets.empty() &&
            std::any_of(record_.sensor_config->targets.begin(), record_.sensor_config->targets.end(),
                        [&](const SenderTarget& t) { return t.stage_id == grant->target; }))
          kept.push_back(std::move(*grant));
      }
    }
  }
  auto handle = rt.parts.wall->realtime_handle(rt);
  // Must come before the watches below: a changed handle clears the subscribed set, so that every
  // channel is watched again on the new connection.
  set_realtime(shared, handle);
  set_grants(shared, kept, rt.system_now());
  if (kept.empty())
    log::debug(sensor_mode_log, "sensing: the server gave no realtime publish grants; frames go through its frames route");
  else
    log::info(sensor_mode_log, "sensing: realtime publish grants for " + std::to_string(kept.size()) + " target(s)");
  if (handle) {
    for (const auto& grant : kept) {
      bool fresh = false;
      {
        std::lock_guard guard(shared.subscribed_lock);
        // True only the first time a channel is inserted, so a refresh on the same connection does
        // not add a second watch. The lock is released before watch_channel is called.
        fresh = shared.subscribed.insert(grant.channel).second;
      }
      if (!fresh) continue;
      // The callback holds the shared state weakly, so a watch cannot keep it alive; once the
      // state is gone, a refusal does nothing.
      realtime::watch_channel(*handle, grant.channel,
                              [target = grant.target, weak = std::weak_ptr<SensorShared>(record_.sensor_shared),
                               events = rt.events](const std::string& reason) {
                                if (auto held = weak.lock()) sensor_mode::channel_refused(*held, target, reason, events);
                              });
    }
  }
  std::int64_t delay = grants_none_delay_ms;
  if (!kept.empty()) {
    // The grant that ends first sets the pace for all, as one request renews them together.
    std::int64_t shortest = kept.front().expires_in_s;
    for (const auto& g : kept) shortest = std::min(shortest, g.expires_in_s);
    // 800 ms for each second of life asks again after 80 percent of it: 60 s gives 48000 ms, while
    // 30 s gives 24000 ms, raised to the floor of 30000. The saturating product keeps a huge
    // lifetime from overflowing.
    delay = std::max(core_wasm::arith::sat_mul(shortest, 800), grants_min_delay_ms);
  }
  // Schedules the next round and raises the generation, so a repeated answer to this request would
  // be ignored.
  request_grants(rt, static_cast<std::uint64_t>(delay));
}

void channel_refused(SensorShared& shared, const std::string& target, const std::string& reason,
                     const EventSender& events) {
  // The first refusal drops the grant, so further refusals for the same target end here until a
  // new grant arrives.
  if (!has_grant(shared, target)) return;
  log::info(sensor_mode_log, "sensing: the realtime channel refused " + log_safe(target) + " (" + log_safe(reason) +
                                 "); asking for a fresh grant");
  // Dropped before the event is sent, so relaying for this target stops at once and does not wait
  // for the main loop.
  drop_grant(shared, target);
  events.send(SensorChannelRefused{Json{{"reason", reason}, {"target", target}}});
}

void SensorMode::token_task(Runtime& rt) {
  if (!record_.sensor_config) return;
  const std::int64_t now = rt.system_now();
  // With the last request at 100000, a refusal at 104000 is passed over and one at 110000 asks
  // again. One request covers all targets, so a single time stamp is enough.
  if (now - record_.grant_request_at_ms < grants_refusal_gap_ms) return;
  record_.grant_request_at_ms = now;
  request_grants(rt, 0);
}

void SensorMode::token_answer(Runtime& rt, SensorTokenAnswer& e) {
  BX_ASSERT_ON_LOOP(rt);
  publish_grants(rt, e.generation, std::move(e.result));
}

// The event's content is not needed: the grant was dropped when the refusal came in, and the new
// request covers every target.
void SensorMode::channel_refused(Runtime& rt, SensorChannelRefused&) { BX_ASSERT_ON_LOOP(rt); token_task(rt); }

// ---------------------------------------------------------------- supervision

void SensorMode::supervise(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  // The keys, the wall and its leader are looked at every second.
  apply(rt);
  // Checked only after apply, which may just have ended or replaced the configuration.
  if (!record_.sensor_config) return;
  start_due_grant_fetch(rt);
  booth_tick(rt);
  areas(rt);
  // The presence machines keep stepping while the face thread is silent: a
  // load report without a face, which counts as the latest report.
  const bool presence = std::any_of(record_.sensed_targets.begin(), record_.sensed_targets.end(), [](const auto& t) {
    return std::find(t.target.senses.begin(), t.target.senses.end(), "presence") != t.target.senses.end();
  });
  if (presence && presence_due(rt.system_now(), record_.face_seen_at)) {
    // Stands in for a report with no face in it, with a not-a-number where a measured value would
    // be.
    Presence silent{std::nullopt, std::numeric_limits<double>::quiet_NaN()};
    load_report(rt, silent);
  }
}

}  // namespace bx_player::runtime::sensor_mode
