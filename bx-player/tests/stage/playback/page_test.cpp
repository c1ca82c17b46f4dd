// The pages kept in step: the clock message, the playing position, the status
// overlay, channel-and-theme and facts messages, the service's stage messages,
// the live media line, and variables and facts reaching the core's choice.
#include <cstdlib>

#include "bx_player/service/link.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "fixture.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// Stage playback with its own neighbours (the real clock, position and overlay).
struct Page : PlaybackFixture {
  Page() { playback->set_neighbours(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>()); }
  void set_offset(std::int64_t offset) {
    rt->clock = core::Clock([t = time] { return t->wall_ms(); }, [t = time] { return t->monotonic_ms(); }, offset,
                            true);
  }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (auto& m : sent())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
};

TEST_F(Page, ClockGoesOutWhenItMovesOrIsForced) {
  struct Step {
    std::int64_t offset;
    std::optional<std::string> zone;
    bool force;
    bool sent;
  };
  const std::vector<Step> steps = {
      {1000, std::nullopt, false, true},    // the first is always sent
      {1020, std::nullopt, false, false},   // within 20 ms of the last sent
      {1021, std::nullopt, false, true},    // 21 ms away from 1000
      {1021, "Europe/Berlin", false, true}, // the zone changed
      {1021, "Europe/Berlin", false, false},
      {1021, "Europe/Berlin", true, true},  // forced
  };
  for (const auto& s : steps) {
    set_offset(s.offset);
    playback->state.venue_zone = s.zone;
    playback->send_clock(*rt, s.force);
    auto clocks = of_type("clock");
    ASSERT_EQ(clocks.size(), s.sent ? 1u : 0u) << s.offset;
    if (!s.sent) continue;
    EXPECT_EQ(clocks[0], (Json{{"type", "clock"}, {"v", 1}, {"offset_ms", s.offset},
                               {"zone", s.zone ? Json(*s.zone) : Json(nullptr)}}));
  }
}

TEST_F(Page, PositionWithinTheLoopOfShots) {
  struct Case {
    const char* what;
    Json shots;
    std::int64_t epoch;
    std::int64_t now;
    std::int64_t position;
  };
  const std::vector<Case> cases = {
      {"loop", Json::array({{{"durationMs", 4000}}, {{"durationMs", 6000}}, {{"durationMs", "x"}}, 7}), 1000, 25500,
       4500},
      {"before the epoch", Json::array({{{"durationMs", 10000}}}), 30000, 25000, 5000},
      {"negative shot", Json::array({{{"durationMs", 10000}}, {{"durationMs", -500}}}), 0, 10000, 500},
      {"zero-length loop", Json::array({{{"durationMs", 500}}, {{"durationMs", -500}}}), 0, 12345, 0},
      {"no shots", Json::array(), 0, 777, 0},
  };
  for (const auto& c : cases) {
    rt->stage.playing = programme("p1", Json{{"shots", c.shots}}, c.epoch);
    playback->state.last_play = render::message("play", Json{{"program_key", "p1"}, {"epoch", c.epoch}});
    time->set_wall(c.now);
    set_offset(0);
    playback->send_position(*rt);
    auto plays = of_type("play");
    ASSERT_EQ(plays.size(), 1u) << c.what;
    EXPECT_EQ(plays[0]["position_ms"], c.position) << c.what;
    EXPECT_EQ(plays[0]["at"], c.now) << c.what;
    EXPECT_EQ(plays[0]["offset_ms"], 0) << c.what;
    EXPECT_EQ(plays[0]["programme_key"], "p1") << c.what;
  }
  // Not a programme, or no usable epoch: the held play goes out unchanged.
  rt->stage.playing = Playing::idle_card();
  playback->send_position(*rt);
  EXPECT_FALSE(of_type("play").at(0).contains("position_ms"));
  rt->stage.playing = programme("p1", Json{{"shots", Json::array({{{"durationMs", 100}}})}});
  playback->state.last_play = render::message("play", Json{{"program_key", "p1"}, {"epoch", 1.5}});
  playback->send_position(*rt);
  EXPECT_FALSE(of_type("play").at(0).contains("position_ms"));
  // Nothing played: nothing sent.
  playback->state.last_play.reset();
  playback->send_position(*rt);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Page, OverlayCards) {
  rt->config.cell = "B2";
  rt->config.device_id = "device-1234567";
  rt->stage_name = "Lobby";
  rt->notice = "Gone.";
  const std::int64_t now = rt->server_now();
  // A link problem wins over identify; the cell label rides along.
  rt->link_state = "revoked";
  rt->identify_until = now + 10000;
  rt->cell_label_until = now + 10000;
  auto o = playback->status_overlay(*rt);
  EXPECT_EQ(o, (Json{{"type", "overlay"}, {"v", 1}, {"kind", "revoked"}, {"stage_name", "Lobby"},
                     {"message", "Gone."}, {"cell_label", "B2"}}));
  // Identify.
  rt->link_state = "running";
  o = playback->status_overlay(*rt);
  EXPECT_EQ(o["kind"], "identify");
  EXPECT_EQ(o["title"], "Lobby");
  EXPECT_EQ(o["lines"], (Json{"Panel B2", "Device device-1", host->render_caps().platform}));
  rt->stage_name.reset();
  rt->config.cell.reset();
  rt->config.device_id = "dev";
  o = playback->status_overlay(*rt);
  EXPECT_EQ(o["title"], "This screen");
  EXPECT_EQ(o["lines"][0], "Single screen");
  EXPECT_EQ(o["lines"][1], "Device dev");
  EXPECT_EQ(o["cell_label"], nullptr);
  // Waiting: connecting, then offline once the stage has started.
  rt->identify_until = 0;
  rt->cell_label_until = 0;
  o = playback->status_overlay(*rt);
  EXPECT_EQ(o["kind"], "waiting");
  EXPECT_EQ(o["message"], "Connecting\u2026");
  EXPECT_FALSE(o.contains("cell_label"));
  rt->stage_started = true;
  EXPECT_EQ(playback->status_overlay(*rt)["message"], "Offline \u2014 retrying");
  // Playing a programme: none.
  hold(manifest_doc("m1"));
  rt->stage.playing = programme("p1", Json::object());
  EXPECT_EQ(playback->status_overlay(*rt), (Json{{"type", "overlay"}, {"v", 1}, {"kind", "none"}}));
}

