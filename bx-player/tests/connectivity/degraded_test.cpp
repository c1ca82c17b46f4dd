// Degraded-mode bookkeeping.
#include <gtest/gtest.h>

#include "bx_player/core.hpp"
#include "bx_player/degraded.hpp"
#include "bx_player/log.hpp"

namespace bx_player::degraded {
namespace {

// Runs the bookkeeping on the real core step, wrapped so that a test sees every input. Each on_
// call builds one JSON event and hands it over with the state of the last good answer; mode,
// marker and the other queries then read the answer kept from that step. Setting fail makes the
// step return an error, which shows what survives it.
struct DegradedTest : ::testing::Test {
  std::vector<Json> inputs;  // what went to the core, in order
  bool fail = false;
  double next_seed = 0.1;
  // Declared after the members its two lambdas use. The seed grows before it is returned, so the
  // first is about 0.3, the next about 0.5.
  Degraded degraded{[this] { return next_seed += 0.2; },
                    [this](const Json& state, Json event) -> core_wasm::Result<Json> {
                      // Recorded ahead of the failure check, so a failing step leaves its input
                      // here too, and before event is moved into the core.
                      inputs.push_back(Json{{"state", state}, {"event", event}});
                      if (fail) return core_wasm::Error{"degraded.step: invalid input: broken"};
                      return core::degraded_step(state, std::move(event));
                    }};
};

TEST_F(DegradedTest, BeforeTheFirstStep) {
  EXPECT_FALSE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "expired");
  EXPECT_FALSE(degraded.marker());
  EXPECT_FALSE(degraded.answer());
  degraded.on_tick(1000);
  ASSERT_EQ(inputs.size(), 1u);
  // With no answer kept yet, the first step gets a null state.
  EXPECT_EQ(inputs[0], (Json{{"state", nullptr}, {"event", {{"type", "tick"}, {"now", 1000}}}}));
}

TEST_F(DegradedTest, AnHttpAnswerMakesHttpOk) {
  degraded.on_tick(1000);
  degraded.on_http(2000, true);
  EXPECT_TRUE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "polling");
  // The state of the kept answer goes into the next step.
  EXPECT_EQ(inputs[1]["state"]["now"], 1000);
  degraded.on_realtime(3000, true);
  EXPECT_EQ(degraded.mode(), "live");
  EXPECT_EQ(inputs[2]["event"], (Json{{"type", "realtime"}, {"now", 3000}, {"up", true}}));
}

TEST_F(DegradedTest, ACoreErrorKeepsTheLastAnswer) {
  log::RecordGuard guard;
  degraded.on_http(1000, true);
  fail = true;
  // This event says http is down, but its step fails, so the earlier answer from 1000 still
  // decides: http stays ok and the mode stays "polling".
  degraded.on_http(2000, false);
  EXPECT_TRUE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "polling");
  // The text has "degraded.step: " twice: the error already begins with it and the log line puts
  // it in front again.
  int lines = 0;
  for (const auto& r : guard.recorder().records())
    if (r.level == log::Level::error && r.message == "degraded.step: degraded.step: invalid input: broken") ++lines;
  EXPECT_EQ(lines, 1);
}

TEST_F(DegradedTest, EventsAreBuiltFromPlainValues) {
  // A missing expiry must reach the core as an explicit null, not as an absent member.
  degraded.on_manifest(5, std::nullopt, true);
  degraded.on_manifest(6, 90000, false);
  degraded.on_lan(7, true);
  degraded.on_http(8, false);
  degraded.on_http(9, false);
  EXPECT_EQ(inputs[0]["event"], (Json{{"type", "manifest"}, {"now", 5}, {"expires_at", nullptr}, {"has_program", true}}));
  EXPECT_EQ(inputs[1]["event"]["expires_at"], 90000);
  EXPECT_EQ(inputs[2]["event"], (Json{{"type", "lan"}, {"now", 7}, {"leader", true}}));
  EXPECT_EQ(degraded.lan_leader(), true);
  // Two "http" events in a row carry different seeds.
  EXPECT_NE(inputs[3]["event"]["seed"], inputs[4]["event"]["seed"]);
  EXPECT_EQ(inputs[3]["event"]["ok"], false);
  // Both http events reported a failure, so the LAN leader from the step at 7 decides the mode.
  EXPECT_EQ(degraded.mode(), "lan");
}

TEST_F(DegradedTest, MarkerAfterAMinuteOffline) {
  degraded.on_tick(0);
  EXPECT_FALSE(degraded.marker());
  // Time comes only from the values passed in, so a minute passes without waiting; 60000 ms after
  // the first tick already counts.
  degraded.on_tick(60000);
  EXPECT_TRUE(degraded.marker());
}

}  // namespace
}  // namespace bx_player::degraded
