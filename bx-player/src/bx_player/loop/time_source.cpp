#include "bx_player/loop/time_source.hpp"

#include "bx_player/base/clock.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::runtime {

std::int64_t SystemTime::wall_ms() const { return static_cast<std::int64_t>(now_unix_ms()); }

std::int64_t SystemTime::monotonic_ms() const { return static_cast<std::int64_t>(uptime_ms()); }

void SystemTime::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const {
  if (ms <= 0) return;
  cv.wait_for(lock, std::chrono::milliseconds(ms));
}

ManualTime::ManualTime(std::int64_t wall_ms, std::int64_t monotonic_ms) : wall_(wall_ms), mono_(monotonic_ms) {}

std::int64_t ManualTime::wall_ms() const { return wall_.load(); }

std::int64_t ManualTime::monotonic_ms() const { return mono_.load(); }

void ManualTime::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const {
  if (ms <= 0) return;
  // Woken by a send or by advance(); the caller looks at the time again.
  cv.wait(lock);
}

void ManualTime::on_jump(ClockWaiter waiter) {
  std::lock_guard guard(mutex_);
  waiters_.push_back(std::move(waiter));
}

void ManualTime::advance(std::int64_t ms) {
  wall_ += ms;
  mono_ += ms;
  wake_all();
}

void ManualTime::set_wall(std::int64_t wall_ms) {
  wall_ = wall_ms;
  wake_all();
}

void ManualTime::wake_all() {
  std::vector<ClockWaiter> waiters;
  {
    std::lock_guard guard(mutex_);
    waiters = waiters_;
  }
  for (auto& waiter : waiters)
    if (waiter.wake) waiter.wake();
}

void ManualTime::run_due() {
  std::vector<ClockWaiter> waiters;
  {
    std::lock_guard guard(mutex_);
    waiters = waiters_;
  }
  // One waiter hands work to another (a timer's event to the loop, a timer the
  // loop armed back to the timers): settle them all, round after round, until
  // a round finds none that has slept again since the round before. A waiter
  // that keeps waking (real work arriving from outside) ends the rounds at the cap.
  std::vector<std::uint64_t> before;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::uint64_t> sleeps;
    for (auto& waiter : waiters)
      if (waiter.settle) sleeps.push_back(waiter.settle(mono_.load()));
    if (round > 0 && sleeps == before) return;
    before = std::move(sleeps);
  }
}

}  // namespace bx_player::runtime
