/*
 * Decodes in one left-to-right pass over raw bytes and checks UTF-8 only on the finished result.
 */
#include "bx_player/localhttp.hpp"

#include "core_wasm/base/text.hpp"

namespace bx_player::localhttp {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view bytes, bool plus_as_space) {
  std::string raw;
  raw.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Needs both digits in range: "%41" gives "A", while "%4" at the end stays as text.
    if (c == '%' && i + 2 < bytes.size()) {
      int hi = hex_value(bytes[i + 1]);
      int lo = hex_value(bytes[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += (c == '+' && plus_as_space) ? ' ' : c;
  }
  // A multi-byte character may span several escapes, so validity is judged only here.
  return core_wasm::text::valid_utf8(raw);
}

}  // namespace bx_player::localhttp
