// The link's service path: batches through the frame poster while the screen
// cannot be reached, the status texts, the pauses of a refused batch and the
// direct realtime publisher.
#include <gtest/gtest.h>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "bx_player/sensors/input_link/relay_loop.hpp"
#include "bx_player/base/clock.hpp"
#include "support/eventually.hpp"

namespace {

namespace il = bx_player::input_link;
using bx_player::testing::eventually;
using core_wasm::Json;
using namespace std::chrono_literals;

bx_player::api::ApiError relay_error(std::uint16_t status, Json detail = nullptr, std::string code = "") {
  return {status, code.empty() ? "http_" + std::to_string(status) : code, "failed", std::move(detail)};
}

TEST(RelayTexts, RefusalTextsAndDelays) {
  struct Case {
    bx_player::api::ApiError error;
    std::string text;
    std::int64_t delay;
  };
  std::vector<Case> cases{
      {relay_error(404, nullptr, "not_found"), "refused (404 not_found)", 60},
      {relay_error(413), "refused (413 http_413)", 60},
      {relay_error(429, Json{{"retry_after_s", 0}}), "the server's frame rate was reached", 0},
      {relay_error(429, Json{{"retry_after_s", 120}}), "the server's frame rate was reached", 120},
      {relay_error(429, Json{{"details", {{"retry_after_s", 7}}}}), "the server's frame rate was reached", 7},
      {relay_error(429, Json{{"retry_after_s", 1.5}}), "the server's frame rate was reached", 5},
      {relay_error(429), "the server's frame rate was reached", 5},
      {relay_error(502), "502 http_502", 5},
      {relay_error(0, nullptr, "network"), "the server is not reachable", 2},
  };
  for (const auto& c : cases) {
    auto [text, delay] = il::refusal_text(c.error);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(delay, c.delay) << c.text;
  }
}

TEST(RelayTexts, ReportFromBothSides) {
  il::InputLinkState lan;
  il::CloudPathState cloud{std::nullopt, "the server is not reachable", true, false, false};
  auto r = il::read_shared(lan, cloud);
  EXPECT_EQ(r.transport, "none");
  EXPECT_EQ(r.detail, "no LAN path; cloud: the server is not reachable");
  lan.detail = "no receiving screen found on the LAN";
  cloud = {12, std::nullopt, true, true, true};
  r = il::read_shared(lan, cloud);
  EXPECT_EQ(r.transport, "cloud");
  EXPECT_EQ(r.lag_ms, 12);
  EXPECT_EQ(r.detail, "through the server's realtime channel (no receiving screen found on the LAN)");
  cloud.direct = false;
  EXPECT_EQ(il::read_shared(lan, cloud).detail, "through the server, high latency (no receiving screen found on the LAN)");
  // Without a service path, or with the stream up, the LAN side reads alone.
  EXPECT_EQ(il::read_shared(lan, std::nullopt).detail, lan.detail);
  lan.transport = "lan";
  lan.detail.reset();
  EXPECT_EQ(il::read_shared(lan, cloud).transport, "lan");
}

TEST(RelayTexts, ThrottleMapDropsOldEntries) {
  bx_player::input_stream::ThrottleMap map;
  auto move = [](std::int64_t pointer) {
    Json ev{{"kind", "pointer"}, {"phase", "move"}, {"x", 0.1}, {"y", 0.1}, {"source", "hand"}, {"pointer_id", pointer}};
    return std::get<bx_player::input_stream::StreamFrame>(
        bx_player::input_stream::parse_frame(Json{{"t", "in"}, {"seq", 1}, {"at", 1}, {"ev", ev}}.dump()));
  };
  EXPECT_TRUE(il::throttle_pruned(map, move(1), 1000));
  EXPECT_FALSE(il::throttle_pruned(map, move(1), 1010));  // 10 ms later: held back
  EXPECT_TRUE(il::throttle_pruned(map, move(1), 1016));
  EXPECT_TRUE(il::throttle_pruned(map, move(2), 1500));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(il::throttle_pruned(map, move(3), 2600));  // the others are over a second old
  EXPECT_EQ(map.size(), 1u);
}

// A poster that answers from a script and records the bodies.
struct ScriptedPoster {
  std::mutex lock;
  std::vector<Json> bodies;
  std::function<bx_player::api::ApiResult<Json>(const Json&)> answer = [](const Json&) { return Json::object(); };
  std::shared_ptr<il::FramePoster> poster() {
    return std::make_shared<il::FramePoster>([this](Json body, std::function<void(bx_player::api::ApiResult<Json>)> done) {
      bx_player::api::ApiResult<Json> a = Json::object();
      {
        std::lock_guard g(lock);
        bodies.push_back(body);
        a = answer(body);
      }
      done(std::move(a));
    });
  }
  std::size_t count() {
    std::lock_guard g(lock);
    return bodies.size();
  }
};

// The frames of the batches in order, without the pings the loop sends when it
// starts carrying frames and after quiet spells.
std::vector<std::string> relay_frames_sent(const std::vector<Json>& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies)
    for (const auto& f : b["frames"])
      if (Json::parse(f.get<std::string>())["t"] != "ping") out.push_back(f.get<std::string>());
  return out;
}

