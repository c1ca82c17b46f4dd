#pragma once
// The boot screen's progress record and its "boot" message for the renderer
// page: the boot animation, the shared start time of a wall, the download
// progress and this panel's place in the wall's canvas.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::runtime {

struct BootProgress {
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  std::string mode;  // "simple" or "cinematic"
  // Server time at which the animation plays on every panel of the wall.
  std::optional<std::int64_t> at;
  // The message always carries "at" (null until chosen); a wall chooses it.
  bool shared_start = false;
  std::optional<Progress> progress;
  // Canvas width and height, then the panel's x, y, width and height.
  std::optional<std::array<double, 6>> panel;
  // Server time at which the renderer said hello while the boot screen showed.
  std::optional<std::int64_t> hello_at;
  bool finished = false;
};

// {"type": "boot", "v": 1, "mode", "now", "at", "progress", and "canvas" and
// "rect" when the panel is placed}; numbers that are not finite become null.
core_wasm::Json boot_progress_message(const BootProgress& record, std::int64_t now);
// Whether two placements are the same: both absent, or all six numbers equal
// (a value that is not a number never equals anything).
bool same_panel(const std::optional<std::array<double, 6>>& a, const std::optional<std::array<double, 6>>& b);
// A wall start time chosen here: the first multiple of 500 ms at least 120 ms ahead of `now`.
std::int64_t snap_boot_start(std::int64_t now);

}  // namespace bx_player::runtime
