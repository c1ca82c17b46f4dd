// Several links at once: they share one thread, so one link's slow screen or
// slow ending must not hold another's frames, and frames handed over in
// bursts (each send waking the link at most once) all go out, in order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "fake_screen.hpp"
#include "support/eventually.hpp"

namespace {

namespace il = bx_player::input_link;
using bx_player::testing::eventually;
using namespace std::chrono_literals;

const std::string side_secret = "c2Vuc29yLXNlY3JldC1mb3ItdGVzdHM=";

il::LinkConfig side_config(const fake_screen::Screen& screen, const std::string& device, const std::string& target) {
  il::LinkConfig c;
  c.sensor_id = "cam-1";
  c.target = target;
  c.receivers = {{device, "cam-1.k1", side_secret, target, {screen.url()}}};
  return c;
}

std::string side_frame(int seq, std::size_t pad = 0) {
  return R"({"t":"in","seq":)" + std::to_string(seq) + R"(,"at":1,"ev":{"pad":")" + std::string(pad, 'x') + "\"}}";
}

// Sends the frame, retrying while the channel is full; false after 5 s.
bool side_send(il::LinkHandle& link, std::string frame) {
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!link.send(il::item::Frame{frame})) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(LinksSideBySide, BurstsToSeveralLinksArriveWholeAndInOrder) {
  constexpr int screens = 3;
  constexpr int frames = 400;
  std::vector<std::unique_ptr<fake_screen::Screen>> screen;
  std::vector<il::LinkHandle> links;
  for (int i = 0; i < screens; ++i) {
    auto device = "screen-" + std::to_string(i);
    screen.push_back(std::make_unique<fake_screen::Screen>(device, side_secret));
    links.push_back(il::open_link(side_config(*screen.back(), device, "stage-" + std::to_string(i))));
  }
  for (auto& l : links) ASSERT_TRUE(eventually([&] { return l.status().transport == "lan"; }));
  // Round after round, each link gets a burst without any wait in between.
  for (int seq = 1; seq <= frames;) {
    const int burst = 1 + seq % 70;
    for (auto& l : links)
      for (int k = 0; k < burst && seq + k <= frames; ++k) ASSERT_TRUE(side_send(l, side_frame(seq + k)));
    seq += burst;
  }
  for (int i = 0; i < screens; ++i) {
    ASSERT_TRUE(eventually([&] { return screen[i]->bodies().size() >= frames; })) << "screen " << i;
    auto bodies = screen[i]->bodies();
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(frames));
    for (int k = 0; k < frames; ++k) EXPECT_EQ(bodies[k], side_frame(k + 1)) << "screen " << i;
  }
}

TEST(LinksSideBySide, AScreenThatStopsReadingHoldsNoOtherLink) {
  fake_screen::Screen stalled("screen-s", side_secret);
  fake_screen::Plan plan;
  plan.stall = true;
  stalled.plan({plan});
  fake_screen::Screen reading("screen-r", side_secret);
  auto stuck = std::make_unique<il::LinkHandle>(il::open_link(side_config(stalled, "screen-s", "stage-s")));
  il::LinkHandle live = il::open_link(side_config(reading, "screen-r", "stage-r"));
  ASSERT_TRUE(eventually([&] { return stuck->status().transport == "lan" && live.status().transport == "lan"; }));

  // Large frames until the stalled screen's socket buffers are full: the
  // link's write waits, and its channel stays full for a while.
  int accepted = 0;
  auto give_up = std::chrono::steady_clock::now() + 5s;
  auto last_taken = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up && std::chrono::steady_clock::now() - last_taken < 300ms) {
    if (stuck->send(il::item::Frame{side_frame(accepted + 1, 128 * 1024)})) {
      ++accepted;
      last_taken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_GT(accepted, static_cast<int>(il::frame_channel_size));

  int sent = 0;
  for (; sent < 20; ++sent) ASSERT_TRUE(side_send(live, side_frame(sent + 1)));
  ASSERT_TRUE(eventually([&] { return reading.bodies().size() >= static_cast<std::size_t>(sent); }));

  // Ending the stuck link waits out its close grace on another thread; the live link keeps streaming meanwhile.
  std::packaged_task<void()> end_stuck([l = stuck.release()] { delete l; });
  auto ended = end_stuck.get_future();
  std::thread(std::move(end_stuck)).detach();
  for (; sent < 40; ++sent) ASSERT_TRUE(side_send(live, side_frame(sent + 1)));
  ASSERT_TRUE(eventually([&] { return reading.bodies().size() >= static_cast<std::size_t>(sent); }));
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the stuck link did not end";
  for (; sent < 60; ++sent) ASSERT_TRUE(side_send(live, side_frame(sent + 1)));
  ASSERT_TRUE(eventually([&] { return reading.bodies().size() >= static_cast<std::size_t>(sent); }));
  EXPECT_EQ(reading.bodies().back(), side_frame(sent));
  live.close();
  live.join();
  EXPECT_TRUE(eventually([&] { return reading.closed_by_sensor(); }));
}

}  // namespace
