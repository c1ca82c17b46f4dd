// Stage playback and wall sync: what playback tells the wall (staged,
// ready, playing) and what the wall asks of playback (a common switch, the
// wall's position, the manifest the leader serves to its followers).

#include "bx_player/stage/playback.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

// ---- the default neighbours: the runtime's wall part

void StageNeighbours::wall_staged(Runtime& rt, const std::string& versions) { rt.parts.wall->staged(rt, versions); }

void StageNeighbours::wall_local_ready(Runtime& rt, const std::string& versions) {
  rt.parts.wall->local_ready(rt, versions);
}

void StageNeighbours::wall_playing(Runtime& rt, const std::string& versions, std::int64_t epoch, std::int64_t position,
                                   bool loops, std::int64_t loop_ms) {
  rt.parts.wall->playing(rt, versions, epoch, position, loops ? std::optional<std::int64_t>(loop_ms) : std::nullopt);
}

std::optional<std::string> StageNeighbours::leader_base(Runtime& rt) {
  return rt.parts.wall->content_leader_base(rt);
}

bool StageNeighbours::plays_wall_audio(Runtime& rt, const Json& wall) {
  return rt.parts.wall->wall_panel_audio(wall, rt.config.cell);
}

std::string StageNeighbours::wall_role(Runtime& rt) {
  return rt.parts.wall->wall_role(rt).first;
}

// ---- what the wall asks of playback

void StagePlayback::wall_commit(Runtime& rt, const std::string& manifest_version, std::int64_t at) {
  // A pair of these versions that arrives now is taken at once; one already
  // staged switches at the wall's instant.
  state.cleared_versions = manifest_version;
  set_pending_switch(manifest_version, at);
  // A pair that waited beside the staged one for the wall's switch to that:
  // the wall now names another, and it is placed as it would have been.
  stage_beside(rt);
}

void StagePlayback::wall_seek(Runtime& rt, std::int64_t position_ms) {
  BX_ASSERT_ON_LOOP(rt);
  // Only the stage's own programme follows the wall; a session's content keeps its own time.
  Playing& p = rt.stage.playing;
  if (!p.is_programme() || p.session) return;
  const std::int64_t now = rt.server_now();
  const std::int64_t epoch = core_wasm::arith::sat_sub(now, position_ms);
  p.epoch = epoch;
  emit_page(rt, render::message("position", core_wasm::json_object("program_key", p.key, "position_ms", position_ms,
                                                                "at", now, "offset_ms", rt.clock.offset_ms())));
  if (state.last_play && state.last_play->is_object()) (*state.last_play)["epoch"] = epoch;
}

std::optional<Json> StagePlayback::manifest_in_force(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  if (!rt.stage.manifest) return std::nullopt;
  return zone_deck::programs_list(*rt.stage.manifest);
}

}  // namespace bx_player::runtime
