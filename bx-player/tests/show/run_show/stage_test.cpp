// The show runner with the real stage playback, the fake service and a
// recording host: a venue's schedule plays a story fetched from the service,
// then a manifest programme at its booked time, then the idle card; a running
// order takes the stage over at its step's time.
#include <gtest/gtest.h>

#include "bx_player/link/degraded.hpp"
#include "bx_player/stage/playback.hpp"
#include "show/run_show/show_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_show.hpp"
#include "support/null_neighbours.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"
#include "support/runtime_fakes.hpp"

namespace bx_player::runtime::show_test {
namespace {

using testing::FakeCloud;
using testing::StoryProgrammes;

constexpr std::int64_t ten_paris = 1797498000000;  // 2026-12-17T10:00:00+01:00, a Thursday
constexpr std::int64_t minute = 60000;

using testing::InlineRequests;

Json lobby_booking(const std::string& id, const std::string& story, int start, int end) {
  return Json{{"_id", id},      {"story_id", story}, {"stage_id", "lobby"}, {"start_min", start},
              {"end_min", end}, {"enabled", true},   {"rule", {{"repeat", "daily"}}}};
}

Json venue_manifest() {
  return Json{{"manifest_version", "m1"},
              {"time_zone", "Europe/Paris"},
              {"stage", {{"_id", "lobby"}}},
              {"assets", {{{"key", "img-1"}, {"asset_id", "a1"}, {"url", "/files/img-1.jpg"}}}},
              {"schedule", {{"callSheet", {lobby_booking("b-news", "news", 600, 630), lobby_booking("b-promo", "promo", 630, 660)}}}},
              {"programs",
               {{{"key", "promo-1"},
                 {"story_id", "promo"},
                 {"valid_from", 0},
                 {"valid_to", 4'000'000'000'000},
                 {"program", {{"shots", {{{"durationMs", 5000}, {"asset", "a1"}}}}, {"urls", Json::object()}}}}}}};
}

struct StageRoad : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  StoryProgrammes stories{cloud};
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(ten_paris, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<StagePlayback> playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  std::shared_ptr<run_show::ShowRunner> show = bx_player::testing::null_neighbours::show_alone();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  StageRoad() {
    cloud.set_clock([t = time] { return t->wall_ms(); });
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    rt = testing::make_test_runtime(
        {.config = std::move(c), .host = host, .time = time, .spawner = std::make_shared<InlineRequests>(),
         .parts = std::move(parts), .open_store = true},
        rx);
    rt->link_state = "running";
    rt->degraded->on_http(time->wall_ms(), true);  // the service answers: stories may be fetched
    show->load_run_order(*rt);
    Json ready = {{"type", "ready"}, {"v", 1}};
    playback->renderer_message(*rt, ready);
    host->clear();
  }
  // Hands every posted programme answer to the runtime, as the main loop does.
  void deliver() {
    while (auto e = rx->try_take()) rt->handle_event(std::move(*e));
  }
  std::vector<Json> sent() {
    auto out = host->rendered();
    host->clear();
    return out;
  }
  static std::vector<std::string> types(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", std::string("?")));
    return out;
  }
  static const Json* of_type(const std::vector<Json>& messages, const char* type) {
    for (const auto& m : messages)
      if (m.value("type", std::string()) == type) return &m;
    return nullptr;
  }
};

TEST_F(StageRoad, ScheduleFetchesAStoryThenPlaysTheBookedProgrammeThenIdles) {
  stories.set("news", {{"manifest_version", "s7"}, {"shots", {{{"durationMs", 8000}}}}, {"urls", {{"v", "https://cdn.example/news.mp4"}}}});
  rt->stage.manifest = std::make_shared<const Json>(venue_manifest());

  // 10:00 in Paris: the news story is booked and not in the manifest.
  show->select(*rt, false);
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "kind=story&id=news&date=2026-12-17&day=4&min=600&tz=Europe%2FParis");
  EXPECT_EQ(rt->stage.view_key, "f:news:2026-12-17");
  // A second tick while the fetch is out asks nothing more.
  show->select(*rt, false);
  EXPECT_EQ(cloud.count("/api/player/program"), 1u);
  deliver();
  auto story = sent();
  // The stage's variables, the programme, and the status overlay's first card.
  EXPECT_EQ(types(story), (std::vector<std::string>{"vars", "load", "play", "overlay"}));
  ASSERT_NE(of_type(story, "play"), nullptr);
  const Json& play = *of_type(story, "play");
  EXPECT_EQ(play["program_key"], "story:news:s7");
  EXPECT_EQ(play["programme_key"], "story:news:s7");
  EXPECT_EQ(play["v"], 1);
  EXPECT_TRUE(play.contains("offset_ms"));
  EXPECT_EQ(rt->stage.playing.key, "story:news:s7");

