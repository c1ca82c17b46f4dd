#pragma once
// The screen's booth readers for its sensor endpoint: which stream texts are
// booth messages, how a remote camera's message reads, how a sealed preview
// opens.

#include "bx_player/booth/camera/booth_link.hpp"

namespace bx_player::booth_camera {

sensor_http::BoothHooks screen_hooks();

}  // namespace bx_player::booth_camera
