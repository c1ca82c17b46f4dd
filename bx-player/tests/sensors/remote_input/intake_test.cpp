// The screen's remote input task: the subscription key, input tokens and
// their retries, cloud channel intake, the wall relay, local streams and the
// release of pointers left by silent senders.
#include <gtest/gtest.h>

#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/sensors/remote_input/intake.hpp"
#include "fake_host.hpp"

namespace {

namespace ri = bx_player::runtime::remote_input;
using core_wasm::Json;
using remote_input_test::FakeHost;

const std::string intake_group_secret = "Z3OavNPve6LhssY3UChyoS==";
const std::string intake_grant_key = "Z3JhbnQta2V5LWJ5dGVz";

// Builds a sensor key with its input block and the same targets beside it. Each sensor carries the
// same group key, which the relay tests sign with.
ri::InputSensor sensor(std::string id, std::string kid, std::vector<std::string> targets, std::string role = "receiver") {
  bx_player::local_sensors::SensorKey k;
  k.sensor_id = std::move(id);
  k.kid = std::move(kid);
  k.secret = "c2Hmx20rOTAmH3LenB==";
  k.group = bx_player::local_sensors::GroupKey{"wall-1", "g.1", intake_group_secret};
  bx_player::local_sensors::InputBlock block;
  block.role = std::move(role);
  // The targets are copied rather than moved because the return below still needs them.
  for (auto& t : targets) block.targets.push_back({t, {}});
  k.input = block;
  return ri::InputSensor{k, targets};
}

Json grant(std::string sensor, std::string target, std::string token, std::string kid = "gk.1") {
  return Json{{"sensor_id", sensor}, {"target", target}, {"channel", "private-bx-input-" + target},
              {"token", token},     {"kid", kid},       {"key", intake_grant_key}};
}

// Status 0 stands for a request that got no HTTP answer at all, and takes the code "network".
bx_player::api::ApiError api_error(std::uint16_t status) {
  return bx_player::api::ApiError{status, status ? "http_" + std::to_string(status) : "network", "failed", nullptr};
}

TEST(RemoteInputKey, SortedTargetsAndKidsInOrder) {
  FakeHost h;
  h.sensors = {sensor("A", "a1", {"s2", "s1"}), sensor("B", "b1", {"s1"})};
  auto c = ri::collect_sensors(h.sensors, true);
  // Targets are merged, sorted and listed once, so "s2,s1" and "s1" give "s1,s2"; the kids follow
  // the bar in sensor order. Without realtime the key is empty.
  EXPECT_EQ(c.key, "s1,s2|a1,b1");
  EXPECT_EQ(c.stage_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ri::collect_sensors(h.sensors, false).key, "");
  // Who counts as an input sensor.
  bx_player::local_sensors::Keys keys;
  // B falls out because the role is compared with its case, C because it only sends, and D because
  // it has no targets. A and E remain.
  keys.sensors = {sensor("A", "a1", {"s1"}).key, sensor("B", "b1", {"s1"}, "Receiver").key,
                  sensor("C", "c1", {"s1"}, "sender").key, sensor("D", "d1", {}, "both").key,
                  sensor("E", "e1", {"s3"}, "both").key};
  auto list = ri::input_sensors(keys);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key.sensor_id, "A");
  EXPECT_EQ(list[1].key.sensor_id, "E");
  EXPECT_TRUE(ri::input_sensors(std::nullopt).empty());
}

