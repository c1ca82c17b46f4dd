// The player's realtime channel as a venue runs it, checked from outside: one
// program in a network namespace of its own, the service (the fake cloud and
// its realtime channel) in another. The service's realtime server sends a
// frame that breaks the WebSocket protocol and then keeps the TCP connection
// open; the player ends that connection itself, connects again, and its stage
// channel is subscribed again on the new one.

#include <memory>
#include <string>

#include "support/fake_cloud.hpp"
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

TEST(RealtimeScenario, ABrokenFrameFromAServiceThatHoldsTheConnectionBringsTheChannelBack) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  VenueLan lan(1);
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  // The service's realtime channel, beside the cloud in the service's namespace.
  std::unique_ptr<FakeRealtime> realtime;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lan.lab().service(), [&] {
    FakeRealtime::Options o;
    o.address = lan.lab().service_address();
    realtime = std::make_unique<FakeRealtime>(o);
  }));
  ASSERT_TRUE(realtime);
  lan.cloud().set_session_extra({{"rt_ws_url", realtime->url()}});

  bd_test::PlayerService service(lan.cloud());
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 120, 200})));
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}});
  ProgramRun run(lan.options(1, "realtime-broken-frame"));
  run.pair(lan.cloud().base_url(), "realtime-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] {
    return run.story(&lan.cloud(), &service) + "\nrealtime connects: " + std::to_string(realtime->connects()) +
           ", open: " + std::to_string(realtime->connections()) +
           ", broken ones closed by the player: " + std::to_string(realtime->broken_closed());
  };

  // The stage's channel joins on the first connection.
  ASSERT_TRUE(run.wait_for([&] { return realtime->connections() == 1 && stage_subscribes(*realtime) == 1; }, 180s))
      << "the player did not join its stage channel" << story();

  // A text frame that is not UTF-8, and the connection held open from then on.
  realtime->break_connections(std::string("\x81\x02\xc3\x28", 4));
  ASSERT_TRUE(run.wait_for([&] { return realtime->broken_closed() == 1; }, 60s))
      << "the player kept the broken connection" << story();
  ASSERT_TRUE(run.wait_for([&] { return realtime->connects() == 2 && stage_subscribes(*realtime) == 2; }, 60s))
      << "the player did not come back to its stage channel" << story();
  EXPECT_EQ(realtime->connections(), 1u) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
