#pragma once
// The clocks the runtime reads, injected so that tests can drive time: the
// wall clock (Unix ms) and a monotonic clock (ms), and the way the main loop
// waits for the next tick.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <atomic>
#include <vector>

namespace bx_player::runtime {

// One waiter on a clock: the runtime's timers, a main loop.
struct ClockWaiter {
  // Called whenever the clock jumps ahead by more than real time (a clock
  // that tests move by hand), so that the waiter looks at the time again.
  std::function<void()> wake;
  // Waits (a few seconds at most) until the waiter has handed on all that is
  // due at monotonic `now` and sleeps again; answers how many times it has
  // gone to sleep so far. May be empty.
  std::function<std::uint64_t(std::int64_t now)> settle;
};

// How long a waiter's settle waits for it at most: longer means the waiter is
// stuck, which the test's own checks then show.
inline constexpr std::chrono::seconds settle_limit{10};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::int64_t wall_ms() const = 0;
  virtual std::int64_t monotonic_ms() const = 0;
  // Waits on `cv` (with `lock` held) until woken or until `ms` of this clock
  // have passed; may return early.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const = 0;
  // Keeps a waiter that this clock wakes when it jumps and settles when asked
  // to run what is due.
  virtual void on_jump(ClockWaiter waiter) = 0;
};

// The computer's clocks: now_unix_ms and uptime_ms.
class SystemTime final : public TimeSource {
 public:
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const override;
  // The computer's clock only runs at real time: a waiter's own deadline wakes it, so nothing is kept.
  void on_jump(ClockWaiter) override {}
};

// A clock moved only by advance() and set_wall(); waits last until it moves.
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t monotonic_ms = 0);
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const override;
  void on_jump(ClockWaiter waiter) override;
  // Moves both clocks ahead by `ms`.
  void advance(std::int64_t ms);
  // Sets the wall clock alone (the computer's clock was set).
  void set_wall(std::int64_t wall_ms);
  // Runs what is due now: returns once every waiter on this clock has handed
  // on all that is due at the current time (a timer's event, the loop's
  // handling of it, the timers that handling armed) and sleeps again, so that
  // a test sees that nothing fired without waiting in real time.
  void run_due();

 private:
  void wake_all();
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
  mutable std::mutex mutex_;
  std::vector<ClockWaiter> waiters_;
};

}  // namespace bx_player::runtime
