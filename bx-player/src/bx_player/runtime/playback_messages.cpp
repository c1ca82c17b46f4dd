// The renderer page's reports (perf, media, error, channel, cast media) and its
// audio actions, on the main loop. Everything a page sends is clipped and
// bounded before the runtime keeps it: a page must not grow the runtime.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "bx_player/api/urls.hpp"
#include "bx_player/cache/cache.hpp"
#include "bx_player/helpers.hpp"
#include "bx_player/log.hpp"
#include "bx_player/render/url_policy.hpp"
#include "bx_player/runtime/playback.hpp"
#include "bx_player/runtime/runtime.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::string_view target = "bx_player::runtime";

const Json* member_of(const Json& v, std::string_view key) { return core_wasm::member(v, key); }

std::optional<std::string> clipped_text(const Json& v, std::string_view key) {
  const std::string* t = core_wasm::text_member(v, key);
  if (!t) return std::nullopt;
  return clip_chars(*t, page_text_chars);
}

// The text members of a list, clipped, at most `page_list_items` of them.
std::vector<std::string> text_list(const Json& list) {
  // A value that is no list gives an empty result; members that are not text are skipped and do
  // not count towards the bound.
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& m : list) {
    if (out.size() >= page_list_items) break;
    if (m.is_string()) out.push_back(clip_chars(m.get_ref<const std::string&>(), page_text_chars));
  }
  return out;
}

// A copy of the message when its compact text stays within the bound; else
// only its "tier" (a page must not make the runtime hold megabytes).
Json bounded_copy(const Json& msg) {
  if (core_wasm::to_compact(msg).size() <= page_message_bytes) return msg;
  Json out = Json::object();
  if (auto tier = clipped_text(msg, "tier")) out["tier"] = *tier;
  out["truncated"] = true;
  return out;
}

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed: the maximum plus 1 stays the maximum.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}
// Here the sign is turned round: taking away a negative b can only overflow upwards.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Sleeps `ms` of real time: the timers keep sounds in step with the service's
// schedule, which runs on while the task waits.
void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The numbers of the play and stop actions in force for a sound, as "play/stop"; audio_actions
// later rewrites the half after the slash when only the end moves.
std::string planned_text(std::uint64_t play, std::uint64_t stop) {
  return std::to_string(play) + "/" + std::to_string(stop);
}

}  // namespace

