// The save of a sensed screen's active area from the setup page to the
// service and back: the page's command hands the corners to the running
// player, whose main loop checks them and posts them to the service with the
// device proof; the page gets the saved area, and the next calibration view
// the page reads shows it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "brastelline_desktop/commands/commands.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_sensing.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
namespace sm = bx_player::runtime::sensor_mode;
using core_wasm::Json;

Json quad(double a, double b) {
  return Json::array({{{"x", a}, {"y", a}}, {{"x", b}, {"y", a}}, {{"x", b}, {"y", b}}, {{"x", a}, {"y", b}}});
}

// A player whose main loop runs on a thread of its own, sensing for "lobby".
struct SensingPlayer {
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  std::shared_ptr<sm::SensorMode> mode = std::make_shared<sm::SensorMode>();
  std::shared_ptr<sm::KeysSensors> sensors = std::make_shared<sm::KeysSensors>();
  std::optional<rt::EventReceiver> rx;
  std::unique_ptr<rt::Runtime> runtime;
  std::thread loop;

  SensingPlayer(const bx_player::testing::FakeCloud& cloud, const std::filesystem::path& dir) {
    auto c = bx_player::testing::test_runtime_config(cloud.base_url(), dir, "sense-1");
    rt::RuntimeParts parts;
    parts.sensor_mode = mode;
    parts.sensors = sensors;
    runtime = bx_player::testing::make_test_runtime(c, std::make_shared<bx_player::testing::RecordingHost>(), time,
                                                    std::make_shared<bx_player::testing::TestSpawner>(), parts, rx);
    runtime->api.device_proof = "proof-1";
    auto lobby = sm::sensing_target("lobby");
    lobby.name = "Lobby";
    lobby.canvas = bx_player::local_sensors::Canvas{1920, 1080};
    sensors->hold(sm::sensing_keys({sm::sensing_key("cam-1", "sender", {lobby})}));
    mode->apply(*runtime);  // before the loop runs: from then on only the loop touches the runtime
    mode->areas(*runtime);
  }
  void run() {
    loop = std::thread([this] { runtime->main_loop(std::move(*rx)); });
  }
  ~SensingPlayer() {
    if (loop.joinable()) {
      runtime->events.send(rt::Stop{});
      loop.join();
    }
  }
};

struct SensorModeSave : ::testing::Test {
  void SetUp() override { bx_player::sensing::reset_slots_for_tests(); }
  void TearDown() override { bx_player::sensing::reset_slots_for_tests(); }
};

// The page's call, answered later.
std::pair<bool, Json> page_save(bd_test::CommandFixture& f, const Json& args) {
  std::promise<std::pair<bool, Json>> got;
  auto answer = got.get_future();
  bd::platform::PageCall call;
  call.command = "sensor_mode_calibrate_save";
  call.args = args;
  call.window_label = "setup";
  call.webview_label = "setup";
  call.reply = bd::platform::Reply([&](bool ok, Json v) { got.set_value({ok, std::move(v)}); });
  EXPECT_TRUE(bd::invoke_handler(f.app, f.shared, std::move(call)));
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return answer.get();
}

TEST_F(SensorModeSave, TheSavedAreaReachesTheServiceAndTheNextView) {
  bd_test::CommandFixture f;
  bx_player::testing::FakeSensing sensing{f.cloud, "proof-1"};
  f.open_setup();
  std::filesystem::create_directories(f.tmp.path() / "player");
  SensingPlayer player(f.cloud, f.tmp.path() / "player");
  {
    std::lock_guard lock(f.shared->player_events_mutex);
    f.shared->player_events = player.runtime->events;
  }
  player.run();

  // The view the page reads before the save: no area yet.
  auto before = f.call("setup", "sensor_mode_state");
  ASSERT_TRUE(before.ok);
  ASSERT_TRUE(before.value.is_object());
  EXPECT_EQ(before.value["areas"][0]["stage_id"], "lobby");
  EXPECT_EQ(before.value["areas"][0]["area"], nullptr);

  // A target this computer does not sense for is refused before anything is sent.
  auto [refused_ok, refused] = page_save(f, Json{{"target", "Lobby"}, {"corners", quad(0.1, 0.9)}});
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(refused, "That is not one of the targets this computer senses for.");
  EXPECT_TRUE(sensing.calibrations().empty());

  auto [ok, saved] = page_save(f, Json{{"target", "lobby"}, {"corners", quad(0.2, 0.8)}});
  ASSERT_TRUE(ok) << saved.dump();
  EXPECT_EQ(saved["ok"], true);
  ASSERT_EQ(sensing.calibrations().size(), 1u);
  const Json body = sensing.calibrations()[0];
  EXPECT_EQ(body["sensor_id"], "cam-1");
  EXPECT_EQ(body["target"], "lobby");
  EXPECT_EQ(body["device_id"], "sense-1");
  EXPECT_EQ(body["area"]["corners"].size(), 4u);
  EXPECT_EQ(f.cloud.requests("/api/player/input-calibration")[0].header("x-bx-device-proof"), "proof-1");
  EXPECT_EQ(saved["area"], body["area"]);

  // The loop takes the saved area: the next view shows it.
  Json area;
  EXPECT_TRUE(bx_player::testing::eventually(
      [&] {
        auto view = f.call("setup", "sensor_mode_state");
        area = view.value.is_object() ? view.value["areas"][0]["area"] : Json(nullptr);
        return area == body["area"];
      },
      std::chrono::seconds(20)))
      << area.dump();

  // The service refuses: its words reach the page.
  f.cloud.script("POST", "/api/player/input-calibration",
                 bx_player::testing::Reply::error(500, "server_error", "The store is down."));
  auto [failed_ok, failed] = page_save(f, Json{{"target", "lobby"}, {"corners", quad(0.3, 0.7)}});
  EXPECT_FALSE(failed_ok);
  EXPECT_EQ(failed, "The server refused (500 server_error): The store is down.");
}

}  // namespace
