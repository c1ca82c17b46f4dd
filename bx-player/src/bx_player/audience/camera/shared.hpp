#pragma once
// The camera state shared by the camera threads and the runtime: what the
// runtime wants of the camera (`CameraSource`), the newest frame, still
// requests, counters and the events the threads hand back. Every member has
// its own lock or is atomic; no lock is held across a read, an encoding or an
// event call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/audience/camera/hand_result.hpp"
#include "bx_player/audience/camera/process.hpp"

namespace bx_player::camera {

inline constexpr std::string_view log_target = "bx_player::camera";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct NetworkCamera {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool operator==(const NetworkCamera&) const = default;
};

struct ChosenCamera {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool operator==(const ChosenCamera&) const = default;
};

// Hand tracking wanted: 0 open, 1 gated, 2 off.
enum class HandsMode : std::uint8_t { open = 0, gated = 1, off = 2 };

struct CameraSource {
  std::string camera_load = "normal";
  std::optional<NetworkCamera> network;
  std::optional<ChosenCamera> chosen;
  std::uint64_t max_hands = 1;
  HandsMode hands = HandsMode::off;
  bool faces = false;
  bool strict = false;
  bool stills = false;
  bool operator==(const CameraSource&) const = default;
  // Whether anybody needs the camera open.
  bool needed() const { return faces || hands != HandsMode::off || stills; }
};

struct LatestFrame {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t seq = 0;
  double crop = 1.0;
  SharedBytes rgb;
  Clock::time_point at;
};

struct SmallFrame {
  Bytes rgb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct StillRequest {
  std::string shot;
  Clock::time_point due;
};

// The hands thread's face gate; none while hands are off or not decided.
enum class Gate : std::uint8_t { open = 0, waiting = 1, probing = 2, following = 3 };
const char* gate_name(Gate gate);

struct FacesEvent {
  std::optional<double> face;
  double detect_ms = 0;
};
struct BoothFacesEvent {
  nlohmann::json faces = nlohmann::json::array();
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
struct HandsEvent {
  std::vector<HandResult> hands;
  double at_ms = 0;
  double step_ms = 0;
  double aspect = 0;
  bool gated = false;
};

namespace event {
struct Faces { FacesEvent value; };
struct Hands { HandsEvent value; };
struct Status { nlohmann::json value; };
struct RemoteStill { std::string shot; Bytes jpeg; };
struct Preview { SharedBytes jpeg; };
struct BoothLive { SharedBytes jpeg; };
struct BoothFaces { BoothFacesEvent value; };
struct BoothStill { std::string shot; Bytes jpeg; };
}  // namespace event

using CameraEvent = std::variant<event::Faces, event::Hands, event::Status, event::RemoteStill, event::Preview,
                                 event::BoothLive, event::BoothFaces, event::BoothStill>;

// How many camera threads run. Apart from the state, so that a thread counts
// itself out only after it has let go of the state.
class ThreadCount {
 public:
  void started();
  void ended();
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

class Shared {
 public:
  using EventFn = std::function<void(CameraEvent)>;
  using NowFn = std::function<Clock::time_point()>;

  // `now` replaces the monotonic clock in tests (its waits stay real).
  Shared(CameraSource source, EventFn on_event, bool raspberry_pi = false, NowFn now = {});

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Milliseconds since the state was made (0 for an instant before it).
  std::uint64_t ms_since_start(Clock::time_point at) const;
  std::uint64_t ms_now() const { return ms_since_start(now()); }

