#pragma once
// Sensor mode's state: this computer senses for other screens (its targets)
// under its own sensor key. The sensing configuration read from the sensor
// keys, one entry per sensed target with its feed state, the booth shot this
// computer promised, and what the sensing tasks share with the main loop (the
// realtime channel, the publish grants, the subscribed channels), each behind
// a lock of its own.
//
// The sensor key carries secrets and the camera source may carry camera
// credentials: neither goes to a log line, a status or an error text; the
// camera is described by `camera_source_json` (its host only).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/sensors/input_cloud/cloud.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/audience/sensing/areas.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::realtime {
class Handle;
}

namespace bx_player::runtime::sensor_mode {

using core_wasm::Json;
using local_sensors::SenderTarget;
using local_sensors::SensorKey;

// The first hand slot of the sensed targets: the target at index i keeps its
// hands under slot 200 + i.
inline constexpr std::uint64_t first_hand_slot = 200;
// A grant is taken out of use this long before the service lets it expire.
inline constexpr std::int64_t grant_margin_ms = 15000;

// The local camera of a sender source {"type": "local", "camera": name}.
struct LocalCamera {
  std::optional<std::string> device;  // blank names count as none
  bool operator==(const LocalCamera&) const = default;
};

// The sensing configuration of this computer.
struct SensorModeConfig {
  SensorKey key;                               // the key with the sensing role, whole
  std::vector<SenderTarget> targets;           // the sender block's targets, in order
  std::optional<camera::NetworkCamera> network;
  std::optional<LocalCamera> local;
  bool booth_photos = false;
  bool operator==(const SensorModeConfig&) const = default;
};

// One sensed target with the state of its feeds (each told by its feed: the
// engagement facts, the presence step, the booth and the hand-frame feed).
struct SensedTarget {
  SenderTarget target;
  std::optional<sensing::Quad> area;  // the active area's corners, when it reads
  std::optional<std::string> fact_state;
  std::uint64_t fact_count = 0;
  std::optional<Json> presence_state;  // the presence machine's last "state"
  bool near = false;
  bool engaged = false;
  std::optional<std::int64_t> measure_at_ms;
  // Unix ms at which the entry was made; from then on the target's message
  // counter: every message built for the target raises it and carries it as "seq".
  std::int64_t since_ms = 0;
  // True while hand frames are wanted for the target although it senses no presence.
  bool presence_off = false;
};

// The one booth shot this computer has accepted and not finished.
struct PendingShot {
  std::string shot;
  std::string token;
  std::string booth;  // the stage id of the screen that asked
  std::int64_t shoot_at = 0;    // service clock
  std::int64_t expires_at = 0;  // service clock
  bool via_cloud = false;
  bool taken = false;
};

// A publish grant of the input-token request.
using InputGrant = input_cloud::ChannelGrant;

struct HeldGrant {
  InputGrant grant;
  std::int64_t expires_at_ms = 0;  // not used at or after this Unix ms
};

// What the main loop shares with the sensing tasks; one lock per value. Only
// `set_realtime` holds two (realtime, then subscribed).
struct SensorShared {
  std::mutex realtime_lock;
  std::shared_ptr<realtime::Handle> realtime;
  std::mutex grants_lock;
  std::map<std::string, HeldGrant, std::less<>> grants;  // by target stage id
  std::mutex subscribed_lock;
  std::set<std::string, std::less<>> subscribed;  // channels watched on `realtime`
};

// The stop signal of a running shot upload.
class ShotStop {
 public:
  // The first reason wins; wakes the waiting upload (a stop before it waits is kept).
  void stop(std::string_view reason);
  // The stop reason once stopped.
  std::optional<std::string> reason() const;
  // Waits until stopped or the time has passed; the reason when stopped.
  std::optional<std::string> wait_for(std::chrono::milliseconds within) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable wake_;
  std::optional<std::string> reason_;
};

// ---- the configuration
// The first sensor key with an input block of role "sender" or "both", a
// sender block and sender targets; none when there is none.
std::optional<SensorModeConfig> config_from_keys(const local_sensors::Keys* keys);
// {"type": "local", "camera": name or null} or {"type": "network", "host": host or null}.
Json camera_source_json(const SensorModeConfig& config);
// SHA-256 of the key's compact written form, 64 lowercase hex digits.
std::string key_digest(const SensorKey& key);
// The sensed target made for a target at `now_ms`.
SensedTarget sensed_target(const SenderTarget& target, std::int64_t now_ms);

// ---- the shared state
// Replaces the grants with those of the list (a later one for the same target wins).
void set_grants(SensorShared& shared, const std::vector<InputGrant>& grants, std::int64_t now_ms);
bool has_grant(SensorShared& shared, std::string_view target);
void drop_grant(SensorShared& shared, std::string_view target);
// Publishes the frame to the target through the realtime channel with the
// target's grant; true when the publish was queued.
bool relay_frame(SensorShared& shared, std::string_view target, std::string_view frame);
bool relay_frame_at(SensorShared& shared, std::string_view target, std::string_view frame, std::int64_t now_ms);
// Holds the handle; a different connection empties `subscribed`.
void set_realtime(SensorShared& shared, std::shared_ptr<realtime::Handle> handle);

}  // namespace bx_player::runtime::sensor_mode
