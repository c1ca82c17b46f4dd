#pragma once
// Local cameras through V4L2 (over libv4l2 with its conversions off): the
// capture nodes of /dev/video*, NV12 or YUYV at the closest size and rate,
// memory-mapped streaming.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bx_player/audience/camera/capture.hpp"

namespace bx_player::camera {

// A capture node: its device path with what the list shows of it.
struct V4l2Node {
  std::filesystem::path path;
  NativeCameraInfo info;
};

// The capture nodes under `dev` (video0, video1, … in number order); `by_id`
// names a node when one of its links points at it, else its bus.
std::vector<V4l2Node> v4l2_capture_nodes(const std::filesystem::path& dev = "/dev",
                                         const std::filesystem::path& by_id = "/dev/v4l/by-id");

std::shared_ptr<CaptureBackend> make_v4l2_backend();

}  // namespace bx_player::camera
