// The zone views' messages: the ready answer, struggling views lowering the
// zones a screen carries, errors, failed media, mounted extensions, fetches
// through the page fetch proxy with the service session; deck parts read from
// the content cache with their end signal; the play refresh of every zone.
#include <limits>

#include "wall/lan/netns_server.hpp"
#include "show/zone_deck/fixture.hpp"

namespace bx_player::runtime::zone_test {
namespace {

using Views = ZoneFixture;

// A page that reports ready is brought to the zone's present state in one fixed order, whatever
// was sent to the zone before. The zone's play itself is not restarted by this.
TEST_F(Views, ReadyGetsTheZoneInStepWithTheStage) {
  // Both local times are equal, so there is no travel time to halve and the offset is simply the
  // difference to the service's time.
  rt->clock.estimate(wall_start, wall_start + 250, wall_start);  // an offset of about 250 ms
  hold(zones_manifest(), Json{{"data_version", "d1"}, {"rows", 3}});
  rt->facts = Json{{"weather", "rain"}};
  Json answer = program_play("k1", {{"epoch", wall_start - 125000}});
  answer["playback"]["vars"] = {{"channel", "c1"}};
  // A play started 125 s ago over shots of 1, 2 and 3 s.
  select(selection_of("halves", two_halves(), {{"z1", answer}}));
  zone_sent();
  // The message kind may stand under "t" or under "type"; z2 uses the other spelling further down.
  ZoneMessage ready{"z1", {{"t", "ready"}}};
  show->zone_message(*rt, ready);
  auto sent = zone_sent();
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"clock", "vars", "load", "play", "overlay", "data", "facts"}));
  EXPECT_EQ(first_of(sent, "z1", "clock")["zone"], nullptr) << "stage playback holds no venue zone yet";
  EXPECT_EQ(first_of(sent, "z1", "clock")["offset_ms"], rt->clock.offset_ms());
  const Json play = first_of(sent, "z1", "play");
  // The position is worked out anew at the moment of the answer, in service time. About 125250 ms
  // have passed, and after 20 loops of 6000 about 5250 remain.
  EXPECT_EQ(play["position_ms"], (rt->server_now() - (wall_start - 125000)) % 6000);
  EXPECT_EQ(first_of(sent, "z1", "overlay")["kind"], "none");
  EXPECT_EQ(first_of(sent, "z1", "data")["data_version"], "d1");
  EXPECT_EQ(first_of(sent, "z1", "facts")["facts"], (Json{{"weather", "rain"}}));
  EXPECT_TRUE(deck->zone_states["z1"].ready);

  // A zone without a play: unloaded, no load or play.
  ZoneMessage ready2{"z2", {{"type", "ready"}}};
  select(selection_of("halves", two_halves(), {{"z1", answer}, {"z2", Json{{"playback", {{"kind", "blank"}}}}}}));
  zone_sent();
  playback->state.venue_zone = "Europe/Paris";
  show->zone_message(*rt, ready2);
  sent = zone_sent();
  // An unload takes the place of load and play, so a page that still shows something is emptied.
  // The messages around it are the same as for a playing zone.
  EXPECT_EQ(types(sent, "z2"), (std::vector<std::string>{"clock", "unload", "overlay", "data", "facts"}));
  EXPECT_EQ(first_of(sent, "z2", "clock")["zone"], "Europe/Paris") << "the venue's zone, not the view's";
  // A view of a zone no longer laid out gets the clock only.
  ZoneMessage gone{"z9", {{"t", "ready"}}};
  show->zone_message(*rt, gone);
  EXPECT_EQ(types(zone_sent(), "z9"), (std::vector<std::string>{"clock"}));
  // A type that is not a text is dropped, even with a "t".
  ZoneMessage odd{"z1", {{"type", 5}, {"t", "ready"}}};
  show->zone_message(*rt, odd);
  EXPECT_TRUE(zone_sent().empty());
}

// The load, the play and the data all need the manifest. The clock and the vars come from
// elsewhere and can be sent without it.
TEST_F(Views, ReadyWithoutAManifestSendsTheClockAndTheVarsOnly) {
  Json answer = program_play("k1");
  answer["playback"]["vars"] = {{"theme", {{"theme_id", "t1"}}}};
  select(selection_of("halves", two_halves(), {{"z1", answer}}));
  zone_sent();
  // Dropped only after the selection, so the zone has its state and vars while the stage has
  // nothing to load from.
  rt->stage.manifest.reset();
  ZoneMessage ready{"z1", {{"type", "ready"}, {"capabilities", {"booth"}}}};
  // Without this the booth would be refused, and the capability named in the ready message would
  // leave no note.
  host->answers.booth_ok = true;
  show->zone_message(*rt, ready);
  auto sent = zone_sent();
  EXPECT_EQ(types(sent, "z1"), (std::vector<std::string>{"clock", "vars"}));
  // The theme object is reduced to its theme_id, as in the vars sent by a selection.
  EXPECT_EQ(first_of(sent, "z1", "vars")["theme"], "t1");
  EXPECT_EQ(deck->notes.back(), "booth_view z1 booth");
}

