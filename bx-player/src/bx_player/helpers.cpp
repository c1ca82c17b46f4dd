/*
 * Text helpers that walk UTF-8 one code point at a time through core_wasm::text, plus the parser
 * that pulls the identifier out of a player key. The parser trims with the same white space rule
 * before it looks at the dots, so a key pasted with a trailing newline still reads.
 */
#include "bx_player/helpers.hpp"

#include "core_wasm/text.hpp"

namespace bx_player {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    // The step is taken on a copy, pos, so start moves only past a character known to be white
    // space.
    if (!is_white_space(core_wasm::text::next_code_point(s, pos))) break;
    start = pos;
  }
  std::size_t end = s.size();
  // Stopping at start keeps an all-white text from being walked twice; the result is then empty.
  while (end > start) {
    std::size_t pos = end;
    if (!is_white_space(core_wasm::text::prev_code_point(s, pos))) break;
    end = pos;
  }
  return s.substr(start, end - start);
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (is_white_space(core_wasm::text::next_code_point(s, pos))) return true;
  return false;
}

}  // namespace bx_player

namespace bx_player::runtime {

std::string clip_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Ends on whichever comes first, n characters or the end of the text: "héllo" with n = 2 gives
  // "hé", three bytes.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count)
    core_wasm::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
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
  // A third dot is refused here, so "bxd.a.b.c" gives none instead of a secret "b.c".
  if (t.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = t.substr(0, first);
  std::string_view id = t.substr(first + 1, second - first - 1);
  std::string_view secret = t.substr(second + 1);
  // The comparison is case-sensitive, and key_part also refuses empty parts, as in "bxd..x".
  if (prefix != player_key_prefix || !key_part(id) || !key_part(secret)) return std::nullopt;
  return std::string(id);
}

}  // namespace bx_player::api
