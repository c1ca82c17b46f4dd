// One visit of the photo booth: idle, opening, preview, countdown, develop,
// review, posting, posted, error, and back to idle.
#include <algorithm>
#include <cmath>

#include "core_wasm/booth/booth.hpp"
#include "core_wasm/base/js.hpp"

namespace core_wasm::booth {
namespace {

// Same order as Event::Type, because Event::from_value casts the index found here to the enum.
constexpr std::array<std::string_view, 13> event_names{
    "start", "opened", "open_failed", "shoot", "shot", "shot_failed", "keep",
    "retry", "cancel", "posted", "post_failed", "reschedule", "tick"};

std::optional<double> number_or_none(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Restarts the phase clock and carries everything else over, so callers clear the fields that must
// not survive.
Machine enter(const Machine& m, Phase p, double now) {
  Machine out = m;
  out.phase = p;
  out.since = now;
  return out;
}

// Starts from a blank machine, so a field added later is cleared here unless it is copied like
// flashed_at.
Machine reset(const Machine& m, double now) {
  Machine out;
  out.phase = Phase::idle;
  out.since = now;
  out.flashed_at = m.flashed_at;
  return out;
}

// Keeps shot_at; the transitions out of the countdown clear it themselves.
Machine enter_error(const Machine& m, double now, std::optional<std::string> reason) {
  Machine out = enter(m, Phase::error, now);
  out.error = std::move(reason);
  return out;
}

// When the shot is due. A full flash keeps 3000 ms from the last one; the gap
// never puts the shot more than 3000 ms after the countdown's own end, so a
// flash time from a clock that was set back cannot hold the camera for long.
double shot_time(const Machine& m, double now, const Settings& s) {
  const double plain = now + s.countdown_s * 1000;
  double shot_at = plain;
  // With now = 10000 and a 3 s countdown the plain time is 13000. A last flash at 12000 moves the
  // shot to 15000; one at 50000 would ask for 53000 and is held at 16000.
  if (s.flash_on && m.flashed_at && shot_at - *m.flashed_at < min_gap_ms) {
    shot_at = *m.flashed_at + min_gap_ms;
    const double latest = plain + min_gap_ms;
    if (shot_at > latest) shot_at = latest;
  }
  return shot_at;
}

Machine start_countdown(const Machine& m, double now, const Settings& s) {
  Machine out = enter(m, Phase::countdown, now);
  out.shot_at = shot_time(m, now, s);
  return out;
}

// A tick makes at most one transition, and the new phase counts from `now`, not from the moment
// the old one ran out. With a NaN `now` every comparison is false and the machine stays put.
Machine on_tick(const Machine& m, double now, const Settings& s) {
  const double elapsed = now - m.since;
  switch (m.phase) {
    case Phase::idle: return m;
    case Phase::opening:
      return elapsed >= open_ms ? enter_error(m, now, "camera") : m;
    case Phase::preview:
      return elapsed >= preview_auto_ms ? start_countdown(m, now, s) : m;
    case Phase::countdown: {
      // Counted from the planned shot, not from the start of the countdown: a shot due at 13000
      // times out at 17000 locally and at 27000 with a remote camera.
      const double grace = s.input_device ? remote_shot_grace_ms : shot_grace_ms;
      if (m.shot_at && now - *m.shot_at >= grace) {
        Machine out = enter_error(m, now, "camera");
        out.shot_at.reset();
        return out;
      }
      return m;
    }
    case Phase::develop: return elapsed >= develop_ms ? enter(m, Phase::review, now) : m;
    // An unanswered review resets the machine; in this state machine only a keep event leads to
    // posting.
    case Phase::review: return elapsed >= s.keep_timeout_s * 1000 ? reset(m, now) : m;
    case Phase::posting: return elapsed >= post_ms ? enter_error(m, now, "upload") : m;
    case Phase::posted: return elapsed >= s.qr_s * 1000 ? reset(m, now) : m;
    case Phase::error: return elapsed >= error_ms ? reset(m, now) : m;
  }
  return m;
}

}  // namespace

std::optional<Phase> phase_from_name(std::string_view name) {
  for (std::size_t i = 0; i < phase_names.size(); ++i)
    if (phase_names[i] == name) return static_cast<Phase>(i);
  return std::nullopt;
}

// Only the phase is mandatory. Any other field of the wrong type falls back to its default. A
// missing "since" becomes 0, so with a large `now` the next tick finds the phase's time already
// over.
Result<Machine> Machine::from_value(const Json* v) {
  const Json* phase = member(v, "phase");
  std::optional<Phase> p;
  if (phase != nullptr && phase->is_string()) p = phase_from_name(phase->get_ref<const std::string&>());
  if (!p) return Error{"machine: unknown phase"};
  Machine m;
  m.phase = *p;
  m.since = number_or_none(member(v, "since")).value_or(0);
  m.block = text_or_none(member(v, "block"));
  m.retries_left = number_or_none(member(v, "retries_left")).value_or(0);
  m.shot_at = number_or_none(member(v, "shot_at"));
  m.flashed_at = number_or_none(member(v, "flashed_at"));
  m.error = text_or_none(member(v, "error"));
  m.post_id = text_or_none(member(v, "post_id"));
  m.take_home_url = text_or_none(member(v, "take_home_url"));
  m.pending = is_true(member(v, "pending"));
  return m;
}

// Writes the same keys that from_value reads, so the record survives the trip through the player.
// A number that is not finite is written as null and read back as missing.
Json Machine::to_value() const {
  return Json{{"phase", phase_name(phase)},
              {"since", js::number_value(since)},
              {"block", option_string_to_value(block)},
              {"retries_left", js::number_value(retries_left)},
              {"shot_at", option_number_value(shot_at)},
              {"flashed_at", option_number_value(flashed_at)},
              {"error", option_string_to_value(error)},
              {"post_id", option_string_to_value(post_id)},
              {"take_home_url", option_string_to_value(take_home_url)},
              {"pending", pending}};
}

Result<Event> Event::from_value(const Json* v) {
  const Json* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return Error{"event: no type"};
  const auto& name = type->get_ref<const std::string&>();
  Event e;
  const auto it = std::find(event_names.begin(), event_names.end(), name);
  if (it == event_names.end()) return Error{"event: unknown type '" + name + "'"};
  e.type = static_cast<Type>(it - event_names.begin());
  // Fields that do not belong to the event's type are ignored and keep their defaults. A start
  // needs a text as block, but an empty one passes.
  switch (e.type) {
    case start: {
      const Json* block = member(v, "block");
      if (block == nullptr || !block->is_string()) return Error{"event start: no block"};
      e.block = block->get<std::string>();
      break;
    }
    case shot_failed:
    case post_failed: e.reason = text_or_none(member(v, "reason")); break;
    case posted:
      e.post_id = text_or_none(member(v, "post_id"));
      e.take_home_url = text_or_none(member(v, "take_home_url"));
      e.pending = is_true(member(v, "pending"));
      break;
    case reschedule: e.shot_at = number_or_none(member(v, "shot_at")); break;
    default: break;
  }
  return e;
}

Machine Machine::advance(const Event& e, double now, const Settings& s) const {
  const Machine& m = *this;
  const Phase p = m.phase;
  switch (e.type) {
    case Event::start: {
      // A new visit may begin from posted or error without waiting for their timeouts. During a
      // running visit a second start changes nothing.
      if (p != Phase::idle && p != Phase::posted && p != Phase::error) return m;
      Machine out = enter(m, Phase::opening, now);
      // Everything the previous visit left is replaced or cleared, except flashed_at, which the
      // next shot time still needs.
      out.block = e.block;
      out.retries_left = s.retries;
      out.shot_at.reset();
      out.error.reset();
      out.post_id.reset();
      out.take_home_url.reset();
      out.pending = false;
      return out;
    }
    case Event::opened: return p == Phase::opening ? enter(m, Phase::preview, now) : m;
    case Event::open_failed:
      // Preview is included because the camera may have to be reopened there after a retry.
      return p == Phase::opening || p == Phase::preview ? enter_error(m, now, "camera") : m;
    case Event::shoot: return p == Phase::preview ? start_countdown(m, now, s) : m;
    case Event::shot: {
      if (p != Phase::countdown) return m;
      Machine out = enter(m, Phase::develop, now);
      // Stores the planned time instead of the report's arrival: a shot due at 13000 and reported
      // at 14200 counts as flashed at 13000.
      if (s.flash_on) out.flashed_at = m.shot_at ? *m.shot_at : now;
      return out;
    }
    case Event::shot_failed: {
      if (p != Phase::countdown) return m;
      // A shot failure without a reason is put down to the camera, whereas post_failed passes a
      // missing reason on as none.
      Machine out = enter_error(m, now, e.reason ? e.reason : std::optional<std::string>("camera"));
      out.shot_at.reset();
      return out;
    }
    case Event::keep: return p == Phase::review ? enter(m, Phase::posting, now) : m;
    case Event::retry: {
      // Written as a negation so that NaN is refused too. Two retries allow three shots in one
      // visit.
      if (p != Phase::review || !(m.retries_left > 0)) return m;
      Machine out = enter(m, Phase::preview, now);
      out.retries_left = m.retries_left - 1;
      out.shot_at.reset();
      return out;
    }
    // Cancel is ignored while posting, so that phase ends only by posted, post_failed or its
    // timeout.
    case Event::cancel: return p == Phase::idle || p == Phase::posting ? m : reset(m, now);
    case Event::posted: {
      if (p != Phase::posting) return m;
      Machine out = enter(m, Phase::posted, now);
      out.post_id = e.post_id;
      out.take_home_url = e.take_home_url;
      out.pending = e.pending;
      return out;
    }
    case Event::post_failed: return p == Phase::posting ? enter_error(m, now, e.reason) : m;
    case Event::reschedule: {
      if (p != Phase::countdown || !e.shot_at) return m;
      // A shot can only be moved later: with 13000 planned, 12500 is ignored and 14000 is taken.
      // `since` stays, while the grace period follows the new time.
      if (m.shot_at && !(*m.shot_at < *e.shot_at)) return m;
      Machine out = m;
      out.shot_at = e.shot_at;
      return out;
    }
    case Event::tick: return on_tick(m, now, s);
  }
  return m;
}

}  // namespace core_wasm::booth
