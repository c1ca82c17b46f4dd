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
//
// A stop carries out the batches still waiting for their record, and the
// runtime does not end before what it carried out has ended: a device command
// that the stop started is acknowledged once it has run, and one that has not
// ended within `stop_work_wait_ms` is neither acknowledged nor left counted as
// taken, so that the service's resend runs it. The held kinds it carries out
// are acknowledged and run at once, and one that has not run by the runtime's
// end is no longer counted as taken either. So across a stop or a restart each
// command runs once, and none is acknowledged that did not run. Within the
// program's end every one of these waits takes what is left of its time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// How long the end of a stop waits for the device commands under way and the
// acknowledgements it sends.
inline constexpr std::int64_t stop_work_wait_ms = 10000;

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
  // out every batch taken: its device commands start, its acknowledgement
  // waits for them (finish_stop); its held commands are acknowledged and run.
  void stop(Runtime& rt) override;
  // Waits, within `stop_work_wait_ms` of the stop, for the device commands it
  // started, acknowledges those that ran and forgets the others (they run when
  // the service sends them again); then waits for every command task still
  // under way, within the same bound, and forgets the held commands it handed
  // over that have not run by then.
  void finish_stop(Runtime& rt) override;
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
  // Acknowledges the ids, then starts the held device commands (if any).
  void acknowledge(Runtime& rt, std::vector<std::string> acks, std::vector<Json> held);
  std::deque<Batch> batches_;
  std::uint64_t last_batch_ = 0;

 public:
  // The command tasks under way: the device commands' runners and the
  // acknowledgements that start held ones, which a stop waits for.
  struct Work {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    // From the stop on: the ids of the device commands whose runner has ended.
    bool noting = false;
    std::set<std::string> ran;
    void begin();
    void end(const std::string* ran_id);
    // Waits until none is under way, or `deadline`; false when that came first.
    bool wait(std::chrono::steady_clock::time_point deadline);
  };

 private:
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
  // While the stop carries batches out: their acknowledgements wait for the
  // device commands they started, until finish_stop.
  bool stopping_ = false;
  struct Deferred {
    std::vector<std::string> acks;
    std::vector<std::string> started;  // the ids of the device commands started with it
  };
  std::vector<Deferred> deferred_;
  // The held device commands the stop acknowledged and handed to their runner.
  std::vector<std::string> held_at_stop_;
  std::vector<std::string> started_;  // of the batch being carried out at the stop
  std::chrono::steady_clock::time_point stop_deadline_{};

  // Whether a live monitor of this runtime shows its dot on the page; shared by its sinks.
  std::shared_ptr<std::atomic<bool>> monitor_live_ = std::make_shared<std::atomic<bool>>(false);
};

// Acknowledges the ids (those beginning with "local:" are never sent) on a task.
// Counted in `work` when given, as the acknowledgements a stop sends are.
void ack_commands(Runtime& rt, std::vector<std::string> ids, std::shared_ptr<CommandDispatcher::Work> work = nullptr);
// Starts the runner of one device command on a task (counted in `work` when given).
void spawn_command_runner(Runtime& rt, Json command, std::shared_ptr<CommandDispatcher::Work> work = nullptr);

}  // namespace bx_player::runtime
