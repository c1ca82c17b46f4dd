// The screen's own hello: opened when wanted, at most every 2 s, numbered from
// the start time, signed with the input keys, stopped when no longer wanted.
#include <gtest/gtest.h>

#include "bx_player/wire/hello.hpp"
#include "bx_player/sensors/remote_input/hellos.hpp"

namespace {

using core_wasm::Json;

// The sender owns the transport and may destroy it, so messages and the stop flag go through
// pointers into the test's own variables, which outlive it.
struct RecordingLan : bx_player::sync::Transport {
  std::vector<Json>* sent;
  bool* stopped;
  RecordingLan(std::vector<Json>* s, bool* st) : sent(s), stopped(st) {}
  std::string name() const override { return "lan"; }
  std::string state() const override { return "up"; }
  void start() override {}
  void send(const Json& m) override { sent->push_back(m); }
  void stop() override { *stopped = true; }
};

TEST(ScreenHello, AtMostEveryTwoSecondsAndSigned) {
  std::vector<Json> sent;
  bool stopped = false;
  int opened = 0;
  auto open = [&]() -> std::unique_ptr<bx_player::sync::Transport> {
    ++opened;
    return std::make_unique<RecordingLan>(&sent, &stopped);
  };
  std::vector<bx_player::input_stream::InputKey> keys{{"cam-1.k1", "c2Vuc29yLXNlY3JldA=="}};
  bx_player::runtime::remote_input::HelloSender h;
  const std::int64_t start = 1'700'000'000'000;
  std::vector<std::int64_t> sent_at;
  // The sender is stepped 21 times, every 250 ms from 0 to 5000, and the hellos go out at 0, 2000
  // and 4000.
  for (std::int64_t t = start; t <= start + 5000; t += 250) {
    auto before = sent.size();
    h.step(true, t, t + 40, "screen-1", 47772, keys, open);
    if (sent.size() > before) sent_at.push_back(t);
  }
  EXPECT_EQ(opened, 1);
  ASSERT_EQ(sent_at, (std::vector<std::int64_t>{start, start + 2000, start + 4000}));
  EXPECT_EQ(sent[0]["seq"], start + 1);
  // Numbers grow by one per hello, not with the clock: the third is start + 3 although it leaves 4
  // s after the first.
  EXPECT_EQ(sent[2]["seq"], start + 3);
  EXPECT_EQ(sent[0]["sent_at"], start + 40);
  EXPECT_EQ(sent[0]["caps"], Json::array({"input:47772"}));
  EXPECT_TRUE(bx_player::input_stream::check_signed_hello(sent[0], keys));
  h.step(false, start + 6000, start + 6000, "screen-1", 47772, keys, open);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(h.running());
  // A new run starts its numbers above the old ones.
  h.step(true, start + 7000, start + 7000, "screen-1", 47772, keys, open);
  // The number is the new run's start plus one, 7001, well above the 3 the first run reached, so a
  // receiver that drops old numbers still takes it.
  EXPECT_EQ(sent.back()["seq"], start + 7001);
}

}  // namespace
