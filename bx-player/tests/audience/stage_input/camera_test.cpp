// Who gets the camera: the plan handed to the camera threads, their start,
// change and stop, a widget's claim, the deferred start and the status the
// threads report back.

#include "bx_player/base/log.hpp"
#include "audience/stage_input/fixture.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

// Shared steps for the camera tests. plan() dereferences camera_shared, which is empty while no
// camera threads run, so a test asserts that pointer before it asks for the plan. Mounting or
// unmounting does not settle the claim here: each helper calls camera_claims afterwards to have
// the new set of widgets weighed.
struct CameraTest : StageInputFixture {
  camera::CameraSource plan() { return input->state.camera_shared->source(); }
  void mount_camera_widget() {
    host->answers.ext_media = true;  // the shell grants widgets' requests itself
    rt->mounted_extensions.offered = {{"cam", "aa", {"camera"}}};
    ASSERT_TRUE(rt->mounted_extensions.mount("cam", "aa", {"camera"}));
    input->camera_claims(*rt);
  }
  void unmount_camera_widget() {
    ASSERT_TRUE(rt->mounted_extensions.unmount("cam", "aa"));
    input->camera_claims(*rt);
  }
};

// Two hands need both sides to agree: a tuning answer with "max_hands" 2 and a renderer with
// "multi_pointer". Capabilities may be an array, where being listed is enough, or an object, where
// false refuses and the text "yes" counts as present. Row three gives 2; the last row gives 1
// because its tuning answer lacks "max_hands".
TEST_F(CameraTest, MaxHandsFromTuningAndCapabilities) {
  struct Row {
    bool tuning_knows;
    Json caps;
    std::uint64_t max_hands;
  };
  const Row rows[] = {
      {true, Json::object(), 1},
      {true, Json::array({"input"}), 1},
      {true, Json::array({"input", "multi_pointer"}), 2},
      {true, Json{{"multi_pointer", false}}, 1},
      {true, Json{{"multi_pointer", "yes"}}, 2},
      {false, Json{{"multi_pointer", true}}, 1},
  };
  for (const auto& r : rows) {
    // A fresh rig per row is needed because the tuning answer is kept for the runtime's life; a
    // shared rig would carry the first row's answer into the later ones.
    StageInputRig f;
    f.core.answer("hand.tuning", r.tuning_knows ? Json{{"max_hands", 2}} : Json{{"smoothing", 1}});
    f.renderer(r.caps);
    f.interaction({{"enabled", true}, {"hand", true}});
    f.input->start_camera_threads(*f.rt);
    // The repeated call must reuse the tuning answer, which the count of one "hand.tuning" input
    // at the end of the row proves.
    f.input->start_camera_threads(*f.rt);
    ASSERT_TRUE(f.input->state.camera_shared) << r.caps;
    EXPECT_EQ(f.input->state.camera_shared->source().max_hands, r.max_hands) << r.caps;
    EXPECT_EQ(f.input->state.camera_shared->source().hands, camera::HandsMode::open);
    EXPECT_EQ(f.core.inputs("hand.tuning").size(), 1u);  // asked once per runtime
  }
  // A failed tuning call counts as no "max_hands".
  StageInputRig f;
  f.core.fail("hand.tuning", "hand.tuning: broken");
  // The renderer does offer "multi_pointer", so the failed call alone brings the limit down to 1.
  f.renderer(Json::array({"multi_pointer"}));
  f.interaction({{"enabled", true}, {"hand", true}});
  f.input->start_camera_threads(*f.rt);
  EXPECT_EQ(f.input->state.camera_shared->source().max_hands, 1u);
}

