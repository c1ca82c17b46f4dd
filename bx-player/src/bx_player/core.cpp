/*
 * Asks the core for a retry delay and computes a capped doubling itself when the answer holds no
 * whole number that fits a signed 64-bit value.
 */
#include "bx_player/core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/lib.hpp"

namespace bx_player::core {

std::int64_t backoff_next(std::int64_t attempt, double seed) {
  core_wasm::Json input = {{"attempt", attempt}, {"seed", nullptr}};
  if (std::isfinite(seed)) input["seed"] = seed;
  auto answer = core_wasm::call_op("backoff.next", std::move(input));
  if (answer && answer->is_object()) {
    auto it = answer->find("delay_ms");
    if (it != answer->end()) {
      // is_number_integer also holds for unsigned values, which need their own range check before
      // the cast.
      if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  // The clamp bounds the shift: attempt 3 gives 40000, and attempts of 6 or more give 320000, cut
  // to 300000.
  const std::int64_t k = std::clamp<std::int64_t>(attempt, 0, 6);
  return std::min<std::int64_t>(5000LL << k, 300000);
}

}  // namespace bx_player::core
