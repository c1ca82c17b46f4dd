// The screen's own camera: frames, failures, stills, the camera-off check and
// the test flash.

#include "booth/booth_host/fixture.hpp"

namespace bx_player::booth_host::testing {
namespace {

struct HostCamera : HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    select();
    host.engagement = Json{{"open", true}};
    show_on_renderer();
  }
  // The booth after a start: the camera asked for, the machine opening.
  void opening(std::int64_t now = 2000) {
    BoothActions out;
    step(host, Json{{"type", "start"}, {"block", "b1"}}, now, out);
    ASSERT_EQ(phase(host), "opening");
  }
};

TEST_F(HostCamera, the_first_frame_confirms_the_open_and_goes_live) {
  opening();
  host.frame_seq = 6;  // a still went out as 6
  auto frame = share_jpeg(jpeg_header(1280, 720));
  const auto out = camera_frame(host, frame, 2100);
  EXPECT_EQ(phase(host), "preview");
  EXPECT_FALSE(host.camera_opening);
  const auto frames = of<action::Frame>(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 7u);
  EXPECT_EQ(frames[0].layer, 1);
  EXPECT_EQ(frames[0].frame.get(), frame.get());
  EXPECT_TRUE(host.live_shown);
  EXPECT_TRUE(logs->contains(log::Level::info, "[booth] camera opened at 1280\xC3\x97" "720"));
}

TEST_F(HostCamera, a_frame_of_unknown_size_still_confirms_the_open_without_the_log_line) {
  opening();
  camera_frame(host, share_jpeg("not a jpeg"), 2100);
  EXPECT_EQ(phase(host), "preview");
  EXPECT_FALSE(logs->contains("camera opened"));
}

TEST_F(HostCamera, frames_are_dropped_when_the_booth_does_not_hold_the_camera) {
  EXPECT_TRUE(camera_frame(host, share_jpeg("x"), 2000).empty());
  opening();
  host.camera = Json{{"sensor_id", "s1"}};  // a remote camera takes the pictures
  EXPECT_TRUE(camera_frame(host, share_jpeg("x"), 2100).empty());
}

TEST_F(HostCamera, a_frame_in_develop_is_dropped_but_the_view_is_published) {
  opening();
  camera_frame(host, share_jpeg("x"), 2100);
  put("develop", 2200);
  host.last_overlay.reset();
  const auto out = camera_frame(host, share_jpeg("x"), 2300);
  EXPECT_TRUE(of<action::Frame>(out).empty());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(names(out).back(), "Overlay");  // the view is published (the zone view too: the phase moved on)
}

TEST_F(HostCamera, a_failed_open_hands_the_camera_back) {
  opening();
  const auto out = camera_open_failed(host, 2500);
  EXPECT_EQ(phase(host), "error");
  EXPECT_FALSE(host.camera_open);
  const auto cameras = of<action::Camera>(out);
  ASSERT_FALSE(cameras.empty());
  EXPECT_FALSE(cameras[0].borrow);
  EXPECT_EQ(names(out)[0], "Camera");
}

TEST_F(HostCamera, a_failure_during_the_countdown_cancels_the_still_and_fails_the_shot) {
  put("countdown", 2000, {{"shot_at", 5000}});
  host.camera_open = true;
  host.still_id = "abc";
  const auto out = camera_open_failed(host, 3000);
  EXPECT_EQ(phase(host), "error");
  EXPECT_EQ(host.machine["error"], "camera");
  ASSERT_FALSE(out.empty());
  const auto stills = of<action::StillRequest>(out);
  ASSERT_FALSE(stills.empty());
  EXPECT_FALSE(stills[0].id);
  EXPECT_FALSE(host.still_id);
}

TEST_F(HostCamera, a_still_for_another_id_changes_nothing) {
  put("countdown", 2000, {{"shot_at", 5000}});
  host.still_id = "mine";
  EXPECT_TRUE(still_taken(host, "other", share_jpeg(jpeg_header(640, 480)), 5100).empty());
  EXPECT_EQ(host.still_id, std::optional<std::string>("mine"));
  EXPECT_EQ(phase(host), "countdown");
}

