#pragma once
// The asynchronous runtime on which request work runs: a pool of worker
// threads. A task is a plain function run once on one of them; inside it,
// current_executor() names the pool, so that work started from a task can be
// spawned on the same runtime.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace bx_player::runtime {

using Executor = boost::asio::any_io_executor;

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = 4);
  // Waits for the tasks that were spawned, then ends the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  Executor executor();
  // Waits until every spawned task has ended; the pool takes no new work after.
  void join();

 private:
  boost::asio::thread_pool pool_;
};

// Runs the task on the executor's threads, detached.
void spawn(const Executor& executor, std::function<void()> task);
// The executor of the task running on the calling thread; none outside any task.
std::optional<Executor> current_executor();
// Runs `work` on a thread of its own and waits at most `limit` for it; true
// when it ended within. Work that never ends cannot hold the caller: its
// thread is left to it.
bool ends_within(std::function<void()> work, std::chrono::milliseconds limit);

}  // namespace bx_player::runtime
