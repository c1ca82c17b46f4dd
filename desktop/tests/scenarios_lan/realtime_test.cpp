// The player's realtime channel as a venue runs it, checked from outside: one
// program in a network namespace of its own, the service (the fake cloud and
// its realtime channel) in another. The service's realtime server sends a
// frame that breaks the WebSocket protocol and then keeps the TCP connection
// open; the player ends that connection itself, connects again, and its stage
// channel is subscribed again on the new one. And while the player's
// acknowledgements of four commands wait on a service that does not answer,
// the service's next message on the stage channel is acted on at once, and
// each message of a command waiting brings its heartbeat at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/fake_realtime.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::FakeRealtime;
using bx_player::testing::Json;

// The subscriptions to the screen's stage channel the realtime server has seen.
std::size_t stage_subscribes(const FakeRealtime& realtime) {
  std::size_t n = 0;
  for (const auto& f : realtime.frames())
    n += f.value("action", "") == "subscribe" && f.value("channel", "").starts_with("bx-stage-");
  return n;
}

// The name of the screen's stage channel, once it subscribed; empty before.
std::string stage_channel(const FakeRealtime& realtime) {
  for (const auto& f : realtime.frames())
    if (f.value("action", "") == "subscribe" && f.value("channel", "").starts_with("bx-stage-"))
      return f.value("channel", "");
  return "";
}

// One screen on the venue network, the service's realtime channel beside the
// cloud in the service's namespace (named as the screen's realtime address in
// the sessions the cloud hands out), and a stage that plays one picture.
class RealtimeScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
    venue.emplace(1);
    if (venue->problem()) GTEST_SKIP() << *venue->problem();
    ASSERT_TRUE(bx_test::NetnsLab::run_in(venue->lab().service(), [&] {
      FakeRealtime::Options o;
      o.address = venue->lab().service_address();
      realtime_owner = std::make_unique<FakeRealtime>(o);
    }));
    ASSERT_TRUE(realtime_owner);
    venue->cloud().set_session_extra({{"rt_ws_url", realtime_owner->url()}});
    service_owner.emplace(venue->cloud());
    service_owner->serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 120, 200})));
    service_owner->play("m1", Json::array({service_owner->asset("k-img", "a-img", "img.png", "image/png")}),
                        {Shot{"a-img"}});
  }
  VenueLan& lan() { return *venue; }
  FakeRealtime& realtime() { return *realtime_owner; }
  bd_test::PlayerService& service() { return *service_owner; }

 private:
  std::optional<VenueLan> venue;
  std::unique_ptr<FakeRealtime> realtime_owner;
  std::optional<bd_test::PlayerService> service_owner;
};