TEST_F(HostCamera, the_still_goes_on_the_overlay_with_its_crop_and_the_machine_develops) {
  put("countdown", 2000, {{"shot_at", 5000}});
  host.camera_open = true;
  host.still_id = "mine";
  host.face_boxes = Json::array({{{"x", 0.4}, {"y", 0.3}, {"w", 0.2}, {"h", 0.3}, {"score", 0.9}}});
  auto still = share_jpeg(jpeg_header(640, 480));
  const auto out = still_taken(host, "mine", still, 5120);
  EXPECT_EQ(phase(host), "develop");
  const auto frames = of<action::Frame>(out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].layer, 2);
  EXPECT_EQ(frames[0].frame.get(), still.get());
  const Json expected =
      core_op("booth.live_crop", Json{{"w", 640.0}, {"h", 480.0}, {"faces", host.face_boxes}})["crop"];
  EXPECT_EQ(host.still_crop, expected);
}

TEST_F(HostCamera, an_unreadable_still_is_cropped_with_the_last_frame_size) {
  put("countdown", 2000, {{"shot_at", 5000}});
  host.still_id = "mine";
  still_taken(host, "mine", share_jpeg("garbage"), 5120);
  const Json expected = core_op("booth.live_crop", Json{{"w", 0.0}, {"h", 0.0}, {"faces", Json::array()}});
  EXPECT_EQ(host.still_crop, core_wasm::member_or_null(expected, "crop"));
}

TEST_F(HostCamera, switching_the_camera_off_cancels_only_a_visit_that_uses_it) {
  struct Case {
    const char* phase;
    bool cancels;
  };
  const Case cases[] = {{"opening", true}, {"preview", true}, {"countdown", true}, {"develop", true},
                        {"review", true},  {"posting", false}, {"posted", false}, {"error", false}};
  for (const auto& c : cases) {
    put(c.phase, 2000);
    host.camera_usable = false;
    BoothActions out;
    camera_switched_off(host, 3000, out);
    EXPECT_EQ(phase(host) == "idle", c.cancels) << c.phase;
  }
  // With a remote camera the screen's own camera does not matter.
  put("review", 2000);
  host.camera = Json{{"sensor_id", "s1"}};
  BoothActions out;
  camera_switched_off(host, 3000, out);
  EXPECT_EQ(phase(host), "review");
}

TEST_F(HostCamera, test_flashes_keep_their_gap) {
  host.last_flash_at = 10000;
  EXPECT_TRUE(test_flash(host, 5600, 0.5, 12999).empty());
  EXPECT_FALSE(host.test);
  const auto out = test_flash(host, 5600, 0.5, 13000);
  ASSERT_TRUE(host.test);
  EXPECT_EQ((*host.test)["at"], 13700);  // full strength 700 ms after the command
  EXPECT_EQ(host.last_flash_at, 13700);
  EXPECT_EQ((*host.test)["from"], 13000);
  EXPECT_EQ(of<action::Ticker>(out).size(), 1u);
  EXPECT_TRUE(host.ticking);
  const auto overlays = of<action::Overlay>(out);
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ((*overlays[0].state)["test"], *host.test);

  // A second flash later on, with the ticks already running: no second ticker.
  const auto again = test_flash(host, NAN, INFINITY, 20000);
  EXPECT_TRUE(of<action::Ticker>(again).empty());
  EXPECT_EQ((*host.test)["at"], 20700);
}

