#pragma once
// The log target of the shell.

#include <string_view>

namespace brastelline_desktop {
inline constexpr std::string_view log_target = "brastelline_desktop";
}  // namespace brastelline_desktop
