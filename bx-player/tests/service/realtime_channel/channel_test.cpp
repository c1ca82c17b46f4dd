// The realtime channel against the fake service's realtime channel over real
// WebSockets: the address, connecting and reconnecting, subscriptions,
// channel tokens, presence, errors, the bounded connect and wss.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "bx_player/api/realtime_channel.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"

namespace {

namespace rt = bx_player::realtime;

// Every channel of a test is closed at its end: the tasks finish before the next test.
class RealtimeEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    EXPECT_TRUE(bx_player::realtime::wait_for_tasks(std::chrono::seconds(10)));
  }
};
const bool listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RealtimeEnd);
  return true;
}();
using bx_player::testing::FakeRealtime;
using rt::Json;
using namespace std::chrono_literals;

// What the callbacks of a test received, from the channel's task.
struct Got {
  mutable std::mutex m;
  std::vector<Json> messages;
  std::vector<rt::PresenceEvent> presence;
  std::vector<std::string> errors;
  std::size_t count() const {
    std::lock_guard lock(m);
    return messages.size();
  }
};

bool wait_up(rt::Handle& h, bool want, std::chrono::milliseconds within = 30s) {
  const auto until = std::chrono::steady_clock::now() + within;
  auto s = h.status();
  while (s.up != want && std::chrono::steady_clock::now() < until) s = h.wait_status(s.version, 100ms);
  return s.up == want;
}

// Waits until the channel went down and came up again since the status `seen`.
bool came_back(rt::Handle& h, const rt::Handle::Status& seen, std::chrono::milliseconds within = 30s) {
  const auto until = std::chrono::steady_clock::now() + within;
  auto s = h.status();
  while (!(s.up && s.version >= seen.version + 2) && std::chrono::steady_clock::now() < until)
    s = h.wait_status(s.version, 100ms);
  return s.up && s.version >= seen.version + 2;
}

using bx_player::testing::eventually;

bool sent(const FakeRealtime& f, const std::function<bool(const Json&)>& match) {
  for (const auto& fr : f.frames())
    if (match(fr)) return true;
  return false;
}

// Subscribes to "wall", its messages going to `got`; whether the fake saw the subscription.
bool subscribe_wall(rt::Handle& h, const FakeRealtime& fake, const std::shared_ptr<Got>& got) {
  h.subscribe("wall", std::nullopt, [got](const Json& m) {
    std::lock_guard lock(got->m);
    got->messages.push_back(m);
  });
  return fake.wait_for([&] {
    return sent(fake, [](const Json& f) { return f.value("action", "") == "subscribe" && f.value("channel", "") == "wall"; });
  });
}

TEST(RealtimeAddress, QueryAndEncoding) {
  EXPECT_EQ(rt::socket_url("wss://rt.example/ws", "player-00ab12"), "wss://rt.example/ws?cid=player-00ab12");
  EXPECT_EQ(rt::socket_url("wss://rt.example/ws?v=2", "dev 1/ä"), "wss://rt.example/ws?v=2&cid=dev%201%2F%C3%A4");
}

