#pragma once
// Native capture: a local camera read inside the player through a capture
// backend (V4L2 on Linux, or the scripted one of the tests), on the thread
// "bx-camera-read", which hands RGB frames to the camera thread over a link of
// capacity 2; and the cached list of connected cameras for the status snapshot.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/audience/camera/shared.hpp"

namespace bx_player::camera {

enum class PixelFormat : std::uint8_t { nv12, yuyv };
// "NV12" or "YUYV".
const char* pixel_format_name(PixelFormat format);

// What one open attempt asks of a camera: the backend picks the format the
// camera offers in that pixel format closest to the size and rate.
struct FormatRequest {
  std::uint32_t camera = 0;  // position in the backend's list
  PixelFormat format = PixelFormat::nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const FormatRequest&) const = default;
};

// One connected camera: its position in the list, the system's identifier
// and its display name.
struct NativeCameraInfo {
  std::uint32_t index = 0;
  std::string id;
  std::string name;
  bool operator==(const NativeCameraInfo&) const = default;
};

// A picture as the camera delivered it, converted to RGB.
struct RgbFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb;
};

// One take from a streaming camera: a frame, a failure text, or neither when
// the stop flag was seen while waiting.
struct FrameTake {
  std::optional<RgbFrame> frame;
  std::optional<std::string> error;
};

// An open camera. Destroying it closes the camera.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Starts the delivery of pictures; the failure's text otherwise.
  virtual std::optional<std::string> start_stream() = 0;
  // Waits for the next picture, looking at `stop` at least every 200 ms.
  virtual FrameTake next_frame(const std::atomic<bool>& stop) = 0;
  // Ends the delivery; errors are ignored.
  virtual void stop_stream() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The connected cameras in the system's order; empty when the system fails.
  virtual std::vector<NativeCameraInfo> list_cameras() = 0;
  // Opens a camera with the closest format in the requested pixel format; a
  // readable failure text when the camera offers none or cannot be opened.
  virtual std::variant<std::unique_ptr<CaptureDevice>, std::string> open_camera(const FormatRequest& request) = 0;
};

// The process's backend: V4L2 unless one was installed (tests, tools).
std::shared_ptr<CaptureBackend> capture_backend();
// Installs a backend; none goes back to V4L2. Answers the one it replaces.
std::shared_ptr<CaptureBackend> set_capture_backend(std::shared_ptr<CaptureBackend> backend);

// A size a camera offers, and the one of a list closest to a request (the
// smallest sum of side differences; a tie goes to the larger picture).
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
std::optional<FrameSize> closest_size(const std::vector<FrameSize>& offered, std::uint32_t width,
                                      std::uint32_t height);
// The offered rate closest to `fps` (a tie goes to the faster).
std::optional<double> closest_rate(const std::vector<double>& offered, double fps);

// The link between "bx-camera-read" and the camera thread: the ready report,
// the frames (at most 2 queued) and the end of the capture thread, with the
// stop flag. One lock guards it all.
struct CaptureLink {
  using Message = std::variant<RgbFrame, std::string>;
  std::mutex lock;
  std::condition_variable cv;
  // The ready report: empty text for "the camera is open", else the failure.
  std::optional<std::string> ready;
  std::deque<Message> frames;
  bool receiver_gone = false;  // the reader was dropped
  bool done = false;           // the capture thread has ended
  std::atomic<bool> stop{false};
  static constexpr std::size_t capacity = 2;
};

// Opens the camera in NV12, else in YUYV, at 1920 × 1080 with `stills` or
// 640 × 480 without, 30 per second, and starts its stream.
std::variant<std::unique_ptr<CaptureDevice>, std::string> choose_format(CaptureBackend& backend,
                                                                       std::uint32_t index, bool stills);

// Body of "bx-camera-read".
void capture_thread(std::shared_ptr<CaptureLink> link, std::shared_ptr<CaptureBackend> backend, std::uint32_t index,
                    bool stills);

// The camera thread's end of a native camera. Dropping it stops the capture
// thread and waits at most 1 s for it to end.
class NativeReader {
 public:
  NativeReader(std::shared_ptr<CaptureLink> link, bool stills) : link_(std::move(link)), stills_(stills) {}
  NativeReader(NativeReader&&) = default;
  NativeReader& operator=(NativeReader&&) = delete;
  ~NativeReader();
  bool stills() const { return stills_; }
  // Waits up to `wait` for a message; none when nothing came. A closed link
  // (the capture thread ended) answers a failure text.
  std::optional<CaptureLink::Message> receive(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<CaptureLink> link_;
  bool stills_ = false;
};

// Starts "bx-camera-read" for the camera and waits up to `open_wait` for its
// report: the reader, or the failure text.
std::variant<NativeReader, std::string> open_native(std::shared_ptr<CaptureBackend> backend, std::uint32_t index,
                                                   bool stills,
                                                   std::chrono::milliseconds open_wait = std::chrono::seconds(20));

// The connected cameras of the process's backend.
std::vector<NativeCameraInfo> list_native_cameras();
// Display names of the connected cameras, cleaned for the status snapshot.
std::vector<std::string> camera_names(CaptureBackend& backend);

// The list of camera names the status snapshot shows, refreshed in the
// background at most every 180 s and never on the caller's thread.
class CameraListCache {
 public:
  using NowFn = std::function<Clock::time_point()>;
  // Starts a detached job; false when the system refuses a thread.
  using StartFn = std::function<bool(std::function<void()>)>;
  CameraListCache(std::function<std::shared_ptr<CaptureBackend>()> backend, NowFn now = {}, StartFn start = {});
  // The last list made; none before the first. Starts a refresh when due.
  std::optional<std::vector<std::string>> list_cameras();

 private:
  void refresh();  // body of "bx-camera-list"
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::function<std::shared_ptr<CaptureBackend>()> backend_;
  NowFn now_;
  StartFn start_;
  std::mutex lock_;
  std::optional<std::vector<std::string>> names_;
  std::optional<Clock::time_point> refreshed_;
  bool refreshing_ = false;
};

// The process's camera list (over `capture_backend()`).
std::optional<std::vector<std::string>> list_cameras();

}  // namespace bx_player::camera
