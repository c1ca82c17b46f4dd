// The program's own parts joined as the desktop program joins them: stage
// playback and the zone deck over the stage's input, the show runner, the
// player link and the content cache, against the fake cloud service. What a
// renderer page's hello, its other messages, the cache's reports and the
// service's answers make of them.
#include <fstream>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/service/health.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/watchdog.hpp"
#include "audience/stage_input/fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/playback_without_input.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

using testing::FakeCloud;

struct ProgramParts : ::testing::Test {
  FakeCloud cloud;
  StageInputRig rig{cloud.base_url()};
  Runtime& rt = *rig.rt;
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();
  std::shared_ptr<cache::RuntimeCache> cache_part = std::make_shared<cache::RuntimeCache>();

  ProgramParts() {
    rt.parts.link = link;
    rt.parts.cache = cache_part;
    rt.docs_dir = store::docs_dir(rig.dir.path(), rt.config.player_key);
    cache_part->open(rt, rt.events);
  }
  ~ProgramParts() override { cache_part->wake_planner(rt); }

  void say(Json message) { rig.playback->renderer_message(rt, message); }
  void hello(Json extra = Json::object()) {
    Json m{{"type", "ready"}, {"v", 1}};
    m.update(extra);
    say(std::move(m));
  }
  // Stores a file under the key in the content cache.
  void put_cached(const std::string& key) {
    auto store = cache_part->manager()->store();
    auto path = store->file_path(key);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
    cache::Entry e;
    e.bytes = 1;
    e.stored_at = wall_start;
    e.last_used = wall_start;
    store->record(key, e);
  }
  static Json manifest_with(Json assets) {
    return Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}}},  {"programs", Json::array()},
                {"assets", std::move(assets)},  {"schedule", Json::object()}};
  }
  // The "progress" of every boot message sent so far; cleared.
  std::vector<Json> boot_progress_sent() {
    std::vector<Json> out;
    for (const auto& m : rig.rendered_of("boot")) out.push_back(m["progress"]);
    rig.host->clear();
    return out;
  }
  // Plays a programme of the session `session_id`.
  void play_session(const std::string& session_id, Json program = Json::object()) {
    Playing p;
    p.kind = Playing::Kind::programme;
    p.key = "p:live";
    p.program = std::move(program);
    p.session = Json{{"session", {{"_id", session_id}, {"story_id", "story-1"}}}};
    rt.stage.playing = std::move(p);
  }
  // Hands every event the tasks posted to the runtime, as its loop does.
  void run_posted() {
    while (auto e = rig.rx->try_take()) rt.handle_event(std::move(*e));
  }
};

// ---- the renderer's hello

TEST_F(ProgramParts, AHelloStartsTheRestartsInARowAgain) {
  // A custom renderer loads and never says ready: restarted once.
  rt.handle_event(RendererLoaded{std::nullopt, std::nullopt, true});
  rig.time->advance(renderer_hello_ms);
  link->supervise(rt);
  ASSERT_EQ(rig.host->calls("reload_renderer").size(), 1u);
  EXPECT_EQ(rt.renderer_restarts, 1u);

  // The reloaded page answers: the count starts again.
  rt.handle_event(RendererLoaded{std::nullopt, std::nullopt, true});
  hello();
  EXPECT_EQ(rt.renderer_restarts, 0u);

  // Much later it falls silent: one restart in a row, so it is reloaded, not given up.
  rig.time->advance(renderer_silent_ms + 1);
  link->supervise(rt);
  EXPECT_EQ(rig.host->calls("reload_renderer").size(), 2u);
  EXPECT_TRUE(rig.host->calls("renderer_failed").empty());
  EXPECT_FALSE(rt.stock_fallback);

  // A second restart with no hello between them gives the custom renderer up.
  rig.time->advance(renderer_hello_ms);
  link->supervise(rt);
  EXPECT_EQ(rig.host->calls("renderer_failed").size(), 1u);
  EXPECT_TRUE(rt.stock_fallback);
}