TEST(RealtimeChannel, SubscribesDeliversAndComesBackAfterADrop) {
  FakeRealtime fake;
  auto h = rt::spawn(fake.url(), "player-000001");
  ASSERT_TRUE(wait_up(*h, true));
  // The client is up once it has the handshake's answer; the fake notes the
  // client on its own thread, a moment later.
  ASSERT_TRUE(eventually([&] { return !fake.client_ids().empty(); }));
  EXPECT_EQ(fake.client_ids(), (std::vector<std::string>{"player-000001"}));
  auto got = std::make_shared<Got>();
  ASSERT_TRUE(subscribe_wall(*h, fake, got));
  fake.deliver("wall", Json{{"t", "beat"}});
  ASSERT_TRUE(eventually([&] { return got->count() == 1; }));
  EXPECT_EQ(got->messages[0], (Json{{"t", "beat"}}));

  // Dropped: down, then up again after the machine's first delay (1 s), subscribed again.
  const auto dropped_at = std::chrono::steady_clock::now();
  fake.drop_all();
  ASSERT_TRUE(wait_up(*h, false));
  ASSERT_TRUE(wait_up(*h, true));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 900ms);
  EXPECT_EQ(fake.connects(), 2u);
  ASSERT_TRUE(fake.wait_for([&] {
    int n = 0;
    for (const auto& f : fake.frames()) n += f.value("action", "") == "subscribe";
    return n == 2;
  }));
  fake.deliver("wall", Json{{"t", "again"}});
  ASSERT_TRUE(eventually([&] { return got->count() == 2; }));

  // A publish while up reaches the others on the channel; publish_direct too.
  auto other = rt::spawn(fake.url(), "player-000002");
  auto got2 = std::make_shared<Got>();
  other->subscribe("wall", std::nullopt, [got2](const Json& m) {
    std::lock_guard lock(got2->m);
    got2->messages.push_back(m);
  });
  ASSERT_TRUE(wait_up(*other, true));
  ASSERT_TRUE(fake.wait_for([&] { return fake.connections() == 2; }));
  ASSERT_TRUE(eventually([&] {
    h->publish("wall", Json{{"n", 1}});
    return got2->count() >= 1;
  }));
  EXPECT_TRUE(rt::publish_direct(*h, "wall", Json{{"n", 2}}, "t"));
  EXPECT_TRUE(sent(fake, [](const Json& f) { return f.value("token", "") == "t"; }) ||
              fake.wait_for([&] { return sent(fake, [](const Json& f) { return f.value("token", "") == "t"; }); }));
  // Closing ends the task and sets the status down for good.
  h->close();
  auto s = h->status();
  while (!s.ended) s = h->wait_status(s.version, 100ms);
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(rt::publish_direct(*h, "wall", Json(1), "t"));
}

// A frame nested 100,000 deep (200 KB) would end the player on its copy: it
// is refused, and the channel goes on with the next frame.
TEST(RealtimeChannel, ADeeplyNestedFrameIsRefused) {
  FakeRealtime fake;
  auto h = rt::spawn(fake.url(), "player-000001");
  ASSERT_TRUE(wait_up(*h, true));
  auto got = std::make_shared<Got>();
  ASSERT_TRUE(subscribe_wall(*h, fake, got));
  const std::size_t depth = 100000;
  fake.deliver_text("wall", R"({"channel":"wall","event":"message","data":{"t":"deep","x":)" + std::string(depth, '[') +
                                std::string(depth, ']') + "}}");
  fake.deliver("wall", Json{{"t", "after"}});
  ASSERT_TRUE(eventually([&] { return got->count() >= 1; }));
  {
    std::lock_guard lock(got->m);
    ASSERT_EQ(got->messages.size(), 1u);
    EXPECT_EQ(got->messages[0], (Json{{"t", "after"}}));
  }
  EXPECT_TRUE(h->up());
  h->close();
}

TEST(RealtimeChannel, PrivateChannelUsesTokensAndAsksAFreshOneWhenRefused) {
  FakeRealtime fake;
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto h = rt::spawn(fake.url(), "p");
  auto got = std::make_shared<Got>();
  h->subscribe("private-stage", rt::TokenProvider([asked, f = &fake]() -> std::optional<std::string> {
                 ++*asked;
                 return f->grant("private-stage");
               }),
               [got](const Json& m) {
                 std::lock_guard lock(got->m);
                 got->messages.push_back(m);
               });
  h->on_error("private-stage", [got](const std::string& code) {
    std::lock_guard lock(got->m);
    got->errors.push_back(code);
  });
  ASSERT_TRUE(wait_up(*h, true));
  ASSERT_TRUE(fake.wait_for([&] {
    return sent(fake, [](const Json& f) { return f.value("action", "") == "subscribe" && f.contains("token"); });
  }));
  EXPECT_EQ(asked->load(), 1);
  fake.deliver("private-stage", Json{{"x", 1}});
  ASSERT_TRUE(eventually([&] { return got->count() == 1; }));

  // The tokens run out; a refused publish brings an error, its listener hears the code and a fresh token is asked.
  fake.expire_tokens();
  h->publish("private-stage", Json{{"y", 2}});
  ASSERT_TRUE(eventually([&] { return asked->load() == 2; }));
  {
    std::lock_guard lock(got->m);
    EXPECT_EQ(got->errors, (std::vector<std::string>{"token_refused"}));
  }
  // The provider uses the fake: every task ends before it goes.
  h->close();
  EXPECT_TRUE(rt::wait_for_tasks(10s));
}

