#pragma once
// The bridge through which the runtime asks the core its connectivity,
// retry, presence and wall-sync questions: each function builds the
// operation's input from plain values, calls the core's entry on the calling
// thread and hands back its answer. Beside it, the server clock `Clock`.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"
#include "core_wasm/connectivity/degraded.hpp"
#include "core_wasm/connectivity/realtime.hpp"
#include "core_wasm/connectivity/sync.hpp"

namespace bx_player::core {

using core_wasm::Json;
using core_wasm::Result;

// The delay before a retry: the core's "backoff.next" with the core's base
// and cap; when the core gives no whole "delay_ms", min(5000 * 2^k, 300000)
// with k = attempt clamped to 0..6. A seed that is not finite is sent as null.
std::int64_t backoff_next(std::int64_t attempt, double seed);
// The delay that an answer of "backoff.next" gives, with that fallback.
std::int64_t backoff_delay(std::int64_t attempt, const Result<Json>& answer);
// "degraded.step" with {"state", "event"}.
Result<Json> degraded_step(const Json& state, Json event);
// "presence.step"; face and detect_ms that are absent or not finite are null.
Result<Json> presence_step(const std::optional<Json>& state, std::int64_t at, std::optional<double> face,
                           const Json& settings, std::optional<double> detect_ms);
// "clock.estimate" with {"samples"}.
Result<Json> clock_estimate(Json samples);
// "sync.step" with {"state", "event"}.
Result<Json> sync_step(const Json& state, Json event);

// The typed entries of the per-tick steps: the caller keeps the state as a
// record between steps; the answers are those of the JSON entries above.
core_wasm::degraded::StepAnswer degraded_step_record(std::optional<core_wasm::degraded::DegradedState> state,
                                                     core_wasm::degraded::DegradedEvent event);
core_wasm::sync::StepAnswer sync_step_record(std::optional<core_wasm::sync::SyncState> state,
                                             core_wasm::sync::SyncEvent event);
core_wasm::realtime::StepAnswer realtime_step_record(std::optional<core_wasm::realtime::RealtimeState> state,
                                                     core_wasm::realtime::RealtimeEvent event, std::int64_t now);

// The input of the programme selection ("manifest.select"): absent vars,
// presence and facts are null; "collections" only when given as an object.
Json collections_input(const Json& manifest, const Json& clock, std::int64_t now, bool online,
                       const std::optional<Json>& vars, const std::optional<Json>& presence,
                       const std::optional<Json>& facts, const std::optional<Json>& collections);

// The service's clock as seen from here: the local wall clock plus an offset
// estimated by the core from the last eight round trips to the service.
class Clock {
 public:
  struct Sample {
    std::int64_t t0 = 0;          // local wall clock when the request left
    std::int64_t server_now = 0;  // the service's clock in its answer
    std::int64_t t1 = 0;          // local wall clock when the answer arrived
  };
  static constexpr std::size_t max_samples = 8;

  // `offset_ms` is the held offset (0 without one); `held` whether one was read.
  Clock(std::function<std::int64_t()> now, std::function<std::int64_t()> monotonic, std::int64_t offset_ms,
        bool held);

  // The core's estimate, {"samples"} in; clock_estimate by default.
  using EstimateFn = std::function<Result<Json>(Json samples)>;
  void set_estimator(EstimateFn estimate) { estimate_ = std::move(estimate); }

  // Adds a sample and estimates again; gives the change of the offset.
  std::int64_t estimate(std::int64_t t0, std::int64_t server_now, std::int64_t t1);

  // The corrected time: the wall clock plus the offset.
  std::int64_t server_now() const;
  std::int64_t now() const { return now_(); }
  std::int64_t offset_ms() const { return offset_ms_; }
  std::int64_t drift_ms() const { return drift_ms_; }
  double error_ms() const { return error_ms_; }
  bool held() const { return held_; }
  const std::deque<Sample>& samples() const { return samples_; }
  // Forgets the samples (the wall clock jumped: old ones no longer fit).
  void clear_samples() { samples_.clear(); }
  // The uptime clock, read now.
  std::int64_t monotonic() const { return monotonic_(); }

 private:
  std::function<std::int64_t()> now_;
  std::function<std::int64_t()> monotonic_;
  EstimateFn estimate_;
  std::optional<std::int64_t> anchor_;
  std::deque<Sample> samples_;
  std::int64_t offset_ms_ = 0;
  std::int64_t drift_ms_ = 0;
  double error_ms_;
  bool held_ = false;
};

}  // namespace bx_player::core
