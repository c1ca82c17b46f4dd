#pragma once
// The first algorithm's relative pointer: hand motion in palm sizes moves a
// cursor, with a rest lock, a deadzone, a jump limit and a regrip rule.

#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

struct RelativeOptions {
  double px_per_palm = 1800;
  double acceleration = 0.9;
  double deadzone = 0.01;
  double lock = 0.06;
  double lock_ms = 180;
  std::optional<double> jump = 2.5;
  std::optional<double> regrip = 0.12;
  double pinched_gain = 0.3;
  bool operator==(const RelativeOptions&) const = default;
};

struct RelativePointer {
  Canvas canvas;
  RelativeOptions options;
  Point cursor;
  std::optional<Point> last;
  std::optional<Point> rest;
  std::optional<double> calm_since;
  double span = 0;
};

// One stepped frame: palm centre c (normalised image units), palm size,
// whether the first pinch detector holds a pinch, and the time.
Point update(RelativePointer& r, Point c, double palm, bool pinched, double now);
// A hand back from missing too far from where it was lost starts afresh.
void regrip_check(RelativePointer& r, Point c, double palm);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::RelativeOptions> {
  using T = hand::RelativeOptions;
  static constexpr std::string_view name = "RelativeOptions";
  static constexpr auto fields = std::tuple{
      field("px_per_palm", &T::px_per_palm), field("acceleration", &T::acceleration),
      field("deadzone", &T::deadzone),       field("lock", &T::lock),
      field("lock_ms", &T::lock_ms),         field("jump", &T::jump),
      field("regrip", &T::regrip),           field("pinched_gain", &T::pinched_gain)};
};
template <>
struct Spec<hand::RelativePointer> {
  using T = hand::RelativePointer;
  static constexpr std::string_view name = "RelativePointer";
  static constexpr auto fields = std::tuple{
      required("canvas", &T::canvas),       required("options", &T::options),
      required("cursor", &T::cursor),       position("last", &T::last),
      position("rest", &T::rest),           position("calm_since", &T::calm_since),
      required("span", &T::span)};
};

}  // namespace core_wasm::reader
