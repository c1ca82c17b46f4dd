/*
 * Finds the video nodes that can capture and stream, opens one at the format, size and rate
 * nearest to a request, and hands out its pictures as RGB frames. A scan of the device directory
 * gives the numbering that both the camera list and opening rely on. Opening settles the format
 * with the driver, then passes the descriptor to a device object that owns it from there on. That
 * object expects its stream to be started before frames are asked for; each picture is copied out
 * of a mapped buffer, and the buffer goes back to the driver before the next wait.
 */
#include "bx_player/audience/camera/v4l2_capture.hpp"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "bx_player/audience/camera/frames.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::camera {

namespace {

namespace fs = std::filesystem;

std::string error_text(int e) { return std::strerror(e); }

// Repeats a call that a signal interrupted. On failure errno is still that of the ioctl, which the
// callers read for their messages.
int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = v4l2_ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The driver's text fields are fixed arrays, so the length is bounded by the array as well as by a
// terminating zero.
std::string fixed_text(const __u8* bytes, std::size_t size) {
  const auto* c = reinterpret_cast<const char*>(bytes);
  return core_wasm::text::valid_utf8(std::string(c, strnlen(c, size)));
}

std::uint32_t fourcc(PixelFormat f) { return f == PixelFormat::nv12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV; }

// MAP_FAILED marks an entry with nothing to unmap; release_buffers passes over it.
struct Mapped {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

// Owns the descriptor and the mapped buffers. A start_stream that fails halfway leaves its
// mappings in buffers_, where the destructor finds them.
class V4l2Device final : public CaptureDevice {
 public:
  V4l2Device(int fd, PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t stride)
      : fd_(fd), format_(format), width_(width), height_(height), stride_(stride) {}
  // The order matters: the driver must stop filling the buffers before they are unmapped, and both
  // steps need the descriptor still open.
  ~V4l2Device() override {
    if (streaming_) stop_stream();
    release_buffers();
    v4l2_close(fd_);
  }

  std::optional<std::string> start_stream() override {
    v4l2_requestbuffers req{};
    // Four is a wish; the driver writes the number it grants back into count, and the loop below
    // goes by that.
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return "the camera has no picture buffers: " + error_text(errno);
    if (req.count == 0) return std::string("the camera has no picture buffers");
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) return "the camera's picture buffer failed: " + error_text(errno);
      Mapped m;
      m.length = buf.length;
      m.start = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (m.start == MAP_FAILED) return "the camera's picture buffer failed: " + error_text(errno);
      // Stored before queueing, so a failed queue call still leaves the mapping to be released.
      // The position in buffers_ equals the driver's buffer index, which next_frame uses to look
      // it up.
      buffers_.push_back(m);
      // Queued ahead of STREAMON so that the driver has buffers to fill from the first picture on.
      if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) return "the camera's picture buffer failed: " + error_text(errno);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return "the camera's stream did not start: " + error_text(errno);
    streaming_ = true;
    return std::nullopt;
  }

  // Blocks until a whole picture is converted, an error occurs or stop is set. A stop returns
  // neither frame nor error, which is how a caller tells it from a failure.
  FrameTake next_frame(const std::atomic<bool>& stop) override {
    // Counts the bad pictures in a row, since a good one ends the call. Poll timeouts do not
    // count.
    int short_pictures = 0;
    while (!stop.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms limit lets the loop look at stop again even when the camera sends nothing.
      const int n = ::poll(&p, 1, 200);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {std::nullopt, "waiting for the camera failed: " + error_text(errno)};
      if (n == 0) continue;
      // An error flag that comes together with POLLIN does not end the call here; the waiting
      // picture is tried first.
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN))
        return {std::nullopt, std::string("the camera is gone")};
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
        // The descriptor is non-blocking, so a wake-up without a finished buffer shows as EAGAIN
        // and simply means waiting again.
        if (errno == EAGAIN) continue;
        return {std::nullopt, "the camera's picture could not be taken: " + error_text(errno)};
      }
      if (buf.index >= buffers_.size()) return {std::nullopt, std::string("the camera answered an unknown buffer")};
      const auto& m = buffers_[buf.index];
      // Never past what the camera wrote, nor past the buffer.
      const std::size_t used = std::min<std::size_t>(buf.bytesused, m.length);
      // Computed from the stride, not the width, because rows may carry padding at their end.
      const std::size_t needed =
          format_ == PixelFormat::nv12 ? nv12_length(stride_, height_) : yuyv_length(stride_, height_);
      std::optional<RgbFrame> frame;
      if (!(buf.flags & V4L2_BUF_FLAG_ERROR) && used >= needed) {
        // Packed RGB without row padding: 640x480 takes 640 * 480 * 3 = 921600 bytes.
        RgbFrame f{width_, height_, Bytes(std::size_t{width_} * height_ * 3)};
        const std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(m.start), used);
        if (format_ == PixelFormat::nv12)
          nv12_to_rgb(in, stride_, f.rgb, width_, height_);
        else
          yuyv_to_rgb(in, stride_, f.rgb, width_, height_);
        frame = std::move(f);
      }
      // Handed back after the conversion, because the driver may overwrite the buffer from here
      // on. Damaged pictures go back too, or the queue would run out of buffers.
      if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0)
        return {std::nullopt, "the camera's picture could not be handed back: " + error_text(errno)};
      if (frame) return {std::move(frame), std::nullopt};
      // A damaged or short picture is skipped; a camera that sends only those fails.
      if (++short_pictures >= 30) return {std::nullopt, std::string("the camera sends incomplete pictures")};
    }
    return {};
  }

  // Does nothing when no stream runs, so calling it and then destroying the device is fine.
  void stop_stream() override {
    if (!streaming_) return;
    streaming_ = false;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
  }

 private:
  // Unmaps first, then asks for zero buffers, which tells the driver to free its own.
  void release_buffers() {
    for (auto& m : buffers_)
      if (m.start != MAP_FAILED) v4l2_munmap(m.start, m.length);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  int fd_;
  PixelFormat format_;
  // The values the driver settled on, which may differ from the request; stride_ is in bytes per
  // row.
  std::uint32_t width_, height_, stride_;
  std::vector<Mapped> buffers_;
  bool streaming_ = false;
};

