// The zone deck: the layout of the zones and each zone's playback.

#include "bx_player/show/zone_play.hpp"

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/assets.hpp"
#include "bx_player/wall/geometry.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "bx_player/link/status.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::zone_deck {

namespace {

using core_wasm::arith::sat_add;
using core_wasm::arith::sat_sub;

using core_wasm::text_or_empty;

// The manifest's version text for a zone's view: the manifest version, then
// "+" and the data version when that is a non-empty text.
std::string zone_versions(const Json* manifest, const Json* data) {
  std::string versions = manifest ? text_or_empty(*manifest, "manifest_version") : std::string();
  if (data && data->is_object())
    if (const std::string* dv = core_wasm::text_member(*data, "data_version"); dv && !dv->empty())
      versions += "+" + *dv;
  return versions;
}

// The playback of a zone's answer of the selection: selection."zones".<zone>."playback".
Json zone_playback_of(const Json& selection, std::string_view zone) {
  const Json* zones = core_wasm::member(selection, "zones");
  const Json* answer = zones ? core_wasm::member(*zones, zone) : nullptr;
  return answer ? core_wasm::member_or_null(*answer, "playback") : Json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- layout

Json ZoneDeck::vars_message(Runtime& rt, const Json& vars) {
  if (auto built = rt.parts.playback->read_channel_theme(rt, vars)) return std::move(*built);
  // Takes an id from either form: {"channel_id": "c1"} and "c1" both give "c1". An object without
  // a text id, or any other kind of value, gives null.
  auto id_of = [&](const char* name, const char* id_key) -> Json {
    const Json* v = core_wasm::member(vars, name);
    if (!v) return nullptr;
    if (v->is_object())
      if (const std::string* id = core_wasm::text_member(*v, id_key)) return *id;
    return v->is_string() ? *v : Json(nullptr);
  };
  return render::message("vars", core_wasm::json_object("channel", id_of("channel", "channel_id"), "theme",
                                                     id_of("theme", "theme_id")));
}

ZonePerf& ZoneDeck::perf(Runtime& rt) {
  // Built on first use from the host's budget, capped at max_zones. While the record exists a
  // later change of zone_budget is not picked up, so a limit lowered by judge_perf stays lowered.
  if (!perf_state) {
    const unsigned budget = std::min(rt.zone_budget, static_cast<unsigned>(zones::max_zones));
    perf_state = ZonePerf{budget, budget, 0};
  }
  return *perf_state;
}

// Schedules the selected arrangement once, as pending, and makes it current in the first call at
// or after its start. Nothing here wakes up by itself at that moment, so the function has to be
// called again for the change to happen. The host gets the new layout when it is scheduled, while
// zone_playback goes on with current until the switch.
void ZoneDeck::zone_layout(Runtime& rt, const Json& selection, const Json& manifest, std::int64_t) {
  BX_ASSERT_ON_LOOP(rt);
  const std::int64_t now2 = rt.server_now();
  // The arrangement the selection names, if any.
  const std::optional<zones::Arrangement> arrangement = zones::read_arrangement(selection);
  arrangement_id = arrangement ? std::optional(arrangement->id) : std::nullopt;
  // Zones beyond what this screen can play are left out; a change in how many
  // are left out goes to the service with an early heartbeat.
  const unsigned ok = perf(rt).zones_ok;
  const std::size_t count = arrangement ? arrangement->zones.size() : 0;
  const std::size_t left_out = count > ok ? count - ok : 0;
  if (left_out != zones_left_out) {
    zones_left_out = left_out;
    rt.arm_early_heartbeat();
  }
  // The arrangement as it will be laid: cut to the zones this screen can play.
  const zones::Arrangement laid = arrangement ? zones::cut_to(*arrangement, ok) : zones::full_arrangement();
  // The key of an unchanged layout is not written out again.
  if (!keyed_layout || !(*keyed_layout == laid)) {
    keyed_layout = laid;
    keyed_key = zones::layout_key(laid);
  }
  const std::string& key = keyed_key;
  const std::string versions = read_versions(manifest, rt.stage.data.get());
  // Compared before layout_versions is overwritten, since the start time below depends on whether
  // this call brought new versions.
  const bool same_versions = versions == layout_versions;
  layout_versions = versions;
  // A layout that comes with a fresh manifest switch (under 5 s ago) starts
  // from the switch's moment, so the screens of a wall agree on it.
  std::int64_t base = now2;
  const std::optional<std::int64_t> switch_at = rt.parts.playback->manifest_switch_at(rt);
  // Say the manifest switched at 10400 and zones are playing. One screen gets here at 11100,
  // another at 12900: both count from 10400, round down to 10000 and start at 12000. Counting from
  // their own time they would start at 13000 and 14000. For the second screen 12000 has already
  // passed, so its layout becomes current in this same call.
  if (switch_at && !same_versions && *switch_at <= now2 && sat_sub(now2, *switch_at) < 5000) base = *switch_at;
  // A new layout starts on the second boundary two seconds ahead while zones
  // play (the pages get time to load), at once when none did.
  if (key != scheduled_layout_key) {
    scheduled_layout_key = key;
    std::optional<std::int64_t> start;
    if (zones_active) {
      start = sat_add(core_wasm::arith::sat_mul(core_wasm::arith::floor_div(base, 1000), 1000), 2000);
    } else if (laid.zones.empty()) {
      pending.reset();
    } else {
      start = now2;
    }
    if (start) {
      log::info(log_target, "zones: arrangement " + log_safe(laid.id) + " (" + std::to_string(laid.zones.size()) +
                                " zone(s)) at " + std::to_string(*start));
      pending = Pending{laid, *start};
      zones_active = true;
      fit_wall(rt, manifest, laid, *start);
    }
  }
  // The pending layout becomes current once its start has come; zones that
  // left it forget their state.
  if (pending && now2 >= pending->start) {
    current = std::move(pending->arrangement);
    pending.reset();
    zones_changed(rt, current);
    // Only done at the switch, because zones of the outgoing arrangement go on playing while the
    // next one is pending. A zone that comes back later starts with an empty record and is loaded
    // afresh.
    std::erase_if(zone_states, [&](const auto& entry) {
      return std::none_of(current.zones.begin(), current.zones.end(),
                          [&](const zones::Zone& z) { return z.zone_id == entry.first; });
    });
    rt.parts.playback->spawn_engage_thread(rt);
    apply_interaction_config(rt);
    rt.parts.playback->start_camera_threads(rt);
    rt.arm_early_heartbeat();
  }
}

bool ZoneDeck::zones_on_stage(Runtime&) {
  // The pending arrangement decides alone: on the way back to the full stage this is already false
  // while current still holds zones.
  if (pending) return !pending->arrangement.zones.empty();
  return !current.zones.empty();
}

void ZoneDeck::fit_wall(Runtime& rt, const Json& manifest, const zones::Arrangement& arrangement, std::int64_t at) {
  const Json* s = core_wasm::object_member(manifest, "stage");
  const Json stage = s ? *s : Json::object();
  auto positive = [&](const char* name, double fallback) {
    const Json* v = core_wasm::member(stage, name);
    return v && v->is_number() && v->get<double>() > 0 ? v->get<double>() : fallback;
  };
  const double w = positive("width", 1920);
  const double h = positive("height", 1080);
  std::optional<zones::PanelPlace> panel;
  if (rt.config.cell) {
    if (auto p = geometry::this_panel(core_wasm::member_or_null(stage, "wall"), Json(*rt.config.cell)))
      panel = zones::PanelPlace{p->id, p->x, p->y, p->width, p->height, p->rotation};
  }
  const std::string* fit = core_wasm::text_member(stage, "fit");
  rt.host->build_views(zones::layout(arrangement, w, h, fit ? *fit : "contain", panel, at, rt.clock.offset_ms()));
}

void ZoneDeck::refit(Runtime& rt) {
  if (!zones_active) return;
  const zones::Arrangement& chosen = pending ? pending->arrangement : current;
  // A pending layout keeps the start it was given, so building the views again does not move the
  // change.
  const std::int64_t at = pending ? pending->start : rt.server_now();
  // The flags belonged to the views being replaced, so they are cleared before the host builds new
  // ones.
  for (auto& [id, state] : zone_states) state.ready = false;
  if (rt.stage.manifest) {
    const std::shared_ptr<const Json> manifest = rt.stage.manifest;
    const zones::Arrangement copy = chosen;
    fit_wall(rt, *manifest, copy, at);
  }
}

std::vector<zones::ZonePlacement> ZoneDeck::stage_size(Runtime& rt) {
  if (!rt.stage.manifest) return {};
  const Json* stage = core_wasm::member(*rt.stage.manifest, "stage");
  auto number = [&](const char* name, double fallback) {
    const Json* v = stage ? core_wasm::member(*stage, name) : nullptr;
    return v && v->is_number() ? v->get<double>() : fallback;
  };
  return collect_zone_sizes(current.zones, current.gap, number("width", 1920), number("height", 1080),
                            rt.stage.manifest.get());
}

const zones::Zone* ZoneDeck::listed_zone(std::string_view zone) const {
  // Current is searched first, so a zone in both arrangements gives its current record. The
  // pointer leads into current or pending and must not be kept across a zone_layout, which may
  // replace either.
  for (const auto* list : {&current.zones, pending ? &pending->arrangement.zones : nullptr}) {
    if (!list) continue;
    for (const auto& z : *list)
      if (z.zone_id == zone) return &z;
  }
  return nullptr;
}

void ZoneDeck::notify_shell(Runtime& rt, const Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  // Only page messages reach the pages (an object with a text "type").
  if (!core_wasm::text_member(message, "type")) return;
  Json aliased = with_programme_aliases(message);
  if (zones_active) rt.host->zones_message(std::nullopt, aliased);
  rt.host->emit_render(aliased);
}

bool ZoneDeck::refresh_zone_plays(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  if (!zones_on_stage(rt)) return false;
  const std::int64_t now = rt.server_now();
  // shots_timing works on a copy, so the stored play messages keep their own position and time. A
  // zone without a play message is passed over, yet the answer is still true, since the screen
  // does show zones.
  for (const auto& [id, state] : zone_states)
    if (auto refreshed = shots_timing(id, state, now, rt.clock.offset_ms()))
      rt.host->zones_message(refreshed->first, with_programme_aliases(std::move(refreshed->second)));
  return true;
}

void ZoneDeck::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  const ZonePerf& p = perf(rt);
  if (p.zones_max > 0) s.zones_ok = p.zones_ok;
  s.zone_arrangement = arrangement_id;
  s.zones_over = static_cast<std::int64_t>(zones_left_out);
  s.zones_shown.clear();
  for (const auto& z : current.zones) s.zones_shown.push_back(z.zone_id);
}

void ZoneDeck::send(Runtime& rt, const std::string& zone, Json message) {
  // Spellings are added on the way out only, so the messages kept in ZoneState stay in the
  // runtime's own spelling.
  rt.host->zones_message(zone, with_programme_aliases(std::move(message)));
}

// ---------------------------------------------------------------- playback of each zone

void ZoneDeck::zone_playback(Runtime& rt, const Json& selection, const Json& clock) {
  BX_ASSERT_ON_LOOP(rt);
  // The current arrangement is copied: a zone's playback may not change it, but stays safe if it did.
  const std::vector<zones::Zone> list = current.zones;
  for (const zones::Zone& zone : list) {
    const Json* zones = core_wasm::member(selection, "zones");
    const Json* answer = zones ? core_wasm::member(*zones, zone.zone_id) : nullptr;
    // A zone without an answer gets null, which play_zone reads as an idle card and so unloads the
    // zone.
    play_zone(rt, zone, answer ? *answer : Json(nullptr), clock);
  }
}

// Decides what one zone shows, and acts only when that changed. The wanted view is boiled down to
// view_key; when it equals the stored one, nothing is loaded. Otherwise a programme from the
// manifest goes straight to zone_shots, an idle or blank card unloads the zone, and a story or
// session is fetched by zone_task and comes back through program_zones.
void ZoneDeck::play_zone(Runtime& rt, const zones::Zone& zone, const Json& answer, const Json& clock) {
  if (!rt.stage.manifest) return;
  const std::shared_ptr<const Json> manifest = rt.stage.manifest;
  const std::shared_ptr<const Json> data = rt.stage.data;
  // The zone's entry in the stage; a zone the stage does not list plays nothing.
  const Json* entry = zones_of_stage(*manifest, zone.zone_id);
  if (!entry) return;
  // Creates the record on first sight of the zone. zone_shots and program_zones look it up with
  // find and give up when it is missing, so a zone has to pass here first.
  ZoneState& state = zone_states[zone.zone_id];
  // The zone's playback and its variables from the selection's answer.
  const Json playback = answer.is_object() ? core_wasm::member_or_null(answer, "playback") : Json(nullptr);
  const Json vars = playback.is_object() ? core_wasm::member_or_null(playback, "vars") : Json(nullptr);
  // What the zone plays: the core answers it as the zone's "play", as for the
  // stage; an answer without one names it in its "playback".
  const Json* play_member = core_wasm::object_member(answer, "play");
  const Json& chosen = play_member ? *play_member : playback;
  // Variables go to the zone's page only when they changed.
  bool send_vars = false;
  if (!vars.is_null()) {
    std::string text = vars.dump();
    if (text != state.vars_text) {
      // A null "vars" leaves the remembered text alone, so the same variables coming back after it
      // are not sent again.
      state.vars_text = std::move(text);
      send_vars = true;
    }
  }
  // The key of the view the zone shows: a programme, a session, a story fetch or a card.
  const std::string* k = core_wasm::text_member(chosen, "kind");
  const std::string kind = k ? *k : "idle_card";
  const std::string date = text_or_empty(clock, "date");
  std::string view_key;
  if (kind.empty()) {
    // An empty kind matches no branch further down: the zone keeps showing what it had, but the
    // cleared key makes the next real view count as new.
    view_key.clear();
  } else if (kind == "program") {
    view_key = "p:" + text_or_empty(chosen, "key");
  } else if (kind == "session") {
    view_key = "s:" + text_or_empty(chosen, "session_id");
  } else if (kind == "keep" || kind == "fetch") {
    // Keep and fetch share one key, so "keep" after a fetch of the same story is an unchanged
    // view. The date is part of it, so a story is fetched again when the clock's date changes.
    view_key = "f:" + text_or_empty(chosen, "story_id") + ":" + date + ":" + text_or_empty(chosen, "layout");
  } else {
    view_key = kind;
  }
  // The manifest and data versions now: a programme loads again under new ones.
  const std::string versions = zone_versions(manifest.get(), data.get());
  // An explicit epoch for a programme; a new one restarts the shots there.
  std::optional<std::int64_t> epoch;
  bool epoch_changed = false;
  if (kind == "program")
    if (const Json* e = core_wasm::member(chosen, "epoch")) epoch = core_wasm::integer_number(*e);
  // Judged before the stored epoch is replaced. A programme that had no epoch and now gets one
  // counts as changed; one that loses its epoch does not, and its shots run on.
  if (epoch) epoch_changed = !state.epoch || *state.epoch != *epoch;
  state.epoch = epoch;
  // The same view needs no new load (a programme also needs the same versions).
  const bool same_view = state.view_key == view_key && (kind != "program" || state.versions == versions);
  // Sent ahead of the early return, so changed variables reach a page whose view stays the same.
  if (send_vars) send(rt, zone.zone_id, vars_message(rt, vars));
  if (same_view) {
    // A moved epoch needs just a new "play" with the recomputed position; the programme is not
    // loaded again.
    if (epoch && epoch_changed && state.play && !state.play->session) {
      const std::int64_t now = rt.server_now();
      state.play->started_at = *epoch;
      Json play = play_message(rt, *state.play, now);
      state.play_message = play;
      send(rt, zone.zone_id, std::move(play));
    }
    return;
  }
  // "keep" holds whatever the zone shows now.
  if (kind == "keep") return;
  // Stored before the branches because zone_task sends this key with its request, and
  // program_zones drops an answer whose key no longer matches.
  state.view_key = view_key;
  state.versions = versions;
  if (kind == "blank" || kind == "idle_card") {
    zone_shots(rt, zone.zone_id, zone, entry, playback, std::nullopt);
  } else if (kind == "fetch") {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("kind", "story");
    pairs.emplace_back("id", text_or_empty(chosen, "story_id"));
    pairs.emplace_back("date", date);
    pairs.emplace_back("day", core_wasm::to_compact(core_wasm::member_or_null(clock, "day")));
    pairs.emplace_back("min", core_wasm::to_compact(core_wasm::member_or_null(clock, "min")));
    pairs.emplace_back("tz", text_or_empty(*manifest, "time_zone"));
    if (const std::string* layout = core_wasm::text_member(chosen, "layout")) pairs.emplace_back("layout", *layout);
    const std::string* story = core_wasm::text_member(chosen, "story_id");
    // The missing session id at the end is what marks the answer as a story in program_zones.
    zone_task(rt, zone.zone_id, std::move(pairs), story ? std::optional(*story) : std::nullopt, std::nullopt);
  } else if (kind == "session") {
    const std::string id = text_or_empty(chosen, "session_id");
    zone_task(rt, zone.zone_id, {{"kind", "session"}, {"id", id}}, std::nullopt, id);
  } else if (kind == "program") {
    const std::string key = text_or_empty(chosen, "key");
    const Json* programme = layout_programs(*entry, key);
    // The zone goes on with what it shows. As view_key and versions are stored already, the key is
    // looked up again only when one of them changes.
    if (!programme) return;
    Json program = core_wasm::member_or_null(*programme, "program");
    // The programme entry for the key in the zone's layout programmes.
    if (program.is_null()) program = Json::object();
    if (program.is_object()) {
      Json urls = Json::object();
      if (const Json* own = core_wasm::object_member(program, "urls")) urls = *own;
      const AssetUrls map = rt.parts.playback->widget_requests(rt, *manifest, data.get());
      for (const auto& [name, url] : map.urls) {
        // An asset URL replaces an own URL of the same name. A new name is added only without an
        // "@": with {"a": u1} as own, assets "a" and "a@2" change "a" and add nothing.
        if (auto it = urls.find(name); it != urls.end())
          *it = url;
        else if (name.find('@') == std::string::npos)
          urls[name] = url;
      }
      program["urls"] = std::move(urls);
    }
    // The programme's own URLs, with the assets' where they name the same key.
    std::string play_key = text_or_empty(*manifest, "manifest_version") + ":" + zone.zone_id + ":" + key;
    // The key changes with the manifest version.
    std::optional<std::int64_t> started_at;
    const ZonePlay* now_playing = state.play && !state.play->session ? &*state.play : nullptr;
    // Take the playing key "12:z1:p3" and manifest version 13: the wanted key is "13:z1:p3", but
    // the ending ":z1:p3" and equal shots show it is the same programme. It keeps the old key,
    // zone_shots then sees the same play and sends no new "play", and the loop runs on without a
    // jump. Changed shots take the new key and start anew.
    if (now_playing &&
        (now_playing->play_key == play_key ||
         (now_playing->play_key.ends_with(":" + zone.zone_id + ":" + key) &&
          core_wasm::member_or_null(now_playing->program, "shots") == core_wasm::member_or_null(program, "shots")))) {
      play_key = now_playing->play_key;
      started_at = epoch ? epoch : now_playing->started_at;
    } else if (epoch) {
      started_at = epoch;
    } else if (const Json* vf = core_wasm::member(*programme, "valid_from")) {
      // With neither an epoch nor a whole-number "valid_from", started_at stays empty and the play
      // message carries a null epoch.
      started_at = core_wasm::integer_number(*vf);
    }
    // The same programme under a new manifest version keeps its key and epoch;
    // the epoch asked for wins, else the entry's "valid_from".
    zone_shots(rt, zone.zone_id, zone, entry, playback, ZonePlay{started_at, std::move(play_key), std::move(program), {}});
  }
}

Json ZoneDeck::play_message(Runtime& rt, const ZonePlay& play, std::int64_t now) {
  return render::message("play", core_wasm::json_object(
                                  "program_key", play.play_key, "epoch",
                                  play.started_at ? Json(*play.started_at) : Json(nullptr), "position_ms",
                                  zones::loop_position(play.program, play.started_at, now), "at", now, "offset_ms",
                                  rt.clock.offset_ms()));
}

// Puts a zone's programme up or takes it down, for programmes from the manifest and fetched ones
// alike. It sends up to two messages, first the load and then "play", and either can be left out:
// renewed URLs under the same key give a load alone, while another key always gives a "play".
void ZoneDeck::zone_shots(Runtime& rt, const std::string& zone_id, const zones::Zone& zone, const Json* zone_entry,
                          const Json& playback, std::optional<ZonePlay> play) {
  const std::int64_t now = rt.server_now();
  auto it = zone_states.find(zone_id);
  if (it == zone_states.end()) return;
  ZoneState& state = it->second;
  // Nothing to play: the zone unloads (and says so only when it had something).
  if (!play) {
    const bool something = state.play || state.load_message;
    state.play.reset();
    state.load_message.reset();
    state.url_signature.reset();
    state.token_expiry.reset();
    state.play_message.reset();
    state.media.reset();
    if (something) send(rt, zone_id, render::message("unload", Json::object()));
    return;
  }
  const bool same_play = state.play && state.play->play_key == play->play_key;
  // Load again only when the programme or its URLs changed, or when the URL
  // tokens come near their expiry and the new programme renews them.
  const std::string signature = session_refresh::playback_key(play->play_key, play->program);
  const std::optional<std::int64_t> expiry = session_refresh::urls_expire_at(play->program);
  // Tokens with at least media_reuse_ms left are kept. Below that, the programme is loaded again
  // unless the new tokens expire no later than the held ones, as a reload would then gain nothing;
  // a new programme without any expiry is loaded.
  const bool keep = state.url_signature == signature &&
                    (!state.token_expiry || sat_sub(*state.token_expiry, now) >= media_reuse_ms ||
                     (expiry && *expiry <= *state.token_expiry));
  std::optional<Json> load;
  if (!keep)
    load = zone_stage_layout(rt, zone, zone_entry, playback, play->play_key, play->program, play->session.has_value());
  // Built while play still holds its value; the next line moves it into the record.
  Json play_msg = play_message(rt, *play, now);
  state.play = std::move(play);
  if (load) {
    state.load_message = *load;
    state.url_signature = signature;
    // Expiry and signature are stored with a load only, so they describe the URLs last sent to the
    // page.
    state.token_expiry = expiry;
    send(rt, zone_id, std::move(*load));
  }
  // The same programme keeps running: no new "play".
  state.play_message = play_msg;
  if (!same_play) send(rt, zone_id, std::move(play_msg));
}

// ---------------------------------------------------------------- fetched programmes

void ZoneDeck::zone_task(Runtime& rt, const std::string& zone, std::vector<std::pair<std::string, std::string>> pairs,
                         std::optional<std::string> story_id, std::optional<std::string> session_id) {
  // The view_key is copied as it is now. It travels with the request and lets program_zones tell
  // whether the zone still wants the answer.
  auto it = zone_states.find(zone);
  std::string key = it != zone_states.end() ? it->second.view_key : std::string();
  // The task runs on the requests pool, so it takes copies of all it needs and touches neither the
  // deck nor its records.
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, zone, key = std::move(key), pairs = std::move(pairs),
                            story_id = std::move(story_id), session_id = std::move(session_id)]() mutable {
    fetch_task(std::move(client), std::move(tx), zone, std::move(key), std::move(story_id), std::move(session_id),
               std::move(pairs));
  });
}

