#pragma once
// Driving the booth operations through the core's entry, as the booth host does.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace core_wasm::booth_test {

inline Json parse(const char* text) { return Json::parse(text); }

// The answer of an operation; fails the test on an error.
inline Json ok(const std::string& op, const Json& input) {
  auto r = call_op(op, input);
  EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : Json();
}

// The error text of an operation ("(answered) ..." when it answered).
inline std::string error_of(const std::string& op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? "(answered) " + r.value().dump() : r.error();
}

// A machine record with every key, from a few overrides.
inline Json machine(const Json& fields = Json::object()) {
  Json m = {{"phase", "idle"},  {"since", 0},     {"block", nullptr},   {"retries_left", 0},
            {"shot_at", nullptr}, {"flashed_at", nullptr}, {"error", nullptr}, {"post_id", nullptr},
            {"take_home_url", nullptr}, {"pending", false}};
  for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = *it;
  return m;
}

// One "booth.step"; answers the new machine.
inline Json step(const Json& m, const Json& event, const Json& now, const Json& booth = Json::object()) {
  return ok("booth.step", Json{{"machine", m}, {"event", event}, {"now", now}, {"booth", booth}})["machine"];
}

}  // namespace core_wasm::booth_test
