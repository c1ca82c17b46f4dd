#include "bx_player/base/helpers.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "bx_player/base/encoding.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player {

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t read = ::getrandom(bytes.data() + got, n - got, 0);
    if (read > 0) {
      got += static_cast<std::size_t>(read);
    } else if (read < 0 && errno != EINTR) {
      throw std::runtime_error("no random bytes from the kernel");
    }
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

std::string random_uuid_hex() {
  std::string hex = random_hex(16);
  hex[12] = '4';  // version 4
  hex[16] = "89ab"[hex_digit_value(hex[16]) & 0x3];  // RFC 4122 variant: bits 10
  return hex;
}

}  // namespace bx_player

namespace bx_player::runtime {

std::string clip_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count)
    core_wasm::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

namespace {

// Whether a character breaks or steers a log line: C0 and C1 controls, DEL,
// the line and paragraph separators, and the bidirectional controls (marks,
// embeddings, overrides and isolates), with which a viewer would show the
// rest of the line reversed.
bool log_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x80) {
    out += "\\x";
    out += digits[(c >> 4) & 0xf];
    out += digits[c & 0xf];
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xf];
}

}  // namespace

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view more = "\xE2\x80\xA6";  // "…": the text went on
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  // The length of the output at the last cut that leaves room for the mark.
  std::size_t cut = 0;
  std::string piece;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = core_wasm::text::next_code_point(text, pos);
    piece.clear();
    if (log_control(c))
      append_escape(piece, c);
    else
      core_wasm::text::append_utf8(piece, c);
    if (out.size() + piece.size() > max_bytes) {
      // Too small a room for the mark: what fits, cut between whole pieces.
      if (max_bytes < more.size()) return out;
      out.resize(cut);
      out += more;
      return out;
    }
    out += piece;
    if (out.size() + more.size() <= max_bytes) cut = out.size();
  }
  return out;
}

}  // namespace bx_player::runtime

namespace bx_player::api {
namespace {

bool key_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> player_key_id(std::string_view key) {
  std::string_view t = trim_white_space(key);
  auto first = t.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = t.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (t.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = t.substr(0, first);
  std::string_view id = t.substr(first + 1, second - first - 1);
  std::string_view secret = t.substr(second + 1);
  if (prefix != player_key_prefix || !key_part(id) || !key_part(secret)) return std::nullopt;
  return std::string(id);
}

}  // namespace bx_player::api
