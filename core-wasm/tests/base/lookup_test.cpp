/*
 * Checks three ways to get a whole number from a JSON value, each answering nullopt when it
 * refuses. integer_number and count_number take integers within the signed and the unsigned 64-bit
 * range. rounded_number also takes fractions, and holds finite values beyond the range at its
 * ends.
 */
#include "core_wasm/base/lookup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace core_wasm {
namespace {

constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
// 2^63 is one more than the largest signed value, so it can be held only as unsigned.
const Json big_unsigned = Json(std::uint64_t(1) << 63);
const Json not_a_number = Json(std::numeric_limits<double>::quiet_NaN());
const Json infinite = Json(std::numeric_limits<double>::infinity());

TEST(WholeNumbers, IntegersOnly) {
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(7), 7},
      {Json(-7), -7},
      {Json(max), max},
      {Json(min), min},
      {big_unsigned, std::nullopt},  // beyond the range
      {Json(1.0), std::nullopt},     // written as a fraction
      {Json(2.5), std::nullopt},
      {Json("5"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(integer_number(v), want) << v.dump();
  EXPECT_EQ(integer_number(nullptr), std::nullopt);
}

TEST(WholeNumbers, CountsAreZeroOrMore) {
  // Negative numbers have to be refused before any cast, since -1 as unsigned would turn into the
  // largest count.
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {Json(0), 0},
      {Json(7), 7},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
      {Json(-1), std::nullopt},
      {Json(min), std::nullopt},
      {Json(3.0), std::nullopt},
      {Json("3"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(count_number(v), want) << v.dump();
  EXPECT_EQ(count_number(nullptr), std::nullopt);
}

TEST(WholeNumbers, RoundedHalfAwayFromZeroAndHeld) {
  // Both signs of 2.5 matter: rounding half to even would give 2, and floor(x + 0.5) would give -2
  // for the negative one. A huge finite value is held at the limit, but infinity gives no number
  // at all.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(1.5), 2},
      {Json(2.5), 3},
      {Json(-2.5), -3},
      {Json(2.4999), 2},
      {Json(7), 7},
      {Json(-7), -7},
      {Json(42u), 42},
      {big_unsigned, max},
      {Json(std::numeric_limits<std::uint64_t>::max()), max},
      {Json(1e300), max},
      {Json(-1e300), min},
      {not_a_number, std::nullopt},
      {infinite, std::nullopt},
      {Json("x"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(rounded_number(&v), want) << v.dump();
  EXPECT_EQ(rounded_number(nullptr), std::nullopt);
}

}  // namespace
}  // namespace core_wasm
