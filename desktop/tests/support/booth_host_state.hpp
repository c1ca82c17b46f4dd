#pragma once
// The overlay state as the runtime's booth host publishes it: a photobooth
// selection, the engagement open, and a visitor's start from the renderer page
// with the camera window `rect` (in fractions of the stage). The shell's booth
// view and page are fed this, so that they read the keys the host writes.

#include <cstdint>
#include <optional>
#include <string>

#include "bx_player/booth/host/host.hpp"
#include "bx_player/booth/stage_booth.hpp"

namespace bd_test {

// The last overlay state the host published; none when it published none.
// `phase` is the machine's phase after the start ("opening").
inline std::optional<core_wasm::Json> booth_host_overlay(const core_wasm::Json& rect,
                                                                  std::int64_t now, std::string* phase = nullptr) {
  namespace bh = bx_player::booth_host;
  using Json = core_wasm::Json;
  bh::BoothHost host;
  bx_player::runtime::BoothPlacement placement;
  placement.booth_key = "st";
  placement.device_id = "booth-screen";
  placement.config = Json{{"mode", "photobooth"}, {"engagement_id", "e1"}};
  placement.has_camera = placement.can_choose = placement.camera_usable = true;
  bh::BoothActions actions = bh::apply_settings(host, placement, true, now);
  bh::set_view_shown(host, std::nullopt, true, now);
  auto more = bh::engagement_answer(host, "e1", Json{{"open", true}}, now + 10);
  actions.insert(actions.end(), more.begin(), more.end());
  more = bh::handle_message(host, std::nullopt,
                            Json{{"type", "booth_start"}, {"block", "b1"}, {"rect", rect}, {"lang", "en"}}, now + 20);
  actions.insert(actions.end(), more.begin(), more.end());
  if (phase) *phase = bh::phase(host);
  std::optional<Json> last;
  for (const auto& a : actions)
    if (const auto* overlay = std::get_if<bh::action::Overlay>(&a)) last = overlay->state;
  return last;
}

}  // namespace bd_test
