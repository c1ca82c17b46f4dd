// The settings handle from many threads: watchers that read the settings from
// inside a notification, changes racing with reads, no deadlock, and saves
// that never wait for a busy disk.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/held_writer.hpp"
#include "support/temp_dir.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/write_behind.hpp"

namespace bx_player::settings {
namespace {

using bx_test::TempDir;

// Runs the work on a thread of its own and fails (and ends the program, since a
// stuck thread cannot be joined) when it does not finish in time.
void finishes_within(std::chrono::seconds limit, std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the settings handle deadlocked";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

TEST(Concurrency, WatchersCallBackIntoTheHandleOnTheChangingThread) {
  TempDir dir;
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  std::thread::id watcher_thread;
  DeviceSettings read_inside;
  Json view_inside;
  handle->watch([&](const DeviceSettings& s) {
    watcher_thread = std::this_thread::get_id();
    read_inside = handle->effective();
    view_inside = handle->view();
    EXPECT_EQ(read_inside, s);
  });
  finishes_within(std::chrono::seconds(30), [&] {
    DeviceSettings c = handle->effective();
    c.volume = 33;
    handle->set_local(c, true);
    EXPECT_EQ(watcher_thread, std::this_thread::get_id());
  });
  EXPECT_EQ(read_inside.volume, 33u);
  EXPECT_EQ(view_inside["locked"], Json::parse(R"(["volume"])"));
}

TEST(Concurrency, ChangesAndReadsFromManyThreads) {
  TempDir dir;
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  std::atomic<int> notifications{0};
  std::atomic<int> nested_watchers{0};
  // Watchers read, view and even register from inside a notification.
  handle->watch([&](const DeviceSettings& s) {
    ++notifications;
    DeviceSettings now = handle->effective();
    EXPECT_LE(now.volume, 100u);
    EXPECT_LE(s.volume, 100u);
    (void)handle->view();
    (void)handle->state();
    (void)handle->time_zone();
    if (nested_watchers.fetch_add(1) == 0) handle->watch([&](const DeviceSettings&) { ++notifications; });
  });
  handle->watch([&](const DeviceSettings&) { handle->mark_unhonoured("volume", "busy"); });

  constexpr int threads = 4;
  constexpr int rounds = 40;
  finishes_within(std::chrono::seconds(120), [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          switch ((t + i) % 6) {
            case 0: {
              DeviceSettings c = handle->effective();
              c.volume = static_cast<std::uint32_t>((t * rounds + i) % 101);
              handle->set_local(c, i % 2 == 0);
              break;
            }
            case 1:
              handle->apply_remote(Json{{"rotation", 90 * (i % 4)},
                                        {"settings", {{"values", {{"muted", i % 2 == 0}, {"volume", i % 100}}},
                                                      {"version", i}}}});
              break;
            case 2:
              handle->clear_local("volume");
              break;
            case 3:
              (void)handle->merge_local(
                  [&](const DeviceSettings& current) -> Result<DeviceSettings> {
                    DeviceSettings c = current;
                    c.camera = c.camera == "off" ? "auto" : "off";
                    return c;
                  },
                  false);
              break;
            case 4:
              handle->set_clock_offset(i);
              (void)handle->view();
              break;
            case 5:
              if (i % 10 == 5) handle->clear_remote();
              else handle->set_shell_flag(i % 2 == 0);
              break;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  });
  EXPECT_GT(notifications.load(), 0);
  // The file holds the state after some complete change: the last one.
  auto reread = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  State stored = handle->state();
  stored.unhonoured.clear();
  stored.clock_offset = 0;
  stored.needs_restart = false;
  EXPECT_EQ(reread->state(), stored);
}

// With the disk held (the writer stuck in a write), the service's answers and
// the changes made on the screen each return at once, the main loop's next
// answer never waits behind a local change, and the file ends in the newest
// state: every save goes to the one writer, in order.
TEST(Concurrency, SavesWhileTheDiskIsHeldReturnAtOnceAndTheFileEndsNewest) {
  TempDir dir;
  store::WriteBehind writer;
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  handle->write_behind(&writer);
  const auto file = dir / "settings.json";
  bx_player::testing::HeldWriter hold(writer, dir.path());
  std::packaged_task<void()> changes([&] {
    ASSERT_TRUE(handle->apply_remote(Json::parse(R"({"settings": {"values": {"muted": true, "volume": 40}}})")));
    DeviceSettings c = handle->effective();
    c.display_name = "Entrance";
    c.volume = 55;
    EXPECT_TRUE(handle->set_local(c, true).changed);
    (void)handle->apply_remote(Json::parse(R"({"settings": {"values": {"muted": false, "volume": 45}}})"));
    EXPECT_TRUE(handle->clear_local("display_name").changed);
    auto merged = handle->merge_local(
        [](const DeviceSettings& now) {
          DeviceSettings next = now;
          next.notes = "by the door";
          return Result<DeviceSettings>(next);
        },
        false);
    ASSERT_TRUE(merged.ok());
    EXPECT_FALSE(merged.value().save_error.has_value());
  });
  auto done = changes.get_future();
  std::thread runner(std::move(changes));
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a save waited for the held disk";
  if (returned) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing passed the held write";
    EXPECT_EQ(writer.pending(file), std::optional<std::optional<std::string>>(state_file_text(handle->state())));
  }
  hold.release();
  runner.join();
  done.get();
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(bx_test::read_file(file), state_file_text(handle->state()));
  const DeviceSettings reread = PlayerSettings::load(dir.path(), [] { return std::string("production"); })->effective();
  EXPECT_EQ(reread.volume, 55u) << "the locked local value";
  EXPECT_FALSE(reread.muted);
  EXPECT_FALSE(reread.display_name.has_value());
  EXPECT_EQ(reread.notes, "by the door");
}

}  // namespace
}  // namespace bx_player::settings
