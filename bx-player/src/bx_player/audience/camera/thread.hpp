#pragma once
// The camera thread "bx-camera" (opens the source, publishes frames, makes
// stills, live pictures, small frames and previews, reports and backs off)
// and the watch thread "bx-camera-watch" (reopens a camera that stopped).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/audience/camera/sources.hpp"

namespace bx_player::camera {

// The size and rate the consumers of `source` need.
CaptureRequest capture_request(const CameraSource& source, bool raspberry_pi);

// What follows a frame loop that failed: report and wait.
struct FailurePlan {
  std::string status;
  std::string detail;
  std::chrono::milliseconds wait;
  bool counts_stall = false;
};
// `retries` is the back-off counter of the source's class (network or local
// stalls); it is reset when the source ran more than 10 s and advanced here.
FailurePlan failure_plan(bool network, bool stalled, bool published, std::chrono::milliseconds running,
                         std::uint32_t& net_retries, std::uint32_t& stall_retries);

// Whether the watch thread declares a stall.
bool watch_stalled(bool network, std::uint64_t now_ms, std::uint64_t last_frame_ms, std::uint64_t opened_ms,
                   std::uint64_t frames);

void camera_thread(std::shared_ptr<Shared> shared);
void camera_watch_thread(std::shared_ptr<Shared> shared);

}  // namespace bx_player::camera
