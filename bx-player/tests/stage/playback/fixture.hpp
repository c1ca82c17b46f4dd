/*
 * Builds a real Runtime around a StagePlayback whose neighbours, show runner, link and wall write
 * their calls down as text. The four recorders share one Notes list, so a test can check the order
 * of calls between different parts as well as within one. Page messages take another path: they
 * land in the recording host, and a broadcast through the show runner appears in both places.
 * Requests go to the fake cloud service, and their answers wait in the event receiver until a test
 * drains them. Time stands still until a test advances the clock, so expected times are exact sums
 * from wall_start.
 */
#pragma once
// A runtime record driven by hand for stage playback: a recording host, the
// fake cloud service, a clock moved by the test, a content cache in a
// temporary folder, and neighbours and a show runner that note what they are asked.

#include <gtest/gtest.h>

#include <fstream>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"

namespace bx_player::runtime::playback_test {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;

// Milliseconds, the clock's first reading. Tests write expected times as this value plus what they
// advanced, for example wall_start + 5 after advance(5).
inline constexpr std::int64_t wall_start = 1'700'000'000'000;

using testing::InlineRequests;

// One list in call order. The recorders hold it by shared pointer, so clearing steps in a test
// clears it for all of them.
struct Notes {
  std::vector<std::string> steps;
  // Matches the whole text of a step: count("overlay") does not count "overlay forced". Use
  // with_prefix when the rest of the text may vary.
  std::size_t count(std::string_view s) const { return std::count(steps.begin(), steps.end(), s); }
  std::vector<std::string> with_prefix(std::string_view p) const {
    std::vector<std::string> out;
    for (const auto& s : steps)
      if (s.starts_with(p)) out.push_back(s);
    return out;
  }
};

// Forced and unforced calls get different texts, so a test that expects "clock forced" fails if
// the flag is lost on the way.
struct NotingNeighbours : StageNeighbours {
  std::shared_ptr<Notes> notes;
  // Returned as they stand by leader_base and wall_role. The defaults describe a screen with no
  // leader, and a test may overwrite them before it acts.
  std::optional<std::string> leader;
  std::string role = "solo";
  void send_clock(Runtime&, bool force) override { notes->steps.push_back(force ? "clock forced" : "clock"); }
  void send_position(Runtime&) override { notes->steps.push_back("position"); }
  void push_status_overlay(Runtime&, bool force) override {
    notes->steps.push_back(force ? "overlay forced" : "overlay");
  }
  void replay_to_renderer(Runtime&) override { notes->steps.push_back("replay"); }
  void manifest_settings(Runtime&) override { notes->steps.push_back("manifest_settings"); }
  void update_data_sources(Runtime&) override { notes->steps.push_back("data_sources"); }
  void wall_staged(Runtime&, const std::string& v) override { notes->steps.push_back("wall_staged " + v); }
  void wall_local_ready(Runtime&, const std::string& v) override { notes->steps.push_back("wall_ready " + v); }
  // The text reads version, epoch, position, loop or once, then loop length: "wall_playing m1+d2
  // <epoch> 300 loop 1000" is 300 ms into a loop of 1000 ms.
  void wall_playing(Runtime&, const std::string& v, std::int64_t epoch, std::int64_t position, bool loops,
                    std::int64_t loop_ms) override {
    notes->steps.push_back("wall_playing " + v + " " + std::to_string(epoch) + " " + std::to_string(position) +
                           (loops ? " loop " : " once ") + std::to_string(loop_ms));
  }
  std::optional<std::string> leader_base(Runtime&) override { return leader; }
  std::string wall_role(Runtime&) override { return role; }
  void maybe_fetch_session_media(Runtime&, const std::string& id, bool force) override {
    notes->steps.push_back("session_media " + id + (force ? " forced" : ""));
  }
  void presenters(Runtime&) override { notes->steps.push_back("presenters"); }
  void session_left(Runtime&) override { notes->steps.push_back("session_left"); }
  void read_deck_part(Runtime&, const std::string& key, std::uint64_t part, const Json& id) override {
    notes->steps.push_back("deck " + key + " " + std::to_string(part) + " " + id.dump());
  }
  void media_retry(Runtime&, const std::string& id) override { notes->steps.push_back("media_retry " + id); }
  // Both numbers are noted as integers with the fraction cut off, and the strength as hundredths:
  // 3200 and 0.85 give "test_flash 3200 85".
  void test_flash(Runtime&, double kelvin, double strength) override {
    notes->steps.push_back("test_flash " + std::to_string(static_cast<int>(kelvin)) + " " +
                           std::to_string(static_cast<int>(strength * 100)));
  }
};

struct NotingShow : bx_player::testing::NullShow {
  std::shared_ptr<Notes> notes;
  void select(Runtime&, bool force) override { notes->steps.push_back(force ? "select forced" : "select"); }
  // The page broadcast reaches the renderer page.
  void notify_shell(Runtime& rt, const Json& m) override {
    notes->steps.push_back("notify " + m.value("type", std::string("?")));
    // Without this line a broadcast would show in the notes but be missing from sent(), and the
    // tests that expect "data" there would fail.
    rt.host->emit_render(m);
  }
  void take_run_order(Runtime&, Json&) override { notes->steps.push_back("run_order"); }
};

struct NotingLink : bx_player::testing::NullLink {
  std::shared_ptr<Notes> notes;
  void set_marker(Runtime&) override { notes->steps.push_back("marker"); }
  void presenters(Runtime&, const std::string& id, const Json& media) override {
    notes->steps.push_back("presenters " + id + " " + (media.is_null() ? std::string("null") : media.dump()));
  }
  void maybe_fetch_manifest(Runtime&) override { notes->steps.push_back("fetch_manifest"); }
  void maybe_fetch_data(Runtime&) override { notes->steps.push_back("fetch_data"); }
  void fetch_triggers(Runtime&) override { notes->steps.push_back("fetch_triggers"); }
};

struct NotingWall : bx_player::testing::NullWall {
  std::shared_ptr<Notes> notes;
  // A missing sync is noted as "-", which differs from a sync that holds JSON null, noted as
  // "null".
  void apply_transports(Runtime&, const std::optional<Json>& sync) override {
    notes->steps.push_back("transports " + (sync ? sync->dump() : std::string("-")));
  }
};

// A manifest the runtime reads, with the given assets and programmes.
inline Json manifest_doc(const std::string& version, Json assets = Json::array(), Json programs = Json::array()) {
  return Json{{"manifest_version", version}, {"stage", {{"name", "Lobby"}}}, {"programs", std::move(programs)},
              {"assets", std::move(assets)}, {"schedule", Json::object()}, {"time_zone", "Europe/Paris"}};
}

// Members are destroyed in reverse order, so rt, declared last, goes first, while the receiver,
// the parts, the cloud and the folder still exist. Keep rt at the end when adding members.
struct PlaybackFixture : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::shared_ptr<NotingNeighbours> neighbours = std::make_shared<NotingNeighbours>();
  std::shared_ptr<StagePlayback> playback;
  std::shared_ptr<cache::RuntimeCache> cache_part = std::make_shared<cache::RuntimeCache>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  PlaybackFixture() {
    // Must happen before anything can call a neighbour, because the noting methods follow this
    // pointer without a check. The same holds for the show, link and wall below.
    neighbours->notes = notes;
    playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>(neighbours);
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.playback = playback;
    auto show = std::make_shared<NotingShow>();
    show->notes = notes;
    parts.show = show;
    auto link = std::make_shared<NotingLink>();
    link->notes = notes;
    parts.link = link;
    auto wall = std::make_shared<NotingWall>();
    wall->notes = notes;
    parts.wall = wall;
    parts.cache = cache_part;
    // Fills rx with the receiving end of the runtime's events. posted() dereferences rx, so it
    // depends on this call having run.
    rt = testing::make_test_runtime(
        {.config = std::move(c), .host = host, .time = time, .spawner = std::make_shared<InlineRequests>(),
         .parts = std::move(parts), .open_store = true},
        rx);
    // Comes after the runtime is built, since opening takes both the runtime and its event
    // channel.
    cache_part->open(*rt, rt->events);
  }
  // Runs in the destructor body, before any member is destroyed, so the planner is woken while the
  // runtime it is given is still whole.
  ~PlaybackFixture() override { cache_part->wake_planner(*rt); }

