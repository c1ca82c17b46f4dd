// The stage channel link over the fake service: the channel and its first
// token from the sync-token route, fresh tokens from the route afterwards,
// presence, messages and departures reaching the main loop, the back-off.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bx_player/wall/realtime_link.hpp"
#include "bx_player/loop/events.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_realtime.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::testing::FakeCloud;
using bx_player::testing::FakeRealtime;
using bx_player::testing::Reply;
using bx_player::runtime::Json;
using namespace std::chrono_literals;

using bx_player::testing::eventually;

struct StageLink : ::testing::Test {
  FakeCloud cloud;
  FakeRealtime fake;
  std::pair<EventSender, EventReceiver> channel = event_channel();
  std::shared_ptr<bx_player::realtime::Handle> handle = bx_player::realtime::spawn(fake.url(), "dev-a-000001");

  RealtimeLink link(std::string user = "dev-a") {
    bx_player::api::ApiClient api(bx_player::api::http_client("test"), cloud.base_url(), "dev-a", std::nullopt,
                                  std::nullopt);
    RealtimeLink l{api, std::move(user), handle, channel.first};
    l.wait = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
    return l;
  }
  std::size_t token_requests() const { return cloud.count("/api/player/sync-token"); }
  bool fake_saw(const std::string& action) const {
    for (const auto& f : fake.frames())
      if (f.value("action", "") == action) return true;
    return false;
  }
  void TearDown() override {
    handle->close();
    handle.reset();
    EXPECT_TRUE(bx_player::realtime::wait_for_tasks(10s));
  }
};

TEST(StageLinkWaits, BackOffTable) {
  const std::int64_t want[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000};
  for (std::int64_t i = 0; i < 9; ++i) EXPECT_EQ(connector_wait_ms(i), want[i]) << i;
}

TEST_F(StageLink, SubscribesJoinsAndUsesTheFirstTokenOnce) {
  fake.serve_sync_token(cloud, "private-stage-lobby");
  RealtimeTransport transport(link());
  EXPECT_EQ(transport.state(), "off");
  transport.start();
  ASSERT_TRUE(eventually([&] { return transport.state() == "up"; }));
  ASSERT_TRUE(fake.wait_for([&] { return fake_saw("presence:join"); }));
  // The channel's first grant came with it: one request only.
  EXPECT_EQ(token_requests(), 1u);
  // The tokens run out: the refusal brings a fresh token from the route.
  fake.expire_tokens();
  transport.send(Json{{"v", 1}, {"t", "beat"}});
  ASSERT_TRUE(eventually([&] { return token_requests() == 2; }));
  // Stopped: presence left, unsubscribed, off.
  transport.stop();
  EXPECT_EQ(transport.state(), "off");
  ASSERT_TRUE(fake.wait_for([&] { return fake_saw("presence:leave") && fake_saw("unsubscribe"); }));
}

TEST_F(StageLink, ChannelMessagesAndDeparturesReachTheMainLoop) {
  fake.serve_sync_token(cloud, "private-stage-lobby");
  RealtimeTransport transport(link());
  transport.start();
  ASSERT_TRUE(eventually([&] { return transport.state() == "up"; }));
  // Another screen on the same channel.
  auto other = bx_player::realtime::spawn(fake.url(), "dev-b-000002");
  auto other_link = link("dev-b");
  other_link.realtime = other;
  RealtimeTransport other_transport(std::move(other_link));
  other_transport.start();
  ASSERT_TRUE(eventually([&] { return other_transport.state() == "up"; }));
  // Until the other screen holds its token its publishes are refused: send until one arrives.
  std::optional<RuntimeEvent> got;
  ASSERT_TRUE(eventually([&] {
    other_transport.send(Json{{"v", 2}, {"t", "beat"}});
    other_transport.send(Json{{"v", 1}});
    other_transport.send(Json{{"v", 1}, {"t", "beat"}, {"device", "dev-b"}});
    std::this_thread::sleep_for(50ms);
    return (got = channel.second.try_take()).has_value();
  }));
  auto* msg = std::get_if<RealtimeMessage>(&*got);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->transport, "realtime");
  EXPECT_EQ(msg->message["device"], "dev-b");
  // The other screen leaves: a peer left, not our own user.
  other_transport.stop();
  ASSERT_TRUE(eventually([&] {
    got = channel.second.try_take();
    return got && std::holds_alternative<PresenceLeave>(*got);
  }));
  auto* left = std::get_if<PresenceLeave>(&*got);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->device, "dev-b");
  EXPECT_EQ(left->transport, "realtime");
  other->close();
}

