// Stage playback's share of the status snapshot: the playing and the staged
// manifest-and-data pairs with their assets, the programme state, the staged
// versions already ready, and the renderer facts the link holds.

#include "bx_player/stage/playback.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/status.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

std::vector<status::AssetRef> asset_refs(const Json& manifest, const Json* data) {
  std::vector<status::AssetRef> refs;
  for (auto& a : read_assets(manifest, data)) refs.push_back({a.key, a.asset_id, a.bytes, a.prefetch});
  return refs;
}

}  // namespace

void StagePlayback::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  // The pairs.
  if (rt.stage.manifest) {
    s.playing_manifest = *rt.stage.manifest;
    if (rt.stage.data) s.playing_data = *rt.stage.data;
    s.playing_assets = asset_refs(*rt.stage.manifest, rt.stage.data.get());
  }
  if (state.staged_manifest) {
    s.staged_manifest = state.staged_manifest;
    s.staged_data = state.staged_data;
    s.staged_assets = asset_refs(*state.staged_manifest, state.staged_data ? &*state.staged_data : nullptr);
  }
  s.staged_at = state.staged_since;
  s.ready_versions.insert(state.ready_versions.begin(), state.ready_versions.end());
  s.offline_no_data = state.no_data;

  // What the renderer plays: a programme is playing once its play message went out.
  const Playing& p = rt.stage.playing;
  switch (p.kind) {
    case Playing::Kind::idle_card:
      s.programme = status::ProgrammeState::idle_card;
      break;
    case Playing::Kind::blank:
      s.programme = status::ProgrammeState::blank;
      break;
    case Playing::Kind::programme:
      s.programme = status::ProgrammeState::loaded;
      if (state.last_play && state.last_play->is_object()) {
        s.programme = status::ProgrammeState::playing;
        if (auto at = state.last_play->find("at"); at != state.last_play->end())
          s.playing_since = core_wasm::integer_number(*at);
      }
      break;
  }

  // The renderer facts the link holds beside the runtime's own.
  if (s.render.is_object()) {
    s.render["error"] = state.renderer_error ? Json(*state.renderer_error) : Json(nullptr);
    s.render["tier"] = state.renderer_tier;
  }
  // What the renderer page reported of itself.
  const auto& rep = state.reports;
  if (s.media.is_object()) {
    s.media["channel"] = rep.channel ? *rep.channel : Json(nullptr);
    s.media["decoder_errors"] = rep.decoder_errors;
    s.media["native_audio"] = state.native_audio;
    s.media["native_video"] = state.native_video;
    Json planes = core_wasm::json_object("video", state.video_planes, "web", state.web_planes);
    if (!state.plane_warnings.empty()) planes["warnings"] = state.plane_warnings;
    s.media["planes"] = std::move(planes);
  }
  if (rep.perf) s.perf_report = *rep.perf;
  if (rep.cast && !rt.host->cast_media()) s.cast_media = *rep.cast;
}

}  // namespace bx_player::runtime