// One perf report and whether it counts as bad; the name becomes the end of the test's name.
struct Perf {
  const char* name;
  Json report;
  bool bad;
};
class PerfReports : public ZoneFixture, public ::testing::WithParamInterface<Perf> {};
TEST_P(PerfReports, JudgedByTheirKind) {
  // The streak starts at 0, so a single report can bring it to 1 at most and cannot yet lower the
  // number of zones.
  zone_deck::ZonePerf perf{6, 6, 0};
  zone_deck::judge_perf(perf, GetParam().report, 3);
  EXPECT_EQ(perf.bad_streak, GetParam().bad ? 1 : 0);
}
// Either limit alone makes a report bad: 20 long tasks, or a longest task of 200 ms. The count
// must be a whole number in the JSON, so 20.0 is passed over. A count of -30 must not turn into a
// huge unsigned one, and the text "900" is not converted.
INSTANTIATE_TEST_SUITE_P(Reports, PerfReports,
                         ::testing::Values(Perf{"few_short", {{"long_tasks", 19}, {"longest_task_ms", 199.9}}, false},
                                           Perf{"many_as_fraction", {{"long_tasks", 20.0}}, false},
                                           Perf{"many", {{"long_tasks", 20}}, true},
                                           Perf{"negative", {{"long_tasks", -30}}, false},
                                           Perf{"long", {{"longest_task_ms", 200}}, true},
                                           Perf{"text", {{"longest_task_ms", "900"}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One slow report may be chance, so only a second bad one directly after the first lowers the
// limit.
TEST_F(Views, TwoBadReportsInARowLowerTheZonesCarried) {
  Json three = Json::array({zone_json("z1", 0, 0, 640, 1080), zone_json("z2", 640, 0, 640, 1080), zone_json("z3", 1280, 0, 640, 1080)});
  select(selection_of("thirds", three));
  // Kept to compare with later, because the selections made so far may already have raised it.
  const int before = show->forced;
  ZoneMessage bad{"z1", {{"type", "perf"}, {"long_tasks", 25}}};
  ZoneMessage good{"z1", {{"type", "perf"}, {"long_tasks", 1}}};
  show->zone_message(*rt, bad);
  show->zone_message(*rt, good);
  // The streak goes 1, 0, 1 over these three reports: the good one in the middle sets it back.
  show->zone_message(*rt, bad);
  EXPECT_EQ(deck->perf(*rt).zones_ok, 6u) << "a bad report between good ones lowers nothing";
  show->zone_message(*rt, bad);
  // The new limit is one less than the zones laid out now, 3 - 1, not one less than the old limit
  // of 6.
  EXPECT_EQ(deck->perf(*rt).zones_ok, 2u);
  // Lowering the limit has two further effects: the show is made to decide again, and a report
  // becomes due so that the service learns of it.
  EXPECT_EQ(show->forced, before + 1);
  EXPECT_TRUE(rt->report_due_at);
  show->zone_message(*rt, bad);
  // The streak began again at 0 when the limit was lowered. This report is the first of a new
  // pair, and the limit stays at 2.
  EXPECT_EQ(deck->perf(*rt).bad_streak, 1);
  EXPECT_EQ(deck->perf(*rt).zones_ok, 2u);
  // One zone laid out: never lowered below.
  zone_deck::ZonePerf one{1, 1, 0};
  Json report = {{"longest_task_ms", 500}};
  // judge_perf returns whether it lowered the limit. Four bad reports make two full pairs, and
  // still the answer is false each time.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(zone_deck::judge_perf(one, report, 1));
  EXPECT_EQ(one.zones_ok, 1u);
}

TEST_F(Views, ErrorsAndFailedMedia) {
  // An empty code or one that is not a text becomes "zone_renderer". Others get "zone_" in front,
  // and the whole is cut at 64 characters: 5 for the prefix and 59 of the 100 x.
  struct Case {
    Json code;
    std::string want;
  } cases[] = {{"", "zone_renderer"}, {7, "zone_renderer"}, {"gl_lost", "zone_gl_lost"},
               {std::string(100, 'x'), "zone_" + std::string(59, 'x')}};
  for (const auto& c : cases) {
    ZoneMessage e{"z1", {{"type", "error"}, {"code", c.code}, {"message", "It broke."}}};
    show->zone_message(*rt, e);
    EXPECT_EQ(last_error_code(), c.want);
  }
  // Three failures a second apart ask once; one 15 s after the first asks again.
  cloud.script("GET", "/api/player/program", Reply::json({{"session", {{"_id", "s"}}}}));
  select(selection_of("halves", two_halves(), {{"z1", Json{{"playback", {{"kind", "session"}, {"session_id", "s"}}}}}}));
  pump();
  ASSERT_EQ(cloud.count("/api/player/session-media"), 1u);
  ZoneMessage failed{"z1", {{"type", "media"}, {"state", "failed"}}};
  // pump() takes in each answer before the next failure, so it is the gap that holds back the
  // later requests, not one still under way. The reports come at 0, 1000 and 2000 ms, and the loop
  // ends at 3000.
  for (int i = 0; i < 3; ++i) {
    show->zone_message(*rt, failed);
    pump();
    time->advance(1000);
  }
  EXPECT_EQ(cloud.count("/api/player/session-media"), 2u);
  // 3000 + 12000 is exactly 15000 ms after the first report. The limit itself is already enough
  // for a new request.
  time->advance(12000);
  show->zone_message(*rt, failed);
  EXPECT_EQ(cloud.count("/api/player/session-media"), 3u);
}

// One time stamp on the stage serves the renderer page and the zone views. If each kept its own, a
// single media failure could cause two fetches close together.
TEST_F(Views, FailedMediaSharesOneGapWithTheRendererPage) {
  cloud.script("GET", "/api/player/program", Reply::json({{"session", {{"_id", "s"}}}}));
  select(selection_of("halves", two_halves(), {{"z1", Json{{"playback", {{"kind", "session"}, {"session_id", "s"}}}}}}));
  pump();
  ASSERT_EQ(cloud.count("/api/player/session-media"), 1u);
  // The renderer page's failed media forced a fetch a second ago: the zone's report waits out the same gap.
  rt->stage.media_refetch_at = rt->server_now() - 1000;
  ZoneMessage failed{"z1", {{"type", "media"}, {"state", "failed"}}};
  show->zone_message(*rt, failed);
  pump();
  EXPECT_EQ(cloud.count("/api/player/session-media"), 1u);
  // With the second that had already passed this comes to exactly the gap.
  time->advance(media_refetch_gap_ms - 1000);
  show->zone_message(*rt, failed);
  pump();
  EXPECT_EQ(cloud.count("/api/player/session-media"), 2u);
  EXPECT_EQ(rt->stage.media_refetch_at, rt->server_now()) << "the renderer page waits for the zone's fetch too";
}

// The first half tests the list by itself, the second half the same list driven by messages from a
// zone view.
TEST_F(Views, MountedExtensionsGrantWhatTheStageOffers) {
  zone_deck::MountedExtensions ext;
  // An offer is an id, a digest and the capabilities allowed. A mount has to match both the id and
  // the digest.
  ext.offered = {{"cam", "aa", {"camera", "microphone"}}};
  EXPECT_FALSE(ext.mount("cam", "bb", {"camera"})) << "another digest";
  EXPECT_FALSE(ext.mount("other", "aa", {}));
  // What is granted is what was asked for and is also offered. "camera" is asked for twice and
  // granted once, "bluetooth" is not offered and falls away, and the order asked for is not kept.
  EXPECT_TRUE(ext.mount("cam", "aa", {"microphone", "camera", "camera", "bluetooth"}));
  EXPECT_EQ(ext.mounted.back().caps, (std::vector<std::string>{"camera", "microphone"}));
  EXPECT_TRUE(ext.mount("cam", "aa", {}));
  EXPECT_TRUE(ext.mounted.back().caps.empty());
  EXPECT_TRUE(ext.unmount("cam", "aa"));
  // Each mount adds an entry of its own, even for the same extension, and an unmount takes away
  // one. Two mounts and one unmount leave one, so one view's unmount does not end another's mount.
  EXPECT_EQ(ext.mounted.size(), 1u);
  EXPECT_FALSE(ext.unmount("nope", "aa"));
  // Keeping nothing empties the list. The result says whether anything was removed, which is why
  // clear() on the empty list returns false.
  EXPECT_TRUE(ext.retain({}));
  EXPECT_TRUE(ext.mounted.empty());
  EXPECT_FALSE(ext.clear());

  // A zone view's mount re-decides the camera only when the list changed.
  const std::string sha(64, 'a');
  hold([&] {
    Json m = zones_manifest();
    m["extensions"] = Json::array({{{"id", "cam"}, {"sha256", sha}, {"url", "/x.zip"}, {"caps", {"camera"}}}});
    return m;
  }());
  // Needed after hold(): this turns the extensions of the held manifest into the offered list.
  // Without it the mount below would be refused.
  playback->apply_extensions(*rt);
  // The 3 among the capabilities is skipped, and the rest of the message still counts.
  ZoneMessage mount{"z1", {{"type", "ext_mount"}, {"id", "cam"}, {"sha256", sha}, {"caps", {"camera", 3}}}};
  show->zone_message(*rt, mount);
  ASSERT_EQ(rt->mounted_extensions.mounted.size(), 1u);
  EXPECT_EQ(rt->mounted_extensions.mounted[0].caps, (std::vector<std::string>{"camera"}));
  // Without a digest the extension cannot be matched to an offer, so nothing is mounted.
  ZoneMessage stranger{"z1", {{"type", "ext_mount"}, {"id", "cam"}}};
  show->zone_message(*rt, stranger);
  ZoneMessage unmount{"z1", {{"type", "ext_unmount"}, {"id", "cam"}, {"sha256", sha}}};
  show->zone_message(*rt, unmount);
  show->zone_message(*rt, unmount);
  // Of the four messages two changed the list: the mount and the first unmount. The mount without
  // a digest and the second unmount leave no note.
  EXPECT_EQ(deck->notes, (std::vector<std::string>{"camera_claims", "camera_claims"}));
  // The stage dropping the extension unmounts it; a fresh renderer page empties the list.
  show->zone_message(*rt, mount);
  // This manifest has no extensions, so what the view mounted is no longer offered.
  hold(zones_manifest());
  playback->apply_extensions(*rt);
  EXPECT_TRUE(rt->mounted_extensions.mounted.empty());
}

TEST_F(Views, OtherMessagesGoToTheirParts) {
  ZoneMessage booth{"z1", {{"type", "booth_shoot"}}};
  show->zone_message(*rt, booth);
  EXPECT_TRUE(deck->notes.empty()) << "no renderer bundle: no booth";
  host->answers.booth_ok = true;
  show->zone_message(*rt, booth);
  ZoneMessage active{"z1", {{"type", "interaction"}, {"active", true}}};
  // Only the JSON value true counts as activity, not the number 1. That is why a single activity
  // note is expected below.
  ZoneMessage idle{"z1", {{"type", "interaction"}, {"active", 1}}};
  show->zone_message(*rt, active);
  show->zone_message(*rt, idle);
  ZoneMessage watch{"z2", {{"type", "engage_watch"}, {"ids", {"a"}}}};
  show->zone_message(*rt, watch);
  // The activity note carries the time it was received. The clock has not moved in this test, so
  // that is still wall_start.
  EXPECT_EQ(deck->notes, (std::vector<std::string>{"booth z1 booth_shoot", "activity " + std::to_string(wall_start),
                                                   "engage_watch z2"}));
}

// Both addresses lead to the same fake cloud, so it is the path that decides: /api/ gets the
// session's token, /files/ does not.
TEST_F(Views, FetchesGoThroughTheProxyWithTheSessionForTheServiceOnly) {
  cloud.script("GET", "/api/player/things", Reply::json({{"ok", true}}));
  cloud.script("GET", "/files/plain", Reply::text(200, "hello"));
  // One id is a number and the other a text. The page matches answers by id, so it must come back
  // with its type unchanged.
  ZoneMessage api_fetch{"z2", {{"type", "fetch"}, {"id", 4}, {"url", "/api/player/things"}}};
  ZoneMessage other{"z1", {{"type", "fetch"}, {"id", "f"}, {"url", "/files/plain"}}};
  show->zone_message(*rt, api_fetch);
  show->zone_message(*rt, other);
  auto asked = cloud.requests("/api/player/things");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].header("authorization").value_or("").starts_with("Bearer "));
  auto plain = cloud.requests("/files/plain");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].header("authorization"));
  auto sent = zone_sent();
  ASSERT_EQ(sent.size(), 2u);
  // The answer goes back to the zone that asked, not to all of them.
  EXPECT_EQ(sent[0].first, "z2");
  EXPECT_EQ(sent[0].second["type"], "fetch_result");
  EXPECT_EQ(sent[0].second["id"], 4);
  EXPECT_EQ(sent[0].second["status"], 200);
  EXPECT_EQ(sent[1].first, "z1");
  EXPECT_EQ(sent[1].second["body"], "hello");
}

