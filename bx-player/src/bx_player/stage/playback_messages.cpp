// The renderer page's reports (perf, media, error, channel, cast media) and its
// audio actions, on the main loop. Everything a page sends is clipped and
// bounded before the runtime keeps it: a page must not grow the runtime.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "bx_player/api/urls.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/timers.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {


using core_wasm::member;

std::optional<std::string> clipped_text(const Json& v, std::string_view key) {
  const std::string* t = core_wasm::text_member(v, key);
  if (!t) return std::nullopt;
  return clip_chars(*t, page_text_chars);
}

// The text members of a list, clipped, at most `page_list_items` of them.
std::vector<std::string> text_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& m : list) {
    if (out.size() >= page_list_items) break;
    if (m.is_string()) out.push_back(clip_chars(m.get_ref<const std::string&>(), page_text_chars));
  }
  return out;
}

// A copy of a value whose compact text stays within the bound; null for a
// larger one (a page must not make the runtime hold megabytes).
Json bounded_copy(const Json& value) {
  return core_wasm::to_compact(value).size() <= page_message_bytes ? value : Json(nullptr);
}

// The record's entry of the id (its end when it holds none).
auto played_sound(PlaybackState& state, std::string_view id) {
  return std::find_if(state.played_sounds.begin(), state.played_sounds.end(),
                      [id](const auto& played) { return played.first == id; });
}

void forget_played_sound(PlaybackState& state, std::string_view id) {
  if (auto it = played_sound(state, id); it != state.played_sounds.end()) state.played_sounds.erase(it);
}

// A sound that played out gives its place up and is remembered as played;
// the record forgets the earliest first.
void remember_played_sound(PlaybackState& state, const std::string& id, std::int64_t shot) {
  forget_played_sound(state, id);
  if (state.played_sounds.size() >= page_played_sounds) state.played_sounds.pop_front();
  state.played_sounds.emplace_back(id, shot);
}

// The "perf" message kept: whole when small; otherwise its tier and its
// top-level numbers (the figures the health report reads).
Json bounded_perf(const Json& msg) {
  if (core_wasm::to_compact(msg).size() <= page_message_bytes) return msg;
  Json out = Json::object();
  if (auto tier = clipped_text(msg, "tier")) out["tier"] = *tier;
  for (auto it = msg.begin(); it != msg.end() && out.size() < page_list_items; ++it)
    if (it->is_number() && it.key().size() <= page_text_chars) out[it.key()] = *it;
  out["truncated"] = true;
  return out;
}

using core_wasm::arith::sat_add;
using core_wasm::arith::sat_sub;

// A sound's play ("p") or stop ("s") timer: one of each per id at most, so
// that a page repeating actions cannot pile timers up.
std::string sound_timer_key(std::string_view which, const std::string& id) {
  return std::string(sound_timer_prefix) + std::string(which) + ":" + id;
}
void cancel_sound_timer(Runtime& rt, std::string_view which, const std::string& id) {
  if (rt.timers) rt.timers->cancel(sound_timer_key(which, id));
}

std::string planned_text(std::uint64_t play, std::uint64_t stop) {
  return std::to_string(play) + "/" + std::to_string(stop);
}

}  // namespace

Json cast_media_record(const Json& msg) {
  static const std::set<std::string, std::less<>> states = {"idle", "joining", "playing", "failed", "no_picture"};
  Json out = Json::object();
  const std::string* state = core_wasm::text_member(msg, "state");
  out["state"] = state && states.contains(*state) ? *state : std::string("idle");
  const std::string* identity = core_wasm::text_member(msg, "identity");
  out["identity"] = identity ? Json(clip_chars(*identity, page_text_chars)) : Json(nullptr);
  const Json* since = member(msg, "since");
  out["since"] = since ? core_wasm::integer_number(*since).value_or(0) : 0;
  const Json* audio = member(msg, "audio");
  out["audio"] = audio && audio->is_boolean() && audio->get<bool>();
  const Json* warm = member(msg, "warm");
  std::int64_t w = 0;
  if (warm && warm->is_number_unsigned())
    w = std::int64_t(std::min<std::uint64_t>(warm->get<std::uint64_t>(), 2));
  else if (warm && warm->is_number_integer())
    w = std::clamp<std::int64_t>(warm->get<std::int64_t>(), 0, 2);
  out["warm"] = w;
  out["plane"] = "page";
  const std::string* error = core_wasm::text_member(msg, "error");
  out["error"] = error ? Json(clip_chars(*error, 200)) : Json(nullptr);
  return out;
}

