// The runtime event channel: order, the end of the loop, the length warning and waiting on a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/channel.hpp"

namespace bx_player::runtime {
namespace {

std::string kind(const RuntimeEvent& e) { return std::string(event_name(e)); }

TEST(Channel, KeepsTheOrderOfOneSender) {
  auto [tx, rx] = event_channel();
  EXPECT_TRUE(tx.send(NetworkChanged{true}));
  EXPECT_TRUE(tx.send(Wake{}));
  EXPECT_TRUE(tx.send(RenderMessage{Json{{"type", "hello"}}}));
  EXPECT_EQ(tx.length(), 3u);
  // Events come out in the order they were sent, and each take shortens the queue by one.
  EXPECT_EQ(kind(*rx.try_take()), "NetworkChanged");
  EXPECT_EQ(kind(*rx.try_take()), "Wake");
  auto last = rx.try_take();
  EXPECT_EQ(std::get<RenderMessage>(*last).message["type"], "hello");
  // try_take on an empty queue returns nothing at once instead of waiting.
  EXPECT_FALSE(rx.try_take());
  EXPECT_EQ(rx.length(), 0u);
}

TEST(Channel, SendsAfterTheReceiverClosedFailWithoutBlocking) {
  auto [tx, rx] = event_channel();
  // Copies of a sender share one queue, so closing the receiver has to show in the copy as well as
  // in tx.
  EventSender copy = tx;
  tx.send(Wake{});
  rx.close();
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(rx.length(), 0u);  // what was queued is discarded
  auto started = std::chrono::steady_clock::now();
  // A thousand refusals within a second show that a send to a closed channel returns without
  // waiting for a reader.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(copy.send(Wake{}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // A sender made by nobody refuses too.
  EXPECT_FALSE(EventSender{}.send(Wake{}));
}

TEST(Channel, DroppingTheReceiverClosesIt) {
  // Holding the pair by pointer lets the test destroy the receiver at a chosen moment while the
  // copied sender lives on.
  auto pair = std::make_unique<std::pair<EventSender, EventReceiver>>(event_channel());
  EventSender tx = pair->first;
  pair.reset();
  EXPECT_FALSE(tx.send(Stop{}));
}

TEST(Channel, ClosedWhenEverySenderIsGoneAndNothingWaits) {
  ManualTime time;
  auto [tx, rx] = event_channel();
  {
    EventSender copy = tx;
    copy.send(Wake{});
  }
  // The copy ended with its block, so replacing tx with an empty sender releases the last one that
  // belongs to this channel.
  tx = EventSender{};
  EXPECT_TRUE(rx.senders_gone());
  // The queued event is still taken first.
  EXPECT_EQ(rx.wait_until(time, time.monotonic_ms() + 1000), EventReceiver::Ready::event);
  rx.try_take();
  // Nobody moves the manual clock here, so the deadline 1000 ms ahead is never reached. closed
  // must be returned straight away, but only after the queued event has been taken.
  EXPECT_EQ(rx.wait_until(time, time.monotonic_ms() + 1000), EventReceiver::Ready::closed);
}

TEST(Channel, WaitEndsAtTheDeadlineOfTheClockOrOnASend) {
  auto time = std::make_shared<ManualTime>();
  auto [tx, rx] = event_channel();
  // A manual clock does not pass by itself, so it has to wake the receiver when it is moved.
  // Otherwise an advance made by another thread would go unnoticed by the wait.
  time->on_jump({rx.waker(), rx.settler()});
  // A deadline equal to the present time counts as reached.
  EXPECT_EQ(rx.wait_until(*time, time->monotonic_ms()), EventReceiver::Ready::timeout);

  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    time->advance(400);  // not yet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    time->advance(600);
  });
  // The clock starts at 0. The first advance brings it to 400, where the wait must go on; the
  // second brings it to 1000, which is exactly the deadline.
  EXPECT_EQ(rx.wait_until(*time, 1000), EventReceiver::Ready::timeout);
  EXPECT_EQ(time->monotonic_ms(), 1000);
  mover.join();

  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(Wake{});
  });
  // The clock stands at 1000 and nothing moves it towards 5000, so only the send from the other
  // thread can end this wait.
  EXPECT_EQ(rx.wait_until(*time, 5000), EventReceiver::Ready::event);
  sender.join();
}

