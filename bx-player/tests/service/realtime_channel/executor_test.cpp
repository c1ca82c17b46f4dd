// Where the stage's realtime channel runs in the runtime: on no worker that a
// cloud request can hold. With every request worker waiting on the service,
// the channel still opens, carries the service's messages and closes.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/spawner.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"

namespace {

using namespace bx_player::runtime;
using bx_player::runtime::Json;
using bx_player::testing::eventually;
using bx_player::testing::FakeRealtime;
using namespace std::chrono_literals;

// Request tasks that wait until the test lets them go.
struct Held {
  std::mutex m;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  // Counts itself in under the lock before it sleeps, so a worker that all_waiting sees is really
  // occupied. The 60 s limit lets the task end by itself if release is not called.
  void wait() {
    std::unique_lock lock(m);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
  }
  // Gives false after 10 s. The match is exact and the count never goes down, so n must be the
  // total number of tasks that call wait.
  bool all_waiting(int n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, 10s, [&] { return waiting == n; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    changed.notify_all();
  }
};

TEST(StageChannelExecutor, EveryRequestWorkerWaitingHoldsNothingOfTheChannel) {
  FakeRealtime fake;
  constexpr int request_workers = 2;
  auto pools = std::make_shared<TaskPools>(request_workers, 1, 1, 1, 1);
  auto held = std::make_shared<Held>();
  // An ASSERT that fails returns from the test body at once. The destructor of this guard then
  // still releases the held tasks, and does so before pools, declared earlier, is destroyed.
  struct Release {
    std::shared_ptr<Held> held;
    ~Release() { held->release(); }
  } release{held};
  for (int i = 0; i < request_workers; ++i) pools->spawn(Pool::requests, [held] { held->wait(); });
  ASSERT_TRUE(held->all_waiting(request_workers));

  std::optional<EventReceiver> rx;
  bx_player::testing::TestRuntime what;
  what.config.device_id = "dev-a";
  what.host = std::make_shared<bx_player::testing::RecordingHost>();
  what.time = std::make_shared<SystemTime>();
  what.spawner = pools;
  auto sync = std::make_shared<WallSync>();
  what.parts.wall = sync;
  auto rt = bx_player::testing::make_test_runtime(std::move(what), rx);
  WallSync& wall = *sync;
  wall.start_realtime(*rt, fake.url());
  auto handle = wall.realtime_handle(*rt);
  ASSERT_TRUE(handle);

  // The callback shares ownership of the counter, so a call that comes late does not touch a dead
  // local.
  auto got = std::make_shared<std::atomic<int>>(0);
  handle->subscribe("wall", std::nullopt, [got](const Json&) { ++*got; });
  ASSERT_TRUE(fake.wait_for([&] {
    for (const auto& f : fake.frames())
      if (f.value("action", "") == "subscribe") return true;
    return false;
  })) << "the channel did not open while the request workers waited";
  fake.deliver("wall", Json{{"t", "now"}});
  ASSERT_TRUE(eventually([&] { return got->load() == 1; }));
  // The close is served at once too.
  handle->close();
  auto s = handle->status();
  // The held tasks are released only after this check, so the close has to finish without their
  // workers. The 50 ms slices let the loop look at its 5 s limit again.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!s.ended && std::chrono::steady_clock::now() < until) s = handle->wait_status(s.version, 50ms);
  EXPECT_TRUE(s.ended);

  held->release();
  // The test gives up its own handle and runtime first, then expects the channel's tasks to finish
  // within 10 s.
  handle.reset();
  rt.reset();
  EXPECT_TRUE(bx_player::realtime::wait_for_tasks(10s));
}

}  // namespace
