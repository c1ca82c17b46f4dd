#pragma once
// The sensing computer's link to one receiving screen of one sensed target:
// a task that holds the signed input stream to the screen (choosing the
// screen, reconnecting with back-off, following a wall's leader) and, while
// the screen cannot be reached on the venue network, hands the frames to the
// cloud relay loop, which carries them through the service. Sensor mode opens
// one link per receiving screen with `open_link` and keeps the handle; the
// handle's `send` never blocks, `status` reads how the link stands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bx_player/api/error.hpp"
#include "bx_player/sensors/input_cloud/cloud.hpp"
#include "bx_player/wire/hello.hpp"
#include "bx_player/audience/sensing/areas.hpp"

namespace bx_player::input_link {

using core_wasm::Json;

inline constexpr std::string_view log_target = "bx_player::input_link";

// The frame channel of a link holds at most this many items.
inline constexpr std::size_t frame_channel_size = 64;

// ---------------------------------------------------------------- what sensor mode sends

namespace item {
// The JSON body of one input frame, sent unchanged.
struct Frame {
  std::string text;
};
// A facts frame: it goes on the stream, and the reading (id, values) is posted
// to the screen's readings route as a signed reading.
struct Facts {
  std::string frame;
  std::string id;
  Json values;
};
// A booth message of this camera device; only on a booth-capable stream.
struct BoothText {
  std::string text;
};
// One preview picture, sealed and sent as a binary frame; only on a booth-capable stream.
struct BoothPreview {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};
}  // namespace item
using SensedItem = std::variant<item::Frame, item::Facts, item::BoothText, item::BoothPreview>;

// ---------------------------------------------------------------- what the link tells sensor mode

namespace event {
// The screen's interaction session opened or closed.
struct Session {
  std::string target;
  bool open = false;
};
// The screen does not know this sensor's key ("unknown_kid", "not_allowed", close 4401).
struct UnknownKey {};
// A booth command for this target, or a cancel, came from the screen.
struct Shot {
  std::string target;
  Json command;
};
// The booth back channel opened (up) or its stream ended.
struct BoothChannel {
  std::string target;
  bool up = false;
};
}  // namespace event
using LinkEvent = std::variant<event::Session, event::UnknownKey, event::Shot, event::BoothChannel>;
// Called on the link task, between two waits.
using LinkEventFn = std::function<void(LinkEvent)>;

// The booth back channel on a booth-capable stream (the booth camera's side
// fills these; without them booth frames are neither read nor sent).
using BoothReply = std::function<void(std::string body)>;
struct BoothHooks {
  // Every verified text frame from the screen is first offered here; true:
  // it was a booth message (read and handled), not a stream message. `reply`
  // sends a text body back on the stream (MAC'd on the send count) and may be
  // called only while `take` runs.
  std::function<bool(std::string_view body, const BoothReply& reply)> take;
  // A preview picture sealed for the stream under its session key and send count.
  std::function<std::optional<std::string>(std::string_view session_key, std::uint64_t seq,
                                           const std::vector<std::uint8_t>& picture)>
      seal_preview;
};

// ---------------------------------------------------------------- the service path

// The frames budget shared by every link of one sensor-mode pass: 20 frames a
// second with bursts of 30 across all links.
using SendBudget = input_cloud::CloudQueue::Bucket;
std::shared_ptr<SendBudget> make_send_budget(std::int64_t now_ms);

// Posts a frames body to the service ("/api/player/input-frames"); `done`
// gets the JSON answer or the error once, on any thread.
using FramePoster = std::function<void(Json body, std::function<void(api::ApiResult<Json>)> done)>;
// Publishes one frame text on the target's realtime channel; true when it went out.
using DirectPublisher = std::function<bool(const std::string& frame)>;

// The LAN peer table the hello listener keeps, under its lock.
struct LanTable {
  std::mutex lock;
  sensing::SeenPeers peers;
};

// ---------------------------------------------------------------- configuration and shared state

struct LinkConfig {
  std::string sensor_id;
  std::string target;
  // The receiving screens of the target, as the service listed them.
  std::vector<input_stream::Receiver> receivers;
  std::shared_ptr<LanTable> lan = std::make_shared<LanTable>();
  // Added to this computer's Unix time for every time the link sends.
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  LinkEventFn on_event;
  // Offer the booth back channel (caps word "booth").
  bool booth = false;
  BoothHooks booth_hooks;
  // The service path: without a poster the link has none.
  std::shared_ptr<SendBudget> send_budget;
  std::shared_ptr<FramePoster> frame_poster;
  std::shared_ptr<DirectPublisher> direct_publisher;
};

// The LAN side of a link; written only by the link task.
struct InputLinkState {
  std::optional<std::int64_t> lag_ms;
  std::optional<std::string> device_id;
  std::optional<std::string> detail;
  std::string transport = "none";
};

// The service side of a link; written only by the relay loop.
struct CloudPathState {
  std::optional<std::int64_t> lag_ms;
  std::optional<std::string> last_error;
  bool engaged = false;
  bool delivering = false;
  bool direct = false;
};

// How the link stands, as the sensing status shows it.
struct LinkReport {
  std::optional<std::int64_t> lag_ms;
  std::optional<std::string> device_id;
  std::optional<std::string> detail;
  std::string transport = "none";  // "none", "lan" or "cloud"
  bool operator==(const LinkReport&) const = default;
};

template <class T>
struct Locked {
  mutable std::mutex lock;
  T value;
  T get() const {
    std::lock_guard g(lock);
    return value;
  }
};

struct LinkShared;  // the channel, flags and states the tasks and the handle share

class LinkHandle {
 public:
  LinkHandle(std::string target, std::shared_ptr<LinkShared> shared);
  LinkHandle(LinkHandle&&) noexcept = default;
  LinkHandle& operator=(LinkHandle&&) noexcept = default;
  // Ends the link (as close).
  ~LinkHandle();

  const std::string& target() const { return target_; }
  // Queues one item without waiting; false when the channel is full or closed.
  bool send(SensedItem item);
  // Closes the frame channel: a streaming link sends a close frame and the tasks end.
  void close();
  // Waits until the link's tasks have ended (after close).
  void join();
  // How the link stands (LAN state, then the service path).
  LinkReport status() const;
  // Whether frames go through the service now / the booth back channel is up.
  bool via_cloud() const;
  bool booth_up() const;
  InputLinkState link_state() const;
  std::optional<CloudPathState> cloud_state() const;

 private:
  std::string target_;
  std::shared_ptr<LinkShared> shared_;
};

// Starts the link task (and, with a frame poster, the relay loop) on the
// thread that runs every link of this network namespace.
LinkHandle open_link(LinkConfig config);

// The report from the two states: the LAN state when its transport is "lan";
// else "cloud" with the service's lag when the service path is engaged and
// delivering; else the LAN state's detail, with the service's last error
// appended when the service path is engaged.
LinkReport read_shared(const InputLinkState& lan, const std::optional<CloudPathState>& cloud);

}  // namespace bx_player::input_link
