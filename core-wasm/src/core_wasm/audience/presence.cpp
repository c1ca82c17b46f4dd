#include "core_wasm/audience/presence.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/arith.hpp"

namespace core_wasm::presence {
namespace {

using arith::i64_max;
using arith::sat_sub;

double face_threshold(const Settings& s) {
  if (s.min_face && *s.min_face > 0 && *s.min_face < 1) return *s.min_face;
  const std::string_view distance = s.distance ? std::string_view(*s.distance) : "near";
  if (distance == "room") return 0.06;
  if (distance == "close") return 0.22;
  return 0.12;
}

// Seconds as whole milliseconds, halves away from zero. A value beyond the
// 64-bit range is held at the top, which `reached` treats as never.
std::int64_t limit_ms(const std::optional<double>& seconds, std::int64_t fallback) {
  if (!seconds || !(*seconds >= 0)) return fallback;
  return arith::saturate_trunc(std::round(*seconds * 1000));
}

// Whether a (saturated) difference has reached a limit; a limit held at the
// 64-bit top stands for "longer than any clock can tell" and is never reached.
bool reached(std::int64_t difference, std::int64_t limit) {
  return limit != i64_max && difference >= limit;
}

struct Pacing {
  std::int64_t fast;  // while someone is near or arriving
  std::int64_t slow;
  double share;       // of the time the detector may take
};

Pacing pacing(const Settings& s) {
  const std::string_view load = s.load ? std::string_view(*s.load) : "normal";
  if (load == "high") return {125, 250, 0.3};
  if (load == "low") return {500, 1000, 0.08};
  return {250, 500, 0.15};
}

// Whether an arrival survives the gap since the last sighting.
bool arrival_goes_on(const State& p, std::int64_t at) {
  return p.arriving_at && p.seen_at && sat_sub(at, *p.seen_at) <= arrival_gap_ms;
}

}  // namespace

StepResult step(const StepInput& in) {
  const Settings& s = in.settings;
  const std::int64_t at = in.at;
  const State before = in.state ? *in.state : State{false, at, std::nullopt, std::nullopt};

  const double threshold = face_threshold(s);
  const std::int64_t arrive = limit_ms(s.arrive_s, 1000);
  const std::int64_t leave = limit_ms(s.leave_s, 10000);
  const bool seen = in.face && *in.face >= threshold;

  State p = before;
  if (seen && p.near) {
    p.seen_at = at;
  } else if (seen) {
    const std::int64_t start = arrival_goes_on(p, at) ? *p.arriving_at : at;
    p.seen_at = at;
    if (reached(sat_sub(at, start), arrive)) {
      p.near = true;
      p.since = start;
      p.arriving_at.reset();
    } else {
      p.arriving_at = start;
    }
  } else if (p.near) {
    const std::int64_t last = p.seen_at ? *p.seen_at : p.since;
    if (reached(sat_sub(at, last), leave)) {
      p.near = false;
      p.since = at;
    }
  } else if (!arrival_goes_on(p, at)) {
    p.arriving_at.reset();
  }

  const Pacing pace = pacing(s);
  const double period = static_cast<double>(p.near || p.arriving_at ? pace.fast : pace.slow);
  // The budget in doubles: a huge detector time gives infinity, which the cap
  // turns into 5000 like any other long run.
  const double budget = in.detect_ms && *in.detect_ms > 0 ? std::ceil(*in.detect_ms / pace.share) : 0;
  const double next = std::min(std::max(period, budget), static_cast<double>(max_next_ms));

  StepResult out;
  out.changed = !in.state || p.near != before.near;
  out.hands = p.near && s.hands.value_or(false);
  out.min_face = threshold;
  out.next_ms = static_cast<std::int64_t>(next);
  out.state = p;
  return out;
}

Json result_value(const StepResult& r) {
  return Json{{"changed", r.changed},
              {"hands", r.hands},
              {"min_face", r.min_face},
              {"next_ms", r.next_ms},
              {"presence", Json{{"near", r.state.near}, {"since", r.state.since}}},
              {"state", reader::write(r.state)}};
}

Json step_answer(const StepInput& input) { return result_value(step(input)); }

}  // namespace core_wasm::presence
