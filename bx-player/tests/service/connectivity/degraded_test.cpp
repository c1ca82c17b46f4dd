// Degraded-mode bookkeeping.
#include <gtest/gtest.h>

#include "bx_player/base/core.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::degraded {
namespace {

namespace ev = core_wasm::degraded::event;

struct DegradedTest : ::testing::Test {
  struct Input {
    std::optional<DegradedState> state;
    DegradedEvent event;
  };
  std::vector<Input> inputs;  // what went to the core, in order
  bool fail = false;
  double next_seed = 0.1;
  Degraded degraded{[this] { return next_seed += 0.2; },
                    [this](std::optional<DegradedState> state, DegradedEvent event) -> core_wasm::Result<StepAnswer> {
                      inputs.push_back({state, event});
                      if (fail) return core_wasm::Error{"degraded.step: invalid input: broken"};
                      return core::degraded_step_record(std::move(state), std::move(event));
                    }};
};

TEST_F(DegradedTest, BeforeTheFirstStep) {
  EXPECT_FALSE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "expired");
  EXPECT_FALSE(degraded.marker());
  EXPECT_FALSE(degraded.answer());
  EXPECT_FALSE(degraded.lan_leader());
  degraded.on_tick(1000);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_FALSE(inputs[0].state);  // the first step starts from no state
  EXPECT_EQ(std::get<ev::Tick>(inputs[0].event).now, 1000);
}

TEST_F(DegradedTest, AnHttpAnswerMakesHttpOk) {
  degraded.on_tick(1000);
  degraded.on_http(2000, true);
  EXPECT_TRUE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "polling");
  EXPECT_EQ((*degraded.answer())["state"]["http"], true);
  // The state of the kept answer goes into the next step.
  ASSERT_TRUE(inputs[1].state);
  EXPECT_EQ(inputs[1].state->now, 1000);
  degraded.on_realtime(3000, true);
  EXPECT_EQ(degraded.mode(), "live");
  auto& rt = std::get<ev::Realtime>(inputs[2].event);
  EXPECT_EQ(rt.now, 3000);
  EXPECT_TRUE(rt.up);
}

TEST_F(DegradedTest, ACoreErrorKeepsTheLastAnswer) {
  log::RecordGuard guard;
  degraded.on_http(1000, true);
  fail = true;
  degraded.on_http(2000, false);
  EXPECT_TRUE(degraded.http_ok());
  EXPECT_EQ(degraded.mode(), "polling");
  int lines = 0;
  for (const auto& r : guard.recorder().records())
    if (r.level == log::Level::error && r.message == "degraded.step: degraded.step: invalid input: broken") ++lines;
  EXPECT_EQ(lines, 1);
}

TEST_F(DegradedTest, AnEventThatDoesNotReadIsRefused) {
  log::RecordGuard guard;
  degraded.step(Json{{"type", "http"}, {"now", 5}, {"ok", true}});
  EXPECT_TRUE(degraded.http_ok());
  degraded.step(Json{{"type", "nonsense"}});
  EXPECT_TRUE(degraded.http_ok());
  EXPECT_EQ(inputs.size(), 1u);
  EXPECT_TRUE(guard.recorder().contains(log::Level::error, "degraded.step: degraded.step: invalid input: "));
}

TEST_F(DegradedTest, EventsAreBuiltFromPlainValues) {
  degraded.on_manifest(5, std::nullopt, true);
  degraded.on_manifest(6, 90000, false);
  degraded.on_lan(7, true);
  degraded.on_http(8, false);
  degraded.on_http(9, false);
  auto& m0 = std::get<ev::Manifest>(inputs[0].event);
  EXPECT_FALSE(m0.expires_at);  // written as "expires_at": null
  EXPECT_EQ(m0.has_program, true);
  EXPECT_EQ(std::get<ev::Manifest>(inputs[1].event).expires_at, 90000);
  EXPECT_TRUE(std::get<ev::Lan>(inputs[2].event).leader);
  EXPECT_EQ(degraded.lan_leader(), true);
  // Two "http" events in a row carry different seeds.
  EXPECT_NE(std::get<ev::Http>(inputs[3].event).seed, std::get<ev::Http>(inputs[4].event).seed);
  EXPECT_FALSE(std::get<ev::Http>(inputs[3].event).ok);
  EXPECT_EQ(degraded.mode(), "lan");
}

TEST_F(DegradedTest, MarkerAfterAMinuteOffline) {
  degraded.on_tick(0);
  EXPECT_FALSE(degraded.marker());
  degraded.on_tick(60000);
  EXPECT_TRUE(degraded.marker());
}

}  // namespace
}  // namespace bx_player::degraded
