#pragma once
// The camera's model threads: "bx-hands" (hand tracking at a paced rate with
// the face gate), "bx-faces" (the face share for audience presence at the
// presence machine's period) and "bx-booth-faces" (faces of the booth's small
// frames while the booth holds the camera). Each takes a shared reference to
// the camera state, returns when its stop flag is seen, and hands its results
// to the state's `on_event`. The `*_with` forms take the models (and, for the
// hands thread, the timing probe) from the caller; tests use them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/audience/hands/hands.hpp"
#include "bx_player/audience/detect.hpp"

namespace bx_player::camera {

// ---------------------------------------------------------------- hands

// What the hands thread runs; every member left empty takes the real one.
struct HandsEngine {
  // Loads a model pair (hands::load_models).
  std::function<core_wasm::Result<hands::HandModels>(bool lite)> load;
  // The landmark timing of a full pair, median of 3 runs (hands::time_landmarks).
  std::function<core_wasm::Result<double>(hands::Tracker&)> time_full;
  // One frame step (hands::track_landmarks).
  std::function<core_wasm::Result<hands::FrameHands>(hands::Tracker&, const std::uint8_t*, std::size_t,
                                                     std::size_t, std::size_t)>
      track;
  // The value of BX_HANDS_MODEL, none when unset or not valid text.
  std::function<std::optional<std::string>()> model_env;
};

// Memory of the face gate between decisions.
struct GateMemory {
  bool gate_on = false;
  std::uint64_t gate_since = 0;
  bool hand_seen = false;
  std::uint64_t last_hand_ms = 0;
};

// The gate state for a frame looked at `now_ms` after start (none for hands
// off); `gated` mode starts a pause when the gate was not on.
std::optional<Gate> decide_gate(HandsMode mode, std::uint64_t now_ms, GateMemory& memory);

// Which pair a load chooses: lite, and whether the full pair must first pass
// the timing check.
struct PairChoice {
  bool lite = false;
  bool timing_check = false;
};
PairChoice choose_pair(const std::optional<std::string>& model_env, const std::string& camera_load);

// The frame period in milliseconds after a step of `step_ms`.
double hands_period_ms(double step_ms, const CameraSource& source, bool raspberry_pi, const GateMemory& memory,
                       std::uint64_t now_ms);

// Body of "bx-hands".
void hands_thread(std::shared_ptr<Shared> shared);
void hands_thread_with(std::shared_ptr<Shared> shared, HandsEngine engine);

// ---------------------------------------------------------------- faces

struct FacesEngine {
  // Loads a face detector (presence::load_face_model).
  std::function<core_wasm::Result<presence::FaceDetector>()> load;
};

// Whether "bx-faces" takes a frame `since_last_ms` after its last run started
// (none before the first run) with a period of `period_ms`.
bool faces_due(std::optional<std::uint64_t> since_last_ms, std::uint64_t period_ms);

// Body of "bx-faces": a share event per run; a model that does not load is
// reported once as the camera status "error" and ends the thread.
void faces_thread(std::shared_ptr<Shared> shared);
void faces_thread_with(std::shared_ptr<Shared> shared, FacesEngine engine);

// Body of "bx-booth-faces": faces of each small frame while the camera is claimed.
void booth_faces_thread(std::shared_ptr<Shared> shared);
void booth_faces_thread_with(std::shared_ptr<Shared> shared, FacesEngine engine);

}  // namespace bx_player::camera
