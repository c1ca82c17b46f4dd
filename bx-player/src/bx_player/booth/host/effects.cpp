// What a change of the booth machine does on this screen: the effects that
// "booth.effects" lists (camera, stills, flash, remote preview, posting), then
// the state that follows from the new phase (live layer, still, ticks).

#include "bx_player/booth/host/host.hpp"
#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host {

namespace {

bool effects_flash_on(const BoothHost& host) {
  const Json* on = core_wasm::member(core_wasm::member(host.settings, "flash"), "on");
  return on && on->is_boolean() && on->get<bool>();
}

// The shot flash: the flash record and its moment for the pages.
void announce_flash(BoothHost& host, const Json& after, const Json& effect, BoothActions& out) {
  // The flash belongs to the state that asked for it, and a nested step has already run the
  // effects of the newer one.
  if (host.machine != after) return;  // an earlier effect stepped the machine on
  const auto at = core_wasm::integer_number(core_wasm::member(effect, "at"));
  if (!at) return;
  const bool remote = host.camera.is_object();
  // The full-brightness time comes from a different constant for a remote camera, with 700 ms as
  // its fallback against 300 ms for the screen's own.
  const std::int64_t full_ms =
      remote ? remote_constant("flash_hold_ms", 700) : booth_constant("flash", "full_ms", 300);
  const Json* flash = core_wasm::member(host.settings, "flash");
  Json answer = core_op("booth.flash", Json{{"kelvin", core_wasm::member_or_null(flash, "kelvin")},
                                            {"strength", core_wasm::member_or_null(flash, "strength")},
                                            {"full_ms", static_cast<double>(full_ms)},
                                            {"step_ms", 16.0}});
  if (answer.is_object()) {
    host.flash = effect_levels(answer, *at);
    host.last_flash_at = *at;
  }
  // Sent even when the core gave no flash curve, so the pages still learn the moment.
  out.push_back(action::Message{host.zone, Json{{"v", 1}, {"type", "booth_flash"}, {"at", *at}}});
}

// Carries out one entry of the core's effect list. Unknown types fall through without action. An
// entry may step the machine again, which runs a whole nested round of effects before the outer
// list goes on.
void run_effect(BoothHost& host, const Json& after, const Json& effect, std::int64_t now, BoothActions& out) {
  const std::string* type = core_wasm::text_member(effect, "type");
  if (!type) return;
  const std::string& t = *type;
  if (t == "open_camera") {
    host.camera_open = true;
    // While this is set, camera_frame takes the next frame as proof of opening and
    // camera_open_failed reports open_failed.
    host.camera_opening = true;
    host.crop.reset();
    out.push_back(action::Camera{true});
  } else if (t == "reopen_camera") {
    // The opening flag and the crop stay as they are, so a reopened camera does not by itself
    // report "opened" again.
    host.camera_open = true;
    out.push_back(action::Camera{true});
  } else if (t == "close_camera") {
    host.camera_open = false;
    host.camera_opening = false;
    // Clearing the id first makes still_taken ignore a picture that arrives late; the request
    // without an id withdraws the pending one.
    if (host.still_id) {
      host.still_id.reset();
      out.push_back(action::StillRequest{std::nullopt, 0});
    }
    out.push_back(action::Camera{false});
  } else if (t == "opened_now") {
    host.crop.reset();
    step(host, Json{{"type", "opened"}}, now, out);
  } else if (t == "schedule_still") {
    const auto at = core_wasm::integer_number(core_wasm::member(effect, "at"));
    if (!at) return;
    // A pending request keeps its id and only gets a new time, so its answer still matches in
    // still_taken.
    if (!host.still_id) host.still_id = random_uuid_hex();
    out.push_back(action::StillRequest{host.still_id, *at});
  } else if (t == "drop_still") {
    drop_still(host, out);
  } else if (t == "discard_remote") {
    abandon_shot(host, out);
  } else if (t == "ask_remote") {
    plan_shot_timing(host, now, false, out);
  } else if (t == "announce_flash") {
    announce_flash(host, after, effect, out);
  } else if (t == "post") {
    post_photo(host, now, out);
  } else if (t == "remote_preview_on") {
    host.remote_preview = true;
    // Stays at now when no command can be sent; a sent command moves it on, by 20000 ms unless the
    // core's constants differ.
    host.preview_renew_at = now;
    if (host.remote_lan) {
      if (auto target = camera_target(host)) {
        host.preview_renew_at = now + remote_constant("preview_renew_ms", 20000);
        out.push_back(action::RemoteCommand{target->sensor_id, target->target, preview_message(true, target->target)});
      }
    }
  } else if (t == "remote_preview_off") {
    if (host.remote_preview && host.remote_lan) {
      if (auto target = camera_target(host))
        out.push_back(action::RemoteCommand{target->sensor_id, target->target, preview_message(false, target->target)});
    }
    host.remote_preview = false;
  }
}

}  // namespace

// Called by step once the new machine is stored. First the listed effects run in order, then the
// host's own state is brought in line with the phase.
void flash_and_effects(BoothHost& host, const Json& before, const Json& after, std::int64_t now,
                       BoothActions& out) {
  Json answer = core_op("booth.effects", Json{{"before", before},
                                              {"after", after},
                                              {"remote", host.camera.is_object()},
                                              {"camera_open", host.camera_open},
                                              {"flash_on", effects_flash_on(host)}});
  if (const Json* effects = core_wasm::array_member(answer, "effects")) {
    const Json list = *effects;  // a nested step may not touch it, but keep our own copy
    for (const Json& effect : list)
      if (effect.is_object()) run_effect(host, after, effect, now, out);
  }

  // Read from the host and not from the after argument, since a nested step may have moved the
  // machine further.
  const std::string ph = phase(host);
  const bool live = ph == "opening" || ph == "preview" || ph == "countdown";
  if (!live && host.live_shown) {
    host.live_shown = false;
    // An empty picture with sequence 0 replaces the last live one on layer 1. The live_shown flag,
    // set by camera_frame, keeps this to one message per live stretch.
    out.push_back(action::Frame{share_jpeg({}), 0, 1});
  }
  if (ph == "idle" || ph == "error") drop_still(host, out);
  if (ph == "idle") {
    host.remote_preview = false;
    host.remote_live = false;
    host.face_boxes = Json::array();
    host.faces = 0;
    host.faces_ok = true;
    if (host.ticking) {
      const Json* until = host.test && host.test->is_object() ? core_wasm::member(*host.test, "until") : nullptr;
      const auto u = core_wasm::integer_number(until);
      // The ticker is shared with test_flash: with until at 5000 and now at 4000 it runs on,
      // although the booth itself is idle.
      if ((u && *u > now) || host.test_held_since) return;  // a test flash still plays, or waits for its page
      host.ticking = false;
      out.push_back(action::Ticker{false});
    }
  } else if (!host.ticking) {
    // The flag makes this happen once on leaving idle, not on each later phase change.
    host.ticking = true;
    host.activity_at = now;
    out.push_back(action::Activity{});
    out.push_back(action::Ticker{true});
  }
}

}  // namespace bx_player::booth_host
