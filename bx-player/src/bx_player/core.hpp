#pragma once
// The player's bridge to the core's connectivity operations: each builds the
// operation's input from plain values, calls the core's one entry on the
// caller's thread and reads the answer.

#include <cstdint>

namespace bx_player::core {

// The delay before retry number `attempt` (from 0) from "backoff.next", with a
// jitter seed in [0, 1) (a seed that is not finite is sent as null). When the
// core gives no whole delay_ms: min(5000 x 2^k, 300000) ms, k = attempt within 0..6.
std::int64_t backoff_next(std::int64_t attempt, double seed);

}  // namespace bx_player::core