void StagePlayback::page_report(Runtime& rt, const std::string& type, const Json& msg) {
  auto& rep = state.reports;
  if (type == "_beat" || type == "shot" || type == "held" || type == "prepared" || type == "navigated") return;
  if (type == "perf") {
    if (const std::string* tier = core_wasm::text_member(msg, "tier"); tier && (*tier == "full" || *tier == "lite"))
      state.renderer_tier = *tier;
    rep.perf = bounded_perf(msg);
    return;
  }
  if (type == "media") {
    if (member(msg, "native_video")) return;
    MediaReport m;
    m.state = clipped_text(msg, "state");
    if (const Json* oc = member(msg, "on_camera")) m.on_camera = text_list(*oc);
    if (const Json* st = member(msg, "status"))
      m.status = st->is_string() ? clip_chars(st->get_ref<const std::string&>(), page_text_chars) : std::string();
    if (const Json* pub = member(msg, "publishing")) m.publishing = text_list(*pub);
    rep.media = std::move(m);
    if (rep.media.state != "failed") return;
    auto session = session_id(rt);
    if (!session) return;
    const std::int64_t now = rt.server_now();
    if (!take_media_refetch(rt.stage, now)) return;
    maybe_fetch_session_media(rt, *session, true);
    return;
  }
  if (type == "error") {
    const std::string* c = core_wasm::text_member(msg, "code");
    const bool named = c && !c->empty();
    if (named && c->find("decode") != std::string::npos && rep.decoder_errors < std::numeric_limits<std::uint32_t>::max())
      rep.decoder_errors += 1;
    // The page's texts reach the log and the uploaded reports: control
    // characters escaped, the code clipped to 64 characters, the message to 500.
    const std::string code = named ? log_safe(*c, page_error_code_chars) : std::string("renderer");
    const std::string* m = core_wasm::text_member(msg, "message");
    rt.record_error(clip_chars("renderer_" + code, page_error_code_chars),
                    m ? log_safe(*m, page_error_message_chars) : std::string());
    return;
  }
  if (type == "channel") {
    const std::string* id = core_wasm::text_member(msg, "id");
    if (id && !id->empty()) {
      Json record = Json::object();
      record["id"] = clip_chars(*id, page_text_chars);
      record["state"] = bounded_copy(core_wasm::member_or_null(msg, "state"));
      record["name"] = nullptr;
      if (rt.stage.playing.is_programme()) {
        const Json* channels = member(rt.stage.playing.program, "channels");
        const Json* ch = channels && channels->is_object() ? member(*channels, *id) : nullptr;
        if (ch && ch->is_object())
          if (const std::string* name = core_wasm::text_member(*ch, "name")) record["name"] = *name;
      }
      rep.channel = std::move(record);
    } else {
      rep.channel.reset();
    }
    rt.arm_early_heartbeat();
    return;
  }
  if (type == "cast_media") {
    Json record = cast_media_record(msg);
    const bool changed = !rep.cast || (*rep.cast)["state"] != record["state"];
    rep.cast = std::move(record);
    if (changed) rt.arm_early_heartbeat();
    return;
  }
  if (type == "audio") {
    audio_actions(rt, msg);
    return;
  }
  if (type == "ended") {
    played_report(rt, msg);
    return;
  }
  if (type == "fetch") {
    page_fetch(rt, msg);
    return;
  }
  if (type == "booted") {
    if (rt.boot_progress) rt.boot_progress->finished = true;
    return;
  }
  if (type == "planes") {
    auto answer = rt.host->planes_report(msg);
    if (!answer) {
      state.web_planes = 1;
      return;
    }
    std::vector<std::string> warnings;
    for (const auto& w : answer->warnings) {
      if (warnings.size() >= page_list_items) break;
      warnings.push_back(clip_chars(w, page_text_chars));
    }
    const bool same = answer->web_planes == state.web_planes && answer->video_planes == state.video_planes &&
                      warnings == state.plane_warnings;
    state.web_planes = std::max<std::uint32_t>(1, answer->web_planes);
    state.video_planes = answer->video_planes;
    state.plane_warnings = std::move(warnings);
    if (!same) rt.arm_early_heartbeat();
    return;
  }
  if (type == "ext_mount" || type == "ext_unmount") {
    const std::string* id_text = core_wasm::text_member(msg, "id");
    const std::string* sha_text = core_wasm::text_member(msg, "sha256");
    const std::string id = id_text ? *id_text : std::string();
    const std::string sha = sha_text ? *sha_text : std::string();
    if (type == "ext_unmount") {
      rt.mounted_extensions.unmount(id, sha);
      return;
    }
    std::vector<std::string> caps;
    if (const Json* list = member(msg, "caps")) caps = text_list(*list);
    if (rt.mounted_extensions.mount(id, sha, caps)) {
      if (log::enabled(log::Level::info)) {
        std::string joined;
        for (const auto& c : caps) joined += (joined.empty() ? "" : ", ") + c;
        log::info(log_target, "extension " + log_safe(id, page_text_chars) + " mounted (" + log_safe(joined) + ")");
      }
      return;
    }
    const std::string named = log_safe(clip_chars(id, 64)) + " (" + log_safe(clip_chars(sha, 12)) + ")";
    // An offered extension is refused only when the page has mounted the most it may.
    if (rt.mounted_extensions.offers(id, sha))
      rt.record_error("extension", "Too many extensions are mounted; extension " + named + " is not mounted.");
    else
      rt.record_error("extension", "Extension " + named + " is not in this stage's manifest.");
    return;
  }
  // Known kinds whose steps belong to parts this player does not have yet:
  // visitor interaction, the photo booth and engagements.
  static const std::set<std::string, std::less<>> later = {
      "interaction", "booth_start", "booth_shoot",  "booth_retry", "booth_rect",
      "booth_keep",  "booth_cancel", "engage_watch", "engage_fetch"};
  if (later.contains(type)) return;
  log::debug(log_target, "renderer: unknown message " + log_safe(type, page_text_chars));
}

