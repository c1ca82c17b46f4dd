// The visitor's interaction reaches the open input streams: in a runtime
// built with the program's stage input, remote input and sensors parts,
// every change of the interaction state is told to each open stream of the
// local sensor endpoint, whatever its target.
#include <gtest/gtest.h>

#include "bx_player/sensors/remote_input/part.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "rig.hpp"
#include "support/eventually.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace interaction_notice_cases {

using namespace stream_rig;
namespace rt_ns = bx_player::runtime;
using bx_player::testing::eventually;

class InteractionNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = bx_player::testing::test_runtime_config("http://127.0.0.1:9", dir.path(), "dev-1");
    rt_ns::StageInputHooks hooks;
    hooks.spawn = [](const std::shared_ptr<bx_player::camera::Shared>&, const std::string&, rt_ns::CameraBody) {};
    input = std::make_shared<rt_ns::StageInput>(std::move(hooks));
    auto remote = std::make_shared<rt_ns::remote_input::RemoteInputRuntime>();
    rt_ns::RuntimeParts parts;
    parts.playback = std::make_shared<rt_ns::InputPlayback>(input);
    parts.sensors = sensors;
    parts.remote_input = remote;
    rt = bx_player::testing::make_test_runtime(c, host, time, nullptr, parts, rx);
    sensors->endpoint_state(*rt, rt->events);
    // The streams of the endpoint the runtime's sensors part keeps.
    context = screen_context(rec, false);
    context.endpoint = sensors->endpoint();
  }
  void changed(const std::string& state) {
    input->route_interaction(*rt, {bx_player::interaction::effect::StateChanged{state}});
  }

  bx_test::TempDir dir;
  std::shared_ptr<rt_ns::ManualTime> time = std::make_shared<rt_ns::ManualTime>(bx_player::testing::wall_start, 0);
  std::shared_ptr<bx_player::testing::RecordingHost> host = std::make_shared<bx_player::testing::RecordingHost>();
  std::shared_ptr<rt_ns::SensorReadings> sensors = std::make_shared<rt_ns::SensorReadings>();
  std::shared_ptr<rt_ns::StageInput> input;
  std::optional<rt_ns::EventReceiver> rx;
  std::unique_ptr<rt_ns::Runtime> rt;
  Recorder rec;
  sh::ServeContext context;
};

TEST_F(InteractionNotice, EveryOpenStreamHearsEachChangeOfTheInteractionState) {
  // No stream open: a change goes nowhere and harms nothing.
  changed("interactive");
  Device lobby(context, "lobby");
  Device hall(context, "hall");
  ASSERT_TRUE(lobby.ok());
  ASSERT_TRUE(hall.ok());
  ASSERT_TRUE(eventually([&] { return sh::list_streams(context.endpoint).size() == 2u; }));

  changed("interactive");
  for (Device* d : {&lobby, &hall}) {
    const auto notice = d->read_message();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Json{{"open", true}, {"t", "session"}}));
  }
  changed("passive");
  for (Device* d : {&lobby, &hall}) {
    const auto notice = d->read_message();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Json{{"open", false}, {"t", "session"}}));
  }
}

}  // namespace interaction_notice_cases
