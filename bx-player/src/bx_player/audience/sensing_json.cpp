#include "bx_player/audience/sensing_json.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace bx_player::desktop {

namespace {

// Standard Base64 (RFC 4648), padded with "=".
std::string base64(const std::string& bytes) {
  // In pieces of a multiple of 3 bytes, so that only the last one is padded.
  constexpr std::size_t piece = 3 << 20;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::string block(4 * (piece / 3) + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t len = std::min(piece, bytes.size() - at);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(len));
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

core_wasm::Json sensing_json(const sensing::PreviewPicture& picture) {
  core_wasm::Json doc = core_wasm::Json::object();
  doc["w"] = picture.width;
  doc["h"] = picture.height;
  if (picture.jpeg)
    doc["jpeg"] = base64(*picture.jpeg);
  else
    doc["rgb"] = base64(picture.rgb);
  return doc;
}

}  // namespace bx_player::desktop