TEST(RemoteInputTokens, AKeyChangeAsksOnceAndAnEmptyKeyDropsEverything) {
  FakeHost h;
  ri::RemoteInput r;
  h.sensors = {sensor("A", "a1", {"s1"})};
  r.refresh_tokens(h);
  // The second refresh finds the same key and sends no second request.
  r.refresh_tokens(h);
  EXPECT_EQ(h.token_requests, 1);
  EXPECT_EQ(r.tokens_asked_at(), h.wall_ms);
  r.token_answer(h, Json{{"receive", Json::array({grant("A", "s1", "t1"), grant("A", "s9", "t9")})}});
  ASSERT_EQ(h.subscriptions.size(), 1u);  // s9 is no target of ours
  EXPECT_EQ(h.subscriptions.begin()->second.first, "private-bx-input-s1");
  // The same answer again subscribes nothing new.
  r.token_answer(h, Json{{"receive", Json::array({grant("A", "s1", "t1")})}});
  // The next id is still 2, so only one subscription was ever made.
  EXPECT_EQ(h.next_id, 2u);
  // A renamed kid is a new key.
  h.sensors = {sensor("A", "a2", {"s1"})};
  r.refresh_tokens(h);
  EXPECT_EQ(h.token_requests, 2);
  // No realtime handle: the key empties and the channels go.
  h.realtime = false;
  r.refresh_tokens(h);
  EXPECT_TRUE(r.input_channels().empty());
  EXPECT_TRUE(r.grants().grants.empty());
}

TEST(RemoteInputTokens, FailedAnswersWarnOnceAMinuteAndRetryOnlyWithoutStatusOrFrom500) {
  bx_player::log::RecordGuard logs;
  struct Case {
    std::uint16_t status;
    bool retry;
  };
  for (const auto& c : std::vector<Case>{{403, false}, {404, false}, {503, true}, {0, true}}) {
    FakeHost h;
    ri::RemoteInput r;
    h.sensors = {sensor("A", "a1", {"s1"})};
    r.refresh_tokens(h);
    h.wall_ms += 1000;
    r.token_answer(h, api_error(c.status));
    r.token_answer(h, api_error(c.status));
    EXPECT_EQ(h.gate.count("input_token"), 1u);
    EXPECT_EQ(r.token_retry_at().has_value(), c.retry) << c.status;
    // The retry is due 30 s after the failed answer, not after the request. With the request at 0
    // and the failure at 1000, supervise stays quiet at 30999 and asks at 31000, and then only for
    // status 0 or 503.
    h.wall_ms += 29999;
    r.supervise(h);
    EXPECT_EQ(h.token_requests, 1) << c.status;
    h.wall_ms += 1;
    r.supervise(h);
    EXPECT_EQ(h.token_requests, c.retry ? 2 : 1) << c.status;
  }
  EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::warn,
                                       "input: the cloud channels' tokens were not given ("));
}

TEST(RemoteInputTokens, FirstTokenFromThePendingMapTheSecondFromAGet) {
  FakeHost h;
  ri::RemoteInput r;
  h.sensors = {sensor("A", "a1", {"s1"})};
  r.refresh_tokens(h);
  r.token_answer(h, Json{{"receive", Json::array({grant("A", "s1", "first")})}});
  auto& source = h.token_sources.begin()->second;
  // The token that came with the grant is handed out once, without a fetch. Asking again must go
  // to the service, as the next call shows.
  EXPECT_EQ(source(), "first");
  EXPECT_EQ(h.fetches, 0);
  h.fetch_answer = Json{{"receive", Json::array({grant("A", "s1", "second")})}};
  EXPECT_EQ(source(), "second");
  EXPECT_EQ(h.fetches, 1);
  ASSERT_EQ(h.posted.size(), 1u);  // the whole answer renews the grants on the main loop
  h.fetch_answer = api_error(500);
  // A failed fetch yields no token rather than repeating the earlier one.
  EXPECT_EQ(source(), std::nullopt);
}

// Starts each test subscribed to "s1" with a grant under "gk.1". One token request has already
// been made, at the starting wall time, and the tests count from there.
struct CloudFixture : ::testing::Test {
  FakeHost h;
  ri::RemoteInput r;
  void SetUp() override {
    h.sensors = {sensor("A", "a1", {"s1"})};
    h.held_manifest = Json{{"stage", {{"_id", "s1"}, {"width", 1920}, {"height", 1080}}}};
    r.refresh_tokens(h);
    r.token_answer(h, Json{{"receive", Json::array({grant("A", "s1", "t1")})}});
  }
  // Wraps the frame's text in a relay message made with the grant key. Passing another kid keeps
  // the key the same, so the refusal comes from the unknown name.
  Json cloud(const Json& frame, std::string kid = "gk.1") {
    return *bx_player::input_stream::relay_frame_json("A", "s1", frame.dump(), kid, intake_grant_key);
  }
  Json in(std::int64_t seq, std::string phase) {
    return Json{{"t", "in"}, {"seq", seq}, {"at", h.service_time()},
                {"ev", {{"kind", "pointer"}, {"phase", phase}, {"x", 0.5}, {"y", 0.5}, {"source", "hand"}}}};
  }
};