TEST(RealtimeChannel, PresenceJoinAndLeaveReachListeners) {
  FakeRealtime fake;
  auto watcher = rt::spawn(fake.url(), "w");
  auto got = std::make_shared<Got>();
  watcher->subscribe("stage", std::nullopt, [](const Json&) {});
  watcher->on_presence("stage", [got](const rt::PresenceEvent& e) {
    std::lock_guard lock(got->m);
    got->presence.push_back(e);
  });
  ASSERT_TRUE(wait_up(*watcher, true));
  ASSERT_TRUE(fake.wait_for([&] { return sent(fake, [](const Json& f) { return f.value("action", "") == "subscribe"; }); }));
  {
    auto screen = rt::spawn(fake.url(), "s");
    rt::presence_join_command(*screen, "stage", "screen-2", Json{{"v", 1}}, std::nullopt);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(got->m);
      return !got->presence.empty();
    }));
  }  // dropping the last handle closes it: the service reports the leave
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(got->m);
    return got->presence.size() >= 2;
  }));
  std::lock_guard lock(got->m);
  EXPECT_EQ(got->presence[0].kind, "join");
  EXPECT_EQ(got->presence[0].user_id, "screen-2");
  EXPECT_EQ(got->presence[0].metadata, Json({{"v", 1}}));
  EXPECT_TRUE(got->presence[0].ts.has_value());
  EXPECT_EQ(got->presence[1].kind, "leave");
}

TEST(RealtimeChannel, ConnectIsBoundedAndCloseIsServedWhileConnecting) {
  FakeRealtime fake;
  fake.hold_handshakes(true);
  rt::Options options;
  options.connect_timeout = 300ms;
  auto h = rt::spawn(fake.url(), "p", options);
  // Each attempt gives up after its bound and the next one follows (after 1 s, then 2 s).
  ASSERT_TRUE(fake.wait_for([&] { return fake.connects() >= 2; }));
  EXPECT_FALSE(h->up());
  EXPECT_FALSE(rt::publish_direct(*h, "c", Json(1), "t"));
  // Now held in a handshake again: Close ends the task at once.
  const std::size_t before = fake.connects();
  ASSERT_TRUE(fake.wait_for([&] { return fake.connects() > before; }));
  const auto closing = std::chrono::steady_clock::now();
  h->close();
  auto s = h->status();
  while (!s.ended && std::chrono::steady_clock::now() - closing < 5s) s = h->wait_status(s.version, 50ms);
  EXPECT_TRUE(s.ended);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 250ms);
}

TEST(RealtimeChannel, WssWithTheServicesCertificate) {
  FakeRealtime fake(FakeRealtime::Options{true});
  rt::Options options;
  options.ca_file = fake.ca_file();
  auto h = rt::spawn(fake.url(), "p", options);
  ASSERT_TRUE(wait_up(*h, true));
  // Without trusting it, the handshake fails and the channel stays down.
  const std::size_t before = fake.connects();
  auto untrusting = rt::spawn(fake.url(), "q");
  // Its second connection is the retry after the first handshake failed.
  ASSERT_TRUE(fake.wait_for([&] { return fake.connects() >= before + 2; }));
  EXPECT_FALSE(untrusting->up());
}

