/*
 * Keeps repeating tick tasks on one background thread. Each task is kept alive by the handler it
 * has queued: a tick that does not re-arm the timer lets go of the task, and its destructor then
 * lowers the shared count. A task is ended by changing the shared counter, not by a call, and the
 * generation in each tick event lets the receiver tell a stale tick from a current one.
 */
#include "bx_player/booth/booth_ticker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::booth_loop {

namespace {

struct TickerTaskBt : std::enable_shared_from_this<TickerTaskBt> {
  TickerTaskBt(boost::asio::io_context& io, TickerGeneration counter, EventSender events, std::uint64_t generation,
               std::chrono::milliseconds period, std::shared_ptr<std::atomic<std::size_t>> running)
      : timer(io), counter(std::move(counter)), events(std::move(events)), generation(generation), period(period),
        running(std::move(running)) {
    // `this->` is needed: the plain name is the parameter, which is null after the move above.
    ++*this->running;
  }
  // The task holds its own share of the count because tasks still queued are destroyed with io_,
  // after the clock has released running_.
  ~TickerTaskBt() { --*running; }

  void tick() {
    // Checked once per tick, so with a 50 ms period a replaced task can linger up to 50 ms before
    // it ends.
    if (counter->load() != generation) return;  // stale: a newer Ticker action replaced this task
    if (!events.send(tick_event(generation))) return;
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  boost::asio::steady_timer timer;
  TickerGeneration counter;
  EventSender events;
  std::uint64_t generation;
  std::chrono::milliseconds period;
  std::shared_ptr<std::atomic<std::size_t>> running;
};

}  // namespace

BoothEvent tick_event(std::uint64_t generation) {
  return BoothEvent{core_wasm::Json{{"kind", "tick"}, {"generation", generation}}, nullptr};
}

std::optional<std::uint64_t> tick_generation(const BoothEvent& event) {
  if (!event.event.is_object() || core_wasm::text_or_empty(event.event, "kind") != "tick") return std::nullopt;
  const core_wasm::Json* g = core_wasm::member(event.event, "generation");
  if (!g || !g->is_number_unsigned()) return std::nullopt;
  return g->get<std::uint64_t>();
}

// The work guard keeps run() from returning while no task is queued. thread_ is declared last, so
// the members it uses exist before it starts.
TickerClock::TickerClock() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

TickerClock::~TickerClock() {
  work_.reset();
  // Makes run() return without waiting for armed timers; the join must follow before io_ is
  // destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void TickerClock::run_ticker(TickerGeneration counter, EventSender events, std::uint64_t generation,
                             std::chrono::milliseconds period) {
  auto task = std::make_shared<TickerTaskBt>(io_, std::move(counter), std::move(events), generation, period, running_);
  // The first tick comes at once.
  boost::asio::post(io_, [task] { task->tick(); });
}

}  // namespace bx_player::runtime::booth_loop
