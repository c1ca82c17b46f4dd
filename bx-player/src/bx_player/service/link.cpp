#include "bx_player/service/link.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/loop/log_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/core.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

using core_wasm::arith::sat_add;
using core_wasm::arith::sat_sub;

// Whether the last heartbeat report already told this degraded mode: the
// change key is a JSON list whose first element is the report's state.
bool report_told_mode(const std::optional<std::string>& key, const std::string& mode) {
  if (!key || key->empty()) return false;
  auto parsed = core_wasm::parse_json(*key);
  if (!parsed || !parsed->is_array() || parsed->empty()) return false;
  const Json& state = parsed->front();
  return state.is_string() && state.get_ref<const std::string&>() == mode;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

void start_session_task(ApiClient api, EventSender events) { events.send(SessionStarted{api.start_session()}); }

void forget_session_task(ApiClient api) { api.forget_session(); }

Json link_phase(const Runtime& rt, std::int64_t now) {
  const bool cannot_connect =
      !rt.logged_in && rt.unreachable_since && now - *rt.unreachable_since >= cannot_connect_ms;
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  return Json{
      {"cannot_connect", cannot_connect},
      {"device_id", rt.api.device_id},
      {"logged_in", rt.logged_in},
      {"mode", rt.degraded->mode()},
      {"notice", text_or_null(rt.notice)},
      {"phase", rt.link_state},
      {"server_error", text_or_null(rt.server_error)},
      {"stage_name", text_or_null(rt.stage_name)},
      {"unreachable_since", rt.unreachable_since ? Json(*rt.unreachable_since) : Json(nullptr)},
  };
}

void Runtime::report_link_phase() { host->pairing_phase(link_phase(*this, system_now())); }

void Runtime::start_session() {
  if (session_request_pending || stopping || link_state == "bad_link") return;
  session_request_pending = true;
  spawn(Pool::requests, [client = api, tx = events] { start_session_task(client, tx); });
}

void Runtime::on_api_error(api::ApiError error, std::string_view what) {
  if (auto name = json_string_field(error.detail, "stage_name")) stage_name = std::move(name);
  if (error.code == "revoked") {
    revoked_link(error.message);
    return;
  }
  if (error.code == "device_limit") {
    link_state = "device_limit";
    notice = error.message.empty() ? std::string(link_text_device_limit) : error.message;
    record_error("device_limit", *notice);
    parts.playback->push_status(*this);
    report_link_phase();
    return;
  }
  if (error.status == 404 || error.code == "not_found" || error.code == "invalid_key") {
    if (what == "session") {
      link_state = "bad_link";
      notice = std::string(link_text_refused);
      parts.playback->push_status(*this);
      report_link_phase();
    }
    record_error(error.code, error.message);
    return;
  }
  // Transient: the service may come back.
  degraded->on_http(server_now(), false);
  parts.link->set_marker(*this);
  if (!unreachable_since) unreachable_since = system_now();
  server_error = error.status != 0 ? error.message + " (HTTP " + std::to_string(error.status) + ")" : error.message;
  report_link_phase();
  record_error(error.code == "network" ? "offline" : error.code, std::string(what) + ": " + error.message);
}

void Runtime::link_answered() {
  if (link_state != "revoked" || session_request_pending) return;
  log::info(log_target, "link: the service answers again, starting a session");
  start_session();
}

void Runtime::revoked_link(const std::string& message) {
  const bool was_revoked = link_state == "revoked";
  link_state = "revoked";
  notice = std::string(link_text_revoked);
  logged_in = false;
  stage_started = false;
  spawn(Pool::requests, [client = api] { forget_session_task(client); });
  if (print_station) parts.print->stop(*this);
  parts.wall->link_revoked(*this);
  parts.playback->forget_stage(*this);
  facts.reset();
  wanted_manifest_version.reset();
  parts.sensors->link_revoked(*this);
  const store::DocStore docs = this->docs();
  docs.remove_doc("manifest");
  docs.remove_doc("data");
  parts.playback->push_status(*this);
  report_link_phase();
  if (!was_revoked) record_error("revoked", message);
}

void PlayerLink::start_link(Runtime& rt) {
  const auto& key = rt.config.player_key;
  if (!key || key->empty()) {
    rt.link_state = "bad_link";
    rt.notice = std::string(link_text_no_key);
    rt.report_link_phase();
    rt.parts.playback->push_status(rt);
    return;
  }
  if (!api::player_key_id(*key) || !rt.config.server_url) {
    rt.link_state = "bad_link";
    rt.notice = std::string(link_text_unusable);
    rt.report_link_phase();
    rt.parts.playback->push_status(rt);
    return;
  }
  if (rt.config.cell) rt.cell_label_until = sat_add(rt.server_now(), 10000);

  const store::DocStore docs = rt.docs();
  std::optional<Json> manifest = docs.read_doc("manifest");
  if (manifest) {
    rt.parts.show->accept_programme_keys(rt, *manifest);
    if (!is_programmes_manifest(*manifest)) manifest.reset();
  }
  if (manifest) {
    std::optional<Json> data = docs.read_doc("data");
    if (data && !(data->is_object() && data->contains("data_version") && (*data)["data_version"].is_string()))
      data.reset();
    std::optional<Json> sync;
    if (auto it = manifest->find("sync"); it != manifest->end()) sync = *it;
    std::optional<std::int64_t> expires_at;
    if (auto it = manifest->find("expires_at"); it != manifest->end()) expires_at = core_wasm::integer_number(*it);
    rt.parts.playback->stage_data(rt, *manifest, data);
    rt.parts.wall->apply_transports(rt, sync);
    rt.degraded->on_manifest(rt.server_now(), expires_at, true);
  } else {
    rt.degraded->on_tick(rt.server_now());
    rt.parts.playback->push_status(rt);
  }
  set_marker(rt);
  rt.link_state = "running";
  rt.report_link_phase();
  // The cached content plays at once, whatever was chosen before.
  rt.parts.show->select(rt, true);
  rt.start_session();
}

void PlayerLink::retry_session(Runtime& rt) {
  const auto& answer = rt.degraded->record();
  const bool retry = answer && answer->retry;
  if (rt.link_state == "running" && (rt.logged_in || !retry)) return;
  const std::int64_t now = rt.system_now();
  if (rt.session_request_pending || now < rt.link_retry_at) return;
  std::int64_t delay;
  if (rt.link_state == "device_limit")
    delay = device_limit_retry_ms;
  else if (rt.link_state == "revoked" || rt.link_state == "bad_link")
    delay = dead_link_retry_ms;
  else
    delay = core::backoff_next(rt.link_attempts, rt.random ? rt.random() : 0.0);
  rt.link_attempts += 1;
  rt.link_retry_at = now + delay;
  rt.start_session();
}

std::string asset_base_for(const std::optional<std::string>& server_url, const api::Session& session) {
  if (server_url && !server_url->empty()) {
    if (session.api_base)
      if (auto accepted = api::accept_api_base(*server_url, *session.api_base)) return *accepted;
    return *server_url;
  }
  return session.api_base.value_or("");
}

void PlayerLink::start_stage(Runtime& rt, SessionStarted& answer) {
  rt.session_request_pending = false;
  if (!answer.result) {
    rt.on_api_error(std::move(answer.result.error()), "session");
    return;
  }
  const api::Session& session = *answer.result;
  rt.logged_in = true;
  rt.sync_route = Runtime::SyncRoute::untried;
  rt.degraded->on_http(rt.server_now(), true);
  set_marker(rt);
  if (rt.unreachable_since) {
    rt.unreachable_since.reset();
    rt.server_error.reset();
    rt.report_link_phase();
  }
  if (rt.link_state != "running") {
    rt.link_state = "running";
    rt.notice.reset();
    rt.parts.playback->push_status(rt);
    rt.report_link_phase();
  }
  rt.asset_base = asset_base_for(rt.config.server_url, session);
  rt.parts.cache->set_server_base(rt, rt.asset_base);
  if (!rt.time_request_pending) {
    rt.time_request_pending = true;
    rt.spawn(Pool::requests, [client = rt.api, tx = rt.events] { fetch_time(client, tx); });
  }
  rt.stage_started = true;
  // The stage's realtime channel, when the session names one.
  if (session.rt_ws_url && !session.rt_ws_url->empty()) {
    rt.parts.wall->open_stage_channel(rt, session);
    rt.parts.wall->announce_presence(rt);
  }
  maybe_fetch_manifest(rt);
  maybe_fetch_data(rt);
  rt.parts.wall->announce_presence(rt);
  // Tell the service at once what plays.
  if (auto snapshot = rt.status_snapshot()) send_heartbeat(rt, std::move(*snapshot));
  // The first due poll soon, spread over two seconds so that a wall's screens do not ask at once.
  const auto jitter = static_cast<std::int64_t>((rt.random ? rt.random() : 0.0) * 2000);
  rt.due_poll_at = rt.system_now() + 1000 + std::clamp<std::int64_t>(jitter, 0, 1999);
  rt.parts.sensors->stage_started(rt);
}

void PlayerLink::maybe_fetch_manifest(Runtime& rt) {
  if (rt.manifest_request_pending || rt.link_state == "revoked" || !rt.logged_in) return;
  rt.manifest_request_pending = true;
  if (rt.sync_route != Runtime::SyncRoute::absent) {
    rt.pending_sync.wants.manifest = true;
    return;
  }
  rt.spawn(Pool::requests,
           [client = rt.api, tx = rt.events, cell = rt.config.cell] { fetch_manifest(client, tx, cell); });
}

void PlayerLink::maybe_fetch_data(Runtime& rt) {
  if (rt.data_request_pending || rt.link_state != "running" || !rt.logged_in) return;
  rt.data_request_pending = true;
  if (rt.sync_route != Runtime::SyncRoute::absent) {
    rt.pending_sync.wants.data = true;
    return;
  }
  std::optional<std::string> version;
  if (auto doc = rt.parts.playback->current_data_doc(rt)) version = json_string_field(*doc, "data_version");
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, version] { fetch_data(client, tx, version); });
}

