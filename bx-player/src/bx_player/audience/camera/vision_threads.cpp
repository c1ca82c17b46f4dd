/*
 * Runs three detection loops over the camera's frames: hands, faces in the main picture, and face
 * boxes in small frames. Each loop loads its model when it first needs it, keeps it in local
 * variables and emits its results as events through the shared state. The hands and faces loops
 * give the shared state a test that decides whether a frame is due, so a busy or paused loop
 * leaves frames alone. Hand tracking is also steered by a gate, whose memory of recent hands sets
 * both whether to look and how often. Empty engine functions are filled with the real ones, so a
 * caller can supply its own.
 */
#include "bx_player/audience/camera/vision_threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bx_player/base/log.hpp"

namespace bx_player::camera {

namespace {

using namespace std::chrono_literals;

// Splits off whole seconds before converting, and a negative duration gives 0. 1.5 s becomes
// 1000000 + 500000000 / 1000 = 1500000.
std::uint64_t vision_step_us(Clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 0)) * 1'000'000 +
         static_cast<std::uint64_t>(std::max<std::int64_t>(nanos.count(), 0)) / 1000;
}

// Unsigned subtraction would wrap to a huge age when then lies ahead of now; this gives 0 instead.
std::uint64_t vision_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::optional<std::string> vision_env_model() {
  const char* v = std::getenv("BX_HANDS_MODEL");
  if (!v) return std::nullopt;
  return std::string(v);
}

// JSON has no number for infinity or NaN, so those become null.
nlohmann::json vision_whole_or_null(double v) {
  const double r = std::round(v);
  return std::isfinite(r) ? nlohmann::json(r) : nlohmann::json(nullptr);
}

HandsEngine vision_complete(HandsEngine e) {
  if (!e.load) e.load = [](bool lite) { return hands::load_models(lite); };
  if (!e.time_full) e.time_full = [](hands::Tracker& t) { return hands::time_landmarks(t, 3); };
  if (!e.track) e.track = hands::track_landmarks;
  if (!e.model_env) e.model_env = vision_env_model;
  return e;
}

FacesEngine vision_complete(FacesEngine e) {
  if (!e.load) e.load = [] { return presence::load_face_model(); };
  return e;
}

// The pair for this load, after the timing check when it applies.
core_wasm::Result<hands::Tracker> vision_load_tracker(HandsEngine& engine, const std::string& camera_load) {
  using R = core_wasm::Result<hands::Tracker>;
  const PairChoice choice = choose_pair(engine.model_env(), camera_load);
  auto models = engine.load(choice.lite);
  if (!models) return R::failure("hand model: " + models.error());
  hands::Tracker tracker(std::move(models.value()), 1, 1);
  if (!choice.timing_check) return tracker;
  auto timing = engine.time_full(tracker);
  if (!timing) return R::failure("hand model: " + timing.error());
  // The full pair is kept up to and including 40 ms. Above that the lite pair is loaded in its
  // place, and a failure of that second load fails the whole attempt.
  if (timing.value() > 40.0) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "%.0f", timing.value());
    log::info(log_target, std::string("hands: the full landmark model takes ") + ms + " ms here; running the lite pair");
    auto lite = engine.load(true);
    if (!lite) return R::failure("hand model: " + lite.error());
    return hands::Tracker(std::move(lite.value()), 1, 1);
  }
  return tracker;
}

}  // namespace

// ---------------------------------------------------------------- hands

std::optional<Gate> decide_gate(HandsMode mode, std::uint64_t now, GateMemory& m) {
  switch (mode) {
    case HandsMode::off: return std::nullopt;
    case HandsMode::open:
      // Forgets the gated spell, so the next one starts a new 3 s wait.
      m.gate_on = false;
      return Gate::open;
    case HandsMode::gated: break;
  }
  Gate state = Gate::waiting;
  if (!m.gate_on) {
    m.gate_since = now;
  } else if (vision_since(now, m.gate_since) >= 3000) {
    state = Gate::probing;
  }
  // Comes last so that a recent hand outranks the wait: a hand in view when the mode turns gated
  // is followed without a pause.
  if (m.hand_seen && vision_since(now, m.last_hand_ms) < 2000) state = Gate::following;
  m.gate_on = true;
  return state;
}

