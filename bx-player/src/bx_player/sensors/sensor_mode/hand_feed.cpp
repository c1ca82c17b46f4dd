/*
 * Carries one camera frame through the core for each target that takes part. hand_frame_input maps
 * the hands into the target's area and builds the core's input, the core answers with events and a
 * measure, and answer_frames turns these into numbered link frames. The canvas sent to the core is
 * kept to scale the events back to fractions. Counters and measure times belong to the caller and
 * are advanced through pointers.
 */
#include "bx_player/sensors/sensor_mode/hand_feed.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bx_player/wire/frames.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::sensor_mode {

namespace {

// JSON has no form for NaN or infinity, so such a value becomes null.
Json feed_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Half away from zero to `scale` (10^decimals); null when not finite.
Json feed_rounded(double v, double scale) {
  if (!std::isfinite(v)) return nullptr;
  // With scale 1e6, 0.12345678 becomes 0.123457. A huge finite value can overflow in the
  // multiplication, which is why the result is checked again.
  const double r = std::round(v * scale) / scale;
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

bool feed_has_sense(const local_sensors::SenderTarget& target, std::string_view sense) {
  return std::find(target.senses.begin(), target.senses.end(), sense) != target.senses.end();
}

// A canvas side read back from what was sent: a number, else the default.
double feed_side(const Json& canvas, std::string_view key, double fallback) {
  // A side that was sent as null, because it was not finite, also ends in the default.
  const Json* v = core_wasm::member(canvas, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

bool takes_hand_frames(const local_sensors::SenderTarget& target, bool presence_off, bool gated) {
  if (!feed_has_sense(target, "hands") && !feed_has_sense(target, "signs")) return false;
  return presence_off || gated;
}

Json hand_result_json(const HandResult& hand) {
  Json marks = Json::array();
  for (const auto& p : hand.landmarks)
    marks.push_back(Json::array({feed_rounded(p[0], 1e6), feed_rounded(p[1], 1e6), feed_rounded(p[2], 1e6)}));
  return Json{{"handedness", hand.handedness}, {"landmarks", std::move(marks)}, {"score", feed_rounded(hand.score, 1e4)}};
}

double area_aspect(const sensing::Quad& area, double frame_aspect) {
  const auto& p = area.p;
  // The corners run top left, top right, bottom right, bottom left, two numbers each. Widths are
  // scaled by the frame's aspect so that both directions use the same unit. The left half of a
  // picture with aspect 1.6 measures 0.8 by 1, so its aspect is 0.8.
  auto edge = [frame_aspect](double ax, double ay, double bx, double by) {
    return std::hypot((ax - bx) * frame_aspect, ay - by);
  };
  const double top = edge(p[0], p[1], p[2], p[3]);
  const double bottom = edge(p[6], p[7], p[4], p[5]);
  const double left = edge(p[0], p[1], p[6], p[7]);
  const double right = edge(p[2], p[3], p[4], p[5]);
  const double height = (left + right) / 2;
  // Opposite sides are averaged, which also gives a slanted area one aspect. The test keeps a flat
  // area from dividing by zero.
  if (height > 0) return ((top + bottom) / 2) / height;
  return frame_aspect;
}

Json target_canvas_json(const local_sensors::SenderTarget& target) {
  double w = default_canvas_width;
  double h = default_canvas_height;
  // The sides are taken as a pair: a canvas of 800 by 0 gives 1920 by 1080, not 800 by 1080.
  if (target.canvas && target.canvas->width > 0 && target.canvas->height > 0) {
    w = target.canvas->width;
    h = target.canvas->height;
  }
  return Json{{"height", feed_finite_or_null(h)}, {"width", feed_finite_or_null(w)}};
}

Json hand_frame_input(std::size_t index, const local_sensors::SenderTarget& target,
                      const std::optional<sensing::Quad>& area, const HandFrame& frame, std::int64_t at,
                      double& aspect) {
  Json hands = Json::array();
  for (const auto& hand : frame.hands) {
    Json h = hand_result_json(hand);
    if (area) {
      auto mapped = sensing::landmarks_json(h, *area);
      // Only this hand is left out. With no hand left the input still goes to the core, with an
      // empty list.
      if (!mapped) continue;  // outside the area, or not placeable in it
      h = std::move(*mapped);
    }
    hands.push_back(std::move(h));
  }
  aspect = area ? area_aspect(*area, frame.aspect) : frame.aspect;
  // The slot keeps the targets' hand states apart in the core: index 2 uses slot 202.
  return Json{{"slot", first_hand_slot + index},
              {"now", feed_finite_or_null(frame.now_ms)},
              {"at", at},
              {"hands", std::move(hands)},
              {"canvas", target_canvas_json(target)},
              {"aspect", feed_finite_or_null(aspect)},
              {"stage", target.interaction},
              {"trial", target.calibration ? *target.calibration : Json(nullptr)},
              {"max_hands", 2},
              {"measure", target.measure}};
}

Json normalize_event(const Json& event, double width, double height) {
  if (!event.is_object()) return event;
  const Json* x = core_wasm::member(event, "x");
  const Json* y = core_wasm::member(event, "y");
  if (!x || !y || !x->is_number() || !y->is_number()) return event;
  Json out = event;
  // On a canvas 1920 wide, x 960 becomes 0.5. Values outside the canvas are not clamped here.
  out["x"] = feed_finite_or_null(x->get<double>() / width);
  out["y"] = feed_finite_or_null(y->get<double>() / height);
  return out;
}

std::vector<std::string> answer_frames(const FeedTarget& t, const Json& answer, const Json& canvas_sent,
                                       double aspect, const FeedClock& clock) {
  std::vector<std::string> frames;
  const double w = feed_side(canvas_sent, "width", default_canvas_width);
  const double h = feed_side(canvas_sent, "height", default_canvas_height);
  const bool sends_events = feed_has_sense(*t.target, "hands");
  const Json* events = core_wasm::member(answer, "events");
  if (events && events->is_array()) {
    for (const auto& raw : *events) {
      const Json normalized = normalize_event(raw, w, h);
      auto ev = input_stream::pointer_event(normalized);
      // An event that gives no pointer event is skipped before the counter is raised, so it uses
      // no number.
      if (!ev) continue;
      input_stream::pointer_record(normalized, *ev);
      if (!sends_events) continue;  // "signs" alone keeps the slot current, sends no events
      *t.since_ms += 1;
      frames.push_back(input_stream::frame_json(input_stream::In{*t.since_ms, clock.at, std::move(*ev)}));
    }
  }
  // The first measure is due at once. After one at 5000 ms, a frame at 5099 sends none and one at
  // 5100 does.
  if (t.target->measure && (!*t.measure_at_ms || clock.wall_ms - **t.measure_at_ms >= measure_every_ms)) {
    auto pose = input_stream::hand_pose(core_wasm::member(answer, "measure"));
    std::optional<double> face;
    // A face share that is missing, not finite or outside 0 to 1 is left out, but the measure
    // still goes.
    if (clock.face_share && std::isfinite(*clock.face_share) && *clock.face_share >= 0 && *clock.face_share <= 1)
      face = clock.face_share;
    // An aspect outside the range above 0 up to 10, or NaN, is sent as 1.
    const double measured = aspect > 0 && aspect <= 10 ? aspect : 1;
    *t.measure_at_ms = clock.wall_ms;
    *t.since_ms += 1;
    // A measure goes out even without a usable pose, with null in its place.
    frames.push_back(input_stream::frame_json(
        input_stream::Measure{*t.since_ms, clock.at, pose ? std::move(*pose) : Json(nullptr), face, measured}));
  }
  return frames;
}

void hand_frames(const std::vector<FeedTarget>& targets, const HandFrame& frame, const FeedClock& clock,
                 const FeedServices& services) {
  for (const auto& t : targets) {
    if (!takes_hand_frames(*t.target, t.presence_off, frame.gated)) continue;
    double aspect = frame.aspect;
    Json input = hand_frame_input(t.index, *t.target, *t.area, frame, clock.at, aspect);
    // The canvas is copied before the input is moved into the call, because answer_frames needs
    // the same sides to scale the events.
    const Json canvas = input["canvas"];
    auto answer = services.core("hand.frame", std::move(input));
    if (!answer) {
      if (services.record_error) services.record_error(answer.error());
      return;
    }
    for (auto& text : answer_frames(t, *answer, canvas, aspect, clock))
      if (services.send) services.send(t.target->stage_id, std::move(text));
  }
}

}  // namespace bx_player::runtime::sensor_mode
