#pragma once
// The live monitor: while the service watches this screen, a "bx-monitor"
// thread captures the player window at the wanted rate, scales it to at most
// 1280 x 720, encodes it as JPEG and keeps the newest frame; an off-screen
// page pulls that frame ("/monitor/frame.jpg") and publishes it into the
// service's media room. At most one monitor runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/media/monitor.hpp"
#include "bx_player/loop/host.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::monitor {

inline constexpr std::string_view log_target = "brastelline_desktop::monitor";
inline constexpr std::string_view player_title = "Brastelline Player";
inline constexpr std::string_view monitor_title = "Brastelline live monitor";

using core_wasm::Json;
using bx_player::monitor::MonitorArgs;
using Report = std::shared_ptr<bx_player::runtime::ReportSink>;

// ---- window capture

// One top-level window of this process.
struct TopWindow {
  std::uint64_t id = 0;
  std::optional<std::string> title;  // none when it cannot be read
  // Width and height of the window's frame; none when they cannot be read.
  std::optional<std::pair<std::int64_t, std::int64_t>> frame;
};

// The platform's window capture: lists this process's top-level windows and
// captures one as RGBA pixels. Called from the capture thread.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual core_wasm::Result<std::vector<TopWindow>> list() = 0;
  virtual core_wasm::Result<platform::Image> capture(std::uint64_t id) = 0;
};

// GTK 3 on X11: the work runs on the GTK main thread (posted; at most 1 s is
// waited for it). Without an X11 display every call is denied.
std::shared_ptr<WindowCapture> gtk_window_capture();

// The window titled "Brastelline Player", else the largest other window that
// is not the monitor's own (the later one on equal areas); none: no candidate.
std::optional<TopWindow> pick_target(const std::vector<TopWindow>& windows);

// The frame size for a picture of w x h: at most 1280 on the longer and 720 on
// the shorter side, never scaled up, even sizes; 1280 x 720 for an empty picture.
std::pair<std::uint32_t, std::uint32_t> frame_size(std::uint32_t w, std::uint32_t h);

struct Frame {
  std::string jpeg;
  std::uint32_t width = 0, height = 0;
};
// The picture scaled to its frame size (bilinear) and encoded as JPEG (quality 72).
core_wasm::Result<Frame> encode_frame(const platform::Image& image);

// "permission" when the error (ASCII letters lower-cased) says permission,
// not authorized or denied; else "capture_failed".
std::string capture_failure_reason(std::string_view error);

// The frame rate of frames stored at these Unix ms times, as seen at `now_ms`
// (times more than 10 s old dropped first); none with fewer than two.
std::optional<double> frame_rate(std::deque<std::int64_t>& times, std::int64_t now_ms);

// ---- the monitor

struct RunningMonitor {
  MonitorArgs args;
  std::deque<std::int64_t> frame_times;
  std::chrono::steady_clock::time_point started_at;
  Report report;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const std::string> frame;
  std::uint64_t seq = 0;
  std::uint32_t width = 0, height = 0;
  bool final_sent = false;
};

struct FrameReply {
  int status = 204;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Surroundings {
  std::function<void()> open_window;
  std::function<void()> close_window_step;
  // Runs a function after a delay on the shell's task runtime.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  std::shared_ptr<WindowCapture> capture;
  // The system clock in Unix ms (tests move it).
  std::function<std::int64_t()> now_ms;
};

class LiveMonitors : public std::enable_shared_from_this<LiveMonitors> {
 public:
  // Made with std::make_shared: its thread and tasks hold it.
  explicit LiveMonitors(Surroundings around);

  // Ends any monitor, reports "starting", starts the capture thread, opens
  // the page and arms the time limit. Always true.
  bool start(const MonitorArgs& args, Report report);
  void end(const std::optional<std::string>& monitor_id);
  // Finishes the monitor with that id; closes the page only when the id
  // matched or nothing runs, so a late end of an older monitor leaves a
  // newer monitor's page open.
  void notify(const std::string& monitor_id, const std::string& status,
              const std::optional<std::string>& reason = {}, const std::optional<std::string>& detail = {});
  // The page's report (the command "monitor_report").
  void report(const std::string& status, const std::optional<std::string>& reason,
              const std::optional<std::string>& detail);
  // The page's arguments (the command "monitor_args"), or "No live monitor is running.".
  core_wasm::Result<Json> monitor_args() const;
  // The answer to "/monitor/frame.jpg".
  FrameReply frame_reply() const;

  // The capture thread's body; returns when the monitor stops, changes or fails.
  void capture_loop(const std::string& monitor_id, std::chrono::milliseconds interval,
                    std::shared_ptr<std::atomic<bool>> stop);
  // Stores a frame for the monitor with that id; false when another (or none) runs.
  bool store_frame(const std::string& monitor_id, Frame frame);
  bool running() const;

 private:
  Json frame_stats_locked() const;

  Surroundings around_;
  mutable std::mutex mutex_;
  std::optional<RunningMonitor> monitor_;
};

}  // namespace brastelline_desktop::monitor
