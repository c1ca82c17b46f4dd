#pragma once
// One thread that entered a network namespace and runs the steps handed to
// it, one at a time and in order. A test that plays a runtime's main loop by
// hand inside a namespace builds the runtime and makes every call of it here:
// the record belongs to the thread that built it, and the runtime's
// main-loop-only parts check that (in debug builds). Threads a step starts
// stay in the namespace.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "wall/lan/netns.hpp"

namespace bx_test {

class NetnsThread {
 public:
  explicit NetnsThread(std::string ns) {
    std::promise<bool> entered;
    std::future<bool> answer = entered.get_future();
    outer_ = std::thread([this, ns = std::move(ns), entered = std::move(entered)]() mutable {
      const bool ran = NetnsLab::run_in(ns, [&] {
        entered.set_value(true);
        serve();
      });
      if (!ran) entered.set_value(false);
    });
    ok_ = answer.get();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;
  ~NetnsThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    outer_.join();
  }

  // Whether the thread entered the namespace.
  bool ok() const { return ok_; }

  // Runs `step` on the thread and waits for it; false when the thread is not
  // in the namespace (the step did not run).
  bool run(const std::function<void()>& step) {
    if (!ok_) return false;
    std::packaged_task<void()> task(step);
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(task));
    }
    wake_.notify_all();
    done.get();
    return true;
  }

 private:
  void serve() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !steps_.empty(); });
        if (steps_.empty()) return;
        task = std::move(steps_.front());
        steps_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> steps_;
  bool stopping_ = false;
  bool ok_ = false;
  std::thread outer_;
};

}  // namespace bx_test