// Counts the subscribe frames for "wall" the fake has seen.
std::size_t wall_subscribes(const FakeRealtime& fake) {
  std::size_t n = 0;
  for (const auto& f : fake.frames()) n += f.value("action", "") == "subscribe" && f.value("channel", "") == "wall";
  return n;
}

// A service that breaks the protocol, or goes silent, and then keeps its TCP
// connection open: the player closes it within a few seconds, comes back and
// subscribes again.
TEST(RealtimeChannel, AServiceThatBreaksTheProtocolAndHoldsTheConnectionIsReplaced) {
  // 2^63 - 1 as the 64-bit length of a text frame; "hi" masked with 1 2 3 4.
  const std::string huge = std::string("\x81\x7f\x7f", 3) + std::string(7, '\xff');
  const std::string masked = std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 1, 'i' ^ 2};
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a text frame that is not UTF-8", std::string("\x81\x02\xc3\x28", 4)},
      {"a frame of 2^63-1 bytes", huge},
      {"a masked frame", masked},
      {"a close with code 4999", std::string("\x88\x02\x13\x87", 4)},
      {"nothing at all (and no pong)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRealtime fake;
    rt::Options options;
    options.idle_timeout = 2s;
    auto h = rt::spawn(fake.url(), "player-000001", options);
    ASSERT_TRUE(wait_up(*h, true));
    auto got = std::make_shared<Got>();
    ASSERT_TRUE(subscribe_wall(*h, fake, got));
    const auto seen = h->status();
    const auto broken_at = std::chrono::steady_clock::now();
    fake.break_connections(c.bytes);
    // The player's side ends the connection: half the idle time after a
    // broken frame (its close wait), the whole idle time after silence.
    ASSERT_TRUE(fake.wait_for([&] { return fake.broken_closed() == 1; }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - broken_at, 4s);
    ASSERT_TRUE(came_back(*h, seen));
    EXPECT_EQ(fake.connects(), 2u);
    ASSERT_TRUE(fake.wait_for([&] { return wall_subscribes(fake) == 2; }));
    fake.deliver("wall", Json{{"t", "back"}});
    ASSERT_TRUE(eventually([&] { return got->count() == 1; }));
    h->close();
  }
}

// The machine's ping frames the fake has seen.
std::size_t ping_frames(const FakeRealtime& fake) {
  std::size_t n = 0;
  for (const auto& f : fake.frames()) n += f.value("action", "") == "ping";
  return n;
}

