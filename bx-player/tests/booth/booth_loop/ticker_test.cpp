// The booth ticker: first tick at once, one live ticker after two starts, a
// stale ticker ends, and a closed channel ends it too.
#include <gtest/gtest.h>

#include <vector>

#include "bx_player/booth/booth_ticker.hpp"
#include "support/eventually.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

using testing::eventually;

struct TickCollector {
  EventReceiver& rx;
  std::vector<std::uint64_t> ticks;
  void drain() {
    while (auto e = rx.try_take())
      if (auto* b = std::get_if<BoothEvent>(&*e))
        if (auto g = tick_generation(*b)) ticks.push_back(*g);
  }
  std::size_t count(std::uint64_t g) const { return static_cast<std::size_t>(std::count(ticks.begin(), ticks.end(), g)); }
};

TEST(BoothTicker, TwoStartsLeaveOneLiveTickerAndStopEndsIt) {
  auto [tx, rx] = event_channel();
  TickerClock clock;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  TickCollector c{rx, {}};
  // Two Ticker {true} in a row.
  const std::uint64_t g1 = ++*counter;
  clock.run_ticker(counter, tx, g1);
  const std::uint64_t g2 = ++*counter;
  clock.run_ticker(counter, tx, g2);
  ASSERT_TRUE(eventually([&] {
    c.drain();
    return c.count(g2) >= 3;
  }));
  // The first task ended at its first tick after the second start: at most one stale tick.
  EXPECT_LE(c.count(g1), 1u);
  EXPECT_TRUE(eventually([&] { return clock.running() == 1; }));
  // Ticker {false}: the counter moves on, the live task ends at its next tick.
  ++*counter;
  EXPECT_TRUE(eventually([&] { return clock.running() == 0; }));
  c.drain();
  const std::size_t settled = c.ticks.size();
  c.drain();
  EXPECT_EQ(c.ticks.size(), settled);
}

TEST(BoothTicker, FirstTickAtOnceEvenWithALongPeriod) {
  auto [tx, rx] = event_channel();
  TickerClock clock;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  clock.run_ticker(counter, tx, 7, std::chrono::hours(1));
  TickCollector c{rx, {}};
  ASSERT_TRUE(eventually([&] {
    c.drain();
    return c.count(7) == 1;
  }));
}

TEST(BoothTicker, ALateLoopGetsNoBurst) {
  // The receiver is not read for 20 periods: the queue holds about one tick
  // per period that really passed, never the missed ones all at once afterwards.
  auto [tx, rx] = event_channel();
  TickerClock clock;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  const auto started = std::chrono::steady_clock::now();
  clock.run_ticker(counter, tx, 1, std::chrono::milliseconds(20));
  ASSERT_TRUE(eventually([&rx = rx] { return rx.length() >= 3; }));
  ++*counter;
  ASSERT_TRUE(eventually([&] { return clock.running() == 0; }));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Re-armed from now: never more ticks than periods passed, plus the first.
  EXPECT_LE(rx.length(), static_cast<std::size_t>(elapsed.count() / 20 + 1));
}

TEST(BoothTicker, AClosedChannelEndsTheTicker) {
  auto [tx, rx] = event_channel();
  TickerClock clock;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  clock.run_ticker(counter, tx, 1, std::chrono::milliseconds(5));
  ASSERT_TRUE(eventually([&rx = rx] { return rx.length() >= 1; }));
  rx.close();
  EXPECT_TRUE(eventually([&] { return clock.running() == 0; }));
}

TEST(BoothTicker, TickEventsReadBack) {
  EXPECT_EQ(tick_generation(tick_event(42)), 42u);
  EXPECT_FALSE(tick_generation(BoothEvent{core_wasm::Json{{"kind", "faces"}}, nullptr}));
  EXPECT_FALSE(tick_generation(BoothEvent{core_wasm::Json{{"kind", "tick"}, {"generation", -1}}, nullptr}));
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