TEST_F(CameraTest, StartsFiveThreadsOnceAndChangesOnlyOnChange) {
  interaction({{"enabled", true}, {"hand", true}});
  input->start_camera_threads(*rt);
  // Comparing whole vectors fixes the order of the thread starts as well as their names.
  EXPECT_EQ(spawned, (std::vector<std::string>{"bx-camera", "bx-faces", "bx-hands", "bx-camera-watch", "bx-booth-faces"}));
  EXPECT_EQ(input->state.camera_status, (Json{{"status", "starting"}}));
  EXPECT_EQ(input->state.camera_shared->detect_period_ms.load(), 500u);
  ASSERT_TRUE(rt->report_due_at);
  // Cleared by hand so that a report asked for by the second call would show; otherwise the first
  // call's due time would still be standing.
  rt->report_due_at.reset();
  input->start_camera_threads(*rt);
  EXPECT_FALSE(rt->report_due_at);  // nothing changed: no new plan, no report
  EXPECT_EQ(spawned.size(), 5u);
  // A link that is not running turns the hands off: nothing wanted, the threads stop.
  rt->link_state = "offline";
  // Keeps the shared state alive past the next call, which empties camera_shared. Without this
  // copy the stop flag set for the threads could not be read.
  auto shared = input->state.camera_shared;
  input->start_camera_threads(*rt);
  EXPECT_FALSE(input->state.camera_shared);
  EXPECT_TRUE(shared->stop.load());
  EXPECT_FALSE(input->state.camera_status);
  EXPECT_TRUE(rt->report_due_at);
}

// With presence and hand input both configured, the camera looks for faces at once but the hands
// stay gated until a presence step opens them.
TEST_F(CameraTest, PresenceWaitingKeepsThreadsAndDropsTheHandState) {
  hold(Json{{"manifest_version", "m1"},
            {"stage", {{"_id", "st"}, {"presence", {{"near", 0.3}}}, {"interaction", {{"enabled", true}, {"hand", true}}}}}});
  // Planted before the stage is applied, so that finding it empty afterwards proves gating drops
  // it.
  input->state.hand_state = Json{{"slots", 1}};
  input->apply_stage_presence(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_TRUE(plan().faces);
  EXPECT_EQ(plan().hands, camera::HandsMode::gated);
  EXPECT_FALSE(input->state.hand_state);
  // The presence step's "hands" opens them.
  core.answer("presence.step", Json{{"state", {{"near", true}}}, {"presence", {{"near", true}}}, {"hands", true},
                                    {"changed", false}, {"next_ms", 20}});
  // The core's answer has "changed" false, yet the plan must still move from gated to open and the
  // detection period must be 100 ms afterwards.
  input->presence_step(*rt, 0.4, 12.0);
  EXPECT_EQ(plan().hands, camera::HandsMode::open);
  EXPECT_EQ(input->state.camera_shared->detect_period_ms.load(), 100u);
}

// The stage asks for hand input, but a remote sender offering "hands" takes that need away.
// Nothing else wants the camera here, so no threads start at all.
TEST_F(CameraTest, ARemoteHandsSenderTurnsLocalHandsOff) {
  remote_senders->offered = {"hands"};
  interaction({{"enabled", true}, {"hand", true}});
  EXPECT_FALSE(input->hands_wanted(*rt));
  input->start_camera_threads(*rt);
  EXPECT_FALSE(input->state.camera_shared);
}

TEST_F(CameraTest, AWidgetTakesTheCameraAndGivesItBack) {
  // Has to exist before the widget is mounted, since the messages counted further down are logged
  // during the claim.
  log::RecordGuard guard;
  hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"presence", Json::object()}}}});
  input->apply_stage_presence(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  mount_camera_widget();
  EXPECT_FALSE(input->state.camera_shared);
  EXPECT_EQ(input->state.camera_status,
            (Json{{"detail", "a widget on the screen uses the camera"}, {"status", "off"}}));
  // Both calls repeat while the widget still holds the camera. They must neither bring the threads
  // back nor log the handover a second time.
  input->camera_claims(*rt);
  input->start_camera_threads(*rt);
  std::size_t said = 0;
  for (const auto& r : guard.recorder().records())
    if (r.message == "a widget uses the camera: presence and hands let go of it") ++said;
  EXPECT_EQ(said, 1u);
  const auto view = host->calls("widget_view").back()["request"];
  EXPECT_EQ(view["widgets"][0]["permissions"], Json::array({"camera"}));
  unmount_camera_widget();
  EXPECT_TRUE(guard.recorder().contains("the camera is back for presence and hands"));
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_EQ(input->state.camera_status, (Json{{"status", "starting"}}));
  // Five threads from the presence start and five from the restart after the unmount, so the
  // repeated calls in between spawned none.
  EXPECT_EQ(spawned.size(), 10u);
}

