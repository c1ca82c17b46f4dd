#pragma once
// Driving the calibration and frame operations through the core's entry.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm::calibration_test {

// The answer of an operation; fails the test on an error text.
inline Json answer(std::string_view op, const Json& input) { return test::call_ok(op, input, Json("(failed)")); }

// The error text of an operation, or "(read) ..." when it answered.
inline std::string refusal(std::string_view op, const Json& input) { return test::refusal_text(op, input); }

inline Json parse(const char* text) { return test::J(text); }

// Whole JSON text of a value, numbers kept apart by kind (2.0 vs 2).
inline std::string text(const Json& v) { return to_compact(v); }

}  // namespace core_wasm::calibration_test
