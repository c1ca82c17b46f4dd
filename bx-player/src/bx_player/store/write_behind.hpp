#pragma once
// Files written behind their writer: handed over to a thread of their own and
// written there whole, each through write_atomic (the bytes flushed, renamed
// over the file, the folder flushed), so that the runtime's main loop never
// waits for a busy disk.
//
// What holds about order: the changes of one file reach the disk in the order
// they were handed over, and until a file's write is done a reader that asks
// here sees its newest text. A newer text of a file whose write has not begun
// takes the waiting text's place (the file goes straight to its newest state),
// and a job that changes files of jobs still waiting joins them, in the place
// of the earliest, into one job written in turn. A joined job keeps, for the
// files of each change set handed over, that set's order and its rule that a
// file that fails leaves the set's later files undone, whatever newer text
// they carry by then: a manifest and its data handed over as a pair are never
// left half new, also when a lone change of the data waited before them or
// came after. (When two sets ask for opposite orders, the newer set's holds.)
// Across files of separate jobs there is no such order: a later change of one
// file may reach the disk before an earlier change of another. The queue holds
// at most one waiting job per file.
//
// A failed write is logged once, then at most once a minute for that file with
// the number of failed writes since the last line, and once more when a write
// of it succeeds again; the next change of that file writes it whole again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
  using Clock = std::chrono::steady_clock;
  // `now` paces the lines about failed writes (the steady clock when none).
  explicit WriteBehind(std::function<Clock::time_point()> now = {});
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
  // no failure); `what` names it in the log's lines about its writes ("kv",
  // "store manifest").
  struct Change {
    std::filesystem::path target;
    std::optional<std::string> bytes;
    std::string what;
    Access access = Access::shared;
  };
  // Hands over changes made in turn, as one job: one that fails leaves the
  // later ones undone (a pair of files that changes together). Answers the
  // job's number (it stays that job's number when the job joins another).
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
  // Waits until no job of `target` waits or runs; false when `limit` came first.
  bool wait_idle(const std::filesystem::path& target, std::chrono::milliseconds limit) const;
  // Waits until every job handed over so far is done; false when `limit` came first.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Whether `target` holds its text of job `number` (a job that changes it)
  // or a newer one.
  bool has_written(const std::filesystem::path& target, std::uint64_t number) const;
  // Calls `done` once job `number` (a job that changes `target`) is done, with
  // has_written of it: false when its write of `target` failed, or one before
  // it in the job did. Called on the writer's thread before the job counts as
  // done (a flush that returns has called it), or at once on the caller's when
  // the job is done already. It must not wait for this writer.
  void when_written(const std::filesystem::path& target, std::uint64_t number, std::function<void(bool)> done);

  // The jobs waiting for their turn (at most one per file).
  std::size_t waiting() const;

 private:
  struct Job {
    std::vector<Change> changes;  // one a file, in the order they are written
    // The files of each change set handed over, in its order, with its number
    // (oldest first): a file that fails, or is left undone, leaves the later
    // files of every set that holds it undone.
    std::vector<std::pair<std::uint64_t, std::vector<std::filesystem::path>>> sets;
    std::vector<std::uint64_t> numbers;  // this job's and those of the jobs joined into it
    bool started = false;
    // Puts the changes in an order that keeps every set's (the older sets
    // whose order the newer ones contradict let go).
    void order();
  };
  struct Waiter {
    std::filesystem::path target;
    std::function<void(bool)> done;
  };
  // How the failed writes of one file were told (the writer's thread alone).
  struct Told {
    Clock::time_point at;
    std::uint64_t since = 0;  // failed writes since that line
  };
  void run();
  // Logs a job's outcome within the pace of the failure lines.
  // `failures` holds, per file of the job, the error of its failed write;
  // `undone` the index of the failed file that left it undone (the largest
  // index when none did).
  void tell(const Job& job, const std::vector<std::string>& failures, const std::vector<std::size_t>& undone);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> queue_;
  // Each file's newest job, waiting or under way.
  std::map<std::filesystem::path, std::shared_ptr<Job>> newest_;
  // The numbers of the jobs not done yet, and those of them whose job has
  // ended and whose waiters are being called.
  std::set<std::uint64_t> outstanding_;
  std::set<std::uint64_t> ending_;
  std::multimap<std::uint64_t, Waiter> waiters_;
  // Per file, the newest job number whose change of it reached the disk.
  std::map<std::filesystem::path, std::uint64_t> written_;
  std::function<Clock::time_point()> now_;
  std::map<std::filesystem::path, Told> told_;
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
// The same text read as one JSON document, as read_json_file reads a file.
std::optional<Json> read_json_through(const std::filesystem::path& path,
                                      core_wasm::DuplicateKeys keys = core_wasm::DuplicateKeys::last_wins,
                                      const WriteBehind* writer = nullptr);

}  // namespace bx_player::store