// Every message of the page tells that it lives, also those the stage's input
// takes before playback does: a page that speaks only of visitors,
// engagements and the booth is not restarted as silent.
TEST_F(ProgramParts, VisitorEngagementAndBoothMessagesKeepTheRendererAlive) {
  rt.handle_event(RendererLoaded{std::nullopt, std::nullopt, true});
  hello();
  const std::vector<Json> messages = {
      {{"type", "interaction"}, {"active", true}},
      {{"type", "engage_watch"}, {"ids", Json::array()}},
      {{"type", "engage_fetch"}, {"id", "r1"}},
      {{"type", "booth_cancel"}},
  };
  for (const auto& m : messages) {
    rig.time->advance(renderer_silent_ms - 1000);
    say(m);
    link->supervise(rt);
    EXPECT_TRUE(rig.host->calls("reload_renderer").empty()) << m.dump();
    EXPECT_EQ(rt.renderer_beat_at, rig.time->wall_ms()) << m.dump();
  }
  // Then silence: restarted.
  rig.time->advance(renderer_silent_ms + 1);
  link->supervise(rt);
  EXPECT_EQ(rig.host->calls("reload_renderer").size(), 1u);
}

TEST_F(ProgramParts, EveryAcceptedHelloTellsAnInteractiveScreensPageToLook) {
  rig.input->state.interaction.state = "interactive";
  auto enters = [&] {
    std::size_t n = 0;
    for (const auto& m : rig.rendered_of("interact")) n += m["mode"] == "enter";
    return n;
  };
  hello({{"capabilities", {"input"}}});
  EXPECT_EQ(enters(), 1u);
  // The same page says hello again without a reload: told again.
  hello({{"capabilities", {"input"}}});
  EXPECT_EQ(enters(), 2u);
  // A refused hello tells nothing.
  hello({{"v", 2}, {"capabilities", {"input"}}});
  EXPECT_EQ(enters(), 2u);
}

TEST_F(ProgramParts, ARefusedHelloKeepsTheRestartsInARow) {
  rt.renderer_restarts = 1;
  hello({{"v", 2}});
  EXPECT_EQ(rt.renderer_restarts, 1u);
}

TEST_F(ProgramParts, AHelloShowsTheStageBoothViewWithoutAZone) {
  struct Case {
    const char* name;
    bool booth_ok;
    Json capabilities;
    std::optional<bool> shown;  // none: no booth view asked for
  } cases[] = {
      {"booth capability", true, Json::array({"input", "booth"}), true},
      {"booth flag set", true, Json{{"booth", "yes"}}, true},
      {"no booth capability", true, Json{{"booth", false}}, false},
      {"no capabilities", true, nullptr, false},
      {"bundle gives no booth", false, Json::array({"booth"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.booth->clear();
    rig.host->answers.booth_ok = c.booth_ok;
    Json extra = Json::object();
    if (!c.capabilities.is_null()) extra["capabilities"] = c.capabilities;
    hello(extra);
    auto views = rig.booth->calls("view_shown");
    if (!c.shown) {
      EXPECT_TRUE(views.empty());
      continue;
    }
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0]["zone"].is_null());
    EXPECT_EQ(views[0]["shown"], *c.shown);
    EXPECT_EQ(views[0]["now"], rig.time->wall_ms());
  }
  // A refused hello asks for no view.
  rig.booth->clear();
  rig.host->answers.booth_ok = true;
  hello({{"v", 0}, {"capabilities", Json::array({"booth"})}});
  EXPECT_TRUE(rig.booth->calls("view_shown").empty());
}

TEST_F(ProgramParts, MessagesNamedOnlyByTheShortTypeReachTheStageInput) {
  rig.host->answers.booth_ok = true;
  say(Json{{"t", "booth_start"}, {"engagement_id", "e1"}});
  auto steps = rig.booth->calls("page_message");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0]["zone"].is_null());
  EXPECT_EQ(steps[0]["message"]["t"], "booth_start");

  say(Json{{"t", "engage_watch"}, {"ids", Json::array({"e1", "e2"})}});
  EXPECT_EQ(rig.input->state.renderer_watch, (std::vector<std::string>{"e1", "e2"}));

  // "type" is read first: a text "type" decides even when "t" names another message.
  rig.booth->clear();
  say(Json{{"type", "perf"}, {"t", "booth_start"}});
  EXPECT_TRUE(rig.booth->calls("page_message").empty());
}

