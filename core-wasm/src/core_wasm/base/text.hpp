#pragma once
// UTF-8 and UTF-16 helpers shared by the core's text handling.

#include <cstddef>
#include <string>
#include <string_view>

namespace core_wasm::text {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at `pos` and moves `pos` past it. A malformed or
// truncated sequence gives U+FFFD and moves past one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);
// Decodes the code point that ends just before `end` and moves `end` to its
// first byte (U+FFFD for a malformed tail, moving back one byte).
char32_t prev_code_point(std::string_view s, std::size_t& end);

void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units of a UTF-8 text (characters outside the basic plane as
// surrogate pairs).
std::u16string to_utf16(std::string_view s);

// Unicode's White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Not the page-script trim set of core_wasm/js.hpp, which adds U+FEFF and
// lacks U+0085.
bool is_white_space(char32_t c);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);
// Whether any character of the text is White_Space.
bool has_white_space(std::string_view s);
// Full Unicode lower-case mapping of the whole text (a capital sigma that ends
// a word becomes the final sigma; malformed UTF-8 becomes U+FFFD).
std::string to_lower(std::string_view s);
// Only A-Z lowered, every other byte kept: for protocol words (schemes, host
// names, header names), never for what people read.
std::string ascii_lower(std::string_view s);
// Bytes read as UTF-8: each maximal invalid subsequence (the Unicode
// Standard's "maximal subpart") becomes one U+FFFD; valid text comes back as it is.
std::string valid_utf8(std::string_view bytes);

}  // namespace core_wasm::text
