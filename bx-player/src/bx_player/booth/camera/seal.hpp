#pragma once
// Sealed booth preview frames: the remote camera's live pictures travel as
// binary frames of its input stream, each sealed with AES-256-GCM under a key
// derived from the stream's session key, and open only under that stream's
// key, direction and running frame count. Pure functions; the key and the
// cipher are made again for every frame.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bx_player/wire/labels.hpp"
#include "core_wasm/base/result.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bx_player::booth_camera {

// The HMAC label of the preview key and the first line of the associated data.
inline constexpr std::string_view preview_key_label = input_stream::booth_preview_label;
inline constexpr std::string_view preview_aad_label = input_stream::booth_aad_label;

inline constexpr std::uint8_t sealed_format = 0x02;
inline constexpr std::size_t gcm_tag_bytes = 16;
// A preview picture holds at most 96 KiB, a sealed frame 1 + 98,304 + 16 bytes.
inline constexpr std::size_t max_preview_bytes = 98304;
inline constexpr std::size_t max_sealed_bytes = 1 + max_preview_bytes + gcm_tag_bytes;

// Which way a frame travels: "s2r" from the sensing side (the remote camera)
// to the receiving screen, "r2s" the other way.
enum class Direction : std::uint8_t { s2r = 1, r2s = 2 };
std::string_view direction_text(Direction d);

using PreviewKey = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 keyed with the stream session key over the preview label.
PreviewKey preview_key(std::string_view session_key);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const;
};
using PreviewCipher = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
// AES-256-GCM set up with the preview key (no nonce yet).
PreviewCipher preview_cipher(std::string_view session_key);

// 12 bytes: the direction code, three zeros, the sequence number big-endian.
std::array<std::uint8_t, 12> preview_nonce(Direction d, std::uint64_t seq);
// The AAD label, a line feed, the direction text, a line feed, the sequence
// number in decimal.
std::string preview_aad(Direction d, std::uint64_t seq);

// 0x02, the encrypted picture, the 16-byte tag.
std::string seal_preview(std::string_view session_key, Direction d, std::uint64_t seq, std::string_view picture);
// The picture, or "too_large" (over 98,321 bytes, before any decryption) or
// "bad_mac" (short, another format byte, or a tag that does not verify).
core_wasm::Result<std::string> open_preview(std::string_view session_key, Direction d, std::uint64_t seq,
                                            std::string_view frame);

}  // namespace bx_player::booth_camera
