// Presence, the hand pointer's step input, stage touch, the stage's
// interaction settings, the routing to the renderer page and the zones, the
// engagement watch and fetches, and the booth's placement.

#include "audience/stage_input/fixture.hpp"
#include "support/fake_cloud.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

using testing::FakeCloud;
using testing::Reply;

// presence_on stores the manifest before it applies anything, because apply_stage_presence is
// given only the runtime and has to find the settings in the document held there. The default
// argument is an empty object, which is enough to turn presence on.
struct VisitorTest : StageInputFixture {
  void presence_on(Json presence = Json::object()) {
    hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"presence", std::move(presence)}}}});
    input->apply_stage_presence(*rt);
  }
};

// Builds a hand report whose first hand is "Right" and whose others are "Left", each with 21
// landmarks. The numbers carry more digits than the step input keeps, so a test can see the
// rounding: a score of 0.987654 must arrive as 0.9877.
HandFrame report_of(std::size_t hands, double now = 1000.5) {
  HandFrame f;
  for (std::size_t i = 0; i < hands; ++i) {
    HandResult h;
    h.handedness = i == 0 ? "Right" : "Left";
    h.score = 0.987654;
    // Landmarks are kept to six decimals: 0.1234567 becomes 0.123457, and -0.00000049 is small
    // enough to round to zero. Adding i shifts the second hand's x by 1, which tells the hands
    // apart.
    for (int p = 0; p < 21; ++p) h.landmarks.push_back({0.1234567 + i, 0.5, -0.00000049});
    f.hands.push_back(h);
  }
  f.now_ms = now;
  f.aspect = 16.0 / 9.0;
  return f;
}

// Settings are normalised before they reach the core, not passed through: a load of "high" arrives
// as "normal" and hands as false, while near keeps its 0.5.
TEST_F(VisitorTest, PresenceSettingsAccepted) {
  // Presence given as a bare true is not an object and yields no settings at all.
  presence_on(true);
  EXPECT_FALSE(input->state.presence_settings);
  presence_on(Json{{"near", 0.5}, {"load", "high"}, {"hands", true}});
  ASSERT_TRUE(input->state.presence_settings);
  core.answer("presence.step", Json{{"state", nullptr}, {"hands", false}, {"changed", false}});
  // Both optional arguments are empty here, which is a step with no face seen. The core must then
  // get an explicit null for "face", and the time from the runtime's server clock.
  input->presence_step(*rt, std::nullopt, std::nullopt);
  const Json in = core.inputs("presence.step").back();
  EXPECT_EQ(in["settings"]["load"], "normal");
  EXPECT_EQ(in["settings"]["hands"], false);
  EXPECT_EQ(in["settings"]["near"], 0.5);
  EXPECT_TRUE(in["face"].is_null());
  EXPECT_EQ(in["at"], rt->server_now());
  // A wall panel gets no presence.
  rt->config.cell = "A1";
  presence_on(Json::object());
  EXPECT_FALSE(input->state.presence_settings);
}

// The core's next_ms answer sets how often the camera side looks for a face. The value is shared
// through an atomic in camera_shared, which exists once presence is applied.
TEST_F(VisitorTest, NextMsBoundsTheFacePeriod) {
  presence_on();
  ASSERT_TRUE(input->state.camera_shared);
  struct Row {
    Json next;
    std::uint64_t period;
  };
  // The row order matters, since all rows run on one fixture. 20 is raised to 100 and 9000 is cut
  // to 5000, while 700 passes as it is. The fraction 2.5 and the negative -3 are ignored, so the
  // period stays at the 700 left by the third row.
  const Row rows[] = {{20, 100}, {9000, 5000}, {700, 700}, {2.5, 700}, {-3, 700}};
  for (const auto& r : rows) {
    core.answer("presence.step", Json{{"next_ms", r.next}, {"changed", false}});
    input->presence_step(*rt, 0.2, 10.0);
    EXPECT_EQ(input->state.camera_shared->detect_period_ms.load(), r.period) << r.next;
  }
}

