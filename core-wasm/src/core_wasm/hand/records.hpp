#pragma once
// The small records and choice types of the hand tracker, and the rules every
// hand record reads and writes by: object by key or array by position, a
// missing member takes its default, null only for optional fields, numbers
// written as floats with non-finite values as null.
//
// Hand records share the core's record reader; their refusal texts name null
// as "unit value" and expect "unit" for a choice's member value, which
// hand_text() turns the shared texts into.

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::hand {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// Margins of the active region of the camera frame, each inward from its edge.
struct ActiveBox {
  double top = 0;
  double right = 0;
  double bottom = 0;
  double left = 0;
  bool operator==(const ActiveBox&) const = default;
};

struct Canvas {
  double width = 0;
  double height = 0;
  bool operator==(const Canvas&) const = default;
};

struct Landmark {
  double x = 0;
  double y = 0;
  std::optional<double> z;
};

// One timed point (trails of the swipe and first pinch detector).
struct Stamped {
  double x = 0;
  double y = 0;
  double at = 0;
};

enum class Hand { left, right };
enum class SwipeDir { left, right, up, down };
enum class Steering { move, tilt, hybrid };
enum class Pointing { relative, absolute };
enum class Click { pinch, dwell, both };
enum class Algorithm { v1, v2 };
enum class Onset { automatic, fixed };

SwipeDir opposite(SwipeDir d);

// Most entries a pinch or swipe trail keeps, whatever its time window: a
// stalled or backward clock, or a huge window, must not grow it without end.
// Well above what 120 frames a second fill in the longest window.
inline constexpr std::size_t max_trail = 256;

// Rounds a canvas position to 0.01 px; a value too large to round stays as it is.
inline double round_px(double v) {
  double r = std::floor(v * 100 + 0.5) / 100;
  return std::isfinite(r) ? r : v;
}

// Clamps: the lower bound first, and a value that is not a number takes it.
inline double at_least(double v, double lo) { return v >= lo ? v : lo; }
inline double at_most(double v, double hi) { return v > hi ? hi : v; }
inline double clamp(double v, double lo, double hi) { return at_most(at_least(v, lo), hi); }

// A reader text of the shared reader in the hand records' wording.
std::string hand_text(std::string text);

// Reads a hand record; a refusal is the reader's text in the hand wording.
template <class T>
Result<T> read_record(Json value) {
  try {
    return reader::take<T>(std::move(value));
  } catch (const reader::ReadError& e) {
    return Error{hand_text(e.text())};
  }
}

template <class T>
Json write_record(const T& r) {
  return reader::write<T>(r);
}

// Optional number or null.
inline Json number_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }
// "left", "right" or null.
Json hand_value(const std::optional<Hand>& h);
// {"x", "y"} or null.
Json point_value(const std::optional<Point>& p);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::tuple{required("x", &hand::Point::x), required("y", &hand::Point::y)};
};
template <>
struct Spec<hand::ActiveBox> {
  static constexpr std::string_view name = "ActiveBox";
  static constexpr auto fields =
      std::tuple{required("top", &hand::ActiveBox::top), required("right", &hand::ActiveBox::right),
                 required("bottom", &hand::ActiveBox::bottom), required("left", &hand::ActiveBox::left)};
};
template <>
struct Spec<hand::Canvas> {
  static constexpr std::string_view name = "Canvas";
  static constexpr auto fields =
      std::tuple{required("width", &hand::Canvas::width), required("height", &hand::Canvas::height)};
};
template <>
struct Spec<hand::Landmark> {
  static constexpr std::string_view name = "Landmark";
  static constexpr auto fields = std::tuple{required("x", &hand::Landmark::x),
                                            required("y", &hand::Landmark::y),
                                            field("z", &hand::Landmark::z)};
};
template <>
struct Spec<hand::Stamped> {
  static constexpr std::string_view name = "Stamped";
  static constexpr auto fields = std::tuple{required("x", &hand::Stamped::x),
                                            required("y", &hand::Stamped::y),
                                            required("at", &hand::Stamped::at)};
};
template <>
struct Spec<hand::Hand> {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};
template <>
struct Spec<hand::SwipeDir> {
  static constexpr std::array<std::string_view, 4> names{"left", "right", "up", "down"};
};
template <>
struct Spec<hand::Steering> {
  static constexpr std::array<std::string_view, 3> names{"move", "tilt", "hybrid"};
};
template <>
struct Spec<hand::Pointing> {
  static constexpr std::array<std::string_view, 2> names{"relative", "absolute"};
};
template <>
struct Spec<hand::Click> {
  static constexpr std::array<std::string_view, 3> names{"pinch", "dwell", "both"};
};
template <>
struct Spec<hand::Algorithm> {
  static constexpr std::array<std::string_view, 2> names{"v1", "v2"};
};
template <>
struct Spec<hand::Onset> {
  static constexpr std::array<std::string_view, 2> names{"auto", "fixed"};
};

}  // namespace core_wasm::reader
