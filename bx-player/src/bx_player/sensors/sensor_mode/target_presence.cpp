/*
 * Runs the core's presence machine for the sensed targets and writes each answer back through the
 * pointers in `PresenceTarget`. `step_presence` builds the input with the state kept from the last
 * step, calls the core, stores the new state for the next step and derives both flags from the
 * same answer. The machine's memory thus lies with the caller, who must keep the pointed-to fields
 * alive during the call.
 */
#include "bx_player/sensors/sensor_mode/target_presence.hpp"

#include <algorithm>
#include <cmath>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::sensor_mode {

namespace {

bool presence_senses(const local_sensors::SenderTarget& target, std::string_view sense) {
  return std::find(target.senses.begin(), target.senses.end(), sense) != target.senses.end();
}

Json presence_number_or_null(std::optional<double> v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

}  // namespace

bool initial_presence_off(const local_sensors::SenderTarget& target) { return !presence_senses(target, "presence"); }

bool presence_due(std::int64_t wall_ms, std::int64_t face_seen_at) { return wall_ms - face_seen_at > face_silence_ms; }

Json target_presence_input(const local_sensors::SenderTarget& target, const std::optional<Json>& state,
                           std::int64_t at, std::optional<double> face, std::optional<double> detect_ms,
                           const std::string& load) {
  Json settings = target.presence.is_object() && !target.presence.empty() ? target.presence : Json::object();
  // Written after the target's own settings are copied, so "load" and "hands" replace members of
  // the same name there.
  settings["load"] = load;
  settings["hands"] = presence_senses(target, "hands") || presence_senses(target, "signs");
  return Json{{"state", state ? *state : Json(nullptr)},
              {"at", at},
              {"face", presence_number_or_null(face)},
              {"settings", std::move(settings)},
              {"detect_ms", presence_number_or_null(detect_ms)}};
}

bool step_presence(const std::vector<PresenceTarget>& targets, std::int64_t at, std::optional<double> face,
                   std::optional<double> detect_ms, const std::string& load, const PresenceServices& services) {
  bool changed = false;
  for (const auto& t : targets) {
    if (!presence_senses(*t.target, "presence")) continue;
    auto answer = services.core("presence.step",
                                target_presence_input(*t.target, *t.presence_state, at, face, detect_ms, load));
    // Targets stepped before the failure keep their new values, and the failing one keeps its old
    // state and flags.
    if (!answer) {
      if (services.record_error) services.record_error(answer.error());
      return false;  // the rest wait for the next report; no camera restart
    }
    *t.presence_state = core_wasm::member_or_null(*answer, "state");
    const Json* presence = core_wasm::member(*answer, "presence");
    const Json* near = presence ? core_wasm::member(*presence, "near") : nullptr;
    *t.near = near && near->is_boolean() && near->get<bool>();
    const Json* hands = core_wasm::member(*answer, "hands");
    // A target that senses neither hands nor signs gets true whatever the core answers. Starting
    // from false, its first step reports one change and later steps report none.
    const bool off = (hands && hands->is_boolean() && hands->get<bool>()) ||
                     (!presence_senses(*t.target, "hands") && !presence_senses(*t.target, "signs"));
    if (off != *t.presence_off) {
      *t.presence_off = off;
      changed = true;
    }
    // Called after both flags are written, so the facts can be built from the new `near`.
    if (services.engagement_level) services.engagement_level(t.index);
  }
  return changed;
}

}  // namespace bx_player::runtime::sensor_mode
