// One visit at a booth on the screen's own camera, end to end: the camera
// stand-in streams a face photo; the page starts the booth, the camera opens,
// live frames and the booth's faces arrive, the crop eases around the face,
// the still is taken at the shot moment, the visitor keeps it, the photo is
// uploaded and posted, and the booth shows the take-home address.
#include <gtest/gtest.h>

#include <thread>

#include "booth/booth_loop/fixture.hpp"
#include "bx_player/booth/host/posting.hpp"
#include "bx_player/audience/camera/thread.hpp"
#include "bx_player/audience/camera/vision_threads.hpp"
#include "bx_player/audience/stage_camera.hpp"
#include "bx_player/loop/time_source.hpp"
#include "core_wasm/base/lookup.hpp"
#include "support/camera_standin.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

using namespace std::chrono_literals;

struct Visit {
  testing::FakeCloud cloud;
  testing::FakeCloud hosts_fake;
  testing::BoothService service{cloud};
  testing::BoothHosts hosts{hosts_fake};
  bx_test::TempDir dir;
  std::shared_ptr<PictureHost> host = std::make_shared<PictureHost>();
  std::shared_ptr<TaskPools> pools = std::make_shared<TaskPools>(2, 1, 1);
  std::shared_ptr<camera::Shared> camera;
  std::shared_ptr<BoothLoopDriver> driver;
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;
  std::optional<std::int64_t> still_at;  // when the still reached the loop
  std::optional<std::int64_t> shot_at;   // the machine's shot moment then

  Visit() {
    service.set_upload_base(hosts_fake.base_url());
    service.set_engagement("e1", Json{{"open", true}});
    LoopHooks hooks;
    // The camera threads run while the booth borrows the camera, as the stage's camera plan would have them.
    hooks.start_camera_threads = [this](Runtime& r) {
      if (driver->camera_borrowed() && !camera) {
        camera::CameraSource source;
        source.stills = true;
        source.network = camera::NetworkCamera{"rtsp://127.0.0.1:8554/live", std::nullopt, std::nullopt};
        camera = std::make_shared<camera::Shared>(source, camera_event_forwarder(r.events));
        camera->set_claimed(true);
        camera->request_booth_still(driver->pending_still());
        camera::spawn_camera_thread(camera, "bx-camera", camera::camera_thread);
        camera::spawn_camera_thread(camera, "bx-booth-faces", camera::booth_faces_thread);
      } else if (!driver->camera_borrowed() && camera) {
        camera->release_camera();
        camera.reset();
      }
    };
    hooks.camera_state = [this](Runtime&) { return camera; };
    hooks.activity = [](Runtime&) {};
    hooks.upload_policy = render::any_upload_target();
    driver = std::make_shared<BoothLoopDriver>(std::move(hooks));
    rt = testing::make_test_runtime(testing::test_runtime_config(cloud.base_url(), dir.path()), host,
                                    std::make_shared<SystemTime>(), pools, {}, rx);
  }
  ~Visit() {
    if (camera) camera->release_camera();
    std::this_thread::sleep_for(200ms);  // the camera threads see the stop flag
    camera.reset();
    rt.reset();
    pools.reset();
  }

  std::int64_t now() const { return rt->system_now(); }
  std::string phase() const { return booth_host::phase(driver->host); }
  // Plays the main loop: booth events go to the driver until `done` holds.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      rx->wait_until(*rt->time, rt->time->monotonic_ms() + 20);
      while (auto e = rx->try_take()) {
        auto* b = std::get_if<BoothEvent>(&*e);
        if (!b) continue;
        if (b->event.value("kind", "") == "still_taken") {
          still_at = now();
          shot_at = core_wasm::integer_number(core_wasm::member(driver->host.machine, "shot_at"));
        }
        driver->booth_event(*rt, *b, now());
      }
    }
    return done();
  }
  void page(Json message) {
    message["block"] = "b1";
    driver->page_message(*rt, std::nullopt, message, now());
  }
  std::size_t pictures_on(std::uint8_t layer) const {
    std::size_t n = 0;
    for (const auto& p : host->pictures()) n += p.layer == layer && p.bytes && !p.bytes->empty() ? 1 : 0;
    return n;
  }
};

TEST(BoothVisit, OwnCameraFromStartToTheTakeHomeAddress) {
  camera::CameraStandIn standin;
  if (!standin.prepare("bx-booth-visit-")) GTEST_SKIP() << camera::CameraStandIn::missing;
  ::setenv("BX_STANDIN_PICTURE", "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg", 1);
  {
    Visit v;
    BoothPlacement placement;
    placement.booth_key = "st1";
    placement.device_id = "dev-1";
    placement.config = Json{{"mode", "photobooth"}, {"engagement_id", "e1"}};
    placement.has_camera = placement.can_choose = placement.camera_usable = true;
    v.driver->apply_settings(*v.rt, placement, true, v.now());
    v.driver->view_shown(*v.rt, std::nullopt, true, v.now());
    ASSERT_TRUE(v.run_until([&] { return v.driver->host.engagement.has_value(); }));

    // Start: the camera is borrowed and opens with its first frame.
    v.page(Json{{"type", "booth_start"}, {"rect", {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}}}, {"lang", "en"}});
    EXPECT_EQ(v.phase(), "opening");
    EXPECT_TRUE(v.driver->camera_borrowed());
    ASSERT_TRUE(v.run_until([&] { return v.phase() == "preview"; }));

    // Live frames and the booth's faces; the crop eases around the face.
    ASSERT_TRUE(v.run_until([&] { return v.pictures_on(1) >= 3 && v.driver->host.faces >= 1 && v.driver->host.crop; }));
    // A still photo: the crop settles around the one face at once.
    EXPECT_TRUE(v.driver->host.crop->is_object());

    // Shoot: the still comes at the shot moment.
    v.page(Json{{"type", "booth_shoot"}});
    ASSERT_EQ(v.phase(), "countdown");
    ASSERT_TRUE(v.run_until([&] { return v.driver->host.still_crop.has_value(); }));
    const booth_host::SharedJpeg still = v.driver->host.still;
    const Json still_crop = *v.driver->host.still_crop;
    ASSERT_TRUE(still);
    ASSERT_TRUE(v.still_at);
    ASSERT_TRUE(v.shot_at);
    EXPECT_GE(*v.still_at, *v.shot_at - 100);  // a frame at most a little before the moment
    EXPECT_GE(v.pictures_on(2), 1u);
    ASSERT_TRUE(v.run_until([&] { return v.phase() == "review"; }));

    // Keep: uploaded, posted, and the take-home address is shown.
    v.page(Json{{"type", "booth_keep"}});
    ASSERT_TRUE(v.run_until([&] { return v.phase() == "posted"; }));
    auto uploads = v.hosts.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_GE(uploads[0].body.size(), 2u);
    EXPECT_EQ(uploads[0].body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(uploads[0].body, *still);
    const std::string shot = uploads[0].path.substr(8);
    EXPECT_EQ(v.driver->host.machine["take_home_url"], "https://take.home/" + shot);
    EXPECT_FALSE(v.driver->host.posting);
    auto posts = v.cloud.requests("/api/player/engage/e1/booth/post");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json()["upload_id"], "u-" + shot);
    EXPECT_EQ(posts[0].json()["crop_hint"], still_crop);
    // The renderer was told along the way, and the overlay followed the visit.
    EXPECT_FALSE(v.host->rendered().empty());
    EXPECT_FALSE(v.host->calls("booth_sync").empty());
  }
  ::unsetenv("BX_STANDIN_PICTURE");
  ::unsetenv("BX_FFMPEG");
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