  // Ticks in between change nothing.
  time->advance(10 * minute);
  show->select(*rt, false);
  EXPECT_TRUE(sent().empty());

  // 10:30: the promo's programme comes with the manifest, its asset from the service.
  time->advance(20 * minute);
  show->select(*rt, false);
  auto promo = sent();
  EXPECT_EQ(types(promo), (std::vector<std::string>{"load", "play"}));
  ASSERT_NE(of_type(promo, "load"), nullptr);
  EXPECT_NE(of_type(promo, "load")->dump().find(cloud.base_url() + "/files/img-1.jpg"), std::string::npos)
      << of_type(promo, "load")->dump();
  EXPECT_EQ(rt->stage.view_key, "p:promo-1");
  EXPECT_EQ(cloud.count("/api/player/program"), 1u);

  // 11:00: nothing booked.
  time->advance(30 * minute);
  show->select(*rt, false);
  auto idle = sent();
  EXPECT_EQ(types(idle), (std::vector<std::string>{"unload", "overlay"}));
  ASSERT_NE(of_type(idle, "overlay"), nullptr);
  EXPECT_EQ((*of_type(idle, "overlay"))["kind"], "idle");
  EXPECT_EQ(rt->stage.playing.kind, Playing::Kind::idle_card);
}

TEST_F(StageRoad, ARunningOrderTakesTheStageAtItsStep) {
  Json m = venue_manifest();
  const std::string at = std::to_string(ten_paris + 5 * minute);
  m["run_order"] = Json::array({Json::parse(R"({"order": {"id": "gala", "steps": [
      {"id": "open", "kind": "story", "trigger": ["at", )" + at + R"(], "program": {"lobby": "p-open"}}]},
    "programs": [{"key": "p-open", "program": {"shots": [{"durationMs": 2000}], "urls": {}}}],
    "show_id": "show-gala"})")});
  stories.set("news", {{"manifest_version", "s7"}, {"shots", Json::array()}});
  rt->stage.manifest = std::make_shared<const Json>(m);
  show->select(*rt, false);
  deliver();
  EXPECT_EQ(rt->stage.playing.key, "story:news:s7");
  sent();
  time->advance(5 * minute);
  show->select_show(*rt);
  auto run = sent();
  EXPECT_EQ(types(run), (std::vector<std::string>{"load", "play"}));
  EXPECT_EQ(rt->stage.playing.key, "run:gala:p-open:" + at);
  EXPECT_EQ(rt->stage.playing.epoch, ten_paris + 5 * minute);
  ASSERT_NE(of_type(run, "play"), nullptr);
  EXPECT_EQ((*of_type(run, "play"))["epoch"], ten_paris + 5 * minute);
  // The step survives a restart in the store.
  auto stored = store::KvStore::open_kv(dir.path())->kv_get("bx.player.run");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored)["saved"]["state"]["step_id"], "open");
}

}  // namespace
}  // namespace bx_player::runtime::show_test
