#pragma once
// The player's monotonic clock, counted from one start instant per process.
// (The wall clock, now_unix_ms, lives with the time helpers.)

#include <cstdint>

#include "bx_player/base/time.hpp"

namespace bx_player::runtime {

// Milliseconds since the process's start instant, which the first call anywhere sets.
std::uint64_t uptime_ms();

}  // namespace bx_player::runtime
