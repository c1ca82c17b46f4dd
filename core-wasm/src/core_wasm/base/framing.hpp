#pragma once
// Crop rectangles of the booth's pictures.

#include "core_wasm/base/json.hpp"

namespace core_wasm::framing {

// Left, top, width and height of a crop, in pixels or shares of the frame.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// {"h", "w", "x", "y"}: whole values below 2^53 as integers, other finite
// values as doubles, the rest as null.
Json rect_value(const Rect& r);

}  // namespace core_wasm::framing
