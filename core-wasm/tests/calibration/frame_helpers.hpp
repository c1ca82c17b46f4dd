#pragma once
// Hands, frames and a private slot memory for the frame operation's tests.

#include <gtest/gtest.h>

#include <memory>

#include "core_wasm/hand/frame.hpp"
#include "helpers.hpp"

namespace core_wasm::calibration_test {

// 21 landmarks of an upright open hand whose middle knuckle is at (cx, cy);
// palm size 0.1 of the picture height. `pinched` puts the thumb tip on the
// index tip.
inline Json hand_landmarks(double cx, double cy, bool pinched = false, std::size_t count = 21) {
  Json lm = Json::array();
  auto add = [&](double x, double y) { lm.push_back({x, y, 0.0}); };
  add(cx, cy + 0.1);                                               // 0 wrist
  add(cx - 0.04, cy + 0.07);                                       // 1
  add(cx - 0.06, cy + 0.04);                                       // 2
  add(cx - 0.07, cy + 0.01);                                       // 3
  if (pinched) add(cx - 0.03, cy - 0.09); else add(cx - 0.08, cy - 0.01);  // 4 thumb tip
  add(cx - 0.03, cy + 0.005);                                      // 5 index knuckle
  add(cx - 0.03, cy - 0.03);                                       // 6
  add(cx - 0.03, cy - 0.06);                                       // 7
  add(cx - 0.03, cy - 0.09);                                       // 8 index tip
  add(cx, cy);                                                     // 9 middle knuckle
  add(cx, cy - 0.04);
  add(cx, cy - 0.07);
  add(cx, cy - 0.1);
  add(cx + 0.025, cy + 0.005);                                     // 13 ring knuckle
  add(cx + 0.025, cy - 0.03);
  add(cx + 0.025, cy - 0.06);
  add(cx + 0.025, cy - 0.085);
  add(cx + 0.045, cy + 0.015);                                     // 17 little knuckle
  add(cx + 0.045, cy - 0.015);
  add(cx + 0.045, cy - 0.04);
  add(cx + 0.045, cy - 0.06);
  while (lm.size() > count) lm.erase(lm.size() - 1);
  return lm;
}

inline Json hand_object(double cx, double cy, const char* handedness = "Right", bool pinched = false) {
  return {{"landmarks", hand_landmarks(cx, cy, pinched)}, {"handedness", handedness}, {"score", 0.9}};
}

inline Json canvas() { return {{"width", 1920}, {"height", 1080}}; }

// A frame for `slot` at `now` with `hands`; `extra` adds or replaces members.
inline Json frame(std::uint32_t slot, double now, const Json& hands = Json::array(),
                  const Json& extra = Json::object()) {
  Json f = {{"slot", slot}, {"now", now}, {"hands", hands}, {"canvas", canvas()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = *it;
  return f;
}

// Each test runs against a slot memory of its own.
class FrameTest : public ::testing::Test {
 protected:
  calibration::FrameSlots slots;
  calibration::ScopedFrameSlots scope{slots};

  const calibration::FrameSlot* slot(std::uint32_t n) {
    const calibration::FrameSlot* found = nullptr;
    slots.locked([&](calibration::FrameSlots& m) { found = m.find(n); });
    return found;
  }
  std::size_t held() {
    std::size_t n = 0;
    slots.locked([&](calibration::FrameSlots& m) { n = m.size(); });
    return n;
  }
};

}  // namespace core_wasm::calibration_test
