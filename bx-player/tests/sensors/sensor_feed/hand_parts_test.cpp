// The hand state and sensor mode's booth camera reach whatever playback part
// the runtime holds, and a runtime built around any playback part configures
// its renderer from the start-up options.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_mode/hand_presence.hpp"
#include "support/null_parts.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime {
namespace {

using bx_player::testing::wall_start;

// A playback part that notes what the input paths and boot ask of it.
struct AskedPlayback : bx_player::testing::NullPlayback {
  std::vector<std::string> asked;
  void configure_renderer(bool native_audio, const std::string& tier) override {
    asked.push_back(std::string("renderer ") + (native_audio ? "native " : "page ") + tier);
  }
  void send_vars(Runtime&) override { asked.push_back("vars"); }
  void visitor_event(Runtime&, const Json& event, std::string_view source, std::int64_t at) override {
    asked.push_back("event " + std::string(source) + " " + event.value("state", "?") + " at " + std::to_string(at));
  }
};

struct CountingSelection : bx_player::testing::NullShow {
  int selections = 0;
  void select_show(Runtime&) override { ++selections; }
};

struct HandRig {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<AskedPlayback> playback = std::make_shared<AskedPlayback>();
  std::shared_ptr<CountingSelection> show = std::make_shared<CountingSelection>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  explicit HandRig(bool native_audio = false, std::string tier = "full") {
    auto c = testing::test_runtime_config("http://127.0.0.1:9", dir.path(), "dev-1");
    c.native_audio = native_audio;
    c.tier_default = std::move(tier);
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    rt = testing::make_test_runtime(c, std::make_shared<testing::RecordingHost>(), time, nullptr, parts, rx);
  }
};

TEST(HandParts, TheHandStateReachesTheRuntimesPlaybackPart) {
  HandRig r;
  auto& playback = r.playback;
  auto& show = r.show;
  auto& rt = r.rt;
  const std::string at = std::to_string(rt->server_now());
  struct Step {
    std::optional<sensor_mode::HandState> given;
    std::vector<std::string> asked;
    int selections;
  };
  const std::vector<Step> steps = {
      {sensor_mode::HandState{"near", 1}, {"vars", "event hand near at " + at}, 1},
      // Still near, now engaged: no new variable, one more interaction event.
      {sensor_mode::HandState{"engaged", 1}, {"event hand engaged at " + at}, 0},
      // The same state again: nothing at all.
      {sensor_mode::HandState{"engaged", 1}, {}, 0},
      // No state: the variable is cleared, no interaction event.
      {std::nullopt, {"vars"}, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    playback->asked.clear();
    show->selections = 0;
    sensor_mode::hand_input(*rt, steps[i].given);
    EXPECT_EQ(playback->asked, steps[i].asked) << "step " << i;
    EXPECT_EQ(show->selections, steps[i].selections) << "step " << i;
  }
}

TEST(HandPartsBoot, AnyPlaybackPartGetsTheRenderersStartUpOptions) {
  struct Case {
    bool native_audio;
    const char* tier;
    const char* asked;
  };
  for (const auto& c : std::vector<Case>{{true, "full", "renderer native full"}, {false, "lite", "renderer page lite"}}) {
    HandRig built(c.native_audio, c.tier);
    ASSERT_FALSE(built.playback->asked.empty());
    EXPECT_EQ(built.playback->asked.front(), c.asked);
  }
}

}  // namespace
}  // namespace bx_player::runtime