// A shell that does not decide widgets' media requests denies them: the
// camera then stays with presence and hands, and the grants still reach the shell.
TEST_F(CameraTest, AWidgetTheShellWouldDenyDoesNotTakeTheCamera) {
  hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"presence", Json::object()}}}});
  input->apply_stage_presence(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  // Mounted by hand here because mount_camera_widget() sets ext_media to true, which would grant
  // the very request this case needs denied.
  host->answers.ext_media = false;
  rt->mounted_extensions.offered = {{"cam", "aa", {"camera"}}};
  ASSERT_TRUE(rt->mounted_extensions.mount("cam", "aa", {"camera"}));
  input->camera_claims(*rt);
  EXPECT_FALSE(input->state.widget_has_camera);
  EXPECT_TRUE(input->state.camera_shared) << "presence keeps the camera";
  EXPECT_TRUE(plan().faces);
  EXPECT_EQ(host->calls("widget_view").back()["request"]["widgets"][0]["permissions"], Json::array({"camera"}));
  // Once the shell decides them, the same widget takes the camera.
  host->answers.ext_media = true;
  input->camera_claims(*rt);
  EXPECT_TRUE(input->state.widget_has_camera);
  EXPECT_FALSE(input->state.camera_shared);
}

// No presence, hands or booth was using the camera, so the claim is recorded without an "off"
// status: that status tells of a use the widget displaced.
TEST_F(CameraTest, AWidgetClaimWithNoConsumerLeavesTheStatus) {
  mount_camera_widget();
  EXPECT_FALSE(input->state.camera_status);
  EXPECT_TRUE(input->state.widget_has_camera);
}

TEST_F(CameraTest, DeferredStartWaitsForThePicture) {
  struct AfterPicture : RecordingHost {
    bool camera_after_picture() override { return true; }
  };
  auto late = std::make_shared<AfterPicture>();
  rt->host = late;
  // Ten seconds pass before any renderer is ready, and they count for nothing: the eight-second
  // wait runs from readiness, not from the start of the runtime.
  time->advance(10'000);
  interaction({{"enabled", true}, {"hand", true}});
  input->start_camera_threads(*rt);
  EXPECT_FALSE(input->state.camera_shared);
  EXPECT_EQ(input->state.camera_status, (Json{{"detail", "waiting for the picture"}, {"status", "starting"}}));
  EXPECT_TRUE(spawned.empty());
  // Renderer ready for 8 s: the next call starts the threads.
  renderer(Json::object());
  time->advance(8'000);
  input->start_camera_threads(*rt);
  EXPECT_TRUE(input->state.camera_shared);
  EXPECT_EQ(spawned.size(), 5u);
}

TEST_F(CameraTest, StatusOnKeepsPresenceErrorClearsIt) {
  hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"presence", Json::object()}}}});
  input->apply_stage_presence(*rt);
  input->state.presence_state = Json{{"near", true}};
  input->state.presence_hands = true;
  rt->stage.presence = Json{{"near", true}};
  // Cleared so that the due time seen next can only come from the "on" status.
  rt->report_due_at.reset();
  input->apply_camera_status(*rt, Json{{"status", "on"}});
  EXPECT_TRUE(rt->report_due_at);
  EXPECT_TRUE(input->state.presence_state);
  EXPECT_TRUE(rt->stage.presence);
  // Forgets the earlier calls, so the "vars" message checked after the error was sent because of
  // it.
  host->clear();
  input->apply_camera_status(*rt, Json{{"status", "error"}, {"detail", "gone"}});
  EXPECT_FALSE(input->state.presence_state);
  EXPECT_FALSE(input->state.presence_hands);
  EXPECT_FALSE(rt->stage.presence);
  // The variables went to the page with "presence" null.
  ASSERT_FALSE(rendered_of("vars").empty());
  EXPECT_TRUE(rendered_of("vars").back()["presence"].is_null());
  // A status without a text "status" counts as not working; the threads stopped drop it.
  input->apply_camera_status(*rt, Json("odd"));
  // The value is stored as it came, even though it is a plain text and not an object.
  EXPECT_EQ(input->state.camera_status, Json("odd"));
}

