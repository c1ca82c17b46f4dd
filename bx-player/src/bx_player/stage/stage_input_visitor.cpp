// The visitor's side of the stage: audience presence through the core's
// presence machine, the hand pointer through the core's hand tracker, stage
// touch, the stage's interaction settings, the interaction machine's tick and
// the routing of its effects to the renderer page or the zones.

#include <algorithm>
#include <cmath>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/settings/settings.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

// May be null, so both callers here test the pointer before they read its zones.
zone_deck::ZoneDeck* zone_deck_vis(Runtime& rt) { return rt.parts.show->zone_deck(rt); }

// Null while no manifest is held, so callers treat "no manifest" and "no stage in it" alike.
const Json* stage_of_vis(Runtime& rt) {
  return rt.stage.manifest ? core_wasm::object_member(*rt.stage.manifest, "stage") : nullptr;
}

// JSON has no NaN or infinity; a stray value from the camera or the settings reaches the core as
// null.
Json finite_or_null_vis(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Rounded half away from zero to that many decimals (the scale is 10^decimals); null when not finite.
Json rounded_vis(double v, double scale) {
  if (!std::isfinite(v)) return nullptr;
  const double r = std::round(v * scale) / scale;
  // Checked again because a finite v can overflow when scaled: 1e305 at scale 1e6 becomes infinite
  // and gives null. An ordinary case is 0.12345678 at 1e6, which gives 0.123457.
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

Json landmark_list_vis(const HandResult& hand) {
  Json list = Json::array();
  for (const auto& p : hand.landmarks)
    list.push_back(Json::array({rounded_vis(p[0], 1e6), rounded_vis(p[1], 1e6), rounded_vis(p[2], 1e6)}));
  return list;
}

// The interaction machine takes its time as a double; a whole number stays exact in one up to
// 2^53.
double service_now_vis(Runtime& rt) { return static_cast<double>(rt.server_now()); }

}  // namespace

// Width and height fall back separately: a stage with width 1280 and no usable height gives 1280
// by 1080. Zero, negative, non-finite and non-number values count as not usable, so callers can
// scale by the result without checking it.
std::pair<double, double> stage_canvas(const Json* manifest) {
  double w = 1920, h = 1080;
  const Json* stage = manifest ? core_wasm::object_member(*manifest, "stage") : nullptr;
  if (stage) {
    if (const Json* v = core_wasm::member(*stage, "width"); v && v->is_number() && v->get<double>() > 0 &&
                                                            std::isfinite(v->get<double>()))
      w = v->get<double>();
    if (const Json* v = core_wasm::member(*stage, "height"); v && v->is_number() && v->get<double>() > 0 &&
                                                             std::isfinite(v->get<double>()))
      h = v->get<double>();
  }
  return {w, h};
}

// Built anew at each call, so a loop over several events sees a renderer that became ready or
// failed while earlier effects were being routed.
interaction::RendererFlags StageInput::renderer_flags(Runtime& rt) {
  const RendererFacts renderer = rt.parts.playback->renderer_facts(rt);
  return interaction::RendererFlags{rt.renderer_ready, renderer.failed, renderer.offers_input};
}

// ---------------------------------------------------------------- presence

void StageInput::apply_stage_presence(Runtime& rt) {
  // The stage's presence settings, where the camera may run, the screen is no
  // wall cell, and no remote sensor offers presence instead.
  const bool allowed = camera_allowed(*rt.host);
  // Stays empty unless each condition below holds, so losing the camera permission or gaining a
  // remote sensor switches presence off just as removing the setting does.
  std::optional<Json> next;
  if (const Json* stage = stage_of_vis(rt))
    if (const Json* p = core_wasm::member(*stage, "presence"); p && p->is_object() && allowed && !rt.config.cell &&
                                                               !rt.parts.remote_input->offers(rt, "presence"))
      next = *p;
  // Read before the move below, which replaces the value it is compared with. A change from one
  // settings object to another is no switch: the presence state held so far carries on under the
  // new settings.
  const bool was = state.presence_settings.has_value();
  state.presence_settings = std::move(next);
  apply_interaction_config(rt);
  // Presence switched on or off: clear what it held, and tell the service soon.
  if (was != state.presence_settings.has_value()) {
    if (!state.presence_settings) clear_presence(rt);
    rt.arm_early_heartbeat();
  }
  // The camera follows what presence needs.
  refresh_booth_camera(rt);
  start_camera_threads(rt);
}

// Runs with a face value after a detection, or with neither value from interaction_tick. The core
// keeps no state between steps as seen from here: the held state goes in, and the state in the
// answer replaces it. If the call fails, the former state, presence and detection period stay as
// they were.
void StageInput::presence_step(Runtime& rt, std::optional<double> face, std::optional<double> detect_ms) {
  // The stage's settings, with this screen's camera load and whether hands are wanted.
  if (!state.presence_settings) return;
  // A copy, so that the camera load and the hands flag of this moment do not end up in the stage's
  // own settings.
  Json settings = *state.presence_settings;
  auto handle = rt.host->settings();
  settings["load"] = handle ? handle->effective().camera_load : std::string("normal");
  settings["hands"] = hands_wanted(rt);
  // One step of the core's presence machine, from its state as held.
  const std::int64_t now = rt.server_now();
  // Set before the core is called, so a failed step counts too and interaction_tick waits its full
  // interval before it tries again.
  state.presence_at = now;
  Json input{{"state", state.presence_state ? *state.presence_state : Json(nullptr)},
             {"at", now},
             {"face", face && std::isfinite(*face) ? Json(*face) : Json(nullptr)},
             {"settings", std::move(settings)},
             {"detect_ms", detect_ms && std::isfinite(*detect_ms) ? Json(*detect_ms) : Json(nullptr)}};
  auto answer = hooks.core("presence.step", std::move(input));
  if (!answer) {
    rt.record_error("presence", answer.error());
    return;
  }
  const Json& a = *answer;
  // The core's next detection period, within 100 ms to 5 s.
  if (const Json* next = core_wasm::member(a, "next_ms"); next && state.camera_shared) {
    // Stays empty for a negative, fractional or non-number answer, and the running period is then
    // kept. Otherwise 40 becomes 100, 700 stays 700 and 9000 becomes 5000.
    std::optional<std::uint64_t> ms;
    // The unsigned test comes first because is_number_integer is true for unsigned values as well,
    // and one above the signed range would turn negative when read as int64.
    if (next->is_number_unsigned()) ms = next->get<std::uint64_t>();
    else if (next->is_number_integer() && next->get<std::int64_t>() >= 0) ms = std::uint64_t(next->get<std::int64_t>());
    if (ms) state.camera_shared->detect_period_ms.store(std::clamp<std::uint64_t>(*ms, 100, 5000));
  }
  // Stored whether or not the answer says "changed", since the machine's own state can move on
  // while the visible presence stays the same.
  state.presence_state = core_wasm::member_or_null(a, "state");
  rt.stage.presence = core_wasm::member_or_null(a, "presence");
  // The hand threads follow whether presence wants hands.
  const Json* h = core_wasm::member(a, "hands");
  // A missing or non-boolean "hands" counts as no.
  const bool hands = h && h->is_boolean() && h->get<bool>();
  if (hands != state.presence_hands) {
    // Stored before the threads are adjusted; hand_pointer reads the same flag to decide whether
    // an ungated report may pass.
    state.presence_hands = hands;
    start_camera_threads(rt);
  }
  // A presence change reaches the page's variables and the selection.
  if (const Json* c = core_wasm::member(a, "changed"); c && c->is_boolean() && c->get<bool>()) {
    // rt.stage.presence was replaced above, before the page and the selection are told, so that
    // neither works from the former presence.
    rt.parts.playback->send_vars(rt);
    rt.parts.show->select(rt, true);
    rt.arm_early_heartbeat();
  }
}

// ---------------------------------------------------------------- hand pointer

Json StageInput::hand_step_input(Runtime& rt, const HandReport& report) {
  // Picks one of two input shapes. With max_hands in the core's tuning a hand is an object with
  // handedness, landmarks and score. Without it a hand is a bare landmark list, one hand at most
  // is sent and "tuning" is an empty object.
  const bool knows = tuning_has_max_hands();
  // A second hand needs both a core that knows max_hands and a renderer that takes several
  // pointers.
  const std::size_t max_hands = knows && rt.parts.playback->renderer_facts(rt).multi_pointer ? 2 : 1;
  Json hands = Json::array();
  // Hands beyond the limit are dropped in the order of the report; their scores are not compared.
  for (std::size_t i = 0; i < report.hands.size() && i < max_hands; ++i) {
    const HandResult& hand = report.hands[i];
    if (knows)
      hands.push_back(Json{{"handedness", hand.handedness},
                           {"landmarks", landmark_list_vis(hand)},
                           {"score", rounded_vis(hand.score, 1e4)}});
    else
      hands.push_back(landmark_list_vis(hand));
  }
  const auto [w, h] = stage_canvas(rt.stage.manifest.get());
  const interaction::InputConfig& c = state.interaction.config;
  Json settings{{"pointing", c.pointing},
                {"click", c.click},
                {"swipe", c.swipe},
                {"gain", finite_or_null_vis(c.gain)},
                {"mirror", c.mirror},
                {"box",
                 {{"top", finite_or_null_vis(c.top)},
                  {"right", finite_or_null_vis(c.right)},
                  {"bottom", finite_or_null_vis(c.bottom)},
                  {"left", finite_or_null_vis(c.left)}}}};
  // Left out altogether, not sent as null, when the report has no usable aspect or the core's
  // tuning lacks max_hands.
  if (knows && std::isfinite(report.aspect) && report.aspect > 0) settings["aspect"] = report.aspect;
  // A null state starts the hand machine from nothing; that is the case until a first step has
  // succeeded.
  return Json{{"canvas", {{"height", h}, {"width", w}}},
              {"hands", std::move(hands)},
              {"now", finite_or_null_vis(report.now_ms)},
              {"settings", std::move(settings)},
              {"state", state.hand_state ? *state.hand_state : Json(nullptr)},
              {"tuning", knows ? Json{{"max_hands", max_hands}} : Json::object()}};
}

// Carries one camera report through the core's hand machine and passes the pointer events it
// yields to the interaction machine, whose effects route_interaction then delivers.
void StageInput::hand_pointer(Runtime& rt, const HandReport& report) {
  // Hands only while they are wanted, and (under presence) while presence wants them or the report passed the gate.
  if (!hands_wanted(rt)) return;
  if (state.presence_settings && !state.presence_hands && !report.gated) return;
  // One step of the core's hand machine.
  auto answer = hooks.core("hand.step", hand_step_input(rt, report));
  if (!answer) {
    rt.record_error("hand", answer.error());
    return;
  }
  // Replaced before the events are looked at, so an answer without events still moves the tracker
  // on.
  state.hand_state = core_wasm::member_or_null(*answer, "state");
  // Each of its events goes through the interaction machine.
  const Json* events = core_wasm::member(*answer, "events");
  if (!events || !events->is_array()) return;
  for (const auto& event : *events) {
    // A fresh list for each event, routed before the next event is handled: messages leave in
    // event order, and no effect is delivered twice.
    interaction::Effects effects;
    interaction::on_event(state.interaction, event, "hand", service_now_vis(rt), renderer_flags(rt), effects);
    route_interaction(rt, std::move(effects));
  }
}

// ---------------------------------------------------------------- touch and interaction settings

void StageInput::apply_interaction_config(Runtime& rt) {
  // The stage's interaction settings and its wall.
  const Json* stage = stage_of_vis(rt);
  Json value = stage ? core_wasm::member_or_null(*stage, "interaction") : Json(nullptr);
  const Json wall = stage ? core_wasm::member_or_null(*stage, "wall") : Json(nullptr);
  // A stage without input takes the first zone whose stage asks for it.
  const zone_deck::ZoneDeck* deck = zone_deck_vis(rt);
  // The stage's own settings win whenever they enable input; the zones are asked only if they do
  // not. If no zone enables input either, the stage's value is what gets configured.
  if (deck && !deck->current.zones.empty() && rt.stage.manifest && !interaction::read_input_config(value).enabled) {
    for (const auto& zone : deck->current.zones) {
      const Json* entry = zone_deck::zones_of_stage(*rt.stage.manifest, zone.zone_id);
      const Json* zstage = entry ? core_wasm::object_member(*entry, "stage") : nullptr;
      const Json zi = zstage ? core_wasm::member_or_null(*zstage, "interaction") : Json(nullptr);
      if (interaction::read_input_config(zi).enabled) {
        // Later zones that enable input too are ignored, so the order of the deck's zones decides.
        value = zi;
        break;
      }
    }
  }
  // A wall cell's panel takes the hands, unless a remote sensor offers them.
  bool wall_panel = false;
  // Only a boolean true in "spanning" makes the wall a spanning one; a missing member or another
  // type leaves the panel possible.
  if (rt.config.cell && wall.is_object()) {
    const Json* spanning = core_wasm::member(wall, "spanning");
    if (!(spanning && spanning->is_boolean() && spanning->get<bool>()))
      wall_panel = !rt.parts.remote_input->offers(rt, "hands");
  }
  // Changing the settings can itself produce effects, so they are routed here as after an event.
  interaction::Effects effects;
  interaction::configure(state.interaction, value, wall_panel, service_now_vis(rt), renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
}

void StageInput::stage_touch(Runtime& rt, const Json& message) {
  // Messages that are no pointer message are dropped without an error.
  const auto p = booth_host::pointer_kind(message);
  if (!p) return;
  const auto [w, h] = stage_canvas(rt.stage.manifest.get());
  // The position is taken as fractions of the stage and turned into canvas units, the scale hand
  // events use too: 0.25 and 0.5 on a 1920 by 1080 canvas become 480 and 540.
  const Json event{{"kind", "pointer"},
                   {"phase", p->kind},
                   {"source", "touch"},
                   {"x", finite_or_null_vis(p->x * w)},
                   {"y", finite_or_null_vis(p->y * h)}};
  interaction::Effects effects;
  interaction::on_event(state.interaction, event, "touch", service_now_vis(rt), renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
}

void StageInput::interaction_tick(Runtime& rt) {
  interaction::Effects effects;
  interaction::tick(state.interaction, service_now_vis(rt), renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
  // A faceless presence step, so the machine notices an audience that left without a report.
  if (state.camera_status && state.camera_status->is_object()) {
    const std::string* s = core_wasm::text_member(*state.camera_status, "status");
    // Fires once 1501 ms have passed since the last presence step of either sort. The step sets
    // presence_at itself, so these faceless steps keep at least that distance from each other. It
    // needs a camera whose status is "on": without one, the lack of reports says nothing about the
    // audience.
    if (s && *s == "on" && rt.server_now() - state.presence_at >= 1501) presence_step(rt, std::nullopt, std::nullopt);
  }
}

// Activity that has a source but no position, so it goes to on_activity instead of being made into
// a pointer event.
void StageInput::visitor_activity(Runtime& rt, std::string_view source) {
  interaction::Effects effects;
  interaction::on_activity(state.interaction, source, service_now_vis(rt), renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
}

// The flags are read inside, so rt.renderer_ready has to be set before this is called for the
// machine to see the change.
void StageInput::renderer_became_ready(Runtime& rt) {
  interaction::Effects effects;
  interaction::presence_from_renderer(state.interaction, renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
}

// ---------------------------------------------------------------- routing

void StageInput::visitor_event(Runtime& rt, const Json& event, std::string_view source, std::int64_t at) {
  // The time comes from the caller, unlike in the touch and hand paths, which take the server time
  // at the moment of handling.
  interaction::Effects effects;
  interaction::on_event(state.interaction, event, source, static_cast<double>(at), renderer_flags(rt), effects);
  route_interaction(rt, std::move(effects));
}

// Delivers effects in list order. Without zones, messages go to the renderer page. With zones,
// input is split among the zones under the pointer, "interact" messages are kept or passed to
// zones, and other messages still go to the page.
void StageInput::route_interaction(Runtime& rt, interaction::Effects effects) {
  zone_deck::ZoneDeck* deck = zone_deck_vis(rt);
  // Settled once for the whole list; the deck is read further down only where this is true, which
  // also covers a null deck.
  const bool zones_shown = deck && !deck->current.zones.empty();
  auto to_renderer = [&](const Json& m) { rt.host->emit_render(zone_deck::with_programme_aliases(m)); };
  auto to_zone = [&](const std::string& zone, const Json& m) {
    rt.host->zones_message(zone, zone_deck::with_programme_aliases(m));
  };
  for (auto& e : effects) {
    if (auto* msg = std::get_if<interaction::effect::Message>(&e)) {
      const Json& m = msg->message;
      if (!m.is_object() || !zones_shown) {
        to_renderer(m);
        continue;
      }
      const std::string* t = core_wasm::text_member(m, "type");
      // The short key "t" is a fallback for messages with no "type" at all. A "type" that is not
      // text leaves the type empty, and such a message goes to the page.
      if (!t && !m.contains("type")) t = core_wasm::text_member(m, "t");
      const std::string type = t ? *t : std::string();
      if (type == "input") {
        const auto sizes = deck->stage_size(rt);
        const Json event = core_wasm::member_or_null(m, "event");
        // state.pointer_zones is carried from one event to the next, so this relies on seeing the
        // pointer events in order.
        for (auto& [zone, zone_event] : zone_deck::pointer_event_json(state.pointer_zones, sizes, event)) {
          // A zone gets the held enter message once, just ahead of its first input. While no enter
          // message is held the zone is not marked, so it can still get one later.
          if (!state.entered_zones.contains(zone) && state.enter_message) {
            state.entered_zones.insert(zone);
            to_zone(zone, *state.enter_message);
          }
          to_zone(zone, Json{{"at", core_wasm::member_or_null(m, "at")}, {"event", std::move(zone_event)},
                             {"type", "input"}, {"v", 1}});
        }
      } else if (type == "interact") {
        const std::string* mode = core_wasm::text_member(m, "mode");
        if (mode && *mode == "enter") {
          // Held back, not sent: no zone learns of it until a pointer event falls to that zone.
          state.enter_message = m;
        } else {
          // Any other mode, a missing one included, ends the interaction. The message goes to the
          // zones that were told to enter and to no others.
          state.enter_message.reset();
          state.pointer_zones.clear();
          const auto entered = std::move(state.entered_zones);
          // A moved-from set has no promised content, so it is emptied explicitly before the next
          // enter starts filling it.
          state.entered_zones.clear();
          for (const auto& zone : entered) to_zone(zone, m);
        }
      } else {
        to_renderer(m);
      }
    } else if (auto* changed = std::get_if<interaction::effect::StateChanged>(&e)) {
      log::info(log_target, "interaction: " + changed->state);
      // "interactive" is the one state that passes true here; any other state name passes false.
      rt.parts.sensors->tell_streams(rt, std::nullopt, changed->state == "interactive");
      rt.arm_early_heartbeat();
    } else {
      if (zones_shown) {
        // Taken once, so the timings of all zones refer to the same moment. Zones for which
        // shots_timing gives nothing are skipped.
        const std::int64_t now = rt.server_now();
        for (const auto& [id, zs] : deck->zone_states)
          if (auto timing = zone_deck::shots_timing(id, zs, now, rt.clock.offset_ms())) to_zone(timing->first, timing->second);
      } else {
        rt.parts.playback->send_position(rt);
      }
    }
  }
}

// Zones that stay are still marked as entered and get no second enter message; zones that went are
// forgotten without a message. With a and b entered and a new arrangement of b and c, b stays
// marked and c gets the enter message before its first input.
void StageInput::zones_changed(Runtime&, const zones::Arrangement& arrangement) {
  state.pointer_zones.clear();
  std::set<std::string> kept;
  for (const auto& z : arrangement.zones)
    if (state.entered_zones.contains(z.zone_id)) kept.insert(z.zone_id);
  state.entered_zones = std::move(kept);
}

}  // namespace bx_player::runtime
