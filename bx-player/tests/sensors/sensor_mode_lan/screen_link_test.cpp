// A sensing computer and the screen it senses for, each in a network
// namespace of its own: applying a "sender" key opens the link to the screen's
// local sensor endpoint, and the sensing status shows the LAN path with the
// screen's device id; once the screen's endpoint stops, the frames go through
// the service's realtime channel and the status says so.

#include <gtest/gtest.h>

#include "../sensor_http/lab.hpp"
#include "../sensor_streams/rig.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/base/time.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "sensors/sensor_runtime/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"
#include "support/netns_thread.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using bx_player::testing::eventually;
using sensor_http_lab::PairLab;

// The screen holds the key of the sensing camera "cam" (key id "cam.2"): it
// takes that camera's input for "lobby".
local_sensors::Keys screen_keys() { return local_sensors::Keys{1, "v1", "screen-dev", {stream_rig::receiver_key()}}; }

// The sensing computer's key: "cam" senses for "lobby", played by "screen-dev".
local_sensors::Keys sensing_side_keys() {
  auto lobby = sensing_target("lobby");
  lobby.receivers.push_back(local_sensors::Receiver{"screen-dev", "lobby", "cam.2", stream_rig::secret,
                                                    {"ws://10.77.0.1:47772/bx/v1/input"}});
  return sensing_keys({sensing_key("cam", "sender", {lobby})});
}

struct SensingAndScreen : ::testing::Test {
  PairLab lab;
  bx_test::TempDir screen_dir;
  bx_test::TempDir sensing_dir;
  // The screen: its runtime's local sensor endpoint.
  testing::FakeCloud screen_cloud;
  std::optional<SensorRuntime> screen;
  // The sensing computer and its service, all inside the client's namespace.
  std::unique_ptr<testing::FakeCloud> cloud;
  std::unique_ptr<testing::FakeRealtime> channel_service;
  std::unique_ptr<testing::FakeSensing> sensing;
  // The sensing computer's loop thread there: it builds the runtime and makes every call of it.
  std::unique_ptr<bx_test::NetnsThread> sensing_loop;
  std::unique_ptr<SensingRuntime> s;
  std::shared_ptr<realtime::Handle> handle;

  void SetUp() override {
    if (!lab.ok()) GTEST_SKIP() << lab.error();
    sensing_loop = std::make_unique<bx_test::NetnsThread>(lab.client());
    screen.emplace(screen_cloud, screen_dir.path(),
                   std::make_shared<ManualTime>(bx_player::testing::wall_start, 0), "screen-dev");
    screen->wall->group.reset();  // a screen of its own, in no wall
    screen->rt->config.lan_enabled = true;
    screen->sensors->endpoint_state(*screen->rt, screen->rt->events);
    {
      std::lock_guard hold(screen->sensors->admission()->lock);
      screen->sensors->admission()->state.set_keys(screen_keys());
    }
    ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.screen(), [&] { screen->sensors->serve_local_sensors(*screen->rt); }));
    ASSERT_NE(screen->sensors->listener(), nullptr) << "the screen's endpoint does not listen";
  }
  void TearDown() override {
    if (s) {
      s->sensors->hold(std::nullopt);
      in_sensing([&] { s->mode->apply(*s->rt); });
    }
    if (handle) handle->close();
    if (screen) screen->sensors->stop_listener(*screen->rt);
  }
  void in_sensing(const std::function<void()>& fn) { ASSERT_TRUE(sensing_loop && sensing_loop->run(fn)); }

  // The sensing computer applies its key; the link reaches the screen over the LAN.
  void sense_over_the_lan() {
    in_sensing([&] {
      cloud = std::make_unique<testing::FakeCloud>();
      channel_service = std::make_unique<testing::FakeRealtime>();
      sensing = std::make_unique<testing::FakeSensing>(*cloud, "proof-1", channel_service.get());
      s = std::make_unique<SensingRuntime>(*cloud, sensing_dir.path());
      // The relay reads the computer's clock: the runtime's keeps to it.
      s->time->set_wall(static_cast<std::int64_t>(now_unix_ms()));
      handle = realtime::spawn(channel_service->url(), "sense-1");
    });
    ASSERT_TRUE(eventually([&] { return handle->up(); }, std::chrono::seconds(20)));
    s->wall->handle = handle;
    sensing->set_grants({{"cam", "lobby", 3600}});
    s->sensors->hold(sensing_side_keys());
    in_sensing([&] {
      s->mode->apply(*s->rt);
      s->pump_grants();
    });
    ASSERT_EQ(s->mode->record().target_links.size(), 1u);
    ASSERT_TRUE(has_grant(*s->mode->record().sensor_shared, "lobby"));

    Json link;
    ASSERT_TRUE(eventually(
        [&] {
          link = link_status();
          return link.is_object() && link["transport"] == "lan";
        },
        std::chrono::seconds(30)))
        << link.dump();
  }

  Json link_status() {
    auto status = s->mode->sensing_status(*s->rt);
    if (!status || (*status)["links"].empty()) return nullptr;
    return (*status)["links"][0];
  }
};

TEST_F(SensingAndScreen, ApplyOpensTheLinkOverTheLan) {
  sense_over_the_lan();
  if (HasFatalFailure()) return;
  const Json link = link_status();
  EXPECT_EQ(link["device_id"], "screen-dev");
  EXPECT_EQ(link["stage_id"], "lobby");
  EXPECT_EQ(link["transport"], "lan");
}

TEST_F(SensingAndScreen, WithTheEndpointStoppedTheFramesGoThroughTheRealtimeChannel) {
  sense_over_the_lan();
  if (HasFatalFailure()) return;
  Json link;
  // The screen's endpoint stops: the frames go through the service's realtime channel.
  screen->sensors->stop_listener(*screen->rt);
  auto& lobby = s->mode->record().target_links.at("lobby");
  std::int64_t seq = 0;
  ASSERT_TRUE(eventually(
      [&] {
        ++seq;
        const Json facts{{"t", "facts"}, {"seq", seq}, {"at", now_unix_ms()}, {"presence", nullptr}};
        (void)lobby.send(input_link::item::Frame{facts.dump()});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link = link_status();
        // The first delivery may be a batch posted before the realtime channel took a
        // frame ("high latency"); the frames go straight onto the channel once it does.
        return link.is_object() && link["transport"] == "cloud" && link["detail"].is_string() &&
               link["detail"].get<std::string>().starts_with("through the server's realtime channel (");
      },
      std::chrono::seconds(40)))
      << link.dump();
  ASSERT_TRUE(link["detail"].is_string());
  EXPECT_TRUE(link["detail"].get<std::string>().starts_with("through the server's realtime channel ("))
      << link["detail"];
  // The frames reached the service's channel of the target with the grant's token.
  EXPECT_TRUE(channel_service->wait_for([&] {
    for (const auto& f : channel_service->frames())
      if (f.value("action", "") == "publish" && f.value("channel", "") == "private-bx-input-lobby") return true;
    return false;
  }));
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
