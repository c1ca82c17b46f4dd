#include "bx_player/stage/playback.hpp"
#include "bx_player/loop/log_target.hpp"

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/audience/input_config.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/timers.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/content/render/zones.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/wall/wall.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::int64_t report_delay_ms = 2000;
constexpr std::int64_t token_margin_ms = 600000;
constexpr const char* bad_manifest_text = "The server sent a manifest this player cannot read.";

using core_wasm::arith::sat_add;
using core_wasm::arith::sat_sub;

using core_wasm::member;

std::string text_or_empty(const Json& v, std::string_view key) {
  const std::string* s = core_wasm::text_member(v, key);
  return s ? *s : std::string();
}

void arm_report(Runtime& rt) { rt.arm_early_heartbeat(); }

// The "program" and "shots" of a programme value, compared as JSON (a missing member is null).
Json shots_of(const Json& program) { return core_wasm::member_or_null(program, "shots"); }

bool is_run_key(const std::string& key) {
  return key.starts_with("run:") ||
         (key.starts_with("session:") &&
          (key.find(":run:") != std::string::npos || key.find(":run-outro:") != std::string::npos));
}

std::optional<std::string> session_id_of(const Playing& p) {
  if (!p.is_programme() || !p.session) return std::nullopt;
  const Json* s = member(*p.session, "session");
  if (!s) return std::nullopt;
  const std::string* id = core_wasm::text_member(*s, "_id");
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace

// ---------------------------------------------------------------- readings

std::string manifest_version_of(const Json& document) { return text_or_empty(document, "manifest_version"); }

Json monitor_message(bool on) { return core_wasm::json_object("on", on, "type", "monitor"); }

bool collections_all_empty(const Json& collections) {
  if (!collections.is_object()) return true;
  for (const auto& [name, list] : collections.items())
    if (list.is_array() && !list.empty()) return false;
  return true;
}


std::string message_type(const Json& msg) {
  if (!msg.is_object()) return {};
  auto t = msg.find("type");
  if (t == msg.end()) t = msg.find("t");
  return t != msg.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// ---------------------------------------------------------------- the part

StagePlayback::StagePlayback(std::shared_ptr<StageNeighbours> n) { set_neighbours(std::move(n)); }

void StagePlayback::set_neighbours(std::shared_ptr<StageNeighbours> next) {
  if (neighbours && neighbours->playback_ == this) neighbours->playback_ = nullptr;
  neighbours = std::move(next);
  neighbours->playback_ = this;
}

StagePlayback::~StagePlayback() {
  if (neighbours->playback_ == this) neighbours->playback_ = nullptr;
}

void StagePlayback::emit_page(Runtime& rt, Json message) {
  rt.host->emit_render(zone_deck::with_programme_aliases(std::move(message)));
}

bool StagePlayback::capability(std::string_view name) const {
  const Json& caps = state.renderer_capabilities;
  if (caps.is_array()) {
    for (const auto& c : caps)
      if (c.is_string() && c.get_ref<const std::string&>() == name) return true;
    return false;
  }
  if (caps.is_object()) {
    auto it = caps.find(name);
    if (it == caps.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    return true;
  }
  return false;
}

bool StagePlayback::offers_input() const { return capability("input"); }

RendererFacts StagePlayback::renderer_facts(Runtime&) {
  RendererFacts facts;
  facts.failed = state.renderer_failed;
  facts.offers_input = offers_input();
  facts.multi_pointer = interaction::flag_of(state.renderer_capabilities, "multi_pointer");
  facts.first_ready_at = state.first_ready_at;
  facts.ext_origin = state.ext_origin;
  return facts;
}

void StagePlayback::configure_renderer(bool native_audio, const std::string& tier) {
  state.native_audio = native_audio;
  state.renderer_tier = tier;
}

// ---- renderer link

void StagePlayback::renderer_loaded(Runtime& rt, const RendererLoaded&) {
  // A fresh page holds nothing: its media report and its mounted extensions are gone.
  state.reports.media = MediaReport{};
  rt.mounted_extensions.clear();
}

void StagePlayback::renderer_message(Runtime& rt, Json& msg) {
  const std::int64_t now = std::max<std::int64_t>(0, rt.system_now());
  rt.renderer_beat_at = now;
  const std::string type = message_type(msg);
  if (type != "ready") {
    page_report(rt, type, msg);
    return;
  }
  const Json* v = member(msg, "v");
  const bool v_is_one = v && v->is_number_integer() && core_wasm::integer_number(*v) == std::int64_t(render_protocol);
  if (!v_is_one) {
    // The renderer's version as sent when it is a non-negative integer, else 0.
    std::string n = "0";
    if (v && v->is_number_unsigned())
      n = std::to_string(v->get<std::uint64_t>());
    else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
      n = std::to_string(v->get<std::int64_t>());
    const std::string text = "The renderer speaks render protocol v" + n + "; this player speaks v" +
                             std::to_string(render_protocol) + ".";
    state.renderer_error = "bad_version";
    rt.record_error("renderer_protocol", text);
    state.renderer_failed = true;
    rt.host->renderer_failed(text);
    return;
  }
  // A renderer that answers is no longer failing: the restarts in a row start again.
  rt.renderer_ready = true;
  if (!state.first_ready_at) state.first_ready_at = now;
  rt.renderer_restarts = 0;
  state.hellos += 1;
  // The renderer's version and tier go to the log once per hello.
  if (log::enabled(log::Level::info)) {
    const std::string* version = core_wasm::text_member(msg, "renderer_version");
    const std::string* tier = core_wasm::text_member(msg, "tier");
    log::info(log_target, "renderer ready: " + log_safe(version ? *version : "?") + " (v1, tier " +
                          log_safe(tier ? *tier : "?") + ")");
  }
  // The bundle version the status reports, and what the page says it can do.
  if (const std::string* version = core_wasm::text_member(msg, "renderer_version"); version && !version->empty())
    rt.renderer_bundle = *version;
  state.renderer_capabilities = core_wasm::member_or_null(msg, "capabilities");
  // Only "full" and "lite" are tiers; any other word keeps the tier before.
  if (const std::string* tier = core_wasm::text_member(msg, "tier"); tier && (*tier == "full" || *tier == "lite"))
    state.renderer_tier = *tier;
  // A fresh page knows no clock yet: send the offset at once.
  neighbours->send_clock(rt, true);
  // A renderer that restarted lost its page: load again what was shown, with
  // fresh asset URLs for a programme.
  if (state.last_load) {
    if (rt.stage.playing.is_programme()) {
      const Playing& p = rt.stage.playing;
      state.url_signature = session_refresh::playback_key(p.key, p.program);
      state.token_expiry = session_refresh::urls_expire_at(p.program);
      emit_page(rt, stage_playback(rt, p.key, p.program));
    } else {
      emit_page(rt, *state.last_load);
    }
  }
  // Where the loop stands, and the status overlay as it is now.
  neighbours->send_position(rt);
  neighbours->push_status_overlay(rt, true);
  // Everything else the page had been told (zones, sounds, cast, booth, ...).
  neighbours->replay_to_renderer(rt);
  // The data document goes again: the new page has not seen any version.
  state.last_data_version.reset();
  apply_data(rt);
  // The download progress of a boot screen that still shows.
  if (rt.boot_progress && !rt.boot_progress->finished && asset_tally(rt)) rt.parts.link->push_boot_progress(rt);
  arm_report(rt);
}

bool StagePlayback::asset_tally(Runtime& rt) {
  if (!rt.boot_progress || rt.boot_progress->finished) return false;
  auto& progress = rt.boot_progress->progress;
  std::vector<cache::AssetRecord> assets;
  if (state.staged_manifest)
    assets = read_assets(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr);
  else if (rt.stage.manifest)
    assets = read_assets(*rt.stage.manifest, rt.stage.data.get());
  if (assets.empty()) {
    if (!progress) return false;
    progress.reset();
    return true;
  }
  std::shared_ptr<cache::Cache> store;
  if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->manager())
    store = part->manager()->store();
  std::uint64_t cached = 0;
  if (store)
    for (const auto& a : assets)
      if (store->contains(a.key)) ++cached;
  const BootProgress::Progress tally{cached, assets.size()};
  if (progress && progress->done == tally.done && progress->total == tally.total) return false;
  progress = tally;
  return true;
}

// ---- asset URLs

AssetUrls StagePlayback::widget_requests(Runtime& rt, const Json& manifest, const Json* data) {
  AssetUrls out;
  std::optional<std::string> leader;
  if (!rt.degraded->http_ok()) leader = neighbours->leader_base(rt);
  const std::string base = rt.asset_base.empty() ? rt.config.server_url.value_or("") : rt.asset_base;
  std::shared_ptr<cache::Cache> store;
  if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->manager())
    store = part->manager()->store();
  for (const auto& a : read_assets(manifest, data)) {
    if (a.key.size() >= 7 && a.key.starts_with("widget:")) continue;
    std::string url;
    if (store && store->contains(a.key)) {
      url = rt.host->asset_url(a.key);
      if (!out.cached_keys.empty()) out.cached_keys += '\n';
      out.cached_keys += a.key;
    } else if (!leader) {
      url = api::absolute_url(base, a.url);
    } else {
      url = *leader + "/a/" + api::percent_encode(a.key);
    }
    if (!a.asset_id.empty()) out.urls[a.asset_id] = url;
    out.urls.emplace(a.key, std::move(url));
  }
  return out;
}

std::vector<std::string> StagePlayback::cached_asset_ids(Runtime& rt, const Json& manifest, const Json* data) {
  std::vector<std::string> out;
  std::shared_ptr<cache::Cache> store;
  if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->manager())
    store = part->manager()->store();
  if (!store) return out;
  for (const auto& a : read_assets(manifest, data))
    if (!a.asset_id.empty() && store->contains(a.key)) out.push_back(a.asset_id);
  return out;
}

