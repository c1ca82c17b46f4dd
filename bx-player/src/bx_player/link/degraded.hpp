#pragma once
// Degraded-mode bookkeeping: the runtime tells the core's degraded machine
// what happened (ticks, cloud answers, manifests, the realtime channel, the
// wall leader on the LAN) and keeps its last answer, which says whether the
// screen plays live, polls, follows its wall over the LAN, plays from its
// cache or has run out of valid content. Main loop only. The machine runs on
// every supervision turn, so the answer is kept as the core's record and
// written as JSON only when asked for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"
#include "core_wasm/connectivity/degraded.hpp"

namespace bx_player::degraded {

using core_wasm::Json;
using core_wasm::degraded::DegradedEvent;
using core_wasm::degraded::DegradedState;
using core_wasm::degraded::StepAnswer;

class Degraded {
 public:
  // The core's step; the typed entry (core::degraded_step_record) by default.
  using StepFn =
      std::function<core_wasm::Result<StepAnswer>(std::optional<DegradedState> state, DegradedEvent event)>;
  // `random` draws the seeds of "http" events, uniformly from [0, 1).
  explicit Degraded(std::function<double()> random, StepFn step = {});

  void on_tick(std::int64_t now);
  void on_http(std::int64_t now, bool ok);
  void on_manifest(std::int64_t now, std::optional<std::int64_t> expires_at, bool has_program);
  void on_realtime(std::int64_t now, bool up);
  void on_lan(std::int64_t now, bool leader);
  // One step of the machine with the kept state; a refusal keeps the last answer.
  void step(DegradedEvent event);
  // The same with the event as JSON; an event that does not read is refused like a core error.
  void step(Json event);

  // The last answer of "degraded.step" as the core writes it, none before the first.
  std::optional<Json> answer() const;
  const std::optional<StepAnswer>& record() const { return answer_; }
  // "state"."http" of the kept answer; false without one.
  bool http_ok() const { return answer_ && answer_->state.http; }
  // "mode" of the kept answer; "expired" without one.
  std::string mode() const { return answer_ ? answer_->mode : "expired"; }
  // "marker" of the kept answer; false without one.
  bool marker() const { return answer_ && answer_->marker; }
  // "state"."lan_leader" of the kept answer; none without one.
  std::optional<bool> lan_leader() const {
    return answer_ ? std::optional(answer_->state.lan_leader) : std::nullopt;
  }

 private:
  std::function<double()> random_;
  StepFn step_;
  std::optional<StepAnswer> answer_;
};

}  // namespace bx_player::degraded
