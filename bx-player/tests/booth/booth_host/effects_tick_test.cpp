// The effects of machine changes and the booth's tick.

#include "booth/booth_host/fixture.hpp"

namespace bx_player::booth_host::testing {
namespace {

// A configured camera with a sensor_id; selecting it makes host.camera an object, which is how the
// host tells a remote camera from the screen's own.
const Json remote_camera{{"type", "input_device"}, {"key", "k1"}, {"sensor_id", "s1"}, {"label", "Phone"}};

struct HostEffects : HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    select();
    host.engagement = Json{{"open", true}};
    show_on_renderer();
  }
  // Runs the effects of the current machine becoming `after`.
  BoothActions change(Json after, std::int64_t now) {
    // The machine is replaced before the effects run, so they see the new phase in the host as
    // well as in their arguments. Only the machine is set here: a test sets flags such as
    // camera_open and ticking itself when the effects depend on them.
    BoothActions out;
    Json before = host.machine;
    host.machine = after;
    flash_and_effects(host, before, after, now, out);
    return out;
  }
};

TEST_F(HostEffects, a_countdown_schedules_one_still_and_announces_the_flash) {
  put("preview", 1000);
  host.camera_open = true;
  host.ticking = true;
  auto out = change(machine_in("countdown", 2000, {{"shot_at", 5000}}), 2000);
  const auto stills = of<action::StillRequest>(out);
  ASSERT_EQ(stills.size(), 1u);
  ASSERT_TRUE(stills[0].id);
  EXPECT_EQ(stills[0].at, 5120);  // grabbed 120 ms into the full flash
  // The id is 32 characters with a '4' at index 12, the place of the version digit in a random
  // UUID written without hyphens.
  EXPECT_EQ(stills[0].id->size(), 32u);
  EXPECT_EQ((*stills[0].id)[12], '4');
  const auto messages = of<action::Message>(out);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, (Json{{"v", 1}, {"type", "booth_flash"}, {"at", 5000}}));
  ASSERT_TRUE(host.flash);
  EXPECT_EQ((*host.flash)["at"], 5000);
  // The flash starts 700 ms before its full moment: 5000 - 700 = 4300. Its levels are 16 ms apart,
  // so it ends at 4300 plus 16 for each level.
  EXPECT_EQ((*host.flash)["from"], 4300);
  const auto levels = static_cast<std::int64_t>((*host.flash)["levels"].size());
  EXPECT_GT(levels, 0);
  EXPECT_EQ((*host.flash)["until"], 4300 + 16 * levels);
  // The moment kept is that of full strength, not the start of the curve.
  EXPECT_EQ(host.last_flash_at, 5000);

  // Rescheduled later: the same still id again.
  out = change(machine_in("countdown", 2000, {{"shot_at", 6000}}), 2500);
  const auto again = of<action::StillRequest>(out);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, stills[0].id);

  // Closing the camera forgets it: the next countdown has a new id.
  out = change(machine_in("error", 3000), 3000);
  // The pending still is cancelled before the camera is handed back. A StillRequest without an id
  // is the cancellation.
  EXPECT_EQ(names(out), (std::vector<std::string>{"StillRequest", "Camera"}));
  EXPECT_FALSE(of<action::StillRequest>(out)[0].id);
  put("preview", 4000);
  out = change(machine_in("countdown", 4000, {{"shot_at", 9000}}), 4000);
  ASSERT_EQ(of<action::StillRequest>(out).size(), 1u);
  EXPECT_NE(of<action::StillRequest>(out)[0].id, stills[0].id);
}

TEST_F(HostEffects, closing_without_a_still_only_hands_the_camera_back) {
  put("review", 1000);
  host.camera_open = true;
  host.ticking = true;
  const auto out = change(machine_in("posting", 2000), 2000);
  // With no still pending there is nothing to cancel, so handing back the camera comes first.
  EXPECT_EQ(names(out)[0], "Camera");
  EXPECT_TRUE(of<action::StillRequest>(out).empty());
}

TEST_F(HostEffects, a_change_into_preview_starts_the_ticks_once) {
  put("opening", 1000);
  host.camera_open = true;
  auto out = change(machine_in("preview", 2000), 2000);
  EXPECT_EQ(names(out), (std::vector<std::string>{"Activity", "Ticker"}));
  EXPECT_EQ(host.activity_at, 2000);
  // The first change left the host ticking, so going on to the countdown asks for neither a second
  // ticker nor another activity report.
  out = change(machine_in("countdown", 2000, {{"shot_at", 9000}}), 2100);
  EXPECT_TRUE(of<action::Ticker>(out).empty());
  EXPECT_TRUE(of<action::Activity>(out).empty());
}