// ---- the load message

Json StagePlayback::stage_playback(Runtime& rt, const std::string& key, const Json& program) {
  const Json* manifest = rt.stage.manifest.get();
  const Json* data = rt.stage.data.get();
  // The stage as the manifest describes it, with the selection's booth facets.
  Json stage = manifest ? core_wasm::member_or_null(*manifest, "stage") : Json(nullptr);
  const Json playback = core_wasm::member_or_null(rt.stage.selection, "playback");
  stage = booth_facets(stage, playback);
  // Asset URLs: the cache's own where held, else the server's or the wall leader's.
  AssetUrls urls;
  if (manifest) urls = widget_requests(rt, *manifest, data);
  // The programme's own URLs give way to those of the assets they name.
  Json prog = program;
  if (prog.is_object())
    if (auto u = prog.find("urls"); u != prog.end() && u->is_object())
      for (auto it = u->begin(); it != u->end(); ++it)
        if (auto m = urls.urls.find(it.key()); m != urls.urls.end()) *it = m->second;
  // Whether this screen plays the wall's sound.
  const Json wall = stage.is_object() ? core_wasm::member_or_null(stage, "wall") : Json(nullptr);
  const bool audio = neighbours->plays_wall_audio(rt, wall);
  const bool session = rt.stage.playing.is_programme() && rt.stage.playing.session.has_value();
  // What the host plays natively: audio only, and only when the page asks for no channels.
  const bool native_audio = state.native_audio, native_video = false;
  bool channels = false;
  if (const Json* c = core_wasm::object_member(program, "channels"); c && !c->empty()) channels = true;
  Json urls_json = Json::object();
  for (const auto& [k, v] : urls.urls) urls_json[k] = v;
  // What the host can do for the page: platform, media, extensions, cast.
  const RenderCaps caps = rt.host->render_caps();
  const ExtensionOffer offer = rt.host->extension_origin();
  // The host's capability bits: the low byte is the cast plane, bit 8 allows
  // cast warm-up, the third byte is its maximum.
  const LiveLineCaps bits = rt.host->live_line_caps();
  Json host = render::host_record(caps.platform, native_video, native_audio, {offer.capabilities, offer.origin},
                                  bits.bytes[0] != 0, bits.tier(), rt.config.device_id);
  Json fonts = manifest ? core_wasm::member_or_null(*manifest, "fonts") : Json::array();
  Json fit = "contain";
  if (const std::string* f = core_wasm::text_member(stage, "fit")) fit = *f;
  Json payload = core_wasm::json_object(
      "program_key", key, "native_media", native_audio && (native_video || !channels), "program", std::move(prog),
      "urls", std::move(urls_json), "data", data ? *data : Json(nullptr), "stage", std::move(stage), "fit",
      std::move(fit), "cell", rt.config.cell ? Json(*rt.config.cell) : Json(nullptr), "audio", audio, "tier",
      rt.config.render_tier ? Json(*rt.config.render_tier) : Json(nullptr), "session", session, "fonts", std::move(fonts), "host", std::move(host));
  return render::message("load", std::move(payload));
}

