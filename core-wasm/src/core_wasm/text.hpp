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
// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view s);

// Bytes read as UTF-8: each maximal invalid subsequence (the Unicode
// Standard's "maximal subpart") becomes one U+FFFD; valid text comes back as it is.
std::string valid_utf8(std::string_view bytes);

}  // namespace core_wasm::text
