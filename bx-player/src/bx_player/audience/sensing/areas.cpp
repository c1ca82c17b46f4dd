#include "bx_player/audience/sensing/areas.hpp"

#include <algorithm>
#include <cmath>

namespace bx_player::sensing {

namespace {

// A member of an object taken as a double when it is a number of any kind.
std::optional<double> area_number(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double round_places(double v, double scale) { return std::round(v * scale) / scale; }

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

struct AreaVec {
  double x = 0;
  double y = 0;
};

double area_cross(AreaVec a, AreaVec b) { return a.x * b.y - a.y * b.x; }

}  // namespace

std::variant<Json, AreaRefusal> check_area(const std::string& sensor_id, const std::string& target,
                                           const Json& corners) {
  if (!corners.is_array() || corners.size() != 4) return AreaRefusal{"An area has four corners."};
  Json written = Json::array();
  for (const auto& corner : corners) {
    auto x = area_number(corner, "x");
    auto y = area_number(corner, "y");
    if (!x || !y) return AreaRefusal{"A corner has no place."};
    // The slack of 0.001 forgives rounding at the picture's edge; the clamp below then stores
    // -0.0005 as 0.
    for (double v : {*x, *y})
      if (!std::isfinite(v) || v < -0.001 || v > 1.001) return AreaRefusal{"Every corner stays inside the picture."};
    written.push_back(Json{{"x", round_places(clamp01(*x), 10000)}, {"y", round_places(clamp01(*y), 10000)}});
  }
  Json area{{"corners", std::move(written)}};
  // The test runs on the rounded corners, so what is accepted is exactly what is written out.
  if (!corners_json(area)) return AreaRefusal{"The four corners make no area."};
  return Json{{"area", std::move(area)}, {"sensor_id", sensor_id}, {"target", target}};
}

std::optional<Quad> corners_json(const Json* area) {
  if (area == nullptr || !area->is_object()) return std::nullopt;
  auto it = area->find("corners");
  if (it == area->end() || !it->is_array() || it->size() != 4) return std::nullopt;
  Quad q;
  for (std::size_t i = 0; i < 4; ++i) {
    auto x = area_number((*it)[i], "x");
    auto y = area_number((*it)[i], "y");
    // NaN compares false with everything and would slip past the size test below, so it has to be
    // caught here.
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    q.p[2 * i] = *x;
    q.p[2 * i + 1] = *y;
  }
  const auto& p = q.p;
  // Only the parallelogram spanned at corner 0 by the edges to corners 1 and 3.
  if (std::abs((p[2] - p[0]) * (p[7] - p[1]) - (p[6] - p[0]) * (p[3] - p[1])) <= 1e-6) return std::nullopt;
  return q;
}

std::optional<std::pair<double, double>> area_point(const Quad& quad, double x, double y) {
  const auto& p = quad.p;
  const AreaVec e{p[2] - p[0], p[3] - p[1]};
  const AreaVec f{p[6] - p[0], p[7] - p[1]};
  const AreaVec g{p[0] - p[2] + p[4] - p[6], p[1] - p[3] + p[5] - p[7]};
  const AreaVec h{x - p[0], y - p[1]};
  const double k2 = area_cross(g, f);
  const double k1 = area_cross(e, f) + area_cross(h, g);
  const double k0 = area_cross(h, e);
  // u for a given v, on the denominator's larger component.
  auto u_of = [&](double v) {
    const AreaVec d{e.x + g.x * v, e.y + g.y * v};
    if (std::abs(d.x) > std::abs(d.y)) return (h.x - f.x * v) / d.x;
    return (h.y - f.y * v) / d.y;
  };
  // k2 vanishes when the edges from corner 0 to 3 and from corner 1 to 2 are parallel, as in any
  // rectangle; the quadratic formula would then divide by zero.
  if (std::abs(k2) < 1e-12) {
    if (std::abs(k1) < 1e-12) return std::nullopt;
    const double v = -k0 / k1;
    return std::pair{u_of(v), v};
  }
  const double disc = k1 * k1 - 4 * k0 * k2;
  if (disc < 0) return std::nullopt;
  const double s = std::sqrt(disc);
  const double va = (-k1 - s) / (2 * k2);
  const double vb = (s - k1) / (2 * k2);
  const double ua = u_of(va);
  const double ub = u_of(vb);
  auto usable = [](double u, double v) { return std::isfinite(u) && std::isfinite(v); };
  // How far a solution lies outside the unit square, 0 inside it: (1.2, -0.1) gives 0.2 + 0.1 =
  // 0.3. The nearer root wins, and a tie goes to the first.
  auto distance = [](double u, double v) { return std::abs(u - clamp01(u)) + std::abs(v - clamp01(v)); };
  if (usable(ua, va)) {
    if (usable(ub, vb) && distance(ub, vb) < distance(ua, va)) return std::pair{ub, vb};
    return std::pair{ua, va};
  }
  if (usable(ub, vb)) return std::pair{ub, vb};
  return std::nullopt;
}

// Takes a hand object with "landmarks" or a bare landmark array and answers the same form, with
// only x and y replaced. One malformed or unmappable landmark drops the whole hand.
std::optional<Json> landmarks_json(const Json& hand, const Quad& quad) {
  Json copy = hand;
  Json* list = nullptr;
  if (copy.is_object()) {
    auto it = copy.find("landmarks");
    if (it != copy.end() && it->is_array()) list = &*it;
  } else if (copy.is_array()) {
    list = &copy;
  }
  if (list == nullptr || list->empty()) return std::nullopt;
  for (auto& lm : *list) {
    if (!lm.is_array() || lm.size() < 2 || !lm[0].is_number() || !lm[1].is_number()) return std::nullopt;
    auto uv = area_point(quad, lm[0].get<double>(), lm[1].get<double>());
    if (!uv) return std::nullopt;
    // A result that is not finite is written as null; on the first landmark that also makes the
    // range test below fail.
    lm[0] = finite_or_null(round_places(uv->first, 1000000));
    lm[1] = finite_or_null(round_places(uv->second, 1000000));
  }
  // The first landmark alone decides whether the hand belongs to the area, with a margin of 0.15
  // on each side, so fingers may reach further out.
  const Json& wrist = (*list)[0];
  auto inside = [](const Json& v) {
    return v.is_number() && v.get<double>() >= -0.15 && v.get<double>() <= 1.15;
  };
  if (!inside(wrist[0]) || !inside(wrist[1])) return std::nullopt;
  return copy;
}

std::optional<std::string> readings_url(std::string_view address) {
  if (address.substr(0, 5) != "ws://") return std::nullopt;
  auto rest = address.substr(5);
  // Without a slash after the host, find gives npos and substr takes the whole rest; a port stays
  // part of the host.
  auto host = rest.substr(0, rest.find('/'));
  return "http://" + std::string(host) + "/bx/v1/sensors/readings";
}

std::vector<ReceiverLink> sort_targets(const std::vector<input_stream::Receiver>& receivers, const SeenPeers& peers,
                                       std::int64_t now_ms, const std::optional<std::string>& preferred) {
  std::vector<ReceiverLink> links;
  for (const auto& r : receivers) {
    if (r.kid.empty() || r.secret.empty()) continue;
    auto seen = peers.find(r.device_id);
    if (seen != peers.end() && now_ms - seen->second.seen_ms <= peer_fresh_ms && seen->second.address) {
      links.push_back({r, *seen->second.address, true});
      continue;
    }
    auto url = std::find_if(r.urls.begin(), r.urls.end(),
                            [](const std::string& u) { return u.size() > 4 && u.rfind("ws://", 0) == 0; });
    if (url == r.urls.end()) continue;
    links.push_back({r, *url, false});
  }
  // Fresh links come first, then the order of device ids, so the same input gives the same order
  // on each call.
  std::stable_sort(links.begin(), links.end(), [](const ReceiverLink& a, const ReceiverLink& b) {
    if (a.fresh != b.fresh) return a.fresh;
    return a.receiver.device_id < b.receiver.device_id;
  });
  if (preferred) {
    auto it = std::find_if(links.begin(), links.end(), [&](const ReceiverLink& l) { return l.url == *preferred; });
    // Done after the sort, so the preferred url comes before even fresh links while the others
    // keep their order: A, B, C with C preferred becomes C, A, B.
    if (it != links.end()) std::rotate(links.begin(), it, it + 1);
  }
  return links;
}

}  // namespace bx_player::sensing