  void set_claimed(bool claimed);
  void request_booth_still(std::optional<StillRequest> request);
  void request_remote_still(std::optional<StillRequest> request);
  void set_source(CameraSource source);
  CameraSource source() const;
  // Final: stops every thread and ends the camera program in the background.
  void release_camera();
  std::optional<ChildProcess> take_camera_program();
  void put_camera_program(ChildProcess child);
  // Kills the running camera program, if any, leaving it in its slot.
  void kill_camera_program();
  // Waits `d` or until released; other wake-ups only restart the wait.
  void sleep(std::chrono::milliseconds d);
  void report_status(const std::string& status, std::optional<std::string> source,
                     std::optional<std::string> detail);
  void emit(CameraEvent event) const { on_event_(std::move(event)); }
  // The count of the threads started by `spawn_camera_thread` that still run.
  const std::shared_ptr<ThreadCount>& threads() const { return threads_; }
  // Waits until every such thread has ended and let go of this state, at most `limit`; false when one still runs.
  bool wait_threads_ended(std::chrono::milliseconds limit) { return threads_->wait_ended(limit); }

  // Frame slot.
  void publish(LatestFrame frame);
  void clear_latest();
  std::optional<LatestFrame> latest() const;
  // Waits up to `timeout` for a frame whose seq differs from `seen`.
  std::optional<LatestFrame> wait_frame(std::uint64_t seen, std::chrono::milliseconds timeout);
  // With the frame lock held, asks `take` about a frame whose seq differs from
  // `seen` (it may read the source record or set the gate slot, never more);
  // a frame it takes is answered at once. Otherwise waits on the frame
  // condition for at most `timeout` (a new frame, a source change or the
  // release wake it), asks once more and answers what it took, or none.
  std::optional<LatestFrame> offer_frame(std::uint64_t seen, const std::function<bool(const LatestFrame&)>& take,
                                         std::chrono::milliseconds timeout);

  std::optional<StillRequest> take_due_remote_still(Clock::time_point at);
  std::optional<StillRequest> take_due_booth_still(Clock::time_point at);
  bool has_booth_still() const;
  void put_small_frame(SmallFrame frame);
  std::optional<SmallFrame> take_small_frame(std::chrono::milliseconds wait);

  void set_gate(std::optional<Gate> gate);
  std::optional<Gate> gate() const;
  void set_hands_status(nlohmann::json status);
  nlohmann::json hands_status() const;

  const Clock::time_point started;
  const bool raspberry_pi;

  std::atomic<std::uint64_t> detect_period_ms{500};
  std::atomic<std::uint64_t> face_steps{0};
  std::atomic<std::uint64_t> face_step_us{0};
  std::atomic<std::uint64_t> hand_steps{0};
  std::atomic<std::uint64_t> hand_step_us{0};
  std::atomic<std::uint64_t> last_frame_ms{0};
  std::atomic<std::uint64_t> opened_ms{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> stalls{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> claimed{false};
  std::atomic<bool> preview_wanted{false};
  std::atomic<bool> open{false};
  std::atomic<bool> stalled{false};

  // Instants of the last live picture, small frame and preview (camera thread).
  std::mutex instants_lock;
  std::optional<Clock::time_point> last_booth_live, last_small, last_preview;

 private:
  NowFn now_;
  EventFn on_event_;
  mutable std::mutex program_lock_;
  std::optional<ChildProcess> camera_program_;
  mutable std::mutex source_lock_;
  CameraSource source_;
  mutable std::mutex frame_lock_;
  std::condition_variable frame_cv_;
  std::optional<LatestFrame> latest_;
  mutable std::mutex remote_lock_;
  std::optional<StillRequest> remote_still_;
  mutable std::mutex booth_lock_;
  std::optional<StillRequest> booth_still_;
  mutable std::mutex small_lock_;
  std::condition_variable small_cv_;
  std::optional<SmallFrame> small_frame_;
  mutable std::mutex gate_lock_;
  std::optional<Gate> gate_;
  mutable std::mutex status_lock_;
  nlohmann::json hands_status_;
  const std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
};

// Starts a named, detached thread running `body` with its own reference; the
// state's count holds it until the body has returned and the reference is
// gone. Throws std::system_error ("spawn a camera thread") when the system refuses.
void spawn_camera_thread(const std::shared_ptr<Shared>& shared, const std::string& name,
                         std::function<void(std::shared_ptr<Shared>)> body);

// Waits for a released camera program on the thread "bx-camera-reap".
void child_reaper_thread(ChildProcess child);

}  // namespace bx_player::camera
