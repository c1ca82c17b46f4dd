#include "bx_player/base/core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::core {

namespace {

Json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// A JSON number as a whole number: rounded half away from zero, saturated, NaN as 0.
std::optional<std::int64_t> rounded(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (std::isnan(d)) return 0;
  d = std::round(d);
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t backoff_next(std::int64_t attempt, double seed) {
  Json input{{"attempt", attempt}, {"seed", number_or_null(seed)}};
  return backoff_delay(attempt, core_wasm::call_op("backoff.next", std::move(input)));
}

std::int64_t backoff_delay(std::int64_t attempt, const Result<Json>& answer) {
  if (answer && answer->is_object()) {
    auto it = answer->find("delay_ms");
    if (it != answer->end()) {
      if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          return static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else if (it->is_number_integer()) {
        return it->get<std::int64_t>();
      }
    }
  }
  const std::int64_t k = std::clamp<std::int64_t>(attempt, 0, 6);
  return std::min<std::int64_t>(5000LL << k, 300000);
}

Result<Json> degraded_step(const Json& state, Json event) {
  return core_wasm::call_op("degraded.step", Json{{"event", std::move(event)}, {"state", state}});
}

Result<Json> presence_step(const std::optional<Json>& state, std::int64_t at, std::optional<double> face,
                           const Json& settings, std::optional<double> detect_ms) {
  Json input{{"at", at},
             {"detect_ms", number_or_null(detect_ms)},
             {"face", number_or_null(face)},
             {"settings", settings},
             {"state", state ? *state : Json(nullptr)}};
  return core_wasm::call_op("presence.step", std::move(input));
}

Result<Json> clock_estimate(Json samples) {
  return core_wasm::call_op("clock.estimate", Json{{"samples", std::move(samples)}});
}

Result<Json> sync_step(const Json& state, Json event) {
  return core_wasm::call_op("sync.step", Json{{"event", std::move(event)}, {"state", state}});
}

core_wasm::degraded::StepAnswer degraded_step_record(std::optional<core_wasm::degraded::DegradedState> state,
                                                     core_wasm::degraded::DegradedEvent event) {
  return core_wasm::degraded::step_record({std::move(state), std::move(event)});
}

core_wasm::sync::StepAnswer sync_step_record(std::optional<core_wasm::sync::SyncState> state,
                                             core_wasm::sync::SyncEvent event) {
  return core_wasm::sync::step_record({std::move(state), std::move(event)});
}

core_wasm::realtime::StepAnswer realtime_step_record(std::optional<core_wasm::realtime::RealtimeState> state,
                                                     core_wasm::realtime::RealtimeEvent event, std::int64_t now) {
  return core_wasm::realtime::step_record({std::move(state), std::move(event), now});
}

Json collections_input(const Json& manifest, const Json& clock, std::int64_t now, bool online,
                       const std::optional<Json>& vars, const std::optional<Json>& presence,
                       const std::optional<Json>& facts, const std::optional<Json>& collections) {
  Json input{{"manifest", manifest},
             {"clock", clock},
             {"now", now},
             {"online", online},
             {"vars", vars ? *vars : Json(nullptr)},
             {"presence", presence ? *presence : Json(nullptr)},
             {"facts", facts ? *facts : Json(nullptr)}};
  if (collections && collections->is_object()) input["collections"] = *collections;
  return input;
}

Clock::Clock(std::function<std::int64_t()> now, std::function<std::int64_t()> monotonic, std::int64_t offset_ms,
             bool held)
    : now_(std::move(now)),
      monotonic_(std::move(monotonic)),
      offset_ms_(offset_ms),
      error_ms_(std::numeric_limits<double>::infinity()),
      held_(held) {}

std::int64_t Clock::server_now() const { return core_wasm::arith::sat_add(now_(), offset_ms_); }

std::int64_t Clock::estimate(std::int64_t t0, std::int64_t server_now, std::int64_t t1) {
  const std::int64_t before = offset_ms_;
  const std::int64_t d = now_() - monotonic_();
  if (anchor_ && std::llabs(d - *anchor_) > 1000) {
    // The wall clock was set or jumped: samples of before and after never mix.
    anchor_ = d;
    samples_.clear();
  } else if (!anchor_) {
    anchor_ = d;
  }
  samples_.push_back({t0, server_now, t1});
  if (samples_.size() > max_samples) samples_.pop_front();

  Json list = Json::array();
  for (const auto& s : samples_) list.push_back(Json{{"t0", s.t0}, {"server_now", s.server_now}, {"t1", s.t1}});
  auto answer = estimate_ ? estimate_(std::move(list)) : clock_estimate(std::move(list));
  if (answer && answer->is_object()) {
    const Json& a = *answer;
    if (auto it = a.find("offset_ms"); it != a.end() && it->is_number()) {
      offset_ms_ = *rounded(*it);
      held_ = false;
    }
    if (auto it = a.find("drift_ms"); it != a.end() && it->is_number()) drift_ms_ = *rounded(*it);
    if (auto it = a.find("error_ms"); it != a.end() && it->is_number()) error_ms_ = it->get<double>();
  }
  return core_wasm::arith::sat_sub(offset_ms_, before);
}

}  // namespace bx_player::core
