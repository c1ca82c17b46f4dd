// The calibration view and the save of a target's area: the refusals before
// anything is sent, the request with the proof, the service's answers and
// their reply texts, and the saved area in the next view.

#include <gtest/gtest.h>

#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using testing::FakeCloud;
using testing::FakeSensing;
using testing::Reply;

// Exercises the way of a calibration from request to published view. A save is checked against the
// configured targets and the four corners, then posted by a task that answers the caller and sends
// a CalibrationAnswer event; the record and the view change only once that event is handed back to
// the part. square(0.1, 0.9) gives the corners (0.1,0.1), (0.9,0.1), (0.9,0.9) and (0.1,0.9),
// going round the area in order.
Json square(double a = 0.1, double b = 0.9) {
  return Json::array({{{"x", a}, {"y", a}}, {{"x", b}, {"y", a}}, {{"x", b}, {"y", b}}, {{"x", a}, {"y", b}}});
}

struct CalibrationFixture : SensingTest {
  // Sets the record directly instead of applying, so no grant request is started. lobby has a name
  // and a canvas while bar has neither, which the view test relies on.
  void configure() {
    auto lobby = sensing_target("lobby");
    lobby.name = "Lobby";
    lobby.canvas = local_sensors::Canvas{1920, 1080};
    s.configure(sensing_keys({sensing_key("cam-1", "sender", {lobby, sensing_target("bar")})}));
  }
  // Asks for a save and gives the reply (the task runs inline).
  JsonOrError save(const std::string& target, const Json& corners) {
    runtime::Reply<JsonOrError> reply;
    auto answer = reply.receiver();
    s.mode->calibrate_request(*s.rt, target, corners, reply);
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  }
  // The reply holds either the result as Json or the refusal as text. A success is turned into a
  // marked string, so a wrong outcome shows up in a text comparison instead of throwing.
  std::string refusal(const JsonOrError& reply) {
    auto* text = std::get_if<std::string>(&reply);
    return text ? *text : "(no refusal: " + std::get<Json>(reply).dump() + ")";
  }
};

TEST_F(CalibrationFixture, RefusesBeforeSendingAnything) {
  // Asked before configure(), so there is no sensing configuration yet.
  EXPECT_EQ(refusal(save("lobby", square())), "This computer does not sense for anything now.");
  configure();
  // Stage ids are compared with case, so "LOBBY" is as unknown as "hall". The corners must be an
  // array of exactly four: an object and a list of three get the same text.
  struct Case {
    std::string target;
    Json corners;
    const char* text;
  } cases[] = {
      {"LOBBY", square(), "That is not one of the targets this computer senses for."},
      {"hall", square(), "That is not one of the targets this computer senses for."},
      {"lobby", Json{{"a", 1}}, "An area has four corners."},
      {"lobby", Json::array({{{"x", 0.1}, {"y", 0.1}}, {{"x", 0.5}, {"y", 0.1}}, {{"x", 0.5}, {"y", 0.5}}}),
       "An area has four corners."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(save(c.target, c.corners)), c.text) << c.target;
  EXPECT_EQ(cloud.count("/api/player/input-calibration"), 0u);
}

TEST_F(CalibrationFixture, SavesTheAreaWithTheProofAndReportsIt) {
  configure();
  auto reply = save("lobby", square());
  ASSERT_TRUE(std::holds_alternative<Json>(reply)) << refusal(reply);
  const Json& ok = std::get<Json>(reply);
  EXPECT_EQ(ok["ok"], true);
  ASSERT_EQ(sensing.calibrations().size(), 1u);
  const Json body = sensing.calibrations()[0];
  EXPECT_EQ(body["device_id"], "sense-1");
  EXPECT_EQ(body["sensor_id"], "cam-1");
  EXPECT_EQ(body["target"], "lobby");
  EXPECT_EQ(body["area"]["corners"].size(), 4u);
  EXPECT_EQ(ok["area"], body["area"]);
  EXPECT_EQ(cloud.requests("/api/player/input-calibration")[0].header("x-bx-device-proof"), "proof-1");
  // The save leaves its result in the channel; nothing has touched the target's area yet.
  auto events = s.take_events();
  ASSERT_EQ(events.size(), 1u);
  auto& saved = std::get<CalibrationAnswer>(events[0]);
  EXPECT_EQ(saved.target, "lobby");
  EXPECT_EQ(saved.area, body["area"]);

  // The next view shows the saved area.
  s.mode->calibration_answer(*s.rt, saved);
  auto view = sensing::calibration();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["areas"][0]["area"], body["area"]);
  EXPECT_TRUE(s.mode->record().sensed_targets[0].area);
}

