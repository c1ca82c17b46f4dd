/*
 * Turns raw camera measurements into hand-control calibration and reads stored calibration back
 * under strict limits. The fitting half (fit_box, face_op, tilt_op, pinch_op) reduces lists of
 * samples to robust figures with quantile, median and gap_stats, then rounds them for the JSON
 * answer. The reading half (read_calibration and settings_from_calibration) takes a JSON record or
 * stage and keeps just the parts that pass their range checks. Both halves share limits, such as
 * the 0.7 factor for min_face, so a change on one side usually needs the matching change on the
 * other. No state is kept between calls.
 */
#include "core_wasm/hand/calibration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "core_wasm/base/lookup.hpp"
#include "core_wasm/op.hpp"
#include "core_wasm/base/reader.hpp"

namespace core_wasm::calibration {

using hand::clamp;
using hand::number_or_null;

// ---------------------------------------------------------------- numbers

double round_to(double v, int k) {
  // From 2^52 on every double is whole: scaling it could only overflow.
  if (!(std::fabs(v) < 4503599627370496.0)) return v;
  // The negated test above also hands NaN and infinities back untouched. std::round sends halves
  // away from zero, so with k = 0 the value 2.5 becomes 3 and -2.5 becomes -3.
  const double scale = std::pow(10.0, k);
  return std::round(v * scale) / scale;
}

// Nearest rank without interpolation, so the result is one of the given values. With 10 values, q
// = 0.05 lands at 0.45 and picks the smallest; with 21 it lands at 1 and skips one outlier. The
// values must hold no NaN, because std::sort needs a strict ordering.
double quantile(const std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t last = sorted.size() - 1;
  const double at = std::round(q * static_cast<double>(last));
  // The bounds are tested before the cast, since converting a negative or too large double to
  // size_t is undefined. A NaN position fails both tests and gives index 0.
  const std::size_t index = at >= static_cast<double>(last) ? last : at > 0 ? static_cast<std::size_t>(at) : 0;
  return sorted[index];
}

// An even count gives the mean of the two middle values: 1, 2, 4, 8 gives 3. The 0.0 for an empty
// list is relied on by fit_box, which then leaves out the reach.
double median(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  if (n == 1) return values[0];
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// ---------------------------------------------------------------- pinch cycles

GapStats gap_stats(const std::vector<double>& gaps) {
  // A two-state machine over the samples in time order, with thresholds taken from the extremes
  // seen so far. For 0.2, 1.0, 0.3, 0.1: the second opens with peak 1.0, the third falls below 0.2
  // + 0.3 * 0.8 = 0.44 and records peak 1.0 and trough 0.3, and the fourth deepens that trough to
  // 0.1.
  GapStats out;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool open = false;
  bool closed = false;
  double peak = 0.0;
  for (double v : gaps) {
    // Skipped before lo and hi are updated, because one bad sample there would shift the
    // thresholds for the rest of the list.
    if (!std::isfinite(v) || v < 0.0) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    const double range = hi - lo;
    // Until the spread reaches 0.25 the thresholds would sit inside the noise. lo can only fall
    // and hi only rise, so once this test is passed it stays passed.
    if (range < 0.25) continue;
    if (open) {
      peak = std::max(peak, v);
      // Closing needs the lowest 30 percent of the range and opening the highest 30 percent.
      // Values in the band between leave the state alone, so jitter around one threshold does not
      // count as extra cycles.
      if (v < lo + 0.3 * range) {
        out.peaks.push_back(peak);
        out.troughs.push_back(v);
        open = false;
        closed = true;
      }
      continue;
    }
    const double high = hi - 0.3 * range;
    if (v > high) {
      open = true;
      closed = false;
      peak = v;
    } else if (closed) {
      // closed is set only after a trough was pushed, so back() has an element here.
      out.troughs.back() = std::min(out.troughs.back(), v);
    }
  }
  // A cycle still open at the end of the list is dropped, which keeps peaks and troughs the same
  // length.
  return out;
}

// ---------------------------------------------------------------- calibration record

namespace {

// The member `key` of an object when it is a finite number.
std::optional<double> finite_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The member `key` of an object when it is a boolean.
std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The member `key` of an object when it is itself an object, else null
// (which has no members).
const Json& object_or_null(const Json& object, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json none;
  const Json* v = object_member(object, key);
  return v ? *v : none;
}

// Margin pairs may fill 0.9 of the picture, with room for rounding.
constexpr double max_margin_pair = 0.900000001;

// The share must lie strictly between 0 and 1 even when min_face is given. Without min_face, a
// share of 0.5 gives 0.35; a share of 0.02 gives 0.014, which is raised to 0.02.
std::optional<double> read_min_face(const Json& face) {
  auto share = finite_member(face, "share");
  if (!share || !(*share > 0.0 && *share < 1.0)) return std::nullopt;
  const double given = finite_member(face, "min_face").value_or(*share * 0.7);
  return clamp(given, 0.02, 0.6);
}

// All or nothing: one missing or out-of-range margin rejects the whole box, where read_box would
// clamp it or use a default. Top 0.5 with bottom 0.5 is rejected too, as the pair would leave no
// picture between them.
std::optional<hand::ActiveBox> read_record_box(const Json& box) {
  auto in_range = [&](std::string_view key) -> std::optional<double> {
    auto v = finite_member(box, key);
    if (!v || *v < 0.0 || *v > 0.9) return std::nullopt;
    return v;
  };
  auto top = in_range("top");
  auto right = in_range("right");
  auto bottom = in_range("bottom");
  auto left = in_range("left");
  if (!top || !right || !bottom || !left) return std::nullopt;
  if (*top + *bottom > max_margin_pair || *right + *left > max_margin_pair) return std::nullopt;
  hand::ActiveBox out;
  out.top = *top;
  out.right = *right;
  out.bottom = *bottom;
  out.left = *left;
  return out;
}

// Values up to 0.2 are rejected, so the clamp has an effect only at the top: 55 becomes 40.
std::optional<std::array<double, 2>> read_reach(const Json& reach) {
  auto x = finite_member(reach, "x");
  auto y = finite_member(reach, "y");
  if (!x || !y || !(*x > 0.2) || !(*y > 0.2)) return std::nullopt;
  return std::array<double, 2>{clamp(*x, 0.2, 40.0), clamp(*y, 0.2, 40.0)};
}

// After clamping, open is kept at least 0.05 above close: 0.3 and 0.32 become 0.3 and 0.35. As
// close is at most 0.9 by then, the cap of 1.2 cannot eat into that gap.
std::optional<std::array<double, 2>> read_pinch(const Json& pinch) {
  auto close = finite_member(pinch, "close");
  auto open = finite_member(pinch, "open");
  if (!close || !open || !(*close >= 0.08) || !(*open > *close) || !(*open <= 1.2)) return std::nullopt;
  const double c = clamp(*close, 0.08, 0.9);
  const double o = std::min(std::max(*open, c + 0.05), 1.2);
  return std::array<double, 2>{c, o};
}

// Centres out of range are clamped, but a radius of 0.05 or less rejects the record. Radii between
// 0.05 and 0.1 are accepted and raised to 0.1.
std::optional<std::array<double, 4>> read_tilt(const Json& tilt) {
  auto x0 = finite_member(tilt, "x0");
  auto y0 = finite_member(tilt, "y0");
  auto rx = finite_member(tilt, "rx");
  auto ry = finite_member(tilt, "ry");
  if (!x0 || !y0 || !rx || !ry || !(*rx > 0.05) || !(*ry > 0.05)) return std::nullopt;
  return std::array<double, 4>{clamp(*x0, -1.5, 1.5), clamp(*y0, -1.5, 1.5),
                               clamp(*rx, 0.1, 1.5), clamp(*ry, 0.1, 1.5)};
}

// The member `key` of an object when it is a string equal to one of `names`
// (case counts): its index, else none.
template <std::size_t N>
std::optional<std::size_t> choice_member(const Json& object, std::string_view key,
                                         const std::array<std::string_view, N>& names) {
  const std::string* s = text_member(object, key);
  if (!s) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *s) return i;
  return std::nullopt;
}

}  // namespace

// A positive "at" is the one required member. The parts are read independently, so a bad pinch
// leaves just the pinch empty and the others still count.
std::optional<CalibrationRecord> read_calibration(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto at = finite_member(value, "at");
  if (!at || !(*at > 0.0)) return std::nullopt;
  // A missing or non-numeric version is accepted; only a number above 1 rejects the record.
  if (auto version = finite_member(value, "version"); version && *version > 1.0) return std::nullopt;
  CalibrationRecord out;
  out.min_face = read_min_face(object_or_null(value, "face"));
  out.box = read_record_box(object_or_null(value, "box"));
  out.reach = read_reach(object_or_null(value, "reach"));
  out.pinch = read_pinch(object_or_null(value, "pinch"));
  out.tilt = read_tilt(object_or_null(value, "tilt"));
  return out;
}

// Reads two opposite margins, which stand or fall together. Top 0.8 with bottom 0.3 sums to 1.1,
// over the limit, so both return to their defaults instead of one being trimmed.
std::array<double, 2> read_box(const Json& camera, std::string_view first, std::string_view second,
                               double first_default, double second_default) {
  const Json& box = object_or_null(camera, "box");
  auto margin = [&](std::string_view key, double fallback) {
    const Json* v = member(box, key);
    return v && v->is_number() ? clamp(v->get<double>(), 0.0, 0.9) : fallback;
  };
  const double a = margin(first, first_default);
  const double b = margin(second, second_default);
  if (a + b > max_margin_pair) return {first_default, second_default};
  return {a, b};
}

// Bad or missing stage members fall back one by one, so there is no failure result. The negated
// sense of the aspect test also turns NaN into 1.0.
StageHands settings_from_calibration(const Json& stage, double aspect) {
  StageHands out;
  hand::HandSettings& s = out.settings;
  s.aspect = aspect > 0.0 ? aspect : 1.0;
  // With no stage object only the aspect has been set; the other settings keep the initial values
  // of their struct.
  if (!stage.is_object()) return out;

  const Json& camera = object_or_null(stage, "camera");
  const auto [top, bottom] = read_box(camera, "top", "bottom", 0.3, 0.02);
  const auto [left, right] = read_box(camera, "left", "right", 0.2, 0.2);
  s.box.top = top;
  s.box.right = right;
  s.box.bottom = bottom;
  s.box.left = left;
  s.mirror = bool_member(camera, "mirror").value_or(true);

  static constexpr std::array<std::string_view, 1> absolute{"absolute"};
  s.pointing = choice_member(stage, "pointing", absolute) ? hand::Pointing::absolute : hand::Pointing::relative;
  static constexpr std::array<std::string_view, 3> clicks{"pinch", "dwell", "both"};
  // Paired with clicks by index, so both arrays must keep the same order. Index 0 is also the
  // fallback for an unknown or missing name; the steering arrays below work the same way.
  static constexpr std::array<hand::Click, 3> click_values{hand::Click::pinch, hand::Click::dwell, hand::Click::both};
  s.click = click_values[choice_member(stage, "click", clicks).value_or(0)];
  s.swipe = bool_member(stage, "swipe").value_or(true);
  s.gain = 1.0;
  if (auto gain = finite_member(stage, "gain")) s.gain = clamp(*gain, 0.3, 3.0);
  static constexpr std::array<std::string_view, 3> steerings{"move", "tilt", "hybrid"};
  static constexpr std::array<hand::Steering, 3> steering_values{hand::Steering::move, hand::Steering::tilt,
                                                                 hand::Steering::hybrid};
  s.steering = steering_values[choice_member(stage, "steering", steerings).value_or(0)];
  static constexpr std::array<std::string_view, 2> sources{"face", "hand"};
  if (auto i = choice_member(stage, "presence_by", sources))
    out.presence_by = *i == 0 ? PresenceSource::face : PresenceSource::hand;
  // The record travels beside the settings; its values are not merged into them here.
  if (const Json* calibration = member(stage, "calibration")) out.calibration = read_calibration(*calibration);
  return out;
}

// ---------------------------------------------------------------- calibration.box

PointPairKind::type PointPairKind::operator()(Json& v) const {
  static constexpr std::string_view what = "an array of length 2";
  // Both checks must come before the elements are indexed.
  if (!v.is_array()) reader::invalid_type(v, what);
  if (v.size() != 2) reader::invalid_length(v.size(), what);
  return {reader::f64(v[0]), reader::f64(v[1])};
}

Json PointPairKind::write(const type& p) const {
  return Json::array({number_or_null(p[0]), number_or_null(p[1])});
}

// Fits the box around the 5 to 95 percent spread of the points, widened by 1.3. Points spanning x
// from 0.3 to 0.7 give a width of 0.52 around 0.5, hence left and right margins of 0.24. Fewer
// than ten points give null.
Json fit_box(BoxInput in) {
  if (in.points.size() < 10) return nullptr;
  std::vector<double> xs;
  std::vector<double> ys;
  xs.reserve(in.points.size());
  ys.reserve(in.points.size());
  for (const auto& p : in.points) {
    xs.push_back(p[0]);
    ys.push_back(p[1]);
  }
  const double x05 = quantile(xs, 0.05);
  const double x95 = quantile(xs, 0.95);
  const double y05 = quantile(ys, 0.05);
  const double y95 = quantile(ys, 0.95);
  const double cx = (x05 + x95) * 0.5;
  const double cy = (y05 + y95) * 0.5;
  // The floor of 0.1 keeps a hand that hardly moved from producing a box of no size; the extent is
  // at least 0.13.
  const double w = std::max(x95 - x05, 0.1) * 1.3;
  const double h = std::max(y95 - y05, 0.1) * 1.3;
  auto margin = [](double v) { return round_to(clamp(v, 0.0, 0.9), 4); };
  const double top = margin(cy - h * 0.5);
  const double bottom = margin(1.0 - (cy + h * 0.5));
  const double left = margin(cx - w * 0.5);
  const double right = margin(1.0 - (cx + w * 0.5));

  const double aspect = in.aspect && *in.aspect > 0.0 ? *in.aspect : 4.0 / 3.0;
  const double palm = median(in.palms);
  Json reach = nullptr;
  // Also guards the division: without palms the median is 0 and the reach stays null.
  if (palm > 0.0) {
    // Box size measured in palms. Multiplying by the aspect puts the width in picture heights, the
    // unit the height already has. With margins of 0.24 all round, aspect 4/3 and palm 0.1, x is
    // 6.933 and y is 5.2.
    reach = Json{{"x", number_or_null(round_to((1.0 - left - right) * aspect / palm, 3))},
                 {"y", number_or_null(round_to((1.0 - top - bottom) / palm, 3))},
                 {"palm", number_or_null(round_to(palm, 5))}};
  }
  return Json{{"box",
               {{"top", number_or_null(top)},
                {"right", number_or_null(right)},
                {"bottom", number_or_null(bottom)},
                {"left", number_or_null(left)}}},
              {"reach", std::move(reach)}};
}

// ---------------------------------------------------------------- calibration.face

Result<Json> face_op(std::string_view, Json&& input) {
  // A missing list is an error, while unusable entries are just skipped and fewer than three
  // usable ones give null. Shares 0.2, 0.3 and 0.5 give share 0.3 and min_face 0.21, by the same
  // factor and limits as read_min_face.
  const Json* shares = array_member(input, "shares");
  if (!shares) return Error{"calibration.face: shares is a list of numbers"};
  std::vector<double> kept;
  for (const auto& e : *shares) {
    if (!e.is_number()) continue;
    const double v = e.get<double>();
    if (v > 0.0 && v < 1.0) kept.push_back(v);
  }
  if (kept.size() < 3) return Json(nullptr);
  const double m = median(kept);
  return Json{{"share", number_or_null(round_to(m, 4))},
              {"min_face", number_or_null(round_to(clamp(m * 0.7, 0.02, 0.6), 4))}};
}

// ---------------------------------------------------------------- calibration.tilt

Result<Json> tilt_op(std::string_view, Json&& input) {
  // Unlike the face and pinch operations, a missing list counts as empty and gives null, not an
  // error. The axes are fitted separately, so their lists may differ in length.
  const Json* xs_list = array_member(input, "xs");
  const Json* ys_list = array_member(input, "ys");
  const std::vector<double> xs = xs_list ? collect_numbers(*xs_list) : std::vector<double>{};
  const std::vector<double> ys = ys_list ? collect_numbers(*ys_list) : std::vector<double>{};
  if (xs.size() < 10 || ys.size() < 10) return Json(nullptr);
  const double x05 = quantile(xs, 0.05);
  const double x95 = quantile(xs, 0.95);
  const double y05 = quantile(ys, 0.05);
  const double y95 = quantile(ys, 0.95);
  // Centre and half-width of the spread: -0.4 to 0.6 gives x0 0.1 and rx 0.5. The floor of 0.1
  // keeps the radii above the minimum read_tilt demands.
  return Json{{"x0", number_or_null(round_to((x05 + x95) * 0.5, 4))},
              {"y0", number_or_null(round_to((y05 + y95) * 0.5, 4))},
              {"rx", number_or_null(round_to(std::max((x95 - x05) * 0.5, 0.1), 4))},
              {"ry", number_or_null(round_to(std::max((y95 - y05) * 0.5, 0.1), 4))}};
}

// ---------------------------------------------------------------- calibration.pinch

Result<Json> pinch_op(std::string_view, Json&& input) {
  const Json* list = array_member(input, "gaps");
  if (!list) return Error{"calibration.pinch: gaps is a list of numbers"};
  std::vector<double> gaps;
  gaps.reserve(list->size());
  for (const auto& e : *list)
    if (e.is_number()) gaps.push_back(e.get<double>());
  const GapStats stats = gap_stats(gaps);
  // Without one full open and close the answer is still an object, with zero cycles and null
  // figures.
  if (stats.peaks.empty()) {
    return Json{{"cycles", 0}, {"open_gap", nullptr}, {"closed_gap", nullptr}, {"close", nullptr}, {"open", nullptr}};
  }
  const double o = median(stats.peaks);
  const double c = median(stats.troughs);
  // Thresholds sit a quarter and a half of the way from closed to open: medians 0.2 and 0.8 give
  // close 0.35 and open 0.5. With 0.2 and 0.3 the floor makes d 0.15, so close is 0.2375 and open
  // is pushed to 0.3175 to stay 0.08 above it.
  const double d = std::max(o - c, 0.15);
  const double close = clamp(c + 0.25 * d, 0.12, 0.4);
  const double open = std::min(std::max(c + 0.5 * d, close + 0.08), 1.1);
  return Json{{"cycles", stats.peaks.size()},
              {"open_gap", number_or_null(round_to(o, 3))},
              {"closed_gap", number_or_null(round_to(c, 3))},
              {"close", number_or_null(round_to(close, 3))},
              {"open", number_or_null(round_to(open, 3))}};
}

}  // namespace core_wasm::calibration