// ---- play and unload

void StagePlayback::empty_sounds(Runtime& rt) {
  state.sounds.clear();
  state.played_sounds.clear();
  if (rt.timers) rt.timers->cancel(sound_timer_prefix, true);
  if (rt.planned_sounds.empty()) return;
  rt.planned_sounds.clear();
  rt.audio_generation += 1;
  rt.host->play_sound(SoundRequest::stop_all());
}

void StagePlayback::send_load(Runtime& rt, const Playing& p) {
  Json load = stage_playback(rt, p.key, p.program);
  emit_page(rt, load);
  state.last_load = std::move(load);
}

void StagePlayback::play_or_unload(Runtime& rt, Playing next) {
  // The same programme already on a page that answers needs nothing.
  if (next == rt.stage.playing && rt.renderer_ready) return;
  // Remember what played before the switch: its key and its visitor session.
  const bool same_key = rt.stage.playing.is_programme() && next.is_programme() && rt.stage.playing.key == next.key;
  const std::optional<std::string> former_session = session_id_of(rt.stage.playing);
  rt.stage.playing = std::move(next);
  const Playing& p = rt.stage.playing;
  // A visitor session that ended tells the neighbours.
  if (former_session && !session_id_of(p)) neighbours->session_left(rt);
  // Nothing to play: the page unloads and the sounds stop.
  if (!p.is_programme()) {
    state.last_load.reset();
    state.url_signature.reset();
    state.token_expiry.reset();
    state.last_play.reset();
    empty_sounds(rt);
    emit_page(rt, render::message("unload", Json::object()));
  } else {
    // Load again only when the programme or its URLs changed, or when the URL
    // tokens come near their expiry and the new programme renews them.
    const std::string signature = session_refresh::playback_key(p.key, p.program);
    const std::optional<std::int64_t> expiry = session_refresh::urls_expire_at(p.program);
    const std::int64_t now = rt.server_now();
    bool keep = state.url_signature == signature &&
                (!state.token_expiry || sat_sub(*state.token_expiry, now) >= token_margin_ms ||
                 (expiry && *expiry <= *state.token_expiry));
    if (!keep) {
      send_load(rt, p);
      state.url_signature = signature;
      state.token_expiry = expiry;
    }
    // Where the loop stands now, by the server's clock.
    const std::int64_t at = rt.server_now();
    Json play = render::message(
        "play", core_wasm::json_object("program_key", p.key, "epoch", p.epoch ? Json(*p.epoch) : Json(nullptr),
                                       "position_ms", zones::loop_position(p.program, p.epoch, at), "at", at, "offset_ms",
                                       rt.clock.offset_ms()));
    // The same programme keeps its sounds and needs no new "play".
    if (!same_key) {
      empty_sounds(rt);
      emit_page(rt, play);
    }
    state.last_play = std::move(play);
  }
  // The overlay shows what plays now.
  neighbours->push_status_overlay(rt, false);
}

void StagePlayback::play_shots(Runtime& rt, std::int64_t epoch) {
  Playing& p = rt.stage.playing;
  if (!p.is_programme() || p.session) return;
  p.epoch = epoch;
  const std::int64_t at = rt.server_now();
  Json play = render::message(
      "play", core_wasm::json_object("program_key", p.key, "epoch", epoch, "position_ms",
                                     zones::loop_position(p.program, p.epoch, at), "at", at, "offset_ms",
                                     rt.clock.offset_ms()));
  empty_sounds(rt);
  emit_page(rt, play);
  state.last_play = std::move(play);
}

