/*
 * Gives each kind of work its own set of workers and runs main loops on separate threads. A task
 * goes to the pool that its enum value selects; a loop gets a thread kept in a list and counted
 * while it runs. One mutex guards both list and count, so waiting and joining can happen on
 * another thread.
 */
#include "bx_player/loop/spawner.hpp"

#include <pthread.h>

namespace bx_player::runtime {

TaskPools::TaskPools(std::size_t requests, std::size_t downloads, std::size_t files, std::size_t pages,
                     std::size_t commands, std::size_t realtime, std::size_t copies,
                     std::size_t heartbeat)
    : requests_(requests),
      downloads_(downloads),
      files_(files),
      pages_(pages),
      commands_(commands),
      realtime_(realtime),
      copies_(copies),
      heartbeat_(heartbeat) {}

TaskPools::~TaskPools() {
  // Loops end first, since their threads still use the mutex and the condition variable after the
  // loop function returns.
  join_loops();
  requests_.join();
  copies_.join();  // before the downloads: a copy not taken hands its key to a download worker
  downloads_.join();
  files_.join();
  pages_.join();
  commands_.join();
  realtime_.join();
  heartbeat_.join();
}

Executor TaskPools::executor(Pool pool) {
  switch (pool) {
    case Pool::downloads:
      return downloads_.executor();
    case Pool::files:
      return files_.executor();
    case Pool::pages:
      return pages_.executor();
    case Pool::commands:
      return commands_.executor();
    case Pool::realtime:
      return realtime_.executor();
    case Pool::copies:
      return copies_.executor();
    case Pool::heartbeat:
      return heartbeat_.executor();
    case Pool::requests:
      break;
  }
  return requests_.executor();
}

void TaskPools::spawn(Pool pool, std::function<void()> task) { runtime::spawn(executor(pool), std::move(task)); }

void TaskPools::spawn_loop(std::function<void()> loop) {
  // Held until the thread is stored, so even a loop that returns at once lowers the count only
  // after it was raised.
  std::lock_guard lock(mutex_);
  ++running_loops_;
  loops_.emplace_back([this, loop = std::move(loop)] {
    pthread_setname_np(pthread_self(), "bx-runtime");
    loop();
    {
      std::lock_guard ended(mutex_);
      --running_loops_;
    }
    loop_ended_.notify_all();
  });
}

bool TaskPools::wait_loops(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Zero means the loop functions have returned; their threads still need joining.
  return loop_ended_.wait_for(lock, limit, [&] { return running_loops_ == 0; });
}

bool TaskPools::loops_running() {
  std::lock_guard lock(mutex_);
  return running_loops_ > 0;
}

void TaskPools::join_loops() {
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock, because an ending thread needs it to lower the count;
    // holding it here would deadlock.
    loops.swap(loops_);
  }
  for (auto& t : loops)
    if (t.joinable()) t.join();
}

}  // namespace bx_player::runtime
