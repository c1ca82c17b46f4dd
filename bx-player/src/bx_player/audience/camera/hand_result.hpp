#pragma once
// One tracked hand as the hand tracker finds it and the hands thread hands it on.

#include <array>

namespace bx_player::camera {

// Landmark order: 0 the wrist, then four points a finger for thumb, index,
// middle, ring and little finger, each from its base to its tip. x and y are
// fractions of the frame; z is in the scale of x.
struct HandResult {
  std::array<std::array<float, 3>, 21> landmarks{};
  const char* handedness = "Left";  // "Left" or "Right"
  float score = 0;                  // confidence of the label
  float presence = 0;               // the landmark model's hand presence
};

}  // namespace bx_player::camera