void fetch_task(api::ApiClient client, EventSender events, std::string zone, std::string key,
                std::optional<std::string> story_id, std::optional<std::string> session_id,
                std::vector<std::pair<std::string, std::string>> query) {
  // Taken before the request goes out, because program_zones hands it to the clock estimate
  // together with the server's time in the answer.
  const std::int64_t started_at = client.wall_ms();
  ZoneFetchAnswer answer{std::move(zone), std::move(key), client.program(query), std::move(story_id),
                         std::move(session_id), started_at};
  events.send(std::move(answer));  // dropped when the runtime has stopped
}

void fetch_session_media(api::ApiClient client, EventSender events, std::string session_id, std::string zone,
                         std::optional<std::string> media_url) {
  const std::string path =
      media_url ? *media_url : "/api/player/session-media?session_id=" + api::percent_encode(session_id);
  api::ApiResult<Json> result = client.get(path);
  events.send(ZoneMediaAnswer{std::move(zone), std::move(session_id), std::move(result)});
}

void ZoneDeck::program_zones(Runtime& rt, ZoneFetchAnswer& a) {
  // An answer for a view the zone no longer wants is dropped.
  auto it = zone_states.find(a.zone);
  if (it == zone_states.end() || it->second.view_key != a.key) return;
  if (!a.result) {
    // Clearing the key makes the next selection see a new view and fetch again; what the zone
    // plays now is left running.
    it->second.view_key.clear();
    rt.on_api_error(std::move(a.result.error()), "program");
    return;
  }
  const Json& answer = *a.result;
  // The server's clock comes with every answer.
  if (const Json* s = core_wasm::member(answer, "server_now"))
    if (auto server_now = core_wasm::integer_number(*s); server_now && *server_now >= 1) {
      // Done before rt.server_now() is read below, so the start of a story already follows the
      // updated clock.
      rt.clock.estimate(a.started_at, *server_now, rt.system_now());
      rt.hold_clock();
    }
  // The zone must still be listed in the stage and in the arrangement.
  if (!rt.stage.manifest) return;
  const std::shared_ptr<const Json> manifest = rt.stage.manifest;
  const Json* entry = zones_of_stage(*manifest, a.zone);
  const zones::Zone* listed = nullptr;
  for (const auto& z : current.zones)
    if (z.zone_id == a.zone) listed = &z;
  if (!entry || !listed) return;
  const zones::Zone zone = *listed;
  const Json playback = zone_playback_of(rt.stage.selection, a.zone);
  ZoneState& state = it->second;
  const std::int64_t now = rt.server_now();
  std::optional<std::int64_t> since;
  if (const Json* s = core_wasm::member(answer, "since")) since = core_wasm::integer_number(*s);
  if (!a.session_id) {
    // A story programme: the same shots keep the key and the loop's epoch.
    const std::string story = a.story_id.value_or("");
    const Json shots = core_wasm::member_or_null(answer, "shots");
    ZonePlay play;
    // The closing colon keeps story "s1" from matching a key of story "s10". Equal shots mean the
    // running loop is kept: same key, and the old start unless the answer brings its own "since".
    if (state.play && !state.play->session && state.play->play_key.starts_with("story:" + a.zone + ":" + story + ":") &&
        core_wasm::member_or_null(state.play->program, "shots") == shots) {
      play.program = answer;
      if (play.program.is_object()) play.program["shots"] = core_wasm::member_or_null(state.play->program, "shots");
      play.play_key = state.play->play_key;
      play.started_at = since ? since : state.play->started_at;
    } else {
      const std::string* mv = core_wasm::text_member(answer, "manifest_version");
      // Without a manifest version the request's start time ends the key, so a later fetch with
      // other shots gets another key.
      play.play_key = "story:" + a.zone + ":" + story + ":" + (mv ? *mv : std::to_string(a.started_at));
      play.program = answer;
      play.started_at = since ? *since : now;
    }
    zone_shots(rt, a.zone, zone, entry, playback, std::move(play));
    return;
  }
  // A session programme: its key names the zone, the session and the start of its intro.
  std::int64_t intro = 0;
  if (const Json* i = core_wasm::object_member(answer, "intro"))
    if (const Json* s = core_wasm::member(*i, "started_at")) intro = core_wasm::integer_number(*s).value_or(0);
  const Json* session = core_wasm::member(answer, "session");
  ZonePlay play;
  // For zone z1, session s4 and no intro the key is "session:z1:s4:0". A restarted intro changes
  // the last part and so brings a new "play".
  play.play_key = "session:" + a.zone + ":" + *a.session_id + ":" + std::to_string(intro);
  play.program = answer;
  // Set to {} when the answer has no session, because the presence of this field is what marks a
  // session programme elsewhere.
  play.session = session && !session->is_null() ? *session : Json::object();
  zone_shots(rt, a.zone, zone, entry, playback, std::move(play));
  // Comes after zone_shots, because the address of the token and the presenter message are both
  // taken from state.play.
  media_token_url(rt, a.zone, *a.session_id, false);
}

