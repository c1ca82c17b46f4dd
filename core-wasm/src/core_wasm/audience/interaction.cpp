/*
 * Works as a state machine whose memory the caller passes in and gets back, so nothing is kept
 * here between calls. A step first settles blocking and resets, then notes the event's times and
 * source in a copy of the memory, and only then lets the current state decide on a transition. The
 * hint and the remaining time are worked out from the memory after that transition. The refusal
 * check stands apart and reads raw JSON.
 */
#include "core_wasm/audience/interaction.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/lookup.hpp"


namespace core_wasm::interaction {
namespace {

// Null means the input is no action; a pointer to an empty optional means an action that named no
// source. The pointer reaches into the input and lives no longer than it.
const std::optional<std::string>* acted_source(const Input& in) {
  if (const auto* a = std::get_if<input::Acted>(&in)) return &a->source;
  return nullptr;
}

// No transition is reported, yet the memory handed in may already carry new times or a new source,
// so the caller must still store it.
Step unchanged(const Memory& m) { return Step{m, std::nullopt, Effect::none, false}; }

// Time without input since the interactive state began or the last input.
double idle_for(const Memory& m, double now) { return now - std::max(m.since, m.last_input_at); }

Json effect_value(Effect e) {
  switch (e) {
    case Effect::enter: return "enter";
    case Effect::exit: return "exit";
    default: return nullptr;
  }
}

// JSON has no infinity, which a huge idle timeout can produce.
Json number_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

}  // namespace

Step enter(const Memory& from, State to, double now, std::optional<std::string> source, Effect effect) {
  Memory m = from;
  m.state = to;
  m.since = now;
  m.source = std::move(source);
  return Step{std::move(m), to, effect, effect == Effect::exit};
}

Step advance(const Memory& m, const Input& in, const Settings& s, double now, bool blocked) {
  // While blocked, and on the step that lifts the block, the event is not applied.
  if (blocked) {
    // The exit was reported on the step that entered the block, so it is not repeated.
    if (m.state == State::blocked) return unchanged(m);
    return enter(m, State::blocked, now, m.source, m.state == State::interactive ? Effect::exit : Effect::none);
  }
  if (m.state == State::blocked) return enter(m, State::passive, now, m.source, Effect::none);
  if (std::holds_alternative<input::Reset>(in))
    return enter(m, State::passive, now, m.source, m.state == State::interactive ? Effect::exit : Effect::none);

  Memory w = m;
  const auto* source = acted_source(in);
  if (const auto* seen = std::get_if<input::Seen>(&in)) {
    if (seen->present) {
      w.last_seen_at = now;
      // Set only when empty, so repeated sightings don't restart the engagement delay.
      if (!w.seen_since) w.seen_since = now;
    } else {
      w.seen_since.reset();
    }
  } else if (std::holds_alternative<input::Pointing>(in)) {
    w.last_seen_at = now;
    // Pointing prolongs an interaction but can't begin one.
    if (w.state == State::interactive) w.last_input_at = now;
  } else if (source != nullptr) {
    w.last_input_at = now;
    w.last_seen_at = now;
    if (!w.seen_since) w.seen_since = now;
    if (*source) w.source = *source;
  }

  switch (w.state) {
    case State::passive:
      // An action without a name clears the source left from earlier here, whereas from engaged it
      // keeps the remembered one.
      if (source != nullptr) return enter(w, State::interactive, now, *source, Effect::enter);
      // With a delay of 2 s and a sighting begun at 1000, this engages at 3000. The sighting's
      // start outlives state changes, so a visitor still in view after an idle timeout can engage
      // again on the next step.
      if (s.presence && w.seen_since && now - *w.seen_since >= s.engage_after_s * 1000)
        return enter(w, State::engaged, now, "hand", Effect::none);
      return unchanged(w);
    case State::engaged:
      if (source != nullptr) return enter(w, State::interactive, now, *source ? *source : w.source, Effect::enter);
      // Last seen at 10000 and reported absent at 10400, the visitor lapses on the first step at
      // 11500 or later.
      if (!w.seen_since && now - w.last_seen_at >= engaged_lapse_ms)
        return enter(w, State::passive, now, std::nullopt, Effect::none);
      return unchanged(w);
    case State::interactive:
      if (source != nullptr) return unchanged(w);
      if (idle_for(w, now) >= s.idle_timeout_s * 1000)
        return enter(w, State::passive, now, std::nullopt, Effect::exit);
      return unchanged(w);
    case State::blocked: break;
  }
  return unchanged(w);
}

std::optional<Hint> hint_texts(const Memory& m, const Settings& s) {
  if (m.state == State::interactive && m.source && *m.source == "hand") {
    if (s.hints && s.hints->coach) return Hint{"coach", *s.hints->coach};
    return Hint{"coach", std::string(s.click == "dwell" ? dwell_text : pinch_text)};
  }
  if (m.state == State::engaged) {
    if (s.hints && s.hints->attract) return Hint{"attract", *s.hints->attract};
    return Hint{"attract", std::string(s.hand ? hand_text : touch_text)};
  }
  return std::nullopt;
}

Json step(const StepInput& in) {
  // Starting already blocked makes a first step under a block report no change.
  const Memory fresh{in.blocked ? State::blocked : State::passive, in.now, 0, 0, std::nullopt, std::nullopt};
  const Step r = advance(in.memory ? *in.memory : fresh, in.input, in.settings, in.now, in.blocked);
  const auto hint = hint_texts(r.memory, in.settings);
  Json ends_in = nullptr;
  if (r.memory.state == State::interactive)
    ends_in = number_or_null(std::max(0.0, in.settings.idle_timeout_s * 1000 - idle_for(r.memory, in.now)));
  return Json{{"changed", r.changed ? Json(std::string(reader::enum_name(*r.changed))) : Json(nullptr)},
              {"effect", effect_value(r.effect)},
              {"ends_in", ends_in},
              {"hint", hint ? Json{{"kind", hint->kind}, {"text", hint->text}} : Json(nullptr)},
              {"memory", reader::write(r.memory)},
              {"rejoin", r.rejoin}};
}

Result<Json> refusal(const Json& input) {
  // A "settings" key is read whatever its value (null is refused); none means defaults.
  const Json* given = member(input, "settings");
  auto settings = reader::read_result([&] { return reader::read<Settings>(given ? *given : Json::object()); });
  if (!settings) return Error{"interaction.refusal: invalid settings: " + settings.error()};
  const Json* screen = member(input, "screen");
  // A flag that is absent or not a boolean counts as false.
  auto flag = [&](const char* key) {
    const Json* v = member(screen, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  const Settings& s = *settings;
  if (!s.enabled) return Json{{"refusal", "off"}};
  if (flag("spanning") && !flag("remote_input")) return Json{{"refusal", "wall_panel"}};
  if (!s.touch && !s.hand && !s.presence) return Json{{"refusal", "no_sources"}};
  return Json{{"refusal", nullptr}};
}

Result<Json> refusal_op(std::string_view, Json&& input) { return refusal(input); }

}  // namespace core_wasm::interaction
