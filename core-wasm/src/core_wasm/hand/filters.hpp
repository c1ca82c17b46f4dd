/*
 * Holds the state and option records of the pointer filters and describes their JSON form to the
 * reader. Option records are only read by the filters, while the state records are passed by
 * reference and advanced with each sample. In the Spec blocks the option fields may be left out,
 * whereas saved state is mostly required, since a filter resumed from half a state would jump.
 */
#pragma once
// The pointer filters: the One-Euro channel and its two-axis forms, the
// alpha-beta predictor, their option records, and the mapping of image points
// onto the canvas.

#include "core_wasm/hand/records.hpp"

namespace core_wasm::hand {

// v1 smoother options (canvas pixels).
struct OneEuroOptions {
  // Cutoff in Hz at rest. At 60 samples a second 3.9 gives a weight of about 0.29, so a slow
  // pointer covers 29 % of the way to each new sample.
  double min_cutoff = 3.9;
  // Cutoff added per pixel per second of smoothed speed: at 500 px/s it adds 5, giving 8.9 in all,
  // so fast moves lag less.
  double beta = 0.01;
  // Cutoff of the speed estimate itself; a lower value makes the filter slower to notice a change
  // of speed.
  double d_cutoff = 1.0;
  bool operator==(const OneEuroOptions&) const = default;
};

// v2 position filter options (speeds in palms per second).
struct FilterOptions {
  double min_cutoff = 1.6;
  // In step's formula a scaled speed of 0.5 gives a cutoff of 1.6 + 14 × 0.5 = 8.6.
  double beta = 14.0;
  double d_cutoff = 1.0;
  bool operator==(const FilterOptions&) const = default;
};

// State of one axis; the first call of filter only stores the sample and its time.
struct OneEuro {
  std::optional<double> x;  // none until the first sample
  // Smoothed speed in units of x per second; still 0 after the first sample.
  double dx = 0;
  // Time of the latest sample in milliseconds, stored even when it lies before the previous one.
  double at = 0;
};

// Two independent channels under one set of options: a fast move across does not loosen the
// smoothing down the picture.
struct PointSmoother {
  OneEuroOptions options;
  OneEuro fx;
  OneEuro fy;
};

// State of step: x is the filtered position, d the smoothed velocity per second. Unlike OneEuro it
// has no empty state, so x must hold a starting position before the first step.
struct OneEuro2 {
  Point x;
  Point d;
};

struct AlphaBeta {
  Point p;
  Point v;
};

struct TiltOptions {
  double range_x = 0.45;
  double range_y = 0.35;
  std::optional<double> neutral_x;
  std::optional<double> neutral_y;
  double min_cutoff = 0.6;
  double beta = 1.0;
  double d_cutoff = 1.0;
  double deadzone = 0.02;
  double hybrid_reach = 0.35;
  double hybrid_move = 0.75;
  bool operator==(const TiltOptions&) const = default;
};

struct MotionOptions {
  double v0 = 0.07;
  double v1 = 0.3;
  double v_acc = 3.6;
  double v_rest = 0.1;
  double swipe_px_per_palm = 450.0;
  double noise_ref = 0.015;
  bool operator==(const MotionOptions&) const = default;
};

struct GateOptions {
  double g_min = 0.35;
  double a_max = 25.0;
  double reject_frames = 2.0;
  bool operator==(const GateOptions&) const = default;
};

struct MeasureOptions {
  double width_k = 1.25;
  double scale_tau_ms = 150.0;
  bool operator==(const MeasureOptions&) const = default;
};

// Turns a cutoff in Hz into a time constant, 1 / (cutoff × two_pi): a cutoff of 1 gives about
// 0.159 s.
inline constexpr double two_pi = 6.283185307179586;

// Raised to at least 0 (NaN gives 0), lowered to at most `size` unless that is
// not a number, rounded to 0.01.
double fit_coord(double v, double size);
// Handles each axis on its own: (-20, 500) on a 1920 × 1080 canvas becomes (0, 500).
Point fit_canvas(Point p, double width, double height);
// Stretches the part of the picture inside the box margins over the canvas. With left and right at
// 0.1 and a width of 1000, x 0.5 gives 500, while 0.05 gives -62.5 and is held at 0.
Point box_to_canvas(Point p, const ActiveBox& box, double width, double height);

// Returns the first sample unchanged; t is in milliseconds.
double filter(OneEuro& ch, double v, double t, const OneEuroOptions& o);
Point filter(PointSmoother& s, double x, double y, double t);
// dt in seconds; s the speed scale.
Point step(OneEuro2& f, Point q, double dt, double min_cutoff, double beta, double d_cutoff, double s);

}  // namespace core_wasm::hand

