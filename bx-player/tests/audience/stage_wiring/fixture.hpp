#pragma once
// A runtime record driven by hand with the real stage parts joined: stage
// playback with its default neighbours, the show runner, wall sync and the
// content cache with its follower HTTP server, against the fake cloud
// service on an injected clock.

#include <gtest/gtest.h>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/service/health.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/playback_without_input.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::wiring_test {

using testing::FakeCloud;
using testing::RecordingHost;

inline constexpr std::int64_t wall_start = 1'700'000'000'000;

using testing::InlineRequests;

// A programmes manifest of the stage "st"; `group` puts the screen in a wall group.
inline Json stage_manifest(const std::string& version, std::optional<std::string> group = std::nullopt) {
  Json m{{"manifest_version", version},
         {"stage", {{"_id", "st"}, {"name", "Lobby"}}},
         {"programs", Json::array()},
         {"assets", Json::array()},
         {"schedule", Json::object()}};
  if (group) m["sync"] = Json{{"group", *group}, {"transports", Json::array()}};
  return m;
}

struct WiredStage : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<StagePlayback> playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  std::shared_ptr<run_show::ShowRunner> show = bx_player::testing::null_neighbours::show_alone();
  std::shared_ptr<WallSync> wall = std::make_shared<WallSync>();
  std::shared_ptr<cache::RuntimeCache> cache_part = std::make_shared<cache::RuntimeCache>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  // Request tasks run at once; downloads only with a spawner that runs them
  // (the default leaves them out).
  explicit WiredStage(std::shared_ptr<TaskSpawner> spawner = std::make_shared<InlineRequests>()) {
    auto c = testing::test_runtime_config(cloud.base_url(), dir.path());
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    parts.wall = wall;
    parts.cache = cache_part;
    rt = testing::make_test_runtime(
        {.config = std::move(c), .host = host, .time = time, .spawner = std::move(spawner),
         .parts = std::move(parts), .open_store = true},
        rx);
    cache_part->open(*rt, rt->events);
    wall->start_sync(*rt, rt->server_now(), {});
  }
  ~WiredStage() override {
    wall->leave_realtime(*rt);
    wall->shut_down(*rt);
    cache_part->wake_planner(*rt);
  }

  // The wall's role now ("solo" before any).
  std::string role() const {
    return wall->sync() && wall->sync()->state() ? wall->sync()->state()->role : std::string("solo");
  }
  // The events posted so far.
  std::vector<RuntimeEvent> posted() {
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  // The page messages of a type sent so far.
  std::vector<Json> sent(std::string_view type) {
    std::vector<Json> out;
    for (auto& m : host->rendered())
      if (m.value("type", std::string()) == type) out.push_back(m);
    return out;
  }
};

}  // namespace bx_player::runtime::wiring_test
