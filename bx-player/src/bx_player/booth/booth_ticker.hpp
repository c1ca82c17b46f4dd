#pragma once
// The booth's 50 ms ticker. One thread runs an Asio context for the ticker
// tasks; each task sends a "tick" booth event carrying its generation, first
// at once, then 50 ms after it last sent (the timer is re-armed from now, so
// ticks missed while the loop was late are skipped, never sent in a burst).
// A task ends at its first tick after the shared generation moved on, or
// when the event channel has closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bx_player/loop/channel.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::booth_loop {

// The generation counter shared by the loop, the booth driver and every ticker task.
using TickerGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::chrono::milliseconds booth_tick_period{50};

// The tick event of generation g: {"kind": "tick", "generation": g}.
BoothEvent tick_event(std::uint64_t generation);
// The generation of a tick event; none for other events.
std::optional<std::uint64_t> tick_generation(const BoothEvent& event);

class TickerClock {
 public:
  TickerClock();
  // Stops every ticker task and ends the thread.
  ~TickerClock();
  TickerClock(const TickerClock&) = delete;
  TickerClock& operator=(const TickerClock&) = delete;

  // Starts one ticker task of generation g.
  void run_ticker(TickerGeneration counter, EventSender events, std::uint64_t generation,
                  std::chrono::milliseconds period = booth_tick_period);
  // Ticker tasks still running (for tests).
  std::size_t running() const { return running_->load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::thread thread_;
};

}  // namespace bx_player::runtime::booth_loop
