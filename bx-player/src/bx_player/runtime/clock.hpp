#pragma once
// The player's two clocks: the wall clock in Unix milliseconds and a monotonic
// clock counted from one start instant per process.

#include <chrono>
#include <cstdint>

namespace bx_player::runtime {

// Milliseconds since 1970-01-01T00:00:00Z; 0 when the system clock reads before 1970.
std::uint64_t now_unix_ms();
// The same reading for a given time point (what now_unix_ms does with the system clock).
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point at);
// Milliseconds since the process's start instant, which the first call anywhere sets.
std::uint64_t uptime_ms();

}  // namespace bx_player::runtime