// Repeats one presence answer to show that an unchanged step causes neither a status report nor a
// variables message, then lets the step fail.
TEST_F(VisitorTest, QuietStepsSelectNothingAndAFailedStepKeepsTheState) {
  presence_on();
  core.answer("presence.step", Json{{"state", {{"s", 1}}}, {"presence", {{"near", false}}}, {"changed", false}});
  input->presence_step(*rt, 0.1, 5.0);
  // The first step may have asked for a report and sent variables, so both traces are wiped here.
  // Only what the second, identical step does is then measured.
  rt->report_due_at.reset();
  host->clear();
  input->presence_step(*rt, 0.1, 5.0);
  EXPECT_FALSE(rt->report_due_at);
  EXPECT_TRUE(rendered_of("vars").empty());
  core.fail("presence.step", "presence.step: invalid input: at");
  input->presence_step(*rt, 0.1, 5.0);
  // The failed step leaves the state of the last good one in place, so the next step can go on
  // from {"s": 1} and need not start over. The failure shows only in last_error.
  EXPECT_EQ(input->state.presence_state, (Json{{"s", 1}}));
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "presence");
  // Presence turned off with a document held: variables with null presence.
  host->clear();
  hold(Json{{"manifest_version", "m2"}, {"stage", {{"_id", "st"}}}});
  input->apply_stage_presence(*rt);
  EXPECT_FALSE(rt->stage.presence);
  ASSERT_FALSE(rendered_of("vars").empty());
  EXPECT_TRUE(rendered_of("vars").back()["presence"].is_null());
}

// Traces one hand report into the "hand.step" input: which hands are kept, how numbers are
// rounded, which defaults fill the settings and how the core's state travels from one step to the
// next.
TEST_F(VisitorTest, HandStepInput) {
  core.answer("hand.tuning", Json{{"max_hands", 2}});
  renderer(Json::array({"input", "multi_pointer"}));
  // The width of 0 is unusable and falls back to 1920, while the valid height of 720 is kept. The
  // fallback works for each side on its own, so the canvas below is 1920 by 720.
  interaction({{"enabled", true}, {"hand", true}, {"gain", 2}, {"click", "pinch"}}, {{"width", 0}, {"height", 720}});
  core.answer("hand.step", Json{{"state", {{"t", 1}}}});
  // Three hands go in, but the tuning's max_hands of 2 lets only the first two through.
  input->hand_pointer(*rt, report_of(3));
  ASSERT_EQ(core.inputs("hand.step").size(), 1u);
  const Json in = core.inputs("hand.step")[0];
  EXPECT_EQ(in["canvas"], (Json{{"height", 720.0}, {"width", 1920.0}}));
  ASSERT_EQ(in["hands"].size(), 2u);
  EXPECT_EQ(in["hands"][0]["handedness"], "Right");
  EXPECT_EQ(in["hands"][0]["score"], 0.9877);
  EXPECT_EQ(in["hands"][0]["landmarks"].size(), 21u);
  // Number comparison treats -0.0 and 0.0 as equal, so this line proves that the tiny third
  // coordinate was rounded away, not which sign the zero has.
  EXPECT_EQ(in["hands"][0]["landmarks"][0], (Json{0.123457, 0.5, -0.0}));
  EXPECT_EQ(in["now"], 1000.5);
  EXPECT_EQ(in["tuning"], (Json{{"max_hands", 2}}));
  EXPECT_EQ(in["settings"]["gain"], 2.0);
  EXPECT_EQ(in["settings"]["click"], "pinch");
  EXPECT_EQ(in["settings"]["aspect"], 16.0 / 9.0);
  // No box was configured, so these are the default margins.
  EXPECT_EQ(in["settings"]["box"], (Json{{"top", 0.1}, {"right", 0.15}, {"bottom", 0.1}, {"left", 0.15}}));
  EXPECT_TRUE(in["state"].is_null());
  EXPECT_EQ(input->state.hand_state, (Json{{"t", 1}}));
  // The state is opaque to the player: null on the first step, then whatever the core last
  // returned. The second call has to hand {"t": 1} back unchanged.
  input->hand_pointer(*rt, report_of(1));
  EXPECT_EQ(core.inputs("hand.step")[1]["state"], (Json{{"t", 1}}));
}

