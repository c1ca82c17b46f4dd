#pragma once
// Input through the service when a sensing device and a screen cannot meet on
// the venue network: channel grants, the screen's check of each record that
// arrives on a grant's channel, and the sending side's bounded, rate-limited
// queue of frames.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/wire/frames.hpp"

namespace bx_player::input_cloud {

using input_stream::Json;
using input_stream::StreamFrame;

// Every grant's channel is this prefix and its target.
inline constexpr std::string_view channel_prefix = "private-bx-input-";

struct ChannelGrant {
  std::string sensor_id;
  std::string target;
  std::string channel;
  std::string token;
  std::string kid;
  std::string key;  // base64, as received
  std::int64_t expires_in_s = 3600;
};

// A "receive" grant; none unless every field is a non-empty text and the channel names the target.
std::optional<ChannelGrant> read_grant(const Json& grant);
// A "send" grant: the key must decode; "expires_in" defaults to 3600 s.
std::optional<ChannelGrant> read_grant_with_expiry(const Json& grant);

// The screen's record of one (sensor, target) on the cloud path.
struct CloudPair {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> arrived_at;
  std::optional<std::int64_t> late_ms;
};

using Pair = std::pair<std::string, std::string>;  // sensor, target

struct GrantKey {
  std::string kid;
  std::string key;
};

// The screen's grants by (sensor, target), with their pair records.
struct GrantTable {
  std::map<Pair, GrantKey> grants;
  std::map<Pair, CloudPair> pairs;
};

// This screen's input sensors: sensor id to its input targets.
using SensorTargets = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Accepted {
  StreamFrame frame;
  std::string sensor;
  std::string target;
};
struct PingFrom {
  std::string sensor;
  std::string target;
};
using CloudOutcome = std::variant<Accepted, PingFrom, std::string>;

CloudOutcome verify_frame(GrantTable& table, const Json& record, std::string_view channel_target,
                          const SensorTargets& sensors, const std::set<Pair>& input_streams,
                          const std::map<Pair, std::int64_t>& input_seqs, std::int64_t now_ms);

// The sending side's outgoing frames: at most 60, a burst of 30 then 20 a second.
class CloudQueue {
 public:
  explicit CloudQueue(std::int64_t now_ms);
  // The send budget: shared by every queue of the links of one sensing pass.
  struct Bucket {
    std::mutex lock;
    double tokens = 30;
    std::int64_t refilled_at = 0;
    std::int64_t hold_until = 0;
  };
  // A queue drawing on a budget shared with other queues.
  explicit CloudQueue(std::shared_ptr<Bucket> budget) : bucket_(std::move(budget)) {}

  struct Item {
    std::string text;
    bool replaceable = false;
  };
  const std::deque<Item>& items() const { return items_; }

  void push(std::string text, bool replaceable);
  std::vector<std::string> take(std::int64_t now_ms);
  // Holds sending for the seconds the service asked (clamped to 1..60).
  void hold(std::int64_t now_ms, std::int64_t seconds);
  void requeue(const std::vector<std::string>& batch);

 private:
  void drop_replaceable();

  std::deque<Item> items_;
  std::shared_ptr<Bucket> bucket_;
};

void queue_push(CloudQueue& q, std::string text, bool replaceable);
std::vector<std::string> queue_take(CloudQueue& q, std::int64_t now_ms);
void queue_hold(CloudQueue& q, std::int64_t now_ms, std::int64_t seconds);
void queue_requeue(CloudQueue& q, const std::vector<std::string>& batch);

// {"frames", "sensor_id", "target"}.
Json frames_body(std::string_view sensor_id, std::string_view target, const std::vector<std::string>& frames);

}  // namespace bx_player::input_cloud