TEST_F(Page, IdleCard) {
  Json m = manifest_doc("m1");
  m["stage"] = {{"venue_name", 5}, {"workspace_name", "Acme"}};
  hold(m);
  playback->state.venue_zone = "Europe/Paris";
  time->set_wall(1'700'000'000'000);  // 22:13 UTC, 23:13 in Paris
  rt->stage.playing = Playing::idle_card();
  struct Case {
    Json at_min;
    const char* at;
  };
  for (const auto& c : std::vector<Case>{{1500, "01:00"}, {-30, "23:30"}, {61.5, "00:00"}, {"x", "00:00"}}) {
    rt->stage.selection = {{"playback", {{"next", {{"label", "Talk"}, {"source", "s"}, {"at_min", c.at_min}}}}}};
    auto o = playback->status_overlay(*rt);
    EXPECT_EQ(o["kind"], "idle");
    EXPECT_EQ(o["idle"]["next"], (Json{{"label", "Talk"}, {"at", c.at}})) << c.at_min.dump();
    EXPECT_EQ(o["idle"]["place"], "Acme");
    EXPECT_EQ(o["idle"]["time"], "23:13");
    EXPECT_EQ(o["idle"]["status"], nullptr);
  }
  rt->stage.selection = {{"playback", {{"next", {{"label", "Talk"}, {"source", nullptr}}}}}};
  EXPECT_EQ(playback->status_overlay(*rt)["idle"]["next"], nullptr);
  // The zone is left out when the computer's own zone is the venue's.
  const char* before = std::getenv("TZ");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(playback->status_overlay(*rt)["idle"]["zone"], nullptr);
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(playback->status_overlay(*rt)["idle"]["zone"], "Europe/Paris");
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
}

TEST_F(Page, OverlayIsPushedOnChangeOrForce) {
  playback->push_status_overlay(*rt, false);
  playback->push_status_overlay(*rt, false);
  EXPECT_EQ(of_type("overlay").size(), 1u);
  playback->push_status_overlay(*rt, true);
  EXPECT_EQ(of_type("overlay").size(), 1u);
  rt->link_state = "bad_link";
  playback->push_status(*rt);
  auto o = of_type("overlay");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0]["kind"], "bad_link");
}

