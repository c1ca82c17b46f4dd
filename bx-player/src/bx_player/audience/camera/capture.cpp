#include "bx_player/audience/camera/capture.hpp"

#include <pthread.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "bx_player/audience/camera/v4l2_capture.hpp"
#include "bx_player/link/heartbeat.hpp"

namespace bx_player::camera {

using namespace std::chrono_literals;

const char* pixel_format_name(PixelFormat format) { return format == PixelFormat::nv12 ? "NV12" : "YUYV"; }

namespace {

std::mutex backend_lock;
std::shared_ptr<CaptureBackend> installed_backend;

bool start_named(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<CaptureBackend> capture_backend() {
  std::lock_guard lock(backend_lock);
  if (!installed_backend) installed_backend = make_v4l2_backend();
  return installed_backend;
}

std::shared_ptr<CaptureBackend> set_capture_backend(std::shared_ptr<CaptureBackend> backend) {
  std::lock_guard lock(backend_lock);
  auto old = std::move(installed_backend);
  installed_backend = std::move(backend);
  return old;
}

std::optional<FrameSize> closest_size(const std::vector<FrameSize>& offered, std::uint32_t width,
                                      std::uint32_t height) {
  std::optional<FrameSize> best;
  std::uint64_t best_distance = 0;
  auto diff = [](std::uint32_t a, std::uint32_t b) -> std::uint64_t { return a > b ? a - b : b - a; };
  for (const auto& s : offered) {
    const auto d = diff(s.width, width) + diff(s.height, height);
    const auto area = std::uint64_t{s.width} * s.height;
    if (!best || d < best_distance ||
        (d == best_distance && area > std::uint64_t{best->width} * best->height)) {
      best = s;
      best_distance = d;
    }
  }
  return best;
}

std::optional<double> closest_rate(const std::vector<double>& offered, double fps) {
  std::optional<double> best;
  for (const double r : offered) {
    if (!std::isfinite(r) || r <= 0) continue;
    if (!best || std::abs(r - fps) < std::abs(*best - fps) || (std::abs(r - fps) == std::abs(*best - fps) && r > *best))
      best = r;
  }
  return best;
}

std::variant<std::unique_ptr<CaptureDevice>, std::string> choose_format(CaptureBackend& backend,
                                                                       std::uint32_t index, bool stills) {
  const std::uint32_t width = stills ? 1920 : 640, height = stills ? 1080 : 480;
  std::string cause;
  for (const auto format : {PixelFormat::nv12, PixelFormat::yuyv}) {
    auto opened = backend.open_camera(FormatRequest{index, format, width, height, 30});
    if (auto* e = std::get_if<std::string>(&opened)) {
      cause = *e;
      continue;
    }
    auto device = std::move(std::get<std::unique_ptr<CaptureDevice>>(opened));
    if (auto e = device->start_stream()) return *e;  // the device closes as it goes
    return device;
  }
  return "this camera offers no NV12 or YUYV picture (" + cause + ")";
}

void capture_thread(std::shared_ptr<CaptureLink> link, std::shared_ptr<CaptureBackend> backend, std::uint32_t index,
                    bool stills) {
  auto finish = [&] {
    {
      std::lock_guard lock(link->lock);
      link->done = true;
    }
    link->cv.notify_all();
  };
  auto opened = choose_format(*backend, index, stills);
  if (auto* e = std::get_if<std::string>(&opened)) {
    {
      std::lock_guard lock(link->lock);
      link->ready = *e;
    }
    finish();
    return;
  }
  auto device = std::move(std::get<std::unique_ptr<CaptureDevice>>(opened));
  {
    std::lock_guard lock(link->lock);
    link->ready = std::string();
  }
  link->cv.notify_all();
  while (!link->stop.load()) {
    auto take = device->next_frame(link->stop);
    if (!take.frame && !take.error) continue;  // stopped while waiting: the loop ends
    const bool failed = !take.frame;
    CaptureLink::Message message = take.frame ? CaptureLink::Message(std::move(*take.frame))
                                              : CaptureLink::Message(std::move(*take.error));
    std::unique_lock lock(link->lock);
    link->cv.wait(lock, [&] { return link->receiver_gone || link->frames.size() < CaptureLink::capacity; });
    if (link->receiver_gone) break;
    link->frames.push_back(std::move(message));
    lock.unlock();
    link->cv.notify_all();
    if (failed) break;
  }
  device->stop_stream();
  device.reset();
  finish();
}

NativeReader::~NativeReader() {
  if (!link_) return;
  link_->stop.store(true);
  std::unique_lock lock(link_->lock);
  link_->receiver_gone = true;
  link_->frames.clear();
  link_->cv.notify_all();
  link_->cv.wait_for(lock, 1s, [&] { return link_->done; });
}

std::optional<CaptureLink::Message> NativeReader::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(link_->lock);
  link_->cv.wait_for(lock, wait, [&] { return !link_->frames.empty() || link_->done; });
  if (!link_->frames.empty()) {
    auto m = std::move(link_->frames.front());
    link_->frames.pop_front();
    lock.unlock();
    link_->cv.notify_all();  // a place is free
    return m;
  }
  if (link_->done) return CaptureLink::Message(std::string("the camera stopped"));
  return std::nullopt;
}

std::variant<NativeReader, std::string> open_native(std::shared_ptr<CaptureBackend> backend, std::uint32_t index,
                                                   bool stills, std::chrono::milliseconds open_wait) {
  auto link = std::make_shared<CaptureLink>();
  try {
    std::thread([link, backend = std::move(backend), index, stills] {
      pthread_setname_np(pthread_self(), "bx-camera-read");
      capture_thread(link, backend, index, stills);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.code().message());
  }
  std::unique_lock lock(link->lock);
  link->cv.wait_for(lock, open_wait, [&] { return link->ready.has_value() || link->done; });
  if (link->ready && link->ready->empty()) {
    lock.unlock();
    return NativeReader(std::move(link), stills);
  }
  if (link->ready) return *link->ready;
  // No answer in time (or the thread ended without one): a camera that opens
  // later sees the flag before its first frame and closes again.
  link->stop.store(true);
  link->receiver_gone = true;
  link->cv.notify_all();
  return std::string("the camera did not open");
}

std::vector<NativeCameraInfo> list_native_cameras() { return capture_backend()->list_cameras(); }

std::vector<std::string> camera_names(CaptureBackend& backend) {
  std::vector<std::string> names;
  for (auto& c : backend.list_cameras()) names.push_back(std::move(c.name));
  return heartbeat::clip_all(std::move(names));
}

CameraListCache::CameraListCache(std::function<std::shared_ptr<CaptureBackend>()> backend, NowFn now, StartFn start)
    : backend_(std::move(backend)), now_(std::move(now)), start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> body) { return start_named("bx-camera-list", std::move(body)); };
}

std::optional<std::vector<std::string>> CameraListCache::list_cameras() {
  bool start = false;
  std::optional<std::vector<std::string>> copy;
  {
    std::lock_guard lock(lock_);
    if (!refreshing_ && (!refreshed_ || now() - *refreshed_ >= 180s)) {
      refreshing_ = true;
      start = true;
    }
    copy = names_;
  }
  if (start && !start_([this] { refresh(); })) {
    std::lock_guard lock(lock_);
    refreshing_ = false;
  }
  return copy;
}

void CameraListCache::refresh() {
  auto backend = backend_();
  auto names = backend ? camera_names(*backend) : std::vector<std::string>{};
  std::lock_guard lock(lock_);
  names_ = std::move(names);
  refreshed_ = now();
  refreshing_ = false;
}

std::optional<std::vector<std::string>> list_cameras() {
  // Lives with the process: a list thread may still be running at exit.
  static auto* cache = new CameraListCache([] { return capture_backend(); });
  return cache->list_cameras();
}

}  // namespace bx_player::camera
