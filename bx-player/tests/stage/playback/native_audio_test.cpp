// Whether the shell plays sounds itself comes from the start-up options: the
// renderer is offered native audio with its sources, the health report shows
// it, and audio actions reach the host.
#include "bx_player/service/health.hpp"
#include "fixture.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"

namespace bx_player::runtime::playback_test {
namespace {

struct NativeAudioRuntime {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<NotingNeighbours> neighbours = std::make_shared<NotingNeighbours>();
  std::shared_ptr<StagePlayback> playback;
  std::unique_ptr<Runtime> rt;

  explicit NativeAudioRuntime(bool native_audio) {
    neighbours->notes = std::make_shared<Notes>();
    playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>(neighbours);
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.native_audio = native_audio;
    auto [tx, receiver] = event_channel();
    api::HttpClient http = api::http_client("test");
    api::ApiClient client(http, c.server_url, c.device_id, c.player_key, c.cell);
    RuntimeParts parts;
    parts.playback = playback;
    bx_player::testing::fill_null_parts(parts);
    auto time = std::make_shared<ManualTime>(wall_start, 0);
    RuntimeServices services{time, [] { return 0.5; }, std::make_shared<InlineRequests>(), parts};
    rt = std::make_unique<Runtime>(c, host, std::move(services), tx, http, client);
  }
};

TEST(NativeAudio, TheStartUpOptionReachesTheRendererAndTheHealthReport) {
  for (bool on : {true, false}) {
    NativeAudioRuntime r(on);
    EXPECT_EQ(r.playback->state.native_audio, on);
    const Json load = r.playback->stage_playback(*r.rt, "k", {{"shots", Json::array()}});
    EXPECT_EQ(load["host"]["native_audio"], on);
    EXPECT_EQ(load["host"]["audio_sources"], on ? Json({"asset", "url"}) : Json::array());
    EXPECT_EQ(status_sources(*r.rt).media["native_audio"], on);
  }
}

TEST(NativeAudio, AudioActionsReachTheHostOnlyWhenTheShellPlaysSounds) {
  for (bool on : {true, false}) {
    NativeAudioRuntime r(on);
    Json stop = {{"type", "audio"}, {"id", "bell"}, {"action", "stop"}};
    r.playback->audio_actions(*r.rt, stop);
    EXPECT_EQ(r.host->calls("play_sound").size(), on ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
