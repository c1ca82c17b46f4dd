/*
 * Senders and the receiver share one ChannelState, whose mutex guards the queue, the sender count
 * and the flags. A send queues its event under the lock and signals `ready` after releasing it,
 * only if the receiver sleeps. The receiver alternates wait_until, which takes nothing, with
 * try_take. A second condition, `asleep`, runs the other way: it tells a clock that the receiver
 * has gone to sleep or closed.
 */
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/log_target.hpp"

#include "bx_player/base/log.hpp"

namespace bx_player::runtime {

namespace detail {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RuntimeEvent> queue;
  std::size_t senders = 0;
  bool closed = false;
  // Set and cleared under the mutex, so a sender that reads false can skip the notify: the
  // receiver will check the queue before it sleeps.
  bool waiting = false;  // the receiver sleeps on `ready`
  // For a clock that runs what is due: when and how often the receiver went
  // to sleep with nothing queued, told on `asleep`.
  std::condition_variable asleep;
  std::int64_t asleep_at = 0;  // the clock's monotonic ms
  std::uint64_t sleeps = 0;
  bool warned = false;   // the length warning is out; re-armed at half the limit
};

}  // namespace detail

namespace {


void add_sender(const std::shared_ptr<detail::ChannelState>& s) {
  if (!s) return;
  std::lock_guard lock(s->mutex);
  ++s->senders;
}

}  // namespace

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  add_sender(state_);
}

EventSender::EventSender(const EventSender& other) : state_(other.state_) { add_sender(state_); }

// The count stays as it is: the moved-from sender holds null, and its destructor then does
// nothing.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

// The by-value parameter has already counted itself; after the swap it carries the old state away
// and its destructor uncounts that one. Self-assignment works too.
EventSender& EventSender::operator=(EventSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

EventSender::~EventSender() {
  if (!state_) return;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    // Only the last sender wakes the receiver, which then returns closed instead of sleeping until
    // its deadline.
    wake = --state_->senders == 0 && state_->waiting;
  }
  if (wake) state_->ready.notify_one();
}

bool EventSender::send(RuntimeEvent event) const {
  if (!state_) return false;
  bool wake = false;
  bool warn = false;
  std::size_t length = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(event));
    length = state_->queue.size();
    wake = state_->waiting;
    // Warns once at 10001 queued events; try_take re-arms it at 5000, so a length hovering around
    // the limit does not flood the log.
    if (length > channel_warn_length && !state_->warned) {
      state_->warned = true;
      warn = true;
    }
  }
  if (wake) state_->ready.notify_one();
  if (warn)
    log::warn(log_target, "events: " + std::to_string(length) + " events wait for the main loop, which falls behind");
  return true;
}

std::size_t EventSender::length() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool EventSender::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver::~EventReceiver() { close(); }

EventReceiver::Ready EventReceiver::wait_until(const TimeSource& time, std::int64_t deadline) const {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Checked first, so queued events are still delivered after the last sender has gone or the
    // deadline has passed.
    if (!state_->queue.empty()) return Ready::event;
    if (state_->senders == 0 || state_->closed) return Ready::closed;
    const std::int64_t now = time.monotonic_ms();
    std::int64_t left = deadline - now;
    if (left <= 0) return Ready::timeout;
    state_->waiting = true;
    // Recorded before the wait gives up the mutex, so a settler that sees `waiting` also sees the
    // time this pass looked at.
    state_->asleep_at = now;
    ++state_->sleeps;
    state_->asleep.notify_all();
    // Any wake-up, spurious or from the waker, goes round the loop and reads the clock again.
    time.wait(state_->ready, lock, left);
    state_->waiting = false;
  }
}

std::optional<RuntimeEvent> EventReceiver::try_take() const {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  RuntimeEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  if (state_->warned && state_->queue.size() <= channel_warn_length / 2) state_->warned = false;
  return event;
}

bool EventReceiver::senders_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0;
}

std::size_t EventReceiver::length() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void EventReceiver::close() {
  if (!state_) return;
  // Declared outside the locked block, so event destructors run after the mutex is free.
  std::deque<RuntimeEvent> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  state_->asleep.notify_all();
  // Queued events (and the replies they carry) are released outside the lock.
}

std::function<void()> EventReceiver::waker() const {
  // A weak pointer, so a clock that keeps this function does not keep the channel alive.
  std::weak_ptr<detail::ChannelState> weak = state_;
  return [weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard lock(s->mutex); }
      s->ready.notify_all();
    }
  };
}

std::function<std::uint64_t(std::int64_t)> EventReceiver::settler() const {
  std::weak_ptr<detail::ChannelState> weak = state_;
  return [weak](std::int64_t now) -> std::uint64_t {
    auto s = weak.lock();
    if (!s) return 0;
    std::unique_lock lock(s->mutex);
    s->asleep.wait_for(lock, settle_limit, [&] {
      // `waiting` can still be true just after a send, before the receiver wakes, hence the check
      // for an empty queue as well.
      return s->closed || (s->waiting && s->queue.empty() && s->asleep_at >= now);
    });
    // Also reached when settle_limit runs out, so the count alone does not prove that the receiver
    // settled.
    return s->sleeps;
  };
}

std::pair<EventSender, EventReceiver> event_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

}  // namespace bx_player::runtime
