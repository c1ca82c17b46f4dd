/*
 * Supplies one stable random text per data folder. A stored text is reused when it passes the
 * shape check; otherwise a new one is built from two random blocks, written to disk and returned,
 * whether or not the write worked.
 */
#include "bx_player/sensors/local_sensors/proof.hpp"

#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bx_player/base/encoding.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/read_file.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::local_sensors {

namespace {

bool proof_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A version 4 UUID (RFC 4122 variant) of 16 random bytes.
void random_uuid_bytes(unsigned char* out) {
  if (RAND_bytes(out, 16) != 1) throw std::runtime_error("the random source failed");
  // Only the top four bits of byte 6 and the top two of byte 8 are fixed: 0xAB becomes 0x4B here,
  // and 0xC7 becomes 0x87 below.
  out[6] = static_cast<unsigned char>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<unsigned char>((out[8] & 0x3F) | 0x80);
}

}  // namespace

bool is_proof_text(std::string_view text) {
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  if (text.size() != 43) return false;
  for (char c : text)
    if (!proof_char(c)) return false;
  return true;
}

std::string make_proof() {
  std::array<unsigned char, 32> bytes{};
  random_uuid_bytes(bytes.data());
  random_uuid_bytes(bytes.data() + 16);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ensure_proof(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "sensor-proof";
  {
    // A proof is 43 characters; a larger file is not one, and is not read whole.
    if (auto read = store::read_file(path, 256)) {
      const std::string& text = *read;
      const auto trimmed = core_wasm::text::trim_white_space(text);
      // The size is tested before trimming, so a text that fills the read limit is refused
      // whatever it trims to. 43 characters and a newline pass.
      if (text.size() < 256 && is_proof_text(trimmed)) return std::string(trimmed);
    }
  }
  std::string proof = make_proof();
  if (auto written = store::write_atomic_b(path, proof); !written)
    log::warn(log_target, "local sensor proof could not be kept: " + written.error());
  return proof;
}

}  // namespace bx_player::local_sensors