void StagePlayback::played_report(Runtime& rt, const Json& msg) {
  // The placements the page says it played.
  std::vector<std::string> ids;
  if (const Json* list = member(msg, "placement_ids"); list && list->is_array())
    for (const auto& m : *list)
      if (m.is_string()) ids.push_back(m.get<std::string>());
  const Playing& p = rt.stage.playing;
  if (!p.is_programme()) return;
  // The story they count for: the programme's, else the visitor session's
  // (a session report needs placements and names its session).
  std::string story;
  std::optional<std::string> session_key;
  if (p.story_id && !p.story_id->empty()) {
    story = *p.story_id;
  } else {
    const Json* session = p.session ? core_wasm::object_member(*p.session, "session") : nullptr;
    const std::string* s = session ? core_wasm::text_member(*session, "story_id") : nullptr;
    if (!s || s->empty() || ids.empty()) return;
    story = *s;
    if (const std::string* id = core_wasm::text_member(*session, "_id")) session_key = *id;
  }
  // The passes of the programme's rolls through those placements.
  const Json* rolls = member(p.program, "rolls");
  if (!rolls || !rolls->is_array()) return;
  std::vector<Json> passes = session_refresh::played_passes(*rolls, ids);
  if (passes.empty()) return;
  // A page cannot queue reports without bound.
  if (state.page_tasks_running->load() >= page_tasks) {
    log::warn(log_target, "played: too many reports at once; one is dropped");
    return;
  }
  Json body = core_wasm::json_object("passes", Json(std::move(passes)), "story_id", story);
  rt.spawn(Pool::pages, [client = rt.api, tx = rt.events, body = std::move(body), session_key,
                         task = PageTask(state.page_tasks_running)]() mutable {
    post_played(client, tx, std::move(body), session_key);
  });
}

void StagePlayback::page_fetch(Runtime& rt, const Json& msg) {
  // The URL the page asks for, split at its query.
  const std::string* url_text = core_wasm::text_member(msg, "url");
  const std::string url = url_text ? *url_text : std::string();
  const auto q = url.find('?');
  const std::string path = url.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : url.substr(q + 1);
  // A deck asset of the stage is read from the cache, one part at a time.
  if (rt.stage.manifest)
    for (const auto& a : read_assets(*rt.stage.manifest, rt.stage.data.get())) {
      if (!a.asset_id.starts_with("deck:") || rt.host->asset_url(a.key) != path) continue;
      // The first "part=" parameter, an unsigned decimal with an optional "+".
      std::uint64_t part = 0;
      std::size_t at = 0;
      while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string_view param(query.data() + at, end - at);
        if (param.starts_with("part=")) {
          std::string_view digits = param.substr(5);
          if (digits.starts_with('+')) digits.remove_prefix(1);
          std::uint64_t n = 0;
          bool ok = !digits.empty();
          for (char c : digits) {
            if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, c - '0', &n)) {
              ok = false;
              break;
            }
          }
          part = ok ? n : 0;
          break;
        }
        at = end + 1;
      }
      neighbours->read_deck_part(rt, a.key, part, core_wasm::member_or_null(msg, "id"));
      return;
    }
  // The page fetch proxy, with the service's session for its player API;
  // a page cannot queue fetches without bound.
  if (state.page_tasks_running->load() >= page_tasks) {
    rt.host->emit_render(render::fetch_error(core_wasm::member_or_null(msg, "id"), "busy",
                                             "Too many fetches at once; try again."));
    return;
  }
  std::optional<api::HttpClient> client;
  if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache)) client = part->fetch_client();
  if (!client) client = render::fetch_client();
  render::FetchOptions options;
  options.sources = listed_sources(rt.stage);
  FetchProxy proxy = [client = *client, options = std::move(options)](
                         const Json& request, const std::optional<std::string>& base,
                         const std::optional<std::string>& token) {
    return render::fetch_proxy(client, base, token, request, options);
  };
  rt.spawn(Pool::pages, [api = rt.api, msg, base = rt.config.server_url, proxy = std::move(proxy),
                         host = rt.host, task = PageTask(state.page_tasks_running)]() mutable {
    proxy_api_get(api, std::move(msg), std::move(base), std::move(proxy), std::move(host));
  });
}