// Gives a record with the same members whatever the page sent: a missing or unusable value falls
// back to a default, and an unknown state becomes "idle".
Json cast_media_record(const Json& msg) {
  static const std::set<std::string, std::less<>> states = {"idle", "joining", "playing", "failed", "no_picture"};
  Json out = Json::object();
  const std::string* state = core_wasm::text_member(msg, "state");
  out["state"] = state && states.contains(*state) ? *state : std::string("idle");
  const std::string* identity = core_wasm::text_member(msg, "identity");
  out["identity"] = identity ? Json(clip_chars(*identity, page_text_chars)) : Json(nullptr);
  const Json* since = member_of(msg, "since");
  out["since"] = since ? whole_i64_of(*since).value_or(0) : 0;
  const Json* audio = member_of(msg, "audio");
  out["audio"] = audio && audio->is_boolean() && audio->get<bool>();
  const Json* warm = member_of(msg, "warm");
  std::int64_t w = 0;
  // Unsigned values are limited before the cast, since a huge one would turn negative and end up
  // as 0 instead of 2. So 7 gives 2, -3 gives 0, and a fraction such as 1.5 is not read and leaves
  // 0.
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

// Reads a page's time in milliseconds without overflow: 2.5 gives 3, and a number beyond the
// 64-bit range gives the nearest limit. No value, a value that is no number, or one that is not
// finite gives none, so each caller picks its own default.
std::optional<std::int64_t> action_ms(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                      : std::int64_t(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double r = std::round(d);  // halves away from zero
    // The largest int64 has no exact double; the nearest is 2^63, already out of range. Hence >=
    // and a test before the cast, which is undefined for a value that does not fit.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(r);
  }
  return std::nullopt;
}

// Dispatches on the type; each branch returns, so only an unknown type reaches the debug line at
// the end. The latest perf, media and channel reports are held in `state.reports`, a new one
// replacing the old as a whole.
void StagePlayback::page_report(Runtime& rt, const std::string& type, const Json& msg) {
  auto& rep = state.reports;
  if (type == "_beat" || type == "shot" || type == "held" || type == "prepared" || type == "navigated") return;
  if (type == "perf") {
    if (const std::string* tier = core_wasm::text_member(msg, "tier"); tier && (*tier == "full" || *tier == "lite"))
      state.renderer_tier = *tier;
    rep.perf = bounded_copy(msg);
    return;
  }
  if (type == "media") {
    if (member_of(msg, "native_video")) return;
    // Starts from an empty report, so a member the message lacks does not keep its earlier value.
    MediaReport m;
    m.state = clipped_text(msg, "state");
    if (const Json* oc = member_of(msg, "on_camera")) m.on_camera = text_list(*oc);
    if (const Json* st = member_of(msg, "status"))
      m.status = st->is_string() ? clip_chars(st->get_ref<const std::string&>(), page_text_chars) : std::string();
    if (const Json* pub = member_of(msg, "publishing")) m.publishing = text_list(*pub);
    rep.media = std::move(m);
    // From here on only a failure matters: it fetches the session's media again, when a session is
    // playing.
    if (rep.media.state != "failed") return;
    auto session = session_id(rt);
    if (!session) return;
    const std::int64_t now = rt.server_now();
    // The time is stored before the fetch starts, so a page that repeats "failed" causes at most
    // one fetch per gap, however the fetch ends.
    if (rep.media_refetch && sat_sub(now, *rep.media_refetch) < media_refetch_gap_ms) return;
    rep.media_refetch = now;
    maybe_fetch_session_media(rt, *session, true);
    return;
  }
  if (type == "error") {
    const std::string* c = core_wasm::text_member(msg, "code");
    const std::string code = c && !c->empty() ? clip_chars(*c, page_error_code_chars) : std::string("renderer");
    // Matches "decode" anywhere in the code; the counter stops at its maximum rather than wrapping
    // to 0.
    if (code.find("decode") != std::string::npos && rep.decoder_errors < std::numeric_limits<std::uint32_t>::max())
      rep.decoder_errors += 1;
    const std::string* m = core_wasm::text_member(msg, "message");
    // Clipped a second time because the prefix makes the code longer than the bound already
    // applied.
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
      // The name comes from the playing programme, not from the page, and stays null when the
      // programme does not list the channel.
      record["name"] = nullptr;
      if (rt.stage.playing.is_programme()) {
        const Json* channels = member_of(rt.stage.playing.program, "channels");
        const Json* ch = channels && channels->is_object() ? member_of(*channels, *id) : nullptr;
        if (ch && ch->is_object())
          if (const std::string* name = core_wasm::text_member(*ch, "name")) record["name"] = *name;
      }
      rep.channel = std::move(record);
    } else {
      // A message without an id means that no channel is shown any more.
      rep.channel.reset();
    }
    rt.arm_early_heartbeat();
    return;
  }
  if (type == "cast_media") {
    Json record = cast_media_record(msg);
    // `held` points into `cast_state`, so the comparison must come before the new record is moved
    // in. Only a changed state brings the heartbeat forward; the first report counts as a change.
    const Json* held = member_of(rt.cast_state, "state");
    const bool changed = !held || *held != record["state"];
    rt.cast_state = std::move(record);
    if (changed) rt.arm_early_heartbeat();
    return;
  }
  if (type == "audio") {
    audio_actions(rt, msg);
    return;
  }
  log::debug(target, "renderer: unhandled message " + log_safe(type, page_text_chars));
}

