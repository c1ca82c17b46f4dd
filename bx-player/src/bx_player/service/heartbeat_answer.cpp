// The heartbeat's answer: revocation, settings, the stage's channel and
// theme, facts, the cast, monitoring, the running order, the warm session,
// print jobs and commands, applied member by member.
#include "bx_player/media/monitor.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/settings/settings.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

// A warm session counts when its "session" object has a non-empty text "_id".
bool warm_session_counts(const Json& v) {
  if (!v.is_object()) return false;
  auto session = v.find("session");
  return session != v.end() && json_string_field(*session, "_id").has_value();
}

}  // namespace

void PlayerLink::heartbeat_answer(Runtime& rt, HeartbeatAnswer& answer) {
  if (!answer.result) {
    rt.on_api_error(std::move(answer.result.error()), "heartbeat");
    return;
  }
  const Json& a = *answer.result;
  auto member = [&a](const char* name) -> const Json* {
    if (!a.is_object()) return nullptr;
    auto it = a.find(name);
    return it == a.end() ? nullptr : &*it;
  };
  if (const Json* server_now = member("server_now"))
    if (auto v = core_wasm::integer_number(*server_now); v && *v > 0) rt.clock.estimate(answer.started_at, *v, rt.clock.now());
  const std::int64_t now = rt.server_now();
  rt.degraded->on_http(now, true);
  set_marker(rt);
  if (rt.unreachable_since) {
    rt.unreachable_since.reset();
    rt.server_error.reset();
    rt.report_link_phase();
  }
  if (const Json* revoked = member("revoked"); revoked && *revoked == Json(true)) {
    rt.revoked_link("Revoked.");
    return;
  }
  rt.link_answered();
  if (const Json* config = member("config"); config && config->is_object()) {
    if (auto sync = config->find("sync"); sync != config->end())
      rt.parts.wall->apply_transports(rt, sync->is_null() ? std::nullopt : std::optional<Json>(*sync));
    if (auto settings = rt.host->settings()) {
      settings->set_clock_offset(rt.clock.offset_ms());
      const auto version_before = settings->remote_stamp();
      if (settings->apply_remote(*config)) {
        rt.daily_restart_at = rt.next_daily_restart_at(now);
        rt.parts.playback->apply_stage_presence(rt);
        rt.parts.playback->spawn_engage_thread(rt);
      }
      if (settings->remote_stamp() != version_before) {
        // The service must hear of the new settings even when the report's key is the same.
        rt.last_report_key = std::string();
        rt.arm_early_heartbeat();
      }
    }
  }
  if (const Json* vars = member("vars"); vars && vars->is_object()) apply_channel_theme(rt, *vars);
  if (const Json* facts = member("facts")) {
    if (facts->is_null())
      apply_facts(rt, std::nullopt);
    else if (facts->is_object())
      apply_facts(rt, *facts);
  }
  if (auto report = monitor::cast_report(a)) cast_media(rt, std::move(*report));
  if (const Json* monitoring = member("monitoring"); monitoring && monitoring->is_boolean())
    rt.monitoring_allowed = monitoring->get<bool>();
  if (const Json* run = member("run"); run && run->is_object()) {
    Json copy = *run;
    rt.parts.show->take_run_order(rt, copy);
  }
  if (const Json* warm = member("warm_session")) apply_warm_session(rt, *warm);
  if (rt.print_station) {
    std::int64_t waiting = 0;
    if (const Json* print = member("print"); print && print->is_object())
      if (auto it = print->find("waiting"); it != print->end())
        if (auto n = core_wasm::integer_number(*it); n && *n >= 0) waiting = *n;
    rt.parts.print->jobs_waiting(rt, waiting);
  }
  const Json* commands = member("commands");
  std::vector<Json> batch = api::read_commands(commands ? *commands : Json(nullptr));
  if (!batch.empty()) rt.parts.commands->handle_batch(rt, std::move(batch));
}

void PlayerLink::apply_warm_session(Runtime& rt, const Json& warm) {
  const bool counts = warm_session_counts(warm);
  if (counts) {
    if (rt.warm_session && *rt.warm_session == warm) return;
    rt.warm_session = warm;
  } else {
    if (!rt.warm_session) return;
    rt.warm_session.reset();
  }
  if (rt.session_key_of()) return;  // the session now playing keeps its media
  if (rt.warm_session) {
    auto id = json_string_field((*rt.warm_session)["session"], "_id");
    rt.parts.playback->maybe_fetch_session_media(rt, *id, false);
    return;
  }
  if (rt.presenter_without_session) {
    rt.presenter_without_session = false;
    Json message{{"session_id", nullptr}, {"type", "presenter"}, {"v", 1}};
    rt.presenter_text = message.dump();
    rt.emit_render(message);
  }
}

void PlayerLink::apply_channel_theme(Runtime& rt, const Json& value) {
  Json record = Json::object();
  auto channel = json_string_field(value, "channel");
  record["channel"] = channel ? Json(*channel) : Json(nullptr);
  if (value.is_object())
    if (auto theme = value.find("theme"); theme != value.end())
      if (theme->is_object() || (theme->is_string() && !theme->get_ref<const std::string&>().empty()))
        record["theme"] = *theme;
  if (rt.channel_theme && *rt.channel_theme == record) return;
  rt.channel_theme = std::move(record);
  rt.stage.vars = rt.channel_theme;  // what the selection's conditions read
  rt.parts.show->select_show(rt);
}

void PlayerLink::apply_facts(Runtime& rt, std::optional<Json> facts) {
  const std::optional<std::string> before = rt.facts ? std::optional(rt.facts->dump()) : std::nullopt;
  const std::optional<std::string> after = facts ? std::optional(facts->dump()) : std::nullopt;
  if (before == after) return;
  rt.facts = std::move(facts);
  rt.stage.facts = rt.facts;  // what the selection's conditions read
  rt.parts.show->notify_shell(rt, rt.parts.playback->read_facts(rt, rt.facts));
  rt.parts.show->select_show(rt);
}

void PlayerLink::cast_media(Runtime& rt, Json report) {
  std::string text = report.dump();
  auto cast = report.is_object() ? report.find("cast") : report.end();
  rt.cast_state = report.is_object() && cast != report.end() ? *cast : Json::object();
  rt.held_cast_report = std::move(report);
  refresh_live_line(rt);
  if (text == rt.cast_text) return;
  rt.cast_text = std::move(text);
  rt.parts.show->notify_shell(rt, *rt.held_cast_report);
}

}  // namespace bx_player::runtime
