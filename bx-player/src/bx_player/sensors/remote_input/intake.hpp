#pragma once
// The screen's remote input task: the three roads of sensed input (local
// input streams, the wall leader's relay, the service's private input
// channels) meet here. It keeps the cloud channels and their grants in step
// with the sensors that send input to this screen, checks what arrives and
// hands every accepted frame to `apply_input_event`. Main loop only: requests
// are the host's tasks, their answers come back as calls.

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "bx_player/api/error.hpp"
#include "bx_player/sensors/input_cloud/cloud.hpp"
#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/sensors/remote_input/apply.hpp"

namespace bx_player::runtime::remote_input {

inline constexpr std::string_view log_target = "bx_player::runtime::remote_input";

// A sensor key that makes this screen a receiver, with its targets.
struct InputSensor {
  local_sensors::SensorKey key;
  std::vector<std::string> targets;
};
// The input sensors of a keys document, in its order.
std::vector<InputSensor> input_sensors(const std::optional<local_sensors::Keys>& keys);

struct CollectedSensors {
  std::vector<std::string> stage_ids;  // sorted, each once
  std::string key;                     // empty without a realtime handle or targets
};
CollectedSensors collect_sensors(const std::vector<InputSensor>& sensors, bool realtime);

// What the task needs of the runtime besides the stage.
class RemoteHost : public InputStage {
 public:
  virtual std::vector<InputSensor> snapshot() = 0;
  virtual bool has_realtime() = 0;
  // Subscribes to a private input channel: its tokens come from `tokens`, its
  // messages reach `cloud_intake` with the target.
  virtual std::uint64_t subscribe(const std::string& channel, std::function<std::optional<std::string>()> tokens,
                                  const std::string& target) = 0;
  virtual void unsubscribe(std::uint64_t id) = 0;
  // Starts the input-token request; its outcome comes back to `token_answer`.
  virtual void start_token_request() = 0;
  // The warning gate shared with the sensor endpoint: once a minute per key.
  virtual bool warn_gate(std::string_view key) = 0;
  virtual void arm_status_report() = 0;
  // Tells the target's open streams whether the stage is interactive.
  virtual void send_session(const std::string& target) = 0;
  // What a channel's token source runs on the realtime task's thread: a
  // synchronous GET of the input tokens, and the post of its answer to the
  // main loop. Both hold copies only, never the runtime.
  virtual std::function<api::ApiResult<Json>()> token_fetcher() = 0;
  virtual std::function<void(api::ApiResult<Json>)> token_poster() = 0;
};

struct StreamSlot {
  std::uint64_t stream_id = 0;
  std::int64_t latency_ms = 0;
  std::int64_t last_seq = 0;
};

class RemoteInput {
 public:
  // ---- the cloud road
  void refresh_tokens(RemoteHost& host);
  void token_answer(RemoteHost& host, const api::ApiResult<Json>& answer);
  void cloud_intake(RemoteHost& host, const std::string& target, const Json& data);
  // ---- the wall relay
  void route_frame(RemoteHost& host, const Json& message);
  // ---- local streams
  void stream_opened(RemoteHost& host, const std::string& sensor, const std::string& target, std::uint64_t id);
  void stream_frame(RemoteHost& host, const std::string& sensor, const std::string& target, std::uint64_t id,
                    const input_stream::StreamFrame& frame, std::int64_t latency_ms);
  void stream_closed(RemoteHost& host, const std::string& sensor, const std::string& target, std::uint64_t id);
  // ---- once a second: a token retry that fell due, and pointers of silent cloud senders
  void supervise(RemoteHost& host);
  // Remote input is active: a local stream is open, a remote frame came less
  // than 15001 ms ago, or a cloud sender's frame did.
  bool active(RemoteHost& host) const;
  // ---- the wall's leader changed: every held pointer gets one cancel with
  // its sender's next sequence number (one above the last seen, or 0)
  void cancel_held_pointers(RemoteHost& host);

  // ---- read by status, tests and the hellos
  const std::string& input_key() const { return input_key_; }
  std::int64_t tokens_asked_at() const { return tokens_asked_at_; }
  std::optional<std::int64_t> token_retry_at() const { return token_retry_at_; }
  const std::map<std::string, std::uint64_t>& input_channels() const { return input_channels_; }
  const std::map<SensorTarget, std::int64_t>& input_seqs() const { return input_seqs_; }
  const std::map<SensorTarget, StreamSlot>& input_streams() const { return input_streams_; }
  const input_cloud::GrantTable& grants() const { return grants_; }
  const std::string& input_path() const { return input_path_; }
  std::int64_t input_at() const { return input_at_; }
  std::int64_t input_latency_ms() const { return input_latency_ms_; }
  std::optional<std::int64_t> last_remote_frame_at() const { return last_remote_frame_at_; }
  RoutingState& routing() { return routing_; }
  // The token waiting for a channel's first request (taken by it).
  std::optional<std::string> take_pending_token(const std::string& channel);

 private:
  void ask_tokens(RemoteHost& host);
  void drop_channel(RemoteHost& host, const std::string& channel);
  std::function<std::optional<std::string>()> token_source(RemoteHost& host, const std::string& channel);

  std::string input_key_;
  std::int64_t tokens_asked_at_ = 0;
  std::optional<std::int64_t> token_retry_at_;
  std::map<std::string, std::uint64_t> input_channels_;
  struct PendingTokens {
    std::mutex lock;
    std::map<std::string, std::string> tokens;
  };
  std::shared_ptr<PendingTokens> pending_ = std::make_shared<PendingTokens>();
  input_cloud::GrantTable grants_;
  std::map<SensorTarget, StreamSlot> input_streams_;
  std::map<SensorTarget, std::int64_t> input_seqs_;
  input_stream::RelaySeqs relay_seqs_;
  RoutingState routing_;
  std::string input_path_;
  std::int64_t input_at_ = 0;
  std::int64_t input_latency_ms_ = 0;
  std::optional<std::int64_t> last_remote_frame_at_;
};

}  // namespace bx_player::runtime::remote_input
