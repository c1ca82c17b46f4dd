// A sensing computer's share of the service's commands and of the one-second
// supervision: a shot command it cannot read, booth previews that lapse, and
// a calibration preview it no longer gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bx_player/base/log.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_realtime.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

const std::string sensing_shot = "0123456789abcdef0123456789abcdef";
const std::string sensing_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

// Collects log lines as "target: message". Writing and counting take the same lock, so a line
// logged from another thread cannot disturb a count.
struct SensingLogLines : log::Sink {
  std::mutex lock;
  std::vector<std::string> lines;
  void write(const log::Record& record) override {
    std::lock_guard guard(lock);
    lines.push_back(record.target + ": " + record.message);
  }
  // Counts whole lines that match exactly, so an expected text must include the target prefix.
  std::size_t count(const std::string& line) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// Runs commands through a real dispatcher against the sensing runtime, with the log sink swapped
// so that warnings can be counted.
struct SensingCommands : SensingTest {
  std::shared_ptr<SensingLogLines> lines = std::make_shared<SensingLogLines>();
  std::shared_ptr<log::Sink> previous;
  CommandDispatcher dispatcher;

  void SetUp() override {
    SensingTest::SetUp();
    previous = log::set_sink(lines);
  }
  void TearDown() override {
    // The earlier sink returns before the base fixture is torn down, so whatever that logs no
    // longer goes to this test's lines.
    log::set_sink(previous);
    SensingTest::TearDown();
  }
  // One key, "cam-1", senses for two targets, but only "screen-1" has a booth; "lobby" serves the
  // calibration tests.
  void configure() {
    auto screen = sensing_target("screen-1", {"hands"});
    screen.booths = {"screen-1"};
    s.configure(sensing_keys({sensing_key("cam-1", "sender", {screen, sensing_target("lobby")}, std::nullopt, true)}));
  }
  void command(Json c) { dispatcher.handle_command(*s.rt, c); }
  Json shoot(const std::string& id, Json args) { return Json{{"id", id}, {"kind", "booth_shoot"}, {"args", std::move(args)}}; }
  // Arguments this device can read, timed from the runtime's own clock: the shot is due in 1000 ms
  // and expires in 4000 ms. The failing cases each spoil one thing in them.
  Json shot_args(const std::string& sensor = "cam-1") {
    const std::int64_t now = s.rt->server_now();
    return Json{{"sensor_id", sensor},      {"shot", sensing_shot},       {"token", sensing_token},
                {"target", "screen-1"},     {"shoot_at", now + 1000},     {"expires_at", now + 4000}};
  }
  std::size_t done_reports() const { return cloud.requests("/api/player/booth-camera/done").size(); }
};

TEST_F(SensingCommands, ABoothShootThisDeviceCannotReadIsOnlyAWarning) {
  const std::string warning = "bx_player::runtime::sensor_mode: booth: a booth_shoot command this device cannot read";
  // Outside sensor mode the command does nothing, without a line.
  command(shoot("c0", shot_args("cam-2")));
  EXPECT_EQ(lines->count(warning), 0u);
  configure();
  struct Case {
    const char* name;
    Json args;
  };
  // Each copy differs from a readable command in a single field, so the warning can only come from
  // that field.
  Json no_token = shot_args();
  no_token.erase("token");
  Json text_time = shot_args();
  text_time["shoot_at"] = "soon";
  const std::vector<Case> cases = {{"for another sensor", shot_args("cam-2")},
                                   {"without a token", no_token},
                                   {"with a time that is a text", text_time},
                                   {"without arguments", nullptr}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    command(shoot(std::string("c-") + c.name, c.args));
    // The lines add up over the loop, so n rises by one per case: exactly one warning for each
    // unreadable command.
    EXPECT_EQ(lines->count(warning), ++n) << c.name;
    EXPECT_FALSE(s.mode->record().pending_shot) << c.name;
  }
  // An unreadable command is not answered to the service either; the warning is its only trace.
  EXPECT_EQ(done_reports(), 0u);
  // One it can read is taken.
  command(shoot("c-good", shot_args()));
  // The count stays at n, so the readable command added no warning.
  EXPECT_EQ(lines->count(warning), n);
  ASSERT_TRUE(s.mode->record().pending_shot);
  EXPECT_EQ(s.mode->record().pending_shot->shot, sensing_shot);
}

TEST_F(SensingCommands, CalibrateInputOpensTheViewOnlyForThisSensor) {
  configure();
  struct Case {
    const char* name;
    Json args;
    bool opens;
    const char* line;  // the warning, or none
  };
  // A named sensor must be this one, but naming none is accepted. The target is required and is
  // trimmed: " lobby " opens the view for "lobby".
  const std::vector<Case> cases = {
      {"for another input device", Json{{"target", "lobby"}, {"sensor_id", "cam-2"}}, false,
       "bx_player::runtime::sensor_mode: calibrate_input for another input device; this one senses as key-cam-1"},
      {"without a target", Json{{"sensor_id", "cam-1"}}, false,
       "bx_player::runtime::sensor_mode: calibrate_input without a target"},
      {"for this sensor", Json{{"target", " lobby "}, {"sensor_id", "cam-1"}}, true, nullptr},
      {"naming no sensor", Json{{"target", "lobby"}}, true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.host->clear();
    // Lines are not cleared between cases, so the warning is compared with its count before the
    // command; cases that open the view expect no line.
    const std::size_t warned = c.line ? lines->count(c.line) : 0;
    command(Json{{"id", std::string("k-") + c.name}, {"kind", "calibrate_input"}, {"args", c.args}});
    const auto ops = s.host->ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "calibrate"), c.opens ? 1 : 0);
    // The request is taken in the refused cases too, to show that none was left behind.
    auto request = bx_player::sensing::take_calibration_request();
    EXPECT_EQ(request.has_value(), c.opens);
    if (request) {
      EXPECT_EQ((*request)["target"], "lobby");
    }
    if (c.line) {
      EXPECT_EQ(lines->count(c.line), warned + 1);
    }
  }
}

