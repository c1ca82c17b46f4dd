// The runtime's timers: events sent once their delay has passed on the
// runtime's clock, in order, a keyed timer replacing its pending namesake,
// cancellation by key or key prefix, and a test clock running what is due.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "bx_player/loop/timers.hpp"

namespace bx_player::runtime {
namespace {

struct Timers : ::testing::Test {
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000'000, 0);
  EventTimers timers{time};
  std::pair<EventSender, EventReceiver> channel = event_channel();

  // The timer numbers of the LiveLineTick events received, waiting up to 5 s for `want` of them.
  std::vector<std::uint64_t> fired(std::size_t want) {
    std::vector<std::uint64_t> out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < want && std::chrono::steady_clock::now() < give_up) {
      while (auto e = channel.second.try_take())
        if (auto* t = std::get_if<LiveLineTick>(&*e)) out.push_back(t->timer);
      if (out.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
  // Nothing more arrives once what is due has run.
  bool quiet() {
    time->run_due();
    return channel.second.length() == 0;
  }
  void arm(std::int64_t delay, std::uint64_t n, std::string key = {}) {
    timers.after(channel.first, delay, LiveLineTick{n}, std::move(key));
  }
};

TEST_F(Timers, FireInOrderOnceTheirTimeHasCome) {
  arm(300, 3);
  arm(100, 1);
  arm(100, 2);  // same instant: in the order armed
  arm(0, 0);
  EXPECT_EQ(fired(1), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(quiet());
  time->advance(99);
  EXPECT_TRUE(quiet());
  time->advance(1);
  EXPECT_EQ(fired(2), (std::vector<std::uint64_t>{1, 2}));
  time->advance(200);
  EXPECT_EQ(fired(1), std::vector<std::uint64_t>{3});
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(timers.armed(), 4u);
}

TEST_F(Timers, AKeyedTimerReplacesItsNamesakeAndCanBeCancelled) {
  arm(100, 1, "audio:p:a");
  arm(200, 2, "audio:p:a");  // replaces the first
  arm(100, 3, "audio:s:a");
  arm(100, 4, "audio:s:ab");
  arm(100, 5);
  EXPECT_EQ(timers.pending(), 4u);
  timers.cancel("audio:s:a");  // exact: "audio:s:ab" stays
  EXPECT_EQ(timers.pending(), 3u);
  time->advance(100);
  EXPECT_EQ(fired(2), (std::vector<std::uint64_t>{4, 5}));
  arm(100, 6, "audio:s:x");
  timers.cancel("audio:", true);
  EXPECT_EQ(timers.pending(), 0u);
  time->advance(1000);
  EXPECT_TRUE(quiet());
}

TEST_F(Timers, RunningWhatIsDueWaitsForTheWorkItHandsOn) {
  // A loop on the clock that answers each of the first ticks with another due at once.
  time->on_jump({channel.second.waker(), channel.second.settler()});
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  std::thread loop([&] {
    while (channel.second.wait_until(*time, std::numeric_limits<std::int64_t>::max()) == EventReceiver::Ready::event) {
      auto e = channel.second.try_take();
      auto* tick = e ? std::get_if<LiveLineTick>(&*e) : nullptr;
      if (!tick) return;
      {
        std::lock_guard lock(mutex);
        seen.push_back(tick->timer);
      }
      if (tick->timer < 3) arm(tick->timer == 1 ? 5 : 0, tick->timer + 1);
    }
  });
  arm(0, 0);
  time->run_due();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));  // the third is 5 ms away
  }
  time->advance(5);
  time->run_due();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  }
  channel.first.send(Wake{});
  loop.join();
}

TEST_F(Timers, AClosedChannelDropsTheEvent) {
  arm(10, 1);
  channel.second.close();
  time->advance(10);
  time->run_due();
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace bx_player::runtime
