// The photo booth of a playing screen, whole: a visitor at the booth of the
// stage, shot with the screen's own camera (the camera program stand-in
// looping a photo with a face) — the live preview and the countdown show in
// the booth's place over the programme, the still is taken, kept, uploaded
// to the service as a JPEG and posted; and the service's test flash command,
// which lights the whole screen and is acknowledged, on a screen with a photo
// booth and on one without.

#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::Colour;
using bd_test::ProgramRun;
using bd_test::Region;
using bd_test::RunOptions;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

// The programme under the booth: one flat picture, fitted into the 1280x800
// screen as 1280x720 between black bars.
constexpr Colour kProgramme{200, 40, 90};

// The camera program stand-in in place of ffmpeg, streaming the face photo as
// the V4L2 device the setting names; empty (with the reason) when this
// computer lacks a part of it.
std::vector<std::string> camera_env(const std::filesystem::path& record_dir, std::string& missing) {
  return bd_test::camera_standin_env(record_dir, "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", missing);
}

// The phases the renderer page saw in the booth views, in order.
std::vector<std::string> booth_phases(const bd_test::PlayerService& service) {
  std::vector<std::string> out;
  for (auto& r : service.reports("booth")) out.push_back(r["key"]);
  return out;
}

bool saw_phase(const bd_test::PlayerService& service, const std::string& phase) {
  for (const auto& p : booth_phases(service))
    if (p == phase) return true;
  return false;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

bool near_white(Colour c) { return c.r >= 235 && c.g >= 235 && c.b >= 235; }

// The flash's light over everything: the black bars above and below the
// programme and the programme itself turn towards the flash's white.
bool lit(const Screen& s) {
  for (auto [x, y] : {std::pair{640u, 10u}, {20u, 790u}})
    if (!(s.at(x, y).r >= 40 && s.at(x, y).g >= 40 && s.at(x, y).b >= 40)) return false;
  for (auto [x, y] : {std::pair{640u, 400u}, {20u, 60u}, {1260u, 740u}})
    if (!(s.at(x, y).g >= kProgramme.g + 30 && s.at(x, y).b >= kProgramme.b + 30)) return false;
  return true;
}

// Looks at the screen for up to 20 s once a flash command went out: the first
// look that shows the flash, and in `looks` what each look saw (the green of a
// bar and of the middle, by the time since the start).
std::optional<Screen> watch_for_flash(ProgramRun& run, std::string& looks) {
  std::optional<Screen> flash;
  const std::int64_t sent_at = bd_test::unix_ms();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!flash && std::chrono::steady_clock::now() < until && run.running()) {
    auto s = run.screen();
    if (s) {
      const auto bar = s->at(640, 10), middle = s->at(640, 400);
      looks += " " + std::to_string(bd_test::unix_ms() - sent_at) + "ms:" + std::to_string(bar.g) + "/" +
               std::to_string(middle.g);
    }
    if (s && lit(*s)) flash = std::move(s);
    std::this_thread::sleep_for(10ms);  // the flash lasts 1.5 s; a look takes a while itself
  }
  return flash;
}

