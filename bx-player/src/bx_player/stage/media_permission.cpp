/*
 * Answers one media request by checking the origin first and the wanted kinds second; any failed
 * check refuses the whole request, and nothing is stored between calls.
 */
#include "bx_player/stage/media_permission.hpp"

#include <algorithm>

namespace bx_player::runtime {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool named(const WidgetMediaState& state, std::string_view permission) {
  // The widgets are searched as one pool: one may name the camera and another the microphone, and
  // a request for both still passes.
  return std::any_of(state.widgets.begin(), state.widgets.end(), [&](const WidgetMediaState::Widget& w) {
    return std::find(w.permissions.begin(), w.permissions.end(), permission) != w.permissions.end();
  });
}

}  // namespace

bool decide_media_permission(const WidgetMediaState& state, std::string_view origin, bool camera, bool microphone) {
  return decide_media_permission(state, origin, camera, microphone, true, true);
}

bool decide_media_permission(const WidgetMediaState& state, std::string_view origin, bool camera, bool microphone,
                             bool camera_allowed, bool microphone_allowed) {
  if (!state.origin) return false;
  std::string_view wanted = without_trailing_slashes(origin);
  // An origin of only slashes shrinks to nothing and is refused, even where the state's origin
  // shrinks to nothing too.
  if (wanted.empty() || wanted != without_trailing_slashes(*state.origin)) return false;
  if (!camera && !microphone) return false;
  if (camera && (!camera_allowed || !named(state, "camera"))) return false;
  if (microphone && (!microphone_allowed || !named(state, "microphone"))) return false;
  return true;
}

}  // namespace bx_player::runtime