// A zone view fetches a venue address only for a source the stage lists. The
// screen and a media box of the venue each sit in a network namespace of their own.
TEST_F(Views, ZoneFetchesReachAVenueAddressOnlyOfAListedSource) {
  // Two namespaces: the first stands for the screen, the second for the media box.
  bx_test::NetnsLab lab(2);
  // Making network namespaces needs rights that not every machine gives, so the test is skipped
  // there instead of failing.
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  // The media box answers in its own namespace.
  bx_test::ServerInNamespace box(lab, 2);
  ASSERT_TRUE(box.ok());
  box->script("GET", "/board.txt", Reply::text(200, "today"));
  const std::string url = box->base_url() + "/board.txt";
  auto fetch = [&](const std::string& id) {
    ZoneMessage m{"z1", {{"type", "fetch"}, {"id", id}, {"url", url}}};
    // The message is handled inside the screen's namespace, so the connection is made from there
    // and reaches the box over the lab's network.
    EXPECT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] { show->zone_message(*rt, m); }));
    auto sent = zone_sent();
    // No answer becomes null, so the checks below fail plainly instead of reading the end of an
    // empty list.
    return sent.empty() ? Json(nullptr) : sent.back().second;
  };

  hold(zones_manifest());
  // The manifest lists no source yet. The box sees no request at all, so the refusal comes before
  // anything is sent to it.
  EXPECT_EQ(fetch("a")["code"], "venue");
  EXPECT_EQ(box->requests("/board.txt").size(), 0u);

  Json listed = zones_manifest();
  // The source is the box's base address without a path, and it covers the file below it.
  listed["stage"]["sources"] = Json::array({box->base_url()});
  hold(listed);
  Json answer = fetch("b");
  EXPECT_EQ(answer["status"], 200) << answer.dump();
  EXPECT_EQ(answer["body"], "today");
  EXPECT_EQ(box->requests("/board.txt").size(), 1u);
}