// A service whose WebSocket answers pings but whose channel answers nothing,
// the machine's ping frames included: the socket's own pings and their pongs
// keep the connection, over many of their periods and of the machine's. The
// machine's clock runs a hundred times fast (a ping frame every 250 ms), the
// socket is idle after 400 ms (a WebSocket ping every 200 ms).
TEST(RealtimeChannel, AServiceThatAnswersOnlyWebSocketPingsKeepsItsConnection) {
  FakeRealtime fake;
  rt::Options options;
  options.tick = 50ms;
  options.idle_timeout = 400ms;
  options.clock = [start = std::chrono::steady_clock::now()] {
    return 1'700'000'000'000 +
           100 * std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto h = rt::spawn(fake.url(), "player-000001", options);
  ASSERT_TRUE(wait_up(*h, true));
  auto got = std::make_shared<Got>();
  ASSERT_TRUE(subscribe_wall(*h, fake, got));
  const auto seen = h->status();
  fake.ignore_frames(true);
  const std::size_t pings = ping_frames(fake), websocket_pings = fake.websocket_pings();
  // Ten pongs and no other byte from the service: five idle times, eight of
  // the machine's ping frames unanswered.
  ASSERT_TRUE(fake.wait_for(
      [&] { return fake.websocket_pings() >= websocket_pings + 10 && ping_frames(fake) >= pings + 8; }, 30s));
  EXPECT_EQ(fake.connects(), 1u);
  EXPECT_EQ(h->status().version, seen.version);  // never down meanwhile
  EXPECT_TRUE(h->up());
  // The same connection and subscription carry the service's next message.
  fake.ignore_frames(false);
  fake.deliver("wall", Json{{"t", "still"}});
  ASSERT_TRUE(eventually([&] { return got->count() == 1; }));
  EXPECT_EQ(fake.connects(), 1u);
  h->close();
}

// On a pool of one worker: the socket's work runs there, and the token
// requests, which wait on the service, run elsewhere. Two of them wait at once
// (each until both have started), the channel's messages arrive meanwhile,
// and a close while a third waits ends the channel at once. After the close
// nothing of the channel is left on the pool, so the pool's join returns.
TEST(RealtimeChannel, TokenRequestsThatWaitHoldNeitherTheChannelNorEachOther) {
  FakeRealtime fake;
  bx_player::runtime::TaskPool pool(1);
  rt::Options options;
  options.executor = pool.executor();
  auto h = rt::spawn(fake.url(), "p", options);
  struct Seen {
    std::mutex m;
    std::condition_variable changed;
    int asking = 0;
    bool released = false;
    std::set<std::thread::id> token_threads;
    bool token_on_pool = false;
    std::optional<std::thread::id> message_thread;
  };
  auto seen = std::make_shared<Seen>();
  // Each request waits until two are waiting, or until the test lets them go.
  auto provider = [seen, f = &fake, ex = pool.executor()](std::string channel, int until) {
    return rt::TokenProvider([seen, f, ex, channel, until]() -> std::optional<std::string> {
      std::unique_lock lock(seen->m);
      ++seen->asking;
      seen->token_threads.insert(std::this_thread::get_id());
      seen->token_on_pool = seen->token_on_pool || bx_player::runtime::current_executor() == ex;
      seen->changed.notify_all();
      seen->changed.wait_for(lock, 30s, [&] { return seen->released || seen->asking >= until; });
      return f->grant(channel);
    });
  };
  h->subscribe("private-a", provider("private-a", 2), [](const Json&) {});
  h->subscribe("private-b", provider("private-b", 2), [](const Json&) {});
  h->subscribe("wall", std::nullopt, [seen](const Json&) {
    std::lock_guard lock(seen->m);
    seen->message_thread = std::this_thread::get_id();
    seen->changed.notify_all();
  });
  ASSERT_TRUE(wait_up(*h, true));
  // Both private channels are granted: their requests waited at once.
  ASSERT_TRUE(fake.wait_for([&] {
    std::size_t n = 0;
    for (const auto& f : fake.frames()) n += f.value("action", "") == "subscribe" && f.contains("token");
    return n == 2;
  })) << "the token requests did not run at once";

  // A third waits (until released): the channel goes on meanwhile.
  h->subscribe("private-c", provider("private-c", 99), [](const Json&) {});
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->asking == 3; }));
  }
  ASSERT_TRUE(fake.wait_for([&] { return wall_subscribes(fake) == 1; }));
  fake.deliver("wall", Json{{"x", 1}});
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->message_thread.has_value(); }))
        << "a waiting token request held the channel's messages back";
    EXPECT_FALSE(seen->token_on_pool);
    EXPECT_FALSE(seen->token_threads.contains(*seen->message_thread));
    EXPECT_NE(seen->message_thread, std::this_thread::get_id());
  }
  const auto closing = std::chrono::steady_clock::now();
  h->close();
  auto s = h->status();
  while (!s.ended && std::chrono::steady_clock::now() - closing < 5s) s = h->wait_status(s.version, 50ms);
  EXPECT_TRUE(s.ended) << "the close waited for a token request";
  {
    std::lock_guard lock(seen->m);
    seen->released = true;
    seen->changed.notify_all();
  }
  h.reset();
  ASSERT_TRUE(rt::wait_for_tasks(10s));
  pool.join();
}

TEST(RealtimeChannel, AnUnusableAddressRetriesWithoutEnding) {
  auto h = rt::spawn("http://127.0.0.1:1/x", "p");
  // The task would say so at once if a refused attempt ended it.
  auto s = h->wait_status(h->status().version, 300ms);
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(s.ended);
}

}  // namespace