void Runtime::ack_commands(std::vector<std::string> ids) {
  std::erase_if(ids, [](const std::string& id) { return id.starts_with("local:"); });
  if (ids.empty()) return;
  spawn(Pool::requests, [client = api, tx = events, ids = std::move(ids)] { ack_commands_task(client, tx, ids); });
}

std::string realtime_client_id(const std::string& device_id, std::uint32_t draw) {
  std::string out = device_id.empty() ? std::string("player") : device_id;
  out += '-';
  // The low 24 bits of the draw, most significant first.
  const char low[3] = {static_cast<char>(draw >> 16), static_cast<char>(draw >> 8), static_cast<char>(draw)};
  out += hex_lower(std::string_view(low, 3));
  return out;
}

std::vector<std::string> collect_ids(const Json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& v : values)
    if (v.is_object())
      if (auto it = v.find("id"); it != v.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

std::vector<std::string> caps_filter(std::string_view header, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = header.find(',', start);
    std::string_view part = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!part.empty()) {
      for (const auto& name : names)
        if (ascii_equal_nocase(name, part)) {
          out.emplace_back(part);
          break;
        }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> collect_keys_in_set(const Json& values, const std::function<bool(const std::string&)>& holds,
                                             const std::set<std::string, std::less<>>& wanted) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto key = v.find("key");
    if (key == v.end() || !key->is_string()) continue;
    const auto& k = key->get_ref<const std::string&>();
    if ((wanted.empty() || wanted.contains(k)) && !holds(k)) out.push_back(k);
  }
  return out;
}

