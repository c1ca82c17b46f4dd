// The stage's realtime channel through the link's stage start: one channel
// for the life of the runtime, the stage channel subscribed again for each
// session, its messages as story steps, this screen's presence announced and
// left at shut-down.
#include <regex>
#include <thread>

#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/service/link.hpp"
#include "audience/stage_wiring/fixture.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

struct StageChannel : WiredStage {
  testing::FakeRealtime realtime;
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();
  const std::string channel = "private-stage-st";

  void SetUp() override { rt->parts.link = link; }
  void grant_private() {
    cloud.set_session_extra(
        Json{{"rt_ws_url", realtime.url()}, {"stage_channel", {{"channel", channel}, {"token", realtime.grant(channel)}}}});
  }
  SessionStarted start() {
    SessionStarted answer{rt->api.start_session()};
    EXPECT_TRUE(answer.result);
    link->start_stage(*rt, answer);
    return answer;
  }
  std::size_t frames(const std::string& action, const std::string& on) const {
    std::size_t n = 0;
    for (const auto& f : realtime.frames())
      if (f.is_object() && f.value("action", "") == action && f.value("channel", "") == on) ++n;
    return n;
  }
  std::optional<Json> frame(const std::string& action, const std::string& on) const {
    for (const auto& f : realtime.frames())
      if (f.is_object() && f.value("action", "") == action && f.value("channel", "") == on) return f;
    return std::nullopt;
  }
  // Waits up to 30 s for an event of that kind; the others are dropped.
  template <class E>
  std::optional<E> wait_event() {
    for (int i = 0; i < 3000; ++i) {
      for (auto& e : posted())
        if (auto* got = std::get_if<E>(&e)) return *got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

TEST_F(StageChannel, PrivateChannelSubscribedAnnouncedAndLeftAtShutDown) {
  grant_private();
  start();
  ASSERT_TRUE(wall->stage_realtime());
  ASSERT_TRUE(wall->stage_subscription());
  ASSERT_TRUE(realtime.wait_for([&] { return frames("subscribe", channel) == 1; }));
  ASSERT_EQ(realtime.client_ids().size(), 1u);
  EXPECT_TRUE(std::regex_match(realtime.client_ids()[0], std::regex("dev-1-[0-9a-f]{6}"))) << realtime.client_ids()[0];

  // The presence: this screen as its device, with its role and stage.
  ASSERT_TRUE(realtime.wait_for([&] { return frames("presence:join", channel) >= 1; }));
  const Json join = *frame("presence:join", channel);
  EXPECT_EQ(join["userId"], "dev-1");
  EXPECT_EQ(join["metadata"]["role"], "solo");
  EXPECT_EQ(join["metadata"]["stage_id"], rt->api.current_session()->stage_id);

  // A message of the private channel is a synced story step.
  realtime.deliver(channel, Json{{"v", 1}, {"t", "step"}, {"step", "b"}});
  auto step = wait_event<StoryStepSynced>();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->message["step"], "b");

  // A second session: the same channel and client, the stage channel subscribed again.
  const auto first = *wall->stage_subscription();
  start();
  EXPECT_NE(*wall->stage_subscription(), first);
  ASSERT_TRUE(realtime.wait_for([&] { return frames("subscribe", channel) == 2; }));
  EXPECT_EQ(realtime.connects(), 1u);
  EXPECT_EQ(realtime.client_ids().size(), 1u);

  // Shut-down: the presence is left before the channel closes.
  wall->leave_realtime(*rt);
  EXPECT_FALSE(wall->stage_realtime());
  EXPECT_TRUE(realtime.wait_for([&] { return frames("presence:leave", channel) == 1; }));
}

TEST_F(StageChannel, PublicChannelWithoutAGrant) {
  cloud.set_session_extra(Json{{"rt_ws_url", realtime.url()}});
  SessionStarted answer = start();
  // The stage task tells the main loop that the channel is up.
  auto up = wait_event<RealtimeState>();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->up);
  const std::string stage_channel = "bx-stage-" + answer.result->stage_id;
  ASSERT_TRUE(realtime.wait_for([&] { return frames("subscribe", stage_channel) == 1; }));
  realtime.deliver(stage_channel, Json{{"v", 1}, {"t", "step"}});
  EXPECT_TRUE(wait_event<StoryStep>());
  // No private channel: no presence to announce.
  wall->announce_presence(*rt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& f : realtime.frames()) EXPECT_NE(f.value("action", ""), "presence:join");
}

TEST_F(StageChannel, SessionWithoutRealtimeOpensNothing) {
  start();
  EXPECT_FALSE(wall->stage_realtime());
  EXPECT_FALSE(wall->stage_subscription());
  EXPECT_EQ(realtime.connects(), 0u);
}

TEST_F(StageChannel, ANewWallRoleIsAnnouncedInThePresence) {
  grant_private();
  start();
  ASSERT_TRUE(realtime.wait_for([&] { return frames("presence:join", channel) >= 1; }));
  // The manifest puts the screen in a wall, where it leads alone.
  Json m1 = stage_manifest("m1", "w");
  playback->apply_programmes(*rt, m1);
  ASSERT_EQ(role(), "leader");
  ASSERT_TRUE(realtime.wait_for([&] {
    for (const auto& f : realtime.frames())
      // Already joined: the new metadata goes out as an update.
      if (f.value("action", "") == "presence:update" && f.value("channel", "") == channel &&
          f.value("metadata", Json::object()).value("role", "") == "leader")
        return true;
    return false;
  }));
}

// A wall that syncs over the service: the held configuration is applied again
// once the session opens the stage's channel, which carries the realtime transport.
TEST_F(StageChannel, TheRealtimeSyncTransportComesWithTheStagesChannel) {
  Json m1 = stage_manifest("m1");
  m1["sync"] = Json{{"group", "w"}, {"transports", {"realtime"}}};
  playback->apply_programmes(*rt, m1);
  ASSERT_TRUE(wall->sync());
  EXPECT_EQ(wall->sync()->transport_state("realtime"), "off");
  grant_private();
  start();
  EXPECT_NE(wall->sync()->transport_state("realtime"), "off");
}

// A sensor whose input reaches this screen through the service: the stage
// start that opens the stage's channel asks for the input channels' tokens
// at once, not at the next round of the supervision.
TEST_F(StageChannel, TheStageStartAsksForTheCloudInputTokensAtOnce) {
  auto sensors = std::make_shared<SensorReadings>();
  rt->parts.sensors = sensors;
  rt->parts.remote_input = std::make_shared<remote_input::RemoteInputRuntime>();
  // This screen receives the input of "phone-1" for its stage "st".
  local_sensors::SensorKey phone;
  phone.sensor_id = "phone-1";
  phone.kid = "k1";
  phone.secret = "c2Vuc29yLXNlY3JldA==";
  phone.input = local_sensors::InputBlock{"receiver", {local_sensors::TargetSenses{"st", {}}}, std::nullopt};
  {
    std::lock_guard g(sensors->admission()->lock);
    sensors->admission()->state.keys = local_sensors::Keys{1, "v1", "dev-1", {phone}};
  }
  grant_private();
  start();
  EXPECT_EQ(cloud.count("/api/player/input-token"), 1u);
}

TEST_F(StageChannel, RevokedLinkLeavesTheStageChannel) {
  grant_private();
  start();
  ASSERT_TRUE(realtime.wait_for([&] { return frames("presence:join", channel) >= 1; }));
  // The subscription has reached the service before the link is revoked.
  ASSERT_TRUE(realtime.wait_for([&] { return frames("subscribe", channel) == 1; }));
  wall->link_revoked(*rt);
  EXPECT_FALSE(wall->stage_subscription());
  EXPECT_TRUE(realtime.wait_for([&] { return frames("presence:leave", channel) == 1; }));
  EXPECT_TRUE(realtime.wait_for([&] { return frames("unsubscribe", channel) == 1; }));
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
