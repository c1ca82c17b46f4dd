#include "brastelline_desktop/media/monitor.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <turbojpeg.h>

#include "brastelline_desktop/media/codecs.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/text.hpp"

namespace brastelline_desktop::monitor {

namespace {

std::int64_t monitor_system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint32_t monitor_even(double v) {
  auto r = static_cast<std::uint32_t>(std::llround(v / 2.0)) * 2u;
  return std::max<std::uint32_t>(r, 2u);
}

}  // namespace

std::optional<TopWindow> pick_target(const std::vector<TopWindow>& windows) {
  for (const auto& w : windows)
    if (w.title && *w.title == player_title) return w;
  std::optional<TopWindow> best;
  std::int64_t best_area = -1;
  for (const auto& w : windows) {
    if (w.title && *w.title == monitor_title) continue;
    const std::int64_t area = w.frame ? w.frame->first * w.frame->second : 0;
    if (area >= best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

std::pair<std::uint32_t, std::uint32_t> frame_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {1280, 720};
  const double s = std::min({1.0, 720.0 / std::min(w, h), 1280.0 / std::max(w, h)});
  return {monitor_even(w * s), monitor_even(h * s)};
}

core_wasm::Result<Frame> encode_frame(const platform::Image& image) {
  using R = core_wasm::Result<Frame>;
  auto [W, H] = frame_size(image.width, image.height);
  std::string pixels;
  const std::size_t out_bytes = static_cast<std::size_t>(W) * H * 4;
  if (image.width == 0 || image.height == 0) {
    pixels.assign(out_bytes, '\0');
    for (std::size_t i = 3; i < out_bytes; i += 4) pixels[i] = '\xff';
  } else if (W == image.width && H == image.height) {
    if (image.rgba.size() < out_bytes) return R::failure("the picture is shorter than its size");
    pixels = image.rgba;
  } else {
    if (image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
      return R::failure("the picture is shorter than its size");
    auto scaled = codecs::scale_rgba(image.rgba, image.width, image.height, W, H);
    if (!scaled) return R::failure(scaled.error());
    pixels = std::move(*scaled);
  }
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return R::failure("the JPEG encoder cannot start");
  unsigned long size = tjBufSize(static_cast<int>(W), static_cast<int>(H), TJSAMP_420);
  std::string jpeg;
  jpeg.reserve(static_cast<std::size_t>(W) * H / 4);
  std::vector<unsigned char> buffer(size);
  unsigned char* out = buffer.data();
  const int rc = tjCompress2(tj, reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<int>(W), 0,
                             static_cast<int>(H), TJPF_RGBA, &out, &size, TJSAMP_420, 72,
                             TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  std::string error = rc != 0 ? tjGetErrorStr2(tj) : "";
  tjDestroy(tj);
  if (rc != 0) return R::failure("jpeg: " + error);
  jpeg.assign(reinterpret_cast<const char*>(out), size);
  return Frame{std::move(jpeg), W, H};
}

std::string capture_failure_reason(std::string_view error) {
  const std::string lower = core_wasm::text::ascii_lower(error);
  if (lower.find("permission") != std::string::npos || lower.find("not authorized") != std::string::npos ||
      lower.find("denied") != std::string::npos)
    return "permission";
  return "capture_failed";
}

std::optional<double> frame_rate(std::deque<std::int64_t>& times, std::int64_t now_ms) {
  while (!times.empty() && now_ms - times.front() > 10'000) times.pop_front();
  if (times.size() < 2) return std::nullopt;
  const double n = static_cast<double>(times.size());
  const double span = static_cast<double>(std::max<std::int64_t>(times.back() - times.front(), 1));
  return std::round((n - 1) * 10'000 / span) / 10.0;
}

// ---------------------------------------------------------------- the monitor

LiveMonitors::LiveMonitors(Surroundings around) : around_(std::move(around)) {
  if (!around_.now_ms) around_.now_ms = monitor_system_ms;
}

Json LiveMonitors::frame_stats_locked() const {
  Json stats = Json::object();
  if (monitor_ && monitor_->width != 0) {
    stats["height"] = monitor_->height;
    stats["width"] = monitor_->width;
  }
  stats["method"] = "window";
  return stats;
}

bool LiveMonitors::start(const MonitorArgs& args, Report report) {
  end(std::nullopt);
  if (report) (*report)("starting", std::nullopt, std::nullopt, Json{{"method", "window"}});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    RunningMonitor m;
    m.args = args;
    m.started_at = std::chrono::steady_clock::now();
    m.report = std::move(report);
    m.stop = stop;
    monitor_ = std::move(m);
  }
  const std::chrono::milliseconds interval(1000 / std::max<std::uint32_t>(args.fps, 1));
  const std::string id = args.monitor_id;
  try {
    std::thread([self = shared_from_this(), id, interval, stop] {
      pthread_setname_np(pthread_self(), "bx-monitor");
      self->capture_loop(id, interval, stop);
    }).detach();
  } catch (const std::system_error&) {
    // No frames then; the monitor still ends at its time limit.
  }
  if (around_.open_window) around_.open_window();
  if (around_.after)
    around_.after(std::chrono::seconds(args.max_s), [self = shared_from_this(), id] { self->notify(id, "ended"); });
  return true;
}

void LiveMonitors::end(const std::optional<std::string>& monitor_id) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    if (monitor_ && (!monitor_id || *monitor_id == monitor_->args.monitor_id)) id = monitor_->args.monitor_id;
  }
  if (id) notify(*id, "ended");
}

void LiveMonitors::notify(const std::string& monitor_id, const std::string& status,
                          const std::optional<std::string>& reason, const std::optional<std::string>& detail) {
  std::optional<RunningMonitor> taken;
  Json stats;
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    if (monitor_ && monitor_->args.monitor_id == monitor_id) {
      stats = frame_stats_locked();
      taken = std::move(monitor_);
      monitor_.reset();
      close = true;
    } else {
      close = !monitor_;
    }
  }
  if (taken) {
    taken->stop->store(true);
    if (!taken->final_sent && taken->report) (*taken->report)(status, reason, detail, stats);
  }
  if (close && around_.close_window_step) around_.close_window_step();
}

void LiveMonitors::report(const std::string& status, const std::optional<std::string>& reason,
                          const std::optional<std::string>& detail) {
  std::string id;
  Report sink;
  Json stats;
  {
    std::lock_guard lock(mutex_);
    if (!monitor_ || monitor_->final_sent) return;
    stats = frame_stats_locked();
    if (auto fps = frame_rate(monitor_->frame_times, around_.now_ms())) stats["fps"] = *fps;
    if (status == "ended" || status == "failed") monitor_->final_sent = true;
    id = monitor_->args.monitor_id;
    sink = monitor_->report;
  }
  if (sink) (*sink)(status, reason, detail, stats);
  if (status == "failed") notify(id, "failed");
}

core_wasm::Result<Json> LiveMonitors::monitor_args() const {
  std::lock_guard lock(mutex_);
  if (!monitor_) return core_wasm::Result<Json>::failure("No live monitor is running.");
  const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            monitor_->started_at);
  Json out = Json::object();
  out["fps"] = monitor_->args.fps;
  out["media_url"] = monitor_->args.media_url;
  out["monitor_id"] = monitor_->args.monitor_id;
  out["queued_ms"] = static_cast<std::uint64_t>(queued.count());
  out["token"] = monitor_->args.token;
  return out;
}

FrameReply LiveMonitors::frame_reply() const {
  std::shared_ptr<const std::string> frame;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    if (monitor_ && monitor_->frame) {
      frame = monitor_->frame;
      seq = monitor_->seq;
    }
  }
  FrameReply reply;
  reply.headers = {{"Cache-Control", "no-store"}};
  if (!frame) return reply;
  reply.status = 200;
  reply.content_type = "image/jpeg";
  reply.headers.emplace_back("X-Seq", std::to_string(seq));
  reply.body = *frame;
  return reply;
}

bool LiveMonitors::store_frame(const std::string& monitor_id, Frame frame) {
  auto jpeg = std::make_shared<const std::string>(std::move(frame.jpeg));
  std::lock_guard lock(mutex_);
  if (!monitor_ || monitor_->args.monitor_id != monitor_id) return false;
  monitor_->frame = std::move(jpeg);
  monitor_->seq += 1;
  monitor_->width = frame.width;
  monitor_->height = frame.height;
  const std::int64_t now = around_.now_ms();
  monitor_->frame_times.push_back(now);
  while (!monitor_->frame_times.empty() && now - monitor_->frame_times.front() > 10'000)
    monitor_->frame_times.pop_front();
  return true;
}

bool LiveMonitors::running() const {
  std::lock_guard lock(mutex_);
  return monitor_.has_value();
}

void LiveMonitors::capture_loop(const std::string& monitor_id, std::chrono::milliseconds interval,
                                std::shared_ptr<std::atomic<bool>> stop) {
  int failed = 0;
  while (!stop->load()) {
    const auto pass_start = std::chrono::steady_clock::now();
    std::optional<std::string> error;
    std::optional<Frame> frame;
    if (!around_.capture) {
      error = "window capture is denied: no capture on this system";
    } else if (auto windows = around_.capture->list(); !windows) {
      error = windows.error();
    } else if (auto target = pick_target(*windows); !target) {
      error = "The player window is not on screen.";
    } else if (auto image = around_.capture->capture(target->id); !image) {
      error = image.error();
    } else if (auto encoded = encode_frame(*image); !encoded) {
      error = encoded.error();
    } else {
      frame = std::move(*encoded);
    }
    if (frame) {
      failed = 0;
      if (!store_frame(monitor_id, std::move(*frame))) return;
    } else {
      ++failed;
      bx_player::log::debug(log_target, "monitor capture: " + *error);
      if (failed >= 10) {
        notify(monitor_id, "failed", capture_failure_reason(*error),
               *error + " (" + std::to_string(failed) + " captures in a row)");
        return;
      }
    }
    const auto spent = std::chrono::steady_clock::now() - pass_start;
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(interval - spent);
    std::this_thread::sleep_for(std::max(rest, std::chrono::milliseconds(20)));
  }
}

}  // namespace brastelline_desktop::monitor