// Keeps the tasks instead of running them.
struct HoldingTasks : TaskSpawner {
  // The pool is kept with its task so that the test can tell where the task would have run.
  std::vector<std::pair<Pool, std::function<void()>>> held;
  void spawn(Pool pool, std::function<void()> task) override { held.emplace_back(pool, std::move(task)); }
  // Loops are dropped: nothing here waits for one, and running it would not return.
  void spawn_loop(std::function<void()>) override {}
};

// The zone views cannot queue fetches without bound, and their fetches wait
// on the pages' own workers, never on the link's.
TEST_F(Views, ZoneFetchesAreBoundedAndRunOnThePagesWorkers) {
  auto holding = std::make_shared<HoldingTasks>();
  // Put in place before the first message, so that the fetches end up in this list. The test keeps
  // its own pointer to look into it.
  rt->spawner = holding;
  // Three more than the bound, from the two zones in turn. The bound is therefore shown to be
  // shared: with one for each zone none of these would be refused.
  for (int i = 0; i < page_tasks + 3; ++i) {
    ZoneMessage fetch{i % 2 ? "z1" : "z2", {{"type", "fetch"}, {"id", i}, {"url", "/files/" + std::to_string(i)}}};
    show->zone_message(*rt, fetch);
  }
  ASSERT_EQ(holding->held.size(), std::size_t(page_tasks));
  for (const auto& [pool, task] : holding->held) EXPECT_EQ(pool, Pool::pages);
  // The refusals are there although no task has run. A view learns at once that it has to try
  // later.
  auto busy = zone_sent();
  ASSERT_EQ(busy.size(), 3u);
  for (const auto& [zone, m] : busy) {
    EXPECT_EQ(m["type"], "fetch_result");
    EXPECT_EQ(m["code"], "busy");
  }
  // The ids count from 0, so those taken are 0 to page_tasks - 1 and the first one refused is
  // page_tasks.
  EXPECT_EQ(busy[0].second["id"], page_tasks);
  // Once they have ended, the zones may fetch again.
  holding->held.clear();
  ZoneMessage again{"z1", {{"type", "fetch"}, {"id", "again"}, {"url", "/files/again"}}};
  show->zone_message(*rt, again);
  EXPECT_EQ(holding->held.size(), 1u);
  EXPECT_TRUE(zone_sent().empty());
}

