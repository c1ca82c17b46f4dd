#pragma once
// Degraded-mode bookkeeping: the runtime tells the core's degraded machine
// what happened (ticks, cloud answers, manifests, the realtime channel, the
// wall leader on the LAN) and keeps its last answer, which says whether the
// screen plays live, polls, follows its wall over the LAN, plays from its
// cache or has run out of valid content. Main loop only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::degraded {

using core_wasm::Json;

class Degraded {
 public:
  // The core's step, {"state", "event"} in; core::degraded_step by default.
  using StepFn = std::function<core_wasm::Result<Json>(const Json& state, Json event)>;
  // `random` draws the seeds of "http" events, uniformly from [0, 1).
  explicit Degraded(std::function<double()> random, StepFn step = {});

  void on_tick(std::int64_t now);
  void on_http(std::int64_t now, bool ok);
  void on_manifest(std::int64_t now, std::optional<std::int64_t> expires_at, bool has_program);
  void on_realtime(std::int64_t now, bool up);
  void on_lan(std::int64_t now, bool leader);
  // One step of the machine with the kept state; a refusal keeps the last answer.
  void step(Json event);

  // The last answer of "degraded.step", none before the first.
  const std::optional<Json>& answer() const { return answer_; }
  // "state"."http" of the kept answer when it is a bool, else false.
  bool http_ok() const;
  // "mode" of the kept answer; "expired" without one.
  std::string mode() const;
  // "marker" of the kept answer; false without one.
  bool marker() const;
  // "state"."lan_leader" of the kept answer when it is a bool.
  std::optional<bool> lan_leader() const;

 private:
  std::function<double()> random_;
  StepFn step_;
  std::optional<Json> answer_;
};

}  // namespace bx_player::degraded
