// The sensing computer's hello listener on a venue network of its own (network
// namespaces): a screen's signed hello teaches the input address of a
// receiving screen, anything else teaches nothing, a new target list forgets
// what was heard; sensor mode starts the listener only where LAN use is allowed
// and hands what it hears to the input links.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/netns_thread.hpp"
#include "wall/lan/netns.hpp"
#include "bx_player/wire/hello.hpp"
#include "bx_player/wall/hello_listener.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/base/clock.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using bx_player::testing::eventually;
namespace is = bx_player::input_stream;

constexpr std::uint16_t hello_port = 47770;
constexpr std::uint16_t screen_input_port = 47781;
const std::string screen_secret = "c2NyZWVuLXNlY3JldC0x";

// A screen's hello, signed with that key when one is given.
Json screen_hello(const std::string& device, std::int64_t seq, std::optional<is::InputKey> key) {
  Json hello = is::hello_json(device, seq, static_cast<std::int64_t>(now_unix_ms()), screen_input_port);
  if (key) is::write_hello(hello, {*key});
  return hello;
}

local_sensors::Receiver screen_receiver(std::string device) {
  return local_sensors::Receiver{std::move(device), "lobby", "rk-1", screen_secret, {}};
}

// A screen's carrier in namespace `ns` that multicasts the records given, one
// every 100 ms, until the condition holds (datagrams may be lost).
bool send_until(const std::string& ns, const std::vector<Json>& records, const std::function<bool()>& heard) {
  bool done = false;
  const bool entered = bx_test::NetnsLab::run_in(ns, [&] {
    lan::Lan carrier("", "screen-carrier", hello_port, {});
    carrier.start();
    done = eventually(
        [&] {
          for (const auto& r : records) carrier.send(r);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return heard();
        },
        std::chrono::seconds(20));
    carrier.stop();
  });
  return entered && done;
}

struct HelloLab : ::testing::Test {
  bx_test::NetnsLab lab{2};
  void SetUp() override {
    if (!lab.ok()) GTEST_SKIP() << lab.error();
  }
};

TEST_F(HelloLab, OnlyASignedHelloOfAReceivingScreenIsRecorded) {
  std::mutex heard_mutex;
  std::map<std::string, is::LanPeer> heard;
  std::unique_ptr<lan::HelloListener> listener;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
    listener = lan::start_hello_listener(hello_port, [] { return std::int64_t{0}; },
                                         [&](const std::string& device, const is::LanPeer& peer) {
                                           std::lock_guard lock(heard_mutex);
                                           heard[device] = peer;
                                         });
  }));
  ASSERT_TRUE(listener) << "the port could not be bound";
  is::HelloTarget lobby;
  lobby.receivers = {is::Receiver{"screen-1", "rk-1", screen_secret, "lobby", {}},
                     is::Receiver{"screen-2", "rk-2", screen_secret, "lobby", {}}};
  lan::reset_peers(*listener, {lobby});

  const is::InputKey right{"rk-1", screen_secret};
  const is::InputKey wrong{"rk-1", "b3RoZXItc2VjcmV0"};
  const std::vector<Json> records{
      screen_hello("screen-2", 5, std::nullopt),  // unsigned, and no listed address to fall back on
      screen_hello("screen-2", 6, wrong),         // signed with a key the screen does not share
      screen_hello("stranger", 7, right),         // not a receiving screen
      screen_hello("screen-1", 8, right),
  };
  auto recorded = [&] {
    std::lock_guard lock(listener->hellos->lock);
    return listener->hellos->peers.count("screen-1") == 1;
  };
  ASSERT_TRUE(send_until(lab.name(2), records, recorded));
  {
    std::lock_guard lock(listener->hellos->lock);
    EXPECT_EQ(listener->hellos->peers.size(), 1u);
    const auto& peer = listener->hellos->peers.at("screen-1");
    EXPECT_EQ(peer.url, "ws://" + lab.address(2) + ":" + std::to_string(screen_input_port) + "/bx/v1/input");
    EXPECT_EQ(peer.seq, 8);
  }
  {
    std::lock_guard lock(heard_mutex);
    ASSERT_EQ(heard.count("screen-1"), 1u);
    EXPECT_EQ(heard.at("screen-1").url, "ws://" + lab.address(2) + ":47781/bx/v1/input");
    EXPECT_EQ(heard.size(), 1u);
  }

  // A new list of targets forgets every hello heard.
  lan::reset_peers(*listener, {});
  std::lock_guard lock(listener->hellos->lock);
  EXPECT_TRUE(listener->hellos->peers.empty());
}

// Dropping the listener while its callback runs waits for the callback: what
// the callback writes to may go away as soon as the listener is gone.
TEST_F(HelloLab, DroppingTheListenerWaitsForItsCallback) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false, left = false;
  std::atomic<bool> dropped{false};
  std::atomic<bool> dropped_before_callback_left{false};
  std::unique_ptr<lan::HelloListener> listener;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
    listener = lan::start_hello_listener(hello_port, [] { return std::int64_t{0}; },
                                         [&](const std::string&, const is::LanPeer&) {
                                           std::unique_lock lock(m);
                                           if (inside) return;
                                           inside = true;
                                           cv.notify_all();
                                           cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
                                           if (dropped) dropped_before_callback_left = true;
                                           left = true;
                                           cv.notify_all();
                                         });
  }));
  ASSERT_TRUE(listener) << "the port could not be bound";
  is::HelloTarget lobby;
  lobby.receivers = {is::Receiver{"screen-1", "rk-1", screen_secret, "lobby", {}}};
  lan::reset_peers(*listener, {lobby});
  const is::InputKey right{"rk-1", screen_secret};
  ASSERT_TRUE(send_until(lab.name(2), {screen_hello("screen-1", 8, right)}, [&] {
    std::lock_guard lock(m);
    return inside;
  }));
  std::thread dropper([&] {
    listener.reset();
    dropped = true;
  });
  // Time for a drop that does not wait to end; the assertion holds either way when it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return left; }));
  }
  dropper.join();
  EXPECT_FALSE(dropped_before_callback_left);
}