std::optional<std::string> non_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
    return text;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  return text;
}

std::optional<std::pair<std::string, Json>> collection_entry(const std::string& id, const std::vector<Json>& records) {
  if (records.empty()) return std::nullopt;
  return std::pair{id, Json(records)};
}

bool manifest_version_differs(const Json& a, const Json& b) {
  auto version = [](const Json& doc) -> std::string {
    if (!doc.is_object()) return "";
    auto it = doc.find("manifest_version");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  };
  return version(a) != version(b);
}

std::int64_t due_delay(const api::ApiResult<Json>& result) {
  if (!result) return result.error().code == "no_desk" ? due_no_desk_ms : due_retry_ms;
  auto member = [&](const char* name) -> std::int64_t {
    if (!result->is_object()) return 0;
    auto it = result->find(name);
    return it == result->end() ? 0 : core_wasm::integer_number(*it).value_or(0);
  };
  const std::int64_t next_at = member("next_at");
  const std::int64_t server_now = member("server_now");
  // Far-apart values must not overflow: clamp in wide arithmetic.
  const __int128 delay = static_cast<__int128>(next_at) - server_now;
  if (delay <= due_min_ms) return due_min_ms;
  if (delay > due_max_ms) return due_max_ms;
  return static_cast<std::int64_t>(delay);
}

