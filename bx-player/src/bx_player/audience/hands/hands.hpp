#pragma once
// The hand tracker: a palm detector on a letterboxed copy of the whole frame
// finds new hands, a landmark model on a rotated crop around each hand region
// gives 21 landmarks, and each hand's landmarks make its region for the next
// frame, so the palm detector is skipped while every wanted hand is tracked.
// Also the JSON form of hand results that the runtime passes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "bx_player/audience/camera/hand_result.hpp"
#include "bx_player/audience/hands/geom.hpp"
#include "bx_player/audience/hands/model.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::hands {

using camera::HandResult;

// One loaded model pair.
struct HandModels {
  std::vector<geom::Anchor> anchors;
  SharedModel palm;
  SharedModel landmarks;
  double load_ms = 0;
  bool lite = false;
};

// The answer of one frame step.
struct FrameHands {
  std::vector<HandResult> hands;
  double total_ms = 0;
  double palm_ms = 0;
  double landmarks_ms = 0;
  bool palm_ran = false;
};

// The tracking state of one thread.
struct Tracker {
  Tracker(HandModels models, std::size_t max_hands, std::uint32_t detect_every);

  HandModels models;
  std::vector<geom::Region> regions;  // carried into the next frame, at most 2
  std::vector<float> palm_input;      // 192 × 192 × 3, reused
  std::vector<float> landmark_input;  // 224 × 224 × 3, reused
  std::size_t max_hands = 1;          // used as 1 … 2
  std::uint32_t detect_every = 1;     // palm cadence while hands are missing; 0 counts as 1
  std::uint64_t frames = 0;           // accepted frames
};

// Loads the lite or the full pair (palm detector first) and builds the anchors.
core_wasm::Result<HandModels> load_models(bool lite);
core_wasm::Result<HandModels> load_models_with(const ModelLoader& loader, bool lite);

// One frame step; an empty or short frame answers no hands and changes nothing.
core_wasm::Result<FrameHands> track_landmarks(Tracker& tracker, const std::uint8_t* rgb, std::size_t len,
                                              std::size_t width, std::size_t height);

using NowFn = std::function<std::chrono::steady_clock::time_point()>;
// Median run time of the landmark model over max(runs, 1) runs on a grey crop.
core_wasm::Result<double> time_landmarks(Tracker& tracker, std::size_t runs, const NowFn& now = {});

// {"handedness", "landmarks": 21 × [x, y, z] (6 decimals), "score" (4 decimals)}.
nlohmann::json landmarks_json(const HandResult& hand);
// Appends one [x, y, z] array a landmark, each rounded to 6 decimals (null when not finite).
void map_landmarks(std::span<const std::array<float, 3>> landmarks, nlohmann::json& out);
// The first n hands: whole `landmarks_json` objects with `full`, else their landmark arrays.
std::vector<nlohmann::json> collect_pointers(const std::vector<HandResult>& hands, std::size_t n, bool full);

}  // namespace bx_player::hands
