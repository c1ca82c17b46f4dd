// The publish grants: the input-token request with the device proof, which
// grants are kept, when the next request comes, older answers dropped, the
// refusal watch of every granted channel and the refusals' own pace.

#include <gtest/gtest.h>

#include "bx_player/api/realtime_channel.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/fake_realtime.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using testing::FakeCloud;
using testing::FakeSensing;
using testing::Reply;
using testing::SendGrant;

// Follows publish grants from the input-token request to the shared state that frames are relayed
// by. Tasks run inline, so an answer is already in the channel when request_grants returns, but it
// has no effect until the test hands it to token_answer. That gap lets the tests reorder answers,
// remove the configuration in between or move the clock. A refused channel goes the other way: its
// grant is dropped, an event is sent, and the part may ask for new grants.
struct GrantsFixture : SensingTest {
  void SetUp() override {
    SensingTest::SetUp();
    s.configure(sensing_keys({sensing_key("cam-1", "sender", {sensing_target("lobby"), sensing_target("bar")})}));
  }
  // Copies the names of the granted targets under the lock that guards the shared grants.
  std::vector<std::string> held() {
    std::vector<std::string> out;
    std::lock_guard guard(s.mode->record().sensor_shared->grants_lock);
    for (const auto& [target, g] : s.mode->record().sensor_shared->grants) out.push_back(target);
    return out;
  }
};

TEST_F(GrantsFixture, SchedulesTheNextRequestByTheAnswer) {
  // The delay is 80 % of the shortest lifetime kept, but at least 30 s: 45 s gives 36 s, and 20 s
  // would give 16 s and is raised to 30 s. A lifetime of 0 is scheduled like an hour, 2880 s. With
  // no grant kept, 403 and 404 included, the wait is ten minutes; a 503 or silence is tried again
  // after 30 s.
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the route's grants
    std::vector<SendGrant> grants;
    std::int64_t delay;
    std::size_t kept;
  } cases[] = {
      {"100 s and 20 s", std::nullopt, {{"cam-1", "lobby", 100}, {"cam-1", "bar", 20}}, 30000, 2},
      {"an hour", std::nullopt, {{"cam-1", "lobby", 3600}}, 2880000, 1},
      {"45 s", std::nullopt, {{"cam-1", "lobby", 45}}, 36000, 1},
      {"no lifetime", std::nullopt, {{"cam-1", "lobby", 0}}, 2880000, 1},
      {"another sensor", std::nullopt, {{"cam-2", "lobby", 100}}, 600000, 0},
      {"another stage", std::nullopt, {{"cam-1", "hall", 100}}, 600000, 0},
      {"no send", Reply::json(Json{{"grants", Json::array()}}), {}, 600000, 0},
      {"send no array", Reply::json(Json{{"send", "x"}}), {}, 600000, 0},
      {"503", Reply::error(503, "unavailable", "Later."), {}, 30000, 0},
      {"403", Reply::error(403, "forbidden", "No."), {}, 600000, 0},
      {"404", Reply::error(404, "not_found", "No route."), {}, 600000, 0},
      {"no answer", Reply{.drop = true}, {}, 30000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensing.set_grants(c.grants);
    // No answer at all: the client's own resend meets the same silence.
    if (c.reply && c.reply->drop) cloud.set_outage(0);
    else if (c.reply) cloud.script("GET", "/api/player/input-token", *c.reply);
    s.mode->request_grants(*s.rt, 0);
    cloud.set_outage(std::nullopt);
    // A failed request sends an answer event too; without it the next request would not be
    // scheduled.
    ASSERT_EQ(s.pump_grants(), 1);
    EXPECT_EQ(s.mode->grant_fetch_delay(*s.rt), c.delay);
    EXPECT_EQ(held().size(), c.kept);
  }
  // Every request carried the device id and the proof.
  for (const auto& r : cloud.requests("/api/player/input-token")) {
    EXPECT_EQ(r.param("device_id"), "sense-1");
    EXPECT_EQ(r.header("x-bx-device-proof"), "proof-1");
  }
}