TEST_F(HostEffects, the_live_layer_is_cleared_when_the_live_phases_end) {
  put("countdown", 1000, {{"shot_at", 2000}});
  host.ticking = true;
  host.live_shown = true;
  const auto out = change(machine_in("develop", 2000), 2000);
  const auto frames = of<action::Frame>(out);
  // An empty frame with number 0 on layer 1 clears the live picture; without it the last live
  // frame would stay up under the developing photo.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].layer, 1);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_TRUE(frames[0].frame->empty());
  EXPECT_FALSE(host.live_shown);
}

TEST_F(HostEffects, going_idle_while_a_test_flash_plays_keeps_the_ticks) {
  put("review", 1000);
  host.ticking = true;
  host.faces = 3;
  // The full moment 10700 puts the start at 10000, and three levels of 16 ms each end it at 10048.
  host.test = effect_levels(Json{{"levels", Json::array({1, 1, 1})}}, 10700);  // until 10048
  auto out = change(initial_machine(9000), 9000);
  EXPECT_TRUE(of<action::Ticker>(out).empty());
  EXPECT_TRUE(host.ticking);
  EXPECT_EQ(host.faces, 0);
  // The tick ends them once the flash is over.
  out = tick(host, 10047);
  EXPECT_TRUE(of<action::Ticker>(out).empty());
  out = tick(host, 10048);
  ASSERT_EQ(of<action::Ticker>(out).size(), 1u);
  EXPECT_FALSE(of<action::Ticker>(out)[0].run);
  EXPECT_FALSE(host.ticking);
}

struct HostRemoteEffects : HostEffects {
  void SetUp() override {
    HostEffects::SetUp();
    select(photobooth_config({{"camera", remote_camera}}));
    ASSERT_TRUE(host.camera.is_object());
  }
};

// There is no camera of its own to wait for, so a single step takes the booth through opening to
// preview, and the screen's camera is not borrowed.
TEST_F(HostRemoteEffects, an_opening_booth_is_opened_at_once_and_asks_for_the_preview_on_the_local_link) {
  host.remote_lan = true;
  BoothActions out;
  step(host, Json{{"type", "start"}, {"block", "b1"}}, 2000, out);
  EXPECT_EQ(phase(host), "preview");
  EXPECT_TRUE(host.remote_preview);
  // The preview has to be asked for again 20 seconds after the command: 2000 + 20000.
  EXPECT_EQ(host.preview_renew_at, 22000);
  const auto commands = of<action::RemoteCommand>(out);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].sensor_id, "s1");
  EXPECT_EQ(commands[0].target, "stage-1");
  EXPECT_EQ(commands[0].message, (Json{{"t", "booth_preview"}, {"on", true}, {"booth", "stage-1"}}));
  EXPECT_TRUE(of<action::Camera>(out).empty());
}

TEST_F(HostRemoteEffects, preview_off_through_the_cloud_sends_nothing_but_forgets_the_preview) {
  put("preview", 1000);
  host.remote_preview = true;
  host.remote_lan = false;
  host.ticking = true;
  // Without the local link no "off" command is sent, but the flag is still cleared, or the host
  // would go on believing that a preview runs.
  auto out = change(machine_in("error", 2000), 2000);
  EXPECT_TRUE(of<action::RemoteCommand>(out).empty());
  EXPECT_FALSE(host.remote_preview);
}

TEST_F(HostRemoteEffects, the_remote_flash_holds_longer) {
  put("preview", 1000);
  host.ticking = true;
  auto out = change(machine_in("countdown", 2000, {{"shot_at", 5000}}), 2000);
  ASSERT_TRUE(host.flash);
  // The expected curve comes from the same core operation with 700 ms at full strength, so the
  // test fixes the inputs and not a copied list of levels.
  const Json expected = core_op("booth.flash", Json{{"kelvin", 3200}, {"strength", 0.85}, {"full_ms", 700.0},
                                                    {"step_ms", 16.0}});
  EXPECT_EQ((*host.flash)["levels"], expected["levels"]);
  EXPECT_EQ((*host.flash)["until"], 5000 - 700 + 16 * static_cast<std::int64_t>(expected["levels"].size()));
  EXPECT_TRUE(of<action::StillRequest>(out).empty());  // the remote camera takes the picture
}

using HostTick = HostEffects;

TEST_F(HostTick, an_idle_tick_publishes_and_stops_the_ticker) {
  host.ticking = true;
  host.last_overlay.reset();
  const auto out = tick(host, 5000);
  EXPECT_EQ(names(out), (std::vector<std::string>{"Overlay", "Ticker"}));
  EXPECT_EQ(host.machine, initial_machine(0));
  // The first tick has published the view and stopped the ticker, so a second one has nothing left
  // to do.
  EXPECT_TRUE(tick(host, 5050).empty());
}

