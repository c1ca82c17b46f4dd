// The booth part of a show selection: settled through the core; a booth in
// progress goes on only with the same photobooth, zone and remote camera.

#include "bx_player/booth/host/host.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

Json settings_sensor_id(const Json& camera) { return core_wasm::member_or_null(camera, "sensor_id"); }

bool settings_is_photobooth(const Json& settings) {
  const std::string* mode = core_wasm::text_member(settings, "mode");
  return mode && *mode == "photobooth";
}

}  // namespace

BoothActions apply_settings(BoothHost& host, const runtime::BoothPlacement& selection, bool content_changed,
                            std::int64_t now) {
  BoothActions out;
  Json answer = core_op("booth.settings", Json{{"booth", selection.config},
                                               {"facet_mode", core_wasm::optional_json(selection.facet_mode)}});
  Json settings = answer.is_object() ? core_wasm::member_or_null(answer, "booth") : Json(nullptr);
  Json camera = answer.is_object() ? core_wasm::member_or_null(answer, "camera") : Json(nullptr);

  // The old engagement id and sensor are read here because the assignments further down overwrite
  // the settings and camera they come from.
  const std::optional<std::string> old_engagement = engagement_id(host);
  const Json old_sensor = settings_sensor_id(host.camera);
  const Json new_sensor = settings_sensor_id(camera);

  // Two cameras without a sensor id both read as null and count as the same, so a booth with no
  // remote camera can go on. An answer without a settings object ends a booth in progress.
  const bool continues =
      settings.is_object() && settings_is_photobooth(settings) && selection.zone == host.zone && new_sensor == old_sensor;
  if (!continues && phase(host) != "idle") {
    // The cancel runs while the host still holds the old settings, zone and camera, so its actions
    // concern the booth that is ending.
    step(host, Json{{"type", "cancel"}}, now, out);
    if (phase(host) != "idle") {
      // If the cancel leaves the machine busy, a fresh one replaces it. The old state is copied
      // first, because flash_and_effects needs both sides of the change.
      Json before = host.machine;
      host.machine = initial_machine(now);
      const Json after = host.machine;
      flash_and_effects(host, before, after, now, out);
    }
  }
  // Link and live state belong to one sensor and must not carry over to another.
  if (new_sensor != old_sensor) {
    host.remote_lan = false;
    host.remote_live = false;
  }

  host.zone_rect = selection.zone_rect;
  host.booth_key = selection.booth_key;
  host.device_id = selection.device_id;
  host.facet_mode = selection.facet_mode;
  host.zone = selection.zone;
  host.config = selection.config;
  host.clock_offset_ms = selection.clock_offset_ms;
  host.has_camera = selection.has_camera;
  host.can_choose = selection.can_choose;
  host.camera_usable = selection.camera_usable;
  host.settings = std::move(settings);
  host.camera = std::move(camera);

  // Needs the new camera_usable and settings in place, so it comes after the assignments.
  camera_switched_off(host, now, out);

  const std::optional<std::string> new_engagement = engagement_id(host);
  if (new_engagement != old_engagement) {
    host.engagement.reset();
    host.engagement_asked_at.reset();
  }
  // Changed content fetches the engagement again even when its id stayed the same.
  if (settings_is_photobooth(host.settings) && new_engagement && (content_changed || new_engagement != old_engagement))
    out.push_back(action::FetchEngagement{*new_engagement});

  publish_view(host, now, out);
  return out;
}

}  // namespace bx_player::booth_host
