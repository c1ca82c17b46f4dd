/*
 * Drives the degraded state machine one event at a time. Each on_ method wraps its arguments in an
 * event record and hands it to the typed step, which passes it on with the state from the kept
 * answer. An accepted answer replaces the kept one, so its state feeds the next event. JSON events
 * join the same path once they are read.
 */
#include "bx_player/link/degraded.hpp"

#include "bx_player/base/core.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/reader.hpp"

namespace bx_player::degraded {

namespace {

constexpr std::string_view target = "bx_player::degraded";
namespace ev = core_wasm::degraded::event;

}  // namespace

Degraded::Degraded(std::function<double()> random, StepFn step)
    : random_(std::move(random)),
      step_(step ? std::move(step)
                 : StepFn([](std::optional<DegradedState> state, DegradedEvent event) -> core_wasm::Result<StepAnswer> {
                     return core::degraded_step_record(std::move(state), std::move(event));
                   })) {}

void Degraded::on_tick(std::int64_t now) { step(DegradedEvent{ev::Tick{now}}); }

void Degraded::on_http(std::int64_t now, bool ok) {
  // Without a random source the seed is 0.0.
  step(DegradedEvent{ev::Http{now, ok, random_ ? random_() : 0.0}});
}

void Degraded::on_manifest(std::int64_t now, std::optional<std::int64_t> expires_at, bool has_program) {
  step(DegradedEvent{ev::Manifest{now, expires_at, has_program}});
}

void Degraded::on_realtime(std::int64_t now, bool up) { step(DegradedEvent{ev::Realtime{now, up}}); }

void Degraded::on_lan(std::int64_t now, bool leader) { step(DegradedEvent{ev::Lan{now, leader}}); }

void Degraded::step(DegradedEvent event) {
  std::optional<DegradedState> state;
  // The state is copied, so the kept answer stays whole if the step refuses. The first event runs
  // with no state.
  if (answer_) state = answer_->state;
  auto answer = step_(std::move(state), std::move(event));
  if (!answer) {
    log::error(target, "degraded.step: " + runtime::log_safe(answer.error()));
    return;
  }
  answer_ = std::move(answer).value();
}

void Degraded::step(Json event) {
  try {
    // The read yields a DegradedEvent, which selects the typed overload and not this one again.
    step(core_wasm::reader::take<DegradedEvent>(std::move(event)));
  } catch (const core_wasm::reader::ReadError& e) {
    log::error(target, "degraded.step: degraded.step: invalid input: " + runtime::log_safe(e.text()));
  }
}

std::optional<Json> Degraded::answer() const {
  if (!answer_) return std::nullopt;
  return core_wasm::degraded::write_answer(*answer_);
}

}  // namespace bx_player::degraded
