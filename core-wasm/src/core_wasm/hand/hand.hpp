#pragma once
// The core operations "hand.step" and "hand.release", the reading of one hand
// entry (parse_hands), and the process-wide map of hand states kept under a
// slot number.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core_wasm/hand/hand_track.hpp"
#include "core_wasm/hand/track.hpp"
#include "core_wasm/hand/tuning.hpp"

namespace core_wasm::hand {

// The input of "hand.step".
struct StepInput {
  std::optional<HandStepper> state;
  std::optional<std::uint32_t> slot;
  Json hands;
  Json landmarks;
  double now = 0;
  std::optional<HandSettings> settings;
  Canvas canvas;
  HandTuning tuning;
};

// One landmark of a hand's list: [x, y, z?] or the record {x, y, z}. Fails
// with "a landmark needs x", "a landmark needs y" or "a landmark: <text>".
Result<Landmark> parse_landmark(const Json& value);

// One hand entry: a hand, nothing (no hand), or the failure of a landmark.
Result<std::optional<SeenHand>> parse_hands(const Json& entry);

Result<Json> step_op(std::string_view op, Json&& input);
Result<Json> release_op(std::string_view op, Json&& input);

// The slot map: at most 16 states, the smallest slot evicted first.
namespace slots {
inline constexpr std::size_t capacity = 16;
std::optional<HandStepper> take(std::uint32_t slot);
void store(std::uint32_t slot, HandStepper state);
// Test seams: a fault raised while the lock is held marks the map broken.
void set_fault_hook(void (*hook)());
bool broken();
std::size_t size();
void reset_for_tests();
}  // namespace slots

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::StepInput> {
  using T = hand::StepInput;
  static constexpr std::string_view name = "StepInput";
  static constexpr auto fields = std::tuple{
      position("state", &T::state),       position("slot", &T::slot, optional(u32)),
      position("hands", &T::hands),       position("landmarks", &T::landmarks),
      required("now", &T::now),           position("settings", &T::settings),
      required("canvas", &T::canvas),     field("tuning", &T::tuning)};
};

}  // namespace core_wasm::reader
