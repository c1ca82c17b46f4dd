#pragma once
// A console tab's half of the sealed calibration preview, for tests: its
// ephemeral P-256 key and the opening of a "calib_frame".

#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/calib_preview/seal.hpp"
#include "bx_player/wire/keyed_hash.hpp"

namespace bx_player::testing {

struct ConsoleKey {
  calib_preview::Pkey key;
  std::string public_bytes;  // 65 bytes, uncompressed

  ConsoleKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    unsigned char pub[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len);
    public_bytes.assign(reinterpret_cast<char*>(pub), len);
  }
  // Standard Base64 with padding (88 characters).
  std::string epk_standard() const { return bx_player::base64_encode(public_bytes); }
  // URL-safe Base64 without padding (87 characters).
  std::string epk_url() const { return bx_player::base64url_encode(public_bytes); }
  // The private scalar in hex, for an independent opener.
  std::string private_hex() const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn);
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_clear_free(bn);
    return out;
  }

  // The picture of a "calib_frame", opened with this key and the epk text it
  // sent; none when it does not open.
  std::optional<std::string> open(const core_wasm::Json& frame, const std::string& epk_text) const {
    const std::string session = frame.at("session");
    const std::string dpk = frame.at("dpk");
    const std::uint64_t n = frame.at("n");
    auto device = calib_preview::check_peer_key(dpk);
    if (!device) return std::nullopt;
    auto key_bytes = calib_preview::derive_key(key.get(), device.get(), session, epk_text, dpk);
    auto sealed = bx_player::base64_decode(frame.at("data").get<std::string>());
    if (!sealed || sealed->size() < 17 || (*sealed)[0] != '\x03') return std::nullopt;
    const auto nonce = calib_preview::seal_nonce(n);
    std::string aad = std::string(calib_preview::preview_label) + "\n" + session + "\n" + std::to_string(n);
    const std::size_t len = sealed->size() - 17;
    std::string plain(len, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_bytes.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &out, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out,
                                reinterpret_cast<const unsigned char*>(sealed->data() + 1), static_cast<int>(len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed->data() + 1 + len) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out, &out) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
  }
};

}  // namespace bx_player::testing
