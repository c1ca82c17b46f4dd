#pragma once
// The fake service's commands: scripted command batches in its heartbeat
// answers. Each queued batch goes out, once, with the next heartbeat answer,
// whether the heartbeat came alone ("/api/player/heartbeat") or inside a
// combined request ("/api/player/sync"); "monitoring" and any other members
// set ride along with every answer.
// Files uploaded for commands arrive on "/api/player/capture" (the fake's own
// route): see FakeCloud::requests.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

class HeartbeatCommands {
 public:
  // Registers the two routes on the fake; lives as long as the fake is used.
  explicit HeartbeatCommands(FakeCloud& cloud);

  // The next heartbeat answer carries these commands under "commands".
  void queue(std::vector<Json> commands);
  // The same, the commands made when that answer goes out (for commands that
  // name moments shortly after they arrive).
  void queue_made(std::function<std::vector<Json>()> make);
  // Every later heartbeat answer carries "monitoring" (none: leaves it out).
  void set_monitoring(std::optional<bool> allowed);
  // Every later heartbeat answer carries these members too (such as
  // "print": {"waiting": 1}); an empty object leaves them out again.
  void set_members(Json members);
  // How many queued batches went out.
  std::size_t delivered() const;
  // When each of them went out (Unix ms of the system clock), in order.
  std::vector<std::int64_t> delivered_at() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<std::vector<Json>()>> batches;
    std::optional<bool> monitoring;
    Json members = Json::object();
    std::size_t delivered = 0;
    std::vector<std::int64_t> delivered_at;
    // Adds the next batch (and "monitoring") to a heartbeat answer.
    void fill(Json& answer);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bx_player::testing