void PlayerLink::due_answer(Runtime& rt, DueAnswer& answer) {
  const auto jitter = std::clamp<std::int64_t>(
      static_cast<std::int64_t>((rt.random ? rt.random() : 0.0) * 2000), 0, 1999);
  if (!answer.result && answer.result.error().code == "revoked") rt.on_api_error(answer.result.error(), "due");
  rt.due_poll_at = rt.system_now() + jitter + due_delay(answer.result);
}

std::optional<std::string> manifest_version_to_confirm(const Json* current, bool next_held, bool version_wanted,
                                                       bool resync_asked, std::int64_t now) {
  if (!current || !current->is_object() || next_held || version_wanted || resync_asked) return std::nullopt;
  auto expires = current->find("expires_at");
  if (expires == current->end()) return std::nullopt;
  auto at = core_wasm::integer_number(*expires);
  if (!at || static_cast<__int128>(*at) - 360000 <= now) return std::nullopt;
  auto version = current->find("manifest_version");
  return version != current->end() && version->is_string() ? version->get<std::string>() : std::string();
}

Json sync_body(const Runtime::PendingSync& pending, const std::optional<std::string>& manifest_version,
               const std::optional<Json>& data_doc) {
  Json body = Json::object();
  if (pending.wants.due) body["due"] = true;
  Json have = Json::object();
  if (pending.wants.manifest) {
    have["hours"] = 12;
    have["manifest_version"] = manifest_version ? Json(*manifest_version) : Json(nullptr);
    have["names"] = "program";
    have["prefetch"] = 1;
  }
  if (pending.wants.data) {
    auto version = data_doc ? json_string_field(*data_doc, "data_version") : std::nullopt;
    have["data_version"] = version ? Json(*version) : Json(nullptr);
  }
  if (!have.empty()) body["have"] = std::move(have);
  if (pending.heartbeat) body["heartbeat"] = *pending.heartbeat;
  return body;
}

void PlayerLink::send_heartbeat(Runtime& rt, Json report) {
  rt.last_heartbeat_at = rt.server_now();
  rt.last_report_key = heartbeat::report_key(report);
  if (rt.link_state == "bad_link") return;
  if (rt.sync_route != Runtime::SyncRoute::absent) {
    rt.pending_sync.heartbeat = std::move(report);
    return;
  }
  // On workers of its own: its answer brings the service's commands, and it
  // must not wait behind acknowledgements or other requests a slow service holds.
  rt.spawn(Pool::heartbeat, [client = rt.api, tx = rt.events, report = std::move(report)] {
    post_heartbeat(client, tx, report);
  });
}

