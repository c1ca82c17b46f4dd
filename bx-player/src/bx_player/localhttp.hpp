#pragma once
// Percent-decoding of request paths and query values.

#include <string>
#include <string_view>

namespace bx_player::localhttp {

// "%XX" with two hex digits becomes that byte; any other "%" stays as it is;
// with plus_as_space a "+" becomes a space. The bytes are then read as UTF-8,
// each maximal invalid subsequence becoming one U+FFFD.
std::string percent_decode(std::string_view bytes, bool plus_as_space);

}  // namespace bx_player::localhttp
