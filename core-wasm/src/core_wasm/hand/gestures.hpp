/*
 * Holds the options and running state of both recognisers as plain records, together with the
 * reader specs that name their members. The update functions change the state in place, so a
 * caller must pass the same tracker for each sample and a millisecond clock that matches the
 * stored times. Optional members stand for phases not begun, such as no anchor or no earlier
 * swipe, and the specs do not mark them as required.
 */
#pragma once
// The dwell tracker (a pointer held still clicks) and the swipe detector (a
// quick straight stroke reports a direction).

#include <vector>

#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

struct DwellOptions {
  double hold_ms = 900;
  double radius_px = 24;
  double cooldown_ms = 700;
  bool operator==(const DwellOptions&) const = default;
};

struct DwellTracker {
  DwellOptions options;
  // Empty when no hold is running; `since` has meaning only while this is set.
  std::optional<Point> anchor;
  double since = 0;
  double until = 0;
};

struct SwipeOptions {
  double distance_px = 260;
  double speed_px_s = 700;
  double cooldown_ms = 600;
  double window_ms = 450;
  // Zero or less turns off the swallowing of return strokes.
  double return_ms = 1200;
  // How long the speed must stay at or below `rest_speed_px_s` after a swipe for an opposite
  // stroke to count as a new one.
  double rest_ms = 250;
  double rest_speed_px_s = 250;
  bool operator==(const SwipeOptions&) const = default;
};

// Direction and time of the last reported swipe.
struct SwipeLast {
  SwipeDir dir = SwipeDir::left;
  double at = 0;
};

struct SwipeDetector {
  SwipeOptions options;
  // Samples of the last `window_ms`, oldest first; cleared once a stroke qualifies, even a
  // swallowed one.
  std::vector<Stamped> trail;
  double until = 0;
  std::optional<SwipeLast> last;
  std::optional<double> still_since;
  bool rested = false;
  // Kept apart from `trail`, so speed can still be measured right after the trail is cleared.
  std::optional<Stamped> prev;
};

struct DwellStep {
  // Share of the hold completed, 1 on the click itself.
  double progress = 0;
  bool clicked = false;
};

DwellStep update(DwellTracker& d, double x, double y, double now);
std::optional<SwipeDir> update(SwipeDetector& s, double x, double y, double now);

// State back to a new detector's, options kept.
void reset(DwellTracker& d);
void reset(SwipeDetector& s);

// `last`: null, or [direction, time].
struct SwipeLastKind {
  using type = std::optional<SwipeLast>;
  type operator()(Json& v) const;
  Json write(const type& l) const;
};

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::DwellOptions> {
  using T = hand::DwellOptions;
  static constexpr std::string_view name = "DwellOptions";
  static constexpr auto fields = std::tuple{field("hold_ms", &T::hold_ms), field("radius_px", &T::radius_px),
                                            field("cooldown_ms", &T::cooldown_ms)};
};
template <>
struct Spec<hand::DwellTracker> {
  using T = hand::DwellTracker;
  static constexpr std::string_view name = "DwellTracker";
  static constexpr auto fields = std::tuple{required("options", &T::options), field("anchor", &T::anchor),
                                            required("since", &T::since), required("until", &T::until)};
};
template <>
struct Spec<hand::SwipeOptions> {
  using T = hand::SwipeOptions;
  static constexpr std::string_view name = "SwipeOptions";
  static constexpr auto fields = std::tuple{
      field("distance_px", &T::distance_px), field("speed_px_s", &T::speed_px_s),
      field("cooldown_ms", &T::cooldown_ms), field("window_ms", &T::window_ms),
      field("return_ms", &T::return_ms),     field("rest_ms", &T::rest_ms),
      field("rest_speed_px_s", &T::rest_speed_px_s)};
};
template <>
struct Spec<hand::SwipeDetector> {
  using T = hand::SwipeDetector;
  static constexpr std::string_view name = "SwipeDetector";
  // `last` needs its own kind because it travels as a pair, not as a record.
  static constexpr auto fields = std::tuple{
      required("options", &T::options), required("trail", &T::trail),
      required("until", &T::until),     field("last", &T::last, hand::SwipeLastKind{}),
      field("still_since", &T::still_since), required("rested", &T::rested),
      field("prev", &T::prev)};
};

}  // namespace core_wasm::reader