void StageNeighbours::read_deck_part(Runtime& rt, const std::string& key, std::uint64_t part, const Json& id) {
  // Read on a file worker: a part is a block of a cached file. A page cannot
  // queue reads without bound either.
  auto task = page_task(deck_reads_running, page_tasks);
  if (!task) {
    rt.host->emit_render(render::fetch_error(id, "busy", "Too many fetches at once; try again."));
    return;
  }
  std::shared_ptr<cache::Cache> store;
  if (auto cache_part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); cache_part && cache_part->manager())
    store = cache_part->manager()->store();
  rt.spawn(Pool::files, [store = std::move(store), key, part, id, host = rt.host, task = std::move(*task)]() mutable {
    run_show::fetch_task(std::move(store), std::move(key), part, std::move(id), std::move(host));
  });
}

void StagePlayback::audio_actions(Runtime& rt, const Json& msg) {
  // The sound's id, clipped; "audio" when the page names none.
  std::string id = "audio";
  if (const std::string* t = core_wasm::text_member(msg, "id"); t && !t->empty()) id = clip_chars(*t, page_text_chars);
  // Only a host that plays sound natively takes the page's sounds.
  if (!state.native_audio) return;
  // A stop, or a message without a source, ends the sound and its timers.
  const std::string* action = core_wasm::text_member(msg, "action");
  const Json* source = member(msg, "source");
  if (!msg.is_object() || (action && *action == "stop") || !source || source->is_null()) {
    state.sounds.erase(id);
    forget_played_sound(state, id);
    rt.planned_sounds.erase(id);
    cancel_sound_timer(rt, "p", id);
    cancel_sound_timer(rt, "s", id);
    rt.host->play_sound(SoundRequest{"stop", id, nullptr});
    return;
  }
  // The shot's moment and the sound's end, on the server's clock.
  const std::int64_t now = rt.server_now();
  const std::int64_t shot = core_wasm::rounded_number(member(msg, "shot_at")).value_or(now);
  std::optional<std::int64_t> end;
  if (auto e = core_wasm::rounded_number(member(msg, "end_ms"))) end = sat_add(shot, *e);
  // The same sound of the same shot only moves its end.
  auto planned = rt.planned_sounds.find(id);
  auto held = state.sounds.find(id);
  if (planned != rt.planned_sounds.end() && held != state.sounds.end() && held->second.shot_at == shot) {
    // A sound of this shot that has played out sounds no more, whatever its end.
    if (planned->second == Runtime::played_out || held->second.end == end) return;
    state.sound_seq += 1;
    held->second.end = end;
    const std::string& seqs = planned->second;
    planned->second = seqs.substr(0, seqs.find('/')) + "/" + std::to_string(state.sound_seq);
    if (end)
      rt.after(std::max<std::int64_t>(0, sat_sub(*end, now)),
               AudioAction{SoundRequest{"stop", id, nullptr}, "s" + std::to_string(state.sound_seq),
                           rt.audio_generation},
               sound_timer_key("s", id));
    else
      cancel_sound_timer(rt, "s", id);
    return;
  }
  // Nor one that played out and gave its place up since.
  if (held == state.sounds.end()) {
    if (auto played = played_sound(state, id); played != state.played_sounds.end() && played->second == shot) return;
  }
  // The source: a checked URL, a cached asset's file, else the asset's server URL.
  std::string src;
  const std::string* kind = source->is_object() ? core_wasm::text_member(*source, "kind") : nullptr;
  if (kind && *kind == "url") {
    const std::string* url = core_wasm::text_member(*source, "url");
    if (url && !url->empty()) {
      auto checked = render::check_url(*url, rt.config.server_url, listed_sources(rt.stage));
      if (auto* refused = std::get_if<render::UrlVerdict>(&checked)) {
        rt.record_error("audio_source", "Sound " + id + ": " + refused->message);
        return;
      }
      src = std::get<api::WebUrl>(checked).href();
    }
  } else if (kind && *kind == "asset") {
    const std::string* k = core_wasm::text_member(*source, "key");
    const std::string key = k ? *k : std::string();
    std::optional<cache::AssetRecord> asset;
    if (rt.stage.manifest) asset = find_asset(key, *rt.stage.manifest, rt.stage.data.get());
    std::shared_ptr<cache::Cache> store;
    if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->manager())
      store = part->manager()->store();
    if (store && asset && store->contains(asset->key))
      src = store->file_path(asset->key).string();
    else if (store && !key.empty() && store->contains(key))
      src = store->file_path(key).string();
    else if (asset)
      src = api::absolute_url(rt.config.server_url.value_or(""), asset->url);
  } else {
    if (!state.native_video)
      rt.record_error("audio_source", "A channel's sound cannot play natively on this player yet.");
    return;
  }
  if (src.empty()) {
    rt.record_error("audio_source", "No source for sound " + id + ".");
    return;
  }
  // Start, trim and loop (a loop under 50 ms does not loop).
  const std::int64_t start = core_wasm::rounded_number(member(msg, "start_ms")).value_or(0);
  const std::int64_t trim = std::max<std::int64_t>(0, core_wasm::rounded_number(member(msg, "trim_in_ms")).value_or(0));
  const std::optional<std::int64_t> loop_ms = core_wasm::rounded_number(member(msg, "loop_ms"));
  const bool looping = loop_ms && *loop_ms >= 50;
  // A sound whose end has passed plays no more.
  if (end && now >= *end) return;
  // A page must not make the runtime hold sounds without bound. Sounds whose
  // end has passed, or that have played out (the loop dropped their plan),
  // no longer count; those that played out stay played.
  if (held == state.sounds.end() && state.sounds.size() >= page_sound_ids) {
    for (auto s = state.sounds.begin(); s != state.sounds.end();) {
      auto plan = rt.planned_sounds.find(s->first);
      const bool over = plan == rt.planned_sounds.end() || plan->second == Runtime::played_out;
      if (!over) {
        ++s;
        continue;
      }
      if (plan != rt.planned_sounds.end()) {
        remember_played_sound(state, s->first, s->second.shot_at);
        rt.planned_sounds.erase(plan);
      }
      s = state.sounds.erase(s);
    }
    if (state.sounds.size() >= page_sound_ids) {
      rt.record_error("audio_source", "Too many sounds at once; sound " + id + " is not played.");
      return;
    }
  }
  // Where in the sound to start, and how long to wait for its start.
  const std::int64_t begin = sat_add(shot, start);
  const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(now, begin));
  const std::int64_t offset = looping ? elapsed % *loop_ms : elapsed;
  const std::int64_t delay = std::max<std::int64_t>(0, sat_sub(begin, now));
  // The volume, 0 to 1; not a number plays at full volume.
  double volume = 1.0;
  if (const Json* v = member(msg, "volume"); v && v->is_number()) {
    const double d = v->get<double>();
    volume = std::isnan(d) ? 1.0 : std::clamp(d, 0.0, 1.0);
  }
  // The sound is planned under a new sequence number.
  state.sound_seq += 1;
  const std::uint64_t seq = state.sound_seq;
  state.sounds[id] = SoundEntry{end, shot};
  forget_played_sound(state, id);
  rt.planned_sounds[id] = planned_text(seq, seq);
  // What the host is asked to play.
  Json args = Json::object();
  args["source"] = src;
  args["position"] = std::uint64_t(sat_add(trim, offset));
  args["volume"] = double(float(volume));
  args["loop"] = looping ? Json{{"from", trim}, {"length", *loop_ms}} : Json(nullptr);
  args["video"] = false;
  // The play once its start has come, and the stop at the end: both on the
  // runtime's timers, judged again by the loop when they arrive.
  rt.after(delay,
           AudioAction{SoundRequest{"play", id, std::move(args), seq}, "p" + std::to_string(seq), rt.audio_generation},
           sound_timer_key("p", id));
  if (end)
    rt.after(std::max<std::int64_t>(0, sat_sub(*end, now)),
             AudioAction{SoundRequest{"stop", id, nullptr}, "s" + std::to_string(seq), rt.audio_generation},
             sound_timer_key("s", id));
  else
    cancel_sound_timer(rt, "s", id);
}

}  // namespace bx_player::runtime
