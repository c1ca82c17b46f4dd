#pragma once
// The log target of the runtime's main loop and its parts.

#include <string_view>

namespace bx_player::runtime {
inline constexpr std::string_view log_target = "bx_player::runtime";
}  // namespace bx_player::runtime
