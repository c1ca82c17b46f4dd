#pragma once
// Driving the audience operations through the core's entry.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace core_wasm::audience_test {

// The answer of an operation; fails the test on an error.
inline Json ok(const char* op, const Json& input) {
  auto r = call_op(op, input);
  EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : Json();
}

// The error text of an operation ("(answered) ..." when it answered).
inline std::string error_of(const char* op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? "(answered) " + r.value().dump() : r.error();
}

}  // namespace core_wasm::audience_test
