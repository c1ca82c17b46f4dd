// The setup page's sensor-mode commands: the published state, the preview
// stop, the calibration request taken once, and the save that waits for the
// player's answer with its three texts of its own.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "brastelline_desktop/commands/commands.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "support/command_fixture.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
using bd_test::CommandFixture;
using core_wasm::Json;

// The tests drive the setup page's sensor-mode commands and compare the replies with what the
// bx_player::sensing slots were given. State, picture and request commands go through the
// fixture's call, which hands back the reply, while the save is mostly called directly because it
// blocks until the player answers. For the save, a second thread or a later step plays the player
// by draining the fixture's runtime events and answering, dropping or ignoring the reply. The
// slots belong to the process and not to a fixture, so they are reset before and after a test to
// keep one test's view or frame out of the next.
struct SensorModeCommands : ::testing::Test {
  void SetUp() override { bx_player::sensing::reset_slots_for_tests(); }
  void TearDown() override { bx_player::sensing::reset_slots_for_tests(); }
};

TEST_F(SensorModeCommands, StateIsNullUntilSensorModePublishes) {
  CommandFixture f;
  f.open_setup();
  auto reply = f.call("setup", "sensor_mode_state", Json::object());
  ASSERT_TRUE(reply.ok);
  // Nothing published yet is a successful call with a null value, not an error, so the page can
  // ask at any time.
  EXPECT_EQ(reply.value, nullptr);
  const Json view{{"sensor_id", "cam-1"}, {"areas", Json::array()}};
  bx_player::sensing::set_calibration(view);
  reply = f.call("setup", "sensor_mode_state", Json::object());
  EXPECT_EQ(reply.value, view);
  // The player window may not read it.
  f.open_player();
  EXPECT_FALSE(f.call("player", "sensor_mode_state", Json::object()).ok);
}

TEST_F(SensorModeCommands, ARequestIsTakenOnce) {
  CommandFixture f;
  f.open_setup();
  auto request = bx_player::sensing::target_canvas(Json{{"target", "lobby"}, {"sensor_id", "cam-1"}});
  // The request is dereferenced below, so an empty result has to end the test here.
  ASSERT_TRUE(request);
  bx_player::sensing::request_calibration(*request);
  auto first = f.call("setup", "sensor_mode_calibrate_take", Json::object());
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value, *request);
  auto second = f.call("setup", "sensor_mode_calibrate_take", Json::object());
  // The first take emptied the slot, so the second call finds nothing. A page that asks again does
  // not start the same calibration twice.
  EXPECT_EQ(second.value, nullptr);
}