// ---------------------------------------------------------------- session media

void ZoneDeck::media_token_url(Runtime& rt, const std::string& zone, const std::string& session_id, bool forced) {
  auto it = zone_states.find(zone);
  if (it == zone_states.end()) return;
  ZoneState& state = it->second;
  // Media held for this session are sent again while more than media_reuse_ms remains; forced
  // skips this and asks for new ones.
  if (!forced && state.media && state.media->session_id == session_id &&
      sat_sub(state.media->expires_at, rt.server_now()) >= media_reuse_ms + 1) {
    const Json media = state.media->media;
    zone_presenters(rt, zone, session_id, media);
    return;
  }
  // One request per zone at a time, forced or not; media_token clears the mark on success and on
  // failure.
  if (state.media_pending) return;
  state.media_pending = true;
  std::optional<std::string> address;
  if (state.play && state.play->session)
    if (const std::string* url = core_wasm::text_member(state.play->program, "media_token_url"); url && !url->empty())
      address = *url;
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, zone, session_id, address = std::move(address)]() mutable {
    fetch_session_media(std::move(client), std::move(tx), session_id, zone, std::move(address));
  });
}

void ZoneDeck::media_token(Runtime& rt, ZoneMediaAnswer& a) {
  auto it = zone_states.find(a.zone);
  if (it == zone_states.end()) return;
  ZoneState& state = it->second;
  state.media_pending = false;
  if (!a.result) {
    const api::ApiError& e = a.result.error();
    rt.record_error(e.code, "session media (" + a.zone + "): " + e.message);
    return;
  }
  const Json& answer = *a.result;
  const std::string token = text_or_empty(answer, "token");
  const std::int64_t expires_at = session_refresh::token_exp(token, rt.server_now());
  Json media = core_wasm::json_object("token", token, "url", core_wasm::member_or_null(answer, "url"));
  // Kept even when the zone has moved on, so that a return to the session can reuse them; sent to
  // the page only while that session plays.
  state.media = ZoneMedia{a.session_id, media, expires_at};
  if (state.play && state.play->session &&
      state.play->play_key.starts_with("session:" + a.zone + ":" + a.session_id + ":"))
    zone_presenters(rt, a.zone, a.session_id, media);
}

