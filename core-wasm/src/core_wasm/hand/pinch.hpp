/*
 * Declares the thresholds, the state kept between frames and the per-frame result of pinch
 * detection. The caller owns a detector and passes it to update once per frame; everything
 * remembered lives in that struct, so separate hands need separate detectors. The reader specs at
 * the end list the members by which options and state are read and written as records.
 */
#pragma once
// The two pinch detectors: the first algorithm's PinchDetector and the
// second's PinchV2 with arming, a closing deadline, a facing and score gate,
// an onset read from the gap history and the intent flag.

#include <vector>

#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

// Gaps are in palm sizes and times in milliseconds. close lies below open so that a gap between
// them changes nothing: at 0.4 a held pinch stays held and an open hand does not press.
// PinchDetector reads only close, open, commit_ms and lookback_ms.
struct PinchOptions {
  double close = 0.3;
  double open = 0.5;
  double commit_ms = 60;
  double lookback_ms = 280;
  Onset onset = Onset::automatic;
  // Limits on how far before closed_since a PinchV2 press may be placed, whichever way its start
  // was found.
  double lookback_min = 60;
  double lookback_max = 400;
  double release_lookback_max = 150;
  // Closing speed in palm sizes per second; 0 or less keeps the intent from being raised.
  double intent_speed = 1.5;
  double intent_gap = 0.85;
  // At 0 or less no arming is needed.
  double arm_ms = 100;
  // At 0 or less arming does not run out.
  double close_within_ms = 1000;
  // This and min_score are not read by the detector itself: pointer_update_v2 turns them into the
  // allowed argument.
  double min_facing = 0.25;
  double min_score = 0.6;
  bool operator==(const PinchOptions&) const = default;
};

struct PinchDetector {
  PinchOptions options;
  std::optional<double> closed_since;
  bool pinched = false;
  std::vector<Stamped> trail;
};

// One frame of PinchV2 history: the gap next to the cursor, so that a moment picked from the gaps
// can be turned back into a position.
struct Sample {
  double t = 0;
  double g = 0;
  double x = 0;
  double y = 0;
};

struct PinchV2 {
  PinchOptions options;
  std::vector<Sample> hist;
  bool pinched = false;
  // Start of the current unbroken closed stretch; it stays set during a press and is cleared on
  // release.
  std::optional<double> closed_since;
  bool intent = false;
  std::optional<double> quiet_since;
  // Used up by each press, so one opening of the hand gives at most one press.
  bool armed = false;
  std::optional<double> open_since;
  std::optional<double> last_open;
};

// down and up are set only on the frame of the change, and down_at and up_at mean something only
// then. closed is the state after the frame.
struct PinchOutcome {
  bool down = false;
  Point down_at;
  bool up = false;
  Point up_at;
  double progress = 0;
  bool closed = false;
};

// Clears the detectors' state, keeping their options.
void reset(PinchDetector& d);
void reset(PinchV2& d);

// (open − gap) / (open − close) limited to 1, then to at least 0 (NaN gives 0).
double pinch_progress(double gap, const PinchOptions& o);

PinchOutcome update(PinchDetector& d, const std::vector<Landmark>& landmarks, Point cursor, double now);
// Expects the gap already divided by the palm size, while the PinchDetector overload derives it
// from the landmarks.
PinchOutcome update(PinchV2& d, double gap, Point cursor, double now, bool allowed);
// The slow flag of the second algorithm.
bool update_intent(PinchV2& d, double gap, double now, Click click);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

// Records may also come as arrays by position, so the order here is part of the format.
template <>
struct Spec<hand::PinchOptions> {
  using T = hand::PinchOptions;
  static constexpr std::string_view name = "PinchOptions";
  static constexpr auto fields = std::tuple{
      field("close", &T::close),
      field("open", &T::open),
      field("commit_ms", &T::commit_ms),
      field("lookback_ms", &T::lookback_ms),
      field("onset", &T::onset),
      field("lookback_min", &T::lookback_min),
      field("lookback_max", &T::lookback_max),
      field("release_lookback_max", &T::release_lookback_max),
      field("intent_speed", &T::intent_speed),
      field("intent_gap", &T::intent_gap),
      field("arm_ms", &T::arm_ms),
      field("close_within_ms", &T::close_within_ms),
      field("min_facing", &T::min_facing),
      field("min_score", &T::min_score)};
};
template <>
struct Spec<hand::PinchDetector> {
  using T = hand::PinchDetector;
  static constexpr std::string_view name = "PinchDetector";
  static constexpr auto fields =
      std::tuple{required("options", &T::options), position("closed_since", &T::closed_since),
                 required("pinched", &T::pinched), required("trail", &T::trail)};
};
template <>
struct Spec<hand::Sample> {
  using T = hand::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{required("t", &T::t), required("g", &T::g),
                                            required("x", &T::x), required("y", &T::y)};
};
template <>
struct Spec<hand::PinchV2> {
  using T = hand::PinchV2;
  static constexpr std::string_view name = "PinchV2";
  static constexpr auto fields = std::tuple{
      required("options", &T::options),     required("hist", &T::hist),
      required("pinched", &T::pinched),     position("closed_since", &T::closed_since),
      required("intent", &T::intent),       position("quiet_since", &T::quiet_since),
      required("armed", &T::armed),         position("open_since", &T::open_since),
      position("last_open", &T::last_open)};
};

}  // namespace core_wasm::reader
