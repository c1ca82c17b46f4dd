// The core bridge and the server clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bx_player/base/core.hpp"
#include "core_wasm/base/arith.hpp"
#include "bx_player/loop/time_source.hpp"

namespace bx_player::core {
namespace {

TEST(Backoff, FallbackWhenTheCoreGivesNoWholeDelay) {
  const core_wasm::Result<Json> failed = core_wasm::Error{"backoff.next: broken"};
  struct Case {
    std::int64_t attempt;
    std::int64_t delay;
  };
  for (auto c : std::vector<Case>{{0, 5000}, {1, 10000}, {5, 160000}, {6, 300000}, {40, 300000}, {-3, 5000}})
    EXPECT_EQ(backoff_delay(c.attempt, failed), c.delay) << c.attempt;
  // Answers that are not taken: a fraction, no member, another kind, above the signed range.
  for (const Json& answer : {Json{{"delay_ms", 12.5}}, Json{{"attempt", 1}}, Json::array({1}),
                             Json{{"delay_ms", "7"}}, Json{{"delay_ms", std::numeric_limits<std::uint64_t>::max()}}})
    EXPECT_EQ(backoff_delay(2, answer), 20000) << answer.dump();
  EXPECT_EQ(backoff_delay(2, Json{{"delay_ms", 777}}), 777);
}

TEST(Backoff, AsksTheCore) {
  // The core spreads the doubled base by 0.8 to 1.2, within its base and cap.
  for (std::int64_t attempt : {0, 1, 3, 10}) {
    auto delay = backoff_next(attempt, 0.25);
    auto raw = std::min<std::int64_t>(5000LL << std::min<std::int64_t>(attempt, 10), 300000);
    EXPECT_GE(delay, std::max<std::int64_t>(5000, raw * 8 / 10)) << attempt;
    EXPECT_LE(delay, std::min<std::int64_t>(300000, raw * 12 / 10 + 1)) << attempt;
  }
  // A seed that is not finite goes as null, which the core refuses: the fallback.
  EXPECT_EQ(backoff_next(1, std::numeric_limits<double>::infinity()), 10000);
  EXPECT_EQ(backoff_next(1, std::nan("")), 10000);
  EXPECT_NE(backoff_next(1, 0.0), 10000);
}

TEST(Bridge, BuildsTheInputsOfTheCore) {
  auto step = degraded_step(nullptr, Json{{"type", "tick"}, {"now", 10}});
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ((*step)["mode"], "expired");
  EXPECT_FALSE(degraded_step(nullptr, Json{{"type", "nope"}}));
  auto estimate = clock_estimate(Json::array({Json{{"t0", 100}, {"server_now", 1100}, {"t1", 120}}}));
  ASSERT_TRUE(estimate) << estimate.error();
  EXPECT_EQ((*estimate)["offset_ms"], 990);
}

TEST(Bridge, PresenceStep) {
  auto seen = presence_step(std::nullopt, 1000, 0.5, Json::object(), 20.0);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["state"]["seen_at"], 1000);
  // A face or a time that is not finite goes as null: nobody seen.
  auto none = presence_step((*seen)["state"], 1250, std::numeric_limits<double>::infinity(), Json::object(),
                            std::nan(""));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), presence_step((*seen)["state"], 1250, std::nullopt, Json::object(), std::nullopt)->dump());
}

TEST(Bridge, CollectionsInput) {
  Json m{{"stage", Json::object()}};
  auto plain = collections_input(m, Json{{"day", 1}}, 5, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain, (Json{{"manifest", m},
                         {"clock", {{"day", 1}}},
                         {"now", 5},
                         {"online", true},
                         {"vars", nullptr},
                         {"presence", nullptr},
                         {"facts", nullptr}}));
  EXPECT_FALSE(collections_input(m, nullptr, 5, false, {}, {}, {}, Json::array({1})).contains("collections"));
  auto with = collections_input(m, nullptr, 5, false, Json{{"v", 1}}, {}, {}, Json{{"c", 1}});
  EXPECT_EQ(with["collections"], (Json{{"c", 1}}));
  EXPECT_EQ(with["vars"], (Json{{"v", 1}}));
}