// Turns one page message into numbered play and stop actions, which a worker posts to the main
// loop when they fall due. `state.sounds` holds each sound's shot and end, `planned_sounds` the
// action numbers in force, so that an action left over from an earlier plan can be told from a
// current one. Both maps are changed together here.
void StagePlayback::audio_actions(Runtime& rt, const Json& msg) {
  // 1.
  std::string id = "audio";
  if (const std::string* t = core_wasm::text_member(msg, "id"); t && !t->empty()) id = clip_chars(*t, page_text_chars);
  // 2.
  if (!state.native_audio) return;
  // 3.
  const std::string* action = core_wasm::text_member(msg, "action");
  const Json* source = member_of(msg, "source");
  // A missing or null source stops the sound just as "stop" does. The host is told directly, with
  // no worker and no action number, even for an id that is not held.
  if (!msg.is_object() || (action && *action == "stop") || !source || source->is_null()) {
    state.sounds.erase(id);
    rt.planned_sounds.erase(id);
    rt.host->play_sound(SoundRequest{"stop", id, nullptr});
    return;
  }
  // 4.
  const std::int64_t now = rt.server_now();
  // Without a shot time the sound counts from now. The end is relative to the shot: shot 10000
  // with end_ms 5000 ends at 15000.
  const std::int64_t shot = action_ms(member_of(msg, "shot_at")).value_or(now);
  std::optional<std::int64_t> end;
  if (auto e = action_ms(member_of(msg, "end_ms"))) end = sat_add(shot, *e);
  // 5.
  auto planned = rt.planned_sounds.find(id);
  auto held = state.sounds.find(id);
  // The same id with the same shot is a sound already planned: it is not started again, and only
  // its end can move. Both maps must know it; otherwise the message is handled as a new sound.
  if (planned != rt.planned_sounds.end() && held != state.sounds.end() && held->second.shot_at == shot) {
    if (held->second.end == end) return;
    state.sound_seq += 1;
    held->second.end = end;
    const std::string& seqs = planned->second;
    // Only the stop number changes: "5/5" becomes "5/6", so action "p5" still fits the plan while
    // the old "s5" no longer does.
    planned->second = seqs.substr(0, seqs.find('/')) + "/" + std::to_string(state.sound_seq);
    if (end) {
      // An end already past gives a delay of 0, which posts the stop at once.
      const std::int64_t delay = std::max<std::int64_t>(0, sat_sub(*end, now));
      AudioAction stop{SoundRequest{"stop", id, nullptr}, "s" + std::to_string(state.sound_seq), rt.audio_generation};
      rt.spawn(Pool::requests, [tx = rt.events, delay, stop]() mutable {
        sleep_ms(delay);
        tx.send(std::move(stop));
      });
    }
    return;
  }
  // 6.
  std::string src;
  const std::string* kind = source->is_object() ? core_wasm::text_member(*source, "kind") : nullptr;
  if (kind && *kind == "url") {
    const std::string* url = core_wasm::text_member(*source, "url");
    if (url && !url->empty()) {
      auto checked = render::check_url(*url, rt.config.server_url);
      // A refused address leaves a sound already held under this id as it is.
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
    // A cached file comes first, under the asset's own key and then under the key the page gave;
    // the asset's URL on the server is the last resort.
    if (store && asset && store->contains(asset->key))
      src = store->file_path(asset->key).string();
    else if (store && !key.empty() && store->contains(key))
      src = store->file_path(key).string();
    else if (asset)
      src = api::absolute_url(rt.config.server_url.value_or(""), asset->url);
  } else {
    // Any other kind of source ends here; the error is recorded only when native video is off.
    if (!state.native_video)
      rt.record_error("audio_source", "A channel's sound cannot play natively on this player yet.");
    return;
  }
  if (src.empty()) {
    rt.record_error("audio_source", "No source for sound " + id + ".");
    return;
  }
  // 7.
  const std::int64_t start = action_ms(member_of(msg, "start_ms")).value_or(0);
  const std::int64_t trim = std::max<std::int64_t>(0, action_ms(member_of(msg, "trim_in_ms")).value_or(0));
  const std::optional<std::int64_t> loop_ms = action_ms(member_of(msg, "loop_ms"));
  // Shorter loops play once without looping, which also keeps a zero or negative length out of the
  // remainder below.
  const bool looping = loop_ms && *loop_ms >= 50;
  // 8.
  if (end && now >= *end) return;
  // A page must not make the runtime hold sounds without bound.
  if (held == state.sounds.end() && state.sounds.size() >= page_sound_ids) {
    rt.record_error("audio_source", "Too many sounds at once; sound " + id + " is not played.");
    return;
  }
  // 9.
  const std::int64_t begin = sat_add(shot, start);
  // Either elapsed or delay is 0. With begin 3000 and now 10000, elapsed is 7000, and a loop of
  // 3000 joins at offset 1000; with begin 12000 the sound starts from its beginning after a delay
  // of 2000.
  const std::int64_t elapsed = std::max<std::int64_t>(0, sat_sub(now, begin));
  const std::int64_t offset = looping ? elapsed % *loop_ms : elapsed;
  const std::int64_t delay = std::max<std::int64_t>(0, sat_sub(begin, now));
  // 10.
  double volume = 1.0;
  if (const Json* v = member_of(msg, "volume"); v && v->is_number()) {
    // NaN is tested first because clamp would let it through.
    const double d = v->get<double>();
    volume = std::isnan(d) ? 1.0 : std::clamp(d, 0.0, 1.0);
  }
  // 11.
  state.sound_seq += 1;
  const std::uint64_t seq = state.sound_seq;
  // The plan is in place before the task is spawned, so the posted actions find it.
  state.sounds[id] = SoundEntry{end, shot};
  rt.planned_sounds[id] = planned_text(seq, seq);
  // 12.
  Json args = Json::object();
  args["source"] = src;
  // Both terms are at least 0, so the cast to unsigned cannot wrap: trim 500 and offset 1000 give
  // 1500.
  args["position"] = std::uint64_t(sat_add(trim, offset));
  args["volume"] = double(float(volume));
  args["loop"] = looping ? Json{{"from", trim}, {"length", *loop_ms}} : Json(nullptr);
  args["video"] = false;
  AudioAction play{SoundRequest{"play", id, std::move(args)}, "p" + std::to_string(seq), rt.audio_generation};
  std::optional<AudioAction> stop;
  std::int64_t stop_after = 0;
  if (end) {
    stop = AudioAction{SoundRequest{"stop", id, nullptr}, "s" + std::to_string(seq), rt.audio_generation};
    // The worker has already slept `delay` when this wait begins, so it is taken off: end 15000,
    // now 10000 and delay 2000 leave 3000.
    stop_after = std::max<std::int64_t>(0, sat_sub(sat_sub(*end, now), delay));
  }
  // One task posts both actions in turn, so the stop cannot overtake its play. It owns all it
  // captures and does not touch `rt` from the worker thread.
  rt.spawn(Pool::requests, [tx = rt.events, delay, stop_after, play = std::move(play),
                            stop = std::move(stop)]() mutable {
    if (delay >= 1) sleep_ms(delay);
    tx.send(std::move(play));
    if (stop) {
      sleep_ms(stop_after);
      tx.send(std::move(*stop));
    }
  });
}

// The id sits one level down, in the "session" member of the playing session record. Anything but
// a programme, or an empty id, gives none, and page_report then fetches no media.
std::optional<std::string> StagePlayback::session_id(Runtime& rt) {
  const Playing& p = rt.stage.playing;
  if (!p.is_programme() || !p.session) return std::nullopt;
  const Json* inner = member_of(*p.session, "session");
  const std::string* id = inner && inner->is_object() ? core_wasm::text_member(*inner, "_id") : nullptr;
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace bx_player::runtime
