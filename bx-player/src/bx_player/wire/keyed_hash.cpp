/*
 * Computes and compares HMAC-SHA-256 values with OpenSSL, tests signing times, and reads, writes
 * and selects IP addresses. `hmac_bytes` does the hashing for the hex forms; it uses one algorithm
 * object shared by the process and one context per thread, so calls from several threads need no
 * lock here. The address functions keep no state, and `filter_lan` rests on `is_lan_address`,
 * which judges IPv4 and IPv6.
 */
#include "bx_player/wire/keyed_hash.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "bx_player/base/encoding.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::local_sensors {

namespace {

// The HMAC algorithm, fetched once for the life of the process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) throw std::runtime_error("HMAC is not available from OpenSSL");
    return m;
  }();
  return mac;
}

// One HMAC-SHA-256 context per thread, set to SHA-256 once and given a new key
// on every use: a frame's MAC then costs no allocation and no digest lookup.
struct ThreadHmac {
  EVP_MAC_CTX* ctx = nullptr;
  ThreadHmac() {
    ctx = EVP_MAC_CTX_new(hmac_algorithm());
    if (!ctx) throw std::runtime_error("out of memory for HMAC");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      // The destructor does not run when the constructor throws, so the context has to be freed
      // here.
      EVP_MAC_CTX_free(ctx);
      throw std::runtime_error("HMAC-SHA-256 is not available from OpenSSL");
    }
  }
  ~ThreadHmac() { EVP_MAC_CTX_free(ctx); }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;
};

}  // namespace

std::string hmac_bytes(std::string_view key, std::string_view message) {
  thread_local ThreadHmac h;
  static const unsigned char empty = 0;
  // OpenSSL takes a null key to mean that the context's earlier key stays, so an empty key still
  // needs a real pointer.
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char mac[32];
  std::size_t len = 0;
  if (EVP_MAC_init(h.ctx, k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(h.ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(h.ctx, mac, &len, sizeof mac) != 1 || len != sizeof mac)
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  return hex_lower(hmac_bytes(key, message));
}

bool verify_hmac_hex(std::string_view key, std::string_view message, std::string_view mac_text) {
  mac_text = core_wasm::text::trim_white_space(mac_text);
  if (mac_text.size() != 64) return false;  // odd, short or long: never 32 bytes
  const auto got = hex_decode(mac_text);
  if (!got) return false;
  const std::string want = hmac_bytes(key, message);
  return CRYPTO_memcmp(got->data(), want.data(), 32) == 0;
}

// Only a different length ends the comparison early; equal lengths are compared in constant time.
// The text is taken as it stands, so hex in upper case does not match the lower case of
// `hmac_hex`.
bool same_secret_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The window includes its limit and reaches both ways, so the signer's clock may run ahead as well
// as behind.
bool is_fresh(std::int64_t signed_ms, std::int64_t now_ms) {
  // Either side may be far from the other: compare without overflowing.
  if (signed_ms >= now_ms) return static_cast<std::uint64_t>(signed_ms) - static_cast<std::uint64_t>(now_ms) <= freshness_ms;
  // For a signed time of -5 and a now of 10, the unsigned values are 2^64 - 5 and 10, and the
  // difference wraps to 15.
  return static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(signed_ms) <= freshness_ms;
}

std::optional<Address> parse_address(std::string_view text) {
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string address_text(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

namespace {

bool lan_v4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}

}  // namespace

bool is_lan_address(const Address& a) {
  if (!a.v6) return lan_v4(a.bytes.data());
  const auto& b = a.bytes;
  if (b[0] != 0 || b[1] != 0) return b[0] == 0xfc || b[0] == 0xfd;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  if (b[10] == 0xff && b[11] == 0xff) return lan_v4(b.data() + 12);
  return false;
}

std::vector<Address> filter_lan(const std::vector<Address>& addresses, const std::optional<Address>& probed) {
  std::vector<Address> out;
  if (addresses.empty()) return out;
  // The probed address goes first, but only when it is a LAN address and one of those given.
  if (probed && is_lan_address(*probed) && std::find(addresses.begin(), addresses.end(), *probed) != addresses.end())
    out.push_back(*probed);
  std::vector<Address> rest;
  for (const auto& a : addresses)
    if (is_lan_address(a) && std::find(out.begin(), out.end(), a) == out.end()) rest.push_back(a);
  std::sort(rest.begin(), rest.end());  // IPv4 (v6 false) first, then by bytes
  // `unique` removes only equal neighbours, so it depends on the sort before it.
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  // The probed address stands first, so the cut to four never drops it.
  if (out.size() > 4) out.resize(4);
  return out;
}

std::string timestamp_text(std::int64_t ms) { return time::utc_text(ms); }

}  // namespace bx_player::local_sensors