TEST_F(GrantsFixture, StartsTheScheduledRequestWhenItIsDue) {
  // 45 s of lifetime make the next request due after 36 s: nothing at 35 s, and the request at
  // exactly 36 s.
  sensing.set_grants({{"cam-1", "lobby", 45}});
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();
  const auto before = cloud.count("/api/player/input-token");
  s.time->advance(35000);
  s.mode->supervise(*s.rt);
  EXPECT_EQ(cloud.count("/api/player/input-token"), before);
  s.time->advance(1000);
  s.mode->supervise(*s.rt);
  EXPECT_EQ(cloud.count("/api/player/input-token"), before + 1);
  EXPECT_EQ(s.pump_grants(), 1);
}

TEST_F(GrantsFixture, DropsTheAnswerOfAnOlderRequest) {
  sensing.set_grants({{"cam-1", "lobby", 100}});
  s.mode->request_grants(*s.rt, 0);
  sensing.set_grants({{"cam-1", "bar", 100}});
  s.mode->request_grants(*s.rt, 0);
  // Both answers wait in the order of their requests, so handing over the second one first plays
  // the part of a slow first request.
  auto events = s.take_events();
  ASSERT_EQ(events.size(), 2u);
  // The newer answer comes first, the older one last.
  s.mode->token_answer(*s.rt, std::get<SensorTokenAnswer>(events[1]));
  s.mode->token_answer(*s.rt, std::get<SensorTokenAnswer>(events[0]));
  // The newer answer has replaced the grants, and the older one neither adds lobby nor puts it
  // back.
  EXPECT_EQ(held(), std::vector<std::string>{"bar"});
}

TEST_F(GrantsFixture, AnErrorEmptiesTheGrants) {
  sensing.set_grants({{"cam-1", "lobby", 100}});
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();
  EXPECT_EQ(held().size(), 1u);
  cloud.script("GET", "/api/player/input-token", Reply::error(500, "server_error", "Oops."));
  // The lobby grant has not run out, yet a failed refresh removes it instead of letting it live
  // on.
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();
  EXPECT_TRUE(held().empty());
}

TEST_F(GrantsFixture, WithoutAConfigurationAnswersChangeNothing) {
  sensing.set_grants({{"cam-1", "lobby", 100}});
  s.mode->request_grants(*s.rt, 0);
  // The answer is already in the channel when the configuration goes. It must neither store a
  // grant nor schedule another request, hence the empty delay below.
  s.mode->record().sensor_config.reset();
  s.pump_grants();
  EXPECT_TRUE(held().empty());
  EXPECT_FALSE(s.mode->grant_fetch_delay(*s.rt));
}

TEST_F(GrantsFixture, RefusalsAskAgainAtMostOncePerTenSeconds) {
  sensing.set_grants({{"cam-1", "lobby", 3600}, {"cam-1", "bar", 3600}});
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();
  auto shared = s.mode->record().sensor_shared;
  const auto before = cloud.count("/api/player/input-token");
  auto refuse = [&](const std::string& target) {
    // The free function drops the grant and sends the event; the part's method of the same name
    // decides whether to ask again.
    channel_refused(*shared, target, "token_refused", s.rt->events);
    // Handling a refusal may start a request whose inline answer lands in the same channel, so the
    // events are taken until none is left.
    for (auto events = s.take_events(); !events.empty(); events = s.take_events())
      for (auto& e : events) {
        if (auto* r = std::get_if<SensorChannelRefused>(&e)) s.mode->channel_refused(*s.rt, *r);
        else if (auto* a = std::get_if<SensorTokenAnswer>(&e)) s.mode->token_answer(*s.rt, *a);
      }
  };
  refuse("lobby");
  EXPECT_EQ(cloud.count("/api/player/input-token"), before + 1);
  // the answer granted both again; a second refusal of lobby drops it once more
  s.time->advance(4000);
  refuse("bar");
  EXPECT_EQ(cloud.count("/api/player/input-token"), before + 1) << "4 s after the first: no new request";
  EXPECT_FALSE(has_grant(*shared, "bar"));
  refuse("bar");
  EXPECT_EQ(cloud.count("/api/player/input-token"), before + 1) << "no grant: nothing asked";
  // 4 s and 7 s make 11 s since the request that the first refusal caused, which is past the ten
  // seconds. lobby still has the grant from that request, so there is something to refuse.
  s.time->advance(7000);
  refuse("lobby");
  EXPECT_EQ(cloud.count("/api/player/input-token"), before + 2) << "11 s after the first: asked again";
}