// The host is made leader to show that even a leader does not send frames from the cloud on to the
// LAN. The position 0.5 on the 1920 wide stage lands at 960.
TEST_F(CloudFixture, AcceptedFramesAreAppliedWithoutRelay) {
  h.make_leader();
  r.cloud_intake(h, "s1", cloud(in(1, "down")));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first["x"], 960.0);
  EXPECT_EQ(r.input_path(), "cloud");
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.status_reports, 1);  // a new live pair
  r.cloud_intake(h, "s1", cloud(in(2, "move")));
  EXPECT_EQ(h.status_reports, 1);
}

TEST_F(CloudFixture, UnknownKidAsksAgainOnlyThirtySecondsAfterTheLastRequest) {
  bx_player::log::RecordGuard logs;
  // The request was made at 0. At 10 s the unknown kid is only refused, at 31 s it also asks for
  // tokens, and the next one at the same instant finds that request too recent.
  h.wall_ms += 10000;
  r.cloud_intake(h, "s1", cloud(in(1, "down"), "gk.old"));
  EXPECT_EQ(h.token_requests, 1);
  EXPECT_TRUE(logs.recorder().contains("input: a cloud message on private-bx-input-s1 refused: unknown_kid"));
  h.wall_ms += 21000;
  r.cloud_intake(h, "s1", cloud(in(2, "down"), "gk.old"));
  EXPECT_EQ(h.token_requests, 2);
  r.cloud_intake(h, "s1", cloud(in(3, "down"), "gk.old"));
  EXPECT_EQ(h.token_requests, 2);
  EXPECT_TRUE(h.events.empty());
}

TEST_F(CloudFixture, ASilentCloudSendersPointerIsCancelledOnce) {
  r.cloud_intake(h, "s1", cloud(in(1, "down")));
  ASSERT_EQ(r.routing().held_pointers.size(), 1u);
  // Silence of exactly 15000 ms still keeps the pointer; at 16000 it is cancelled. The cancel
  // clears the held entry, which is why a later supervise adds nothing.
  h.wall_ms += 15000;
  r.supervise(h);
  EXPECT_EQ(h.events.size(), 1u);
  h.wall_ms += 1000;
  r.supervise(h);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].first["phase"], "cancel");
  EXPECT_EQ(h.events[1].second, "hand");
  EXPECT_TRUE(r.routing().held_pointers.empty());
  h.wall_ms += 1000;
  r.supervise(h);
  EXPECT_EQ(h.events.size(), 2u);
}

TEST_F(CloudFixture, APointerOfAnOpenLocalStreamOutlivesTheSilence) {
  bx_player::input_stream::In down{3, h.service_time(),
                                   Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 0.25}, {"y", 0.25}, {"source", "hand"}}};
  // Sensor B holds its pointer through an open local stream and is just as silent as A. An open
  // stream is enough to keep it, since closing the stream is what releases the pointer.
  r.stream_opened(h, "B", "s1", 1);
  r.stream_frame(h, "B", "s1", 1, down, 0);
  r.cloud_intake(h, "s1", cloud(in(1, "down")));
  ASSERT_EQ(r.routing().held_pointers.size(), 2u);
  h.wall_ms += 16000;
  r.supervise(h);
  // Only the silent cloud sender's pointer is let go.
  ASSERT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.events[2].first["phase"], "cancel");
  EXPECT_EQ(r.routing().held_pointers.count({"B", "s1"}), 1u);
  EXPECT_EQ(r.routing().held_pointers.count({"A", "s1"}), 0u);
}

