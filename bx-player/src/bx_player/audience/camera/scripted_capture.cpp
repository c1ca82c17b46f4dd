/*
 * Simulates capture devices from descriptions, with chosen delays, failures and picture sizes.
 * `open_camera` copies the description under the backend's lock, settles size and rate, and
 * returns a device working from that copy, so a later `set_cameras` does not change a device
 * already open. Devices report back through `record` and the picture counter. They hold a plain
 * reference, so the backend must outlive them.
 */
#include "bx_player/audience/camera/scripted_capture.hpp"

#include <algorithm>
#include <thread>

#include "bx_player/audience/camera/frames.hpp"

namespace bx_player::camera {

namespace {

using namespace std::chrono_literals;

// Whole rates print without decimals: 30.0 gives "30", while 29.97 gives "29.970000".
std::string rate_text(double r) {
  const auto whole = static_cast<long>(r);
  return static_cast<double>(whole) == r ? std::to_string(whole) : std::to_string(r);
}

class ScriptedDevice final : public CaptureDevice {
 public:
  ScriptedDevice(ScriptedCaptureBackend& backend, ScriptedCamera camera, std::uint32_t index, PixelFormat format,
                 FrameSize size)
      : backend_(backend), camera_(std::move(camera)), index_(index), format_(format), size_(size) {
    // One picture in the camera's own layout, converted at every take.
    const std::size_t w = size.width, h = size.height;
    if (format == PixelFormat::nv12) {
      stride_ = w;
      raw_.assign(nv12_length(w, h), 128);
      // The Y plane is the first w × h bytes, 307200 for 640 × 480; the chroma rows after it keep
      // 128.
      std::fill_n(raw_.begin(), w * h, camera_.luma);
    } else {
      stride_ = w * 2;
      raw_.assign(yuyv_length(w * 2, h), 128);
      // In YUYV the even bytes are Y; the odd ones, U and V, keep 128.
      for (std::size_t i = 0; i < raw_.size(); i += 2) raw_[i] = camera_.luma;
    }
  }
  ~ScriptedDevice() override { backend_.record("close " + std::to_string(index_)); }

  std::optional<std::string> start_stream() override {
    backend_.record("start " + std::to_string(index_));
    return camera_.stream_error;
  }

  // A take ends in one of three ways: a picture, an error text, or neither when the stop flag is
  // set. The gap is waited before the limits are checked, so a failure arrives no sooner than a
  // picture would.
  FrameTake next_frame(const std::atomic<bool>& stop) override {
    // The gap, waited in slices so that the stop flag is seen.
    const auto until = std::chrono::steady_clock::now() + camera_.frame_gap;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.load()) return {};
      // A gap of 50 ms is slept as about 20, 20 and 10 ms. If the end passes between the check and
      // this line, the negative rest returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), 20ms));
    }
    if (stop.load()) return {};
    // `taken_` counts finished takes: with a limit of 3, three pictures arrive and the fourth take
    // fails. When both limits are reached, unplugging wins over hanging.
    if (camera_.unplug_after && taken_ >= *camera_.unplug_after) return {std::nullopt, std::string("the camera is gone")};
    if (camera_.hang_after && taken_ >= *camera_.hang_after) {
      while (!stop.load()) std::this_thread::sleep_for(20ms);
      return {};
    }
    ++taken_;
    backend_.pictures_.fetch_add(1);
    RgbFrame f{size_.width, size_.height, Bytes(std::size_t{size_.width} * size_.height * 3)};
    if (format_ == PixelFormat::nv12)
      nv12_to_rgb(raw_, stride_, f.rgb, size_.width, size_.height);
    else
      yuyv_to_rgb(raw_, stride_, f.rgb, size_.width, size_.height);
    return {std::move(f), std::nullopt};
  }

  void stop_stream() override { backend_.record("stop " + std::to_string(index_)); }

 private:
  ScriptedCaptureBackend& backend_;
  ScriptedCamera camera_;
  std::uint32_t index_;
  PixelFormat format_;
  FrameSize size_;
  std::size_t stride_ = 0;
  Bytes raw_;
  std::uint64_t taken_ = 0;
};

}  // namespace

void ScriptedCaptureBackend::set_cameras(std::vector<ScriptedCamera> cameras) {
  std::lock_guard lock(lock_);
  cameras_ = std::move(cameras);
}

void ScriptedCaptureBackend::set_list_fails(bool fails) {
  std::lock_guard lock(lock_);
  list_fails_ = fails;
}

void ScriptedCaptureBackend::record(std::string call) {
  std::lock_guard lock(lock_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedCaptureBackend::calls() const {
  std::lock_guard lock(lock_);
  return calls_;
}

std::vector<NativeCameraInfo> ScriptedCaptureBackend::list_cameras() {
  std::lock_guard lock(lock_);
  // Pushed directly, since `record` would lock `lock_` a second time and deadlock. The call is
  // logged even when the listing then fails.
  calls_.push_back("list");
  std::vector<NativeCameraInfo> out;
  if (list_fails_) return out;
  for (std::size_t i = 0; i < cameras_.size(); ++i)
    out.push_back({static_cast<std::uint32_t>(i), cameras_[i].id, cameras_[i].name});
  return out;
}

std::variant<std::unique_ptr<CaptureDevice>, std::string> ScriptedCaptureBackend::open_camera(
    const FormatRequest& r) {
  ScriptedCamera camera;
  {
    std::lock_guard lock(lock_);
    calls_.push_back("open " + std::to_string(r.camera) + " " + pixel_format_name(r.format) + " " +
                     std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.fps));
    if (r.camera >= cameras_.size()) return std::string("the camera is no longer connected");
    // Working on a copy lets the lock go before the delay, so other calls go on while this open
    // sleeps.
    camera = cameras_[r.camera];
  }
  if (camera.open_delay.count() > 0) std::this_thread::sleep_for(camera.open_delay);
  if (std::find(camera.formats.begin(), camera.formats.end(), r.format) == camera.formats.end())
    return std::string("the camera offers no ") + pixel_format_name(r.format) + " picture";
  const auto size = closest_size(camera.sizes, r.width, r.height);
  if (!size) return std::string("the camera offers no picture size");
  // Without a listed rate the requested one is logged. The rate reaches only the record;
  // `frame_gap` sets the pace of the pictures.
  const auto rate = closest_rate(camera.rates, r.fps).value_or(r.fps);
  record("opened " + std::to_string(size->width) + "x" + std::to_string(size->height) + "@" + rate_text(rate));
  return std::unique_ptr<CaptureDevice>(std::make_unique<ScriptedDevice>(*this, camera, r.camera, r.format, *size));
}

}  // namespace bx_player::camera