// The environment setting outranks the camera load. The timing check is asked for only when
// neither decides; other values of the setting count as no choice.
PairChoice choose_pair(const std::optional<std::string>& model_env, const std::string& camera_load) {
  if (model_env == "lite") return {true, false};
  if (model_env == "full") return {false, false};
  if (camera_load == "low") return {true, false};
  return {false, true};
}

// Time from the start of one look to the next, the largest of three limits: the share of time a
// look may take, the top rate, and the idle floor. At normal load off the Raspberry Pi, a 12 ms
// step gives max(12 / 0.6, 1000 / 30) = 33.3 ms, and a 30 ms step gives 50 ms.
double hands_period_ms(double step_ms, const CameraSource& source, bool raspberry_pi, const GateMemory& m,
                       std::uint64_t now) {
  const bool low = source.camera_load == "low";
  const double rate = low ? (raspberry_pi ? 10.0 : 15.0) : (raspberry_pi ? 15.0 : 30.0);
  const double duty = source.camera_load == "high" ? 0.9 : (low ? 0.35 : 0.6);
  double floor_ms = 0;
  if (source.hands == HandsMode::gated) {
    const bool following = m.hand_seen && vision_since(now, m.last_hand_ms) < 2000;
    const bool pausing = vision_since(now, m.gate_since) < 3000;
    if (!following && !pausing) {
      // Idle time runs from the later of the gate's start and the last hand. Gate at 10000, hand
      // at 25000, now 40000: 15000 ms idle, so the floor is 125 ms; from 30000 ms on it is 250.
      const std::uint64_t idle = m.hand_seen ? vision_since(now, std::max(m.gate_since, m.last_hand_ms))
                                             : vision_since(now, m.gate_since);
      floor_ms = idle >= 30000 ? 250.0 : 125.0;
      // A slow step stretches the floor further: 50 ms per look gives at least 150 ms between
      // looks.
      floor_ms = std::max(floor_ms, 3.0 * std::max(step_ms, 0.0));
    }
  }
  return std::max({step_ms / duty, 1000.0 / rate, floor_ms});
}

void hands_thread(std::shared_ptr<Shared> shared) { hands_thread_with(std::move(shared), HandsEngine{}); }

