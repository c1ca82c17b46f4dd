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

void ManualTime::on_jump(std::function<void()> wake) {
  std::lock_guard guard(mutex_);
  wakes_.push_back(std::move(wake));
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
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard guard(mutex_);
    wakes = wakes_;
  }
  for (auto& wake : wakes) wake();
}

}  // namespace bx_player::runtime