void StagePlayback::shot_list_duration(Runtime& rt) {
  const Playing& p = rt.stage.playing;
  if (!p.is_programme() || !p.epoch || !rt.stage.manifest) return;
  const std::string versions = read_versions(*rt.stage.manifest, rt.stage.data.get());
  const std::int64_t length = zones::shots_total_ms(p.program);
  const std::int64_t now = rt.server_now();
  const bool loops = length >= 1;
  const std::int64_t position = zones::loop_position_ms(now, *p.epoch, length);
  neighbours->wall_playing(rt, versions, *p.epoch, position, loops, length);
  arm_report(rt);
}

void StagePlayback::set_pending_switch(std::string version, std::int64_t at) {
  state.pending_switch_version = std::move(version);
  state.pending_switch_at = at;
}

bool StagePlayback::switch_names(const Json& manifest, const Json* data) const {
  return state.pending_switch_version && (manifest_version_of(manifest) == *state.pending_switch_version ||
                                          read_versions(manifest, data) == *state.pending_switch_version);
}

bool StagePlayback::cleared_now(Runtime& rt, const Json& manifest, const Json* data) const {
  const std::string versions = read_versions(manifest, data);
  if (state.cleared_versions != versions) return false;
  // Cleared for the wall's instant: a copy that comes before it waits for
  // it with the staged pair, so that every screen switches at that instant
  // and not at its own next answer; from the instant on it is taken at once.
  // So is one whose instant lies further ahead than a healthy leader commits:
  // such a commit holds no copy of the service's back.
  if (!state.pending_switch_version || !state.pending_switch_at) return true;
  const std::int64_t ahead = core_wasm::arith::sat_sub(*state.pending_switch_at, rt.server_now());
  if (ahead <= 0 || ahead > core_wasm::arith::sat_add(commit_lead_max_ms, commit_grace_ms)) return true;
  return !switch_names(manifest, data);
}

bool StagePlayback::staged_for_wall(Runtime& rt) const {
  if (!state.staged_manifest || !state.pending_switch_at) return false;
  // An instant gone by is taken at the next tick; one further ahead than a
  // healthy leader commits holds nothing back.
  const std::int64_t ahead = core_wasm::arith::sat_sub(*state.pending_switch_at, rt.server_now());
  if (ahead > core_wasm::arith::sat_add(commit_lead_max_ms, commit_grace_ms)) return false;
  return switch_names(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr);
}

void StagePlayback::stage_beside(Runtime& rt) {
  if (!state.beside_manifest || staged_for_wall(rt)) return;
  Json manifest = std::move(*state.beside_manifest);
  std::optional<Json> data = std::move(state.beside_data);
  state.beside_manifest.reset();
  state.beside_data.reset();
  const Json* d = data ? &*data : nullptr;
  if (rt.stage.manifest && read_versions(*rt.stage.manifest, rt.stage.data.get()) == read_versions(manifest, d)) return;
  if (cleared_now(rt, manifest, d))
    switch_manifest(rt, std::move(manifest), std::move(data));
  else
    stage_manifest(rt, std::move(manifest), std::move(data));
}

void StagePlayback::refresh_manifest_assets(Runtime& rt) {
  if (!state.pending_switch_version || !state.pending_switch_at) return;
  if (rt.server_now() < *state.pending_switch_at) return;
  state.manifest_switch_at = state.pending_switch_at;
  // The wall names a pair by its versions text; a switch set with a bare manifest version names it too.
  const Json* staged_data = state.staged_data ? &*state.staged_data : nullptr;
  if (state.staged_manifest && switch_names(*state.staged_manifest, staged_data)) {
    Json m = std::move(*state.staged_manifest);
    std::optional<Json> d = std::move(state.staged_data);
    state.staged_manifest.reset();
    state.staged_data.reset();
    install_manifest(rt, std::move(m), std::move(d));
    return;
  }
  if (rt.stage.manifest && switch_names(*rt.stage.manifest, rt.stage.data.get())) {
    state.pending_switch_version.reset();
    state.pending_switch_at.reset();
  }
}

void StagePlayback::run_keys(Runtime& rt) {
  // After every change of the cache: the presenters first.
  neighbours->presenters(rt);
  const Playing& p = rt.stage.playing;
  if (!p.is_programme() || !rt.stage.manifest) return;
  // A run key programme selects again once its cached assets change.
  if (is_run_key(p.key)) {
    AssetUrls urls = widget_requests(rt, *rt.stage.manifest, rt.stage.data.get());
    if (urls.cached_keys == rt.stage.cached_asset_list) return;
    rt.stage.view_key.clear();
    rt.parts.show->select(rt, false);
    return;
  }
  // Other programmes reload when their cached assets change; a visitor session keeps its page.
  if (p.session) return;
  AssetUrls urls = widget_requests(rt, *rt.stage.manifest, rt.stage.data.get());
  if (urls.cached_keys == rt.stage.cached_asset_list) return;
  rt.stage.cached_asset_list = std::move(urls.cached_keys);
  send_load(rt, p);
}

void StagePlayback::apply_extensions(Runtime& rt) {
  state.ext_origin = rt.host->extension_origin().origin;
  // Extensions the stage no longer offers are unmounted.
  rt.mounted_extensions.retain(zone_deck::offered_of(rt.stage.manifest.get()));
  neighbours->manifest_settings(rt);
}

void StagePlayback::widget_media(Runtime& rt) {
  apply_extensions(rt);
  if (rt.stage.playing.is_programme()) send_load(rt, rt.stage.playing);
}

// ---- programmes

