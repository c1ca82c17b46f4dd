// Time arithmetic at the edges of the 64-bit range.
#include "core_wasm/base/arith.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core_wasm::arith {
namespace {

TEST(Arith, SaturatingSumsAndDifferences) {
  struct Case {
    std::int64_t a, b, sum, difference;
  };
  // Each row checks sum and difference apart, since one may saturate while the other is exact. For
  // {i64_min, i64_max} the sum is exactly -1, but the difference is below the range and stays at
  // i64_min. For {-1, i64_min} the difference is 2^63 - 1, which just fits; with 0 in place of -1
  // it is one too large and is held.
  const Case cases[] = {
      {1, 2, 3, -1},
      {i64_max, 1, i64_max, i64_max - 1},
      {i64_max, i64_max, i64_max, 0},
      {i64_min, -1, i64_min, i64_min + 1},
      {i64_min, i64_min, i64_min, 0},
      {i64_min, i64_max, -1, i64_min},
      {i64_max, i64_min, -1, i64_max},
      {0, i64_min, i64_min, i64_max},
      {-1, i64_min, i64_min, i64_max},
      {-2, i64_max, i64_max - 2, i64_min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sat_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

TEST(Arith, WrappingSumsAndDifferences) {
  EXPECT_EQ(wrap_add(i64_max, 1), i64_min);
  EXPECT_EQ(wrap_add(i64_min, -1), i64_max);
  EXPECT_EQ(wrap_sub(i64_min, 1), i64_max);
  // The true difference is 2^64 - 1, which wraps modulo 2^64 to -1.
  EXPECT_EQ(wrap_sub(i64_max, i64_min), -1);
  EXPECT_EQ(wrap_add(1000, -300), 700);
}

TEST(Arith, DoublesToWholeNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    std::int64_t trunc, floor;
  };
  // 2^63 is the first double above i64_max, and a plain cast of it is undefined in C++, so it has
  // to be caught beforehand. Negative fractions tell the two functions apart: -0.5 truncates to 0
  // but floors to -1.
  const Case cases[] = {
      {2.7, 2, 2},
      {-2.5, -2, -3},
      {-0.5, 0, -1},
      {9223372036854775808.0, i64_max, i64_max},
      {-9223372036854775808.0, i64_min, i64_min},
      {1e300, i64_max, i64_max},
      {-1e300, i64_min, i64_min},
      {inf, i64_max, i64_max},
      {-inf, i64_min, i64_min},
      {nan, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_trunc(c.d), c.trunc) << c.d;
    EXPECT_EQ(saturate_floor(c.d), c.floor) << c.d;
  }
}

}  // namespace
}  // namespace core_wasm::arith
