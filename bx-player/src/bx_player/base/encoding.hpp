#pragma once
// Bytes written as text and read back: hex and base64, for the runtime, the
// shell and the tests alike.

#include <optional>
#include <string>
#include <string_view>

namespace bx_player {

// Two hex digits per byte, lower-case ("0a1f") or upper-case ("0A1F").
std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
// The value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// The bytes of an even number of hex digits of either case; none for an odd
// count or any other character.
std::optional<std::string> hex_decode(std::string_view text);

// Standard base64 ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// Base64url ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of base64 in either alphabet (or both mixed), padded or not; a
// padding that is there must complete the last group of four. White space,
// any other character or a lone last character (it holds no whole byte) gives
// none; the empty text gives zero bytes.
std::optional<std::string> base64_decode(std::string_view text);
// The bytes of a key text (sensor, group, input and relay keys, a console's
// preview key): base64 as above, but every trailing "=" is dropped, however
// many, and bits short of a whole byte at the end are ignored (a lone last
// character adds nothing). White space, any other character or an "=" before
// the end gives none; the empty text, or one of "=" only, gives zero bytes.
std::optional<std::string> decode_key(std::string_view text);

}  // namespace bx_player
