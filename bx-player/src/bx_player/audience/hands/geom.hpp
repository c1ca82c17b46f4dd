#pragma once
// Geometry under the hand tracker: the palm detector's anchors, the letterbox
// into its 192 × 192 input, palm box decoding and weighted suppression, hand
// regions, the rotated 224 × 224 crop for the landmark model, and the way back
// into the frame. Pure: no model, no clock. Coordinates are fractions of the
// frame (x by the width W, y by the height H, origin top-left); pictures are
// RGB, 3 bytes a pixel, rows top to bottom without padding. All 32-bit floats.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bx_player::hands::geom {

inline constexpr std::size_t palm_side = 192;
inline constexpr std::size_t landmark_side = 224;
inline constexpr std::size_t palm_input_len = palm_side * palm_side * 3;          // 110,592
inline constexpr std::size_t landmark_input_len = landmark_side * landmark_side * 3;  // 150,528
inline constexpr std::size_t palm_anchor_count = 2016;

inline constexpr float pi_f = 3.1415927f;
inline constexpr float two_pi_f = 6.2831855f;
inline constexpr float half_pi_f = 1.5707964f;

struct Anchor {
  float x = 0;
  float y = 0;
};

struct Point {
  float x = 0;
  float y = 0;
};

struct Landmark {
  float x = 0;
  float y = 0;
  float z = 0;
};

// A rotated hand region; rotation in radians within [−π, π).
struct Region {
  float cx = 0;
  float cy = 0;
  float width = 0;
  float height = 0;
  float rotation = 0;
};

// One decoded palm; keypoints 0 (wrist) and 2 give the hand's axis.
struct PalmDetection {
  std::array<Point, 7> keypoints{};
  float cx = 0;
  float cy = 0;
  float width = 0;
  float height = 0;
  float score = 0;
};

// a − 2π ⌊(a + π) / 2π⌋: an angle brought into [−π, π).
float normalise(float a);

// The 2016 anchors of the palm detector (strides 8, 16, 16, 16; two a layer).
std::vector<Anchor> anchors();

// The whole frame scaled to fit and centred in 192 × 192 (padding 0) into
// `out` (at least 110,592 floats).
void letterbox(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, std::span<float> out);

// Probability of a raw detector score: clamped below at −100, 1 above 100.
float sigmoid_score(float raw);

// Palms whose score reaches `threshold`, from 18 box values per anchor.
std::vector<PalmDetection> decode_box(std::span<const float> boxes, std::span<const float> scores,
                                      std::span<const Anchor> anchors, float threshold);

// Intersection over union of two axis-aligned boxes given by centre and size.
float detection_overlap(const PalmDetection& a, const PalmDetection& b);

// Overlapping palms (overlap above `threshold`) merged by score weights, at
// most `max_count` answered.
std::vector<PalmDetection> weighted_suppression(std::vector<PalmDetection> detections, float threshold,
                                                std::size_t max_count);

// From letterbox coordinates into frame coordinates.
PalmDetection unletterbox(const PalmDetection& palm, std::size_t w, std::size_t h);

// The hand region around a palm (scale 2.6, shifted half the palm up the hand).
Region region_from_palm(const PalmDetection& palm, std::size_t w, std::size_t h);

// Whether the axis-aligned bounds of two regions overlap by more than 0.5.
bool regions_overlap(const Region& a, const Region& b);

// The 224 × 224 landmark input through a rotated region into `out` (at least
// 150,528 floats); every value is written.
void crop_transform(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, const Region& region,
                    std::span<float> out);

// Bilinear sample at a pixel position (clamped to the frame), channels / 255.
std::array<float, 3> to_input(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, float x, float y);

// 63 raw landmark values (224-pixel crop units) through the crop's region into the frame.
std::array<Landmark, 21> project_landmarks(std::span<const float> raw, const Region& region);

// The next frame's region from the landmarks (scale 2.0, shifted a tenth up).
Region roi_from_landmarks(std::span<const Landmark, 21> landmarks, std::size_t w, std::size_t h);

}  // namespace bx_player::hands::geom