// With an empty tuning object the step input takes a simpler shape: one hand only, given as a
// plain list of 21 landmarks without handedness or score, and no aspect in the settings.
TEST_F(VisitorTest, HandStepWithoutTuningSendsBareLists) {
  core.answer("hand.tuning", Json::object());
  renderer(Json::array({"input", "multi_pointer"}));
  interaction({{"enabled", true}, {"hand", true}});
  // The "events" value is a string here and not a list, and the call still has to finish normally.
  core.answer("hand.step", Json{{"state", nullptr}, {"events", "none"}});
  input->hand_pointer(*rt, report_of(2));
  const Json in = core.inputs("hand.step")[0];
  ASSERT_EQ(in["hands"].size(), 1u);
  EXPECT_TRUE(in["hands"][0].is_array());
  EXPECT_EQ(in["hands"][0].size(), 21u);
  EXPECT_EQ(in["tuning"], Json::object());
  EXPECT_FALSE(in["settings"].contains("aspect"));
  EXPECT_EQ(in["canvas"], (Json{{"height", 1080.0}, {"width", 1920.0}}));
}

// Whether a report reaches the core depends on two gates in turn: hand input must be enabled in
// the interaction settings, and if presence is configured someone must be near.
TEST_F(VisitorTest, HandGate) {
  core.answer("hand.step", Json{{"state", nullptr}});
  // Hand input off: dropped even with the override.
  interaction({{"enabled", true}});
  auto gated = report_of(1);
  // This flag is the override the comments below speak of. It gets a report past the presence gate
  // but not past disabled hand input.
  gated.gated = true;
  input->hand_pointer(*rt, gated);
  EXPECT_TRUE(core.inputs("hand.step").empty());
  // Presence configured and nobody near: only the override passes.
  hold(Json{{"manifest_version", "m1"},
            {"stage", {{"_id", "st"}, {"presence", Json::object()}, {"interaction", {{"enabled", true}, {"hand", true}}}}}});
  input->apply_stage_presence(*rt);
  // No presence step has run since presence was applied, so nobody counts as near and this report
  // without the flag is dropped.
  input->hand_pointer(*rt, report_of(1));
  EXPECT_TRUE(core.inputs("hand.step").empty());
  input->hand_pointer(*rt, gated);
  EXPECT_EQ(core.inputs("hand.step").size(), 1u);
  // A failed step is the runtime's last error "hand".
  core.fail("hand.step", "hand.step: invalid input");
  input->hand_pointer(*rt, gated);
  EXPECT_EQ((*rt->last_error)["code"], "hand");
}

// Touch positions arrive as shares of the view and leave as canvas pixels. The x of 1.5 is limited
// to 1 and gives 1 * 1280 = 1280, and y gives 0.25 * 720 = 180.
TEST_F(VisitorTest, TouchOnTheBoothViewBecomesAStagePointer) {
  renderer(Json::array({"input"}));
  core.answer("interaction.step", Json{{"memory", Json::object()}, {"changed", "interactive"}});
  interaction({{"enabled", true}}, {{"width", 1280}, {"height", 720}});
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "down"}, {"x", 1.5}, {"y", 0.25}});
  const auto inputs = rendered_of("input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["event"], (Json{{"kind", "pointer"}, {"phase", "down"}, {"source", "touch"}, {"x", 1280.0},
                                      {"y", 180.0}}));
  // JSON equality accepts the integer 1280 as equal to 1280.0, so the number type needs a check of
  // its own.
  EXPECT_TRUE(inputs[0]["event"]["x"].is_number_float());
  EXPECT_EQ(rendered_of("interact").size(), 1u);
  host->clear();
  // "tap" is not a pointer phase that gets forwarded, so nothing at all may reach the renderer.
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "tap"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_TRUE(host->rendered().empty());
}

// A screen with a cell is a wall panel. If its manifest has a wall entry, interaction is refused
// unless the wall is spanning or a remote sender offers hands. An empty wall entry counts as not
// spanning.
TEST_F(VisitorTest, WallAndZoneRulesOfTheInteractionSettings) {
  rt->config.cell = "A1";
  interaction({{"enabled", true}}, {{"wall", {{"spanning", true}}}});
  EXPECT_FALSE(input->state.interaction.refusal);
  interaction({{"enabled", true}}, {{"wall", {{"spanning", false}}}});
  EXPECT_EQ(input->state.interaction.refusal, "wall_panel");
  interaction({{"enabled", true}}, {{"wall", Json::object()}});
  EXPECT_EQ(input->state.interaction.refusal, "wall_panel");
  // An offer of "hands" from a remote sender lifts the refusal for the same manifest that was
  // refused just above.
  remote_senders->offered = {"hands"};
  interaction({{"enabled", true}}, {{"wall", Json::object()}});
  EXPECT_FALSE(input->state.interaction.refusal);
  // The offer is withdrawn first, so that the next case passes only because its manifest has no
  // wall entry.
  remote_senders->offered.clear();
  interaction({{"enabled", true}});
  EXPECT_FALSE(input->state.interaction.refusal);
  // A stage without interaction takes that of its first zone that has it.
  rt->config.cell.reset();
  two_zones();
  // Having interaction means having it enabled. Zone A sets hand but is disabled and is passed
  // over, so the settings come from zone B, which the "dwell" click proves.
  hold(Json{{"manifest_version", "m1"},
            {"stage", {{"_id", "st"}, {"interaction", {{"enabled", false}}}}},
            {"zones",
             {{{"stage", {{"_id", "A"}, {"interaction", {{"enabled", false}, {"hand", true}}}}}},
              {{"stage", {{"_id", "B"}, {"interaction", {{"enabled", true}, {"click", "dwell"}}}}}}}}});
  input->apply_interaction_config(*rt);
  EXPECT_FALSE(input->state.interaction.refusal);
  EXPECT_EQ(input->state.interaction.config.click, "dwell");
}