namespace core_wasm::reader {

template <>
struct Spec<hand::OneEuroOptions> {
  static constexpr std::string_view name = "OneEuroOptions";
  static constexpr auto fields = std::tuple{field("min_cutoff", &hand::OneEuroOptions::min_cutoff),
                                            field("beta", &hand::OneEuroOptions::beta),
                                            field("d_cutoff", &hand::OneEuroOptions::d_cutoff)};
};
template <>
struct Spec<hand::FilterOptions> {
  static constexpr std::string_view name = "FilterOptions";
  static constexpr auto fields = std::tuple{field("min_cutoff", &hand::FilterOptions::min_cutoff),
                                            field("beta", &hand::FilterOptions::beta),
                                            field("d_cutoff", &hand::FilterOptions::d_cutoff)};
};
// x may be absent because a channel has none before its first sample.
template <>
struct Spec<hand::OneEuro> {
  static constexpr std::string_view name = "OneEuro";
  static constexpr auto fields = std::tuple{field("x", &hand::OneEuro::x), required("dx", &hand::OneEuro::dx),
                                            required("at", &hand::OneEuro::at)};
};
template <>
struct Spec<hand::PointSmoother> {
  static constexpr std::string_view name = "PointSmoother";
  static constexpr auto fields = std::tuple{required("options", &hand::PointSmoother::options),
                                            required("fx", &hand::PointSmoother::fx),
                                            required("fy", &hand::PointSmoother::fy)};
};
template <>
struct Spec<hand::OneEuro2> {
  static constexpr std::string_view name = "OneEuro2";
  static constexpr auto fields =
      std::tuple{required("x", &hand::OneEuro2::x), required("d", &hand::OneEuro2::d)};
};
template <>
struct Spec<hand::AlphaBeta> {
  static constexpr std::string_view name = "AlphaBeta";
  static constexpr auto fields =
      std::tuple{required("p", &hand::AlphaBeta::p), required("v", &hand::AlphaBeta::v)};
};
template <>
struct Spec<hand::TiltOptions> {
  using T = hand::TiltOptions;
  static constexpr std::string_view name = "TiltOptions";
  static constexpr auto fields = std::tuple{
      field("range_x", &T::range_x),       field("range_y", &T::range_y),
      field("neutral_x", &T::neutral_x),   field("neutral_y", &T::neutral_y),
      field("min_cutoff", &T::min_cutoff), field("beta", &T::beta),
      field("d_cutoff", &T::d_cutoff),     field("deadzone", &T::deadzone),
      field("hybrid_reach", &T::hybrid_reach), field("hybrid_move", &T::hybrid_move)};
};
template <>
struct Spec<hand::MotionOptions> {
  using T = hand::MotionOptions;
  static constexpr std::string_view name = "MotionOptions";
  static constexpr auto fields =
      std::tuple{field("v0", &T::v0),         field("v1", &T::v1),
                 field("v_acc", &T::v_acc),   field("v_rest", &T::v_rest),
                 field("swipe_px_per_palm", &T::swipe_px_per_palm), field("noise_ref", &T::noise_ref)};
};
template <>
struct Spec<hand::GateOptions> {
  using T = hand::GateOptions;
  static constexpr std::string_view name = "GateOptions";
  static constexpr auto fields = std::tuple{field("g_min", &T::g_min), field("a_max", &T::a_max),
                                            field("reject_frames", &T::reject_frames)};
};
template <>
struct Spec<hand::MeasureOptions> {
  using T = hand::MeasureOptions;
  static constexpr std::string_view name = "MeasureOptions";
  static constexpr auto fields =
      std::tuple{field("width_k", &T::width_k), field("scale_tau_ms", &T::scale_tau_ms)};
};

}  // namespace core_wasm::reader