TEST_F(HostTick, activity_every_four_seconds) {
  put("preview", 1000);
  host.ticking = true;
  host.activity_at = 1000;
  // 3999 ms after the last report is too soon; at exactly 4000 ms the next one is due and its time
  // is kept.
  EXPECT_TRUE(of<action::Activity>(tick(host, 4999)).empty());
  EXPECT_EQ(of<action::Activity>(tick(host, 5000)).size(), 1u);
  EXPECT_EQ(host.activity_at, 5000);
}

TEST_F(HostTick, the_remote_preview_ends_at_the_shot) {
  select(photobooth_config({{"camera", remote_camera}}));
  put("countdown", 1000, {{"shot_at", 5000}});
  host.ticking = true;
  host.activity_at = 4000;
  host.remote_preview = true;
  host.remote_lan = true;
  host.preview_renew_at = 0;  // a renewal would be due
  auto out = tick(host, 4999);
  // One millisecond before the shot the due renewal still goes out, and the next is set 20 seconds
  // on: 4999 + 20000 = 24999.
  ASSERT_EQ(of<action::RemoteCommand>(out).size(), 1u);  // the renewal
  EXPECT_EQ(of<action::RemoteCommand>(out)[0].message["on"], true);
  EXPECT_EQ(host.preview_renew_at, 24999);
  // A renewal is due again at the moment of the shot, but the "off" must take its place: exactly
  // one command is expected.
  host.preview_renew_at = 0;
  out = tick(host, 5000);
  const auto commands = of<action::RemoteCommand>(out);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].message, (Json{{"t", "booth_preview"}, {"on", false}, {"booth", "stage-1"}}));
  EXPECT_FALSE(host.remote_preview);
}

TEST_F(HostTick, no_shot_moment_or_no_local_link_sends_no_preview_command) {
  select(photobooth_config({{"camera", remote_camera}}));
  host.ticking = true;
  host.remote_preview = true;
  host.remote_lan = true;
  // A moment far past the tick at 5000, so no renewal can be mistaken for the "off" command.
  host.preview_renew_at = 1u << 30;
  // Neither null nor 4000.5 counts as a shot moment. The second lies before the tick at 5000, so a
  // plain comparison of numbers would have ended the preview.
  for (Json shot_at : {Json(nullptr), Json(4000.5)}) {
    put("countdown", 1000, {{"shot_at", shot_at}});
    EXPECT_TRUE(of<action::RemoteCommand>(tick(host, 5000)).empty());
    EXPECT_TRUE(host.remote_preview);
  }
  // With a proper shot moment in the past the preview does end, but without the local link only
  // the flag changes and no command goes out.
  host.remote_lan = false;
  host.preview_renew_at = 0;
  put("countdown", 1000, {{"shot_at", 4000}});
  EXPECT_TRUE(of<action::RemoteCommand>(tick(host, 5000)).empty());
  EXPECT_FALSE(host.remote_preview);
}

TEST_F(HostTick, a_busy_shot_whose_wait_ends_outside_a_countdown_is_dropped) {
  put("review", 1000);
  host.ticking = true;
  host.pending = PendingShot{};
  // The wait runs until 3000, exclusive: the shot is kept at 2999 and dropped at 3000.
  host.pending->stage = shot_stage::Busy{3000};
  tick(host, 2999);
  EXPECT_TRUE(host.pending);
  tick(host, 3000);
  EXPECT_FALSE(host.pending);
}

TEST_F(HostTick, the_order_of_one_tick) {
  // Activity, preview commands, the shot's actions, the machine's step, the publication.
  select(photobooth_config({{"camera", remote_camera}}));
  host.engagement = Json{{"open", true}};
  show_on_renderer();
  put("countdown", 1000, {{"shot_at", 5000}});
  host.ticking = true;
  // Zero makes an activity report due at this tick, so that its place in the order can be seen.
  host.activity_at = 0;
  host.remote_preview = true;
  host.remote_lan = true;
  host.last_overlay.reset();
  host.live_shown = true;
  // The tick is at 19000. That is past the shot at 5000, so the preview's "off" is due in the same
  // tick in which the machine fails.
  const auto out = tick(host, 5000 + 14000);  // past the remote shot's grace: the machine fails it
  EXPECT_EQ(phase(host), "error");
  const auto n = names(out);
  // Stops the test before the indexing below if too few actions came out.
  ASSERT_GE(n.size(), 4u);
  EXPECT_EQ(n[0], "Activity");
  EXPECT_EQ(n[1], "RemoteCommand");
  EXPECT_EQ(n[2], "Frame");  // the step's effects: the live layer cleared
  EXPECT_EQ(n.back(), "Overlay");
  // The phase changes within this tick, and that must not add a second report.
  EXPECT_EQ(std::count(n.begin(), n.end(), "Activity"), 1);
}

}  // namespace
}  // namespace bx_player::booth_host::testing