void StagePlayback::answer_succeeded(Runtime& rt, const Json& answer, std::int64_t started_at) {
  // The server's clock comes with every answer.
  if (const Json* s = member(answer, "server_now"))
    if (auto server_now = core_wasm::integer_number(*s); server_now && *server_now >= 1) {
      rt.clock.estimate(started_at, *server_now, rt.system_now());
      rt.hold_clock();
    }
  // A successful answer clears the degraded mode and its marker.
  rt.degraded->on_http(rt.server_now(), true);
  rt.parts.link->set_marker(rt);
  // The service is reachable again.
  if (rt.unreachable_since) {
    rt.unreachable_since.reset();
    rt.server_error.reset();
    rt.report_link_phase();
  }
}

void StagePlayback::fetch_story_program(Runtime& rt, const std::string& story_id, const Json& clock,
                                        const std::optional<std::string>& layout) {
  rt.stage.program_fetch_pending = true;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("kind", "story");
  pairs.emplace_back("id", story_id);
  pairs.emplace_back("date", text_or_empty(clock, "date"));
  pairs.emplace_back("day", core_wasm::to_compact(core_wasm::member_or_null(clock, "day")));
  pairs.emplace_back("min", core_wasm::to_compact(core_wasm::member_or_null(clock, "min")));
  pairs.emplace_back("tz", rt.stage.manifest ? text_or_empty(*rt.stage.manifest, "time_zone") : std::string());
  if (layout) pairs.emplace_back("layout", *layout);
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, pairs = std::move(pairs), key = rt.stage.view_key,
                            story_id]() mutable { fetch_schedule(client, tx, std::move(pairs), key, story_id); });
}

void StagePlayback::fetch_session_program(Runtime& rt, const std::string& session_id) {
  rt.stage.program_fetch_pending = true;
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, session_id] { fetch_by_kind(client, tx, session_id); });
}

void StagePlayback::maybe_fetch_session_media(Runtime& rt, const std::string& session_id, bool force) {
  neighbours->maybe_fetch_session_media(rt, session_id, force);
}

void StagePlayback::program_answer(Runtime& rt, ProgramAnswer& a) {
  // The request is over; a failure is the API's error to handle.
  rt.stage.program_fetch_pending = false;
  if (!a.result) {
    rt.on_api_error(std::move(a.result.error()), "program");
    rt.stage.view_key.clear();
    return;
  }
  const Json& answer = *a.result;
  // The answer sets the clock and clears the degraded mode; one for a view no
  // longer wanted goes no further.
  answer_succeeded(rt, answer, a.started_at);
  if (a.key != rt.stage.view_key) return;
  // A session programme: its key names the session and the start of its intro.
  if (a.session_id) {
    std::int64_t intro = 0;
    if (const Json* i = core_wasm::object_member(answer, "intro"))
      if (const Json* s = member(*i, "started_at"))
        if (auto v = core_wasm::integer_number(*s)) intro = *v;
    Playing next;
    next.kind = Playing::Kind::programme;
    next.key = "session:" + *a.session_id + ":" + std::to_string(intro);
    next.program = answer;
    const Json* session = member(answer, "session");
    next.session = session ? *session : Json::object();
    play_or_unload(rt, std::move(next));
    arm_report(rt);
    neighbours->maybe_fetch_session_media(rt, *a.session_id, false);
    return;
  }
  // A story programme: the same shots keep the key and the loop's epoch.
  const std::string story_id = a.story_id.value_or("");
  rt.stage.changes_at.reset();
  if (const Json* c = member(answer, "changes_at")) rt.stage.changes_at = core_wasm::integer_number(*c);
  std::optional<std::int64_t> since;
  if (const Json* s = member(answer, "since")) since = core_wasm::integer_number(*s);
  Playing next;
  next.kind = Playing::Kind::programme;
  next.story_id = story_id;
  const Playing& cur = rt.stage.playing;
  if (cur.is_programme() && cur.story_id == story_id && shots_of(cur.program) == shots_of(answer)) {
    next.key = cur.key;
    next.program = answer;
    if (next.program.is_object()) next.program["shots"] = shots_of(cur.program);
    next.epoch = since ? since : cur.epoch;
  } else {
    const std::string* mv = core_wasm::text_member(answer, "manifest_version");
    next.key = "story:" + story_id + ":" + (mv ? *mv : std::to_string(a.started_at));
    next.program = answer;
    next.epoch = since ? *since : rt.server_now();
  }
  play_or_unload(rt, std::move(next));
  shot_list_duration(rt);
}