TEST_F(Page, ChannelThemeAndFactsMessages) {
  EXPECT_EQ(channel_theme_message(Json{{"channel", {{"channel_id", "c1"}}}, {"theme", "dark"}}),
            (Json{{"type", "vars"}, {"v", 1}, {"channel", "c1"}, {"theme", "dark"}}));
  EXPECT_EQ(channel_theme_message(Json{{"channel", 5}, {"theme", {{"theme_id", 3}}}}),
            (Json{{"type", "vars"}, {"v", 1}, {"channel", nullptr}, {"theme", nullptr}}));
  EXPECT_EQ(channel_theme_message(Json::array()), (Json{{"type", "vars"}, {"v", 1}, {"channel", nullptr},
                                                         {"theme", nullptr}}));
  EXPECT_EQ(facts_message(std::nullopt), (Json{{"type", "facts"}, {"v", 1}, {"facts", nullptr}}));
  EXPECT_EQ(facts_message(Json{{"a", 1}}), (Json{{"type", "facts"}, {"v", 1}, {"facts", {{"a", 1}}}}));
}

TEST_F(Page, HelloReplaysClockOverlayVariablesAndFacts) {
  rt->stage.vars_text = R"({"channel":"c9"} )";
  rt->stage.facts = Json{{"open", true}};
  hello();
  auto types_sent = types(sent());
  for (const char* t : {"clock", "overlay", "vars", "facts"})
    EXPECT_EQ(std::count(types_sent.begin(), types_sent.end(), t), 1) << t;
  // A live monitor on: the page is told again, without "v".
  struct MonitorOn : bx_player::testing::NullCommands {
    bool monitor_on(Runtime&) override { return true; }
  };
  rt->parts.commands = std::make_shared<MonitorOn>();
  hello();
  auto monitor = of_type("monitor");
  ASSERT_EQ(monitor.size(), 1u);
  EXPECT_EQ(monitor[0], (Json{{"type", "monitor"}, {"on", true}}));
  // Not parsable: no variables message.
  rt->stage.vars_text = "{nope";
  hello();
  types_sent = types(sent());
  EXPECT_EQ(std::count(types_sent.begin(), types_sent.end(), "vars"), 0);
  EXPECT_EQ(std::count(types_sent.begin(), types_sent.end(), "clock"), 1);  // forced again
}

TEST_F(Page, NoLocalRecordsBeforeTheFirstCollectionsAndSessionMediaOnHello) {
  playback->collections_text(*rt);
  EXPECT_TRUE(of_type("local_records").empty());
  // A hello with a session current asks for its media (once: a request is then in flight).
  Playing p = programme("s:s1", Json::object());
  p.session = Json{{"session", {{"_id", "s1"}}}};
  rt->stage.playing = p;
  hello();
  hello();
  EXPECT_EQ(cloud.count("/api/player/session-media"), 1u);
  EXPECT_TRUE(of_type("local_records").empty());
}

// ---- stage messages

struct StageMessages : Page {
  void stage(Json m, bool synced = false) { playback->apply_stage_message(*rt, m, synced); }
};

TEST_F(StageMessages, Routing) {
  hold(manifest_doc("m1"), Json{{"data_version", "d1"}});
  playback->state.staged_manifest = manifest_doc("m2");
  playback->state.staged_data = Json{{"data_version", "d2"}};
  struct Case {
    const char* what;
    Json msg;
    bool synced;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), false, {}},
      {"run on the public channel", {{"reason", "run"}, {"run", Json::object()}}, false, {}},
      {"run on the private channel", {{"reason", "run"}, {"run", Json::object()}}, true, {"run_order"}},
      {"staged manifest", {{"manifest_version", "m2"}}, false, {}},
      {"current manifest", {{"reason", "manifest"}, {"manifest_version", "m1"}}, false, {}},
      {"new manifest", {{"manifest_version", "m3"}}, false, {"fetch_manifest"}},
      {"no version", {{"reason", "x"}}, false, {"fetch_manifest"}},
      {"vars with a manifest version", {{"vars", {{"channel", "c"}}}, {"manifest_version", "m3"}}, false,
       {"fetch_manifest"}},
      {"data reason", {{"reason", "data"}, {"manifest_version", "m3"}, {"data_version", "d9"}}, false, {"fetch_data"}},
      {"held data", {{"data_version", "d2"}}, false, {}},
      {"new data", {{"data_version", "d3"}}, false, {"fetch_data"}},
      {"vars and data version", {{"vars", {{"channel", "c"}}}, {"data_version", "d3"}}, false, {}},
  };
  for (const auto& c : cases) {
    notes->steps.clear();
    stage(c.msg, c.synced);
    EXPECT_EQ(notes->steps, c.steps) << c.what;
  }
}

