// The stage's main road, end to end without a window: the runtime with its
// link, content cache, show runner and stage playback, against the fake cloud
// service and a recording host, on a clock the test moves. It takes a
// manifest, caches its assets, answers the renderer's hello, loads and plays
// an image programme, then the video programme at its booked time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_stage.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;
using testing::TestSpawner;

// 2023-11-14T22:13:20Z: the image is booked 22:00-22:15, the video 22:15-22:30 (UTC venue).
constexpr std::int64_t wall_start = 1'700'000'000'000;
constexpr std::int64_t video_at = 1'700'000'100'000;  // 22:15:00

// The link, with the one-second supervision's show selection.
struct SupervisingLink : PlayerLink {
  void supervise(Runtime& rt) override {
    PlayerLink::supervise(rt);
    rt.parts.show->select_show(rt);
  }
};

Json booking(const std::string& id, const std::string& story, int start, int end) {
  return Json{{"_id", id},      {"story_id", story}, {"stage_id", "st"}, {"start_min", start},
              {"end_min", end}, {"enabled", true},   {"rule", {{"repeat", "daily"}}}};
}
Json programme(const std::string& key, const std::string& story, const std::string& asset, std::int64_t ms) {
  Json program = {{"urls", {{asset, ""}}}, {"shots", {{{"asset", asset}, {"durationMs", ms}}}}};
  return Json{{"key", key},           {"story_id", story},           {"valid_from", 0},
              {"valid_to", 4'000'000'000'000}, {"program", program}};
}

struct StageRoad : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  EventSender tx;
  const std::string image = std::string(3000, 'i');
  const std::string video = std::string(20000, 'v');

  void TearDown() override {
    if (tx && !tx.closed()) tx.send(Stop{});
    spawner->join();
  }
  // Waits (up to 10 s) until the renderer page got a message that passes the test.
  std::optional<Json> wait_render(const std::function<bool(const Json&)>& test, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto sent = host->rendered();
      for (std::size_t i = from; i < sent.size(); ++i)
        if (test(sent[i])) return sent[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  static bool is(const Json& m, const char* type, const char* key) {
    return m.value("type", "") == type && m.value("program_key", "") == key;
  }
};

TEST_F(StageRoad, ManifestAssetsHelloLoadPlayThenTheNextBooking) {
  cloud.set_clock([t = time] { return t->wall_ms(); });
  cloud.script("POST", "/api/player/sync", Reply::error(404, "not_found", "No combined route."));
  testing::serve_stage_files(cloud, {{"img.png", image}, {"clip.mp4", video}});
  Json manifest = {
      {"manifest_version", "m1"},
      {"time_zone", "UTC"},
      {"stage", {{"_id", "st"}, {"name", "Lobby"}}},
      {"assets",
       {testing::stage_asset("k-img", "a-img", "img.png", image, "image/png"),
        testing::stage_asset("k-vid", "a-vid", "clip.mp4", video, "video/mp4")}},
      {"schedule", {{"callSheet", {booking("b1", "s-img", 1320, 1335), booking("b2", "s-vid", 1335, 1350)}}}},
      {"programs", {programme("img", "s-img", "a-img", 5000), programme("vid", "s-vid", "a-vid", 8000)}}};
  std::promise<void> gate;
  testing::serve_manifest(cloud, manifest, gate.get_future().share());

  RuntimeConfig c;
  c.device_id = "dev-1";
  c.server_url = cloud.base_url();
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = dir.path();
  c.local_http_port = 0;  // any free port
  RuntimeServices services{time, [] { return 0.0; }, spawner, {}};
  services.parts.link = std::make_shared<SupervisingLink>();
  services.parts.cache = std::make_shared<cache::RuntimeCache>();
  auto playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  services.parts.playback = playback;
  services.parts.show = bx_player::testing::null_neighbours::show_alone();
  bx_player::testing::fill_null_parts(services.parts);
  tx = Runtime::boot(c, host, services);

  // The renderer page loads and says hello while the manifest is on its way.
  tx.send(RendererLoaded{"1.0.0", std::nullopt, false});
  tx.send(RenderMessage{Json{{"type", "ready"}, {"v", 1}, {"renderer_version", "1.0.0"}}});
  gate.set_value();

  // Load then play of the image programme.
  auto load = wait_render([](const Json& m) { return is(m, "load", "m1:img"); });
  ASSERT_TRUE(load) << "no load";
  EXPECT_EQ((*load)["v"], 1);
  EXPECT_EQ((*load)["programme_key"], "m1:img");
  EXPECT_EQ((*load)["program"]["shots"][0]["asset"], "a-img");
  auto play = wait_render([](const Json& m) { return is(m, "play", "m1:img"); });
  ASSERT_TRUE(play) << "no play";
  EXPECT_EQ((*play)["offset_ms"].get<std::int64_t>(), (*play)["at"].get<std::int64_t>() - wall_start);
  EXPECT_EQ((*play)["epoch"], 0);
  const auto first = host->rendered();
  auto index_of = [&](const std::function<bool(const Json&)>& t) {
    for (std::size_t i = 0; i < first.size(); ++i)
      if (t(first[i])) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_LT(index_of([](const Json& m) { return is(m, "load", "m1:img"); }),
            index_of([](const Json& m) { return is(m, "play", "m1:img"); }));

  // Once the cache holds the files, the programme is loaded again from it.
  auto cached = wait_render([](const Json& m) {
    return is(m, "load", "m1:img") && m["urls"].value("a-vid", "") == "http://bx-asset.localhost/a/k-vid";
  });
  ASSERT_TRUE(cached) << "no load from the cache";
  EXPECT_EQ((*cached)["urls"]["a-img"], "http://bx-asset.localhost/a/k-img");
  EXPECT_EQ((*cached)["program"]["urls"]["a-img"], "http://bx-asset.localhost/a/k-img");
  EXPECT_EQ(cloud.count("/files/img.png"), 1u);
  EXPECT_EQ(cloud.count("/files/clip.mp4"), 1u);
  // The documents were saved.
  auto saved = store::DocStore(store::docs_dir(dir.path(), c.player_key)).read_doc("manifest");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["manifest_version"], "m1");

  // The video's booking begins: its load and play follow, from the cache.
  const std::size_t before = host->rendered().size();
  time->advance(video_at - wall_start);
  auto video_load = wait_render([](const Json& m) { return is(m, "load", "m1:vid"); }, before);
  ASSERT_TRUE(video_load) << "no video load";
  EXPECT_EQ((*video_load)["program"]["urls"]["a-vid"], "http://bx-asset.localhost/a/k-vid");
  auto video_play = wait_render([](const Json& m) { return is(m, "play", "m1:vid"); }, before);
  ASSERT_TRUE(video_play) << "no video play";
  EXPECT_GE((*video_play)["at"].get<std::int64_t>(), video_at);
  EXPECT_EQ((*video_play)["position_ms"], (*video_play)["at"].get<std::int64_t>() % 8000);
}

}  // namespace
}  // namespace bx_player::runtime
