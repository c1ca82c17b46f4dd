#pragma once
// A capture backend that plays cameras described in advance and records every
// call made of it: for tests and for trying the camera thread without a
// camera. Its pictures are NV12 or YUYV pictures run through the same
// conversions as a real camera's.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/audience/camera/capture.hpp"

namespace bx_player::camera {

struct ScriptedCamera {
  std::string id;
  std::string name;
  // The pixel formats it offers; an empty list is a camera of MJPEG only.
  std::vector<PixelFormat> formats = {PixelFormat::nv12, PixelFormat::yuyv};
  std::vector<FrameSize> sizes = {{640, 480}, {1280, 720}, {1920, 1080}};
  std::vector<double> rates = {15, 30};
  // The failure text of the stream's start, if it fails.
  std::optional<std::string> stream_error;
  // Time the open takes.
  std::chrono::milliseconds open_delay{0};
  // Time between pictures.
  std::chrono::milliseconds frame_gap{10};
  // After this many pictures the next take fails ("unplugged").
  std::optional<std::uint64_t> unplug_after;
  // After this many pictures it sends nothing more, without failing ("hung").
  std::optional<std::uint64_t> hang_after;
  // Y of the pictures (U and V are 128: grey).
  std::uint8_t luma = 128;
};

class ScriptedCaptureBackend final : public CaptureBackend {
 public:
  explicit ScriptedCaptureBackend(std::vector<ScriptedCamera> cameras = {}) : cameras_(std::move(cameras)) {}

  void set_cameras(std::vector<ScriptedCamera> cameras);
  // Every enumeration fails (an empty list).
  void set_list_fails(bool fails);

  std::vector<NativeCameraInfo> list_cameras() override;
  std::variant<std::unique_ptr<CaptureDevice>, std::string> open_camera(const FormatRequest& request) override;

  // The calls so far, in order: "list", "open <i> <NV12|YUYV> <w>x<h>@<fps>",
  // "opened <w>x<h>@<fps>", "start <i>", "stop <i>", "close <i>".
  std::vector<std::string> calls() const;
  void record(std::string call);
  // Pictures delivered so far, all cameras.
  std::uint64_t pictures() const { return pictures_.load(); }
  std::atomic<std::uint64_t> pictures_{0};

 private:
  mutable std::mutex lock_;
  std::vector<ScriptedCamera> cameras_;
  bool list_fails_ = false;
  std::vector<std::string> calls_;
};

}  // namespace bx_player::camera