// The tracker, the gate memory and the retry times are locals of this thread; other threads see
// only what goes through Shared. A failed load does not end the loop.
void hands_thread_with(std::shared_ptr<Shared> sp, HandsEngine given) {
  HandsEngine engine = vision_complete(std::move(given));
  Shared& s = *sp;
  std::optional<hands::Tracker> tracker;
  std::string loaded_for;
  std::optional<std::string> failed_for;
  Clock::time_point failed_at{};
  std::uint64_t last_seq = 0;
  std::optional<Clock::time_point> due_at;
  GateMemory memory;
  double last_at_ms = 0;

  // Decides on each offered frame whether to take it, and publishes the gate as it goes, so the
  // gate stays current even while no frame is taken.
  auto take = [&](const LatestFrame&) {
    const CameraSource src = s.source();
    if (src.hands == HandsMode::off) {
      s.set_gate(std::nullopt);
      return tracker.has_value();  // taken only to unload
    }
    const auto gate = decide_gate(src.hands, s.ms_now(), memory);
    s.set_gate(gate);
    if (gate == Gate::waiting) return false;
    const auto now = s.now();
    // The 30 s pause holds for the load setting that failed; a changed setting may try at once.
    if (failed_for && *failed_for == src.camera_load && now - failed_at < 30s) return false;
    if (due_at && now < *due_at) return false;
    return true;
  };

  while (!s.stop.load()) {
    auto frame = s.offer_frame(last_seq, take, 50ms);
    if (!frame) continue;
    last_seq = frame->seq;

    // Read again because the source may have changed between the test and the frame's arrival.
    const CameraSource src = s.source();
    if (src.hands == HandsMode::off) {
      // Dropping the tracker also makes the test refuse further frames while the mode stays off.
      if (tracker) {
        tracker.reset();
        s.set_hands_status(nullptr);
      }
      continue;
    }
    const auto gate = decide_gate(src.hands, s.ms_now(), memory);
    if (gate == Gate::waiting) continue;

    // The choice of pair depends on the load setting, so a change means loading again.
    if (tracker && loaded_for != src.camera_load) tracker.reset();
    if (!tracker) {
      s.set_hands_status({{"delegate", "cpu"}, {"status", "loading"}});
      auto loaded = vision_load_tracker(engine, src.camera_load);
      if (!loaded) {
        log::warn(log_target, "hands: " + loaded.error() + "; again in 30 s");
        s.set_hands_status({{"detail", loaded.error()}, {"status", "error"}});
        failed_for = src.camera_load;
        failed_at = s.now();
        continue;
      }
      tracker.emplace(std::move(loaded.value()));
      s.set_hands_status({{"delegate", "cpu"},
                          {"load_ms", vision_whole_or_null(tracker->models.load_ms)},
                          {"model", tracker->models.lite ? "lite" : "full"},
                          {"status", "on"}});
      loaded_for = src.camera_load;
      failed_for.reset();
    }
    // Set before each look, so a new limit applies without reloading; 0 becomes 1 and 5 becomes 2.
    tracker->max_hands = std::min<std::uint64_t>(std::max<std::uint64_t>(src.max_hands, 1), 2);
    tracker->detect_every = (tracker->models.lite || s.raspberry_pi) ? 4 : 1;

    const auto started = Clock::now();
    auto found = engine.track(*tracker, frame->rgb ? frame->rgb->data() : nullptr,
                              frame->rgb ? frame->rgb->size() : 0, frame->width, frame->height);
    // Lets go of the pixels as soon as the look is done, before results are sent.
    frame->rgb.reset();
    const auto step = Clock::now() - started;
    if (!found) {
      log::warn(log_target, "hands: a look failed: " + found.error());
      continue;
    }
    s.hand_steps.fetch_add(1);
    s.hand_step_us.store(vision_step_us(step));
    const std::uint64_t now_ms = s.ms_now();
    if (!found->hands.empty()) {
      if (gate == Gate::probing)
        log::info(log_target, "hands: a hand found with the face gate closed; following it at full rate");
      // Stored before the period is worked out below, so a hand found while probing lifts the idle
      // floor for the very next look.
      memory.hand_seen = true;
      memory.last_hand_ms = now_ms;
    }

    HandsEvent event;
    event.hands = std::move(found->hands);
    double at_ms = frame->at > s.started
                       ? std::chrono::duration<double, std::milli>(frame->at - s.started).count()
                       : 0.0;
    // Event times must strictly increase: a frame that is not later than the last one gets the
    // last time plus 0.001 ms. The negated test catches NaN as well.
    if (!(at_ms > last_at_ms)) at_ms = last_at_ms + 0.001;
    last_at_ms = at_ms;
    event.at_ms = at_ms;
    event.step_ms = hands::elapsed_ms(started, started + step);
    event.aspect = frame->height == 0 ? 0.0 : static_cast<double>(frame->width) / static_cast<double>(frame->height);
    event.gated = gate == Gate::probing || gate == Gate::following;
    s.emit(event::Hands{std::move(event)});

    const double step_ms = hands::elapsed_ms(started, started + step);
    const double period = hands_period_ms(step_ms, src, s.raspberry_pi, memory, now_ms);
    // The step has already used part of the period, so just the rest is waited: a 50 ms period and
    // a 30 ms step leave 20 ms. A step longer than its period leaves no pause.
    const double pause_ms = std::max(0.0, period - step_ms);
    due_at = s.now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(pause_ms));
  }
  tracker.reset();
}