void StagePlayback::program_urls(Runtime& rt, const Json& manifest, const Json* data, const std::string& key,
                                 const std::optional<std::string>& story_id) {
  // The programme entry for the key, from the programmes or the layout programmes.
  const Json* entry = nullptr;
  for (const char* list_name : {"programs", "layout_programs"}) {
    if (const Json* list = core_wasm::array_member(manifest, list_name))
      for (const auto& e : *list)
        if (const std::string* k = core_wasm::text_member(e, "key"); e.is_object() && k && *k == key) {
          entry = &e;
          break;
        }
    if (entry) break;
  }
  if (!entry) return;
  // The asset URLs, and the list of cached keys they came from.
  AssetUrls urls = widget_requests(rt, manifest, data);
  rt.stage.cached_asset_list = urls.cached_keys;
  // The programme's own URLs, with the assets' where they name the same key.
  Json program = core_wasm::member_or_null(*entry, "program");
  if (!member(*entry, "program")) program = Json::object();
  if (program.is_object()) {
    Json merged = Json::object();
    if (const Json* own = core_wasm::object_member(program, "urls")) merged = *own;
    for (const auto& [k, url] : urls.urls) {
      auto it = merged.find(k);
      if (it != merged.end())
        *it = url;
      else if (k.find('@') == std::string::npos)
        merged[k] = url;
    }
    program["urls"] = std::move(merged);
  }
  // The key changes with the manifest version.
  const std::string new_key = manifest_version_of(manifest) + ":" + key;
  // The same programme under a new manifest version keeps its key and epoch;
  // the play epoch asked for wins, else the entry's "valid_from".
  const Playing& cur = rt.stage.playing;
  const std::optional<std::int64_t> override_epoch = rt.stage.play_epoch;
  Playing next;
  next.kind = Playing::Kind::programme;
  const bool keep = cur.is_programme() && !cur.session &&
                    (cur.key == new_key || (cur.key.ends_with(":" + key) && !cur.key.starts_with("story:") &&
                                            !cur.key.starts_with("session:") &&
                                            shots_of(cur.program) == shots_of(program)));
  if (keep) {
    next.key = cur.key;
    next.epoch = override_epoch ? override_epoch : cur.epoch;
  } else {
    next.key = new_key;
    if (override_epoch)
      next.epoch = override_epoch;
    else if (const Json* vf = member(*entry, "valid_from"))
      next.epoch = core_wasm::integer_number(*vf);
  }
  const bool current_key = cur.is_programme() && cur.key == next.key;
  const std::optional<std::int64_t> current_epoch = cur.is_programme() ? cur.epoch : std::nullopt;
  next.program = std::move(program);
  next.story_id = story_id;
  const std::optional<std::int64_t> epoch = next.epoch;
  play_or_unload(rt, std::move(next));
  // The same key under a new epoch restarts the shots there.
  if (current_key && epoch && epoch != current_epoch) play_shots(rt, *epoch);
  shot_list_duration(rt);
}

// ---- manifest and data documents

std::optional<std::string> StagePlayback::manifest_in_force_version(Runtime& rt) {
  if (!rt.stage.manifest) return std::nullopt;
  return manifest_version_of(*rt.stage.manifest);
}

