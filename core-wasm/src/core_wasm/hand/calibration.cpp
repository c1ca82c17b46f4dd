#include "core_wasm/hand/calibration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "core_wasm/lib.hpp"
#include "core_wasm/op.hpp"
#include "core_wasm/reader.hpp"

namespace core_wasm::calibration {

// ---------------------------------------------------------------- numbers

double round_to(double v, int k) {
  // From 2^52 on every double is whole: scaling it could only overflow.
  if (!(std::fabs(v) < 4503599627370496.0)) return v;
  const double scale = std::pow(10.0, k);
  return std::round(v * scale) / scale;
}

double clamp_low_first(double v, double lo, double hi) {
  if (!(v >= lo)) v = lo;
  if (v > hi) v = hi;
  return v;
}

Json number_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

double quantile(const std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t last = sorted.size() - 1;
  const double at = std::round(q * static_cast<double>(last));
  const std::size_t index = at >= static_cast<double>(last) ? last : at > 0 ? static_cast<std::size_t>(at) : 0;
  return sorted[index];
}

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
  GapStats out;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool open = false;
  bool closed = false;
  double peak = 0.0;
  for (double v : gaps) {
    if (!std::isfinite(v) || v < 0.0) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    const double range = hi - lo;
    if (range < 0.25) continue;
    if (open) {
      peak = std::max(peak, v);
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
      out.troughs.back() = std::min(out.troughs.back(), v);
    }
  }
  return out;
}

// ---------------------------------------------------------------- calibration.box

namespace {

using Pair = std::array<double, 2>;

// One hand position: an array of exactly two numbers.
struct PairKind {
  using type = Pair;
  type operator()(Json& v) const {
    static constexpr std::string_view what = "an array of length 2";
    if (!v.is_array()) reader::invalid_type(v, what);
    if (v.size() != 2) reader::invalid_length(v.size(), what);
    return {reader::f64(v[0]), reader::f64(v[1])};
  }
  Json write(const type& p) const { return Json::array({number_value(p[0]), number_value(p[1])}); }
};

struct BoxInput {
  std::vector<Pair> points;
  std::vector<double> palms;
  std::optional<double> aspect;
};

}  // namespace
}  // namespace core_wasm::calibration

namespace core_wasm::reader {
template <>
struct Spec<calibration::BoxInput> {
  static constexpr std::string_view name = "BoxInput";
  static constexpr auto fields =
      std::tuple{required("points", &calibration::BoxInput::points, list(calibration::PairKind{})),
                 field("palms", &calibration::BoxInput::palms),
                 field("aspect", &calibration::BoxInput::aspect)};
};
}  // namespace core_wasm::reader

namespace core_wasm::calibration {
namespace {

Json fit_box(const BoxInput& in) {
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
  const double w = std::max(x95 - x05, 0.1) * 1.3;
  const double h = std::max(y95 - y05, 0.1) * 1.3;
  auto margin = [](double v) { return round_to(clamp_low_first(v, 0.0, 0.9), 4); };
  const double top = margin(cy - h * 0.5);
  const double bottom = margin(1.0 - (cy + h * 0.5));
  const double left = margin(cx - w * 0.5);
  const double right = margin(1.0 - (cx + w * 0.5));

  const double aspect = in.aspect && *in.aspect > 0.0 ? *in.aspect : 4.0 / 3.0;
  const double palm = median(in.palms);
  Json reach = nullptr;
  if (palm > 0.0) {
    reach = Json{{"x", number_value(round_to((1.0 - left - right) * aspect / palm, 3))},
                 {"y", number_value(round_to((1.0 - top - bottom) / palm, 3))},
                 {"palm", number_value(round_to(palm, 5))}};
  }
  return Json{{"box",
               {{"top", number_value(top)},
                {"right", number_value(right)},
                {"bottom", number_value(bottom)},
                {"left", number_value(left)}}},
              {"reach", std::move(reach)}};
}

// The list under `key` of an object input, or none when the input is no
// object or the member is missing or no array.
const Json* member_list(const Json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

Result<Json> box_op(std::string_view op, Json&& input) {
  return record_op<BoxInput>(op, std::move(input), [](BoxInput in) -> Result<Json> { return fit_box(in); });
}

// ---------------------------------------------------------------- calibration.face

Result<Json> face_op(std::string_view, Json&& input) {
  const Json* shares = member_list(input, "shares");
  if (!shares) return Error{"calibration.face: shares is a list of numbers"};
  std::vector<double> kept;
  for (const auto& e : *shares) {
    if (!e.is_number()) continue;
    const double v = e.get<double>();
    if (v > 0.0 && v < 1.0) kept.push_back(v);
  }
  if (kept.size() < 3) return Json(nullptr);
  const double m = median(kept);
  return Json{{"share", number_value(round_to(m, 4))},
              {"min_face", number_value(round_to(clamp_low_first(m * 0.7, 0.02, 0.6), 4))}};
}

// ---------------------------------------------------------------- calibration.tilt

Result<Json> tilt_op(std::string_view, Json&& input) {
  const Json* xs_list = member_list(input, "xs");
  const Json* ys_list = member_list(input, "ys");
  const std::vector<double> xs = xs_list ? collect_numbers(*xs_list) : std::vector<double>{};
  const std::vector<double> ys = ys_list ? collect_numbers(*ys_list) : std::vector<double>{};
  if (xs.size() < 10 || ys.size() < 10) return Json(nullptr);
  const double x05 = quantile(xs, 0.05);
  const double x95 = quantile(xs, 0.95);
  const double y05 = quantile(ys, 0.05);
  const double y95 = quantile(ys, 0.95);
  return Json{{"x0", number_value(round_to((x05 + x95) * 0.5, 4))},
              {"y0", number_value(round_to((y05 + y95) * 0.5, 4))},
              {"rx", number_value(round_to(std::max((x95 - x05) * 0.5, 0.1), 4))},
              {"ry", number_value(round_to(std::max((y95 - y05) * 0.5, 0.1), 4))}};
}

// ---------------------------------------------------------------- calibration.pinch

Result<Json> pinch_op(std::string_view, Json&& input) {
  const Json* list = member_list(input, "gaps");
  if (!list) return Error{"calibration.pinch: gaps is a list of numbers"};
  std::vector<double> gaps;
  gaps.reserve(list->size());
  for (const auto& e : *list)
    if (e.is_number()) gaps.push_back(e.get<double>());
  const GapStats stats = gap_stats(gaps);
  if (stats.peaks.empty()) {
    return Json{{"cycles", 0}, {"open_gap", nullptr}, {"closed_gap", nullptr}, {"close", nullptr}, {"open", nullptr}};
  }
  const double o = median(stats.peaks);
  const double c = median(stats.troughs);
  const double d = std::max(o - c, 0.15);
  const double close = clamp_low_first(c + 0.25 * d, 0.12, 0.4);
  const double open = std::min(std::max(c + 0.5 * d, close + 0.08), 1.1);
  return Json{{"cycles", stats.peaks.size()},
              {"open_gap", number_value(round_to(o, 3))},
              {"closed_gap", number_value(round_to(c, 3))},
              {"close", number_value(round_to(close, 3))},
              {"open", number_value(round_to(open, 3))}};
}

}  // namespace core_wasm::calibration
