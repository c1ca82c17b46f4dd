/*
 * Feeds timed events to a step function and keeps its latest answer, from which the getters read.
 * The state in the previous answer goes back in with each new event, so the order of events
 * matters. Until a usable answer arrives the getters give their defaults.
 */
#include "bx_player/degraded.hpp"

#include "bx_player/core.hpp"
#include "bx_player/log.hpp"

namespace bx_player::degraded {

namespace {

constexpr std::string_view target = "bx_player::degraded";

// The pointer leads into the stored answer and is good only until the next step replaces it.
const Json* state_member(const std::optional<Json>& answer, const char* name) {
  if (!answer || !answer->is_object()) return nullptr;
  auto state = answer->find("state");
  if (state == answer->end() || !state->is_object()) return nullptr;
  auto it = state->find(name);
  return it == state->end() ? nullptr : &*it;
}

}  // namespace

// An empty step function selects the core's own.
Degraded::Degraded(std::function<double()> random, StepFn step)
    : random_(std::move(random)), step_(step ? std::move(step) : StepFn(core::degraded_step)) {}

void Degraded::on_tick(std::int64_t now) { step(Json{{"type", "tick"}, {"now", now}}); }

void Degraded::on_http(std::int64_t now, bool ok) {
  // The seed is drawn anew for each http event, and is 0.0 when no random source was given.
  step(Json{{"type", "http"}, {"now", now}, {"ok", ok}, {"seed", random_ ? random_() : 0.0}});
}

void Degraded::on_manifest(std::int64_t now, std::optional<std::int64_t> expires_at, bool has_program) {
  step(Json{{"type", "manifest"},
            {"now", now},
            {"expires_at", expires_at ? Json(*expires_at) : Json(nullptr)},
            {"has_program", has_program}});
}

void Degraded::on_realtime(std::int64_t now, bool up) { step(Json{{"type", "realtime"}, {"now", now}, {"up", up}}); }

void Degraded::on_lan(std::int64_t now, bool leader) {
  step(Json{{"type", "lan"}, {"now", now}, {"leader", leader}});
}

void Degraded::step(Json event) {
  // Stays null on the first event, since there is no answer to continue from.
  Json state = nullptr;
  if (answer_ && answer_->is_object()) {
    auto it = answer_->find("state");
    if (it != answer_->end()) state = *it;
  }
  auto answer = step_(state, std::move(event));
  // A failed step leaves the old answer in place: that event is lost, and the next one starts from
  // the last good state.
  if (!answer) {
    log::error(target, "degraded.step: " + answer.error());
    return;
  }
  answer_ = std::move(answer).value();
}

bool Degraded::http_ok() const {
  const Json* http = state_member(answer_, "http");
  return http && http->is_boolean() && http->get<bool>();
}

std::string Degraded::mode() const {
  if (answer_ && answer_->is_object()) {
    auto it = answer_->find("mode");
    if (it != answer_->end() && it->is_string()) return it->get<std::string>();
  }
  return "expired";
}

bool Degraded::marker() const {
  if (answer_ && answer_->is_object()) {
    auto it = answer_->find("marker");
    if (it != answer_->end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

// None means the state does not say, which callers can tell apart from a known false.
std::optional<bool> Degraded::lan_leader() const {
  const Json* v = state_member(answer_, "lan_leader");
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

}  // namespace bx_player::degraded