// A view made for the flash loads its page first: the flash waits for it, and
// its whole curve, the same shape and length, plays from the page's first painted frame.
TEST_F(HostCamera, a_test_flash_waits_for_the_booth_page_then_plays_its_whole_curve) {
  auto out = test_flash(host, 6500, 1, 10000);
  ASSERT_TRUE(host.test);
  const Json planned = *host.test;
  EXPECT_EQ(planned["from"], 10000);
  // The curve's length, as its levels give it; the record waits for the page up to 10 s.
  const auto length =
      static_cast<std::int64_t>(static_cast<double>(planned["levels"].size()) * planned["step_ms"].get<double>());
  ASSERT_GT(length, 0);
  EXPECT_EQ(planned["until"], 10000 + 10000) << "the view stays placed while the flash waits";
  ASSERT_EQ(of<action::Overlay>(out).size(), 1u);  // the view is made for it
  EXPECT_EQ((*of<action::Overlay>(out)[0].state)["test"], planned);

  // Long past the end of the curve timed from the command, it still waits, its ticks going on.
  const std::int64_t attach = 10000 + length + 3000;
  out = tick(host, attach - 1);
  EXPECT_EQ(host.test, planned);
  EXPECT_TRUE(of<action::Ticker>(out).empty());
  EXPECT_TRUE(host.ticking);

  out = page_painting(host, attach);
  EXPECT_TRUE(host.page_ready);
  ASSERT_TRUE(host.test);
  const Json played = *host.test;
  EXPECT_EQ(played["from"], attach);
  EXPECT_EQ(played["at"], attach + 700);
  EXPECT_EQ(played["until"], attach + length);
  for (const char* key : {"color", "strength", "from_ms", "step_ms", "levels"})
    EXPECT_EQ(played[key], planned[key]) << key;
  EXPECT_EQ(host.last_flash_at, attach + 700);
  const auto overlays = of<action::Overlay>(out);
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ((*overlays[0].state)["test"], played);

  // It plays to its end, then goes with its ticks.
  out = tick(host, attach + length - 1);
  EXPECT_EQ(host.test, played);
  out = tick(host, attach + length);
  EXPECT_FALSE(host.test);
  ASSERT_EQ(of<action::Ticker>(out).size(), 1u);
  EXPECT_FALSE(of<action::Ticker>(out)[0].run);
}

TEST_F(HostCamera, a_test_flash_on_a_ready_page_plays_at_once) {
  EXPECT_TRUE(page_painting(host, 9000).empty());  // nothing waited for it
  EXPECT_TRUE(host.page_ready);
  test_flash(host, 6500, 1, 10000);
  ASSERT_TRUE(host.test);
  EXPECT_EQ((*host.test)["from"], 10000);
  EXPECT_EQ(host.last_flash_at, 10700);
  EXPECT_FALSE(host.test_held_since);
  const auto until = (*host.test)["until"].get<std::int64_t>();
  tick(host, until - 1);
  EXPECT_TRUE(host.test);
  tick(host, until);
  EXPECT_FALSE(host.test);
  // The page loading again later moves no flash.
  EXPECT_TRUE(page_painting(host, until + 100).empty());
  EXPECT_EQ(host.last_flash_at, 10700);
}

TEST_F(HostCamera, a_test_flash_whose_page_does_not_come_is_given_up_after_ten_seconds) {
  test_flash(host, 6500, 1, 10000);
  tick(host, 19999);
  EXPECT_TRUE(host.test);
  EXPECT_FALSE(logs->contains("the test flash is given up"));
  const auto out = tick(host, 20000);
  EXPECT_FALSE(host.test);
  EXPECT_FALSE(host.test_held_since);
  ASSERT_EQ(of<action::Ticker>(out).size(), 1u);
  EXPECT_FALSE(of<action::Ticker>(out)[0].run);
  EXPECT_TRUE(logs->contains(log::Level::warn, "[booth] no booth page within 10 s: the test flash is given up"));
  // A page that comes later flashes nothing.
  EXPECT_TRUE(of<action::Overlay>(page_painting(host, 20500)).empty());
  EXPECT_FALSE(host.test);
}

// The overlay hidden takes the view and its page along: the next flash waits
// for a new page. A page that paints while no overlay is up is sent none, and its
// view goes.
TEST_F(HostCamera, a_hidden_overlay_leaves_no_page_ready) {
  page_painting(host, 9000);
  ASSERT_TRUE(host.page_ready);
  select(Json{{"mode", "display"}}, 9500);
  BoothActions out;
  publish_view(host, 9500, out);
  ASSERT_FALSE(host.last_overlay);
  EXPECT_FALSE(host.page_ready);
  page_painting(host, 9600);
  EXPECT_FALSE(host.page_ready);
  test_flash(host, 6500, 1, 10000);
  EXPECT_EQ(host.test_held_since, 10000);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