TEST(Channel, SystemClockWaitTimesOut) {
  SystemTime time;
  auto [tx, rx] = event_channel();
  auto deadline = time.monotonic_ms() + 30;
  EXPECT_EQ(rx.wait_until(time, deadline), EventReceiver::Ready::timeout);
  // The wait must not end early, not even by a rounded millisecond.
  EXPECT_GE(time.monotonic_ms(), deadline);
}

TEST(Channel, WarnsOnceWhenTheLoopFallsBehind) {
  log::RecordGuard guard;
  auto [tx, rx] = event_channel();
  // Exactly channel_warn_length events give no warning. The next one makes 10001 and warns, and
  // the one after that stays quiet because the warning is given once.
  for (std::size_t i = 0; i < channel_warn_length; ++i) tx.send(Wake{});
  EXPECT_FALSE(guard.recorder().contains("falls behind"));
  tx.send(Wake{});
  tx.send(Wake{});
  auto warnings = 0;
  for (const auto& r : guard.recorder().records())
    if (r.message.find("falls behind") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "10001 events wait"));
  // Drained to half, the warning is armed again.
  while (rx.length() > channel_warn_length / 2) rx.try_take();
  // The queue still holds half the limit, 5000 events, so another 10000 take it to 15000. It
  // passes the limit once on the way, which makes two warnings in all.
  for (std::size_t i = 0; i < channel_warn_length; ++i) tx.send(Wake{});
  warnings = 0;
  for (const auto& r : guard.recorder().records())
    if (r.message.find("falls behind") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2);
}

TEST(Channel, ManySendersOneReceiver) {
  auto [tx, rx] = event_channel();
  constexpr int per_sender = 2000;
  std::vector<std::thread> senders;
  // Each thread gets its own copy of the sender and its number s, which travels as the zone name
  // so that the events can be sorted by sender afterwards.
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < per_sender; ++i) tx.send(ZoneMessage{std::to_string(s), i});
    });
  // All senders are joined before the first take, so the queue is complete and an empty try_take
  // really means the end.
  for (auto& t : senders) t.join();
  // Starting from -1 makes the first number expected from each sender 0. Events of different
  // senders may mix freely.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto e = rx.try_take()) {
    auto& z = std::get<ZoneMessage>(*e);
    int s = std::stoi(z.zone);
    EXPECT_EQ(z.msg.get<int>(), last[s] + 1);  // each sender's order holds
    last[s] = z.msg.get<int>();
    ++count;
  }
  EXPECT_EQ(count, 4 * per_sender);
}

TEST(Channel, ReplyAnswersOnce) {
  Reply<JsonOrError> reply;
  auto answer = reply.receiver();
  // Copies of a Reply share one promise: the first send through either of them wins, and a later
  // one returns false and changes nothing.
  Reply<JsonOrError> copy = reply;
  EXPECT_TRUE(copy.send(Json{{"ok", true}}));
  EXPECT_FALSE(reply.send(std::string("late")));
  EXPECT_EQ(std::get<Json>(answer.get())["ok"], true);

  // A reply dropped unanswered breaks the promise.
  std::future<JsonOrError> dropped;
  {
    Reply<JsonOrError> r;
    dropped = r.receiver();
  }
  // The last Reply went with its block, so the future holds a broken promise and get throws
  // instead of waiting for ever.
  EXPECT_THROW(dropped.get(), std::future_error);
}

}  // namespace
}  // namespace bx_player::runtime
