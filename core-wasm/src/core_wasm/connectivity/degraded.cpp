/*
 * Folds one connectivity event into the player's state and reports the resulting mode, timers and
 * retry flag. A step first aligns the stored times with the event's clock, then applies the event,
 * then derives the mode afresh from the state, so no event sets the mode directly. Nothing is kept
 * here: the new state goes out in the answer and has to come back in with the next event.
 */
#include "core_wasm/connectivity/degraded.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core_wasm/base/arith.hpp"

namespace core_wasm::degraded {
namespace {

using arith::wrap_add;
using arith::wrap_sub;

constexpr std::int32_t max_exponent = 32;      // attempts beyond this grow no further
constexpr std::int64_t poll_ms = 10000;        // poll interval while the realtime channel is down
constexpr std::int64_t marker_after_ms = 60000;

// These are the modes choose_mode gives while HTTP is down, so retries and the marker belong to
// that time only.
bool offline(std::string_view mode) { return mode == "lan" || mode == "cached" || mode == "expired"; }

std::string choose_mode(const DegradedState& s) {
  if (s.http) return s.realtime ? "live" : "polling";
  if (s.lan_leader) return "lan";
  // A manifest that expires exactly now is already expired, as is one without an expiry time.
  if (s.manifest_expires_at && *s.manifest_expires_at > s.now) return "cached";
  return "expired";
}

Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

struct Apply {
  DegradedState& s;
  void operator()(const event::Tick&) const {}
  void operator()(const event::Http& e) const {
    s.http = e.ok;
    if (e.ok) {
      s.failures = 0;
      s.retry_at.reset();
      return;
    }
    // Uses the count before this failure is added, so the first failure waits 5000 to 6000 ms and
    // the fourth 32000 to 48000 ms.
    s.retry_at = wrap_add(s.now, retry_delay(s.failures, e.seed, default_base_ms, default_max_ms));
    s.failures = wrap_add(s.failures, 1);
  }
  void operator()(const event::Realtime& e) const { s.realtime = e.up; }
  void operator()(const event::Lan& e) const { s.lan_leader = e.leader; }
  void operator()(const event::Manifest& e) const {
    // The expiry is overwritten even with none, while an absent has_program keeps the earlier
    // value.
    s.manifest_expires_at = e.expires_at;
    if (e.has_program) s.has_program = *e.has_program;
  }
};

}  // namespace

double jitter(double seed, std::int64_t attempt) {
  // The seed's fractional part, kept to 53 bits; whole and negative seeds give 0.
  const double fraction = seed - std::trunc(seed);
  const double scaled = fraction * 9007199254740992.0;  // 2^53
  // The test is also false for NaN, which an infinite or NaN seed yields, so the cast only sees
  // values in range.
  const std::uint64_t m = scaled > 0 ? static_cast<std::uint64_t>(scaled) : 0;
  const std::uint64_t x = std::bit_cast<std::uint64_t>(seed) ^ m;
  std::uint64_t z = x + (static_cast<std::uint64_t>(attempt) + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // The top 53 bits fit a double exactly, giving a value from 0 to just below 1.
  const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  const double spread = u * 0.4;  // the product first, then the offset
  return spread + 0.8;
}

std::int64_t retry_delay(std::int64_t attempt, double seed, std::optional<std::int64_t> base_ms,
                         std::optional<std::int64_t> max_ms) {
  const std::int64_t base = base_ms ? std::max<std::int64_t>(*base_ms, 1) : default_base_ms;
  // A cap below the base is raised to it, since std::clamp at the end needs its bounds in order.
  const std::int64_t top = std::max(max_ms ? *max_ms : default_max_ms, base);
  // Negative attempts count as 0, and the upper limit keeps the shift below within 64 bits.
  const auto exponent = static_cast<int>(std::clamp<std::int64_t>(attempt, 0, max_exponent));
  const std::int64_t growth = arith::sat_mul(base, std::int64_t{1} << exponent);
  const std::int64_t raw = std::min(growth, top);
  const std::int64_t delay = arith::saturate_floor(static_cast<double>(raw) * jitter(seed, attempt));
  return std::clamp(delay, base, top);
}

Json step(StepInput input) {
  const std::int64_t now = std::visit([](const auto& e) { return e.now; }, input.event);
  DegradedState s;
  if (input.state) {
    s = std::move(*input.state);
    if (now < s.now) {
      // The clock stepped back: times of the present keep their distance to it.
      const std::int64_t d = wrap_sub(now, s.now);
      // With s.now 1000 and since 900, an event at 400 gives d = -600 and since 300, still 100 ms
      // back.
      s.since = wrap_add(s.since, d);
      if (s.retry_at) s.retry_at = wrap_add(*s.retry_at, d);
      if (s.offline_since) s.offline_since = wrap_add(*s.offline_since, d);
    }
    s.now = now;
  } else {
    s.mode = "expired";
    s.since = now;
    s.now = now;
  }
  // s.now must be set by here, because a failed HTTP event counts its retry time from it.
  std::visit(Apply{s}, input.event);

  std::string mode = choose_mode(s);
  if (mode != s.mode) s.since = s.now;
  // Moving between offline modes keeps offline_since, so the marker measures the whole outage,
  // whereas `since` restarts with each mode.
  if (offline(mode)) {
    if (!s.offline_since) s.offline_since = s.now;
  } else {
    s.offline_since.reset();
  }
  s.mode = std::move(mode);

  const bool retry = offline(s.mode) && (!s.retry_at || s.now >= *s.retry_at);
  const bool marker = s.offline_since && wrap_sub(s.now, *s.offline_since) >= marker_after_ms;
  return Json{{"idle_card", !s.http && !s.has_program},
              {"marker", marker},
              {"mode", s.mode},
              {"poll_ms", s.mode == "polling" ? Json(poll_ms) : Json(nullptr)},
              {"retry", retry},
              {"retry_at", opt(s.retry_at)},
              {"state", reader::write(s)}};
}

Json backoff(const BackoffInput& in) {
  return Json{{"attempt", wrap_add(std::max<std::int64_t>(in.attempt, 0), 1)},
              {"delay_ms", retry_delay(in.attempt, in.seed, in.base_ms, in.max_ms)}};
}

}  // namespace core_wasm::degraded
