// The player's realtime channel as a venue runs it, checked from outside: one
// program in a network namespace of its own, the service (the fake cloud and
// its realtime channel) in another. The service's realtime server sends a
// frame that breaks the WebSocket protocol and then keeps the TCP connection
// open; the player ends that connection itself, connects again, and its stage
// channel is subscribed again on the new one. And while the player's
// acknowledgements of four commands wait on a service that does not answer,
// the service's next message on the stage channel is acted on at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Four command acknowledgements that the service receives and leaves
// unanswered (the player's requests wait up to their 20 s limit), then the
// operator chooses the screen's channel: the renderer page has the choice
// within a second of the service's message.
TEST_F(RealtimeScenario, AMessageIsActedOnAtOnceWhileFourAcknowledgementsWait) {
  bx_player::testing::HeartbeatCommands commands(lan().cloud());
  // Once armed, the first four acknowledgements: their head announces a body
  // that never comes, and the player waits for it.
  struct Acks {
    std::mutex m;
    bool armed = false;
    std::vector<std::int64_t> held_at;
  };
  auto acks = std::make_shared<Acks>();
  auto* cloud = &lan().cloud();
  cloud->route("POST", "/api/player/commands/ack", [acks, cloud](const bx_player::testing::Recorded& r) {
    {
      std::lock_guard lock(acks->m);
      if (acks->armed && acks->held_at.size() < 4) {
        acks->held_at.push_back(bd_test::unix_ms());
        bx_player::testing::Reply hanging = bx_player::testing::Reply::json(Json::object());
        hanging.claimed_length = 1 << 20;
        return hanging;
      }
    }
    return cloud->default_reply(r);
  });
  auto held = [acks] {
    std::lock_guard lock(acks->m);
    return acks->held_at.size();
  };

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
  {
    std::lock_guard lock(acks->m);
    acks->armed = true;
  }
  for (std::size_t n = 1; n <= 4; ++n) {
    if (held() >= n) continue;
    commands.queue({Json{{"id", "cmd-" + std::to_string(n)}, {"kind", "identify"}}});
    realtime().deliver(channel, Json{{"reason", "command"}});
    ASSERT_TRUE(run.wait_for([&] { return held() >= n; }, 60s)) << "acknowledgement " << n << " never came" << story();
  }
  std::int64_t first_held;
  {
    std::lock_guard lock(acks->m);
    first_held = acks->held_at.front();
  }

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

}  // namespace