struct RelayFixture : ::testing::Test {
  FakeHost h;
  ri::RemoteInput r;
  void SetUp() override {
    h.sensors = {sensor("A", "a1", {"s1"})};
    h.held_manifest = Json{{"stage", {{"_id", "s1"}}}};
    h.group = "wall-1";
    h.role = "follower";
  }
  // The record has a seq of its own, apart from the one inside the frame. The default device
  // differs from the host's "screen-a1", because a screen drops records it sent itself.
  Json relayed(const Json& frame, std::int64_t seq, std::string device = "screen-a0") {
    return *bx_player::input_stream::signed_frame_json("wall-1", device, "A", "s1", seq, h.service_time(),
                                                       frame.dump(), "g.1", intake_group_secret);
  }
  Json move(std::int64_t seq, std::int64_t age) {
    return Json{{"t", "in"}, {"seq", seq}, {"at", h.service_time() - age},
                {"ev", {{"kind", "pointer"}, {"phase", "move"}, {"x", 0.1}, {"y", 0.1}, {"source", "hand"}}}};
  }
};

TEST_F(RelayFixture, LateTransientFramesAreCountedButNotApplied) {
  // A move 150 ms old is applied and one 151 ms old is not. The late one still advances the
  // sensor's seq to 8 and sets the latency.
  r.route_frame(h, relayed(move(7, 150), 1));
  EXPECT_EQ(h.events.size(), 1u);
  EXPECT_EQ(r.input_seqs().at({"A", "s1"}), 7);
  r.route_frame(h, relayed(move(8, 151), 2));
  EXPECT_EQ(h.events.size(), 1u);
  EXPECT_EQ(r.input_seqs().at({"A", "s1"}), 8);
  EXPECT_EQ(r.input_path(), "lan");
  EXPECT_EQ(r.input_latency_ms(), 151);
  // A "down" is applied however old; the replayed seq is dropped.
  Json down{{"t", "in"}, {"seq", 9}, {"at", h.service_time() - 5000},
            {"ev", {{"kind", "pointer"}, {"phase", "down"}, {"x", 0.1}, {"y", 0.1}, {"source", "hand"}}}};
  r.route_frame(h, relayed(down, 3));
  r.route_frame(h, relayed(down, 3));
  EXPECT_EQ(h.events.size(), 2u);
}

TEST_F(RelayFixture, APingSetsThePathButNotTheSequences) {
  // A ping carries a time but no seq, so it can prove the path and measure 20 ms of latency
  // without touching the order of input frames.
  r.route_frame(h, relayed(Json{{"t", "ping"}, {"at", h.service_time() - 20}}, 1));
  EXPECT_EQ(r.input_path(), "lan");
  EXPECT_EQ(r.input_latency_ms(), 20);
  EXPECT_EQ(r.input_at(), h.wall_ms);
  EXPECT_TRUE(r.input_seqs().empty());
  EXPECT_TRUE(h.events.empty());
}

TEST_F(RelayFixture, OwnRecordsAndRecordsWithoutAGroupAreDropped) {
  r.route_frame(h, relayed(move(1, 0), 1, "screen-a1"));  // this screen's own relay
  // The second record comes from another screen and would pass the device check; it is dropped
  // because the host has no group.
  h.group.reset();
  r.route_frame(h, relayed(move(2, 0), 2));
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(r.input_seqs().empty());
}