TEST_F(SensorModeCommands, PictureStopEmptiesThePreview) {
  CommandFixture f;
  f.open_setup();
  // Three bytes a pixel: 4 x 2 x 3 = 24 bytes, which must agree with the width and height passed
  // with the frame.
  std::string rgb(4 * 2 * 3, '\x40');
  (void)bx_player::sensing::take_preview_jpeg_at(1000);  // a preview is wanted
  // The times are passed in as milliseconds, so this test needs no sleeping. The order counts: a
  // take asks for a preview first, then the frame is offered at 1000 and found at 1100.
  bx_player::sensing::preview_frame_at(1000, reinterpret_cast<const std::uint8_t*>(rgb.data()), rgb.size(), 4, 2);
  ASSERT_TRUE(bx_player::sensing::take_preview_jpeg_at(1100));
  auto reply = f.call("setup", "sensor_mode_picture_stop", Json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_FALSE(bx_player::sensing::take_preview_jpeg_at(1200));
}

TEST_F(SensorModeCommands, PictureIsNullBeforeAFrameThenTheFrameAsJpeg) {
  CommandFixture f;
  f.open_setup();
  // No frame yet; the ask itself makes the camera thread keep frames.
  auto reply = f.call("setup", "sensor_mode_picture", Json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  // The camera thread's next frame (a 6 x 4 grey picture) is kept for the page.
  // (It stores at most one frame every 60 ms, so offer frames until one is kept.)
  std::string rgb(6 * 4 * 3, '\x60');
  // The first reply was null, so the loop is entered. It ends on a failed call, on a kept frame or
  // after 200 rounds, about four seconds of sleeping at 20 ms each.
  for (int i = 0; i < 200 && reply.ok && reply.value.is_null(); ++i) {
    bx_player::sensing::preview_frame(reinterpret_cast<const std::uint8_t*>(rgb.data()), rgb.size(), 6, 4);
    reply = f.call("setup", "sensor_mode_picture", Json::object());
    if (reply.value.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reply.ok);
  ASSERT_TRUE(reply.value.is_object()) << reply.value.dump();
  EXPECT_EQ(reply.value["w"], 6);
  EXPECT_EQ(reply.value["h"], 4);
  // The page gets the encoded picture only; the raw pixels stay out of the reply.
  EXPECT_FALSE(reply.value.contains("rgb"));
  ASSERT_TRUE(reply.value["jpeg"].is_string()) << reply.value.dump();
  gsize len = 0;
  guchar* jpeg = g_base64_decode(reply.value["jpeg"].get<std::string>().c_str(), &len);
  // The length is checked before the bytes are read, since a short or failed decode would leave
  // nothing to index.
  ASSERT_GE(len, 4u);
  EXPECT_EQ(jpeg[0], 0xFF);  // a JPEG's start-of-image marker
  EXPECT_EQ(jpeg[1], 0xD8);
  // GLib allocated the decoded buffer, so it is released with g_free and not with delete.
  g_free(jpeg);
  // Only the setup window may ask; a stop empties it.
  f.open_player();
  EXPECT_FALSE(f.call("player", "sensor_mode_picture", Json::object()).ok);
  ASSERT_TRUE(f.call("setup", "sensor_mode_picture_stop", Json::object()).ok);
  EXPECT_EQ(f.call("setup", "sensor_mode_picture", Json::object()).value, nullptr);
}

TEST_F(SensorModeCommands, SaveWithoutAPlayerFailsAtOnce) {
  CommandFixture f;
  // No run_player call came before this, so the save has no player to send to and returns its
  // error without waiting.
  auto answer = bd::sensor_mode_calibrate_save(*f.shared, "lobby", Json::array());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The player is not running yet.");
}

TEST_F(SensorModeCommands, SavePassesTheCornersOnAndAnswersThePlayersReply) {
  CommandFixture f;
  f.run_player();
  // An object where a list belongs shows that the command does not judge the corners itself: they
  // reach the player unchanged, and the refusal is the player's.
  const Json corners = Json{{"not", "a list"}};
  // The player answers from its loop.
  std::thread player([&] {
    // At most 500 rounds of 10 ms, about five seconds, so a save that never arrives cannot hang
    // the join.
    for (int i = 0; i < 500; ++i) {
      for (auto& e : f.runtime_events()) {
        auto& save = std::get<rt::CalibrationSave>(e);
        EXPECT_EQ(save.target, "lobby");
        EXPECT_EQ(save.corners, corners);
        // The type sent decides the outcome: a string comes back as the error text, a Json value
        // as the saved result.
        if (save.corners.is_object()) save.reply.send(std::string("An area has four corners."));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // This call blocks until the reply is sent, which is why the answering thread has to be running
  // already.
  auto refused = bd::sensor_mode_calibrate_save(*f.shared, "lobby", corners);
  player.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An area has four corners.");

  std::thread saver([&] {
    for (int i = 0; i < 500; ++i) {
      for (auto& e : f.runtime_events()) {
        std::get<rt::CalibrationSave>(e).reply.send(Json{{"area", {{"corners", Json::array()}}}, {"ok", true}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto saved = bd::sensor_mode_calibrate_save(*f.shared, "lobby", Json::array());
  saver.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["ok"], true);
}

TEST_F(SensorModeCommands, ADroppedRequestEndsTheWaitAtOnce) {
  CommandFixture f;
  f.run_player();
  std::thread dropper([&] {
    for (int i = 0; i < 500; ++i) {
      // The returned events are a temporary that dies at the end of this condition. The unanswered
      // reply is destroyed with it, and that is what wakes the waiting save.
      if (!f.runtime_events().empty()) return;  // taken and dropped unanswered
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = bd::sensor_mode_calibrate_save(*f.shared, "lobby", Json::array(), std::chrono::seconds(20));
  dropper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The player stopped before the area was saved.");
  // The save was allowed 20 seconds, so finishing in under 15 shows that the drop ended the wait
  // and not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A player whose channel is gone: the event is dropped on sending.
  f.runtime.reset();
  answer = bd::sensor_mode_calibrate_save(*f.shared, "lobby", Json::array(), std::chrono::seconds(20));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The player stopped before the area was saved.");
}

TEST_F(SensorModeCommands, NoAnswerInTimeGivesTheTimeLimitText) {
  CommandFixture f;
  f.run_player();
  auto answer = bd::sensor_mode_calibrate_save(*f.shared, "lobby", Json::array(), std::chrono::milliseconds(200));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The server did not answer in time. Try again.");
  // A late answer goes nowhere.
  auto events = f.runtime_events();
  // Giving up does not withdraw the event: it still sits in the queue with its reply, so a player
  // may answer a caller that has already left.
  ASSERT_EQ(events.size(), 1u);
  (void)std::get<rt::CalibrationSave>(events[0]).reply.send(std::string("late"));
}

TEST_F(SensorModeCommands, ThePageCallAnswersLater) {
  CommandFixture f;
  f.open_setup();
  std::promise<std::pair<bool, Json>> got;
  auto answer = got.get_future();
  bd::platform::PageCall call;
  call.command = "sensor_mode_calibrate_save";
  call.args = Json{{"target", "lobby"}, {"corners", Json::array()}};
  call.window_label = "setup";
  call.webview_label = "setup";
  // The callback holds the promise by reference, so the promise must outlive the call. A promise
  // takes one value, so a second answer would throw.
  call.reply = bd::platform::Reply([&](bool ok, Json v) { got.set_value({ok, std::move(v)}); });
  // True means only that the command was taken on; the result arrives through the reply, possibly
  // from another thread, so the test waits on the future.
  EXPECT_TRUE(bd::invoke_handler(f.app, f.shared, std::move(call)));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "The player is not running yet.");
  // Arguments are checked before the player is looked for: the text names the missing key,
  // although no player runs here either.
  auto missing = f.call("setup", "sensor_mode_calibrate_save", Json{{"corners", Json::array()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "command sensor_mode_calibrate_save missing required key target");
}

}  // namespace
