// The square cut-outs that frame the visitors' faces, in fractions of the picture.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// NaN stays NaN.
double clamp01(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); }

// Clears `ok` on a bad value but never sets it, so one flag can collect the outcome of several
// reads.
double finite_number(const Json* v, bool& ok) {
  if (v == nullptr || !v->is_number()) {
    ok = false;
    return nan;
  }
  const double d = v->get<double>();
  if (!std::isfinite(d)) ok = false;
  return d;
}

// Missing parts become NaN rather than 0, so an incomplete rectangle is not mistaken for one at
// the picture's corner.
framing::Rect read_rect(const Json* v) {
  if (v == nullptr || !v->is_object()) return {nan, nan, nan, nan};
  return {number_or_nan(member(v, "x")), number_or_nan(member(v, "y")), number_or_nan(member(v, "w")),
          number_or_nan(member(v, "h"))};
}

}  // namespace

double round4(double v) {
  if (!std::isfinite(v)) return v;
  return round_half_up(v * 10000) / 10000;
}

std::optional<Face> read_face(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  bool ok = true;
  const double x = finite_number(member(e, "x"), ok);
  const double y = finite_number(member(e, "y"), ok);
  const double w = finite_number(member(e, "w"), ok);
  const double h = finite_number(member(e, "h"), ok);
  if (!ok || !(w > 0) || !(h > 0)) return std::nullopt;
  // The box is cut at the picture's edges: x = -0.1 with w = 0.3 leaves 0 to 0.2. A box wholly
  // outside has no extent left and is dropped.
  const double left = clamp01(x), top = clamp01(y);
  const double right = clamp01(x + w), bottom = clamp01(y + h);
  if (!(right - left > 0) || !(bottom - top > 0)) return std::nullopt;
  double score = 1;
  if (const Json* s = member(e, "score"); s != nullptr && s->is_number() && std::isfinite(s->get<double>()))
    score = std::clamp(s->get<double>(), 0.0, 1.0);
  return Face{round4(left), round4(top), round4(right - left), round4(bottom - top), round4(score)};
}

std::vector<Face> read_faces(const Json& faces) {
  std::vector<Face> out;
  if (!faces.is_array()) return out;
  for (const auto& e : faces)
    if (auto f = read_face(e)) out.push_back(*f);
  // Highest score first; equal scores keep their order.
  std::stable_sort(out.begin(), out.end(), [](const Face& a, const Face& b) { return a.score > b.score; });
  // Cutting after the sort keeps the best-scored faces.
  if (out.size() > max_faces) out.resize(max_faces);
  return out;
}

FacesTarget faces_target(double w, double h, const Json& faces, double aspect) {
  const double W = w > 0 ? w : 1;
  const double H = h > 0 ? h : 1;
  const double A = std::isfinite(aspect) && aspect > 0 ? aspect : 1;
  // The largest cut-out of aspect A that fits: 1080 by 1080 in a 1920 by 1080 picture with A = 1.
  const double wmax = std::min(W, H * A);
  const double hmax = wmax / A;
  const double m = std::min(W, H);

  FacesTarget out;
  // Faces count from a score of 0.5 and a longer side of 2% of the picture's shorter side, 21.6 in
  // a 1920 by 1080 picture.
  for (const auto& f : read_faces(faces))
    if (f.score >= 0.5 && std::max(W * f.w, H * f.h) >= 0.02 * m) out.counted.push_back(f);
  out.any = !out.counted.empty();

  double left = 0, top = 0, width = wmax, height = hmax;
  if (!out.any) {
    left = (W - wmax) * 0.5;
    top = 0.42 * H - 0.5 * hmax;
  } else {
    double L = std::numeric_limits<double>::infinity(), T = L;
    double R = -L, Bo = -L;
    bool has_nan = false;
    for (const auto& f : out.counted) {
      const double fl = W * f.x, ft = H * f.y, fr = W * (f.x + f.w), fb = H * (f.y + f.h);
      // std::min and std::max would silently skip a NaN in this argument position, so it is noted
      // apart and spoils the whole box afterwards.
      if (std::isnan(fl) || std::isnan(ft) || std::isnan(fr) || std::isnan(fb)) has_nan = true;
      L = std::min(L, fl);
      T = std::min(T, ft);
      R = std::max(R, fr);
      Bo = std::max(Bo, fb);
    }
    if (has_nan) L = T = R = Bo = nan;
    const double bw = R - L, bh = Bo - T;
    // Room around the group: 0.2 of its width on either side, 0.45 of its height above and 0.25
    // below. A group of 200 by 200 needs 280 by 340, which the next step widens to 340 by 340 for
    // A = 1.
    const double cw = 1.4 * bw, ch = 1.7 * bh;
    double F = 0, E = 0;
    if (cw / ch < A) {
      F = A * ch;
      E = ch;
    } else {
      F = cw;
      E = cw / A;
    }
    // Both sides grow by one factor, so the aspect holds. With m = 1080 the shorter side is at
    // least 486, which limits the zoom on a small face.
    if (!std::isnan(F) && !std::isnan(E) && 0.45 * m > std::min(F, E)) {
      const double grow = 0.45 * m / std::min(F, E);
      F *= grow;
      E *= grow;
    }
    const double cx = (L - 0.2 * bw) + 0.5 * cw;
    const double cy = (T - 0.45 * bh) + 0.5 * ch;
    if (F > wmax + 1e-6 || E > hmax + 1e-6) {
      width = wmax;
      height = hmax;
      // When even the full height cannot hold the padded group, the crop starts at the group's
      // upper margin, so the loss falls at the bottom.
      top = hmax < ch ? T - 0.45 * bh : cy - 0.5 * hmax;
    } else {
      width = F;
      height = E;
      top = cy - 0.5 * E;
    }
    left = cx - 0.5 * width;
  }
  // Shifts the crop back into the picture without resizing it. The NaN test is needed because
  // std::max(0.0, NaN) gives 0.
  if (!std::isnan(left)) left = std::min(W - width, std::max(0.0, left));
  if (!std::isnan(top)) top = std::min(H - height, std::max(0.0, top));
  out.crop = {round4(clamp01(left / W)), round4(clamp01(top / H)), round4(clamp01(width / W)),
              round4(clamp01(height / H))};
  return out;
}

