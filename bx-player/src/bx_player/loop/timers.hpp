#pragma once
// The runtime's timers: each armed timer sends its event to the main loop once
// its delay has passed on the runtime's clock. One thread waits for all of
// them, so a wait of minutes holds no worker and the main loop never blocks;
// the main loop decides on arrival whether a late event still counts (the
// generation and sequence checks of the sounds, the live line's timer number).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/loop/time_source.hpp"

namespace bx_player::runtime {

class EventTimers {
 public:
  explicit EventTimers(std::shared_ptr<TimeSource> time);
  ~EventTimers();
  EventTimers(const EventTimers&) = delete;
  EventTimers& operator=(const EventTimers&) = delete;
  // Arms one timer: after `delay_ms` (0 or less: at once) `event` goes to
  // `events`; timers due at the same instant fire in the order armed; an
  // event for a closed channel is dropped. A timer with a key replaces the
  // pending one of the same key, so a key never has more than one.
  void after(EventSender events, std::int64_t delay_ms, RuntimeEvent event, std::string key = {});
  // Drops the pending timer of that key; with `prefix`, every pending timer
  // whose key begins with it.
  void cancel(std::string_view key, bool prefix = false);
  // The timers armed and not fired yet.
  std::size_t pending() const;
  // Every timer armed so far.
  std::uint64_t armed() const;

 private:
  struct Shared;
  void run();
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace bx_player::runtime
