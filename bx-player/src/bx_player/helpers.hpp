#pragma once
// Small text helpers shared by the player's modules and the desktop shell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bx_player {

// Whether a character is Unicode White_Space (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// Whether any character of the text is Unicode white space.
bool has_white_space(std::string_view text);

}  // namespace bx_player

namespace bx_player::runtime {

// The first n characters (Unicode scalar values, not bytes) of a text, or the
// whole text when it is shorter. Never cuts a character in half.
std::string clip_chars(std::string_view text, std::size_t n);

}  // namespace bx_player::runtime

namespace bx_player::api {

// The fixed first part of every player key the service hands out.
inline constexpr std::string_view player_key_prefix = "bxd";

// The identifier (middle part) of a player key "bxd.<id>.<secret>": white space
// is cut from both ends, there must be exactly three parts, the first "bxd"
// exactly, the other two non-empty and made of ASCII letters, digits, "-" and
// "_". Anything else gives none. The secret is never returned.
std::optional<std::string> player_key_id(std::string_view key);

}  // namespace bx_player::api