// ---- boot progress

TEST_F(ProgramParts, TheBootScreenCountsTheCachedAssetsOfTheManifest) {
  rt.boot_progress.emplace();
  rt.boot_progress->mode = "simple";
  put_cached("k1");
  // "k1" is listed twice and counts twice; "k2" is not cached.
  rig.hold(manifest_with(Json::array({{{"key", "k1"}}, {{"key", "k2"}}, {{"key", "k1"}}, {{"x", 1}}})));

  // The hello sends the boot screen its progress.
  hello();
  EXPECT_EQ(boot_progress_sent(), (std::vector<Json>{{{"done", 2}, {"total", 3}}}));

  // A download finished: the fetch report's boot message has the new count.
  put_cached("k2");
  rt.handle_event(FetchReport{});
  EXPECT_EQ(boot_progress_sent(), (std::vector<Json>{{{"done", 3}, {"total", 3}}}));

  // A staged manifest is what the screen waits for: its assets are counted.
  rig.playback->state.staged_manifest = manifest_with(Json::array({{{"key", "k2"}}, {{"key", "k3"}}}));
  link->supervise(rt);
  EXPECT_EQ(boot_progress_sent(), (std::vector<Json>{{{"done", 1}, {"total", 2}}}));

  // Once the boot screen is over nothing is counted any more.
  rt.boot_progress->finished = true;
  put_cached("k3");
  EXPECT_FALSE(rig.playback->asset_tally(rt));
  EXPECT_EQ(rt.boot_progress->progress->done, 1u);
}

TEST_F(ProgramParts, TheTallyChangesOnlyWithTheCountsAndIsClearedWithoutAssets) {
  // Without a boot screen there is nothing to count.
  rig.hold(manifest_with(Json::array({{{"key", "k1"}}})));
  EXPECT_FALSE(rig.playback->asset_tally(rt));

  rt.boot_progress.emplace();
  EXPECT_TRUE(rig.playback->asset_tally(rt));
  EXPECT_FALSE(rig.playback->asset_tally(rt));  // the same counts again
  ASSERT_TRUE(rt.boot_progress->progress);
  EXPECT_EQ(rt.boot_progress->progress->done, 0u);
  EXPECT_EQ(rt.boot_progress->progress->total, 1u);

  rig.hold(manifest_with(Json::array()));
  EXPECT_TRUE(rig.playback->asset_tally(rt));
  EXPECT_FALSE(rt.boot_progress->progress);
  EXPECT_FALSE(rig.playback->asset_tally(rt));
}

// ---- data to the pages

TEST_F(ProgramParts, TheDataDocumentReachesTheZoneViewsWhileZonesAreShown) {
  rig.hold(manifest_with(Json::array()));
  rt.stage.data = std::make_shared<const Json>(Json{{"data_version", "d7"}, {"rows", Json::array({1})}});
  rig.two_zones();
  hello();
  const Json expected = render::message("data", Json{{"data", *rt.stage.data}, {"data_version", "d7"}});
  EXPECT_EQ(rig.rendered_of("data"), (std::vector<Json>{expected}));
  std::vector<std::pair<std::string, Json>> to_zones;
  for (auto& [zone, m] : rig.zone_sent())
    if (m.value("type", std::string()) == "data") to_zones.emplace_back(zone, m);
  ASSERT_EQ(to_zones.size(), 1u);
  EXPECT_EQ(to_zones[0].first, "*");  // every zone view
  EXPECT_EQ(to_zones[0].second, expected);

  // Without zones only the renderer page hears of it.
  rig.host->clear();
  rig.deck->zones_active = false;
  hello();
  EXPECT_EQ(rig.rendered_of("data").size(), 1u);
  EXPECT_TRUE(rig.host->calls("zones_message").empty());
}

// ---- played reports