// A deck is read in parts of 131072 bytes, and the page goes on asking until a part comes back
// empty.
TEST_F(Views, DeckPartsAndTheEndSignal) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  put_cached("deck:abc", body);
  auto store = cache_part->manager()->store();
  // 300000 - 2 * 131072 leaves 37856 bytes for part 2. Part 3 would start at 393216, past the end,
  // and gives an empty body with status 200: that is the end signal, not an error.
  struct Case {
    std::uint64_t part;
    std::size_t bytes;
  } cases[] = {{0, 131072}, {1, 131072}, {2, 37856}, {3, 0}, {1000, 0}};
  for (const auto& c : cases) {
    // Odd parts get a text as id and even ones a number, as both must come back unchanged.
    Json id = c.part % 2 ? Json("r" + std::to_string(c.part)) : Json(c.part);
    Json answer = zone_deck::deck_part_answer(store.get(), "deck:abc", c.part, id);
    // Cut to 200 characters, since a full part is a body of 174764 characters.
    SCOPED_TRACE(answer.dump().substr(0, 200));
    EXPECT_EQ(answer["type"], "fetch_result");
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["encoding"], "base64");
    // This is the size of the whole file, the same for each part, even one past the end.
    EXPECT_EQ(answer["headers"]["x-deck-bytes"], "300000");
    EXPECT_EQ(answer["headers"]["content-type"], "application/octet-stream");
    const std::string b64 = answer["body"].get<std::string>();
    // Base64 writes 4 characters for each 3 bytes begun. For 37856 bytes that is 4 * 12619 =
    // 50476, and for none it is 0.
    EXPECT_EQ(b64.size(), 4 * ((c.bytes + 2) / 3));
  }
  // The first bytes of part 1 are the file's bytes at 131072.
  Json p1 = zone_deck::deck_part_answer(store.get(), "deck:abc", 1, 1);
  std::string head = p1["body"].get<std::string>().substr(0, 4);
  // Plain char may be signed, and a negative value would give an index before the start of the
  // alphabet.
  unsigned char b0 = static_cast<unsigned char>(body[131072]);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The first base64 character holds the upper six bits of the first byte.
  EXPECT_EQ(head[0], alphabet[b0 >> 2]);
  // Not cached; a part whose offset cannot be a file offset never reads the file's start.
  EXPECT_EQ(zone_deck::deck_part_answer(store.get(), "deck:none", 0, "x"),
            (Json{{"error", "not cached"}, {"id", "x"}, {"type", "fetch_result"}, {"v", 1}}));
  // The offset is the part times 2^17. For 2^47 that is 2^64, which wraps to 0 in 64 bits and
  // would answer with the start of the deck; 2^50 wraps to 0 too. The largest value wraps to an
  // offset that is negative when read as signed.
  for (std::uint64_t part : {std::uint64_t(1) << 47, std::uint64_t(1) << 50, std::numeric_limits<std::uint64_t>::max()}) {
    Json refused = zone_deck::deck_part_answer(store.get(), "deck:abc", part, 9);
    EXPECT_TRUE(refused.contains("error")) << part;
    EXPECT_FALSE(refused.contains("body")) << part;
    // A refusal carries the id as well, so the page can end the request that is waiting for it.
    EXPECT_EQ(refused["id"], 9);
  }
  // The task sends the answer to the renderer page.
  run_show::fetch_task(store, "deck:abc", 3, "end", host);
  ASSERT_EQ(host->rendered().size(), 1u);
  EXPECT_EQ(host->rendered()[0]["body"], "");
}