// Streams are told apart by number, and the newest one opened for a sensor and target owns that
// pair. Frames and closes with an older number must be ignored, or a late close would cancel a
// pointer the new stream now holds.
TEST(RemoteInputStreams, ClosingAStreamWithAHeldPointerCancelsItOnce) {
  FakeHost h;
  ri::RemoteInput r;
  h.held_manifest = Json{{"stage", {{"_id", "s1"}}}};
  bx_player::input_stream::In down{4, h.service_time(), Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 0.25}, {"y", 0.75}}};
  r.stream_opened(h, "A", "s1", 1);
  EXPECT_EQ(h.sessions, std::vector<std::string>{"s1"});
  r.stream_frame(h, "A", "s1", 1, down, 3);
  EXPECT_EQ(r.input_seqs().at({"A", "s1"}), 4);
  // The latency is the value passed in with the frame, not one worked out from its time.
  EXPECT_EQ(r.input_streams().at({"A", "s1"}).latency_ms, 3);
  // A newer stream takes the pair over: the old one's frames and close change nothing.
  r.stream_opened(h, "A", "s1", 2);
  r.stream_frame(h, "A", "s1", 1, down, 3);
  r.stream_closed(h, "A", "s1", 1);
  EXPECT_EQ(h.events.size(), 1u);
  r.stream_closed(h, "A", "s1", 2);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].first["phase"], "cancel");
  // The manifest gives no stage size, so 1920 by 1080 is used: 0.25 becomes 480 and 0.75 becomes
  // 810.
  EXPECT_EQ(h.events[1].first["x"], 480.0);
  EXPECT_EQ(h.events[1].first["y"], 810.0);
  EXPECT_TRUE(r.routing().held_pointers.empty());
  // A stream closed with no pointer held emits no cancel.
  r.stream_opened(h, "A", "s1", 3);
  r.stream_closed(h, "A", "s1", 3);
  EXPECT_EQ(h.events.size(), 2u);
}

// The cancel takes the sender's last seq plus one, 41 to 42, so that receivers do not drop it as a
// repeat; with no seq seen it takes 0. The sensor is named "s1" because the host gives a group key
// to no other.
TEST(RemoteInputLeaderChange, EveryHeldPointerIsCancelledOnceWithItsSendersNextSeq) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> last_seq;  // from the sender's stream
    std::int64_t want_seq;
  };
  for (const auto& c : std::vector<Case>{{"a seq was seen", 41, 42}, {"no seq seen", std::nullopt, 0}}) {
    FakeHost h;
    ri::RemoteInput r;
    h.held_manifest = Json{{"stage", {{"_id", "st1"}}}};
    h.make_leader();  // the leader relays what it applies: the sent record shows the seq
    if (c.last_seq) {
      bx_player::input_stream::In down{*c.last_seq, h.service_time(),
                                       Json{{"kind", "pointer"}, {"phase", "down"}, {"x", 0.25}, {"y", 0.75}, {"source", "hand"}}};
      r.stream_opened(h, "s1", "st1", 1);
      r.stream_frame(h, "s1", "st1", 1, down, 0);
    } else {
      // Placed straight into the routing state, the pointer has a position but no seq behind it.
      // The cancel still comes out with the source "hand".
      r.routing().held_pointers[{"s1", "st1"}] = {0.25, 0.75};
    }
    // The "down" in the first case has already added an event and a sent record, so the checks
    // compare with these counts instead of fixed numbers.
    const auto events = h.events.size();
    const auto sent = h.sent.size();
    r.cancel_held_pointers(h);
    ASSERT_EQ(h.events.size(), events + 1) << c.name;
    EXPECT_EQ(h.events.back().first["phase"], "cancel") << c.name;
    EXPECT_EQ(h.events.back().first["x"], 480.0) << c.name;
    EXPECT_EQ(h.events.back().first["y"], 810.0) << c.name;
    EXPECT_EQ(h.events.back().second, "hand") << c.name;
    ASSERT_EQ(h.sent.size(), sent + 1) << c.name;
    // The relay record holds the frame as text, so it needs a parse of its own before the inner
    // seq can be read.
    auto frame = Json::parse(h.sent.back()["frame"].get<std::string>());
    EXPECT_EQ(frame["seq"], c.want_seq) << c.name;
    EXPECT_EQ(frame["ev"]["phase"], "cancel") << c.name;
    EXPECT_TRUE(r.routing().held_pointers.empty()) << c.name;
    // The pointer is gone: a second change cancels nothing.
    r.cancel_held_pointers(h);
    EXPECT_EQ(h.events.size(), events + 1) << c.name;
  }
}

}  // namespace