struct RelayFixture : ::testing::Test {
  void SetUp() override {
    saved = il::link_pauses();
    il::link_pauses().idle = 50ms;
  }
  void TearDown() override { il::link_pauses() = saved; }
  il::LinkPauses saved;
  il::LinkConfig config() {
    il::LinkConfig c;
    c.sensor_id = "cam-1";
    c.target = "stage-1";
    c.send_budget = il::make_send_budget(static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
    return c;
  }
  static std::string facts(int seq) { return Json{{"t", "facts"}, {"seq", seq}, {"at", 1}, {"presence", nullptr}}.dump(); }
};

TEST_F(RelayFixture, FramesGoInBatchesWhileNoScreenIsReachable) {
  ScriptedPoster p;
  auto c = config();
  c.frame_poster = p.poster();
  auto link = il::open_link(c);
  ASSERT_TRUE(eventually([&] { return link.via_cloud(); }));
  for (int i = 1; i <= 3; ++i) link.send(il::item::Frame{facts(i)});
  ASSERT_TRUE(eventually([&] { return link.status().transport == "cloud"; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(p.lock);
    return relay_frames_sent(p.bodies).size() >= 3;
  }));
  std::lock_guard g(p.lock);
  EXPECT_EQ(p.bodies[0]["sensor_id"], "cam-1");
  EXPECT_EQ(p.bodies[0]["target"], "stage-1");
  EXPECT_EQ(relay_frames_sent(p.bodies), (std::vector<std::string>{facts(1), facts(2), facts(3)}));
  EXPECT_EQ(link.status().detail, "through the server, high latency (no receiving screen found on the LAN)");
}

TEST_F(RelayFixture, AnUnreachableServerShowsInTheStatusAndWaits) {
  ScriptedPoster p;
  p.answer = [](const Json&) { return bx_player::api::ApiResult<Json>(relay_error(0, nullptr, "network")); };
  auto c = config();
  c.frame_poster = p.poster();
  auto link = il::open_link(c);
  ASSERT_TRUE(eventually([&] { return link.via_cloud(); }));
  link.send(il::item::Frame{facts(1)});
  ASSERT_TRUE(eventually([&] {
    return link.status().detail == "no receiving screen found on the LAN; cloud: the server is not reachable";
  }));
  EXPECT_EQ(link.status().transport, "none");
  // The frame is back in the queue and tried again about 2 s later, not before.
  auto first = p.count();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(p.count(), first);
  ASSERT_TRUE(eventually([&] { return p.count() > first; }, 30s));
}

TEST_F(RelayFixture, ARateRefusalPausesTheSharedBudget) {
  struct Case {
    Json detail;
    std::int64_t pause_ms;
  };
  for (const auto& k : std::vector<Case>{{Json{{"retry_after_s", 0}}, 1000}, {Json{{"retry_after_s", 120}}, 60000},
                                         {Json::object(), 5000}}) {
    ScriptedPoster p;
    p.answer = [&](const Json&) { return bx_player::api::ApiResult<Json>(relay_error(429, k.detail)); };
    auto c = config();
    c.frame_poster = p.poster();
    auto budget = c.send_budget;
    // The first batch (the loop's opening ping, or the frame) is refused: the pause counts from its answer.
    auto before = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
    auto link = il::open_link(c);
    ASSERT_TRUE(eventually([&] { return link.via_cloud(); }));
    link.send(il::item::Frame{facts(1)});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(budget->lock);
      return budget->hold_until > 0;
    }));
    auto after = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
    ASSERT_TRUE(eventually([&] {
      return link.status().detail == "no receiving screen found on the LAN; cloud: the server's frame rate was reached";
    }));
    std::lock_guard g(budget->lock);
    EXPECT_GE(budget->hold_until, before + k.pause_ms);
    EXPECT_LE(budget->hold_until, after + k.pause_ms);
  }
}

TEST_F(RelayFixture, TheRealtimeChannelTakesFramesStraight) {
  ScriptedPoster p;
  std::mutex lock;
  std::vector<std::string> published;
  auto c = config();
  c.frame_poster = p.poster();
  c.direct_publisher = std::make_shared<il::DirectPublisher>([&](const std::string& f) {
    std::lock_guard g(lock);
    published.push_back(f);
    return true;
  });
  auto link = il::open_link(c);
  ASSERT_TRUE(eventually([&] { return link.via_cloud(); }));
  link.send(il::item::Frame{facts(1)});
  ASSERT_TRUE(eventually([&] {
    return link.status().detail == "through the server's realtime channel (no receiving screen found on the LAN)";
  }));
  EXPECT_EQ(link.status().transport, "cloud");
  {
    std::lock_guard g(lock);
    EXPECT_EQ(published, std::vector<std::string>{facts(1)});
  }
  // A facts frame published directly also reaches the service in a batch.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(p.lock);
    return !relay_frames_sent(p.bodies).empty();
  }));
  std::lock_guard g(p.lock);
  EXPECT_EQ(relay_frames_sent(p.bodies), std::vector<std::string>{facts(1)});
}

TEST_F(RelayFixture, WithoutAPosterFramesAreDroppedAndThereIsNoCloudState) {
  auto link = il::open_link(config());
  ASSERT_TRUE(eventually([&] { return link.via_cloud(); }));
  EXPECT_TRUE(link.send(il::item::Frame{facts(1)}));
  EXPECT_FALSE(link.cloud_state());
  EXPECT_EQ(link.status().detail, "no receiving screen found on the LAN");
}

}  // namespace
