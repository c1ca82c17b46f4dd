#pragma once
// Shared helpers of the hand tests: calling the hand operations through the
// core's entry, and building landmark sets of a plausible hand.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core_wasm/hand/hand.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace core_wasm::hand_test {

inline Json j(const char* text) { return Json::parse(text); }

// The answer of an operation, or "ERR: <text>".
inline Json call(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? r.value() : Json("ERR: " + r.error());
}

inline std::string error_of(std::string_view op, const Json& input) {
  auto r = call_op(op, input);
  return r.ok() ? "(answered) " + r.value().dump() : r.error();
}

// The reader's refusal of a hand record, or "" when it reads.
template <class T>
std::string refusal(const Json& v) {
  auto r = hand::read_record<T>(v);
  return r.ok() ? "" : r.error();
}

// 21 landmarks of an open hand, palm centre near (cx, cy), palm size about
// `palm` (wrist to middle knuckle), thumb-to-index gap `gap` palms.
inline Json hand_landmarks(double cx, double cy, double palm = 0.1, double gap = 1.0, double z = 0) {
  std::vector<std::array<double, 2>> p(21, {cx, cy});
  auto at = [&](int i, double dx, double dy) { p[i] = {cx + dx * palm, cy + dy * palm}; };
  at(0, 0, 0.55);     // wrist
  at(5, -0.3, -0.3);  // index knuckle
  at(9, 0, -0.45);    // middle knuckle
  at(13, 0.2, -0.4);  // ring knuckle
  at(17, 0.35, -0.3);  // little knuckle
  for (int i : {1, 2, 3}) at(i, -0.3 - 0.1 * i, 0.2 - 0.1 * i);
  for (int i : {6, 7}) at(i, -0.3, -0.5 - 0.2 * (i - 6));
  for (int i : {10, 11, 12}) at(i, 0, -0.7 - 0.2 * (i - 10));
  for (int i : {14, 15, 16}) at(i, 0.2, -0.6 - 0.2 * (i - 14));
  for (int i : {18, 19, 20}) at(i, 0.35, -0.5 - 0.15 * (i - 18));
  // index tip at 8, thumb tip at 4, `gap` palms apart
  at(8, -0.3, -0.9);
  // palm size as measured: wrist to middle knuckle is 1.0 palm
  double ix = p[8][0], iy = p[8][1];
  p[4] = {ix, iy + gap * palm};
  Json a = Json::array();
  for (auto& q : p) a.push_back(Json::array({q[0], q[1], z}));
  return a;
}

inline Json step_input(const Json& state, const Json& hands, double now, const Json& extra = Json::object()) {
  Json in = {{"state", state}, {"hands", hands}, {"now", now}, {"canvas", {{"width", 1920}, {"height", 1080}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = *it;
  return in;
}

}  // namespace core_wasm::hand_test

namespace core_wasm::hand_test {

// A caller that keeps the state from answer to answer, as the player does.
struct Caller {
  Json state = nullptr;
  Json extra = Json::object();  // settings, tuning, canvas overrides
  Json last;

  // Steps one frame; fails the test on an error text.
  Json step(const Json& hands, double now) {
    Json in = step_input(state, hands, now, extra);
    auto r = call_op("hand.step", in);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return Json();
    last = r.value();
    state = last["state"];
    return last;
  }

  // The events of one frame of the given kind (or all).
  static std::vector<Json> of_kind(const Json& answer, const std::string& kind = "") {
    std::vector<Json> out;
    for (const auto& e : answer["events"])
      if (kind.empty() || e["kind"] == kind) out.push_back(e);
    return out;
  }
};

// "kind" or "kind:phase"/"kind:dir"/"kind:state" of each event, for order checks.
inline std::vector<std::string> event_tags(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["events"]) {
    std::string tag = e["kind"];
    if (e.contains("phase")) tag += ":" + e["phase"].get<std::string>();
    if (e.contains("dir")) tag += ":" + e["dir"].get<std::string>();
    if (e.contains("state")) tag += ":" + e["state"].get<std::string>();
    out.push_back(tag);
  }
  return out;
}

}  // namespace core_wasm::hand_test
