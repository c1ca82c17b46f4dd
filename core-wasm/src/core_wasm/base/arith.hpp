#pragma once
// Whole-number arithmetic on times, sizes and counts that come from outside and
// may be anywhere in the signed 64-bit range. Signed overflow is undefined, so
// every sum, difference and product of such values goes through one of these:
// saturating where an order must survive (ages, deadlines, budgets), wrapping
// where a machine keeps two's-complement results on purpose.

#include <cmath>
#include <cstdint>
#include <limits>

namespace core_wasm::arith {

inline constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// a + b, held at the 64-bit limits.
constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? i64_max : i64_min;
  return r;
}

// a - b, held at the 64-bit limits.
constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? i64_max : i64_min;
  return r;
}

constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? i64_min : i64_max;
  return r;
}

// a + b modulo 2^64 (two's complement).
constexpr std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// a - b modulo 2^64 (two's complement).
constexpr std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The remainder of a by m (m > 0) in 0 .. m - 1, also for a negative a.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
  std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// a / m (m > 0) rounded toward minus infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t m) {
  std::int64_t q = a / m;
  return (a % m != 0 && a < 0) ? q - 1 : q;
}
// A double as a whole number: the fraction cut toward zero, values beyond the
// 64-bit range held at its limits, NaN as 0.
inline std::int64_t saturate_trunc(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return i64_max;
  if (d < -9223372036854775808.0) return i64_min;
  return static_cast<std::int64_t>(d);
}

// A double as a whole number, rounded down (toward minus infinity), held at
// the 64-bit limits; NaN as 0.
inline std::int64_t saturate_floor(double d) { return saturate_trunc(std::floor(d)); }

}  // namespace core_wasm::arith
