// Presence and interaction driven through the bx-core program.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support/bx_core.hpp"

namespace core_wasm::audience_test {
namespace {

using test_support::bx_core_answer;
using test_support::run_bx_core;

// Leaving is timed from the last sighting, not from the arrival. The face seen at 1000 with
// leave_s 3 keeps near true at 3999 (2999 ms) and ends it at 4000 (3000 ms).
TEST(AudienceBxCore, PresenceArrivesAndLeaves) {
  const Json settings = {{"arrive_s", 1}, {"leave_s", 3}, {"hands", true}};
  Json state = nullptr;
  // Captures state by reference and stores the returned one, so each call continues from the call
  // before; the calls must stay in time order.
  auto measure = [&](std::int64_t at, Json face) {
    Json r = bx_core_answer("presence.step", {{"state", state}, {"at", at}, {"face", face}, {"settings", settings}, {"detect_ms", 20}});
    state = r["state"];
    return r;
  };
  Json r = measure(0, 0.3);
  EXPECT_EQ(r["presence"], (Json{{"near", false}, {"since", 0}}));
  EXPECT_EQ(r["next_ms"], 250);
  r = measure(600, nullptr);  // a short gap keeps the arrival
  EXPECT_EQ(state["arriving_at"], 0);
  r = measure(1000, 0.3);
  EXPECT_EQ(r["changed"], true);
  // near begins once 1000 ms have passed since the first face, but since reports the start of the
  // arrival, 0, not the step that confirmed it.
  EXPECT_EQ(r["presence"], (Json{{"near", true}, {"since", 0}}));
  EXPECT_EQ(r["hands"], true);
  r = measure(3999, nullptr);
  EXPECT_EQ(r["presence"]["near"], true);
  r = measure(4000, nullptr);
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["presence"], (Json{{"near", false}, {"since", 4000}}));
  EXPECT_EQ(r["hands"], false);
  EXPECT_EQ(r["next_ms"], 500);

  // A null state is accepted as a fresh start, so the first complaint is the missing time. The
  // program ends its error text with a newline, which the comparison includes.
  auto bad = run_bx_core("presence.step", R"({"state": null})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "presence.step: invalid input: missing field `at`\n");
}

TEST(AudienceBxCore, InteractionEntersAndExits) {
  const Json settings = {{"enabled", true}, {"hand", true}, {"presence", true}, {"engage_after_s", 1}, {"idle_timeout_s", 10}};
  EXPECT_EQ(bx_core_answer("interaction.refusal", {{"settings", settings}}), (Json{{"refusal", nullptr}}));
  Json memory = nullptr;
  auto event = [&](Json input, double now) {
    Json r = bx_core_answer("interaction.step", {{"memory", memory}, {"input", input}, {"now", now}, {"settings", settings}});
    memory = r["memory"];
    return r;
  };
  // The sighting at 0 starts the engage_after_s count of 1 s, so the tick at 1000 is the first
  // that can engage.
  event({{"kind", "seen"}, {"present", true}}, 0);
  Json r = event({{"kind", "tick"}}, 1000);
  EXPECT_EQ(r["changed"], "engaged");
  EXPECT_EQ(r["hint"]["text"], "Hand heben|Raise your hand|Levez la main");
  // The action names no source, yet the coach hint appears: engaging by sight had set the source
  // to hand, and an unnamed action keeps it. Idle time runs from here, so the exit falls at 1500 +
  // 10000 = 11500.
  r = event({{"kind", "acted"}}, 1500);
  EXPECT_EQ(r["changed"], "interactive");
  EXPECT_EQ(r["effect"], "enter");
  EXPECT_EQ(r["hint"]["kind"], "coach");
  EXPECT_EQ(r["ends_in"], 10000);
  r = event({{"kind", "tick"}}, 11499);
  EXPECT_EQ(r["ends_in"], 1);
  r = event({{"kind", "tick"}}, 11500);
  EXPECT_EQ(r["changed"], "passive");
  EXPECT_EQ(r["effect"], "exit");
  EXPECT_EQ(r["rejoin"], true);

  auto bad = run_bx_core("interaction.refusal", R"({"settings": null})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "interaction.refusal: invalid settings: invalid type: null, expected struct Settings\n");
}

}  // namespace
}  // namespace core_wasm::audience_test
