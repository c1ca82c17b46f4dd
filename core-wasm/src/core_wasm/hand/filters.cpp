/*
 * Maps picture points onto the canvas and smooths moving values with One-Euro low-pass filters.
 * The filters keep their state in the caller's record and update it in place, so samples must
 * arrive in time order. Speed is smoothed first, then sets how closely the value follows its
 * input.
 */
#include "core_wasm/hand/filters.hpp"

#include <algorithm>
#include <cmath>

namespace core_wasm::hand {

double fit_coord(double v, double size) {
  v = at_least(v, 0);
  if (!std::isnan(size)) v = at_most(v, size);
  return round_px(v);
}

Point fit_canvas(Point p, double width, double height) {
  return {fit_coord(p.x, width), fit_coord(p.y, height)};
}

Point box_to_canvas(Point p, const ActiveBox& box, double width, double height) {
  double x = (p.x - box.left) / at_least(1 - box.left - box.right, 0.000001) * width;
  double y = (p.y - box.top) / at_least(1 - box.top - box.bottom, 0.000001) * height;
  return fit_canvas({x, y}, width, height);
}

double filter(OneEuro& ch, double v, double t, const OneEuroOptions& o) {
  if (!ch.x) {
    ch.x = v;
    ch.at = t;
    return v;
  }
  // Times are milliseconds, dt seconds. A time that has not advanced counts as 1/60 s, which keeps
  // dt above 0.
  double dt = t > ch.at ? (t - ch.at) / 1000 : 1.0 / 60;
  ch.at = t;
  double tau_d = 1 / (o.d_cutoff * two_pi);
  double a_d = 1 / (tau_d / dt + 1);
  // Needs the previous ch.x, so it must run before the value is updated.
  ch.dx = ch.dx + a_d * ((v - *ch.x) / dt - ch.dx);
  double cutoff = o.min_cutoff + o.beta * std::abs(ch.dx);
  double tau = 1 / (cutoff * two_pi);
  double a = 1 / (tau / dt + 1);
  ch.x = *ch.x + a * (v - *ch.x);
  return *ch.x;
}

Point filter(PointSmoother& s, double x, double y, double t) {
  return {filter(s.fx, x, t, s.options), filter(s.fy, y, t, s.options)};
}

Point step(OneEuro2& f, Point q, double dt, double min_cutoff, double beta, double d_cutoff, double s) {
  double tau_d = 1 / (d_cutoff * two_pi);
  double a_d = 1 / (tau_d / dt + 1);
  f.d.x = f.d.x + a_d * ((q.x - f.x.x) / dt - f.d.x);
  f.d.y = f.d.y + a_d * ((q.y - f.x.y) / dt - f.d.y);
  // Both axes share one cutoff taken from the combined speed.
  double cutoff = min_cutoff + beta * std::hypot(f.d.x, f.d.y) / s;
  double tau = 1 / (cutoff * two_pi);
  double a = 1 / (tau / dt + 1);
  f.x.x = f.x.x + a * (q.x - f.x.x);
  f.x.y = f.x.y + a * (q.y - f.x.y);
  return f.x;
}

}  // namespace core_wasm::hand