// zone_list joins the zones on screen with those of a pending arrangement, each id once.
TEST_F(VisitorTest, ZoneListAndInitialState) {
  initial_zone_state(*deck, 4);
  EXPECT_TRUE(zone_list(*deck).empty());
  EXPECT_EQ(deck->current.id, "full");
  EXPECT_EQ(deck->perf_state->zones_max, 4u);
  // A is in both arrangements, silent in the current one and with audio in the pending one, and is
  // listed once with audio. B is only current and C only pending, so the order is the current
  // zones first, then the new ones.
  deck->current.zones = {zones::Zone{"A", {}, false}, zones::Zone{"B", {}, false}};
  zones::Arrangement next;
  next.id = "n";
  next.zones = {zones::Zone{"A", {}, true}, zones::Zone{"C", {}, false}};
  deck->pending = zone_deck::ZoneDeck::Pending{next, 0};
  std::vector<std::string> got;
  for (const auto& z : zone_list(*deck)) got.push_back(z.zone_id + (z.audio ? "+" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"A+", "B", "C"}));
}

// Without zones both the mode change and the pointer go to the renderer page, and nothing is sent
// to a zone.
TEST_F(VisitorTest, RoutingWithoutZonesGoesToTheRenderer) {
  renderer(Json::array({"input"}));
  core.answer("interaction.step", Json{{"memory", Json::object()}, {"changed", "interactive"}});
  interaction({{"enabled", true}});
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "down"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_EQ(rendered_of("interact").size(), 1u);
  EXPECT_EQ(rendered_of("input").size(), 1u);
  EXPECT_TRUE(zone_sent().empty());
  // The visit ends: the renderer hears the exit, then its play message again (one).
  playback->state.last_play = Json{{"type", "play"}, {"v", 1}, {"key", "k1"}};
  core.answer("interaction.step", Json{{"memory", Json::object()}, {"changed", "passive"}});
  host->clear();
  input->interaction_tick(*rt);
  std::vector<std::string> types;
  // Type and mode are joined into one word, so "interactexit" is an interact message with mode
  // "exit". The play message has no mode and stays "play".
  for (const auto& m : host->rendered()) types.push_back(m["type"].get<std::string>() + m.value("mode", std::string()));
  EXPECT_EQ(types, (std::vector<std::string>{"interactexit", "play"}));
}

// A zone hears "interact" only when a pointer first lands in it, not when the stage as a whole
// becomes interactive. The x of 0.25 falls in A and 0.75 in B.
TEST_F(VisitorTest, RoutingEntersEachZoneBeforeItsFirstInput) {
  renderer(Json::array({"input"}));
  two_zones();
  hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"interaction", {{"enabled", true}}}}}});
  core.answer("interaction.step", Json{{"memory", Json::object()}, {"changed", "interactive"}});
  input->apply_interaction_config(*rt);
  host->clear();
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "down"}, {"x", 0.25}, {"y", 0.5}});
  // From here the core reports no further change, so B's "interact" can come only from the routing
  // and not from a new mode switch.
  core.answer("interaction.step", Json{{"memory", Json::object()}});
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "up"}, {"x", 0.25}, {"y", 0.5}});
  input->stage_touch(*rt, Json{{"t", "pointer"}, {"kind", "down"}, {"x", 0.75}, {"y", 0.5}});
  std::vector<std::string> seen;
  for (const auto& [zone, m] : zone_sent()) seen.push_back(zone + ":" + m["type"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"A:interact", "A:input", "A:input", "B:interact", "B:input"}));
  EXPECT_TRUE(rendered_of("interact").empty());
  EXPECT_TRUE(rendered_of("input").empty());
  // The exit goes to A and B only, then the zones' timing.
  host->clear();
  core.answer("interaction.step", Json{{"memory", Json::object()}, {"changed", "passive"}});
  input->interaction_tick(*rt);
  // A set is used since neither the order of the exits nor the timing messages sent beside them
  // matter here.
  std::set<std::string> exits;
  for (const auto& [zone, m] : zone_sent())
    if (m["type"] == "interact") exits.insert(zone + ":" + m["mode"].get<std::string>());
  EXPECT_EQ(exits, (std::set<std::string>{"A:exit", "B:exit"}));
  // Both records must be empty after the exit, or the next visit would treat A and B as already
  // entered and skip their "interact".
  EXPECT_TRUE(input->state.entered_zones.empty());
  EXPECT_TRUE(input->state.pointer_zones.empty());
}