void ZoneDeck::zone_presenters(Runtime& rt, const std::string& zone, const std::string& session_id,
                               const Json& media) {
  auto it = zone_states.find(zone);
  if (it == zone_states.end() || !it->second.play || !it->second.play->session) return;
  const ZonePlay& play = *it->second.play;
  const zones::Zone* listed = listed_zone(zone);
  // Audio needs both sides: the zone's audio in the arrangement and a true "plays_audio" in its
  // manifest stage. Anything missing leaves it false.
  bool plays_audio = false;
  if (listed && listed->audio && rt.stage.manifest)
    if (const Json* entry = zones_of_stage(*rt.stage.manifest, zone))
      if (const Json* stage = core_wasm::object_member(*entry, "stage"))
        if (const Json* pa = core_wasm::member(*stage, "plays_audio"); pa && pa->is_boolean()) plays_audio = pa->get<bool>();
  const bool is_object = play.program.is_object();
  Json payload = core_wasm::json_object(
      "invite_presenter", is_object ? core_wasm::member_or_null(play.program, "invite_presenter") : Json(nullptr),
      "media", media, "plays_audio", plays_audio, "presenters",
      is_object ? core_wasm::member_or_null(play.program, "presenters") : Json(nullptr), "session",
      media_deck_assets(rt, *play.session), "session_id", session_id);
  send(rt, zone, render::message("presenter", std::move(payload)));
}