TEST_F(Views, ThePlayRefreshBringsEveryZoneToNow) {
  EXPECT_FALSE(deck->refresh_zone_plays(*rt)) << "no zones: the stage's own position is sent";
  select(selection_of("halves", two_halves(), {{"z1", program_play("k1", {{"epoch", 1000}})}}));
  zone_sent();
  time->advance(2500);
  // The return value tells the caller whether the zones were served. On false it sends the stage's
  // own position instead.
  EXPECT_TRUE(deck->refresh_zone_plays(*rt));
  auto sent = zone_sent();
  ASSERT_EQ(sent.size(), 1u) << "only a zone with a play message";
  // Worked out from the epoch again rather than by adding 2500 to the last position, so errors do
  // not add up and the loop's end is handled.
  EXPECT_EQ(sent[0].second["position_ms"], (rt->server_now() - 1000) % 6000);
  EXPECT_EQ(sent[0].second["at"], rt->server_now());
  EXPECT_EQ(sent[0].second["programme_key"], "m1:z1:k1");
}

// One case for the position. The epoch is JSON because it may also be a fraction or a text, and
// current tells whether the zone holds a play with shots.
struct Timing {
  const char* name;
  Json epoch;
  Json shots;
  std::int64_t now;
  bool current;
  Json position;
};
class PlayTiming : public ::testing::TestWithParam<Timing> {};
TEST_P(PlayTiming, PositionAtNow) {
  const auto& t = GetParam();
  zone_deck::ZoneState state;
  // 77 marks a position left alone: it stays where none can be worked out. The 1 for "at" and for
  // the offset must be replaced in all cases, even in those.
  state.play_message = Json{{"type", "play"}, {"epoch", t.epoch}, {"position_ms", 77}, {"at", 1}, {"offset_ms", 1}};
  // Without this the message has no play behind it, so there are no shots to take a loop length
  // from.
  if (t.current) state.play = zone_deck::ZonePlay{std::nullopt, "k", Json{{"shots", t.shots}}, std::nullopt};
  auto out = zone_deck::shots_timing("z", state, t.now, 42);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, "z");
  EXPECT_EQ(out->second["position_ms"], t.position);
  EXPECT_EQ(out->second["at"], t.now);
  EXPECT_EQ(out->second["offset_ms"], 42);
}
constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
// In "loop" 9500 ms have passed over a loop of 5000, which leaves 4500; "before_epoch" is at -500
// and also gives 4500. The negative duration shortens the loop to 4000, so 9000 leaves 1000. In
// "far_epoch" the distance is 2^64 - 1, too large for a signed 64-bit number, so it is reckoned in
// 128 bits; divided by 7 it leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayTiming,
    ::testing::Values(
        Timing{"loop", 1000, {{{"durationMs", 3000}}, {{"durationMs", 2000}}}, 10500, true, 4500},
        Timing{"before_epoch", 1000, {{{"durationMs", 3000}}, {{"durationMs", 2000}}}, 500, true, 4500},
        Timing{"no_shots", 1000, nullptr, 10500, true, 0},
        Timing{"fraction_epoch", 1000.5, {{{"durationMs", 3000}}}, 10500, true, 77},
        Timing{"text_epoch", "1000", {{{"durationMs", 3000}}}, 10500, true, 77},
        Timing{"no_play", 1000, {{{"durationMs", 3000}}}, 10500, false, 77},
        Timing{"negative_duration", 0, {{{"durationMs", 6000}}, {{"durationMs", -2000}}}, 9000, true, 1000},
        // Durations that overflow when summed saturate; a total that is not positive plays from 0.
        Timing{"huge_sum", 0, {{{"durationMs", i64_max}}, {{"durationMs", i64_max}}}, 5, true, 5},
        Timing{"zero_total", 0, {{{"durationMs", 3000}}, {{"durationMs", -3000}}}, 999, true, 0},
        Timing{"negative_total", 0, {{{"durationMs", i64_min}}, {{"durationMs", -1}}}, 999, true, 0},
        Timing{"far_epoch", i64_min, {{{"durationMs", 7}}}, i64_max, true,
               static_cast<std::int64_t>(((static_cast<__int128>(i64_max) - i64_min) % 7))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoneRecords, LookupsAndPlacements) {
  Json manifest = zones_manifest();
  // Addresses are compared: the result points into the manifest that was passed in and is valid
  // only as long as that one is.
  EXPECT_EQ(zone_deck::zones_of_stage(manifest, "z2"), &manifest["zones"][1]);
  EXPECT_EQ(zone_deck::zones_of_stage(manifest, "zz"), nullptr);
  // A "zones" that is not a list is treated like one without the zone.
  EXPECT_EQ(zone_deck::zones_of_stage(Json{{"zones", 4}}, "z1"), nullptr);
  // Both lists have a programme "a". The zone's own programs are searched first, and
  // layout_programs only for keys not found there.
  Json entry = {{"programs", {{{"key", "a"}, {"n", 1}}}}, {"layout_programs", {{{"key", "a"}, {"n", 2}}, {{"key", "b"}, {"n", 3}}}}};
  EXPECT_EQ((*zone_deck::layout_programs(entry, "a"))["n"], 1);
  EXPECT_EQ((*zone_deck::layout_programs(entry, "b"))["n"], 3);
  EXPECT_EQ(zone_deck::layout_programs(entry, "c"), nullptr);
  // Three zones of 640 in a row with a gap of 30; a zone filling the canvas never changes.
  std::vector<zones::Zone> row = {{"a", {0, 0, 640, 1080}, false}, {"b", {640, 0, 640, 1080}, false},
                                  {"c", {1280, 0, 640, 1080}, false}, {"full", {0, 0, 1920, 1080}, false},
                                  {"thin", {0.4, 5, 8, 10}, false}};
  // Half of 30 is 15 on each inner side. "a" keeps 640 - 15 = 625, "b" has two inner sides and
  // keeps 610, and "full" has none.
  auto placed = zone_deck::collect_zone_sizes(row, 30, 1920, 1080, &manifest);
  EXPECT_DOUBLE_EQ(placed[0].w, 625);
  EXPECT_DOUBLE_EQ(placed[1].x, 655);
  EXPECT_DOUBLE_EQ(placed[1].w, 610);
  EXPECT_DOUBLE_EQ(placed[2].x, 1295);
  EXPECT_DOUBLE_EQ(placed[3].w, 1920);
  EXPECT_DOUBLE_EQ(placed[4].x, 0.4);  // within 0.5 of the edge
  // The right side of this zone is an inner one, so 8 - 15 would give -7.
  EXPECT_DOUBLE_EQ(placed[4].w, 1);    // never narrower than one unit
  // A gap below zero changes nothing, and the least width of one unit is not applied either: a
  // width of 0 stays 0.
  auto unchanged = zone_deck::collect_zone_sizes({{"w0", {10, 10, 0, 5}, false}}, -3, 1920, 1080, nullptr);
  EXPECT_DOUBLE_EQ(unchanged[0].w, 0);
  EXPECT_DOUBLE_EQ(unchanged[0].stage_w, 0);
  EXPECT_TRUE(zone_deck::copy_to_each_zone({}, Json{{"kind", "presence"}}).empty());
  auto copies = zone_deck::copy_to_each_zone(placed, Json{{"kind", "presence"}});
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[2].first, "c");
  // A coordinate that is not finite is written as null in the layout.
  zones::Arrangement odd{"odd", {{"z", {0, 0, std::numeric_limits<double>::infinity(), 10}, false}}, std::nullopt, 0};
  // JSON has no infinity, so the layout holds null and the page can tell that the width is
  // missing.
  EXPECT_TRUE(zones::layout(odd, 1920, 1080, "contain", std::nullopt, 0, 0)["views"][0]["rect"]["w"].is_null());
}

