// The wall relay over real multicast: a leader screen and a follower on a
// bridge of their own (two network namespaces). A "down" the leader applies
// is relayed, signed, and sent again 30 ms later; the follower hears it twice
// with one seq and applies it once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "wall/lan/netns.hpp"
#include "../remote_input/fake_host.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/sensors/remote_input/intake.hpp"
#include "bx_player/base/clock.hpp"
#include "support/eventually.hpp"

namespace wall_relay_cases {

namespace ri = bx_player::runtime::remote_input;
namespace lan = bx_player::lan;
using bx_player::testing::eventually;
using core_wasm::Json;
using namespace std::chrono_literals;

const std::string relay_group_secret = "d2FsbC1ncm91cC1zZWNyZXQ=";

ri::InputSensor relay_sensor() {
  bx_player::local_sensors::SensorKey k;
  k.sensor_id = "s1";
  k.kid = "s1.k1";
  k.secret = "c2Vuc29yLXNlY3JldA==";
  k.group = bx_player::local_sensors::GroupKey{"wall-1", "g.1", relay_group_secret};
  bx_player::local_sensors::InputBlock block;
  block.role = "receiver";
  block.targets.push_back({"st1", {}});
  k.input = block;
  return ri::InputSensor{k, {"st1"}};
}

// The leader: what it relays goes out on its multicast carrier, the repeat 30 ms later.
struct LeaderHost : remote_input_test::FakeHost {
  lan::Lan* carrier = nullptr;
  std::vector<std::thread> repeats;
  ~LeaderHost() override {
    for (auto& t : repeats) t.join();
  }
  bool send_on_lan(const Json& f) override {
    carrier->send(f);
    return true;
  }
  void repeat_relay_frame(Json f) override {
    repeats.emplace_back([this, f = std::move(f)] {
      std::this_thread::sleep_for(30ms);
      carrier->send(f);
    });
  }
};

struct FollowerHost : remote_input_test::FakeHost {
  std::string device_id() override { return "screen-a2"; }
};

// What the follower's carrier heard, in order.
struct Heard {
  std::mutex lock;
  std::deque<Json> messages;
  std::size_t count = 0;
  lan::Handler handler() {
    return [this](Json m, std::string) {
      std::lock_guard g(lock);
      messages.push_back(std::move(m));
      ++count;
    };
  }
  std::vector<Json> take() {
    std::lock_guard g(lock);
    std::vector<Json> out(messages.begin(), messages.end());
    messages.clear();
    return out;
  }
  std::size_t heard() {
    std::lock_guard g(lock);
    return count;
  }
};

class WallRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<bx_test::NetnsLab>(2);
    if (!lab_->ok()) GTEST_SKIP() << lab_->error();
  }
  std::unique_ptr<lan::Lan> carrier(int i, const std::string& device, lan::Handler handler) {
    std::unique_ptr<lan::Lan> c;
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab_->name(i), [&] {
      c = std::make_unique<lan::Lan>("wall-1", device, lan::lan_port, std::move(handler));
      c->start();
    }));
    return c;
  }
  std::unique_ptr<bx_test::NetnsLab> lab_;
};

TEST_F(WallRelay, ADownHeardTwiceWithOneSeqIsAppliedOnce) {
  Heard heard;
  auto a1 = carrier(1, "screen-a1", nullptr);
  auto a2 = carrier(2, "screen-a2", heard.handler());
  ASSERT_TRUE(a1 && a2);

  LeaderHost leader;
  leader.carrier = a1.get();
  leader.sensors = {relay_sensor()};
  leader.held_manifest = Json{{"stage", {{"_id", "st1"}}}};
  leader.group = "wall-1";
  leader.role = "leader";
  leader.key = relay_sensor().key.group;  // the group key of sensor "s1"
  ri::RemoteInput leading;

  FollowerHost follower;
  follower.sensors = {relay_sensor()};
  follower.held_manifest = Json{{"stage", {{"_id", "st1"}}}};
  follower.group = "wall-1";
  follower.role = "follower";
  ri::RemoteInput following;
  // Both screens keep the same clock, as the wall's sync gives them.
  follower.wall_ms = leader.wall_ms = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());

  bx_player::input_stream::In down{12, leader.service_time(),
                                   Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}, {"source", "hand"}}};
  leading.stream_opened(leader, "s1", "st1", 1);
  leading.stream_frame(leader, "s1", "st1", 1, down, 0);
  ASSERT_EQ(leader.events.size(), 1u);

  ASSERT_TRUE(eventually([&] { return heard.heard() >= 2; }, 30s));
  auto messages = heard.take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["seq"], messages[1]["seq"]);
  EXPECT_EQ(messages[0]["frame"], messages[1]["frame"]);
  for (const auto& m : messages) following.route_frame(follower, m);
  ASSERT_EQ(follower.events.size(), 1u);
  EXPECT_EQ(follower.events[0].first["phase"], "down");
  EXPECT_EQ(follower.events[0].first["x"], 960.0);
  EXPECT_EQ(following.input_seqs().at({"s1", "st1"}), 12);
  EXPECT_EQ(following.routing().held_pointers.size(), 1u);
  // The follower relays nothing itself.
  EXPECT_TRUE(follower.sent.empty());
}

}  // namespace wall_relay_cases