TEST_F(StageMessages, CommandsForAnotherDeviceAreIgnored) {
  // The status push goes through the player link; the fixture's link notes nothing
  // of it, so what is checked is that another device's command never gets there.
  auto link = std::make_shared<PlayerLink>();
  rt->parts.link = link;
  rt->link_state = "running";
  stage({{"reason", "command"}, {"device_id", "someone-else"}});
  EXPECT_FALSE(rt->pending_sync.heartbeat.has_value());
  EXPECT_EQ(cloud.count("/api/player/heartbeat"), 0u);
}

// Playback that tells the link what plays (the link's reading of a session programme).
struct TellsWhatPlays : bx_player::testing::PlaybackWithoutInput {
  using bx_player::testing::PlaybackWithoutInput::PlaybackWithoutInput;
  std::optional<std::string> playing_run_key(Runtime& rt) override {
    if (!rt.stage.playing.is_programme()) return std::nullopt;
    return rt.stage.playing.key;
  }
  const Json* playing_content(Runtime& rt) override {
    return rt.stage.playing.session ? &*rt.stage.playing.session : nullptr;
  }
};

TEST_F(StageMessages, SessionRefreshTriggersAreThrottled) {
  playback =
      std::make_shared<TellsWhatPlays>(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>());
  rt->parts.playback = playback;
  hold(manifest_doc("m1"));
  Playing p = programme("s:sess", Json::object());
  p.session = Json{{"session", {{"_id", "sess"}}}};
  rt->stage.playing = p;
  const Json refresh = {{"reason", "session"}, {"manifest_version", "m1"}};
  ASSERT_TRUE(session_refresh::refresh_reason(refresh));
  stage(refresh);
  EXPECT_EQ(notes->count("fetch_triggers"), 1u);
  time->advance(3000);
  stage(refresh);
  EXPECT_EQ(notes->count("fetch_triggers"), 1u);
  ASSERT_TRUE(rt->trigger_gate.pending);
  EXPECT_EQ(*rt->trigger_gate.pending, rt->server_now() - 3000 + 5000);
}

// ---- variables and facts reach the core's choice

TEST_F(StageMessages, VariablesAndFactsReachTheSelection) {
  auto link = std::make_shared<PlayerLink>();
  rt->parts.link = link;
  auto show = bx_player::testing::null_neighbours::show_alone();
  rt->parts.show = show;
  rt->link_state = "running";
  // Booked all day with "k1", and blank while the live camera is live.
  const Json booking = {{"_id", "b1"},  {"story_id", "s1"}, {"stage_id", "st"}, {"start_min", 0},
                        {"end_min", 0}, {"enabled", true},  {"rule", {{"repeat", "daily"}}}};
  const Json when_live = Json::array({{{"sensor", "live_camera"}, {"op", "is_live"}}});
  hold(Json{{"manifest_version", "m1"},
            {"stage", {{"_id", "st"}}},
            {"schedule",
             {{"callSheet", Json::array({booking})},
              {"conditional", Json::array({{{"id", "dark"}, {"source", {{"kind", "blank"}}}, {"when", when_live}}})}}},
            {"programs", Json::array({{{"key", "k1"}, {"story_id", "s1"}, {"valid_from", 0},
                                       {"valid_to", 4'000'000'000'000}}})}});
  show->select(*rt, true);
  ASSERT_TRUE(rt->stage.selection.is_object()) << rt->stage.selection.dump();
  EXPECT_NE(rt->stage.selection["play"]["kind"], "blank") << rt->stage.selection.dump();
  // The heartbeat's facts: the condition holds.
  link->apply_facts(*rt, Json{{"live_camera", {{"live", true}}}});
  ASSERT_TRUE(rt->stage.facts);
  EXPECT_EQ(rt->stage.selection["play"]["kind"], "blank") << rt->stage.selection.dump();
  // The operator's channel, from a stage message: the choice's variables carry it.
  stage({{"reason", "vars"}, {"vars", {{"channel", "news"}}}});
  EXPECT_EQ(rt->stage.selection["playback"]["vars"]["channel"]["channel_id"], "news") << rt->stage.selection.dump();
  EXPECT_EQ(rt->stage.selection["playback"]["vars"]["channel"]["by"], "operator");
  // Facts taken away: the booked programme again.
  link->apply_facts(*rt, std::nullopt);
  EXPECT_NE(rt->stage.selection["play"]["kind"], "blank");
}

