#include "bx_player/sensors/calib_preview/seal.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::calib_preview {

namespace {

constexpr std::string_view seal_log_target = "bx_player::runtime::calib_loop";

struct SealCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};
template <class T>
using SealOwned = std::unique_ptr<T, SealCtxFree>;

// A text member, trimmed; none when missing or of another type.
std::optional<std::string> seal_text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string(core_wasm::text::trim_white_space(it->get_ref<const std::string&>()));
}

bool lower_hex_32(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A positive integer written as one (no fraction, no exponent), capped; else the default.
std::uint64_t seal_setting(const Json& args, const char* name, std::uint64_t fallback, std::uint64_t cap) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v == 0 ? fallback : std::min(v, cap);
  }
  const auto v = it->get<std::int64_t>();
  return v <= 0 ? fallback : std::min(static_cast<std::uint64_t>(v), cap);
}

[[noreturn]] void seal_invariant(const char* what) {
  log::error(seal_log_target, std::string("calibration preview: ") + what);
  std::abort();
}

// The device's key pair: a private scalar from the secure random source in
// [1, n - 1] (OpenSSL draws again outside it).
Pkey seal_device_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) seal_invariant("the secure random source failed");
  return Pkey(key);
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::variant<SessionArgs, std::string> parse_session_command(const Json& args) {
  if (!args.is_object()) return std::string("no session");
  SessionArgs a;
  auto session = seal_text_arg(args, "session");
  if (!session || !lower_hex_32(*session)) return std::string("no session");
  a.session = *session;
  auto epk = seal_text_arg(args, "epk");
  if (!epk || epk->empty()) return std::string("no key");
  if (!check_peer_key(*epk)) return std::string("not a P-256 key");
  a.epk = *epk;
  auto channel = seal_text_arg(args, "channel");
  if (!channel || channel->empty()) return std::string("no channel");
  if (*channel != std::string(channel_prefix) + a.session) return std::string("not this session's channel");
  a.channel = *channel;
  auto sensor = seal_text_arg(args, "sensor_id");
  if (!sensor || sensor->empty()) return std::string("no sensor");
  a.sensor_id = *sensor;
  auto target = seal_text_arg(args, "target");
  if (!target || target->empty() || target->size() > 128) return std::string("no target");
  a.target = *target;
  auto token = seal_text_arg(args, "token");
  if (!token || token->empty()) return std::string("no token");
  a.token = *token;
  const auto until = core_wasm::integer_number(core_wasm::member(args, "until"));
  if (!until) return std::string("no until");
  a.until = *until;
  a.long_px = static_cast<std::uint32_t>(seal_setting(args, "long_px", default_long_px, cap_long_px));
  a.fps = static_cast<std::uint32_t>(seal_setting(args, "fps", default_fps, cap_fps));
  a.max_bytes = seal_setting(args, "max_bytes", default_max_bytes, cap_max_bytes);
  return a;
}

Pkey check_peer_key(std::string_view text) {
  if (text.size() > 100) return nullptr;
  auto bytes = bx_player::decode_key(text);
  if (!bytes || bytes->size() != 65 || static_cast<std::uint8_t>((*bytes)[0]) != 0x04) return nullptr;
  SealOwned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "P-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes->data(), bytes->size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) return nullptr;
  Pkey key(raw);
  SealOwned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::optional<PreviewSession> PreviewSession::open(const SessionArgs& args, std::int64_t deadline,
                                                   std::int64_t started) {
  auto console = check_peer_key(args.epk);
  if (!console) return std::nullopt;
  auto device = seal_device_key();
  std::array<unsigned char, 65> pub{};
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(device.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(),
                                      &pub_len) != 1 ||
      pub_len != 65)
    seal_invariant("a P-256 public key has 65 bytes");
  PreviewSession s;
  s.sensor_id = args.sensor_id;
  s.target = args.target;
  s.session = args.session;
  s.epk = args.epk;
  s.channel = args.channel;
  s.token = args.token;
  s.until = args.until;
  s.max_bytes = args.max_bytes;
  s.long_px = args.long_px;
  s.fps = args.fps;
  s.dpk = base64url_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  s.key = derive_key(device.get(), console.get(), s.session, s.epk, s.dpk);
  // Freeing the device key clears its private scalar.
  device.reset();
  s.deadline = deadline;
  s.started = started;
  return s;
}