// A stop while the connector waits for the service's answer: the answer that
// comes after it subscribes nothing and joins nobody, also when the link was
// started again meanwhile and its new connector holds the channel.
TEST_F(StageLink, AStopWhileConnectingLeavesNothingBehind) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, held = false, release = false;
  cloud.route("GET", "/api/player/sync-token", [&](const bx_player::testing::Recorded&) {
    {
      std::unique_lock lock(m);
      if (hold) {
        hold = false;
        held = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
      }
    }
    return Reply::json({{"realtime", {{"channel", "private-stage-lobby"}, {"token", fake.grant("private-stage-lobby")}}}});
  });
  auto slots = [](const RealtimeLink& l) {
    std::lock_guard lock(l.shared->mutex);
    return std::pair{l.shared->channel, l.shared->subscription};
  };
  // Runs a connector on the test's side until its token request is held.
  auto connect_held = [&](RealtimeLink& l) {
    {
      std::lock_guard lock(m);
      hold = true;
    }
    auto run = begin_realtime_run(l);
    EXPECT_TRUE(run);
    std::thread connector([run = std::move(*run)]() mutable { connect_realtime(std::move(run)); });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
    held = false;
    return connector;
  };
  auto let_go = [&](std::thread& connector) {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    connector.join();  // whatever the late answer makes it do is done
    std::lock_guard lock(m);
    release = false;
  };

  // Stopped and left so.
  RealtimeLink a = link();
  std::thread first = connect_held(a);
  stop_realtime_link(a);
  let_go(first);
  EXPECT_EQ(slots(a), (std::pair<std::optional<std::string>, std::optional<std::uint64_t>>{}));
  EXPECT_EQ(realtime_transport_state(a), "off");

  // Stopped and started again: the new connector subscribes, the old one does not.
  RealtimeLink b = link();
  std::thread old = connect_held(b);
  stop_realtime_link(b);
  spawn_realtime_connector(b);
  ASSERT_TRUE(eventually([&] { return realtime_transport_state(b) == "up"; }));
  ASSERT_TRUE(fake.wait_for([&] { return fake_saw("subscribe") && fake_saw("presence:join"); }));
  const auto held_slots = slots(b);
  ASSERT_TRUE(held_slots.second);
  let_go(old);
  EXPECT_EQ(slots(b), held_slots);
  // One stop undoes everything: no subscription is left behind.
  stop_realtime_link(b);
  ASSERT_TRUE(fake.wait_for([&] { return fake_saw("unsubscribe"); }));
  std::size_t subscribes = 0, joins = 0;
  for (const auto& f : fake.frames()) {
    subscribes += f.value("action", "") == "subscribe";
    joins += f.value("action", "") == "presence:join";
  }
  EXPECT_EQ(subscribes, 1u);
  EXPECT_EQ(joins, 1u);
}

TEST_F(StageLink, WithoutAUserNoPresence) {
  fake.serve_sync_token(cloud, "private-stage-lobby");
  RealtimeTransport transport(link(""));
  transport.start();
  ASSERT_TRUE(eventually([&] { return transport.state() == "up"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fake_saw("presence:join"));
  EXPECT_TRUE(fake_saw("subscribe"));
}

TEST_F(StageLink, AnAnswerWithoutAChannelEndsTheConnectorAndFailuresAreRetried) {
  cloud.route("GET", "/api/player/sync-token", [](const bx_player::testing::Recorded&) {
    return Reply::json({{"other", 1}});
  });
  RealtimeTransport transport(link());
  transport.start();
  ASSERT_TRUE(eventually([&] { return token_requests() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(transport.state(), "down");
  transport.stop();

  // Refused twice, then granted: the connector tries again after its waits.
  int calls = 0;
  cloud.route("GET", "/api/player/sync-token", [&](const bx_player::testing::Recorded&) {
    if (++calls <= 2) return Reply::error(503, "busy");
    return Reply::json({{"realtime", {{"channel", "stage-open"}}}});
  });
  RealtimeTransport again(link());
  again.start();
  ASSERT_TRUE(eventually([&] { return again.state() == "up"; }));
  EXPECT_GE(calls, 3);
  again.stop();
}

}  // namespace
