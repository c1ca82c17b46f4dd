/*
 * Test fakes stand in for playback and the link, so a test drives the real show runner and then
 * reads back what it asked for. Calls from the runner land in the playback fake as text lines, and
 * the fake also updates the stage state the runner reads on its next selection. SetUp builds the
 * runtime through make; a test then gives it a manifest with hold and lets the runner select.
 * Calling make again mid-test acts as a restart: the folder, clock, host and fakes stay, while the
 * runtime and show runner are new.
 */
#pragma once
// A runtime with the show runner and a playback part that notes what the show
// runner asks of it, on a clock the test moves.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/store/store.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::show_test {

using testing::RecordingHost;
using testing::TestSpawner;

constexpr std::int64_t wall_start = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Notes each call as one line; play_or_unload makes the value current.
struct NotingPlayback : bx_player::testing::NullPlayback {
  std::vector<std::string> calls;
  AssetUrls urls;
  std::vector<std::string> cached_ids;
  std::optional<Json> channel_theme;

  // Gives one line per Playing, with absent parts left out except the epoch, which shows as a
  // dash: key p1 with story news and no epoch gives "programme p1 epoch=- story=news".
  static std::string describe(const Playing& p) {
    switch (p.kind) {
      case Playing::Kind::idle_card: return "idle_card";
      case Playing::Kind::blank: return "blank";
      default: break;
    }
    std::string s = "programme " + p.key + " epoch=" + (p.epoch ? std::to_string(*p.epoch) : "-");
    if (p.story_id) s += " story=" + *p.story_id;
    if (p.session) s += " session=" + p.session->dump();
    return s;
  }
  void play_or_unload(Runtime& rt, Playing next) override {
    // Described before the move below, which would leave next without its key.
    calls.push_back("play_or_unload " + describe(next));
    rt.stage.playing = std::move(next);
  }
  void play_shots(Runtime& rt, std::int64_t epoch) override {
    calls.push_back("play_shots " + std::to_string(epoch));
    // Only the epoch changes; the key and kind on the stage stay as they were.
    rt.stage.playing.epoch = epoch;
  }
  void shot_list_duration(Runtime&) override { calls.push_back("shot_list_duration"); }
  void program_urls(Runtime&, const Json&, const Json*, const std::string& key,
                    const std::optional<std::string>& story) override {
    calls.push_back("program_urls " + key + (story ? " story=" + *story : ""));
  }
  void fetch_story_program(Runtime& rt, const std::string& story, const Json& clock,
                           const std::optional<std::string>& layout) override {
    calls.push_back("fetch_story_program " + story + " " + clock.dump() + (layout ? " layout=" + *layout : ""));
    // Nothing in this fake clears the flag, so the fetch counts as still out until other code or
    // the test resets it.
    rt.stage.program_fetch_pending = true;
  }
  void fetch_session_program(Runtime& rt, const std::string& session) override {
    calls.push_back("fetch_session_program " + session);
    rt.stage.program_fetch_pending = true;
  }
  void maybe_fetch_session_media(Runtime&, const std::string& session, bool force) override {
    calls.push_back("maybe_fetch_session_media " + session + (force ? " force" : ""));
  }
  AssetUrls widget_requests(Runtime&, const Json&, const Json*) override { return urls; }
  std::vector<std::string> cached_asset_ids(Runtime&, const Json&, const Json*) override { return cached_ids; }
  std::optional<Json> read_channel_theme(Runtime&, const Json& vars) override {
    // A theme set by the test wins; otherwise the variables passed in come back wrapped as a vars
    // message.
    if (channel_theme) return channel_theme;
    return Json{{"v", 1}, {"type", "vars"}, {"vars", vars}};
  }
  // Empties the list as it returns it, so each take shows only the calls since the previous one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct NotingLink : bx_player::testing::NullLink {
  int manifest_fetches = 0;
  void maybe_fetch_manifest(Runtime&) override { ++manifest_fetches; }
};

struct ShowFixture : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<NotingPlayback> playback = std::make_shared<NotingPlayback>();
  std::shared_ptr<NotingLink> link = std::make_shared<NotingLink>();
  std::shared_ptr<run_show::ShowNeighbours> neighbours =
      std::make_shared<bx_player::testing::null_neighbours::NullShowNeighbours>();
  std::shared_ptr<run_show::ShowRunner> show;
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  // A new runtime over the same data folder (a restart), its run state loaded.
  void make() {
    // The old runtime goes first, so it is gone before the new one opens a store on the same
    // folder.
    rt.reset();
    show = std::make_shared<run_show::ShowRunner>(neighbours);
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    parts.link = link;
    rt = testing::make_test_runtime(c, host, time, spawner, std::move(parts), rx);
    rt->store = store::KvStore::open_kv(dir.path());
    rt->link_state = "running";
    // Comes after the store is opened, because the new show runner holds no run state of its own.
    show->load_run_order(*rt);
  }
  void SetUp() override { make(); }
  void TearDown() override { rt.reset(); }

  void hold(Json manifest, std::optional<Json> data = std::nullopt) {
    rt->stage.manifest = std::make_shared<const Json>(std::move(manifest));
    // Leaving data out clears what an earlier hold set.
    rt->stage.data = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
  }
  // The select-show events the timers sent so far.
  int select_events() {
    int n = 0;
    // Drains the whole queue: events of other kinds are dropped, and a second call counts only
    // newer ones.
    while (auto e = rx->try_take())
      if (std::holds_alternative<SelectShow>(*e)) ++n;
    return n;
  }
  // Reads through a newly opened store, so it shows what was written to the folder and not what
  // the runner holds in memory.
  std::optional<std::string> stored_run() const { return store::KvStore::open_kv(dir.path())->kv_get("bx.player.run"); }
  std::string last_error_code() const {
    return rt->last_error ? (*rt->last_error)["code"].get<std::string>() : std::string();
  }
};

}  // namespace bx_player::runtime::show_test