TEST(GrantsRealtime, ARefusedTokenReachesTheRefusalWatchOnce) {
  FakeCloud cloud;
  testing::FakeRealtime service;
  FakeSensing sensing{cloud, "proof-1"};  // made-up tokens: the realtime channel refuses them
  bx_test::TempDir dir;
  SensingRuntime s{cloud, dir.path()};
  // The relay reads the computer's clock: the runtime's keeps to it here.
  s.time->set_wall(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  s.configure(sensing_keys({sensing_key("cam-1", "sender", {sensing_target("lobby")})}));
  auto handle = realtime::spawn(service.url(), "sense-1");
  // Waits for the connection, so that the grants below meet a channel that is up.
  ASSERT_TRUE(testing::eventually([&] { return handle->up(); }));
  s.wall->handle = handle;
  sensing.set_grants({{"cam-1", "lobby", 3600}});
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();
  s.mode->request_grants(*s.rt, 0);
  s.pump_grants();  // the same channel granted again on one connection: watched once
  auto shared = s.mode->record().sensor_shared;
  // Granting lobby again must not add a second watch, or one refusal would be reported twice.
  EXPECT_EQ(shared->subscribed.size(), 1u);
  // True means only that the frame was handed on under the grant. The service's refusal arrives
  // later from the realtime connection, so the test polls for it.
  ASSERT_TRUE(relay_frame(*shared, "lobby", R"({"t":"ping"})"));
  std::vector<RuntimeEvent> refused;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& e : s.take_events())
      if (std::holds_alternative<SensorChannelRefused>(e)) refused.push_back(std::move(e));
    return !refused.empty();
  }));
  EXPECT_FALSE(has_grant(*shared, "lobby"));
  EXPECT_FALSE(relay_frame(*shared, "lobby", R"({"t":"ping"})"));
  // Leaves time for a second report to arrive; checking at once could pass before it came.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& e : s.take_events()) EXPECT_FALSE(std::holds_alternative<SensorChannelRefused>(e));
  handle->close();
}

TEST(PostInputFrames, AddsTheDeviceIdToAnObjectBody) {
  FakeCloud cloud;
  FakeSensing sensing{cloud, "proof-1"};
  bx_test::TempDir dir;
  SensingRuntime s{cloud, dir.path()};
  // The body names another device on purpose: the runtime's own id overwrites it, while the other
  // fields pass unchanged.
  auto answer = post_input_frames(s.rt->api, Json{{"sensor_id", "cam-1"}, {"target", "lobby"}, {"frames", {"a"}},
                                                  {"device_id", "other"}});
  ASSERT_TRUE(answer);
  // An array has no place for a device id, so it is sent as it is.
  auto array = post_input_frames(s.rt->api, Json::array({1, 2}));
  ASSERT_TRUE(array);
  auto bodies = sensing.frames();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["device_id"], "sense-1");
  EXPECT_EQ(bodies[0]["frames"], Json::array({"a"}));
  EXPECT_EQ(bodies[1], Json::array({1, 2}));
  // Without the proof the route refuses.
  s.rt->api.device_proof.reset();
  auto refused = post_input_frames(s.rt->api, Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  // The last request carried no proof header at all, so the value is checked just where the header
  // is present.
  for (const auto& r : cloud.requests("/api/player/input-frames"))
    if (r.header("x-bx-device-proof")) EXPECT_EQ(*r.header("x-bx-device-proof"), "proof-1");
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
