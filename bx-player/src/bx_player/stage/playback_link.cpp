// Stage playback as the player link sees it: what the supervision, the
// heartbeat answer and the live line read of the stage, the steps they ask of
// it, and the service's commands that reach playback ("resync",
// "clear_cache", "test_flash"). The page clock, the status overlay, session
// media and the booth belong to the neighbours.

#include "bx_player/stage/playback.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

// The session document's "session"."_id" when it is a non-empty text.
std::optional<std::string> session_of(const Json& doc) {
  const Json* session = core_wasm::object_member(doc, "session");
  if (!session) return std::nullopt;
  const std::string* id = core_wasm::text_member(*session, "_id");
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

// The current session: the playing programme's when it has a session (then the
// warm session is not consulted), else the warm session when it names one.
std::optional<std::pair<std::string, const Json*>> current_session(Runtime& rt) {
  const Playing& p = rt.stage.playing;
  if (p.is_programme() && p.session) {
    auto id = session_of(*p.session);
    if (!id) return std::nullopt;
    return std::pair{*id, &*p.session};
  }
  if (rt.warm_session)
    if (auto id = session_of(*rt.warm_session)) return std::pair{*id, &*rt.warm_session};
  return std::nullopt;
}

}  // namespace

void StageNeighbours::session_left(Runtime& rt) {
  if (auto id = rt.parts.playback->session_id(rt)) maybe_fetch_session_media(rt, *id, false);
}

// ---- the pairs

const Json* StagePlayback::current_manifest(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); return rt.stage.manifest.get(); }

const Json* StagePlayback::next_manifest(Runtime&) {
  return state.staged_manifest ? &*state.staged_manifest : nullptr;
}

const Json* StagePlayback::programmes_manifest(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); return rt.stage.manifest.get(); }

std::optional<std::string> StagePlayback::versions_in_force(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  if (!rt.stage.manifest) return std::nullopt;
  return read_versions(*rt.stage.manifest, rt.stage.data.get());
}

std::optional<std::string> StagePlayback::staged_versions(Runtime&) {
  if (!state.staged_manifest) return std::nullopt;
  return read_versions(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr);
}

std::optional<Json> StagePlayback::current_assets(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  if (rt.link_state != "running" || !rt.stage.manifest) return std::nullopt;
  Json list = Json::array();
  for (const Json* doc : {rt.stage.manifest.get(), rt.stage.data.get()})
    if (doc)
      if (const Json* assets = core_wasm::array_member(*doc, "assets"))
        for (const auto& a : *assets) list.push_back(a);
  return list;
}

std::optional<std::int64_t> StagePlayback::assets_refreshed_at(Runtime&) { return state.assets_refreshed_at; }

std::optional<std::string> StagePlayback::venue_tz(Runtime&) { return state.venue_zone; }

// ---- what plays

std::optional<std::string> StagePlayback::playing_run_key(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  const Playing& p = rt.stage.playing;
  if (!p.is_programme()) return std::nullopt;
  return p.key;
}

const Json* StagePlayback::playing_content(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  const Playing& p = rt.stage.playing;
  if (!p.is_programme()) return nullptr;
  return p.session ? &*p.session : &p.program;
}

std::optional<std::string> StagePlayback::session_id(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  auto s = current_session(rt);
  if (!s) return std::nullopt;
  return s->first;
}

Json StagePlayback::session_doc(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  auto s = current_session(rt);
  return s ? *s->second : Json(nullptr);
}

std::optional<std::int64_t> StagePlayback::content_urls_expire_at(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  const Playing& p = rt.stage.playing;
  if (!p.is_programme()) return std::nullopt;
  return session_refresh::urls_expire_at(p.program);
}

void StagePlayback::forget_run_key(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); rt.stage.view_key.clear(); }

bool StagePlayback::is_current_session_key(Runtime& rt, const std::string& key) {
  BX_ASSERT_ON_LOOP(rt);
  auto current = rt.session_key_of();
  return current && *current == key;
}

Json StagePlayback::media_deck_assets(Runtime& rt, const Json& session) {
  BX_ASSERT_ON_LOOP(rt);
  return zone_deck::deck_with_cached_assets(rt, session);
}

// ---- steps of the supervision

void StagePlayback::media_retry(Runtime& rt, const std::string& id) {
  BX_ASSERT_ON_LOOP(rt);
  neighbours->media_retry(rt, id);
}

void StagePlayback::maybe_fetch_kind(Runtime& rt, const std::string& id) {
  BX_ASSERT_ON_LOOP(rt);
  // The answer is taken only while the stage still names this session.
  rt.stage.view_key = "s:" + id;
  fetch_session_program(rt, id);
}

void StagePlayback::apply_stage_data_doc(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); neighbours->update_data_sources(rt); }

void StagePlayback::send_clock(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); neighbours->send_clock(rt, false); }

void StagePlayback::push_status(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); neighbours->push_status_overlay(rt, false); }

// ---- the service's commands

void StagePlayback::resync(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  state.staged_manifest.reset();
  state.staged_data.reset();
  state.beside_manifest.reset();
  state.beside_data.reset();
  state.staged_since.reset();
  // The next manifest is taken at once, also when its version is the one in force.
  state.take_at_once = true;
  state.ready_versions.clear();
  if (!rt.stage.manifest) return;
  neighbours->send_clock(rt, true);
  neighbours->send_position(rt);
}

void StagePlayback::cache_cleared(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  queue_cache_plan(rt);
  if (rt.stage.playing.is_programme()) send_load(rt, rt.stage.playing);
}

void StagePlayback::test_flash(Runtime& rt, double kelvin, double strength) {
  BX_ASSERT_ON_LOOP(rt);
  neighbours->test_flash(rt, kelvin, strength);
}

}  // namespace bx_player::runtime