// The watch limit comes from the device settings and is kept between 1 and 500, with 100 when
// unset. The 600 ids exceed each of these, so the limit alone decides the count.
TEST_F(VisitorTest, EngagementWatchLimitsAndOrder) {
  struct Row {
    std::optional<std::uint32_t> max;
    std::size_t watched;
  };
  for (const Row& r : {Row{0, 1}, Row{1000, 500}, Row{std::nullopt, 100}}) {
    // Each row gets its own rig, so subscriptions from one limit do not count towards the next.
    StageInputRig f;
    if (r.max) f.settings_with([&](settings::DeviceSettings& d) { d.engage_watch_max = *r.max; });
    Json ids = Json::array();
    for (int i = 0; i < 600; ++i) ids.push_back("e" + std::to_string(i));
    Json m{{"type", "engage_watch"}, {"ids", ids}};
    f.playback->renderer_message(*f.rt, m);
    EXPECT_EQ(f.channel->subs.size(), std::min<std::size_t>(r.watched, 500)) << r.watched;
  }
  // [b, a], booth a, zones [c] and [a, c]: [b, a, c]; a limit of 2 keeps b and a.
  settings_with([](settings::DeviceSettings& d) { d.engage_watch_max = 2; });
  input->state.renderer_watch = {"b", "a"};
  input->state.engage_key = "a";
  deck->zone_states["z1"].engagement_ids = {"c"};
  deck->zone_states["z2"].engagement_ids = {"a", "c"};
  input->spawn_engage_thread(*rt);
  EXPECT_EQ(channel->log, (std::vector<std::string>{"+bx-engage-b", "+bx-engage-a"}));
  // Calling it again with the same wanted ids must neither subscribe twice nor drop anything, so
  // the log stays at two entries.
  input->spawn_engage_thread(*rt);
  EXPECT_EQ(channel->log.size(), 2u);
  settings_with([](settings::DeviceSettings& d) { d.engage_watch_max = 100; });
  // Raising the limit only adds the "c" that was cut off before. The two running subscriptions are
  // left alone.
  input->spawn_engage_thread(*rt);
  EXPECT_EQ(channel->log.back(), "+bx-engage-c");
  // "a" was wanted by the renderer, the booth and zone z2. It has to disappear from all three
  // before its channel is closed, while "c" stays because the zones still want it.
  input->state.renderer_watch = {"b"};
  input->state.engage_key.reset();
  deck->zone_states["z2"].engagement_ids = {"c"};
  input->spawn_engage_thread(*rt);
  EXPECT_EQ(channel->log.back(), "-bx-engage-a");
}

// One message on an engagement channel fans out three ways: a booth event on the queue, a
// broadcast to the zones under "*" and a message to the renderer.
TEST_F(VisitorTest, EngagementMessagesReachTheBoothZonesAndRenderer) {
  input->state.renderer_watch = {"e1"};
  input->spawn_engage_thread(*rt);
  // A type that is not a string makes the message unusable, and it is dropped before any of the
  // three receivers hears of it.
  channel->deliver("bx-engage-e1", Json{{"type", 5}});
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(host->rendered().empty());
  channel->deliver("bx-engage-e1", Json{{"type", "countdown"}});
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  // The booth event carries only the engagement's id, not the message, whereas the pages get the
  // whole message.
  EXPECT_EQ(std::get<BoothEvent>(events[0]).event, (Json{{"engagement_id", "e1"}, {"kind", "engagement_notice"}}));
  const Json live{{"engagement_id", "e1"}, {"message", {{"type", "countdown"}}}, {"type", "engage"}};
  ASSERT_EQ(zone_sent().size(), 1u);
  EXPECT_EQ(zone_sent()[0], (std::pair<std::string, Json>{"*", live}));
  EXPECT_EQ(host->rendered().back(), live);
}

