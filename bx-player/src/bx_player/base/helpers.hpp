#pragma once
// Small text helpers shared by the player's modules and the desktop shell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/text.hpp"

namespace bx_player {

// n bytes from the kernel's random source as 2n lower-case hex digits: for
// secrets such as per-run tokens.
std::string random_hex(std::size_t n);
// A random UUID (version 4, RFC 4122 variant) from the kernel's random source,
// written as 32 lower-case hex digits without hyphens.
std::string random_uuid_hex();

// Unicode White_Space, shared with the core.
using core_wasm::text::has_white_space;
using core_wasm::text::is_white_space;
using core_wasm::text::trim_white_space;

}  // namespace bx_player

namespace bx_player::runtime {

// The first n characters (Unicode scalar values, not bytes) of a text, or the
// whole text when it is shorter. Never cuts a character in half.
std::string clip_chars(std::string_view text, std::size_t n);

// A text that came from outside (a service's error, a peer's field, a page's
// message) fit for one line of the log: read as UTF-8 (what is not becomes
// U+FFFD), control characters written as escapes ("\n", "\r", "\t", "\x1b"
// below U+0080, "\u0085" for C1 controls and the line and paragraph
// separators), and at most `max_bytes` bytes: a longer one is cut between
// whole characters and escapes and ends with "…". Every such text goes to the
// log through here, however long it came.
inline constexpr std::size_t log_text_bytes = 300;
std::string log_safe(std::string_view text, std::size_t max_bytes = log_text_bytes);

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
