// Who gets the camera: the plan computed from the runtime's state, the
// camera threads started, changed or stopped to match, a page extension's
// claim on the camera, and the camera status the threads report back.

#include <algorithm>
#include <chrono>

#include "bx_player/audience/camera/sources.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/settings/settings.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {


std::string camera_load_cam(Runtime& rt) {
  if (auto settings = rt.host->settings()) return settings->effective().camera_load;
  return "normal";
}


}  // namespace

StageInput::StageInput(StageInputHooks h) : hooks(std::move(h)) {
  if (!hooks.core) hooks.core = interaction::default_core_call();
  state.interaction.core = hooks.core;
  if (!hooks.spawn) hooks.spawn = standard_camera_spawn();
}

bool StageInput::hands_wanted(Runtime& rt) {
  const auto& it = state.interaction;
  return rt.link_state == "running" && it.config.enabled && it.config.hand && !it.refusal &&
         camera_allowed(*rt.host) && !rt.parts.remote_input->offers(rt, "hands");
}

bool StageInput::tuning_has_max_hands() {
  if (!state.max_hands_known) {
    auto answer = hooks.core("hand.tuning", Json::object());
    state.max_hands_known = answer.ok() && answer->is_object() && answer->contains("max_hands");
  }
  return *state.max_hands_known;
}

camera::CameraSource StageInput::camera_plan(Runtime& rt, bool& hands_on) {
  camera::CameraSource plan;
  // Hands: off when not wanted, open without presence or while presence wants
  // them, else gated by presence; two only where the page can take two pointers.
  const bool wanted = hands_wanted(rt);
  if (!wanted) plan.hands = camera::HandsMode::off;
  else if (!state.presence_settings || state.presence_hands) plan.hands = camera::HandsMode::open;
  else plan.hands = camera::HandsMode::gated;
  plan.max_hands = 1;
  if (wanted && tuning_has_max_hands()) {
    plan.max_hands = rt.parts.playback->renderer_facts(rt).multi_pointer ? 2 : 1;
  }
  hands_on = plan.hands == camera::HandsMode::open;
  // The camera load and choice from the settings; faces while presence runs.
  plan.camera_load = camera_load_cam(rt);
  if (const auto& c = state.interaction.config.camera) plan.chosen = camera::ChosenCamera{c->device_id, c->label};
  plan.network.reset();
  plan.faces = state.presence_settings.has_value();
  plan.stills = false;
  plan.strict = false;
  // Sensor mode's targets, while it holds a configuration.
  if (auto sensing = rt.parts.sensor_mode->camera_wants(rt)) {
    plan.stills = sensing->stills;
    if (sensing->network)
      plan.network = camera::NetworkCamera{sensing->network->url, sensing->network->user, sensing->network->password};
    if (!plan.network && !camera_allowed(*rt.host)) {
      // This computer may not use its own camera (its setting is "off"): only a network camera serves the targets.
      plan.stills = false;
    } else {
      if (sensing->hands) {
        const std::uint64_t m = tuning_has_max_hands() ? 2 : 1;
        if (plan.hands == camera::HandsMode::off) {
          plan.hands = sensing->hands_asked ? camera::HandsMode::open : camera::HandsMode::gated;
          plan.max_hands = m;
        } else {
          plan.hands = plan.hands == camera::HandsMode::open || sensing->hands_asked ? camera::HandsMode::open
                                                                                     : camera::HandsMode::gated;
          plan.max_hands = std::max(plan.max_hands, m);
        }
      }
      if (sensing->faces) plan.faces = true;
      // The stage's own camera choice comes first; the sender's holds strictly.
      if (!plan.network && !plan.chosen && sensing->local_label) {
        plan.chosen = camera::ChosenCamera{std::nullopt, *sensing->local_label};
        plan.strict = true;
      }
    }
  }
  // The booth's live pictures and its still come from full-size
  // pictures: wanted from the open until the booth hands the camera back.
  if (!plan.network && (booth().waits_for_camera() || booth().camera_borrowed()) && camera_allowed(*rt.host))
    plan.stills = true;
  // Hands off carry no count.
  if (plan.hands == camera::HandsMode::off) plan.max_hands = 1;
  return plan;
}