// The cloud is a function-local static because its address is needed as a constructor argument for
// the base class, before any member of this fixture exists. The tests of the fixture share that
// one object.
struct CloudVisitorTest : StageInputFixture {
  static FakeCloud& cloud() {
    static FakeCloud c;
    return c;
  }
  CloudVisitorTest() : StageInputFixture(cloud().base_url()) {}
};

// Runs the same fetch from the renderer and from a zone, with the answer going back only to the
// page that asked.
TEST_F(CloudVisitorTest, EngagementFetchesThroughTheService) {
  // The replies are used in order. The array is valid JSON but no snapshot object, so the first
  // fetch ends in "No snapshot."; the second fetch gets the votes.
  cloud().script("GET", "/api/player/engage/poll-9", Reply::json(Json::array({1})));
  cloud().script("GET", "/api/player/engage/poll-9", Reply::json(Json{{"votes", 3}}));
  Json m{{"type", "engage_fetch"}, {"id", "r1"}, {"engagement_id", "poll-9"}, {"pool", 5}};
  playback->renderer_message(*rt, m);
  ASSERT_EQ(rendered_of("engage_result").size(), 1u);
  EXPECT_EQ(rendered_of("engage_result")[0],
            (Json{{"error", "No snapshot."}, {"id", "r1"}, {"snapshot", nullptr}, {"type", "engage_result"}}));
  const auto reqs = cloud().requests("/api/player/engage/poll-9");
  ASSERT_FALSE(reqs.empty());
  // The page asked for a pool of 5, and the request goes out with 20, so small values are raised.
  EXPECT_EQ(reqs.back().query, "pool=20");
  two_zones();
  // The bare subscript is there for its effect: it creates zone A's state before the zone asks for
  // anything.
  deck->zone_states["A"];
  Json z{{"type", "engage_fetch"}, {"id", "r2"}, {"engagement_id", "poll-9"}};
  deck->engagement(*rt, "A", "engage_fetch", z);
  auto sent = zone_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "A");
  EXPECT_EQ(sent[0].second["snapshot"], (Json{{"votes", 3}}));
}

// Engagement reads a page asks for are bounded per page and run on the pages' workers.
TEST_F(CloudVisitorTest, EngagementReadsAreBounded) {
  // Keeps tasks without running them, so each accepted fetch stays in flight and the per-page
  // limit can be reached.
  struct Holding : TaskSpawner {
    std::vector<std::pair<Pool, std::function<void()>>> held;
    void spawn(Pool pool, std::function<void()> task) override { held.emplace_back(pool, std::move(task)); }
    void spawn_loop(std::function<void()>) override {}
  };
  auto holding = std::make_shared<Holding>();
  rt->spawner = holding;
  two_zones();
  deck->zone_states["A"];
  // Two requests more than the limit are made for each page, in turn. The renderer and zone A are
  // counted separately, so each has page_tasks accepted and two refused.
  for (int i = 0; i < page_tasks + 2; ++i) {
    Json m{{"type", "engage_fetch"}, {"id", "r" + std::to_string(i)}, {"engagement_id", "poll-9"}};
    playback->renderer_message(*rt, m);
    Json z{{"type", "engage_fetch"}, {"id", "z" + std::to_string(i)}, {"engagement_id", "poll-9"}};
    deck->engagement(*rt, "A", "engage_fetch", z);
  }
  ASSERT_EQ(holding->held.size(), 2u * page_tasks);
  for (const auto& [pool, task] : holding->held) EXPECT_EQ(pool, Pool::pages);
  const Json busy_text = "Too many fetches at once; try again.";
  auto rendered = rendered_of("engage_result");
  ASSERT_EQ(rendered.size(), 2u);
  // The first refused id is r16: r0 to r15 fill the 16 places, and r16 and r17 are answered at
  // once with the busy error.
  EXPECT_EQ(rendered[0], (Json{{"error", busy_text}, {"id", "r16"}, {"snapshot", nullptr}, {"type", "engage_result"}}));
  std::vector<Json> to_zone;
  for (const auto& [zone, m] : zone_sent())
    if (zone == "A" && m.value("type", std::string()) == "engage_result") to_zone.push_back(m);
  ASSERT_EQ(to_zone.size(), 2u);
  EXPECT_EQ(to_zone[1], (Json{{"error", busy_text}, {"id", "z17"}, {"snapshot", nullptr}, {"type", "engage_result"}}));
  // The runtime also holds this spawner, so the tasks are dropped unrun here and do not live on
  // into its teardown.
  holding->held.clear();
}

