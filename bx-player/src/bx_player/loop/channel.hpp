#pragma once
// The runtime event channel: unbounded, any number of senders, the main loop
// its only receiver. A send never blocks; once the receiver has closed (the
// main loop has ended) every send fails and the sender drops the event.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bx_player/loop/events.hpp"
#include "bx_player/loop/time_source.hpp"

namespace bx_player::runtime {

// Past this many queued events the channel logs a warning: the loop falls behind.
inline constexpr std::size_t channel_warn_length = 10000;

namespace detail {
struct ChannelState;
}

// A sending end; copies are further senders. A default-made sender is
// connected to nothing and refuses every event.
class EventSender {
 public:
  EventSender() = default;
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender other) noexcept;
  ~EventSender();

  // Queues the event; false (the event dropped) once the receiver has closed.
  bool send(RuntimeEvent event) const;
  bool operator()(RuntimeEvent event) const { return send(std::move(event)); }
  // Events queued and not yet taken.
  std::size_t length() const;
  // Whether the receiver has closed.
  bool closed() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<EventSender, class EventReceiver> event_channel();
  explicit EventSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end, held by the main loop. Closing it (or dropping it)
// discards what is queued and refuses further sends.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  enum class Ready { event, timeout, closed };
  // Waits until an event is queued (event), every sender is gone and nothing
  // is queued (closed), or `deadline` of the monotonic clock of `time` has come (timeout).
  Ready wait_until(const TimeSource& time, std::int64_t deadline) const;
  // The next event, when one is queued.
  std::optional<RuntimeEvent> try_take() const;
  // Whether every sender has been dropped.
  bool senders_gone() const;
  std::size_t length() const;
  void close();
  // Called by a clock that jumps, so that a waiting loop looks at the time again.
  std::function<void()> waker() const;
  // Called by a clock that runs what is due: returns once the receiver waits
  // (in wait_until, nothing queued) having looked at monotonic `now` or later,
  // or has closed; answers how many times it has gone to sleep.
  std::function<std::uint64_t(std::int64_t now)> settler() const;

 private:
  friend std::pair<EventSender, EventReceiver> event_channel();
  explicit EventReceiver(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

// A new channel: its first sender and its receiver.
std::pair<EventSender, EventReceiver> event_channel();

}  // namespace bx_player::runtime
