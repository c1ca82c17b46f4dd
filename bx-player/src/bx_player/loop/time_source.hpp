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

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::int64_t wall_ms() const = 0;
  virtual std::int64_t monotonic_ms() const = 0;
  // Waits on `cv` (with `lock` held) until woken or until `ms` of this clock
  // have passed; may return early.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const = 0;
  // `wake` is called whenever this clock jumps ahead by more than real time
  // (a clock that tests move by hand).
  virtual void on_jump(std::function<void()> wake) = 0;
};

// The computer's clocks: now_unix_ms and uptime_ms.
class SystemTime final : public TimeSource {
 public:
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const override;
  // The computer's clock only runs at real time: a waiter's own deadline wakes it, so nothing is kept.
  void on_jump(std::function<void()>) override {}
};

// A clock moved only by advance() and set_wall(); waits last until it moves.
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t monotonic_ms = 0);
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t ms) const override;
  void on_jump(std::function<void()> wake) override;
  // Moves both clocks ahead by `ms`.
  void advance(std::int64_t ms);
  // Sets the wall clock alone (the computer's clock was set).
  void set_wall(std::int64_t wall_ms);

 private:
  void wake_all();
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> wakes_;
};

}  // namespace bx_player::runtime