struct ClockTest : ::testing::Test {
  std::shared_ptr<runtime::ManualTime> time = std::make_shared<runtime::ManualTime>(1'700'000'000'000, 50'000);
  Clock make(std::int64_t offset = 0, bool held = false) {
    return Clock([t = time] { return t->wall_ms(); }, [t = time] { return t->monotonic_ms(); }, offset, held);
  }
};

TEST_F(ClockTest, StartsFromTheHeldOffset) {
  Clock clock = make(500, true);
  EXPECT_EQ(clock.server_now(), time->wall_ms() + 500);
  EXPECT_TRUE(clock.held());
  EXPECT_EQ(clock.drift_ms(), 0);
  EXPECT_TRUE(std::isinf(clock.error_ms()));
}

TEST_F(ClockTest, KeepsTheEightNewestSamplesInArrivalOrder) {
  Clock clock = make();
  std::vector<Json> sent;
  clock.set_estimator([&](Json samples) -> core_wasm::Result<Json> {
    sent.push_back(samples);
    return clock_estimate(std::move(samples));
  });
  for (int i = 1; i <= 9; ++i) clock.estimate(i * 100, i * 100 + 5000, i * 100 + 20);
  ASSERT_EQ(sent.back().size(), 8u);
  EXPECT_EQ(sent.back()[0]["t0"], 200);
  EXPECT_EQ(sent.back()[7]["t0"], 900);
  EXPECT_EQ(sent.back()[7], (Json{{"t0", 900}, {"server_now", 5900}, {"t1", 920}}));
  EXPECT_EQ(clock.offset_ms(), 4990);
  EXPECT_FALSE(clock.held());
}

TEST_F(ClockTest, AJumpOfTheWallClockStartsANewList) {
  Clock clock = make();
  clock.estimate(1, 2, 3);
  clock.estimate(1, 2, 3);
  time->set_wall(time->wall_ms() + 1000);  // exactly 1000 ms: the same run
  clock.estimate(1, 2, 3);
  EXPECT_EQ(clock.samples().size(), 3u);
  time->set_wall(time->wall_ms() + 2000);
  clock.estimate(1, 2, 3);
  EXPECT_EQ(clock.samples().size(), 1u);
}

TEST_F(ClockTest, TakesTheNumbersOfTheAnswer) {
  struct Case {
    Json answer;
    std::int64_t offset;
    std::int64_t drift;
    bool held;
  };
  const std::vector<Case> cases = {
      {Json{{"offset_ms", -2.5}, {"drift_ms", 1.5}, {"error_ms", 4.25}}, -3, 2, false},
      {Json{{"offset_ms", 1e30}}, INT64_MAX, 0, false},
      {Json{{"offset_ms", -1e30}}, INT64_MIN, 0, false},
      {Json{{"offset_ms", "12"}, {"drift_ms", nullptr}}, 77, 0, true},  // not numbers: unchanged
      {Json::array(), 77, 0, true},
  };
  for (const auto& c : cases) {
    Clock clock = make(77, true);
    clock.set_estimator([&](Json) -> core_wasm::Result<Json> { return c.answer; });
    auto change = clock.estimate(0, 0, 0);
    EXPECT_EQ(clock.offset_ms(), c.offset) << c.answer.dump();
    EXPECT_EQ(change, core_wasm::arith::sat_sub(c.offset, 77));
    EXPECT_EQ(clock.drift_ms(), c.drift);
    EXPECT_EQ(clock.held(), c.held);
  }
  Clock clock = make();
  clock.set_estimator([](Json) -> core_wasm::Result<Json> { return Json{{"error_ms", 4.25}}; });
  clock.estimate(0, 0, 0);
  EXPECT_EQ(clock.error_ms(), 4.25);
}

TEST_F(ClockTest, NoUsableSamplesKeepTheHeldOffset) {
  Clock clock = make(1234, true);
  EXPECT_EQ(clock.estimate(500, 9000, 400), 0);  // t1 < t0: the core has no usable sample
  EXPECT_EQ(clock.offset_ms(), 1234);
  EXPECT_TRUE(clock.held());
}

}  // namespace
}  // namespace bx_player::core
