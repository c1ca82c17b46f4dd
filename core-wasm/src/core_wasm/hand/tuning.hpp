#pragma once
// Every number that shapes hand tracking (HandTuning), the per-screen hand
// settings, and the tuning reading of "hand.tuning": known keys within fixed
// limits, defaults for everything else.

#include <array>
#include <string_view>

#include "core_wasm/hand/filters.hpp"
#include "core_wasm/hand/gestures.hpp"
#include "core_wasm/hand/pinch.hpp"
#include "core_wasm/hand/records.hpp"
#include "core_wasm/hand/relative.hpp"

namespace core_wasm::hand {

struct HandsOptions {
  double confirm_frames = 3;
  double activate_palms = 0.25;
  double remember_ms = 3000;
  bool label_swap = true;
  bool operator==(const HandsOptions&) const = default;
};

struct HandTuning {
  Algorithm algorithm = Algorithm::v2;
  double max_hands = 2;
  RelativeOptions relative;
  PinchOptions pinch;
  OneEuroOptions smoothing;
  DwellOptions dwell;
  SwipeOptions swipe;
  double sticky = 0.25;
  double sticky_pinched = 0.6;
  double snap_px = 80;
  double lost_grace_ms = 400;
  double snap_tau_ms = 80;
  FilterOptions filter;
  MotionOptions motion;
  GateOptions gate;
  MeasureOptions measure;
  HandsOptions hands;
  TiltOptions tilt;
  // Every number by float equality (NaN never equals), records field by field.
  bool operator==(const HandTuning&) const = default;
};

struct HandSettings {
  Pointing pointing = Pointing::relative;
  Click click = Click::pinch;
  bool swipe = true;
  double gain = 1;
  bool mirror = true;
  ActiveBox box{0.3, 0.2, 0.02, 0.2};
  std::optional<double> aspect;
  Steering steering = Steering::move;
};

// One row of the limits table: a dotted key, its inclusive bounds and the
// field it writes.
struct TuningLimit {
  std::string_view key;
  double lowest;
  double highest;
  double& (*field)(HandTuning&);
};

extern const std::array<TuningLimit, 41> tuning_limits;

// The tuning reading: never fails; a value that is no object gives the defaults.
HandTuning tuning_from_value(const Json& value);

// "hand.tuning": the written tuning of any input value.
Result<Json> tuning_op(std::string_view op, Json&& input);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::HandsOptions> {
  using T = hand::HandsOptions;
  static constexpr std::string_view name = "HandsOptions";
  static constexpr auto fields =
      std::tuple{field("confirm_frames", &T::confirm_frames), field("activate_palms", &T::activate_palms),
                 field("remember_ms", &T::remember_ms), field("label_swap", &T::label_swap)};
};
template <>
struct Spec<hand::HandTuning> {
  using T = hand::HandTuning;
  static constexpr std::string_view name = "HandTuning";
  static constexpr auto fields = std::tuple{
      field("algorithm", &T::algorithm),   field("max_hands", &T::max_hands),
      field("relative", &T::relative),     field("pinch", &T::pinch),
      field("smoothing", &T::smoothing),   field("dwell", &T::dwell),
      field("swipe", &T::swipe),           field("sticky", &T::sticky),
      field("sticky_pinched", &T::sticky_pinched), field("snap_px", &T::snap_px),
      field("lost_grace_ms", &T::lost_grace_ms),   field("snap_tau_ms", &T::snap_tau_ms),
      field("filter", &T::filter),         field("motion", &T::motion),
      field("gate", &T::gate),             field("measure", &T::measure),
      field("hands", &T::hands),           field("tilt", &T::tilt)};
};
template <>
struct Spec<hand::HandSettings> {
  using T = hand::HandSettings;
  static constexpr std::string_view name = "HandSettings";
  static constexpr auto fields = std::tuple{
      field("pointing", &T::pointing), field("click", &T::click), field("swipe", &T::swipe),
      field("gain", &T::gain),         field("mirror", &T::mirror), field("box", &T::box),
      field("aspect", &T::aspect),     field("steering", &T::steering)};
};

}  // namespace core_wasm::reader
