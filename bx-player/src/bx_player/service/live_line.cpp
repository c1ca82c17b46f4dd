// The boot screen's progress message, the live media line a host plays
// itself, the presenter message and the camera permission.
#include "bx_player/service/link.hpp"
#include "bx_player/settings/settings.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

// The "wall" member of a manifest's "stage"; null when there is none.
Json wall_of(const Json* manifest) {
  if (!manifest || !manifest->is_object()) return nullptr;
  auto stage = manifest->find("stage");
  if (stage == manifest->end() || !stage->is_object()) return nullptr;
  auto wall = stage->find("wall");
  return wall == stage->end() ? Json(nullptr) : *wall;
}

}  // namespace

void PlayerLink::push_boot_progress(Runtime& rt) {
  const Json* manifest = rt.parts.playback->programmes_manifest(rt);
  if (!manifest) manifest = rt.parts.playback->fallback_manifest(rt);
  const Json wall = wall_of(manifest);
  std::optional<std::array<double, 6>> placement;
  if (rt.config.cell) placement = rt.parts.wall->panel_placement(wall, rt.config.cell);
  const std::int64_t now = rt.server_now();
  if (!rt.boot_progress || rt.boot_progress->finished) return;
  if (!same_panel(placement, rt.boot_progress->panel)) rt.boot_progress->panel = placement;
  if (rt.renderer_ready) rt.emit_render(boot_progress_message(*rt.boot_progress, now));
}

void PlayerLink::refresh_live_line(Runtime& rt) {
  const LiveLineCaps caps = rt.host->live_line_caps();
  if (!caps.plays_lines()) return;
  bool plays_audio = false;
  if (const Json* manifest = rt.parts.playback->programmes_manifest(rt))
    plays_audio = rt.parts.wall->wall_panel_audio(wall_of(manifest), rt.config.cell);
  const std::int64_t now = rt.server_now();
  int tier = 2;
  if (auto t = caps.tier(); t && *t <= 1) tier = *t;
  PlaybackPart::LiveLine line = rt.parts.playback->live_media_line(rt, &rt.cast_state, plays_audio, now, tier);
  // A timer overdue by its longest wait is lost (its tick never came): forget it.
  if (rt.live_line_timer_at && static_cast<__int128>(*rt.live_line_timer_at) + live_line_most_ms < now)
    rt.live_line_timer_at.reset();
  if (line.next_change_at) {
    // One pending timer: an earlier change replaces it, a later one waits for it;
    // a change already due is looked at again after a floor, never at once.
    const __int128 wanted = static_cast<__int128>(*line.next_change_at) - now;
    const std::int64_t delay =
        static_cast<std::int64_t>(std::clamp<__int128>(wanted, live_line_floor_ms, live_line_most_ms));
    const std::int64_t fire_at = core_wasm::arith::sat_add(now, delay);
    if (!rt.live_line_timer_at || fire_at < *rt.live_line_timer_at) {
      rt.live_line_timer_at = fire_at;
      rt.live_line_timer += 1;
      start_live_line_timer(rt, delay, rt.live_line_timer);
    }
  }
  if (line.record == rt.live_line) return;
  rt.live_line = std::move(line.record);
  rt.host->set_live_line(rt.live_line);
  rt.arm_early_heartbeat();
}

void PlayerLink::start_live_line_timer(Runtime& rt, std::int64_t delay_ms, std::uint64_t timer) {
  rt.after(delay_ms, LiveLineTick{timer}, "live_line");
}

void PlayerLink::presenters(Runtime& rt, const std::string& session_id, const Json& media) {
  const Json* manifest = rt.parts.playback->programmes_manifest(rt);
  Json stage = nullptr;
  if (manifest && manifest->is_object())
    if (auto it = manifest->find("stage"); it != manifest->end()) stage = *it;
  const Json session = rt.parts.playback->session_doc(rt);
  bool plays_audio = false;
  if (stage.is_object() && stage.value("plays_audio", Json(nullptr)) == Json(true))
    plays_audio = rt.parts.wall->wall_panel_audio(stage.value("wall", Json(nullptr)), rt.config.cell);
  auto of_session = [&session](const char* name) {
    return session.is_object() && session.contains(name) ? session[name] : Json(nullptr);
  };
  Json message = Json::object();
  message["session_id"] = session_id;
  message["media"] = media;
  const Json deck = of_session("session");
  message["session"] = deck.is_null() ? Json(nullptr) : rt.parts.playback->media_deck_assets(rt, deck);
  message["presenters"] = of_session("presenters");
  message["invite_presenter"] = of_session("invite_presenter");
  message["plays_audio"] = plays_audio;
  message["type"] = "presenter";
  message["v"] = 1;
  std::string text = message.dump();
  if (text == rt.presenter_text) return;
  rt.presenter_text = std::move(text);
  rt.presenter_without_session = !rt.session_key_of();
  rt.emit_render(message);
}

}  // namespace bx_player::runtime