void PlayerLink::send_due(Runtime& rt) {
  rt.due_poll_at.reset();
  if (rt.link_state == "running") {
    if (rt.sync_route != Runtime::SyncRoute::absent) {
      rt.pending_sync.wants.due = true;
      return;
    }
    rt.spawn(Pool::requests, [client = rt.api, tx = rt.events] { post_due(client, tx); });
    return;
  }
  const auto jitter = std::clamp<std::int64_t>(
      static_cast<std::int64_t>((rt.random ? rt.random() : 0.0) * 2000), 0, 1999);
  rt.due_poll_at = rt.system_now() + due_max_ms + jitter;
}

void PlayerLink::start_due_requests(Runtime& rt) {
  if (rt.sync_request_pending || rt.sync_route == Runtime::SyncRoute::absent || rt.pending_sync.empty()) return;
  if (rt.pending_sync.heartbeat && rt.link_state == "running" && rt.logged_in) {
    // Let the due poll and the data check ride along when they are near.
    if (rt.due_poll_at && *rt.due_poll_at - rt.system_now() <= 10000) send_due(rt);
    if (rt.degraded->http_ok() && !rt.data_request_pending && sat_sub(rt.data_check_at, rt.server_now()) <= 10000)
      maybe_fetch_data(rt);
  }
  Runtime::PendingSync taken = std::exchange(rt.pending_sync, {});
  std::optional<std::string> version;
  if (taken.wants.manifest)
    version = manifest_version_to_confirm(rt.parts.playback->current_manifest(rt),
                                          rt.parts.playback->next_manifest(rt) != nullptr,
                                          rt.wanted_manifest_version.has_value(), rt.resync_asked, rt.server_now());
  std::optional<Json> data_doc;
  if (taken.wants.data) data_doc = rt.parts.playback->current_data_doc(rt);
  Json body = sync_body(taken, version, data_doc);
  rt.sync_request_pending = true;
  // The heartbeat's workers: the sync carries it (and at most one is under way).
  rt.spawn(Pool::heartbeat, [client = rt.api, tx = rt.events, body = std::move(body), taken = std::move(taken)] {
    post_sync(client, tx, body, taken.heartbeat, taken.wants);
  });
}