std::optional<std::string> StagePlayback::manifest_version_to_confirm(Runtime& rt) {
  auto v = manifest_in_force_version(rt);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<Json> StagePlayback::current_data_doc(Runtime& rt) {
  if (state.beside_manifest && state.beside_data) return state.beside_data;
  if (state.staged_manifest && state.staged_data) return state.staged_data;
  if (rt.stage.manifest && rt.stage.data) return *rt.stage.data;
  return state.pending_data;
}

void StagePlayback::manifest_answer(Runtime& rt, ManifestAnswer& a) {
  // The request is over; a failure is the API's error to handle.
  rt.manifest_request_pending = false;
  if (!a.result) {
    rt.on_api_error(std::move(a.result.error()), "manifest");
    return;
  }
  // A link revoked while the request ran takes no manifest in: the stage's
  // content stays forgotten, on screen and on disk.
  if (rt.link_state == "revoked") return;
  Json doc = zone_deck::accept_programmes_list(std::move(*a.result));
  // The whole manifest the "resync" asked for has come. A whole answer
  // confirms the manifest as much as an "unchanged" one: without this the
  // supervision would ask again every second for a manifest without "expires_at".
  rt.resync_asked = false;
  state.last_manifest_answer = rt.server_now();
  rt.manifest_confirmed_at = state.last_manifest_answer;
  answer_succeeded(rt, doc, a.started_at);
  // A manifest that is not a programmes manifest is recorded, not applied.
  if (!is_programmes_manifest(doc)) {
    rt.record_error("bad_manifest", bad_manifest_text);
    return;
  }
  rt.parts.wall->named_by_service(rt, doc);
  apply_manifest(rt, std::move(doc));
}

void StagePlayback::apply_programmes(Runtime& rt, Json& manifest) { apply_manifest(rt, manifest); }

void StagePlayback::apply_manifest(Runtime& rt, Json manifest) {
  if (rt.link_state == "revoked") return;
  // The wall's sync transports follow every manifest.
  std::optional<Json> sync;
  if (const Json* s = member(manifest, "sync"); s && !s->is_null()) sync = *s;
  rt.parts.wall->apply_transports(rt, sync);
  std::optional<Json> data = current_data_doc(rt);
  const std::string version = manifest_version_of(manifest);
  // The first manifest, one cleared to switch (and due), or one asked to
  // switch at once is taken now; so is a new version while a visitor session plays.
  if (!rt.stage.manifest || cleared_now(rt, manifest, data ? &*data : nullptr) || state.take_at_once) {
    switch_manifest(rt, std::move(manifest), std::move(data));
    return;
  }
  const std::string current_version = manifest_version_of(*rt.stage.manifest);
  if (session_id_of(rt.stage.playing) && version != current_version) {
    switch_manifest(rt, std::move(manifest), std::move(data));
    return;
  }
  // The same version renewed (a new expiry, say) is saved and used in place.
  if (version == current_version) {
    // A staged pair the wall switches to at an instant still ahead keeps its
    // data until then (a switch of the data alone): the pair in force keeps its
    // own, and the staged one takes the renewed copy of the same manifest.
    if (staged_for_wall(rt)) {
      data = rt.stage.data ? std::optional<Json>(*rt.stage.data) : std::nullopt;
      if (manifest_version_of(*state.staged_manifest) == version) state.staged_manifest = manifest;
    }
    if (!rt.docs().write_doc("manifest", manifest))
      log::warn(log_target, "manifest: the renewed manifest is not saved; the file keeps the one before");
    rt.stage.manifest = std::make_shared<const Json>(std::move(manifest));
    rt.stage.data = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
    apply_extensions(rt);
    queue_cache_plan(rt);
    std::optional<std::int64_t> expires;
    if (const Json* e = member(*rt.stage.manifest, "expires_at")) expires = core_wasm::integer_number(*e);
    rt.degraded->on_manifest(rt.server_now(), expires, true);
    rt.parts.link->set_marker(rt);
    if (neighbours->wall_role(rt) == "leader") publish_manifest(rt);
    rt.parts.show->select(rt, true);
    return;
  }
  // A manifest already staged for the same version takes the newer copy;
  // while the wall's switch to the staged pair is still ahead, without
  // changing its versions.
  if (state.staged_manifest && manifest_version_of(*state.staged_manifest) == version) {
    const bool held = staged_for_wall(rt);
    state.staged_manifest = std::move(manifest);
    if (!held) state.staged_data = std::move(data);
    queue_cache_plan(rt);
    return;
  }
  // Anything else waits in the staging area until its assets are cached.
  stage_manifest(rt, std::move(manifest), std::move(data));
}

void StagePlayback::switch_manifest(Runtime& rt, Json manifest, std::optional<Json> data) {
  state.cleared_versions.reset();
  state.take_at_once = false;
  const std::string versions = read_versions(manifest, data ? &*data : nullptr);
  if (state.staged_manifest &&
      read_versions(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr) != versions) {
    state.staged_manifest.reset();
    state.staged_data.reset();
    // What waited behind it is older than the pair taken now.
    state.beside_manifest.reset();
    state.beside_data.reset();
  }
  neighbours->wall_staged(rt, versions);
  install_manifest(rt, std::move(manifest), std::move(data));
}

void StagePlayback::stage_manifest(Runtime& rt, Json manifest, std::optional<Json> data) {
  const std::string versions = read_versions(manifest, data ? &*data : nullptr);
  if (rt.wanted_manifest_version == versions || rt.wanted_manifest_version == manifest_version_of(manifest))
    rt.wanted_manifest_version.reset();
  const bool other =
      !state.staged_manifest ||
      read_versions(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr) != versions;
  // The staged pair waits for the wall's switch to it: taking its place would
  // leave this screen without it at the wall's instant. A newer pair waits
  // beside it (the newest wins) and is staged once that switch is taken.
  if (other && staged_for_wall(rt)) {
    state.beside_manifest = std::move(manifest);
    state.beside_data = std::move(data);
    return;
  }
  if (other) state.staged_since = rt.server_now();
  state.staged_manifest = std::move(manifest);
  state.staged_data = std::move(data);
  neighbours->wall_staged(rt, versions);
  queue_cache_plan(rt);
  arm_report(rt);
}

void StagePlayback::install_manifest(Runtime& rt, Json manifest, std::optional<Json> data) {
  // The stage's name and the venue's time zone.
  rt.stage_name.reset();
  if (const Json* stage = core_wasm::object_member(manifest, "stage"))
    if (const std::string* name = core_wasm::text_member(*stage, "name")) rt.stage_name = *name;
  state.venue_zone.reset();
  if (const std::string* tz = core_wasm::text_member(manifest, "time_zone"); tz && time::is_zone_name(*tz))
    state.venue_zone = *tz;
  // The saved pair changes together: a manifest that cannot be saved
  // leaves the files as they were, the data beside the old manifest included.
  // Written behind the loop (the switch waits for no disk), in this order.
  if (auto saved = rt.docs().write_docs({{"manifest", &manifest}, {"data", data ? &*data : nullptr}}); !saved)
    log::warn(log_target, saved.error() == "manifest" ? "manifest: not saved; the files keep the manifest and data before"
                                                      : "data: not saved; the file keeps the data before");
  // The wanted version has come; a staged copy of it is no longer needed.
  const std::string versions = read_versions(manifest, data ? &*data : nullptr);
  if (rt.wanted_manifest_version == versions || rt.wanted_manifest_version == manifest_version_of(manifest))
    rt.wanted_manifest_version.reset();
  if (state.staged_manifest &&
      read_versions(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr) == versions) {
    state.staged_manifest.reset();
    state.staged_data.reset();
  }
  state.pending_data.reset();
  rt.stage.manifest = std::make_shared<const Json>(std::move(manifest));
  rt.stage.data = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
  // Extensions, data sources and the cache follow the new manifest.
  apply_extensions(rt);
  neighbours->update_data_sources(rt);
  queue_cache_plan(rt);
  // A wall leader hands the manifest to the other screens.
  if (neighbours->wall_role(rt) == "leader") publish_manifest(rt);
  // The degraded mode learns of a fresh manifest; the screen shows its content.
  std::optional<std::int64_t> expires;
  if (const Json* e = member(*rt.stage.manifest, "expires_at")) expires = core_wasm::integer_number(*e);
  rt.degraded->on_manifest(rt.server_now(), expires, true);
  rt.parts.link->set_marker(rt);
  neighbours->push_status_overlay(rt, false);
  apply_data(rt);
  rt.parts.show->select(rt, true);
  arm_report(rt);
  // A pair that waited for this switch beside the staged one is staged now.
  stage_beside(rt);
}

void StagePlayback::publish_manifest(Runtime& rt) {
  if (!rt.stage.manifest || rt.link_state == "revoked") return;
  rt.parts.cache->publish_manifest(rt, zone_deck::programs_list(*rt.stage.manifest));
}

void StagePlayback::queue_cache_plan(Runtime& rt) {
  std::optional<cache::ManifestAssets> playing, staged;
  if (rt.stage.manifest) {
    playing = cache::ManifestAssets{read_versions(*rt.stage.manifest, rt.stage.data.get()),
                                    read_assets(*rt.stage.manifest, rt.stage.data.get()), listed_sources(rt.stage)};
    // When the asset list in force changed (the daily reload waits a little for it).
    std::string text;
    for (const auto& a : playing->assets) text += a.key + '\n' + a.asset_id + '\n' + a.url + '\n';
    if (state.assets_text != text) {
      state.assets_text = std::move(text);
      state.assets_refreshed_at = rt.server_now();
    }
  }
  if (state.staged_manifest) {
    const Json* d = state.staged_data ? &*state.staged_data : nullptr;
    staged = cache::ManifestAssets{read_versions(*state.staged_manifest, d), read_assets(*state.staged_manifest, d),
                                   listed_sources(*state.staged_manifest)};
  }
  auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache);
  if (!part) return;
  part->queue_plan(std::move(playing), std::move(staged));
}