TEST_F(ProgramParts, ThePlayedReportOfTheSessionNowPlayingFetchesItsProgramme) {
  play_session("S1", Json{{"rolls", Json::array({{{"placement_id", "pl1"}}})}});
  say(Json{{"type", "ended"}, {"placement_ids", Json::array({"pl1"})}});
  ASSERT_EQ(cloud.count("/api/player/played"), 1u);
  EXPECT_EQ(cloud.requests("/api/player/played")[0].json()["story_id"], "story-1");

  run_posted();
  auto asked = cloud.requests("/api/player/program");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("kind"), "session");
  EXPECT_EQ(asked[0].param("id"), "S1");
  EXPECT_EQ(rt.stage.view_key, "s:S1");
}

TEST_F(ProgramParts, APlayedAnswerOfAnotherSessionFetchesNothing) {
  play_session("S1");
  rt.handle_event(PlayedAnswer{std::string("S0")});
  run_posted();
  EXPECT_EQ(cloud.count("/api/player/program"), 0u);
  EXPECT_TRUE(rig.playback->is_current_session_key(rt, "S1"));
  EXPECT_FALSE(rig.playback->is_current_session_key(rt, "S0"));
  rt.stage.playing = Playing::idle_card();
  EXPECT_FALSE(rig.playback->is_current_session_key(rt, "S1"));
}

TEST_F(ProgramParts, APlayedAnswerWithoutASessionAppliesTheViewAfresh) {
  rt.stage.view_key = "f:story-1:2026-12-19";
  rt.logged_in = true;
  rt.sync_route = Runtime::SyncRoute::absent;  // separate requests
  rt.handle_event(PlayedAnswer{std::nullopt});
  EXPECT_EQ(rt.stage.view_key, "");
  EXPECT_EQ(cloud.count("/api/player/manifest"), 1u);
  EXPECT_EQ(cloud.count("/api/player/data"), 1u);
}

// ---- the shell's views