void PlayerLink::sync_answer(Runtime& rt, SyncAnswer& answer) {
  rt.sync_request_pending = false;
  auto jitter = [&rt] {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>((rt.random ? rt.random() : 0.0) * 2000), 0, 1999);
  };
  if (!answer.result && answer.result.error().status == 404) {
    log::info(log_target, "sync: not on this server, using the separate routes");
    rt.sync_route = Runtime::SyncRoute::absent;
    Runtime::PendingSync merged = std::exchange(rt.pending_sync, {});
    if (!merged.heartbeat) merged.heartbeat = std::move(answer.heartbeat);
    merged.wants.manifest = merged.wants.manifest || answer.wants.manifest;
    merged.wants.data = merged.wants.data || answer.wants.data;
    merged.wants.due = merged.wants.due || answer.wants.due;
    if (merged.wants.manifest) {
      rt.manifest_request_pending = false;
      maybe_fetch_manifest(rt);
    }
    if (merged.wants.data) {
      rt.data_request_pending = false;
      maybe_fetch_data(rt);
    }
    if (merged.wants.due) send_due(rt);
    if (merged.heartbeat) send_heartbeat(rt, std::move(*merged.heartbeat));
    return;
  }
  if (!answer.result) {
    if (answer.wants.manifest) rt.manifest_request_pending = false;
    if (answer.wants.data) {
      rt.data_request_pending = false;
      rt.data_check_at = sat_add(rt.server_now(), 60000);
    }
    if (answer.wants.due) rt.due_poll_at = rt.system_now() + jitter() + due_retry_ms;
    rt.on_api_error(std::move(answer.result.error()), answer.heartbeat ? "heartbeat" : "sync");
    return;
  }
  rt.sync_route = Runtime::SyncRoute::works;
  const Json& body = *answer.result;
  auto part = [&body](const char* name) -> const Json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* heartbeat_part = part("heartbeat");
  const Json* manifest_part = part("manifest");
  const bool manifest_full =
      manifest_part && (!manifest_part->is_object() ||
                        (!manifest_part->contains("unchanged") && !manifest_part->contains("error")));
  if (!heartbeat_part && !manifest_full)
    if (const Json* now = part("server_now"))
      if (auto server_now = core_wasm::integer_number(*now); server_now && *server_now > 0)
        rt.clock.estimate(answer.started_at, *server_now, rt.time->wall_ms());
  rt.degraded->on_http(rt.server_now(), true);
  set_marker(rt);
  if (rt.unreachable_since) {
    rt.unreachable_since.reset();
    rt.server_error.reset();
    rt.report_link_phase();
  }
  if (heartbeat_part) {
    HeartbeatAnswer hb{api::read_server_error(*heartbeat_part), answer.started_at};
    rt.parts.link->heartbeat_answer(rt, hb);
  } else {
    rt.link_answered();
  }
  const Json* data_part = part("data");
  const Json* due_part = part("due");
  if (rt.link_state == "revoked") {
    // A revoked link applies nothing after the revocation: the answer's
    // manifest and data are dropped, and the requests it answered end.
    if (manifest_part || answer.wants.manifest) rt.manifest_request_pending = false;
    if (data_part || answer.wants.data) {
      rt.data_request_pending = false;
      rt.data_check_at = sat_add(rt.server_now(), 60000);
    }
    if (due_part || answer.wants.due) rt.due_poll_at = rt.system_now() + jitter() + due_retry_ms;
    return;
  }
  if (manifest_part && manifest_part->is_object() && manifest_part->value("unchanged", Json(false)) == Json(true)) {
    rt.manifest_request_pending = false;
    rt.manifest_confirmed_at = rt.server_now();
  } else if (manifest_part) {
    ManifestAnswer m{api::read_server_error(*manifest_part), answer.started_at};
    rt.parts.playback->manifest_answer(rt, m);
  } else if (answer.wants.manifest) {
    rt.manifest_request_pending = false;
  }
  if (data_part) {
    auto read = api::read_server_error(*data_part);
    DataAnswer d{read ? api::ApiResult<std::optional<Json>>(std::optional<Json>(std::move(*read)))
                      : api::ApiResult<std::optional<Json>>(std::move(read.error()))};
    rt.parts.playback->data_answer(rt, d);
  } else if (answer.wants.data) {
    rt.data_request_pending = false;
    rt.data_check_at = sat_add(rt.server_now(), 60000);
  }
  if (due_part) {
    DueAnswer d{api::read_server_error(*due_part)};
    due_answer(rt, d);
  } else if (answer.wants.due) {
    rt.due_poll_at = rt.system_now() + jitter() + due_retry_ms;
  }
}

void PlayerLink::restart_session(Runtime& rt) { rt.start_session(); }

void PlayerLink::set_marker(Runtime& rt) {
  const auto& answer = rt.degraded->record();
  if (answer) {
    if (answer->marker != rt.marker_shown) {
      rt.marker_shown = answer->marker;
      rt.parts.playback->push_status(rt);
    }
  } else if (rt.marker_shown) {
    rt.marker_shown = false;
    rt.parts.playback->push_status(rt);
  }
  const std::string mode = rt.degraded->mode();
  if (mode != rt.last_mode) {
    rt.last_mode = mode;
    rt.report_link_phase();
  }
  if (report_told_mode(rt.last_report_key, mode)) return;
  if (rt.degraded->http_ok()) rt.link_attempts = 0;
  rt.arm_early_heartbeat();
}

}  // namespace bx_player::runtime
