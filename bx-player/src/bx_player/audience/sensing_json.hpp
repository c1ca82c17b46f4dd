#pragma once
// The sensing module's preview picture as the setup page's sensor-mode
// picture command returns it: {"h", "jpeg" or "rgb" (Base64), "w"}.

#include "bx_player/audience/sensing/slots.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::sensing {

// One preview frame: its size, its RGB bytes and, when made, its JPEG encoding.
using PreviewPicture = PreviewFrame;

}  // namespace bx_player::sensing

namespace bx_player::desktop {

// "w" and "h", and the JPEG under "jpeg" when the frame has one, else the RGB
// bytes under "rgb", both in standard padded Base64.
core_wasm::Json sensing_json(const sensing::PreviewPicture& picture);

}  // namespace bx_player::desktop
