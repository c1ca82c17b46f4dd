// What keeps the pages in step with the stage: the page clock and the playing
// position, the status overlay, the channel-and-theme, presence and facts
// messages, the local records, the hello's replay, the service's stage
// messages and session steps, and the live media line of a host with a cast
// plane. Everything here runs on the main loop.
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/content/render/zones.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {


// A clock message is sent again only when the offset moved by more than this.
constexpr std::int64_t clock_tolerance_ms = 20;

using core_wasm::member;

std::string two_digits(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// A text member, or null.
Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The channel id of a variables member: an object's "<id_key>" text, or the member itself when it is a text.
Json id_of(const Json& vars, std::string_view key, std::string_view id_key) {
  const Json* m = member(vars, key);
  if (!m) return nullptr;
  if (m->is_object()) {
    const std::string* id = core_wasm::text_member(*m, id_key);
    return id ? Json(*id) : Json(nullptr);
  }
  if (m->is_string()) return *m;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- pure messages

Json channel_theme_message(const Json& vars) {
  return render::message("vars", core_wasm::json_object("channel", id_of(vars, "channel", "channel_id"), "theme",
                                                     id_of(vars, "theme", "theme_id")));
}

Json facts_message(const std::optional<Json>& facts) {
  return render::message("facts", core_wasm::json_object("facts", facts ? *facts : Json(nullptr)));
}

std::string clock_of_minutes(const Json& at_min) {
  std::int64_t minutes = 0;
  if (at_min.is_number_integer())
    if (auto m = core_wasm::integer_number(at_min)) minutes = *m;
  minutes = core_wasm::arith::floor_mod(minutes, std::int64_t(1440));
  return two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
}

// ---------------------------------------------------------------- the neighbours' defaults

StagePlayback& StageNeighbours::own() {
  if (!playback_) throw std::logic_error("stage neighbours asked before their stage playback was built");
  return *playback_;
}

void StageNeighbours::send_clock(Runtime& rt, bool force) { own().send_clock(rt, force); }
void StageNeighbours::send_position(Runtime& rt) { own().send_position(rt); }
void StageNeighbours::push_status_overlay(Runtime& rt, bool force) { own().push_status_overlay(rt, force); }
void StageNeighbours::replay_to_renderer(Runtime& rt) { own().replay_to_renderer(rt); }
void StageNeighbours::maybe_fetch_session_media(Runtime& rt, const std::string& session_id, bool force) {
  own().request_session_media(rt, session_id, force);
}
void StageNeighbours::presenters(Runtime& rt) { own().hand_to_presenters(rt); }
void StageNeighbours::manifest_settings(Runtime& rt) { rt.parts.sensors->manifest_applied(rt); }

void StageNeighbours::media_retry(Runtime& rt, const std::string& session_id) {
  own().retry_session_media(rt, session_id);
}

// ---------------------------------------------------------------- clock and position

void StagePlayback::send_clock(Runtime& rt, bool force) {
  BX_ASSERT_ON_LOOP(rt);
  const std::optional<std::string> zone = state.venue_zone;
  const std::int64_t offset = rt.clock.offset_ms();
  if (state.last_clock && !force && zone == state.last_clock->zone) {
    const __int128 gap = static_cast<__int128>(state.last_clock->offset) - offset;
    if (gap <= clock_tolerance_ms && gap >= -clock_tolerance_ms) return;
  }
  state.last_clock = PlaybackState::ClockSent{offset, zone};
  rt.parts.show->notify_shell(rt, render::message("clock", core_wasm::json_object("offset_ms", offset, "zone",
                                                                               text_or_null(zone))));
}

void StagePlayback::send_position(Runtime& rt) {
  if (!state.last_play) return;
  Json play = *state.last_play;
  const Json* epoch = member(play, "epoch");
  const std::optional<std::int64_t> e = epoch && epoch->is_number_integer() ? core_wasm::integer_number(*epoch) : std::nullopt;
  if (e && rt.stage.playing.is_programme()) {
    const std::int64_t now = rt.server_now();
    play["position_ms"] = zones::loop_position_ms(now, *e, zones::shots_total_ms(rt.stage.playing.program));
    play["at"] = now;
    play["offset_ms"] = rt.clock.offset_ms();
  }
  emit_page(rt, std::move(play));
}

// ---------------------------------------------------------------- status overlay

Json StagePlayback::status_overlay(Runtime& rt) {
  const std::int64_t now = rt.server_now();
  Json o = Json::object();
  const std::string& link = rt.link_state;
  if (link == "device_limit" || link == "bad_link" || link == "revoked") {
    o["kind"] = link;
    o["stage_name"] = text_or_null(rt.stage_name);
    o["message"] = text_or_null(rt.notice);
  } else if (now < rt.identify_until) {
    o["kind"] = "identify";
    o["title"] = rt.stage_name ? *rt.stage_name : std::string("This screen");
    const std::string& id = rt.config.device_id;
    const std::string device = clip_chars(id, 8);
    o["lines"] = Json::array({rt.config.cell ? "Panel " + *rt.config.cell : std::string("Single screen"),
                              "Device " + device, rt.host->render_caps().platform});
  } else if (!rt.stage.manifest) {
    const auto& answer = rt.degraded->record();
    const bool http = answer && answer->state.http;
    o["kind"] = "waiting";
    o["stage_name"] = text_or_null(rt.stage_name);
    o["message"] = rt.stage_started && !http ? "Offline \u2014 retrying" : "Connecting\u2026";
  } else if (rt.stage.playing.kind == Playing::Kind::idle_card) {
    o["kind"] = "idle";
    o["stage_name"] = text_or_null(rt.stage_name);
    Json idle = Json::object();
    const Json* stage = core_wasm::object_member(*rt.stage.manifest, "stage");
    Json place = nullptr;
    if (stage) {
      if (const std::string* v = core_wasm::text_member(*stage, "venue_name"))
        place = *v;
      else if (const std::string* w = core_wasm::text_member(*stage, "workspace_name"))
        place = *w;
    }
    idle["place"] = std::move(place);
    auto local = time::local_time(now, state.venue_zone);
    idle["time"] = local ? two_digits(local->hour) + ":" + two_digits(local->minute) : std::string("00:00");
    Json zone = nullptr;
    if (state.venue_zone) {
      const char* tz = std::getenv("TZ");
      if (!tz || *state.venue_zone != tz) zone = *state.venue_zone;
    }
    idle["zone"] = std::move(zone);
    Json next_out = nullptr;
    const Json* playback = member(rt.stage.selection, "playback");
    const Json* next = playback ? member(*playback, "next") : nullptr;
    if (next && !next->is_null()) {
      const Json* source = member(*next, "source");
      if (source && !source->is_null())
        next_out = core_wasm::json_object("label", core_wasm::member_or_null(*next, "label"), "at",
                                          clock_of_minutes(core_wasm::member_or_null(*next, "at_min")));
    }
    idle["next"] = std::move(next_out);
    idle["status"] = nullptr;
    o["idle"] = std::move(idle);
  } else {
    o["kind"] = "none";
  }
  if (now < rt.cell_label_until) o["cell_label"] = text_or_null(rt.config.cell);
  return render::message("overlay", std::move(o));
}

void StagePlayback::push_status_overlay(Runtime& rt, bool force) {
  Json message = status_overlay(rt);
  std::string text = message.dump();
  if (!force && text == state.last_overlay_text) return;
  state.last_overlay_text = std::move(text);
  emit_page(rt, std::move(message));
}

// ---------------------------------------------------------------- variables, presence, facts, records

std::optional<Json> StagePlayback::read_channel_theme(Runtime&, const Json& vars) {
  return channel_theme_message(vars);
}

Json StagePlayback::read_facts(Runtime&, const std::optional<Json>& facts) { return facts_message(facts); }

void StagePlayback::send_vars(Runtime& rt) {
  Json vars = core_wasm::json_object("presence", rt.stage.presence ? *rt.stage.presence : Json(nullptr));
  if (rt.stage.hand_presence->variable) vars["hand"] = *rt.stage.hand_presence->variable;
  emit_page(rt, render::message("vars", std::move(vars)));
}

void StagePlayback::collections_text(Runtime& rt) {
  const Json* data = rt.stage.data.get();
  if (!data && rt.stage.manifest) data = member(*rt.stage.manifest, "data");
  std::optional<Json> collections = run_show::data_sources(*rt.stage.sources, data);
  Json message = core_wasm::json_object("collections", collections ? *collections : Json(nullptr), "type",
                                        "local_records");
  std::string text = core_wasm::to_compact(message);
  if (text == state.collections_text) return;
  if (state.collections_text.empty() && !collections) return;  // nothing before the first real collections
  state.collections_text = std::move(text);
  rt.parts.show->notify_shell(rt, message);
}

// ---------------------------------------------------------------- the hello's replay

void StagePlayback::replay_to_renderer(Runtime& rt) {
  // Channel and theme of the last variables.
  if (!rt.stage.vars_text.empty()) {
    if (auto vars = core_wasm::parse_json(rt.stage.vars_text)) emit_page(rt, channel_theme_message(*vars));
  }
  // Presence, while the stage's presence is held.
  if (rt.stage.presence) send_vars(rt);
  // Facts.
  if (rt.stage.facts) emit_page(rt, facts_message(rt.stage.facts));
  // The local records again.
  state.collections_text.clear();
  collections_text(rt);
  // The stage-wall line and the cast record again.
  rt.live_line = Json::object();
  if (rt.held_cast_report) {
    rt.cast_text.clear();
    rt.parts.link->cast_media(rt, *rt.held_cast_report);
  }
  // The live monitor's mode.
  if (rt.parts.commands->monitor_on(rt)) rt.host->emit_render(monitor_message(true));
  // The presenter text, then the session media.
  rt.presenter_text.clear();
  if (auto id = session_id(rt)) neighbours->maybe_fetch_session_media(rt, *id, false);
  // A wall start record not booted yet: the ready time.
  if (rt.boot_progress && !rt.boot_progress->finished && !rt.boot_progress->hello_at)
    rt.boot_progress->hello_at = rt.server_now();
}

// ---------------------------------------------------------------- stage messages

void StagePlayback::story_step(Runtime& rt, Json& message, bool synced) {
  BX_ASSERT_ON_LOOP(rt);
  apply_stage_message(rt, message, synced);
}

void StagePlayback::apply_stage_message(Runtime& rt, const Json& m, bool synced) {
  if (!m.is_object()) return;
  const std::string* reason_text = core_wasm::text_member(m, "reason");
  const std::string reason = reason_text ? *reason_text : std::string();
  // The status push: a fresh snapshot with a heartbeat now.
  const auto status_push = [&] {
    if (auto snapshot = rt.status_snapshot()) rt.parts.link->send_heartbeat(rt, std::move(*snapshot));
  };
  // A command for this screen (or for every screen) answers with the status at once.
  if (reason == "command") {
    const std::string* device = core_wasm::text_member(m, "device_id");
    if (device && *device != rt.config.device_id) return;
    status_push();
    return;
  }
  // A new running order, taken only from a synced stage.
  if (reason == "run") {
    if (synced)
      if (const Json* run = core_wasm::object_member(m, "run")) {
        Json copy = *run;
        rt.parts.show->take_run_order(rt, copy);
      }
    return;
  }
  if (synced && reason == "booth_shot") return;  // the stage input takes a booth's shot before; without it there is no booth
  // A visitor session's story step, when it belongs to the session playing.
  if (synced && reason == "session")
    if (const Json* step = core_wasm::object_member(m, "story_step"); step && apply_session_step(rt, *step)) return;
  if (reason == "facts") status_push();
  // Anything but variables is a manifest or data change: fetch what is not held
  // yet; the session refresh triggers wait out their gate.
  const bool has_vars = m.contains("vars");
  const bool has_manifest_version = m.contains("manifest_version");
  if (reason != "vars" && (!has_vars || has_manifest_version)) {
    if (reason != "data" && (!m.contains("data_version") || has_manifest_version)) {
      const std::string* wanted = core_wasm::text_member(m, "manifest_version");
      const bool held = wanted && ((rt.stage.manifest && manifest_version_of(*rt.stage.manifest) == *wanted) ||
                                   (state.staged_manifest && manifest_version_of(*state.staged_manifest) == *wanted));
      if (!held) rt.parts.link->maybe_fetch_manifest(rt);
      if (rt.session_key_of() && session_refresh::refresh_reason(m)) {
        const std::int64_t now = rt.server_now();
        Runtime::Gate& gate = rt.trigger_gate;
        if (gate.last && core_wasm::arith::sat_sub(now, *gate.last) < gate.interval) {
          if (!gate.pending) gate.pending = core_wasm::arith::sat_add(*gate.last, gate.interval);
          return;
        }
        gate.last = now;
        gate.pending.reset();
        rt.parts.link->fetch_triggers(rt);
      }
      return;
    }
    const std::string* wanted = core_wasm::text_member(m, "data_version");
    const auto data_version = [](const Json* d) -> const std::string* {
      return d ? core_wasm::text_member(*d, "data_version") : nullptr;
    };
    const std::string* current = data_version(rt.stage.data.get());
    const std::string* staged = data_version(state.staged_data ? &*state.staged_data : nullptr);
    if (wanted && ((current && *current == *wanted) || (staged && *staged == *wanted))) return;
    rt.parts.link->maybe_fetch_data(rt);
    return;
  }
  // The variables' channel and theme; a message without them pushes the status.
  const Json* vars = member(m, "vars");
  if (vars && vars->is_object()) {
    // Only what the variables are read for, bounded: the runtime keeps them.
    Json bounded = Json::object();
    if (const std::string* channel = core_wasm::text_member(*vars, "channel"))
      bounded["channel"] = clip_chars(*channel, page_text_chars);
    if (const Json* theme = member(*vars, "theme")) {
      if (theme->is_string())
        bounded["theme"] = clip_chars(theme->get_ref<const std::string&>(), page_text_chars);
      else if (theme->is_object() && core_wasm::to_compact(*theme).size() <= page_message_bytes)
        bounded["theme"] = *theme;
    }
    rt.parts.link->apply_channel_theme(rt, bounded);
  } else {
    status_push();
  }
}

bool StagePlayback::apply_session_step(Runtime& rt, const Json& step) {
  // Only a programme can hold a session.
  Playing& p = rt.stage.playing;
  if (!p.is_programme()) return false;
  // A step for another session is not ours; a stale one is taken and dropped.
  auto outcome = session_refresh::merge_story_step(p.session, step, rt.server_now());
  if (std::holds_alternative<session_refresh::NotForThisSession>(outcome)) return false;
  if (std::holds_alternative<session_refresh::Stale>(outcome)) return true;
  // The session moves on, and its media follow.
  p.session = std::move(std::get<session_refresh::Updated>(outcome).state);
  if (auto id = rt.session_key_of()) neighbours->maybe_fetch_session_media(rt, *id, false);
  return true;
}

// ---------------------------------------------------------------- live media line

LiveMediaLine live_media_line(const Json* cast, bool plays_audio, std::int64_t now, unsigned warm_max) {
  LiveMediaLine out;
  if (!cast || !cast->is_object()) return out;
  const Json* line = core_wasm::object_member(*cast, "line");
  const Json* media = line ? core_wasm::object_member(*line, "media") : nullptr;
  const std::string* url = media ? core_wasm::text_member(*media, "url") : nullptr;
  const std::string* token = media ? core_wasm::text_member(*media, "token") : nullptr;
  if (!url || url->empty() || !token || token->empty()) return out;
  // The line's room and epoch.
  const std::string* room = core_wasm::text_member(*media, "room");
  const Json* epoch = member(*line, "epoch");
  const std::int64_t epoch_ms = epoch && epoch->is_number_integer() ? core_wasm::integer_number(*epoch).value_or(0) : 0;
  Json& r = out.record;
  r["line"] = core_wasm::json_object("epoch", epoch_ms, "room", room ? *room : std::string(), "token", *token,
                                     "url", *url);
  // Who is live, and whether this screen plays their sound.
  const auto audible = [](const Json* entry) {
    if (!entry) return false;
    if (const Json* a = member(*entry, "audio"); a && a->is_boolean()) return a->get<bool>();
    if (const Json* m = member(*entry, "muted"); m && m->is_boolean()) return !m->get<bool>();
    return false;
  };
  const Json* live = core_wasm::object_member(*cast, "live");
  std::optional<std::string> live_id;
  if (live)
    if (const std::string* id = core_wasm::text_member(*live, "identity"); id && !id->empty()) live_id = *id;
  std::optional<std::string> audio_id;
  if (live_id && plays_audio && audible(live)) audio_id = live_id;
  // A handover names who comes next: once due, they are live.
  Json handover = nullptr;
  if (const Json* h = core_wasm::object_member(*cast, "handover")) {
    const Json* to = core_wasm::object_member(*h, "to");
    const std::string* to_id = to ? core_wasm::text_member(*to, "identity") : nullptr;
    if (to_id && !to_id->empty() && *to_id != live_id) {
      const Json* at = member(*h, "at");
      const std::int64_t at_ms = at && at->is_number_integer() ? core_wasm::integer_number(*at).value_or(0) : 0;
      const bool due = at_ms <= now;
      handover = core_wasm::json_object("at", at_ms, "due", due, "from", text_or_null(live_id), "to", *to_id);
      if (due) {
        live_id = *to_id;
        audio_id.reset();
        if (plays_audio && audible(to)) audio_id = *to_id;
      } else {
        out.handover_at = at_ms;
      }
    }
  }
  r["live"] = text_or_null(live_id);
  r["audio"] = text_or_null(audio_id);
  r["handover"] = std::move(handover);
  // The identities to warm up: at most warm_max, never the live one, no repeats.
  Json warm = Json::array();
  if (const Json* list = member(*cast, "warm"); list && list->is_array())
    for (const auto& e : *list) {
      if (warm.size() >= warm_max) break;
      const std::string* id = e.is_object() ? core_wasm::text_member(e, "identity") : nullptr;
      if (!id || id->empty() || *id == live_id) continue;
      if (std::find(warm.begin(), warm.end(), Json(*id)) != warm.end()) continue;
      warm.push_back(*id);
    }
  r["warm"] = std::move(warm);
  return out;
}

PlaybackPart::LiveLine StagePlayback::live_media_line(Runtime&, const Json* cast_state, bool plays_audio,
                                                      std::int64_t now, int warm_max) {
  auto line = runtime::live_media_line(cast_state, plays_audio, now, unsigned(std::clamp(warm_max, 0, 2)));
  return LiveLine{std::move(line.record), line.handover_at};
}

}  // namespace bx_player::runtime
