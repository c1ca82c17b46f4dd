#pragma once
// Driving "realtime.step" through the core's entry, as the player's realtime task does.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm::realtime_test {

inline Json parse(const char* text) { return test::J(text); }

// One step; fails the test on an error.
inline Json step(const Json& state, const Json& event, std::int64_t now) {
  Json input = {{"state", state}, {"event", event}, {"now", now}};
  auto r = call_op("realtime.step", input);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : Json{{"effects", Json::array()}, {"state", state}};
}

inline Json step(const Json& state, const char* event, std::int64_t now) { return step(state, parse(event), now); }

inline std::string refusal(const Json& input) { return test::refusal_text("realtime.step", input); }

// The frames of the send effects, in order.
inline Json frames(const Json& answer) {
  Json out = Json::array();
  for (const auto& e : answer["effects"])
    if (e["type"] == "send") out.push_back(e["frame"]);
  return out;
}

using test::effects_of;

// The types of the effects, in order: "send:subscribe", "ask_token", "status", ...
inline std::vector<std::string> kinds(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["effects"]) {
    std::string k = e["type"];
    if (k == "send") k += ":" + e["frame"]["action"].get<std::string>();
    out.push_back(k);
  }
  return out;
}

// Steps events one after another from a state; answers the last answer.
struct Channel {
  Json state = nullptr;
  Json last;
  Channel& operator()(const Json& event, std::int64_t now) {
    last = step(state, event, now);
    state = last["state"];
    return *this;
  }
  Channel& operator()(const char* event, std::int64_t now) { return (*this)(parse(event), now); }
};

}  // namespace core_wasm::realtime_test
