#pragma once
// The dispatcher of the service's commands. A batch comes from a heartbeat
// answer or, one command at a time, from the shell. Each command is taken at
// most once (its id is remembered in `commands_done`, also across restarts),
// carried out once that record is on the disk, and acknowledged at the end of
// the batch so that the service stops sending it. Device commands that change
// who or where the player is ("move", "reboot", ...) wait until the
// acknowledgement reached the service.
//
// The record is written behind the main loop: a batch that took a command of
// the service waits for the writer's word, and the batches are carried out in
// the order they came. A record whose write failed, or did not end within
// `record_wait_ms`, is logged once and its batch carried out all the same.

#include <atomic>
#include <cstdint>
#include <deque>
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
// How long a batch waits for its record before it is carried out all the same.
inline constexpr std::int64_t record_wait_ms = 10000;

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
  // The writer's word (or the bound) on a batch's record: the batches ready
  // are carried out, in order.
  void commands_recorded(Runtime& rt, CommandsRecorded& recorded) override;
  // Waits for the records still on their way (within the bound) and carries
  // out every batch taken.
  void stop(Runtime& rt) override;
  bool monitor_on(Runtime&) override { return monitor_live_->load(); }
  // The status snapshot of the health report (the heartbeat's).
  std::optional<Json> status_snapshot(Runtime& rt) override;

 private:
  // The player's own kinds besides "reload" and "update_bundle".
  void own_kind(Runtime& rt, const std::string& kind, Json& command);
  void channel_test(Runtime& rt, const Json& command);
  void monitor_start(Runtime& rt, const Json& command);
  void offer(Runtime& rt, const std::string& kind, const Json& command);

  // One command as its batch took it: new (recorded then), or done before
  // and only acknowledged again.
  struct Taken {
    Json command;
    std::string id;
    bool again = false;
  };
  // A batch taken and not carried out yet.
  struct Batch {
    std::uint64_t number = 0;
    std::vector<Taken> commands;  // up to a kind that ends the batch
    std::uint64_t mark = 0;       // the store's change that holds its record
    std::optional<CommandsRecorded::Record> record;  // none while it waits
  };
  // Carries out the batches at the front whose record is settled.
  void run_ready(Runtime& rt);
  void carry_out(Runtime& rt, Batch batch);
  std::deque<Batch> batches_;
  std::uint64_t last_batch_ = 0;

  // Whether a live monitor of this runtime shows its dot on the page; shared by its sinks.
  std::shared_ptr<std::atomic<bool>> monitor_live_ = std::make_shared<std::atomic<bool>>(false);
};

// Acknowledges the ids (those beginning with "local:" are never sent) on a task.
void ack_commands(Runtime& rt, std::vector<std::string> ids);
// Starts the runner of one device command on a task.
void spawn_command_runner(Runtime& rt, Json command);

}  // namespace bx_player::runtime