// ---------------------------------------------------------------- faces

bool faces_due(std::optional<std::uint64_t> since_last_ms, std::uint64_t period_ms) {
  return !since_last_ms || *since_last_ms + 30 >= period_ms;
}

void faces_thread(std::shared_ptr<Shared> shared) { faces_thread_with(std::move(shared), FacesEngine{}); }

// Unlike the hands loop, a model that fails to load ends this thread after an error status.
void faces_thread_with(std::shared_ptr<Shared> sp, FacesEngine given) {
  FacesEngine engine = vision_complete(std::move(given));
  Shared& s = *sp;
  std::optional<presence::FaceDetector> detector;
  std::uint64_t last_seq = 0;
  std::optional<Clock::time_point> last_start;

  auto take = [&](const LatestFrame&) {
    const CameraSource src = s.source();
    if (!src.faces) return false;
    std::optional<std::uint64_t> since;
    if (last_start) {
      const auto d = s.now() - *last_start;
      since = d <= Clock::duration::zero()
                  ? 0
                  : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    return faces_due(since, s.detect_period_ms.load());
  };

  while (!s.stop.load()) {
    auto frame = s.offer_frame(last_seq, take, 50ms);
    if (!frame) continue;
    last_seq = frame->seq;
    // Taken before loading and detecting, so the period runs from start to start.
    last_start = s.now();
    if (!detector) {
      auto loaded = engine.load();
      if (!loaded) {
        s.report_status("error", std::nullopt, "face model: " + loaded.error());
        return;
      }
      detector = std::move(loaded.value());
    }
    const auto started = Clock::now();
    const auto* rgb = frame->rgb ? frame->rgb->data() : nullptr;
    const std::size_t len = frame->rgb ? frame->rgb->size() : 0;
    auto share = presence::detect_faces(*detector, rgb, len, frame->width, frame->height);
    const auto took = Clock::now() - started;
    frame->rgb.reset();
    FacesEvent event;
    if (!share) {
      log::warn(log_target, "presence: detection failed: " + share.error());
    } else if (share.value()) {
      // Scales the share by the frame's crop factor: 0.5 with a crop of 0.8 gives 0.4. With no
      // face, or after a failed detection, face keeps its initial value and the event is still
      // sent.
      event.face = *share.value() * frame->crop;
    }
    s.face_steps.fetch_add(1);
    s.face_step_us.store(vision_step_us(took));
    event.detect_ms = hands::elapsed_ms(started, started + took);
    s.emit(event::Faces{event});
  }
}

void booth_faces_thread(std::shared_ptr<Shared> shared) { booth_faces_thread_with(std::move(shared), FacesEngine{}); }

// Works on small frames and reports boxes with the frame's size. A model that fails to load is
// logged and ends the thread.
void booth_faces_thread_with(std::shared_ptr<Shared> sp, FacesEngine given) {
  FacesEngine engine = vision_complete(std::move(given));
  Shared& s = *sp;
  std::optional<presence::FaceDetector> detector;
  while (!s.stop.load()) {
    auto small = s.take_small_frame(1000ms);
    if (!small) continue;
    // Frames that arrive while nothing is claimed are dropped, and the model is not loaded for
    // them.
    if (!s.claimed.load()) continue;
    if (!detector) {
      auto loaded = engine.load();
      if (!loaded) {
        log::warn(log_target, "[booth] face model: " + loaded.error());
        return;
      }
      detector = std::move(loaded.value());
    }
    auto boxes = presence::decode_faces(*detector, small->rgb.data(), small->rgb.size(), small->width, small->height);
    BoothFacesEvent event;
    // A failed detection leaves faces as constructed; the event still goes out with the frame's
    // size.
    if (boxes) presence::faces_to_json(boxes.value(), event.faces);
    event.width = small->width;
    event.height = small->height;
    s.emit(event::BoothFaces{std::move(event)});
  }
}

}  // namespace bx_player::camera