// The socket stays open while the listener holds it, whatever its thread has
// seen: a thread that ends on its own before the listener is dropped leaves
// the descriptor for the listener's shutdown, which so never reaches another
// socket opened since under the same number.
TEST_F(HelloLab, TheSocketStaysOpenWhileTheListenerHoldsIt) {
  std::unique_ptr<lan::HelloListener> listener;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
    listener = lan::start_hello_listener(hello_port, [] { return std::int64_t{0}; });
  }));
  ASSERT_TRUE(listener) << "the port could not be bound";
  const int fd = *listener->socket;
  // The thread sees the flag within its receive timeout and ends.
  *listener->running = false;
  listener->thread.join();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the thread closed the socket the listener still holds";
  listener.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the last holder closed it
}

struct SensorModeHellos : HelloLab {
  testing::FakeCloud cloud;
  testing::FakeSensing sensing{cloud, "proof-1"};
  bx_test::TempDir dir;

  local_sensors::Keys keys_for(std::vector<std::string> screens) {
    auto lobby = sensing_target("lobby");
    for (auto& s : screens) lobby.receivers.push_back(screen_receiver(s));
    return sensing_keys({sensing_key("cam-1", "sender", {lobby})});
  }
  bool table_has(const SensorModeRecord& r, const std::string& device) {
    std::lock_guard lock(r.lan_peers->lock);
    return r.lan_peers->peers.count(device) == 1;
  }
};

TEST_F(SensorModeHellos, NoListenerWhereTheVenueNetworkIsNotAllowed) {
  SensingRuntime s{cloud, dir.path(), "proof-1", false};
  s.sensors->hold(keys_for({"screen-1"}));
  s.mode->apply(*s.rt);
  ASSERT_TRUE(s.mode->record().sensor_config);
  EXPECT_FALSE(s.mode->record().hello_listener);
}

TEST_F(SensorModeHellos, HeardScreensReachTheLinksUntilTheTargetsChange) {
  // The sensing computer's loop thread, inside its namespace (the listener's
  // thread is made there): it builds the runtime and makes every call of it.
  bx_test::NetnsThread sensing(lab.name(1));
  std::unique_ptr<SensingRuntime> s;
  ASSERT_TRUE(sensing.run([&] {
    s = std::make_unique<SensingRuntime>(cloud, dir.path(), "proof-1", true);
    s->sensors->hold(keys_for({"screen-1"}));
    s->mode->apply(*s->rt);
  }));
  auto& r = s->mode->record();
  ASSERT_TRUE(r.hello_listener);
  ASSERT_EQ(r.target_links.size(), 1u);
  const is::InputKey key{"rk-1", screen_secret};
  ASSERT_TRUE(send_until(lab.name(2), {screen_hello("screen-1", 1, key)}, [&] { return table_has(r, "screen-1"); }));
  {
    std::lock_guard lock(r.lan_peers->lock);
    const auto& seen = r.lan_peers->peers.at("screen-1");
    EXPECT_EQ(seen.address, "ws://" + lab.address(2) + ":47781/bx/v1/input");
    EXPECT_LE(seen.seen_ms, static_cast<std::int64_t>(uptime_ms()));
  }

  // Another key: the same listener looks for the new screens, the old ones are forgotten.
  auto* before = r.hello_listener.get();
  ASSERT_TRUE(sensing.run([&] {
    s->sensors->hold(keys_for({"screen-9"}));
    s->mode->apply(*s->rt);
  }));
  EXPECT_EQ(r.hello_listener.get(), before);
  EXPECT_FALSE(table_has(r, "screen-1"));
  {
    std::lock_guard lock(r.hello_listener->targets->lock);
    ASSERT_EQ(r.hello_listener->targets->targets.size(), 1u);
    ASSERT_EQ(r.hello_listener->targets->targets[0].receivers.size(), 1u);
    EXPECT_EQ(r.hello_listener->targets->targets[0].receivers[0].device_id, "screen-9");
  }
  ASSERT_TRUE(send_until(lab.name(2), {screen_hello("screen-9", 2, key), screen_hello("screen-1", 3, key)},
                         [&] { return table_has(r, "screen-9"); }));
  EXPECT_FALSE(table_has(r, "screen-1")) << "no longer a receiving screen";

  // Sensor mode ends: the listener goes.
  ASSERT_TRUE(sensing.run([&] {
    s->sensors->hold(std::nullopt);
    s->mode->apply(*s->rt);
  }));
  EXPECT_FALSE(r.hello_listener);
  EXPECT_FALSE(table_has(r, "screen-9"));
  sensing.run([&] { s.reset(); });
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
