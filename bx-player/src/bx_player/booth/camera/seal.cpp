/*
 * Seals and opens single picture frames with AES-256-GCM. Both directions run through the same
 * chain: the session key gives an HMAC-derived key, that key sets up a cipher context, and the
 * direction and sequence number give the nonce and the associated data. Sealer and opener must
 * therefore agree on session key, direction and sequence number, none of which is read from the
 * frame. Failures while sealing abort the process, while a frame that does not open comes back as
 * an error result.
 */
#include "bx_player/booth/camera/seal.hpp"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::booth_camera {

namespace {

// For conditions that only a broken build or a broken caller can cause. It never returns, so the
// code after a call may rely on the checked condition.
[[noreturn]] void preview_seal_invariant(const char* what) {
  log::error("bx_player::booth_camera", std::string("[booth] sealed preview: ") + what);
  std::abort();
}

const unsigned char* preview_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The cipher keyed and given the frame's nonce and associated data; null when
// OpenSSL refuses.
PreviewCipher preview_ready_cipher(std::string_view session_key, Direction d, std::uint64_t seq, bool encrypt) {
  PreviewCipher ctx = preview_cipher(session_key);
  const auto nonce = preview_nonce(d, seq);
  const std::string aad = preview_aad(d, seq);
  int n = 0;
  // The null cipher and key arguments keep what preview_cipher set, so this call adds only the
  // nonce and the direction of work. The update with a null output feeds associated data, which
  // GCM needs before the first picture byte.
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), nullptr, &n, preview_bytes(aad), static_cast<int>(aad.size())) == 1;
  return ok ? std::move(ctx) : nullptr;
}

}  // namespace

void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

std::string_view direction_text(Direction d) { return d == Direction::s2r ? "s2r" : "r2s"; }

PreviewKey preview_key(std::string_view session_key) {
  std::string mac = local_sensors::hmac_bytes(session_key, preview_key_label);
  PreviewKey key{};
  // Checked before the copy, which would otherwise write past the 32-byte array or leave part of
  // it zero.
  if (mac.size() != key.size()) preview_seal_invariant("HMAC-SHA-256 gives 32 bytes");
  std::copy(mac.begin(), mac.end(), key.begin());
  OPENSSL_cleanse(mac.data(), mac.size());
  return key;
}

PreviewCipher preview_cipher(std::string_view session_key) {
  PreviewKey key = preview_key(session_key);
  PreviewCipher ctx(EVP_CIPHER_CTX_new());
  // The steps are split because the nonce length belongs to a context that already has its cipher;
  // -1 leaves encrypt or decrypt open until preview_ready_cipher chooses.
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, -1) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1) == 1;
  // The context holds its own key schedule by now, so the local copy is wiped before the check, on
  // failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) preview_seal_invariant("AES-256-GCM takes a 32-byte key");
  return ctx;
}

std::array<std::uint8_t, 12> preview_nonce(Direction d, std::uint64_t seq) {
  std::array<std::uint8_t, 12> nonce{static_cast<std::uint8_t>(d), 0, 0, 0};
  // Fills from the last byte backwards: s2r with sequence 258 gives 01 00 00 00, then 00 00 00 00
  // 00 00 01 02.
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

std::string preview_aad(Direction d, std::uint64_t seq) {
  std::string aad(preview_aad_label);
  aad.append("\n").append(direction_text(d)).append("\n").append(std::to_string(seq));
  return aad;
}

// The nonce depends on direction and sequence number alone, so a caller must not seal two
// different pictures with the same pair under one session key; GCM loses its protection when a
// nonce repeats.
std::string seal_preview(std::string_view session_key, Direction d, std::uint64_t seq, std::string_view picture) {
  // Callers keep pictures within the preview limit (the screen refuses larger
  // frames); EVP lengths are ints, far above it.
  if (picture.size() > (1u << 30)) preview_seal_invariant("a preview picture fits an EVP length");
  std::string out(1 + picture.size() + gcm_tag_bytes, '\0');
  out[0] = static_cast<char>(sealed_format);
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + 1;
  PreviewCipher ctx = preview_ready_cipher(session_key, d, seq, true);
  int n = 0;
  int fin = 0;
  const bool ok = ctx &&
                  EVP_EncryptUpdate(ctx.get(), o, &n, preview_bytes(picture), static_cast<int>(picture.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), o + n, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_bytes, o + picture.size()) == 1;
  if (!ok) preview_seal_invariant("AES-256-GCM seals any preview");
  return out;
}

core_wasm::Result<std::string> open_preview(std::string_view session_key, Direction d, std::uint64_t seq,
                                            std::string_view frame) {
  using R = core_wasm::Result<std::string>;
  if (frame.size() > max_sealed_bytes) return R::failure("too_large");
  // The shortest accepted frame is 18 bytes, one of them picture data; this also keeps the
  // subtraction below from wrapping.
  if (frame.size() < 1 + 1 + gcm_tag_bytes || static_cast<std::uint8_t>(frame[0]) != sealed_format)
    return R::failure("bad_mac");
  // A 100-byte frame has 83 encrypted bytes, at offsets 1 to 83, and its tag from offset 84.
  const std::string_view body = frame.substr(1, frame.size() - 1 - gcm_tag_bytes);
  std::array<unsigned char, gcm_tag_bytes> tag{};
  std::copy(frame.end() - gcm_tag_bytes, frame.end(), tag.begin());
  PreviewCipher ctx = preview_ready_cipher(session_key, d, seq, false);
  std::string picture(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(picture.data());
  int n = 0;
  int fin = 0;
  // OpenSSL checks the tag in the final step; the picture is handed out only
  // when it verified, and wiped otherwise.
  const bool ok = ctx && EVP_DecryptUpdate(ctx.get(), o, &n, preview_bytes(body), static_cast<int>(body.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_bytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(picture.data(), picture.size());
    return R::failure("bad_mac");
  }
  return picture;
}

}  // namespace bx_player::booth_camera
