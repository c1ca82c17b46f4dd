/*
 * Feeds screen input to the core's interaction machine and turns its answers into effects for the
 * caller. Events, activity, ticks and a configuration reset all go through step, which sends the
 * stored memory along with the input and keeps the memory that comes back. When an answer moves
 * the state into or out of "interactive", on_presence queues an enter or exit message, and
 * look_sent remembers which one the page was told last. A refusal stops events and activity before
 * they reach the machine.
 */
#include "bx_player/audience/glue.hpp"

#include <cmath>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::interaction {

namespace {

// JSON has no NaN or infinity, so such a number travels as null.
Json finite_or_null_glue(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Both members are set last, so they replace any "v" or "type" already in the payload.
Json envelope_glue(std::string_view type, Json payload) {
  payload["v"] = 1;
  payload["type"] = std::string(type);
  return payload;
}

}  // namespace

CoreCall default_core_call() {
  return [](std::string_view op, Json input) { return core_wasm::call_op(op, std::move(input)); };
}

Json settings_json(const InputConfig& c) {
  return Json{{"presence", c.presence},
              {"hand", c.hand},
              {"engage_after_s", finite_or_null_glue(c.engage_after_s)},
              {"idle_timeout_s", finite_or_null_glue(c.idle_timeout_s)},
              {"click", c.click},
              {"hints", c.hints}};
}

void step(Interaction& it, Json input, double now, const RendererFlags& flags, Effects& out) {
  Json in = Json::object();
  in["memory"] = it.memory ? *it.memory : Json(nullptr);
  in["input"] = std::move(input);
  in["now"] = finite_or_null_glue(now);
  in["settings"] = settings_json(it.config);
  in["blocked"] = it.refusal.has_value();
  auto answer = it.core("interaction.step", std::move(in));
  // A failed step leaves memory and state as they were, so the next input continues from the last
  // good step.
  if (!answer) {
    log::warn(log_target, "interaction.step: " + runtime::log_safe(answer.error()));
    return;
  }
  const Json& a = *answer;
  // Stored before the early return below, because the machine's memory can move on while its state
  // stays the same.
  it.memory = core_wasm::member_or_null(a, "memory");
  const std::string* changed = core_wasm::text_member(a, "changed");
  if (!changed) return;
  const bool was = it.state == "interactive";
  it.state = *changed;
  out.emplace_back(effect::StateChanged{*changed});
  const bool is = it.state == "interactive";
  // Every named state is reported, but the page hears only of crossings of "interactive". On
  // leaving, the order is StateChanged, the exit message, then Ended.
  if (was != is) {
    on_presence(it, is, flags, out);
    if (was) out.emplace_back(effect::Ended{});
  }
}

void on_presence(Interaction& it, bool enter, const RendererFlags& flags, Effects& out) {
  // Returns without touching look_sent, so a later call can still deliver the message once the
  // page is ready.
  if (!flags.renderer_ready || flags.renderer_failed || !flags.offers_input) return;
  if (enter == it.look_sent) return;
  it.look_sent = enter;
  out.emplace_back(effect::Message{envelope_glue(
      "interact", Json{{"look", it.config.look}, {"mode", enter ? "enter" : "exit"}, {"source", it.last_source}})});
}

// Clearing look_sent first makes on_presence repeat the enter message during a running
// interaction; otherwise it would count as already sent.
void presence_from_renderer(Interaction& it, const RendererFlags& flags, Effects& out) {
  it.look_sent = false;
  if (it.state == "interactive") on_presence(it, true, flags, out);
}

void on_event(Interaction& it, const Json& event, std::string_view source, double now, const RendererFlags& flags,
              Effects& out) {
  // A refused input stays refused.
  if (it.refusal) return;
  // The last source of a swipe or a pointer.
  const std::string* k = core_wasm::text_member(event, "kind");
  const std::string kind = k ? *k : std::string();
  // Set before any step, because an enter message queued by that step carries this source.
  if (kind == "swipe" || kind == "pointer") it.last_source = std::string(source);
  // The event as the interaction machine sees it: acted, seen or pointing.
  const std::string* ph = core_wasm::text_member(event, "phase");
  if (kind == "swipe") {
    step(it, Json{{"kind", "acted"}, {"source", source}}, now, flags, out);
  } else if (kind == "presence") {
    const std::string* s = core_wasm::text_member(event, "state");
    // A missing "state" counts as nobody present, just like "none".
    step(it, Json{{"kind", "seen"}, {"present", s && *s != "none"}}, now, flags, out);
  } else if (kind == "pointer" && ph && *ph == "down") {
    step(it, Json{{"kind", "acted"}, {"source", source}}, now, flags, out);
  } else if (kind == "pointer" && source == "hand") {
    step(it, Json{{"kind", "pointing"}}, now, flags, out);
  }
  // A hand moving outside an interaction counts as activity.
  if (kind == "pointer" && source == "hand" && ph && *ph == "move" && it.state != "interactive")
    on_activity(it, "hand", now, flags, out);
  on_presence(it, it.state == "interactive", flags, out);
  // A page that answers gets the event once it knows someone looks.
  if (flags.renderer_ready && !flags.renderer_failed) {
    if (!it.look_sent && it.state == "interactive") on_presence(it, true, flags, out);
    // Comes after on_presence, so an enter message queued by this event stands ahead of the event
    // in the list.
    if (it.look_sent)
      out.emplace_back(effect::Message{envelope_glue("input", Json{{"at", finite_or_null_glue(now)}, {"event", event}})});
  }
}

void on_activity(Interaction& it, std::string_view source, double now, const RendererFlags& flags, Effects& out) {
  if (it.refusal) return;
  step(it, Json{{"kind", "acted"}, {"source", source}}, now, flags, out);
}

void tick(Interaction& it, double now, const RendererFlags& flags, Effects& out) {
  // Under a refusal with no memory there is nothing to advance. With memory the ticks go on,
  // marked as blocked.
  if (!it.memory && it.refusal) return;
  step(it, Json{{"kind", "tick"}}, now, flags, out);
}

void configure(Interaction& it, const Json& value, bool wall_panel, double now, const RendererFlags& flags,
               Effects& out) {
  it.config = read_input_config(value);
  if (wall_panel || !it.config.enabled) {
    // "off" wins over "wall_panel": a disabled input on a wall panel is refused as "off".
    it.refusal = it.config.enabled ? "wall_panel" : "off";
  } else if (!it.config.touch && !it.config.hand && !it.config.presence) {
    it.refusal = "no_sources";
  } else {
    it.refusal.reset();
    // An accepted configuration takes no step; a running interaction meets the new settings at its
    // next input.
    return;
  }
  // Runs after the refusal is set, so the reset reaches the machine with "blocked" true.
  if (it.state == "interactive") step(it, Json{{"kind", "reset"}}, now, flags, out);
}

}  // namespace bx_player::interaction