Json ZoneDeck::media_deck_assets(Runtime& rt, const Json& session) { return deck_with_cached_assets(rt, session); }

// Points a session's deck at files the cache already holds. A file counts only when it is among
// the assets read from the manifest and data and the store has it; otherwise its address stays as
// received. The caller's session is not changed.
Json deck_with_cached_assets(Runtime& rt, const Json& session) {
  if (!rt.stage.manifest) return session;
  std::shared_ptr<cache::Cache> store;
  if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->manager())
    store = part->manager()->store();
  const std::vector<cache::AssetRecord> assets = cache::read_assets(*rt.stage.manifest, rt.stage.data.get());
  auto cached_key = [&](const std::string& asset_id) -> std::optional<std::string> {
    if (!store) return std::nullopt;
    for (const auto& a : assets)
      if (a.asset_id == asset_id && store->contains(a.key)) return a.key;
    return std::nullopt;
  };
  Json copy = session;
  if (!copy.is_object()) return copy;
  auto deck = copy.find("deck");
  if (deck == copy.end() || !deck->is_object()) return copy;
  const std::string* url = core_wasm::text_member(*deck, "url");
  const std::string* sha = core_wasm::text_member(*deck, "sha256");
  if (url && !url->empty() && sha)
    if (auto key = cached_key("deck:" + *sha)) (*deck)["local_url"] = rt.host->asset_url(*key);
  // Looked up only after "local_url" was added, as that insertion into the same object may
  // invalidate pointers and iterators into it.
  const Json* media_assets = core_wasm::object_member(*deck, "media_assets");
  auto media_urls = deck->find("media_urls");
  if (media_assets && !media_assets->empty() && media_urls != deck->end() && media_urls->is_object()) {
    for (const auto& [name, id] : media_assets->items()) {
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
      if (auto key = cached_key(id.get<std::string>())) (*media_urls)[name] = rt.host->asset_url(*key);
    }
  }
  return copy;
}

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime {

// Current zones z1, z2 and pending z2, z3 give z1, z2, z3. Here z2 keeps its current rectangle but
// takes the pending audio setting, ahead of the switch.
std::vector<zones::Zone> zone_list(const zone_deck::ZoneDeck& deck) {
  std::vector<zones::Zone> list = deck.current.zones;
  if (deck.pending)
    for (const auto& z : deck.pending->arrangement.zones) {
      auto it = std::find_if(list.begin(), list.end(), [&](const zones::Zone& e) { return e.zone_id == z.zone_id; });
      if (it != list.end()) it->audio = z.audio;
      else list.push_back(z);
    }
  return list;
}

}  // namespace bx_player::runtime