TEST(BoothScenario, AVisitorIsShotWithTheScreensCameraAndThePhotoIsUploaded) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  bx_test::TempDir standin_dir;
  std::string missing;
  auto env = camera_env(standin_dir.path(), missing);
  if (env.empty()) GTEST_SKIP() << "the booth's camera: " << missing;

  FakeCloud cloud;
  bx_player::testing::BoothService booth(cloud);  // engagement "e1" open; uploads go to the service itself
  bx_player::testing::BoothHosts uploads(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, kProgramme)));
  // The stage senses its audience with the camera, lets visitors touch it,
  // and holds a photo booth posting to engagement "e1", counting down the
  // longer of its two counts (5 s): a machine of few cores, busy with other
  // tests, paints and reads back only a few screens while the ring shows.
  Json stage = {{"_id", "st"},
                {"name", "Lobby"},
                {"presence", Json::object()},
                {"interaction", {{"enabled", true}, {"touch", true}}},
                {"booth", {{"mode", "photobooth"}, {"engagement_id", "e1"}, {"countdown_s", 5}}}};
  Json manifest = bd_test::stage_manifest("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
                                          {Shot{"a-img", "image", 60'000}}, Json{{"stage", stage}});
  // The booth's camera window in the right part of the stage; the page's
  // visitor shoots 2.5 s after the preview first sees a face.
  const Json rect = {{"x", 0.5}, {"y", 0.1}, {"w", 0.4}, {"h", 0.8}};
  manifest["programs"][0]["program"]["booth"] = {{"block", "b1"}, {"rect", rect}, {"shoot_after_ms", 2500}};
  service.set_manifest(manifest);

  RunOptions options{.name = "booth"};
  options.env = env;
  ProgramRun run(options);
  run.pair(cloud.base_url(), "booth-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service) + "\nbooth phases: " + joined(booth_phases(service)); };
  ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << story();

  // The booth block on the 1280x800 screen: 640,80 512x640. The print card
  // (88:107) fills its width; its photo is 79/88 of that, 6/107 of the card
  // from its top: about 667,124 459x459. The countdown badge sits in the
  // photo's top right corner, its ring of radius 0.44 s (s = 26 % of the photo).
  const Region block{640, 80, 512, 640};
  const Region photo{672, 130, 448, 448};
  const double badge = 0.26 * 459.6;
  const double ring_x = 666.2 + 459.6 - 0.04 * 459.6 - badge / 2, ring_y = 123.6 + 0.04 * 459.6 + badge / 2;
  const double ring_r = 0.44 * badge;
  auto ring_whites = [&](const Screen& s) {
    int n = 0;
    for (int i = 0; i < 72; ++i) {
      const double a = i * 2 * std::numbers::pi / 72;
      n += near_white(s.at(static_cast<std::uint32_t>(ring_x + ring_r * std::cos(a)),
                           static_cast<std::uint32_t>(ring_y + ring_r * std::sin(a))))
               ? 1
               : 0;
    }
    return n;
  };
  // The live preview: the photo shows the camera's picture (many colours, not
  // the programme's, not the empty photo's dark grey), while the programme
  // still plays around the booth.
  auto preview_shows = [&](const Screen& s) {
    return s.colours(photo, 200) >= 200 && s.count(kProgramme, photo) == 0 && s.count({28, 28, 28}, photo) < 1000 &&
           s.count(kProgramme, Region{0, 40, 600, 720}) > 400'000;
  };
  ASSERT_TRUE(run.wait_for([&] { return saw_phase(service, "preview"); }, 90s))
      << "the booth did not open the camera" << story();
  std::optional<Screen> preview;
  EXPECT_TRUE(run.wait_for_screen([&](const Screen& s) {
    if (!preview_shows(s)) return false;
    preview = s;
    return true;
  }, 60s)) << "no live preview in the booth's place" << story();
  run.screenshot("preview");
  ASSERT_TRUE(preview) << story();
  EXPECT_FALSE(preview->flat(block));
  EXPECT_LT(preview->count(kProgramme, block), 512u * 640 / 10) << "the booth covers the programme in its place";
  EXPECT_GT(preview->count(kProgramme, Region{1200, 100, 70, 600}), 70u * 600 * 95 / 100)
      << "the programme shows right of the booth's place";

  // A face held: the visitor shoots, and the countdown badge shows over the preview.
  ASSERT_TRUE(run.wait_for([&] { return saw_phase(service, "countdown"); }, 60s))
      << "no countdown after a face was seen" << story();
  const int before = ring_whites(*preview);
  int most = 0;
  run.wait_for_screen([&](const Screen& s) {
    if (preview_shows(s)) most = std::max(most, ring_whites(s));
    return most >= before + 12;
  }, 20s);
  run.screenshot("countdown");
  EXPECT_GE(most, before + 12) << "the countdown ring did not show over the preview" << story();

  // The still is taken, kept by the visitor, uploaded and posted.
  std::optional<bx_player::testing::Recorded> put;
  ASSERT_TRUE(run.wait_for([&] {
    auto received = uploads.uploads();
    if (!received.empty()) put = received.front();
    return put.has_value();
  }, 90s)) << "no photo upload" << story();
  EXPECT_EQ(put->method, "PUT");
  ASSERT_EQ(put->path.rfind("/upload/", 0), 0u) << put->path;
  const std::string shot = put->path.substr(8);
  EXPECT_FALSE(shot.empty());
  ASSERT_GE(put->body.size(), 1000u);
  EXPECT_EQ(put->body.substr(0, 3), "\xFF\xD8\xFF") << "the upload is a JPEG";
  EXPECT_EQ(put->body.substr(put->body.size() - 2), "\xFF\xD9");
  auto posted = run.wait_for_request(cloud, "/api/player/engage/e1/booth/post", 60s);
  ASSERT_TRUE(posted) << story();
  EXPECT_EQ(posted->json()["upload_id"], "u-" + shot) << posted->body;
  EXPECT_TRUE(run.wait_for([&] { return saw_phase(service, "posted"); }, 30s)) << story();
  const auto phases = booth_phases(service);
  for (const char* phase : {"opening", "preview", "countdown", "develop", "review", "posting", "posted"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase << ": " << joined(phases);
  EXPECT_EQ(uploads.uploads().size(), 1u);
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

// The booth's view waits hidden at 1x1 for the flash: it has to be laid out
// anew at the window's size when it is shown.
TEST(BoothScenario, TheServicesTestFlashLightsTheScreenAndIsAcknowledged) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands(cloud);
  bx_player::testing::BoothService booth(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, kProgramme)));
  // A stage with a photo booth nobody uses: the booth's view is laid over the
  // player window, empty, ready for the flash.
  Json stage = {{"_id", "st"}, {"name", "Lobby"}, {"booth", {{"mode", "photobooth"}, {"engagement_id", "e1"}}}};
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
               {Shot{"a-img", "image", 60'000}}, Json{{"stage", stage}});

  ProgramRun run({.name = "test-flash"});
  run.pair(cloud.base_url(), "flash-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for([&] { return !service.reports("frame").empty(); }, 120s)) << story();
  ASSERT_TRUE(run.wait_for_screen([](const Screen& s) { return s.count(kProgramme) > 800'000; }, 30s)) << story();
  ASSERT_TRUE(run.wait_for([&] { return run.log().find("booth: the booth view is up") != std::string::npos; }, 60s))
      << story();
  // The booth page loads in its hidden view meanwhile: a flash before it is
  // there would light nothing. It says so when it attaches.
  ASSERT_TRUE(run.wait_for([&] { return run.log().find("booth: the booth page is attached") != std::string::npos; },
                           60s))
      << "the booth page did not attach" << story();

  // Daylight at full strength: the whole screen, bars and programme alike,
  // turns a bright white for a moment.
  commands.queue({Json{{"id", "flash-1"}, {"kind", "test_flash"}, {"args", {{"kelvin", 6500}, {"strength", 1}}}}});
  ASSERT_TRUE(run.wait_for([&] { return commands.delivered() >= 1; }, 90s)) << "the command did not go out" << story();
  std::string looks;
  std::optional<Screen> flash = watch_for_flash(run, looks);
  ASSERT_TRUE(flash) << "the screen did not flash; it showed" << looks << story();
  if (const char* bin = std::getenv("BX_BIN_DIR"))
    bd_test::save_png(*flash, std::filesystem::path(bin).parent_path() / "screenshots" / "test-flash-flash.png");
  EXPECT_EQ(flash->count(kProgramme), 0u) << "the flash covers the whole programme";
  // And the programme comes back.
  EXPECT_TRUE(run.wait_for_screen([](const Screen& s) { return s.count(kProgramme) > 800'000; }, 30s)) << story();

  // The command is acknowledged, carried out once.
  auto ack = run.wait_for_request(cloud, "/api/player/commands/ack", 60s, [](const bx_player::testing::Recorded& r) {
    return r.json().value("ids", Json::array()).dump().find("flash-1") != std::string::npos;
  });
  ASSERT_TRUE(ack) << story();
  EXPECT_EQ(ack->json(), (Json{{"device_id", "flash-screen"}, {"ids", {"flash-1"}}})) << ack->body;
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

// A screen whose stage has no photo booth: the service's test flash lights it
// all the same. No booth view waits for it (the screen keeps one web process
// while it plays): the flash makes the view and plays its 1.5 s once the
// view's page is there, however long a busy screen takes to load it, and its
// end closes the view with the web and network processes it brought.
TEST(BoothScenario, TheTestFlashLightsAScreenWithoutABooth) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, kProgramme)));
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
               {Shot{"a-img", "image", 60'000}}, Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}}}});

  ProgramRun run({.name = "test-flash-no-booth"});
  run.pair(cloud.base_url(), "plain-screen");
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  ASSERT_TRUE(run.wait_for_screen([](const Screen& s) { return s.count(kProgramme) > 800'000; }, 120s)) << story();
  // The player window was made before the programme showed: a view made
  // with it would be there by now.
  EXPECT_EQ(run.log().find("booth: the booth view is up"), std::string::npos) << "a booth view waits" << story();
  EXPECT_EQ(bd_test::tree_count_named(run.supervisor(), "WebKitWebProces"), 1u) << "web processes of the screen";
  // The engine's processes of the screen as it plays.
  auto engine_processes = [&] {
    auto pids = bd_test::tree_pids_named(run.supervisor(), "WebKitWebProces");
    pids.merge(bd_test::tree_pids_named(run.supervisor(), "WebKitNetworkPr"));
    return pids;
  };
  const std::set<pid_t> playing = engine_processes();

  commands.queue({Json{{"id", "flash-2"}, {"kind", "test_flash"}, {"args", {{"kelvin", 6500}, {"strength", 1}}}}});
  ASSERT_TRUE(run.wait_for([&] { return commands.delivered() >= 1; }, 90s)) << "the command did not go out" << story();
  std::string looks;
  std::optional<Screen> flash = watch_for_flash(run, looks);
  ASSERT_TRUE(flash) << "the screen did not flash; it showed" << looks << story();
  EXPECT_EQ(flash->count(kProgramme), 0u) << "the flash covers the whole programme";
  EXPECT_TRUE(run.wait_for_screen([](const Screen& s) { return s.count(kProgramme) > 800'000; }, 30s)) << story();
  // The flash's end closes the view, and its web and network processes go:
  // the screen's are those it played with before.
  EXPECT_TRUE(run.wait_for(
      [&] { return bd_test::tree_count_named(run.supervisor(), "WebKitWebProces") == 1; }, 30s))
      << "the booth view's web process stayed" << story();
  EXPECT_TRUE(run.wait_for([&] { return engine_processes() == playing; }, 30s))
      << "the engine's processes after the flash are not those before it: " << engine_processes().size()
      << " against " << playing.size() << story();
  auto ack = run.wait_for_request(cloud, "/api/player/commands/ack", 60s, [](const bx_player::testing::Recorded& r) {
    return r.json().value("ids", Json::array()).dump().find("flash-2") != std::string::npos;
  });
  ASSERT_TRUE(ack) << story();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