TEST_F(CameraTest, AWaitingBoothHearsTheCameraFailed) {
  // The booth is the only one in need of the camera here, and its waiting alone brings the threads
  // up, with the pending still handed to their shared state.
  booth->answers.waits_for_camera = true;
  booth->answers.camera_borrowed = true;
  booth->answers.pending_still = camera::StillRequest{"shot-1", camera::Clock::now()};
  input->start_camera_threads(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_TRUE(plan().stills);
  EXPECT_TRUE(input->state.camera_shared->claimed.load());
  EXPECT_TRUE(input->state.camera_shared->has_booth_still());
  // "starting" is not a failure, so the booth hears nothing yet; "no_camera" then reaches it
  // exactly once.
  input->apply_camera_status(*rt, Json{{"status", "starting"}});
  EXPECT_TRUE(booth->calls("camera_open_failed").empty());
  input->apply_camera_status(*rt, Json{{"status", "no_camera"}});
  EXPECT_EQ(booth->calls("camera_open_failed").size(), 1u);
}

// Once its camera opened, the booth's live pictures and its still are made
// from full-size pictures: the plan keeps them as long as the booth holds the
// camera, also when another need (presence here) plans the camera again.
TEST_F(CameraTest, ABoothHoldingItsOpenedCameraKeepsTheFullSizePictures) {
  hold(Json{{"manifest_version", "m1"}, {"stage", {{"_id", "st"}, {"presence", Json::object()}}}});
  input->apply_stage_presence(*rt);
  booth->answers.waits_for_camera = true;
  booth->answers.camera_borrowed = true;
  input->start_camera_threads(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_TRUE(plan().stills);
  // Waiting has ended but the loan has not. The plan's stills follow either flag: true/true and
  // false/true keep them, and only false/false, after the hand-back, drops them while faces go on
  // for presence.
  booth->answers.waits_for_camera = false;  // the first frame came
  input->start_camera_threads(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_TRUE(plan().stills) << "the booth holds the camera";
  EXPECT_TRUE(plan().faces);
  booth->answers.camera_borrowed = false;  // handed back
  input->start_camera_threads(*rt);
  ASSERT_TRUE(input->state.camera_shared);
  EXPECT_FALSE(plan().stills);
  EXPECT_TRUE(plan().faces);
}

// Each camera event becomes one runtime event, and drain() returns them in the order they were
// forwarded, so the indexes 0 to 3 match the four calls.
TEST_F(CameraTest, TheForwarderTurnsCameraEventsIntoRuntimeEvents) {
  auto forward = camera_event_forwarder(rt->events);
  forward(camera::event::Faces{{0.25, 12.5}});
  camera::HandsEvent hands;
  camera::HandResult left;
  left.handedness = "Left";
  left.score = 0.9f;
  // Only the first and last of the 21 points are filled, which is enough to catch a copy that
  // stops short or shifts the indexes.
  left.landmarks[0] = {0.1f, 0.2f, 0.3f};
  left.landmarks[20] = {0.7f, 0.8f, -0.1f};
  hands.hands = {left};
  hands.at_ms = 5;
  hands.aspect = 1.5;
  hands.gated = true;
  forward(camera::event::Hands{hands});
  forward(camera::event::Status{Json{{"status", "on"}}});
  forward(camera::event::BoothStill{"s1", camera::Bytes{1, 2, 3}});
  auto events = drain();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<Presence>(events[0]).face, 0.25);
  const auto& f = std::get<HandFrame>(events[1]);
  ASSERT_EQ(f.hands.size(), 1u);
  EXPECT_EQ(f.hands[0].handedness, "Left");
  ASSERT_EQ(f.hands[0].landmarks.size(), 21u);
  // Compared at float precision, because the camera's values start as floats: 0.3f widened to
  // double is not equal to 0.3.
  EXPECT_FLOAT_EQ(f.hands[0].landmarks[0][2], 0.3f);
  EXPECT_FLOAT_EQ(f.hands[0].landmarks[20][1], 0.8f);
  EXPECT_FLOAT_EQ(f.hands[0].score, 0.9f);
  EXPECT_TRUE(f.gated);
  EXPECT_EQ(std::get<BoothStatus>(events[2]).status, (Json{{"status", "on"}}));
  const auto& still = std::get<BoothEvent>(events[3]);
  // The picture's bytes travel in the frame beside the JSON, which carries only the id and the
  // kind.
  EXPECT_EQ(still.event, (Json{{"id", "s1"}, {"kind", "still_taken"}}));
  EXPECT_EQ(still.frame->size(), 3u);
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
