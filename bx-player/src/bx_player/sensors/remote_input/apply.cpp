/*
 * Takes one frame through four steps in a fixed order: map fractions to pixels, update the held
 * pointers, act on the stage, then relay. A return in an early step skips all later ones. Pixels
 * go only into a copy of the event; the held positions and the relayed frame keep the device's
 * fractions, so a receiving screen can map them to its own size.
 */
#include "bx_player/sensors/remote_input/apply.hpp"

#include <cmath>

#include "bx_player/sensors/input_stream/relay.hpp"

namespace bx_player::runtime::remote_input {

namespace {

std::optional<double> apply_number(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string apply_text(const Json& o, std::string_view key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json apply_pixel(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// The coordinates are fractions, as in a device's frame, because apply_input_event maps them
// again.
Json pointer_cancel_frame(double x, double y) {
  return Json{{"t", "in"}, {"ev", {{"kind", "pointer"}, {"phase", "cancel"}, {"x", x}, {"y", y}, {"source", "hand"}}}};
}

bool is_transient_frame(const Json& frame) {
  std::string t = apply_text(frame, "t");
  if (t == "measure") return true;
  if (t != "in") return false;
  auto ev = frame.find("ev");
  if (ev == frame.end()) return false;
  std::string kind = apply_text(*ev, "kind");
  return kind == "dwell" || (kind == "pointer" && apply_text(*ev, "phase") == "move");
}

void apply_input_event(RoutingState& state, InputStage& stage, std::string_view sensor_id, std::string_view target,
                       const Json& frame, bool relay) {
  const std::string t = apply_text(frame, "t");
  // An empty object takes the place of a missing event, so the lookups below need no null check.
  const Json no_event = Json::object();
  const Json* ev = &no_event;
  if (t == "in" && frame.is_object()) {
    if (auto it = frame.find("ev"); it != frame.end()) ev = &*it;
  }
  Json copy = *ev;

  // 1. Coordinates: the device's fractions become stage pixels.
  auto x = apply_number(*ev, "x");
  auto y = apply_number(*ev, "y");
  if (t == "in" && x && y) {
    double w = 1920, h = 1080;
    std::optional<std::string> stage_id;
    if (const Json* m = stage.manifest(); m && m->is_object()) {
      if (auto s = m->find("stage"); s != m->end() && s->is_object()) {
        if (auto v = apply_number(*s, "width"); v && *v > 0) w = *v;
        if (auto v = apply_number(*s, "height"); v && *v > 0) h = *v;
        if (auto id = s->find("_id"); id != s->end() && id->is_string()) stage_id = id->get<std::string>();
      }
    }
    double px = 0, py = 0;
    // A target other than the stage's own id names a zone. With no stage id in the manifest, the
    // whole stage is used.
    if (stage_id && *stage_id != target) {
      auto zones = stage.zone_rects();
      auto z = std::find_if(zones.begin(), zones.end(), [&](const zones::Zone& z) { return z.zone_id == target; });
      // An unknown zone drops the frame before held pointers, stage or relay see it.
      if (z == zones.end()) return;
      // In a zone at x 960 that is 960 wide, a fraction of 0.5 gives 960 + 0.5 * 960 = 1440.
      px = z->rect.x + *x * z->rect.w;
      py = z->rect.y + *y * z->rect.h;
    } else {
      px = *x * w;
      py = *y * h;
    }
    // The limit is the stage, not the zone: 1.2 on a 1920 wide stage gives 2304, cut to 1920. A
    // value that is not finite skips the clamp and becomes null.
    copy["x"] = apply_pixel(std::isfinite(px) ? std::clamp(px, 0.0, w) : px);
    copy["y"] = apply_pixel(std::isfinite(py) ? std::clamp(py, 0.0, h) : py);
  }

  // 2. Held pointers.
  if (t == "in" && apply_text(*ev, "kind") == "pointer" && x) {
    SensorTarget key{std::string(sensor_id), std::string(target)};
    std::string phase = apply_text(*ev, "phase");
    if (phase == "cancel") {
      // A cancel with nothing held ends here, so a repeated cancel has no second effect and is not
      // relayed.
      if (!state.held_pointers.erase(key)) return;
    } else if (phase == "up") {
      state.held_pointers.erase(key);
    } else {
      // Phases other than up and cancel store the position, so a move refreshes it. A missing y
      // counts as the middle.
      state.held_pointers[key] = {*x, y.value_or(0.5)};
    }
  }

  // 3. The local effect.
  if (t == "in") {
    std::string source = apply_text(copy, "source");
    stage.on_event(copy, source == "touch" || source == "mouse" ? "touch" : "hand");
  } else if (t == "facts" && frame.is_object()) {
    if (auto p = frame.find("presence"); p != frame.end()) {
      Json st = p->is_object() && p->contains("state") ? (*p)["state"] : Json(nullptr);
      Json count = p->is_object() && p->contains("count") ? (*p)["count"] : Json(nullptr);
      stage.apply_presence_facts(st, count);
    }
  }

  // 4. The wall relay.
  if (!relay) return;
  auto group = stage.wall_group();
  if (!group || group->empty()) return;
  if (stage.wall_role() != "leader") return;
  auto key = stage.sensor_group_key(sensor_id);
  if (!key) return;
  std::int64_t at = stage.service_time();
  SensorTarget pair{std::string(sensor_id), std::string(target)};
  auto seq = state.relay_seq.find(pair);
  if (seq == state.relay_seq.end())
    seq = state.relay_seq.emplace(pair, static_cast<std::uint64_t>(stage.now_unix_ms())).first;
  // The number is raised before signing, so a frame that fails to go out still uses one up and no
  // number is given to two different frames.
  seq->second += 1;
  std::string body = frame.dump();
  auto signed_frame = input_stream::signed_frame_json(*group, stage.device_id(), sensor_id, target,
                                                      static_cast<std::int64_t>(seq->second), at, body, key->kid,
                                                      key->secret);
  if (!signed_frame) return;
  if (!stage.send_on_lan(*signed_frame)) return;
  // Moves, dwells, measures and pings are sent once. Others, such as a pointer down or up, go out
  // a second time with the same sequence number.
  if (t == "ping" || is_transient_frame(frame)) return;
  stage.repeat_relay_frame(std::move(*signed_frame));
}

}  // namespace bx_player::runtime::remote_input