// Lists the discrete sizes, or one fitted size when the driver describes a range. The list is
// empty when the driver enumerates nothing, and open_camera then tries the wanted size itself.
std::vector<FrameSize> offered_sizes(int fd, std::uint32_t pixel_format, std::uint32_t want_w, std::uint32_t want_h) {
  std::vector<FrameSize> out;
  v4l2_frmsizeenum e{};
  e.pixel_format = pixel_format;
  for (e.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) == 0; ++e.index) {
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      out.push_back({e.discrete.width, e.discrete.height});
      continue;
    }
    // A range: the wanted size held inside it, on its steps.
    const auto& s = e.stepwise;
    auto fit = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
      v = std::clamp(v, lo, hi);
      // Rounds down to a step counted from the minimum: with lo 160 and step 16, 645 becomes 160 +
      // 30 * 16 = 640. A step of 0 or 1 skips the division.
      if (step > 1) v = lo + (v - lo) / step * step;
      return v;
    };
    out.push_back({fit(want_w, s.min_width, s.max_width, s.step_width),
                   fit(want_h, s.min_height, s.max_height, s.step_height)});
    break;
  }
  return out;
}

// V4L2 describes the time per frame, so a rate is the interval turned upside down: 1/30 s gives
// 30, 1001/30000 s gives about 29.97.
std::optional<double> offered_rate(int fd, std::uint32_t pixel_format, FrameSize size, double fps) {
  std::vector<double> rates;
  v4l2_frmivalenum e{};
  e.pixel_format = pixel_format;
  e.width = size.width;
  e.height = size.height;
  for (e.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) == 0; ++e.index) {
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (e.discrete.numerator > 0) rates.push_back(double(e.discrete.denominator) / e.discrete.numerator);
      continue;
    }
    const auto& s = e.stepwise;  // slowest rate at max, fastest at min
    const double fastest = s.min.numerator ? double(s.min.denominator) / s.min.numerator : fps;
    const double slowest = s.max.numerator ? double(s.max.denominator) / s.max.numerator : fps;
    // For a range the wanted rate itself is held between the two ends, so it stays as it is when
    // the camera can do it.
    rates.push_back(std::clamp(fps, std::min(slowest, fastest), std::max(slowest, fastest)));
    break;
  }
  return closest_rate(rates, fps);
}

class V4l2Backend final : public CaptureBackend {
 public:
  std::vector<NativeCameraInfo> list_cameras() override {
    std::vector<NativeCameraInfo> out;
    for (auto& n : v4l2_capture_nodes()) out.push_back(std::move(n.info));
    return out;
  }

