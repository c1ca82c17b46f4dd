#pragma once
// Calibration of a camera input for hand and face sensing: the operations that
// fit one calibration value each from a trace of samples ("calibration.box",
// "calibration.face", "calibration.tilt", "calibration.pinch"), and the numeric
// rules they share. None keeps state or reads a clock.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core_wasm/hand/tuning.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm::calibration {

// ---------------------------------------------------------------- numbers

// v × 10^k rounded to the nearest whole number (halves away from zero) and
// divided back, in plain doubles: 0.5225000000000001 gives 0.523.
double round_to(double v, int k);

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

// ---------------------------------------------------------------- calibration record

// A calibration taken for one camera in one room; each member on its own.
struct CalibrationRecord {
  std::optional<hand::ActiveBox> box;          // the active box of the picture
  std::optional<std::array<double, 2>> reach;  // palm sizes the box spans across and down
  std::optional<std::array<double, 2>> pinch;  // pinch close and open thresholds
  std::optional<double> min_face;              // smallest face share that counts
  std::optional<std::array<double, 4>> tilt;   // neutral x and y, range x and y
};

// How presence is decided while face presence is on: from the face alone,
// from the hand alone, or from either.
enum class PresenceSource { unset, face, hand };

// What a stage's hand settings object gives the frame operation.
struct StageHands {
  hand::HandSettings settings;
  PresenceSource presence_by = PresenceSource::unset;
  std::optional<CalibrationRecord> calibration;
};

// A stored calibration: none when it is no object, lacks a positive finite
// `at` or carries a `version` above 1; a malformed member is left empty.
std::optional<CalibrationRecord> read_calibration(const Json& value);

// One pair of opposite margins of the camera's box, each held within 0 ... 0.9;
// both fall back to their defaults when they sum to more than 0.9.
std::array<double, 2> read_box(const Json& camera, std::string_view first, std::string_view second,
                               double first_default, double second_default);

// The stage's hand settings, read leniently (anything unusable keeps its
// default); aspect above 0 is kept, anything else gives 1.
StageHands settings_from_calibration(const Json& stage, double aspect);

// ---------------------------------------------------------------- operations

// One hand position of a box trace: an array of exactly two numbers.
struct PointPairKind {
  using type = std::array<double, 2>;
  type operator()(Json& v) const;
  Json write(const type& p) const;
};

// The input of "calibration.box", from {points, palms, aspect} or
// [points, palms, aspect].
struct BoxInput {
  std::vector<std::array<double, 2>> points;  // hand positions, fractions of the picture
  std::vector<double> palms;                  // palm sizes in picture heights
  std::optional<double> aspect;               // none or not above 0: 4/3
};

// "calibration.box": {box, reach}, or null for fewer than 10 points.
Json fit_box(BoxInput in);
// "calibration.face": {shares} → {share, min_face} or null.
Result<Json> face_op(std::string_view op, Json&& input);
// "calibration.tilt": {xs, ys} → {x0, y0, rx, ry} or null; never fails.
Result<Json> tilt_op(std::string_view op, Json&& input);
// "calibration.pinch": {gaps} → {cycles, open_gap, closed_gap, close, open}.
Result<Json> pinch_op(std::string_view op, Json&& input);

}  // namespace core_wasm::calibration

namespace core_wasm::reader {
template <>
struct Spec<calibration::BoxInput> {
  using R = calibration::BoxInput;
  static constexpr std::string_view name = "BoxInput";
  static constexpr auto fields = std::tuple{required("points", &R::points, list(calibration::PointPairKind{})),
                                            field("palms", &R::palms), field("aspect", &R::aspect)};
};
}  // namespace core_wasm::reader
