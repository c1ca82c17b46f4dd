// Widgets of the stage that ask for the camera, whole: the screen senses its
// audience with its own camera (the camera program stand-in looping a photo
// with a face). A widget the stage grants no camera asks first and is
// refused; then a widget granted the camera is mounted: presence lets go of
// the camera for it, and its request is granted (this computer has no camera
// for the web view, so the engine then answers that none fits). Neither
// request loads the stage's programme again.

#include <filesystem>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::RunOptions;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

// The widget: asked by the page, it opens the camera and tells the page how that went.
constexpr const char* kWidgetPage = R"(<!doctype html><html><body><script>
addEventListener('message', function (e) {
  if (!e.data || !e.data.ask) return;
  navigator.mediaDevices.getUserMedia({ video: true }).then(function (stream) {
    stream.getTracks().forEach(function (t) { t.stop(); });
    parent.postMessage({ widget: e.data.ask, result: 'granted' }, '*');
  }, function (err) {
    parent.postMessage({ widget: e.data.ask, result: err.name + ': ' + err.message }, '*');
  });
});
</script></body></html>)";

std::optional<std::string> widget_answer(const bd_test::PlayerService& service, const std::string& id) {
  for (auto& r : service.reports("widget"))
    if (r["key"] == id) return r["code"];
  return std::nullopt;
}

TEST(WidgetMediaScenario, OnlyAWidgetGrantedTheCameraGetsItAndTheStageIsNotLoadedAgain) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir standin_dir;
  std::string missing;
  auto env =
      bd_test::camera_standin_env(standin_dir.path(), "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", missing);
  if (env.empty()) GTEST_SKIP() << "the screen's camera: " << missing;

  FakeCloud cloud;
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {30, 120, 60})));
  service.serve("widget.html", kWidgetPage);
  const std::string sha = bx_player::api::sha256_hex(kWidgetPage);
  auto extension = [&](const std::string& id, Json caps) {
    return Json{{"id", id}, {"version", "1"}, {"sha256", sha}, {"url", "/files/widget.html"},
                {"bytes", std::string_view(kWidgetPage).size()}, {"caps", std::move(caps)}};
  };
  Json manifest = bd_test::stage_manifest(
      "m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img", "image", 60'000}},
      Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}, {"presence", Json::object()}}},
           {"extensions", Json::array({extension("plain", Json::array()), extension("cam", Json::array({"camera"}))})}});
  // The page mounts "plain" (granted nothing), then "cam" (granted the camera).
  manifest["programs"][0]["program"]["widgets"] =
      Json::array({Json{{"id", "plain"}, {"sha256", sha}, {"caps", Json::array()}},
                   Json{{"id", "cam"}, {"sha256", sha}, {"caps", Json::array({"camera"})}}});
  service.set_manifest(manifest);

  RunOptions options{.name = "widget-media"};
  options.env = env;
  ProgramRun run(options);
  run.pair(cloud.base_url(), "widget-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  auto logged = [&](const std::string& line) { return run.log().find(line) != std::string::npos; };

  // Presence has the camera before any widget claims it: the stand-in runs.
  ASSERT_TRUE(run.wait_for([&] { return std::filesystem::exists(standin_dir.path() / "argv"); }, 120s))
      << "the screen's camera did not start" << story();
  const std::string denied = "media request from http://bx-ext.localhost (camera true, microphone false): denied";
  const std::string granted = "media request from http://bx-ext.localhost (camera true, microphone false): granted";

  // The widget granted nothing asks: refused by the shell, before the engine's camera is asked.
  ASSERT_TRUE(run.wait_for([&] { return widget_answer(service, "plain").has_value(); }, 120s)) << story();
  EXPECT_NE(widget_answer(service, "plain")->find("NotAllowedError"), std::string::npos)
      << *widget_answer(service, "plain") << story();
  EXPECT_TRUE(logged(denied)) << story();

  // The widget granted the camera: presence lets go of it, and the widget's request is granted.
  ASSERT_TRUE(run.wait_for([&] { return widget_answer(service, "cam").has_value(); }, 60s)) << story();
  const std::string answer = *widget_answer(service, "cam");
  EXPECT_TRUE(logged(granted)) << story();
  const std::string claimed = "a widget uses the camera: presence and hands let go of it";
  EXPECT_TRUE(logged(claimed)) << story();
  // Presence let go of the camera only for the widget granted it, after the other one was refused.
  EXPECT_LT(run.log().find(denied), run.log().find(claimed)) << story();
  EXPECT_LT(run.log().find(claimed), run.log().find(granted)) << story();
  EXPECT_EQ(answer.find("NotAllowedError"), std::string::npos)
      << "the request passed the shell; the engine found no camera of its own to open: " << answer << story();

  // No request loaded the programme again: no load reached the page after the first widget asked.
  std::int64_t first_ask = 0;
  for (auto& r : service.reports("asking"))
    if (first_ask == 0) first_ask = bd_test::number_of(r, "at");
  ASSERT_GT(first_ask, 0) << story();
  auto loads_since = [&] {
    std::size_t n = 0;
    for (auto& r : service.reports("load"))
      if (bd_test::number_of(r, "at") >= first_ask) ++n;
    return n;
  };
  EXPECT_FALSE(run.wait_for([&] { return loads_since() > 0; }, 3s)) << "a widget's request loaded the stage again"
                                                                     << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
