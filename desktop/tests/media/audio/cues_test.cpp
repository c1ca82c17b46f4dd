// A long programme of short cues, from the page's audio actions through the
// runtime and the shell's host to the audio thread and its output: each cue
// the page starts under an id of its own and never stops is heard, and one
// that has played out makes room for the next, so that the last of 200 is
// heard too.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "brastelline_desktop/host/host.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/loop/runtime.hpp"
#include "sound_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/playback_without_input.hpp"
#include "support/runtime_fakes.hpp"
#include "support/shell_fixture.hpp"

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
using namespace bx_sound_test;
using bx_player::testing::eventually;
using core_wasm::Json;

namespace {

// Mono at 1000 Hz: 40 ms in which every sample tells the cue's number
// (index_of gives it back).
std::vector<std::uint8_t> cue_wav(int number) {
  return wav_s32(std::vector<std::int32_t>(40, (number + 1) * 256), 1000);
}

struct CueRun {
  bd_test::ShellFixture shell;
  std::shared_ptr<audio::MemoryOutput> out = std::make_shared<audio::MemoryOutput>(1, 1000);
  std::shared_ptr<audio::AudioHandle> sound;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>(bx_player::testing::wall_start, 0);
  std::shared_ptr<bx_player::testing::PlaybackWithoutInput> playback =
      std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  std::shared_ptr<bx_player::cache::RuntimeCache> cache = std::make_shared<bx_player::cache::RuntimeCache>();
  std::optional<rt::EventReceiver> rx;
  std::unique_ptr<rt::Runtime> runtime;
  std::set<std::string> told_ended;

  explicit CueRun(int cues) {
    sound = std::make_shared<audio::AudioHandle>(audio::spawn_output_thread(
        [o = out] { return core_wasm::Result<audio::OutputPtr>(audio::OutputPtr(o)); },
        bx_player::render::media_client()));
    bd::attach_audio(*shell.shared, sound);
    rt::RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = shell.cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = shell.tmp.path();
    c.native_audio = true;
    rt::RuntimeParts parts;
    parts.playback = playback;
    parts.cache = cache;
    runtime = bx_player::testing::make_test_runtime(
        {.config = std::move(c), .host = std::make_shared<bd::DesktopHost>(shell.app, shell.shared), .time = time,
         .spawner = std::make_shared<bx_player::testing::InlineRequests>(), .parts = std::move(parts),
         .open_store = true},
        rx);
    cache->open(*runtime, runtime->events);
    playback->state.native_audio = true;
    shell.shared->player_events = runtime->events;
    // The cues, each an asset of the manifest held in the content cache.
    Json assets = Json::array();
    auto store = cache->manager()->store();
    for (int i = 0; i < cues; ++i) {
      const std::string key = "k-cue-" + std::to_string(i);
      const auto bytes = cue_wav(i);
      const auto path = store->file_path(key);
      std::filesystem::create_directories(path.parent_path());
      write_file(path, bytes);
      bx_player::cache::Entry e;
      e.bytes = bytes.size();
      e.stored_at = bx_player::testing::wall_start;
      e.last_used = bx_player::testing::wall_start;
      store->record(key, e);
      assets.push_back({{"key", key}, {"asset_id", "cue-" + std::to_string(i)}, {"url", "/a/" + key},
                        {"bytes", bytes.size()}, {"sha256", std::string(64, 'a')}});
    }
    runtime->stage.manifest = std::make_shared<const Json>(
        Json{{"manifest_version", "m1"}, {"stage", {{"name", "Lobby"}}}, {"programs", Json::array()},
             {"assets", std::move(assets)}, {"schedule", Json::object()}, {"time_zone", "Europe/Paris"}});
  }
  ~CueRun() { cache->wake_planner(*runtime); }

  // Hands the runtime what was sent to it (its timers' sound events, the
  // shell's word of sounds that played out), as its loop would.
  void pump() {
    while (auto e = rx->try_take()) {
      if (auto* ended = std::get_if<rt::SoundEnded>(&*e)) told_ended.insert(ended->id);
      runtime->handle_event(std::move(*e));
    }
  }
  // The cue the output sounds now (-1 for silence), one sample of it.
  long sounding() {
    pump();
    return index_of(out->pull(1)[0]);
  }
};

TEST(SoundCues, TwoHundredCuesWithoutAnEndOneAfterTheOtherAreAllHeard) {
  constexpr int cues = 200;
  CueRun run(cues);
  for (int i = 0; i < cues; ++i) {
    const std::string id = "cue-" + std::to_string(i);
    run.runtime->last_error.reset();
    run.runtime->handle_event(rt::RenderMessage{
        Json{{"type", "audio"}, {"id", id}, {"source", {{"kind", "asset"}, {"key", id}}}}});
    ASSERT_FALSE(run.runtime->last_error) << id << ": " << run.runtime->last_error->dump();
    long heard = -1;
    ASSERT_TRUE(eventually([&] { return (heard = run.sounding()) >= 0; })) << id << " was not heard";
    ASSERT_EQ(heard, i);
    // It sounds to its end, then falls silent, and the shell says so.
    const auto rest = run.out->pull(100);
    ASSERT_EQ(std::count_if(rest.begin(), rest.end(), [&](float s) { return index_of(s) == i; }), 39) << id;
    ASSERT_EQ(index_of(rest.back()), -1) << id << " did not end";
    ASSERT_TRUE(eventually([&] {
      run.pump();
      return run.told_ended.contains(id);
    })) << "the runtime was not told that " << id << " played out";
  }
}

}  // namespace