  // r.camera is a position in the node list, which is scanned anew for each opening. Until the
  // device object takes over the descriptor, failures after v4l2_fd_open go through fail, which
  // closes it.
  std::variant<std::unique_ptr<CaptureDevice>, std::string> open_camera(const FormatRequest& r) override {
    const auto nodes = v4l2_capture_nodes();
    if (r.camera >= nodes.size()) return std::string("the camera is no longer connected");
    const auto& path = nodes[r.camera].path;
    const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return "the camera could not be opened: " + error_text(errno);
    const int fd = v4l2_fd_open(raw, V4L2_DISABLE_CONVERSION);
    if (fd < 0) {
      // Kept aside because close may change errno.
      const int e = errno;
      ::close(raw);
      return "the camera could not be opened: " + error_text(e);
    }
    auto fail = [fd](std::string text) {
      v4l2_close(fd);
      return std::variant<std::unique_ptr<CaptureDevice>, std::string>(std::move(text));
    };
    const std::uint32_t want = fourcc(r.format);
    bool offered = false;
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (d.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &d) == 0; ++d.index)
      if (d.pixelformat == want) offered = true;
    const std::string no_format = std::string("the camera offers no ") + pixel_format_name(r.format) + " picture";
    if (!offered) return fail(no_format);
    const auto size = closest_size(offered_sizes(fd, want, r.width, r.height), r.width, r.height)
                          .value_or(FrameSize{r.width, r.height});
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = size.width;
    f.fmt.pix.height = size.height;
    f.fmt.pix.pixelformat = want;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    // The driver may adjust the fields instead of refusing, so the code below checks the format
    // again and works with the size and stride found in f.
    if (xioctl(fd, VIDIOC_S_FMT, &f) < 0) return fail("the camera refused the picture format: " + error_text(errno));
    if (f.fmt.pix.pixelformat != want) return fail(no_format);
    if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0) return fail("the camera gave no picture size");
    // A row of NV12 luma needs one byte per pixel and YUYV two: at width 640 that is 640 or 1280
    // bytes. The larger of this and the reported stride is used.
    const std::uint32_t min_stride = r.format == PixelFormat::nv12 ? f.fmt.pix.width : f.fmt.pix.width * 2;
    const std::uint32_t stride = std::max(f.fmt.pix.bytesperline, min_stride);
    if (const auto rate = offered_rate(fd, want, {f.fmt.pix.width, f.fmt.pix.height}, r.fps)) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd, VIDIOC_G_PARM, &p) == 0 && (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        // Rates as a fraction of whole thousandths of a second.
        p.parm.capture.timeperframe.numerator = 1000;
        // Rounded to the nearest whole number: 29.97 becomes 29970, an interval of 1000/29970 s.
        p.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(*rate * 1000 + 0.5);
        xioctl(fd, VIDIOC_S_PARM, &p);  // a camera that keeps its own rate still streams
      }
    }
    return std::unique_ptr<CaptureDevice>(
        std::make_unique<V4l2Device>(fd, r.format, f.fmt.pix.width, f.fmt.pix.height, stride));
  }
};

}  // namespace

// A directory that cannot be read counts as empty: without the device directory there are no
// nodes, without the links the names come from the bus.
std::vector<V4l2Node> v4l2_capture_nodes(const fs::path& dev, const fs::path& by_id) {
  std::vector<std::pair<unsigned long, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    const auto digits = name.substr(5);
    // Six digits at most keep stoul within range.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 6)
      continue;
    found.emplace_back(std::stoul(digits), it->path());
  }
  // Sorts by the number first, so video2 comes before video10.
  std::sort(found.begin(), found.end());
  // Stable names: the by-id links that point at each node.
  std::vector<std::pair<fs::path, std::string>> links;
  for (fs::directory_iterator it(by_id, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto target = fs::canonical(it->path(), e2);
    if (!e2) links.emplace_back(target, it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the alphabetically first link win when several
  // point at one node.
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<V4l2Node> out;
  for (const auto& [number, path] : found) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const int rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (rc < 0) continue;
    // capabilities covers the whole physical device and device_caps this node alone, so a node
    // that carries no pictures is not taken for a camera.
    const auto caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    V4l2Node node;
    node.path = path;
    // The position among accepted nodes, not the number in the path: if video0 and video2 pass,
    // they get 0 and 1. open_camera counts the same way.
    node.info.index = static_cast<std::uint32_t>(out.size());
    node.info.name = fixed_text(cap.card, sizeof cap.card);
    std::error_code e3;
    const auto canonical = fs::canonical(path, e3);
    for (const auto& [target, name] : links)
      if (!e3 && target == canonical) {
        node.info.id = name;
        break;
      }
    if (node.info.id.empty()) node.info.id = fixed_text(cap.bus_info, sizeof cap.bus_info);
    out.push_back(std::move(node));
  }
  return out;
}

std::shared_ptr<CaptureBackend> make_v4l2_backend() { return std::make_shared<V4l2Backend>(); }

}  // namespace bx_player::camera
