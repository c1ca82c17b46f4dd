#pragma once
// Where the runtime's work runs. Blocking work goes to separate pools, so that
// one kind cannot starve another: the runtime's own cloud requests (each may
// block up to 20 s: the session, acknowledgements and time among them), the
// heartbeat, the requests that pages ask for (fetches, engagement reads, played reports),
// content downloads and file work. The main loop runs on a thread of its own.
// Injected into the runtime, so tests can run tasks where they like.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bx_player/base/tasks.hpp"

namespace bx_player::runtime {

// `commands`: the service's device commands, which may run for minutes (an
// update, an upload, a printer scan) and so have workers of their own, away
// from the requests that keep the link going (heartbeat, sync, time, session).
// `realtime`: the realtime channels' socket work, which never blocks; no
// request runs there, so a message of the service is acted on at once however
// long the requests wait.
// `copies`: copies of assets from the wall's leader, beside the downloads from
// the service, so that a leader that sends slowly never holds their workers.
// `heartbeat`: the heartbeat and the sync request that carries it, whose
// answer brings the service's commands: acknowledgements and the other
// requests that wait on a slow service hold none of its workers, so the
// heartbeat that a command message asks for goes out at once.
enum class Pool { requests, downloads, files, pages, commands, realtime, copies, heartbeat };

// A page's tasks of one kind that may run at once.
inline constexpr int page_tasks = 16;

// Holds one place among the tasks a page has running until the task ends; a
// copy holds one more (the task's function may be copied on its way).
struct PageTask {
  std::shared_ptr<std::atomic<int>> running;
  explicit PageTask(std::shared_ptr<std::atomic<int>> r) : running(std::move(r)) { running->fetch_add(1); }
  PageTask(const PageTask& o) : running(o.running) { running->fetch_add(1); }
  PageTask& operator=(const PageTask&) = delete;
  ~PageTask() { running->fetch_sub(1); }
};
// A place for one more task of that count, none while `limit` run already (the
// main loop alone starts them, so the count only falls in between).
inline std::optional<PageTask> page_task(const std::shared_ptr<std::atomic<int>>& running, int limit) {
  if (running->load() >= limit) return std::nullopt;
  return std::optional<PageTask>(std::in_place, running);
}

class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // Runs the task once on a worker of that pool, detached.
  virtual void spawn(Pool pool, std::function<void()> task) = 0;
  // Runs the main loop on a thread of its own.
  virtual void spawn_loop(std::function<void()> loop) = 0;
  // The executor of a pool, for work that waits on sockets and timers there
  // without holding a worker (the realtime channel); none from spawners that
  // run their tasks elsewhere (on the caller's thread, in tests).
  virtual std::optional<Executor> executor_of(Pool) { return std::nullopt; }
};

// The real pools: 4 request workers, 2 download workers, 2 file workers, 4
// page workers, 4 command workers (more commands wait their turn there), one
// thread for the realtime channels, 2 for the wall leader's copies and 2
// heartbeat workers (a heartbeat of the half-minute beside one that a command
// message asked for).
// Destroying it waits for the main loops it started, then for the tasks.
class TaskPools final : public TaskSpawner {
 public:
  TaskPools(std::size_t requests = 4, std::size_t downloads = 2, std::size_t files = 2, std::size_t pages = 4,
            std::size_t commands = 4, std::size_t realtime = 1, std::size_t copies = 2,
            std::size_t heartbeat = 2);
  ~TaskPools() override;
  void spawn(Pool pool, std::function<void()> task) override;
  void spawn_loop(std::function<void()> loop) override;
  std::optional<Executor> executor_of(Pool pool) override { return executor(pool); }
  // Waits until every main loop started here has ended.
  void join_loops();
  // Waits at most `limit` until no main loop started here runs; false when one still does.
  bool wait_loops(std::chrono::milliseconds limit);
  bool loops_running();
  Executor executor(Pool pool);

 private:
  TaskPool requests_;
  TaskPool downloads_;
  TaskPool files_;
  TaskPool pages_;
  TaskPool commands_;
  TaskPool realtime_;
  TaskPool copies_;
  TaskPool heartbeat_;
  std::mutex mutex_;
  std::condition_variable loop_ended_;
  std::vector<std::thread> loops_;
  int running_loops_ = 0;
};

}  // namespace bx_player::runtime
