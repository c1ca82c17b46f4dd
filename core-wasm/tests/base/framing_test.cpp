/*
 * Checks that rect_value maps x, y, width and height to JSON, with whole numbers free of a decimal
 * point and NaN as null.
 */
#include "core_wasm/base/framing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace core_wasm::framing {
namespace {

TEST(RectValue, WritesWholeValuesAsIntegers) {
  EXPECT_EQ(rect_value({10, 20.5, 100, 0}).dump(), R"({"h":0,"w":100,"x":10,"y":20.5})");
  // 2^53 is already too large to be turned into an integer, so it stays a float.
  Json wide = rect_value({0, 0, 9007199254740992.0, -0.0});
  EXPECT_TRUE(wide["w"].is_number_float());
  EXPECT_EQ(wide["h"].dump(), "0");
  EXPECT_TRUE(rect_value({0, 0, 1, std::numeric_limits<double>::quiet_NaN()})["h"].is_null());
}

}  // namespace
}  // namespace core_wasm::framing
