#pragma once
// Where the runtime's work runs. Blocking work goes to separate pools, so that
// one kind cannot starve another: cloud requests (each may block up to 20 s),
// content downloads and file work. The main loop runs on a thread of its own.
// Injected into the runtime, so tests can run tasks where they like.

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bx_player/runtime/tasks.hpp"

namespace bx_player::runtime {

enum class Pool { requests, downloads, files };

class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // Runs the task once on a worker of that pool, detached.
  virtual void spawn(Pool pool, std::function<void()> task) = 0;
  // Runs the main loop on a thread of its own.
  virtual void spawn_loop(std::function<void()> loop) = 0;
};

// The real pools: 4 request workers, 2 download workers, 2 file workers.
// Destroying it waits for the main loops it started, then for the tasks.
class TaskPools final : public TaskSpawner {
 public:
  TaskPools(std::size_t requests = 4, std::size_t downloads = 2, std::size_t files = 2);
  ~TaskPools() override;
  void spawn(Pool pool, std::function<void()> task) override;
  void spawn_loop(std::function<void()> loop) override;
  // Waits until every main loop started here has ended.
  void join_loops();
  Executor executor(Pool pool);

 private:
  TaskPool requests_;
  TaskPool downloads_;
  TaskPool files_;
  std::mutex mutex_;
  std::vector<std::thread> loops_;
};

}  // namespace bx_player::runtime