// ---- live media line

TEST(LiveMediaLine, Derivation) {
  const Json media = {{"url", "wss://m"}, {"token", "t"}, {"room", "r"}};
  Json cast = {{"line", {{"media", media}, {"epoch", 5}}}, {"live", {{"identity", "ann"}, {"audio", true}, {"muted", true}}}};
  auto l = live_media_line(&cast, true, 100, 2);
  EXPECT_EQ(l.record["line"], (Json{{"url", "wss://m"}, {"token", "t"}, {"room", "r"}, {"epoch", 5}}));
  EXPECT_EQ(l.record["live"], "ann");
  EXPECT_EQ(l.record["audio"], "ann");  // "audio" wins over "muted"
  EXPECT_EQ(live_media_line(&cast, false, 100, 2).record["audio"], nullptr);
  cast["live"] = {{"identity", "ann"}, {"muted", false}};
  EXPECT_EQ(live_media_line(&cast, true, 100, 2).record["audio"], "ann");
  cast["live"] = {{"identity", "ann"}};
  EXPECT_EQ(live_media_line(&cast, true, 100, 2).record["audio"], nullptr);
  cast["live"] = {{"identity", ""}};
  EXPECT_EQ(live_media_line(&cast, true, 100, 2).record["live"], nullptr);
  // No token: the empty line, whoever is live.
  Json no_token = cast;
  no_token["line"]["media"].erase("token");
  no_token["live"] = {{"identity", "ann"}};
  EXPECT_EQ(live_media_line(&no_token, true, 100, 2).record, Json::object());
  EXPECT_EQ(live_media_line(nullptr, true, 100, 2).record, Json::object());
  // Handovers: pending, due at "at", ignored to the live identity.
  cast["live"] = {{"identity", "ann"}, {"audio", true}};
  cast["handover"] = {{"to", {{"identity", "bob"}, {"audio", true}}}, {"at", 200}};
  l = live_media_line(&cast, true, 100, 2);
  EXPECT_EQ(l.handover_at, 200);
  EXPECT_EQ(l.record["handover"], (Json{{"to", "bob"}, {"from", "ann"}, {"at", 200}, {"due", false}}));
  EXPECT_EQ(l.record["live"], "ann");
  l = live_media_line(&cast, true, 200, 2);
  EXPECT_FALSE(l.handover_at);
  EXPECT_EQ(l.record["handover"]["due"], true);
  EXPECT_EQ(l.record["live"], "bob");
  EXPECT_EQ(l.record["audio"], "bob");
  cast["handover"] = {{"to", {{"identity", "ann"}}}, {"at", 200}};
  EXPECT_EQ(live_media_line(&cast, true, 100, 2).record["handover"], nullptr);
  // Warm: distinct, without the live identity, at most warm_max.
  cast.erase("handover");
  cast["warm"] = Json::array({{{"identity", "ann"}}, {{"identity", "cy"}}, {{"identity", "ann"}}, 4,
                              {{"identity", "cy"}}, {{"identity", "dee"}}, {{"identity", "eve"}}});
  EXPECT_EQ(live_media_line(&cast, true, 100, 2).record["warm"], (Json{"cy", "dee"}));
  EXPECT_EQ(live_media_line(&cast, true, 100, 0).record["warm"], Json::array());
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
