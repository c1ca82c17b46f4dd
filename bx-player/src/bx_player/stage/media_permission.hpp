#pragma once
// Whether a widget's web view may use the camera or the microphone: the
// desktop asks from its web view's permission handler, under the lock of the
// widget state it keeps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx_player::runtime {

// The widgets on screen, as the last widget set-up left them.
struct WidgetMediaState {
  // One widget entry: the permissions its stage grants it ("camera", "microphone", ...).
  struct Widget {
    std::vector<std::string> permissions;
  };
  // The one origin whose media requests may be granted.
  std::optional<std::string> origin;
  std::vector<Widget> widgets;
};
using WidgetGrants = WidgetMediaState;

// Granted only when the state has an origin equal to the requested one (byte
// for byte once trailing "/" are removed from both), at least one kind is
// wanted, and every wanted kind is named by some widget.
bool decide_media_permission(const WidgetMediaState& state, std::string_view origin, bool camera, bool microphone);
// The same where the caller may also forbid a kind: a wanted kind must be allowed too.
bool decide_media_permission(const WidgetMediaState& state, std::string_view origin, bool camera, bool microphone,
                             bool camera_allowed, bool microphone_allowed);

}  // namespace bx_player::runtime