// The envelope around a message has its kind under "t"; the message inside has its own under
// "type".
TEST(ZoneRecords, ThePagesEnvelopes) {
  using zones::ZoneMessage;
  // A message for no particular zone has "zone" as null, and the field is not left out.
  EXPECT_EQ(zones::zone_message_payload(std::nullopt, Json{{"type", "clock"}}),
            (Json{{"msg", {{"type", "clock"}}}, {"t", "msg"}, {"zone", nullptr}}));
  EXPECT_EQ(zones::read_zone_message(Json{{"t", "loaded"}, {"x", 1}}).kind, ZoneMessage::Kind::loaded);
  auto m = zones::read_zone_message(Json{{"t", "msg"}, {"zone", "z1"}, {"msg", {{"type", "ready"}}}});
  EXPECT_EQ(m.kind, ZoneMessage::Kind::message);
  EXPECT_EQ(m.zone, "z1");
  EXPECT_EQ(m.msg, (Json{{"type", "ready"}}));
  // The zone's name must have 1 to 128 characters and the message must be an object. Anything
  // else, even a bare number, is ignored without an error, so a faulty page cannot stop the
  // reader.
  for (const Json& ignored : {Json{{"t", "msg"}, {"zone", std::string(129, 'z')}, {"msg", Json::object()}},
                              Json{{"t", "msg"}, {"zone", ""}, {"msg", Json::object()}},
                              Json{{"t", "msg"}, {"zone", "z"}, {"msg", Json::array()}}, Json{{"t", "other"}},
                              Json(3)})
    EXPECT_EQ(zones::read_zone_message(ignored).kind, ZoneMessage::Kind::ignored) << ignored.dump();
  // 128 characters is the longest name accepted, one less than in the first ignored case.
  EXPECT_EQ(zones::read_zone_message(Json{{"t", "msg"}, {"zone", std::string(128, 'z')}, {"msg", Json::object()}}).kind,
            ZoneMessage::Kind::message);
}

}  // namespace
}  // namespace bx_player::runtime::zone_test
