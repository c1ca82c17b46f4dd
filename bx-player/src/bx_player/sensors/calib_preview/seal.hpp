#pragma once
// The sealed calibration preview, its pure half: the start command's
// arguments, the preview session with its agreed key, the picture encoding
// with its size ladder, and the two channel messages "calib_frame" (a picture
// sealed with AES-256-GCM under a key agreed by P-256 ECDH and HKDF-SHA-256)
// and "calib_state". Nothing here blocks or takes a lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bx_player/wire/labels.hpp"
#include "core_wasm/base/json.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace bx_player::calib_preview {

using core_wasm::Json;

// The first line of every sealed picture's associated data and the HKDF salt;
// the console uses the same text.
inline constexpr std::string_view preview_label = input_stream::calib_preview_label;
inline constexpr std::string_view channel_prefix = "private-bx-calib-";

inline constexpr std::uint32_t default_long_px = 480;
inline constexpr std::uint32_t default_fps = 4;
inline constexpr std::uint64_t default_max_bytes = 40000;
inline constexpr std::uint32_t cap_long_px = 480;
inline constexpr std::uint32_t cap_fps = 5;
inline constexpr std::uint64_t cap_max_bytes = 48000;

// The checked arguments of a start (texts trimmed).
struct SessionArgs {
  std::string session;
  std::string epk;
  std::string channel;
  std::string sensor_id;
  std::string target;
  std::string token;
  std::int64_t until = 0;
  std::uint32_t long_px = default_long_px;
  std::uint32_t fps = default_fps;
  std::uint64_t max_bytes = default_max_bytes;
};

// The arguments, or the text of the first that fails: "no session", "no key",
// "not a P-256 key", "no channel", "not this session's channel", "no sensor",
// "no target", "no token", "no until".
std::variant<SessionArgs, std::string> parse_session_command(const Json& args);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The console's key text as a P-256 public key: Base64 (either alphabet,
// padding optional) of 65 bytes 0x04, X, Y making a point on the curve.
Pkey check_peer_key(std::string_view text);

using SessionKey = std::array<std::uint8_t, 32>;

struct PreviewSession {
  std::string sensor_id;
  std::string target;
  std::string session;
  std::string epk;
  std::string channel;
  std::string token;
  std::int64_t until = 0;
  std::uint64_t max_bytes = default_max_bytes;
  std::uint32_t long_px = default_long_px;
  std::uint32_t fps = default_fps;
  std::string dpk;
  SessionKey key{};
  std::uint64_t seq = 0;
  std::int64_t deadline = 0;
  std::int64_t started = 0;
  std::uint64_t sent = 0;
  bool no_camera_sent = false;

  // A session with a fresh device key pair of its own; none when the
  // console's key fails the check. The device's private key is gone after.
  static std::optional<PreviewSession> open(const SessionArgs& args, std::int64_t deadline, std::int64_t started);
  ~PreviewSession();
  PreviewSession() = default;
  PreviewSession(const PreviewSession&) = default;
  PreviewSession(PreviewSession&&) = default;
  PreviewSession& operator=(const PreviewSession&) = default;
  PreviewSession& operator=(PreviewSession&&) = default;
};

// HKDF-SHA-256 of the ECDH secret, salt the label, info the session id, the
// epk text and the dpk text on three lines.
SessionKey derive_key(EVP_PKEY* device_private, EVP_PKEY* console_public, std::string_view session,
                      std::string_view epk, std::string_view dpk);
// The 12-byte nonce of a picture: 03 00 00 00, then seq big-endian.
std::array<std::uint8_t, 12> seal_nonce(std::uint64_t seq);
// 0x03, the AES-256-GCM ciphertext and its 16-byte tag, as URL-safe Base64.
std::string seal(const SessionKey& key, std::string_view session, std::uint64_t seq, std::string_view plain);

// The picture as a JPEG of at most max_bytes, longer side at most long_px
// (nearest neighbour), qualities 70, 55, 40, 28; none when none fits.
std::optional<std::string> encode_frame(std::string_view rgb, std::uint64_t width, std::uint64_t height,
                                        std::uint32_t long_px, std::uint64_t max_bytes);
// The size encode_frame scales to.
std::pair<std::uint64_t, std::uint64_t> frame_size(std::uint64_t width, std::uint64_t height, std::uint32_t long_px);

// {"data", "dpk", "n", "session", "t": "calib_frame", "v": 1}; advances seq and sent first.
Json frame_message(PreviewSession& session, std::string_view picture);
// {"on": false, "reason", "session", "t": "calib_state", "v": 1}.
Json state_message(std::string_view session, std::string_view reason);

}  // namespace bx_player::calib_preview