// A plain rig and not a test fixture, so that the table tests can build a fresh one for each row.
struct BoothRig : StageInputRig {
  BoothRig() { host->answers.booth_ok = true; }
  Json booth_manifest(Json width, Json height, Json stage_extra = Json::object()) {
    Json stage{{"_id", "st"}, {"width", width}, {"height", height}, {"booth", {{"mode", "display"}}}};
    // The extra keys are merged at the top level of the stage, and a key of the same name replaces
    // the one set above.
    stage.update(stage_extra);
    return Json{{"manifest_version", "m1"},
                {"stage", stage},
                {"zones",
                 {{{"stage", {{"_id", "A"}}}},
                  {{"stage", {{"_id", "B"}, {"booth", {{"mode", "photobooth"}, {"engagement_id", "g1"}}},
                              {"interaction", {{"enabled", true}, {"touch", false}, {"hand", false}}}}}}}}};
  }
  // Reads the latest placement the booth was given, so place_booth must have run at least once
  // before.
  Json placement() { return booth->calls("apply_settings").back()["placement"]; }
};
struct BoothTest : ::testing::Test, BoothRig {};

// The core chooses the zone, and the placement is then put together from two places: config and
// flags come from zone B, while booth_key stays the stage's id.
TEST_F(BoothTest, ABoothZoneGetsItsShareOfTheStage) {
  two_zones();
  core.answer("booth.which", Json{{"booth_id", "B"}});
  const Json m = booth_manifest(1920, 1080);
  hold(m);
  // The second document is where the running facet is looked up, here under zones, B, playback. It
  // gives the placement its facet_mode.
  input->place_booth(*rt, m, Json{{"zones", {{"B", {{"playback", {{"facets", {{"booth", {{"mode", "photobooth"}}}}}}}}}}}});
  const Json which = core.inputs("booth.which").back();
  EXPECT_EQ(which["zones"].size(), 2u);
  EXPECT_EQ(which["stage"]["booth"], (Json{{"mode", "display"}}));
  const Json p = placement();
  // The rectangle is given in shares of the stage, not pixels: B begins halfway across and takes
  // half the width and the full height.
  EXPECT_EQ(p["zone_rect"], (Json{0.5, 0.0, 0.5, 1.0}));
  EXPECT_EQ(p["zone"], "B");
  EXPECT_EQ(p["facet_mode"], "photobooth");
  EXPECT_EQ(p["config"]["engagement_id"], "g1");
  EXPECT_EQ(p["device_id"], "dev-1");
  EXPECT_EQ(p["booth_key"], "st");
  // Zone B enables interaction but switches off both touch and hand, so a visitor has no means to
  // choose and no camera is needed.
  EXPECT_EQ(p["can_choose"], false);
  EXPECT_EQ(p["has_camera"], false);
  EXPECT_EQ(p["camera_usable"], true);
  EXPECT_EQ(booth->calls("apply_settings").back()["changed"], true);
  // The same manifest placed again counts as unchanged, although this call no longer names a
  // running facet.
  input->place_booth(*rt, m, Json::object());
  EXPECT_EQ(booth->calls("apply_settings").back()["changed"], false);
}

// A share is a size divided by the stage's size, so a stage of 0 would give values that are not
// finite. Zero, negative and text sizes must all lead to the same rectangle as 1920 by 1080.
TEST_F(BoothTest, AStageSizeThatIsNoPositiveNumberCountsAs1920By1080) {
  for (const Json& bad : {Json(0), Json(-5), Json("x")}) {
    BoothRig f;
    f.two_zones();
    f.core.answer("booth.which", Json{{"booth_id", "B"}});
    const Json m = f.booth_manifest(bad, bad);
    f.hold(m);
    f.input->place_booth(*f.rt, m, Json::object());
    const Json rect = f.placement()["zone_rect"];
    ASSERT_TRUE(rect.is_array()) << bad;
    EXPECT_EQ(rect, (Json{0.5, 0.0, 0.5, 1.0})) << bad;
    for (const auto& v : rect) EXPECT_TRUE(std::isfinite(v.get<double>())) << bad;
  }
}

