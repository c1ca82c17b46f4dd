#pragma once
// Calibration of a camera input for hand and face sensing: the operations that
// fit one calibration value each from a trace of samples ("calibration.box",
// "calibration.face", "calibration.tilt", "calibration.pinch"), and the numeric
// rules they share. None keeps state or reads a clock.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core_wasm/json.hpp"
#include "core_wasm/result.hpp"

namespace core_wasm::calibration {

// ---------------------------------------------------------------- numbers

// v × 10^k rounded to the nearest whole number (halves away from zero) and
// divided back, in plain doubles: 0.5225000000000001 gives 0.523.
double round_to(double v, int k);

// Raised to lo first, then lowered to hi; NaN takes lo.
double clamp_low_first(double v, double lo, double hi);

// A double as a JSON float; a value that is not finite as null.
Json number_value(double v);

// The q-quantile: the element of the sorted copy at index q × (n − 1) rounded
// (halves away from zero), capped at n − 1; 0 for an empty list.
double quantile(const std::vector<double>& values, double q);

// The median: 0 for an empty list, the middle element for odd n, the mean of
// the two middle elements for even n.
double median(const std::vector<double>& values);

// ---------------------------------------------------------------- pinch cycles

// The open peaks and closed troughs of a gap trace, one of each per cycle.
struct GapStats {
  std::vector<double> peaks;
  std::vector<double> troughs;
};

// A hysteresis over the running range of the trace: a cycle runs from the top
// 30 % of the range seen so far down into its bottom 30 %. Values that are not
// finite or below 0 take no part.
GapStats gap_stats(const std::vector<double>& gaps);

// ---------------------------------------------------------------- operations

// "calibration.box": {points, palms, aspect} or [points, palms, aspect] →
// {box, reach} or null for fewer than 10 points.
Result<Json> box_op(std::string_view op, Json&& input);
// "calibration.face": {shares} → {share, min_face} or null.
Result<Json> face_op(std::string_view op, Json&& input);
// "calibration.tilt": {xs, ys} → {x0, y0, rx, ry} or null; never fails.
Result<Json> tilt_op(std::string_view op, Json&& input);
// "calibration.pinch": {gaps} → {cycles, open_gap, closed_gap, close, open}.
Result<Json> pinch_op(std::string_view op, Json&& input);

}  // namespace core_wasm::calibration