// A counted face may stick out by 0.01 and still be inside. With no counted face "faces_ok" is
// true and "found" is 0.
Json live_crop(double w, double h, const Json& faces) {
  const FacesTarget t = faces_target(w, h, faces, 1);
  const framing::Rect& c = t.crop;
  bool inside = true;
  for (const auto& f : t.counted) {
    const bool in = c.x - 0.01 <= f.x && c.y - 0.01 <= f.y && f.x + f.w <= c.x + c.w + 0.01 &&
                    f.y + f.h <= c.y + c.h + 0.01;
    if (!in) inside = false;
  }
  return Json{{"crop", framing::rect_value(c)},
              {"faces_ok", inside},
              {"found", static_cast<std::uint64_t>(t.counted.size())}};
}

Json ease_crop(const Json* from, const Json& target, double k, double steps) {
  double n = 1;
  if (std::isfinite(steps)) n = std::clamp(round_half_up(steps), 1.0, 1000.0);
  // std::min(1.0, NaN) would give 1 and jump to the target, so a NaN `k` is kept as NaN.
  const double fast = std::isnan(1.8 * k) ? nan : std::min(1.0, 1.8 * k);
  Json current = from != nullptr ? *from : Json(nullptr);
  const framing::Rect t = read_rect(&target);
  for (int i = 0; i < static_cast<int>(n); ++i) {
    // Without a starting crop the first step takes the target as it is.
    if (!is_truthy(&current)) {
      current = target;
      continue;
    }
    const framing::Rect c = read_rect(&current);
    const double d = std::abs(c.x - t.x) + std::abs(c.y - t.y) + std::abs(c.w - t.w);
    // Far moves go 1.8 times faster: with k = 0.2 and only x differing, 0 against 0.5, the factor
    // is 0.36 and x becomes 0.18.
    const double factor = d > 0.4 ? fast : k;
    current = framing::rect_value({round4(c.x + (t.x - c.x) * factor), round4(c.y + (t.y - c.y) * factor),
                                   round4(c.w + (t.w - c.w) * factor), round4(c.h + (t.h - c.h) * factor)});
  }
  return current;
}

Json mirror_crop(const Json* crop) {
  if (crop == nullptr || !crop->is_object()) return Json{{"x", nullptr}};
  Json out = *crop;
  const double x = number_or_nan(member(crop, "x"));
  const double w = number_or_nan(member(crop, "w"));
  // The old right edge becomes the new left one: x = 0.1 and w = 0.3 give 0.6. The other keys are
  // kept.
  out["x"] = js::number_value(round4(1 - x - w));
  return out;
}

}  // namespace core_wasm::booth
