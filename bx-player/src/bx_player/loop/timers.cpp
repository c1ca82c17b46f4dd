#include "bx_player/loop/timers.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bx_player/loop/runtime.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

struct EventTimers::Shared {
  struct Timer {
    std::int64_t due = 0;  // monotonic ms
    std::uint64_t order = 0;
    EventSender events;
    RuntimeEvent event;
    std::string key;
  };
  // A min-heap on (due, order).
  static bool later(const Timer& a, const Timer& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Timer> timers;
  std::uint64_t next_order = 0;
  bool stop = false;
  // For a clock that runs what is due: whether and how often the thread went
  // to sleep with nothing due, told on `asleep`.
  std::condition_variable asleep;
  bool waiting = false;
  std::uint64_t sleeps = 0;
  void sleeping() {
    waiting = true;
    ++sleeps;
    asleep.notify_all();
  }
};

EventTimers::EventTimers(std::shared_ptr<TimeSource> time) : time_(std::move(time)), shared_(std::make_shared<Shared>()) {
  // A clock that jumps (a test's) wakes the waiting thread, and may ask it to
  // hand on what is due; the system clock does neither.
  std::weak_ptr<Shared> weak = shared_;
  auto wake = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->wake.notify_all();
    }
  };
  auto settle = [weak](std::int64_t now) -> std::uint64_t {
    auto s = weak.lock();
    if (!s) return 0;
    std::unique_lock lock(s->mutex);
    s->asleep.wait_for(lock, settle_limit, [&] {
      return s->stop || (s->waiting && (s->timers.empty() || s->timers.front().due > now));
    });
    return s->sleeps;
  };
  time_->on_jump({std::move(wake), std::move(settle)});
  thread_ = std::thread([this] { run(); });
}

EventTimers::~EventTimers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  shared_->asleep.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventTimers::after(EventSender events, std::int64_t delay_ms, RuntimeEvent event, std::string key) {
  {
    std::lock_guard lock(shared_->mutex);
    auto& timers = shared_->timers;
    if (!key.empty() && std::erase_if(timers, [&](const Shared::Timer& t) { return t.key == key; }) > 0)
      std::make_heap(timers.begin(), timers.end(), Shared::later);
    const std::int64_t due = core_wasm::arith::sat_add(time_->monotonic_ms(), std::max<std::int64_t>(0, delay_ms));
    timers.push_back(Shared::Timer{due, shared_->next_order++, std::move(events), std::move(event), std::move(key)});
    std::push_heap(timers.begin(), timers.end(), Shared::later);
  }
  shared_->wake.notify_all();
}

void EventTimers::cancel(std::string_view key, bool prefix) {
  std::lock_guard lock(shared_->mutex);
  auto& timers = shared_->timers;
  const auto matches = [&](const Shared::Timer& t) {
    return !t.key.empty() && (prefix ? t.key.starts_with(key) : t.key == key);
  };
  if (std::erase_if(timers, matches) > 0)
    std::make_heap(timers.begin(), timers.end(), Shared::later);
}

std::uint64_t EventTimers::armed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->next_order;
}

std::size_t EventTimers::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->timers.size();
}

void EventTimers::run() {
  std::unique_lock lock(shared_->mutex);
  while (!shared_->stop) {
    if (shared_->timers.empty()) {
      shared_->sleeping();
      shared_->wake.wait(lock);
      shared_->waiting = false;
      continue;
    }
    const std::int64_t now = time_->monotonic_ms();
    const std::int64_t due = shared_->timers.front().due;
    if (due > now) {
      shared_->sleeping();
      time_->wait(shared_->wake, lock, due - now);
      shared_->waiting = false;
      continue;
    }
    std::pop_heap(shared_->timers.begin(), shared_->timers.end(), Shared::later);
    Shared::Timer timer = std::move(shared_->timers.back());
    shared_->timers.pop_back();
    lock.unlock();
    timer.events.send(std::move(timer.event));  // dropped when the runtime has stopped
    lock.lock();
  }
}

void Runtime::after(std::int64_t delay_ms, RuntimeEvent event, std::string key) {
  if (!timers) timers = std::make_shared<EventTimers>(time);
  timers->after(events, delay_ms, std::move(event), std::move(key));
}

}  // namespace bx_player::runtime