TEST_F(ProgramParts, ViewsBuiltAgainGetTheStageLoadAgain) {
  rig.hold(manifest_with(Json::array()));
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p:a";
  p.program = Json{{"shots", Json::array()}};
  rt.stage.playing = p;
  rt.handle_event(ViewsReady{});
  auto loads = rig.rendered_of("load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["program_key"], "p:a");
  EXPECT_EQ(loads[0]["programme_key"], "p:a");
  ASSERT_TRUE(rig.playback->state.last_load);
  EXPECT_EQ((*rig.playback->state.last_load)["program_key"], "p:a");

  // Nothing playing: no load.
  rig.host->clear();
  rt.stage.playing = Playing::idle_card();
  rt.handle_event(ViewsReady{});
  EXPECT_TRUE(rig.rendered_of("load").empty());
}

TEST_F(ProgramParts, ChangedExtensionsAskTheOriginAgainAndLoadTheProgrammeWithIt) {
  rig.hold(manifest_with(Json::array()));
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p:a";
  p.program = Json{{"shots", Json::array()}};
  rt.stage.playing = p;
  // The widgets' media requests are now decided by the shell: the origin offers them.
  rig.host->answers.ext_media = true;
  rt.handle_event(ExtensionsChanged{});
  EXPECT_EQ(rig.host->calls("extension_origin").size(), 2u);  // the apply, then the load's host record
  EXPECT_EQ(rig.playback->state.ext_origin, "http://bx-ext.localhost");
  auto loads = rig.rendered_of("load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["programme_key"], "p:a");
  EXPECT_EQ(loads[0]["host"]["ext"]["caps"], (Json{"network", "camera", "microphone"}));
  ASSERT_TRUE(rig.playback->state.last_load);
  EXPECT_EQ((*rig.playback->state.last_load)["host"]["ext"]["caps"], (Json{"network", "camera", "microphone"}));

  // Nothing playing: the extensions are applied again, no load goes out.
  rig.host->clear();
  rt.stage.playing = Playing::idle_card();
  rt.handle_event(ExtensionsChanged{});
  EXPECT_EQ(rig.host->calls("extension_origin").size(), 1u);
  EXPECT_TRUE(rig.rendered_of("load").empty());
}

TEST_F(ProgramParts, ChangedExtensionsUnmountWhatTheStageNoLongerOffers) {
  rig.hold(manifest_with(Json::array()));
  rt.mounted_extensions.mounted.push_back(zone_deck::MountedExtension{"gone", "00", {}});
  rt.handle_event(ExtensionsChanged{});
  EXPECT_TRUE(rt.mounted_extensions.mounted.empty());
}

// ---- the render tier

TEST_F(ProgramParts, TheSettingsTierReachesEveryLoadAndAutoLeavesItToTheRenderer) {
  rig.hold(manifest_with(Json::array()));
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p:a";
  p.program = Json::object();
  rt.stage.playing = p;
  for (const auto& tier : {std::optional<std::string>("lite"), std::optional<std::string>()}) {
    rig.host->clear();
    rt.config.render_tier = tier;
    rt.handle_event(ViewsReady{});
    auto loads = rig.rendered_of("load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["tier"], tier ? Json(*tier) : Json(nullptr));
  }
}

TEST(RenderTier, TheSnapshotStartsWithTheShellsTierAndFollowsTheRenderer) {
  bx_test::TempDir dir;
  auto host = std::make_shared<testing::RecordingHost>();
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  auto playback = std::make_shared<testing::PlaybackWithoutInput>();
  RuntimeParts parts;
  parts.playback = playback;
  auto c = testing::test_runtime_config("http://127.0.0.1:9", dir.path());
  c.tier_default = "lite";
  std::optional<EventReceiver> rx;
  auto rt = testing::make_test_runtime(c, host, time, std::make_shared<InlineRequests>(), parts, rx);
  EXPECT_EQ(status_sources(*rt).render["tier"], "lite");
  // The renderer names the tier it chose; one it cannot have leaves the held one.
  Json hello{{"type", "ready"}, {"v", 1}, {"tier", "full"}};
  playback->renderer_message(*rt, hello);
  EXPECT_EQ(status_sources(*rt).render["tier"], "full");
  Json odd{{"type", "ready"}, {"v", 1}, {"tier", "medium"}};
  playback->renderer_message(*rt, odd);
  EXPECT_EQ(status_sources(*rt).render["tier"], "full");
}

// ---- the stage's presenters

TEST_F(ProgramParts, TheStagePresenterMessagePointsTheDeckAndItsMediaAtTheCache) {
  put_cached("k-deck");
  put_cached("k-m1");
  rig.hold(manifest_with(Json::array({{{"key", "k-deck"}, {"asset_id", "deck:abc"}},
                                      {{"key", "k-m1"}, {"asset_id", "a-1"}},
                                      {{"key", "k-m2"}, {"asset_id", "a-2"}}})));
  Playing p;
  p.kind = Playing::Kind::programme;
  p.key = "p:live";
  p.program = Json::object();
  p.session = Json{{"session",
                    {{"_id", "S1"},
                     {"deck",
                      {{"url", "https://svc/deck"},
                       {"sha256", "abc"},
                       {"media_assets", {{"m1", "a-1"}, {"m2", "a-2"}}},
                       {"media_urls", {{"m1", "https://svc/m1"}, {"m2", "https://svc/m2"}, {"m3", "https://svc/m3"}}}}}}},
                   {"presenters", Json::array({"p1"})}};
  rt.stage.playing = p;
  link->presenters(rt, "S1", Json{{"url", "wss://m"}, {"token", "t"}});
  auto sent = rig.rendered_of("presenter");
  ASSERT_EQ(sent.size(), 1u);
  const Json& deck = sent[0]["session"]["deck"];
  EXPECT_EQ(deck.value("local_url", Json(nullptr)), "http://bx-asset.localhost/a/k-deck");
  EXPECT_EQ(deck.value("media_urls", Json(nullptr)), (Json{{"m1", "http://bx-asset.localhost/a/k-m1"},
                                      {"m2", "https://svc/m2"},
                                      {"m3", "https://svc/m3"}}));
  EXPECT_EQ(sent[0]["presenters"], Json::array({"p1"}));
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
