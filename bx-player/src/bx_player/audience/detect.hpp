#pragma once
// The face detector: one single-shot model on a 128 × 128 letterboxed copy of
// an RGB frame. Two readings of its output: the width share of the largest
// confident face (audience presence) and the list of faces with boxes after
// overlap suppression (the booth's live crop and stills). Frames are RGB, 3
// bytes a pixel, rows top to bottom without padding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bx_player/audience/hands/model.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::presence {

inline constexpr std::string_view booth_log_target = "bx_player::runtime::booth_loop";
inline constexpr std::size_t face_side = 128;
inline constexpr std::size_t face_anchor_count = 896;
inline constexpr float face_min_score = 0.6f;

// One face; fractions of the frame, origin top-left.
struct FaceBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double score = 0;
};

struct FaceDetector {
  hands::SharedModel model;
  // The model takes three planes (1 × 3 × 128 × 128) rather than interleaved RGB.
  bool planar = false;
};

// The frame as the model's input and the content width in input pixels.
struct PreparedFrame {
  std::vector<float> input;
  std::vector<std::int64_t> shape;
  std::uint32_t cw = 0;
  std::uint32_t ch = 0;
};

// What a still picture holds: its decoded size and its faces as face objects.
struct StillFaces {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  nlohmann::json faces = nlohmann::json::array();
};

// The booth's own detector, loaded on first use; calls run one at a time.
struct BoothSlot {
  std::mutex lock;
  std::optional<FaceDetector> detector;
  bool poisoned = false;
};

core_wasm::Result<FaceDetector> load_face_model();
core_wasm::Result<FaceDetector> load_face_model_with(const hands::ModelLoader& loader);

// The 896 face anchors, built once per process.
const std::vector<std::pair<float, float>>& face_anchors();

PreparedFrame prepare_frame(const std::uint8_t* rgb, std::size_t len, std::size_t w, std::size_t h, bool planar);

// The width share (0, 1] of the largest confident face; none without one.
core_wasm::Result<std::optional<double>> detect_faces(const FaceDetector& detector, const std::uint8_t* rgb,
                                                      std::size_t len, std::size_t w, std::size_t h);
// Confident faces, highest score first, overlaps above 0.3 suppressed.
core_wasm::Result<std::vector<FaceBox>> decode_faces(const FaceDetector& detector, const std::uint8_t* rgb,
                                                     std::size_t len, std::size_t w, std::size_t h);
// Greedy hard suppression after a stable sort by score.
std::vector<FaceBox> sort_by_score(std::vector<FaceBox> boxes, double threshold);
// Appends one {"h", "score", "w", "x", "y"} object a box to `out` (an array).
void faces_to_json(std::span<const FaceBox> boxes, nlohmann::json& out);

// The size a still is searched at: its longer side at most 320, both sides
// even (at least 2); a picture no larger than 320 a side keeps its size.
std::pair<std::size_t, std::size_t> still_working_size(std::size_t w, std::size_t h);

// The faces of a JPEG picture, found on a copy at most 320 pixels a side.
// None when the bytes are no JPEG, or its header declares more pixels than a
// picture may have (no decoding is tried then).
std::optional<StillFaces> faces_in_still(std::span<const std::uint8_t> jpeg, const FaceDetector& detector);

// The booth's call: loads the slot's detector when it is empty (a failure is
// logged and gives none; the next call tries again) and finds the faces.
std::optional<StillFaces> run_face_detector(BoothSlot& slot, std::span<const std::uint8_t> jpeg);
std::optional<StillFaces> run_face_detector_with(BoothSlot& slot, std::span<const std::uint8_t> jpeg,
                                                 const hands::ModelLoader& loader);
// The same for a picture handed over with its ownership (a task's boxed record).
std::optional<StillFaces> run_face_detector_boxed(BoothSlot& slot, std::unique_ptr<const std::vector<std::uint8_t>> jpeg);

}  // namespace bx_player::presence