  // Stores a file under the key in the content cache.
  void put_cached(const std::string& key, const std::string& body = "x") {
    auto store = cache_part->manager()->store();
    auto path = store->file_path(key);
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the whole body is on
    // disk before the entry is recorded with its size.
    std::ofstream(path, std::ios::binary) << body;
    cache::Entry e;
    e.bytes = body.size();
    e.stored_at = wall_start;
    e.last_used = wall_start;
    store->record(key, e);
  }
  // The page messages sent so far; cleared.
  std::vector<Json> sent() {
    auto out = host->rendered();
    host->clear();
    return out;
  }
  std::vector<std::string> types(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", std::string("?")));
    return out;
  }
  // The events the request tasks posted so far.
  std::vector<RuntimeEvent> posted() {
    // Drains the receiver without waiting. A second call returns just what was posted in between.
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  // Members of extra are merged over the defaults, so a test can add capabilities or replace v.
  void hello(Json extra = Json::object()) {
    Json m = {{"type", "ready"}, {"v", 1}};
    m.update(extra);
    playback->renderer_message(*rt, m);
  }
  Playing programme(const std::string& key, Json program, std::optional<std::int64_t> epoch = std::nullopt) {
    Playing p;
    p.kind = Playing::Kind::programme;
    p.key = key;
    p.program = std::move(program);
    p.epoch = epoch;
    return p;
  }
  void give(ProgramAnswer answer) { playback->program_answer(*rt, answer); }
  // Writes the pair straight into the stage and skips playback's own installing, so no neighbour
  // is told and nothing is staged. Without data the stage holds a null pointer, not an empty
  // document.
  void hold(Json manifest, std::optional<Json> data = std::nullopt) {
    rt->stage.manifest = std::make_shared<const Json>(std::move(manifest));
    rt->stage.data = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
  }
};

}  // namespace bx_player::runtime::playback_test
