#include "bx_player/audience/sensing_json.hpp"

#include "bx_player/base/encoding.hpp"

namespace bx_player::desktop {

core_wasm::Json sensing_json(const sensing::PreviewPicture& picture) {
  core_wasm::Json doc = core_wasm::Json::object();
  doc["w"] = picture.width;
  doc["h"] = picture.height;
  if (picture.jpeg)
    doc["jpeg"] = base64_encode(*picture.jpeg);
  else
    doc["rgb"] = base64_encode(picture.rgb);
  return doc;
}

}  // namespace bx_player::desktop
