#pragma once
// The dispatcher of the service's commands. A batch comes from a heartbeat
// answer or, one command at a time, from the shell. Each command is taken at
// most once (its id is remembered in `commands_done`, also across restarts),
// carried out, and acknowledged at the end of the batch so that the service
// stops sending it. Device commands that change who or where the player is
// ("move", "reboot", ...) wait until the acknowledgement reached the service.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/loop/parts.hpp"

namespace bx_player::runtime {

// The store key of the ids taken, and how many are kept.
inline constexpr std::string_view commands_done_store_key = "bx.player.commands.done";
inline constexpr std::size_t commands_done_kept = 50;

// The device kinds that run only after the acknowledgement reached the service.
bool is_held_command(std::string_view kind);

class CommandDispatcher : public CommandsPart {
 public:
  // A batch of one.
  void handle_command(Runtime& rt, Json& command) override;
  // Held device commands that did not run leave the done list again.
  void commands_done(Runtime& rt, CommandsDone& done) override;
  // Takes a batch, in order: the entry for the commands of a heartbeat answer.
  void handle_batch(Runtime& rt, std::vector<Json> batch) override;
  bool monitor_on(Runtime&) override { return monitor_live_->load(); }
  // The status snapshot of the health report (the heartbeat's).
  std::optional<Json> status_snapshot(Runtime& rt) override;

 private:
  // The player's own kinds besides "reload" and "update_bundle".
  void own_kind(Runtime& rt, const std::string& kind, Json& command);
  void channel_test(Runtime& rt, const Json& command);
  void monitor_start(Runtime& rt, const Json& command);
  void offer(Runtime& rt, const std::string& kind, const Json& command);

  // Whether a live monitor of this runtime shows its dot on the page; shared by its sinks.
  std::shared_ptr<std::atomic<bool>> monitor_live_ = std::make_shared<std::atomic<bool>>(false);
};

// Acknowledges the ids (those beginning with "local:" are never sent) on a task.
void ack_commands(Runtime& rt, std::vector<std::string> ids);
// Starts the runner of one device command on a task.
void spawn_command_runner(Runtime& rt, Json command);

}  // namespace bx_player::runtime
