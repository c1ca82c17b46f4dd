#pragma once
// Driving "sync.step" through the core's entry, as the player does.

#include <gtest/gtest.h>

#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"
#include "support/core.hpp"

namespace core_wasm::sync_test {

inline Json parse(const char* text) { return test::J(text); }

// The answer of one step; fails the test on an error.
inline Json step(const Json& state, const Json& event) {
  Json input = {{"state", state}, {"event", event}};
  auto r = call_op("sync.step", input);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\n" << input.dump();
  return r.ok() ? r.value() : Json{{"effects", Json::array()}, {"state", state}};
}

inline std::string refusal(const Json& input) { return test::refusal_text("sync.step", input); }

// A screen "b" of group "g" on "lan" with a beat of 1000 ms at time 10000,
// before any election; `extra` overrides or adds state fields.
inline Json screen(const Json& extra = Json::object()) {
  Json s = {{"device", "b"},
            {"config", {{"group", "g"}, {"transports", {"lan"}}}},
            {"now", 10000},
            {"seq", 0},
            {"role", "solo"},
            {"offset_ms", 0},
            {"peers_live", 0}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = *it;
  return s;
}

// A peer heard on "lan" at `heard`, playing `playing` (or nothing).
inline Json peer(std::int64_t heard, const char* playing = nullptr) {
  Json p = {{"heard", {{"lan", heard}}}};
  if (playing) p["playing"] = playing;
  return p;
}

// A wall message from `device` with sequence number `seq`.
inline Json msg(const char* type, const char* device, std::int64_t seq, const Json& body = Json::object()) {
  Json m = {{"t", type}, {"v", 1}, {"group", "g"}, {"device", device}, {"seq", seq}, {"sent_at", 10000}};
  for (auto it = body.begin(); it != body.end(); ++it) m[it.key()] = *it;
  return m;
}

inline Json recv(const Json& m, const char* transport = "lan", std::int64_t at = 10000) {
  return {{"type", "recv"}, {"msg", m}, {"transport", transport}, {"received_at", at}};
}

inline Json tick(std::int64_t now, std::int64_t jump_ms = 0) {
  return {{"type", "tick"}, {"now", now}, {"jump_ms", jump_ms}};
}

// The effects of one type, in order.
using test::effects_of;

}  // namespace core_wasm::sync_test