TEST_F(RealtimeScenario, ABrokenFrameFromAServiceThatHoldsTheConnectionBringsTheChannelBack) {
  ProgramRun run(lan().options(1, "realtime-broken-frame"));
  run.pair(lan().cloud().base_url(), "realtime-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] {
    return run.story(&lan().cloud(), &service()) + "\nrealtime connects: " + std::to_string(realtime().connects()) +
           ", open: " + std::to_string(realtime().connections()) +
           ", broken ones closed by the player: " + std::to_string(realtime().broken_closed());
  };

  // The stage's channel joins on the first connection.
  ASSERT_TRUE(run.wait_for([&] { return realtime().connections() == 1 && stage_subscribes(realtime()) == 1; }, 180s))
      << "the player did not join its stage channel" << story();

  // A text frame that is not UTF-8, and the connection held open from then on.
  realtime().break_connections(std::string("\x81\x02\xc3\x28", 4));
  ASSERT_TRUE(run.wait_for([&] { return realtime().broken_closed() == 1; }, 60s))
      << "the player kept the broken connection" << story();
  ASSERT_TRUE(run.wait_for([&] { return realtime().connects() == 2 && stage_subscribes(realtime()) == 2; }, 60s))
      << "the player did not come back to its stage channel" << story();
  EXPECT_EQ(realtime().connections(), 1u) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

// Once armed, the service takes the first four command acknowledgements and
// leaves them unanswered: their head announces a body that never comes, and
// the player waits for it (up to its 20 s limit), each holding a request worker.
class HeldAcks {
 public:
  explicit HeldAcks(bx_player::testing::FakeCloud& cloud) {
    auto* fake = &cloud;
    cloud.route("POST", "/api/player/commands/ack", [state = state_, fake](const bx_player::testing::Recorded& r) {
      {
        std::lock_guard lock(state->m);
        if (state->armed && state->held_at.size() < 4) {
          state->held_at.push_back(bd_test::unix_ms());
          bx_player::testing::Reply hanging = bx_player::testing::Reply::json(Json::object());
          hanging.claimed_length = 1 << 20;
          return hanging;
        }
      }
      return fake->default_reply(r);
    });
  }
  void arm() {
    std::lock_guard lock(state_->m);
    state_->armed = true;
  }
  std::size_t held() const {
    std::lock_guard lock(state_->m);
    return state_->held_at.size();
  }
  // When the first one came (Unix ms); 0 before.
  std::int64_t first_at() const {
    std::lock_guard lock(state_->m);
    return state_->held_at.empty() ? 0 : state_->held_at.front();
  }

 private:
  struct State {
    std::mutex m;
    bool armed = false;
    std::vector<std::int64_t> held_at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Four command acknowledgements that the service receives and leaves
// unanswered (the player's requests wait up to their 20 s limit), then the
// operator chooses the screen's channel: the renderer page has the choice
// within a second of the service's message.
TEST_F(RealtimeScenario, AMessageIsActedOnAtOnceWhileFourAcknowledgementsWait) {
  bx_player::testing::HeartbeatCommands commands(lan().cloud());
  HeldAcks acks(lan().cloud());
  auto held = [&acks] { return acks.held(); };

  ProgramRun run(lan().options(1, "realtime-acks-wait"));
  run.pair(lan().cloud().base_url(), "realtime-acks-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] {
    return run.story(&lan().cloud(), &service()) + "\nrealtime connects: " + std::to_string(realtime().connects()) +
           ", acknowledgements held: " + std::to_string(held());
  };
  ASSERT_TRUE(run.wait_for([&] { return !stage_channel(realtime()).empty(); }, 180s))
      << "the player did not join its stage channel" << story();
  ASSERT_TRUE(run.wait_for_report(service(), "frame", 120s)) << "the screen does not play" << story();
  const std::string channel = stage_channel(realtime());

  // The service tells of a command waiting: each such message brings a
  // heartbeat at once, its answer the command, its acknowledgement the next
  // one held.
  acks.arm();
  for (std::size_t n = 1; n <= 4; ++n) {
    if (held() >= n) continue;
    commands.queue({Json{{"id", "cmd-" + std::to_string(n)}, {"kind", "identify"}}});
    realtime().deliver(channel, Json{{"reason", "command"}});
    ASSERT_TRUE(run.wait_for([&] { return held() >= n; }, 60s)) << "acknowledgement " << n << " never came" << story();
  }
  const std::int64_t first_held = acks.first_at();

  const std::int64_t sent_at = bd_test::unix_ms();
  realtime().deliver(channel, Json{{"reason", "vars"}, {"vars", {{"channel", "news"}}}});
  auto chosen = run.wait_for_report(service(), "vars", 60s, [](const bd_test::PageReport& r) {
    return r.count("channel") && r.at("channel") == "news";
  });
  ASSERT_TRUE(chosen) << "the renderer page never had the channel" << story();
  const std::int64_t acted_at = bd_test::number_of(*chosen, "at");
  // All four were still waiting when it was done.
  EXPECT_LT(acted_at, first_held + 19000) << story();
  EXPECT_LT(acted_at - sent_at, 1000) << "the message was acted on " << acted_at - sent_at << " ms after it was sent"
                                      << story();
  EXPECT_EQ(held(), 4u) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

// Seven messages of a command waiting, a second apart: the first four
// commands' acknowledgements hang at the service and hold every request
// worker, and still each message brings its heartbeat, whose answer carries
// the command, within 2 s.
TEST_F(RealtimeScenario, EachCommandMessageBringsItsHeartbeatWhileFourAcknowledgementsWait) {
  bx_player::testing::HeartbeatCommands commands(lan().cloud());
  HeldAcks acks(lan().cloud());

  ProgramRun run(lan().options(1, "realtime-command-heartbeats"));
  run.pair(lan().cloud().base_url(), "realtime-heartbeat-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] {
    std::string times;
    for (auto at : commands.delivered_at()) times += " " + std::to_string(at);
    return run.story(&lan().cloud(), &service()) + "\nacknowledgements held: " + std::to_string(acks.held()) +
           ", commands delivered at:" + times;
  };
  ASSERT_TRUE(run.wait_for([&] { return !stage_channel(realtime()).empty(); }, 180s))
      << "the player did not join its stage channel" << story();
  ASSERT_TRUE(run.wait_for_report(service(), "frame", 120s)) << "the screen does not play" << story();
  const std::string channel = stage_channel(realtime());

  acks.arm();
  constexpr std::size_t messages = 7;
  for (std::size_t n = 1; n <= messages; ++n) {
    commands.queue({Json{{"id", "beat-" + std::to_string(n)}, {"kind", "identify"}}});
    const std::int64_t sent_at = bd_test::unix_ms();
    realtime().deliver(channel, Json{{"reason", "command"}});
    // Waits past the acknowledgements' limit, so that a late heartbeat shows how late.
    ASSERT_TRUE(run.wait_for([&] { return commands.delivered() >= n; }, 30s))
        << "message " << n << " brought no heartbeat" << story();
    const std::int64_t late = commands.delivered_at().at(n - 1) - sent_at;
    EXPECT_LT(late, 2000) << "message " << n << " brought its heartbeat " << late << " ms after it was sent"
                          << story();
    // The first four acknowledgements are held before the next message goes.
    if (n <= 4)
      ASSERT_TRUE(run.wait_for([&] { return acks.held() >= n; }, 10s))
          << "acknowledgement " << n << " never came" << story();
    // The service's pace: a second from one message to the next.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(sent_at + 1000)));
  }
  // All seven came while the four were still held.
  EXPECT_EQ(acks.held(), 4u) << story();
  EXPECT_LT(commands.delivered_at().back(), acks.first_at() + 19000) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
