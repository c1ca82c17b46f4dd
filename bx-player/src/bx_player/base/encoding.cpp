#include "bx_player/base/encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>

#include <boost/algorithm/hex.hpp>

namespace bx_player {

namespace {

bool base64_either_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '_';
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

std::string hex_upper(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: longer inputs go in whole 3-byte groups.
  constexpr std::size_t chunk = 3 * (1u << 28);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::size_t pad = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  if (!std::all_of(text.begin(), text.end(), base64_either_alphabet)) return std::nullopt;
  const std::size_t rem = text.size() % 4;
  if (rem == 1) return std::nullopt;  // a lone last character holds no whole byte
  const std::size_t need = (4 - rem) % 4;
  if (pad != 0 && pad != need) return std::nullopt;
  if (text.empty()) return std::string();
  std::string std_text(text);
  for (char& c : std_text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std_text.append(need, '=');
  if (std_text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::string out(std_text.size() / 4 * 3 + 3, '\0');
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecodeUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(std_text.data()),
                       static_cast<int>(std_text.size())) < 0)
    return std::nullopt;
  if (EVP_DecodeFinal(ctx.get(), o + n, &tail) < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::optional<std::string> decode_key(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (!std::all_of(text.begin(), text.end(), base64_either_alphabet)) return std::nullopt;
  if (text.size() % 4 == 1) text.remove_suffix(1);
  return base64_decode(text);
}

}  // namespace bx_player