void StagePlayback::staged_ready(Runtime& rt) {
  if (!state.staged_manifest) return;
  const Json* d = state.staged_data ? &*state.staged_data : nullptr;
  const std::string versions = read_versions(*state.staged_manifest, d);
  if (state.ready_versions.contains(versions)) return;
  auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache);
  if (!part || !part->manager()) return;
  if (!part->manager()->ready_for(read_assets(*state.staged_manifest, d))) return;
  state.ready_versions.insert(versions);
  neighbours->wall_local_ready(rt, versions);
  arm_report(rt);
}

void StagePlayback::data_answer(Runtime& rt, DataAnswer& a) {
  const std::int64_t now = rt.server_now();
  // The request is over; a failure retries in a minute (a revoked link is the API's error).
  rt.data_request_pending = false;
  if (!a.result) {
    state.next_data_fetch = sat_add(now, 60000);
    rt.data_check_at = state.next_data_fetch;
    api::ApiError& e = a.result.error();
    if (e.code == "revoked") {
      rt.on_api_error(std::move(e), "data");
      return;
    }
    rt.record_error(e.status == 0 ? "offline" : e.code, "data: " + e.message);
    return;
  }
  if (rt.link_state == "revoked") return;
  // No data document: ask again in ten minutes.
  if (!*a.result) {
    state.no_data = true;
    state.next_data_fetch = sat_add(now, 600000);
    rt.data_check_at = state.next_data_fetch;
    return;
  }
  Json doc = std::move(**a.result);
  // The next fetch at the document's "refresh_at", at least 20 s away, else in a minute.
  state.no_data = false;
  std::int64_t next = sat_add(now, 60000);
  if (const Json* r = member(doc, "refresh_at"))
    if (auto at = core_wasm::integer_number(*r)) next = sat_add(now, std::max<std::int64_t>(sat_sub(*at, now), 20000));
  state.next_data_fetch = next;
  rt.data_check_at = next;
  // An unchanged answer, or one without a version, changes nothing.
  const Json* unchanged = member(doc, "unchanged");
  const std::string* version = core_wasm::text_member(doc, "data_version");
  if ((unchanged && unchanged->is_boolean() && unchanged->get<bool>()) || !version) return;
  // Data before any manifest waits for one.
  if (!rt.stage.manifest) {
    state.pending_data = std::move(doc);
    return;
  }
  // The same version renewed is saved and used in place.
  if (rt.stage.data && text_or_empty(*rt.stage.data, "data_version") == *version &&
      core_wasm::text_member(*rt.stage.data, "data_version")) {
    if (!rt.docs().write_doc("data", doc))
      log::warn(log_target, "data: the renewed data is not saved; the file keeps the data before");
    rt.stage.data = std::make_shared<const Json>(std::move(doc));
    queue_cache_plan(rt);
    return;
  }
  // A new version goes with the manifest it belongs to (the newest held): at
  // once where that pair was cleared to switch and is due, else staged (until
  // its assets are cached, or the wall's instant).
  Json manifest = state.beside_manifest   ? *state.beside_manifest
                  : state.staged_manifest ? *state.staged_manifest
                                          : *rt.stage.manifest;
  if (cleared_now(rt, manifest, &doc))
    switch_manifest(rt, std::move(manifest), std::move(doc));
  else
    stage_manifest(rt, std::move(manifest), std::move(doc));
}

void StagePlayback::apply_data(Runtime& rt) {
  if (!rt.stage.manifest || !rt.stage.data) return;
  const std::string version = text_or_empty(*rt.stage.data, "data_version");
  if (state.last_data_version == version) return;
  state.last_data_version = version;
  // To the renderer page, and to every zone view while zones are shown.
  rt.parts.show->notify_shell(rt, render::message("data", core_wasm::json_object("data", *rt.stage.data, "data_version",
                                                                               version)));
}

void StagePlayback::stage_data(Runtime& rt, Json& manifest, std::optional<Json>& data) {
  install_manifest(rt, manifest, data);
}

void StagePlayback::forget_stage(Runtime& rt) {
  rt.stage.manifest.reset();
  rt.stage.data.reset();
  state.staged_manifest.reset();
  state.staged_data.reset();
  state.beside_manifest.reset();
  state.beside_data.reset();
  state.pending_data.reset();
  state.last_data_version.reset();
  rt.stage.selection = nullptr;
  rt.stage.view_key.clear();
  apply_extensions(rt);
  play_or_unload(rt, Playing::idle_card());
  rt.parts.cache->publish_manifest(rt, std::nullopt);
}

}  // namespace bx_player::runtime