PreviewSession::~PreviewSession() { OPENSSL_cleanse(key.data(), key.size()); }

SessionKey derive_key(EVP_PKEY* device_private, EVP_PKEY* console_public, std::string_view session,
                      std::string_view epk, std::string_view dpk) {
  std::array<unsigned char, 32> secret{};
  std::size_t secret_len = secret.size();
  SealOwned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, device_private, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), console_public) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1 || secret_len != 32)
    seal_invariant("P-256 agreement gives 32 bytes");
  std::string info;
  info.append(session).append("\n").append(epk).append("\n").append(dpk);
  std::string salt(preview_label);
  SealOwned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  SealOwned<EVP_KDF_CTX> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                         OSSL_PARAM_construct_end()};
  SessionKey key{};
  const bool ok = kctx && EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) == 1;
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) seal_invariant("32 bytes is a valid HKDF length");
  return key;
}

std::array<std::uint8_t, 12> seal_nonce(std::uint64_t seq) {
  std::array<std::uint8_t, 12> nonce{0x03, 0, 0, 0};
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

std::string seal(const SessionKey& key, std::string_view session, std::uint64_t seq, std::string_view plain) {
  const auto nonce = seal_nonce(seq);
  std::string aad(preview_label);
  aad.append("\n").append(session).append("\n").append(std::to_string(seq));
  std::string out(1 + plain.size() + 16, '\0');
  out[0] = '\x03';
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + 1;
  SealOwned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  // In pieces: EVP lengths are ints.
  std::size_t done = 0;
  while (ok && done < plain.size()) {
    const std::size_t piece = std::min<std::size_t>(plain.size() - done, 1u << 30);
    ok = EVP_EncryptUpdate(ctx.get(), o + done, &n, reinterpret_cast<const unsigned char*>(plain.data() + done),
                           static_cast<int>(piece)) == 1;
    done += static_cast<std::size_t>(n);
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + done, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
  if (!ok) seal_invariant("AES-GCM seals any length here");
  return base64url_encode(out);
}

std::pair<std::uint64_t, std::uint64_t> frame_size(std::uint64_t width, std::uint64_t height, std::uint32_t long_px) {
  const std::uint64_t longer = std::max(width, height);
  if (longer <= long_px || longer == 0) return {width, height};
  return {std::max<std::uint64_t>(1, width * long_px / longer), std::max<std::uint64_t>(1, height * long_px / longer)};
}

std::optional<std::string> encode_frame(std::string_view rgb, std::uint64_t width, std::uint64_t height,
                                        std::uint32_t long_px, std::uint64_t max_bytes) {
  if (width == 0 || height == 0 || height > rgb.size() / 3 / width) return std::nullopt;
  const auto [w, h] = frame_size(width, height, long_px);
  std::string scaled;
  std::string_view picture = rgb.substr(0, width * height * 3);
  if (w != width || h != height) {
    scaled.resize(w * h * 3);
    char* out = scaled.data();
    for (std::uint64_t y = 0; y < h; ++y) {
      const char* row = rgb.data() + (y * height / h) * width * 3;
      for (std::uint64_t x = 0; x < w; ++x) {
        const char* px = row + (x * width / w) * 3;
        out[0] = px[0];
        out[1] = px[1];
        out[2] = px[2];
        out += 3;
      }
    }
    picture = scaled;
  }
  static constexpr std::array<int, 4> ladder{70, 55, 40, 28};
  auto jpeg = camera::encode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()), w,
                                  h, std::max(w, h), ladder, max_bytes);
  if (!jpeg) return std::nullopt;
  return std::string(jpeg->begin(), jpeg->end());
}

Json frame_message(PreviewSession& session, std::string_view picture) {
  ++session.seq;
  ++session.sent;
  return Json{{"data", seal(session.key, session.session, session.seq, picture)},
              {"dpk", session.dpk},
              {"n", session.seq},
              {"session", session.session},
              {"t", "calib_frame"},
              {"v", 1}};
}

Json state_message(std::string_view session, std::string_view reason) {
  return Json{{"on", false}, {"reason", reason}, {"session", session}, {"t", "calib_state"}, {"v", 1}};
}

}  // namespace bx_player::calib_preview
