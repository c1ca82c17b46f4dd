#pragma once
// Files written behind their writer: handed over to a thread of their own and
// written there whole, in the order they were handed over, each through
// write_atomic (the bytes flushed, renamed over the file, the folder flushed),
// so that the runtime's main loop never waits for a busy disk. A newer text
// for a file whose write has not begun takes the waiting text's place (the
// file goes straight to its newest state); until a file's write is done, a
// reader that asks here sees its newest text. A failed write is logged and
// dropped: the next change of that file writes it whole again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/store/store.hpp"

namespace bx_player::store {

class WriteBehind {
 public:
  WriteBehind();
  // Writes what is still waiting, then ends its thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The process's writer, started at the first call; it lives as long as the
  // process (flush it before the process ends).
  static WriteBehind& shared();
  // The same, none while nothing has started it (readers need not start it).
  static WriteBehind* shared_if_started();

  // One file's change: its new bytes, or none to remove it (a missing file is
  // no failure); `what` names it in a failure's log line ("kv", "store manifest").
  struct Change {
    std::filesystem::path target;
    std::optional<std::string> bytes;
    std::string what;
    Access access = Access::shared;
  };
  // Hands over changes made in turn, as one job: one that fails leaves the
  // later ones undone (a pair of files that changes together). Answers the
  // job's number.
  std::uint64_t change(std::vector<Change> changes);
  std::uint64_t write(std::filesystem::path target, std::string bytes, std::string what,
                      Access access = Access::shared);
  std::uint64_t remove(std::filesystem::path target, std::string what);

  // What a reader of `target` is to see while a job of it waits or runs: its
  // bytes, or none inside for a removal; none when no job of it is pending.
  std::optional<std::optional<std::string>> pending(const std::filesystem::path& target) const;

  // Waits until the job of that number and every job handed over before it
  // are done (written, or failed and logged); false when `limit` came first.
  bool wait_done(std::uint64_t number, std::chrono::milliseconds limit) const;
  // Waits until no job of `target` waits or runs (a writer of that file that
  // does not go through here comes after them); false when `limit` came first.
  bool wait_idle(const std::filesystem::path& target, std::chrono::milliseconds limit) const;
  // Waits until every job handed over so far is done; false when `limit` came first.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Job {
    std::vector<Change> changes;
    std::vector<std::uint64_t> numbers;  // this job's and those of the jobs it took the place of
    bool started = false;
  };
  void run();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> queue_;
  // Each file's newest job, waiting or under way.
  std::map<std::filesystem::path, std::shared_ptr<Job>> newest_;
  // The numbers of the jobs not done yet.
  std::set<std::uint64_t> outstanding_;
  std::uint64_t last_number_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Waits until what was handed to the process's writer is written (at once
// when none was started); false when `limit` came first.
bool flush_shared_writer(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The text of a file as a reader of it is to see it: what waits for
// `writer` (the process's writer when none is given), else the file's own
// bytes; none when it is missing, removed or cannot be read.
std::optional<std::string> read_through(const std::filesystem::path& path, const WriteBehind* writer = nullptr);

}  // namespace bx_player::store