void StageInput::start_camera_threads(Runtime& rt) {
  // Once the runtime stops nobody has the camera: its threads end before the
  // main loop does, so that none runs on into the program's end.
  if (rt.stopping) {
    stop_camera_threads();
    return;
  }
  bool hands_on = false;
  camera::CameraSource plan = camera_plan(rt, hands_on);
  // A hand machine without open hands starts again from nothing.
  if (!hands_on) state.hand_state.reset();
  // A widget that uses the camera takes it from presence and hands.
  bool taken = false;
  if (state.widget_has_camera) {
    taken = plan.faces || plan.stills || plan.hands != camera::HandsMode::off;
    plan.hands = camera::HandsMode::off;
    plan.max_hands = 1;
    plan.faces = false;
    plan.stills = false;
    if (taken) state.hand_state.reset();
  }
  // Stop, retarget or start the camera threads as the plan asks.
  const bool running = state.camera_shared != nullptr;
  const bool nothing = !plan.faces && plan.hands == camera::HandsMode::off;
  bool change = false, start = false;
  if (nothing) {
    if (running && !plan.stills) {
      auto shared = std::move(state.camera_shared);
      state.camera_shared.reset();
      shared->release_camera();
      state.camera_status.reset();
      rt.arm_early_heartbeat();
    } else if (running) {
      change = true;
    } else if (plan.stills) {
      start = true;
    }
  } else {
    (running ? change : start) = true;
  }
  if (change) {
    if (!(state.camera_shared->source() == plan)) {
      state.camera_shared->set_source(plan);
      rt.arm_early_heartbeat();
    }
  } else if (start) {
    const std::int64_t now = rt.system_now();
    const auto ready_at = rt.parts.playback->renderer_facts(rt).first_ready_at;
    if (rt.host->camera_after_picture() && now - rt.booted_at < 60000 && (!ready_at || now - *ready_at < 8000)) {
      state.camera_status = Json{{"detail", "waiting for the picture"}, {"status", "starting"}};
    } else {
      state.camera_status = Json{{"status", "starting"}};
      const bool pi = hooks.raspberry_pi ? hooks.raspberry_pi() : camera::is_raspberry_pi();
      auto shared = std::make_shared<camera::Shared>(plan, camera_event_forwarder(rt.events), pi);
      shared->detect_period_ms.store(500);
      state.camera_shared = shared;
      const CameraBodies& b = hooks.bodies;
      const std::pair<const char*, const CameraBody*> threads[] = {{"bx-camera", &b.camera},
                                                                   {"bx-faces", &b.faces},
                                                                   {"bx-hands", &b.hands},
                                                                   {"bx-camera-watch", &b.watch},
                                                                   {"bx-booth-faces", &b.booth_faces}};
      for (const auto& [name, body] : threads) {
        try {
          hooks.spawn(shared, name, *body ? *body : CameraBody(idle_camera_body));
        } catch (const std::exception& e) {
          log::error(log_target, std::string("camera: cannot start ") + name + ": " + e.what());
        }
      }
      // The booth's claim and pending still carry over to the new camera state.
      if (booth().camera_borrowed()) {
        shared->set_claimed(true);
        shared->request_booth_still(booth().pending_still());
      }
      rt.arm_early_heartbeat();
    }
  }
  // The status tells that a widget took the camera.
  if (taken) state.camera_status = Json{{"detail", "a widget on the screen uses the camera"}, {"status", "off"}};
}

void StageInput::stop_camera_threads() {
  auto shared = std::move(state.camera_shared);
  state.camera_shared.reset();
  state.camera_status.reset();
  state.hand_state.reset();
  if (!shared) return;
  shared->release_camera();
  // A thread ends within a read of the killed camera program or one step of a model.
  if (!shared->wait_threads_ended(std::chrono::seconds(5)))
    log::warn(log_target, "camera: a camera thread did not end within 5 s of the stop");
}

void StageInput::refresh_booth_camera(Runtime& rt) {
  if (!rt.host->booth_ok()) return;
  const bool available = !state.widget_has_camera && camera_allowed(*rt.host);
  if (available != booth().camera_usable()) booth().camera_switched(rt, available, std::max<std::int64_t>(rt.system_now(), 0));
}

void StageInput::camera_claims(Runtime& rt) {
  // The record the shell's widget views read: the extension origin and each mounted widget's granted media.
  Json widgets = Json::array();
  bool claimed = false;
  for (const auto& m : rt.mounted_extensions.mounted) {
    widgets.push_back(Json{{"id", m.id}, {"permissions", m.caps}, {"sha256", m.sha256}});
    if (std::find(m.caps.begin(), m.caps.end(), "camera") != m.caps.end()) claimed = true;
  }
  // Only a host that grants widgets the camera gets it handed over: where
  // the shell would deny the widget's request, presence and hands keep it.
  if (claimed) {
    const auto offer = rt.host->extension_origin();
    claimed = std::find(offer.capabilities.begin(), offer.capabilities.end(), "camera") != offer.capabilities.end();
  }
  const auto ext_origin = rt.parts.playback->renderer_facts(rt).ext_origin;
  Json origin = ext_origin ? Json(*ext_origin) : Json(nullptr);
  rt.host->widget_view(Json{{"origin", std::move(origin)}, {"widgets", std::move(widgets)}});
  // The log and the rest follow only a change of hands.
  if (claimed == state.widget_has_camera) return;
  state.widget_has_camera = claimed;
  if (log::enabled(log::Level::info))
    log::info(log_target, claimed ? "a widget uses the camera: presence and hands let go of it"
                                   : "the camera is back for presence and hands");
  refresh_booth_camera(rt);
  start_camera_threads(rt);
  rt.arm_early_heartbeat();
}

void StageInput::apply_camera_status(Runtime& rt, Json status) {
  // Only a running camera has a status.
  if (!state.camera_shared) return;
  std::optional<std::string> old;
  if (state.camera_status && state.camera_status->is_object())
    if (const std::string* s = core_wasm::text_member(*state.camera_status, "status")) old = *s;
  const std::string* n = status.is_object() ? core_wasm::text_member(status, "status") : nullptr;
  const std::string now_status = n ? *n : std::string();
  state.camera_status = std::move(status);
  const bool changed = !(old && *old == now_status);
  const bool working = now_status == "on" || now_status == "starting";
  // A booth waiting for the camera hears that it could not open.
  if (changed && booth().waits_for_camera() && !working)
    booth().camera_open_failed(rt, std::max<std::int64_t>(rt.system_now(), 0));
  // A camera that does not work sees no one.
  if (!working) clear_presence(rt);
  if (changed) rt.arm_early_heartbeat();
}

void StageInput::clear_presence(Runtime& rt) {
  state.presence_state.reset();
  state.presence_hands = false;
  if (rt.stage.presence) {
    rt.stage.presence.reset();
    rt.parts.playback->send_vars(rt);
    rt.parts.show->select(rt, true);
  }
}

}  // namespace bx_player::runtime