TEST_F(CalibrationFixture, KeepsTheAreaSentUnlessTheAnswerNamesAGoodOne) {
  configure();
  // Four corners, so the count is right, but (0.1,0.1), (0.5,0.5) and (0.9,0.9) lie on one line.
  // An answer naming such an area does not replace the one that was sent.
  const Json line = Json{{"corners", Json::array({{{"x", 0.1}, {"y", 0.1}}, {{"x", 0.5}, {"y", 0.5}},
                                                  {{"x", 0.8}, {"y", 0.2}}, {{"x", 0.9}, {"y", 0.9}}})}};
  const Json other = Json{{"corners", square(0.2, 0.7)}};
  // The field sent tells which area must win: true for the one the request carried, false for the
  // one the service named.
  struct Case {
    bool echo;
    std::optional<Json> area;
    bool sent;
  } cases[] = {{false, std::nullopt, true}, {true, line, true}, {true, other, false}};
  for (const auto& c : cases) {
    sensing.set_calibration_echo(c.echo, c.area);
    auto reply = save("lobby", square());
    ASSERT_TRUE(std::holds_alternative<Json>(reply)) << refusal(reply);
    // The fake's list grows with each round, so the last entry is this round's request.
    const Json sent = sensing.calibrations().back()["area"];
    EXPECT_EQ(std::get<Json>(reply)["area"], c.sent ? sent : other);
    auto events = s.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<CalibrationAnswer>(events[0]).area, c.sent ? sent : other);
  }
}

TEST_F(CalibrationFixture, TellsWhyTheServiceRefused) {
  configure();
  // 404 and 403 have texts of their own and leave out the service's message "x". The 500 is quoted
  // with its status, code and message.
  struct Case {
    Reply reply;
    const char* text;
  } cases[] = {
      {Reply::error(404, "not_found", "x"),
       "The server does not know this input device (or is too old to calibrate here)."},
      {Reply::error(403, "forbidden", "x"),
       "The server refused: only the computer that senses for this input device can calibrate it."},
      {Reply{.drop = true}, "The server is not reachable. Try again in a moment."},
      {Reply::error(500, "server_error", "The store is down."),
       "The server refused (500 server_error): The store is down."},
  };
  for (const auto& c : cases) {
    // No answer at all: the client's own resend meets the same silence.
    if (c.reply.drop) cloud.set_outage(0);
    else cloud.script("POST", "/api/player/input-calibration", c.reply);
    EXPECT_EQ(refusal(save("lobby", square())), c.text);
    cloud.set_outage(std::nullopt);
    // A refusal reaches the caller through the reply alone. An event here would make the part take
    // over an area that the service did not store.
    EXPECT_TRUE(s.take_events().empty()) << "nothing saved";
  }
}

TEST_F(CalibrationFixture, PublishesTheViewWhileSensing) {
  // Without a sensing configuration there is nothing to publish, so the slot stays empty.
  s.mode->areas(*s.rt);
  EXPECT_FALSE(sensing::calibration());
  configure();
  s.playback->camera = Json{{"status", "on"}, {"camera_fps", 30}};
  // supervise publishes the view as well, with the camera status that playback reports at that
  // moment.
  s.mode->supervise(*s.rt);
  auto view = sensing::calibration();
  ASSERT_TRUE(view);
  // The targets appear in the order of the key, and what is not set is published as an explicit
  // null instead of being left out.
  EXPECT_EQ((*view)["areas"], Json::array({Json{{"area", nullptr}, {"canvas", {{"height", 1080}, {"width", 1920}}},
                                                {"name", "Lobby"}, {"stage_id", "lobby"}},
                                           Json{{"area", nullptr}, {"canvas", nullptr}, {"name", nullptr},
                                                {"stage_id", "bar"}}}));
  EXPECT_EQ((*view)["camera"], *s.playback->camera);
  EXPECT_EQ((*view)["sensor_id"], "cam-1");
  s.mode->record().sensor_config.reset();
  // The next run without a configuration takes the old view back.
  s.mode->areas(*s.rt);
  EXPECT_FALSE(sensing::calibration());
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