TEST_F(BoothTest, FlagsWithoutABoothZone) {
  struct Row {
    Json stage_extra;
    std::optional<std::string> cell;
    bool has_camera, can_choose;
  };
  // Presence or hand input means a camera, except on a wall panel, where presence does not count.
  // Enabled interaction lets a visitor choose as long as touch or hand is on, and touch is on
  // unless switched off, as the fourth row shows.
  const Row rows[] = {
      {{{"presence", Json::object()}, {"interaction", {{"enabled", false}}}}, std::nullopt, true, false},
      {{{"presence", Json::object()}}, "A1", false, false},
      {{{"interaction", {{"enabled", true}, {"touch", false}, {"hand", false}}}}, std::nullopt, false, false},
      {{{"interaction", {{"enabled", true}}}}, std::nullopt, false, true},
      {{{"interaction", {{"enabled", true}, {"hand", true}}}}, std::nullopt, true, true},
  };
  for (const auto& r : rows) {
    BoothRig f;
    f.rt->config.cell = r.cell;
    // An answer without booth_id selects no zone, so the stage's own booth config is used and
    // there is no rectangle.
    f.core.answer("booth.which", Json::object());
    const Json m = f.booth_manifest(1920, 1080, r.stage_extra);
    f.hold(m);
    f.input->place_booth(*f.rt, m, Json{{"playback", {{"facets", {{"booth", {{"mode", "display"}}}}}}}});
    const Json p = f.placement();
    EXPECT_EQ(p["has_camera"], r.has_camera) << r.stage_extra;
    EXPECT_EQ(p["can_choose"], r.can_choose) << r.stage_extra;
    EXPECT_TRUE(p["zone_rect"].is_null());
    EXPECT_EQ(p["config"], (Json{{"mode", "display"}}));
    EXPECT_EQ(p["facet_mode"], "display");
  }
}

// The core's choice fails throughout this test. Placement still goes ahead on the stage itself,
// with a null zone.
TEST_F(BoothTest, TheBoothEngagementStartsTheWatchOnce) {
  core.fail("booth.which", "booth.which: invalid input");
  const Json m = booth_manifest(1920, 1080);
  booth->answers.engagement_key = "g1";
  input->place_booth(*rt, m, Json::object());
  // Placing again with the same engagement key must not subscribe a second time.
  input->place_booth(*rt, m, Json::object());
  EXPECT_EQ(channel->log, (std::vector<std::string>{"+bx-engage-g1"}));
  EXPECT_TRUE(placement()["zone"].is_null());
  // Once the booth names no engagement, the next placement closes the channel and clears the
  // stored key.
  booth->answers.engagement_key.reset();
  input->place_booth(*rt, m, Json::object());
  EXPECT_EQ(channel->log.back(), "-bx-engage-g1");
  EXPECT_FALSE(input->state.engage_key);
}

// Story steps reach the booth only with the reason "booth_shot", and a step with "facts" leaves
// the call count at one.
TEST_F(BoothTest, StoryShotsAndBoothEvents) {
  Json shot{{"reason", "booth_shot"}, {"device_id", "dev-1"}, {"shot", "s"}};
  playback->story_step(*rt, shot, true);
  EXPECT_EQ(booth->calls("booth_shot_step").size(), 1u);
  Json other{{"reason", "facts"}};
  input->booth_reason(*rt, other);
  EXPECT_EQ(booth->calls("booth_shot_step").size(), 1u);
  BoothEvent e{Json{{"kind", "tick"}, {"generation", 3}}, nullptr};
  rt->handle_event(e);
  ASSERT_EQ(booth->calls("booth_event").size(), 1u);
  // The event was posted without a time; the runtime's clock value is added on the way to the
  // booth.
  EXPECT_EQ(booth->calls("booth_event")[0]["now"], wall_start);
  // A camera made usable again is told to the booth.
  input->refresh_booth_camera(*rt);
  EXPECT_EQ(booth->calls("camera_switched").size(), 1u);
  // The booth was told by the first call, and nothing has changed since, so repeating it must stay
  // silent.
  input->refresh_booth_camera(*rt);
  EXPECT_EQ(booth->calls("camera_switched").size(), 1u);
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
