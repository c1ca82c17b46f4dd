#pragma once
// Driving the calibration and frame operations through the core's entry.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace core_wasm::calibration_test {

// The answer of an operation; fails the test on an error text.
inline Json answer(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : Json("(failed)");
}

// The error text of an operation, or "(answered) ..." when it answered.
inline std::string refusal(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? "(answered) " + r.value().dump() : r.error();
}

inline Json parse(const char* text) { return Json::parse(text); }

// Whole JSON text of a value, numbers kept apart by kind (2.0 vs 2).
inline std::string text(const Json& v) { return to_compact(v); }

}  // namespace core_wasm::calibration_test
