#include "support/fake_cloud_commands.hpp"

#include <chrono>

namespace bx_player::testing {

void HeartbeatCommands::State::fill(Json& answer) {
  std::lock_guard lock(mutex);
  if (!answer.is_object()) return;
  if (monitoring) answer["monitoring"] = *monitoring;
  for (const auto& [name, value] : members.items()) answer[name] = value;
  if (batches.empty()) return;
  answer["commands"] = batches.front()();
  batches.pop_front();
  ++delivered;
  delivered_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

HeartbeatCommands::HeartbeatCommands(FakeCloud& cloud) {
  // The fake's own answer first (it checks the access token), then the batch.
  cloud.route("POST", "/api/player/heartbeat", [&cloud, state = state_](const Recorded& req) {
    Reply reply = cloud.default_reply(req);
    if (reply.status != 200) return reply;
    Json answer = Json::parse(reply.body, nullptr, false);
    state->fill(answer);
    return Reply::json(answer);
  });
  cloud.route("POST", "/api/player/sync", [&cloud, state = state_](const Recorded& req) {
    Reply reply = cloud.default_reply(req);
    if (reply.status != 200) return reply;
    Json answer = Json::parse(reply.body, nullptr, false);
    Json body = req.json();
    if (answer.is_object() && body.is_object() && body.contains("heartbeat")) {
      if (!answer["heartbeat"].is_object()) answer["heartbeat"] = Json{{"ok", true}};
      state->fill(answer["heartbeat"]);
    }
    return Reply::json(answer);
  });
}

void HeartbeatCommands::queue(std::vector<Json> commands) {
  queue_made([commands = std::move(commands)] { return commands; });
}

void HeartbeatCommands::queue_made(std::function<std::vector<Json>()> make) {
  std::lock_guard lock(state_->mutex);
  state_->batches.push_back(std::move(make));
}

void HeartbeatCommands::set_monitoring(std::optional<bool> allowed) {
  std::lock_guard lock(state_->mutex);
  state_->monitoring = allowed;
}

void HeartbeatCommands::set_members(Json members) {
  std::lock_guard lock(state_->mutex);
  state_->members = members.is_object() ? std::move(members) : Json::object();
}

std::size_t HeartbeatCommands::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::vector<std::int64_t> HeartbeatCommands::delivered_at() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered_at;
}

}  // namespace bx_player::testing