TEST_F(SensingCommands, ABoothPreviewLapsesAt45001msNotAt45000) {
  configure();
  // The booth's request arrives as a link message in JSON text and starts the 45000 ms that the
  // preview lasts without renewal.
  SensingLink ask{"booth", "screen-1", false, Json{{"t", "booth_preview"}, {"booth", "screen-1"}, {"on", true}}.dump()};
  s.mode->link_event(*s.rt, ask);
  ASSERT_TRUE(s.mode->record().preview_watchers.contains("screen-1"));
  const int starts = s.playback->camera_starts;

  // Exactly 45000 ms is still within the limit; the single millisecond added below makes it lapse.
  s.time->advance(45000);
  s.mode->supervise(*s.rt);
  EXPECT_TRUE(s.mode->record().preview_watchers.contains("screen-1")) << "renewed 45000 ms ago: stays";
  EXPECT_EQ(s.playback->camera_starts, starts);

  s.time->advance(1);
  s.mode->supervise(*s.rt);
  EXPECT_FALSE(s.mode->record().preview_watchers.contains("screen-1")) << "45001 ms: lapsed";
  // With its only watcher gone the camera is started once more, now without preview pictures.
  EXPECT_EQ(s.playback->camera_starts, starts + 1) << "the camera drops its preview pictures";
}

TEST_F(SensingCommands, ACalibrationPreviewThisComputerDoesNotGiveIsEndedNotTarget) {
  testing::FakeRealtime fake;
  auto handle = realtime::spawn(fake.url(), "sensing-commands");
  // The channel connects in the background, so the test waits until it is up; a session ended
  // earlier could not publish its state.
  ASSERT_TRUE(testing::eventually([&] { return handle->up(); }));
  s.wall->handle = handle;
  struct Case {
    const char* name;
    bool sensing;
    std::string sensor, target;
    bool ends;
  };
  const std::vector<Case> cases = {{"this sensor and a sensed target", true, "cam-1", "lobby", false},
                                   {"another sensor", true, "cam-2", "lobby", true},
                                   {"a target it does not sense for", true, "cam-1", "hall", true},
                                   {"not in sensor mode", false, "cam-1", "lobby", true}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sensing) configure();
    else s.configure(sensing_keys({}));
    // 31 letters and the case's digit make a session id of its own, and so a channel of its own:
    // frames published for an earlier case are not counted in a later one.
    const std::string sid = std::string(31, 'a') + std::to_string(i++);
    calib_preview::PreviewSession session;
    session.sensor_id = c.sensor;
    session.target = c.target;
    session.session = sid;
    session.channel = "private-bx-calib-" + sid;
    session.token = fake.grant(session.channel);
    // The deadline is 600000 ms away, so a session that ends here did not end by running out of
    // time.
    session.deadline = s.rt->preview->uptime() + 600000;
    {
      // The lock covers only the assignment and is released before supervise, which works on the
      // same session.
      std::lock_guard lock(s.rt->preview->session_mutex);
      s.rt->preview->session = session;
    }
    s.rt->supervise();
    bool held = false;
    {
      std::lock_guard lock(s.rt->preview->session_mutex);
      held = s.rt->preview->session.has_value();
      // Clears a session that was kept, so the next case starts from its own.
      s.rt->preview->session.reset();
    }
    EXPECT_EQ(held, !c.ends);
    auto states = [&] {
      std::vector<Json> out;
      for (const auto& f : fake.frames())
        if (f.value("action", "") == "publish" && f.value("channel", "") == session.channel) out.push_back(f["data"]);
      return out;
    };
    // A kept session publishes no end, so there is nothing to wait for.
    if (!c.ends) continue;
    // The frame reaches the fake server asynchronously, so its arrival is polled for before the
    // reason is read.
    ASSERT_TRUE(testing::eventually([&] { return states().size() == 1; })) << c.name;
    EXPECT_EQ(states()[0]["reason"], "not_target");
    EXPECT_EQ(states()[0]["t"], "calib_state");
  }
  handle->close();
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
