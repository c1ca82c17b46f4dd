// Applying the sensing configuration: the key's digest decides, a changed key
// rebuilds the targets and their links, a pending shot survives only while
// this computer may still take it, and sensor mode's end clears its slots.

#include <gtest/gtest.h>

#include "bx_player/base/log.hpp"
#include "core_wasm/hand/frame.hpp"
#include "core_wasm/lib.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/sensor_mode/fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using testing::FakeCloud;
using testing::FakeSensing;

// Checks how apply moves the record from one sensing configuration to the next. A test holds keys,
// applies, holds other keys or none, and applies again, then compares the targets, links, grants,
// pending shot and published view. The record is read through a reference that stays valid across
// applies, so values needed for a comparison are copied before the second one. Manual time moves
// between the applies where a rebuilt target has to be told from a kept one by its since_ms. The
// last tests collect log lines to see what a configuration reveals.
struct ApplyFixture : SensingTest {

  local_sensors::Keys keys_with(std::vector<local_sensors::SenderTarget> targets, bool photos = true) {
    return sensing_keys({sensing_key("cam-1", "sender", std::move(targets), Json{{"type", "local"}}, photos)});
  }
  // Naming the stage as its own booth makes the target one that a booth shot can be pending for.
  local_sensors::SenderTarget booth_target(std::string stage_id) {
    auto t = sensing_target(stage_id);
    t.booths = {stage_id};
    return t;
  }
};

TEST_F(ApplyFixture, AnUnchangedKeyResetsNothing) {
  s.sensors->hold(keys_with({sensing_target("lobby"), sensing_target("bar")}));
  s.mode->apply(*s.rt);
  auto& r = s.mode->record();
  ASSERT_TRUE(r.sensor_config);
  EXPECT_EQ(r.sensor_key_digest, key_digest(r.sensor_config->key));
  ASSERT_EQ(r.sensed_targets.size(), 2u);
  EXPECT_EQ(r.target_links.size(), 2u);
  // Copies, because r shows the record as the second apply leaves it.
  const auto since = r.sensed_targets[0].since_ms;
  const auto generation = r.sensor_generation;
  const int starts = s.playback->camera_starts;
  // Without this step a rebuilt target would get the same since_ms as the old one, and the check
  // below could not tell them apart.
  s.time->advance(5000);
  s.mode->apply(*s.rt);
  EXPECT_EQ(r.sensed_targets[0].since_ms, since) << "no new entries";
  EXPECT_EQ(r.sensor_generation, generation) << "no new grant request";
  EXPECT_EQ(s.playback->camera_starts, starts);
  EXPECT_EQ(cloud.count("/api/player/input-token"), 1u);
}

TEST_F(ApplyFixture, AChangedKeyRebuildsTheTargets) {
  s.sensors->hold(keys_with({sensing_target("a"), sensing_target("b"), sensing_target("c")}));
  s.mode->apply(*s.rt);
  auto& r = s.mode->record();
  ASSERT_EQ(r.sensed_targets.size(), 3u);
  // Moves the clock so that since_ms equals the present time only if the entry for "a" was made
  // again, although "a" itself is in both keys.
  s.time->advance(1000);
  s.sensors->hold(keys_with({sensing_target("a"), sensing_target("b")}));
  s.mode->apply(*s.rt);
  ASSERT_EQ(r.sensed_targets.size(), 2u);
  EXPECT_EQ(r.sensed_targets[0].since_ms, s.time->wall_ms()) << "made anew";
  EXPECT_EQ(r.target_links.size(), 2u);
  EXPECT_FALSE(r.target_links.contains("c"));
  EXPECT_EQ(s.mode->link_report(*s.rt).size(), 2u);
}

TEST_F(ApplyFixture, AChangedKeyForgetsTheHandsOfEveryOldTarget) {
  core_wasm::calibration::FrameSlots slots;
  // The scope points the hand operations at this test's own slots, so held() can look up directly
  // what hand.frame stored.
  core_wasm::calibration::ScopedFrameSlots scope{slots};
  auto held = [&](std::uint32_t n) {
    bool found = false;
    slots.locked([&](core_wasm::calibration::FrameSlots& m) { found = m.find(n) != nullptr; });
    return found;
  };
  s.sensors->hold(keys_with({sensing_target("a"), sensing_target("b"), sensing_target("c")}));
  s.mode->apply(*s.rt);
  // The hands of the three targets, and of a slot that is none of theirs.
  for (std::uint32_t slot : {200u, 201u, 202u, 203u}) {
    // An empty hands list is enough to create the slot's entry, which the check of slot 202
    // confirms before the key changes.
    auto answer = core_wasm::call_op(
        "hand.frame",
        Json{{"slot", slot}, {"now", 0}, {"hands", Json::array()}, {"canvas", {{"width", 1920}, {"height", 1080}}}});
    ASSERT_TRUE(answer) << answer.error();
  }
  ASSERT_TRUE(held(202));
  // The old targets own slots 200 to 202, one per target in order, while the new key has two
  // targets. Slot 202 is cleared only if the forgetting goes by the old list, so it has to happen
  // before that list is replaced.
  s.sensors->hold(keys_with({sensing_target("a"), sensing_target("b")}));
  s.mode->apply(*s.rt);
  for (std::uint32_t slot : {200u, 201u, 202u}) EXPECT_FALSE(held(slot)) << slot;
  EXPECT_TRUE(held(203)) << "not a slot of the old targets";
  ASSERT_EQ(s.mode->record().sensed_targets.size(), 2u);
  EXPECT_EQ(s.mode->record().sensed_targets[1].target.stage_id, "b");
}

TEST_F(ApplyFixture, TwoTargetsOfOneStageKeepTheLaterLink) {
  s.sensors->hold(keys_with({sensing_target("a"), sensing_target("a")}));
  s.mode->apply(*s.rt);
  EXPECT_EQ(s.mode->record().sensed_targets.size(), 2u);
  // The links are keyed by stage id, so two targets of stage "a" share one entry while the target
  // list keeps both.
  EXPECT_EQ(s.mode->record().target_links.size(), 1u);
}

TEST_F(ApplyFixture, APendingShotSurvivesOnlyWhileThisComputerMayTakeIt) {
  // A renamed target still has the stage and booth of the shot, so the shot stays. With photos off
  // the reason is photos_off even though lobby is still a target; not_target needs photos on and
  // lobby gone. Holding no keys at all also ends in photos_off.
  struct Case {
    const char* name;
    std::optional<local_sensors::Keys> next;
    std::optional<std::string> reason;  // none: kept
  } cases[] = {
      {"renamed target", keys_with({[&] {
                                      auto t = booth_target("lobby");
                                      t.name = "Lobby";
                                      return t;
                                    }()}),
       std::nullopt},
      {"photos off", keys_with({booth_target("lobby"), sensing_target("x")}, false), "photos_off"},
      {"no longer a target", keys_with({booth_target("bar")}), "not_target"},
      {"sensor mode ends", std::nullopt, "photos_off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.sensors->hold(keys_with({booth_target("lobby")}));
    s.mode->apply(*s.rt);
    auto& r = s.mode->record();
    r.pending_shot = PendingShot{"shot-1", "tok-1", "lobby", 0, 0, false, false};
    auto stop = std::make_shared<ShotStop>();
    // The test keeps its own pointer to the stop, so it can read the reason after the record has
    // dropped the shot.
    r.shot_stop = std::pair{std::string("shot-1"), stop};
    // Leaves only the requests of the coming apply in the log, so the count of done reports
    // belongs to this case.
    cloud.clear_log();
    s.sensors->hold(c.next);
    s.mode->apply(*s.rt);
    if (!c.reason) {
      EXPECT_TRUE(r.pending_shot);
      EXPECT_FALSE(stop->reason());
      // A kept shot is taken out by hand so that it does not reach the first apply of the next
      // case.
      r.pending_shot.reset();
      continue;
    }
    EXPECT_FALSE(r.pending_shot);
    EXPECT_EQ(stop->reason(), *c.reason);
    auto done = cloud.requests("/api/player/booth-camera/done");
    ASSERT_EQ(done.size(), 1u);
    // When sensor mode ends there is no new configuration to take a sensor id from, so the report
    // depends on the old one still being at hand.
    EXPECT_EQ(done[0].json()["sensor_id"], "cam-1") << "the ending configuration's sensor";
    EXPECT_EQ(done[0].json()["shot"], "shot-1");
    EXPECT_EQ(done[0].json()["status"], "failed");
    EXPECT_EQ(done[0].json()["reason"], *c.reason);
  }
}

TEST_F(ApplyFixture, TheEndOfSensorModeClearsItsState) {
  s.sensors->hold(keys_with({sensing_target("lobby")}));
  s.mode->apply(*s.rt);
  s.mode->areas(*s.rt);
  ASSERT_TRUE(sensing::calibration());
  set_grants(*s.mode->record().sensor_shared, {InputGrant{"cam-1", "lobby", "private-bx-input-lobby", "t", "k", "a2V5", 60}},
             s.time->wall_ms());
  // The key keeps its sender block and its target; only the role changes to receiver, and that
  // alone leaves no sensing configuration.
  s.sensors->hold(sensing_keys({sensing_key("cam-1", "receiver", {sensing_target("lobby")})}));
  s.mode->apply(*s.rt);
  auto& r = s.mode->record();
  EXPECT_FALSE(r.sensor_config);
  EXPECT_EQ(r.sensor_key_digest, "");
  EXPECT_TRUE(r.sensed_targets.empty());
  EXPECT_TRUE(r.target_links.empty());
  // The shared state outlives the configuration, so its grants have to be removed one way or
  // another; a grant left here would still count as held.
  EXPECT_FALSE(has_grant(*r.sensor_shared, "lobby"));
  EXPECT_FALSE(sensing::calibration());
  EXPECT_FALSE(s.mode->sensing_status(*s.rt));
}

// Collects records as "target: message", the form the tests below search for. The lock lets write
// be called from several threads.
struct LogLines : log::Sink {
  std::mutex lock;
  std::vector<std::string> lines;
  void write(const log::Record& record) override {
    std::lock_guard guard(lock);
    lines.push_back(record.target + ": " + record.message);
  }
};

TEST_F(ApplyFixture, LogsNeitherCameraCredentialsNorKeysNorGrantSecrets) {
  auto lines = std::make_shared<LogLines>();
  auto previous = log::set_sink(lines);
  const auto before = log::level();
  log::set_level(log::Level::debug);
  sensing.set_grants({{"cam-1", "lobby", 60, "gk-1", "Z3PhcrTgu3GgrrE2UGjytE=="}});
  s.sensors->hold(sensing_keys({sensing_key("cam-1", "sender", {sensing_target("lobby")},
                                            Json{{"type", "network"}, {"url", "rtsp://cam.venue.test/live?tok=abc"},
                                                 {"user", "admin"}, {"password", "hunter2"}})}));
  s.mode->apply(*s.rt);
  s.pump_grants();
  s.mode->areas(*s.rt);
  // Level and sink belong to the whole process. They are put back before the checks, so a failed
  // ASSERT cannot leave them changed for later tests.
  log::set_level(before);
  log::set_sink(previous);
  std::string all;
  for (const auto& line : lines->lines) all += line + "\n";
  // Of the camera source only the type and the url's host reach the log; the path, the query, the
  // user and the password stay out.
  EXPECT_NE(all.find("bx_player::runtime::sensor_mode: sensor mode: 1 target(s), {\"host\":\"cam.venue.test\",\"type\":\"network\"}"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("sensing: realtime publish grants for 1 target(s)"), std::string::npos) << all;
  auto view = sensing::calibration();
  ASSERT_TRUE(view);
  // The published calibration view is searched together with the log, since the camera source
  // could show up in either.
  const std::string shown = all + view->dump();
  for (const char* secret : {"admin", "hunter2", "tok=abc", "c2Hmx20rOTAmH3LenB==", "Z3PhcrTgu3GgrrE2UGjytE=="})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  // The tokens are made by the fake service while the test runs, so they cannot stand in the fixed
  // list above.
  for (const auto& token : sensing.tokens()) EXPECT_EQ(shown.find(token), std::string::npos) << token;
}

TEST_F(ApplyFixture, NoGrantsKeptIsOnlyADebugLine) {
  auto lines = std::make_shared<LogLines>();
  auto previous = log::set_sink(lines);
  const auto before = log::level();
  log::set_level(log::Level::debug);
  s.sensors->hold(keys_with({sensing_target("lobby")}));
  s.mode->apply(*s.rt);
  s.pump_grants();
  log::set_level(before);
  log::set_sink(previous);
  // With no grant kept the next request comes after 600000 ms, ten minutes.
  EXPECT_EQ(s.mode->grant_fetch_delay(*s.rt), 600000);
  bool seen = false;
  for (const auto& line : lines->lines)
    seen |= line == "bx_player::runtime::sensor_mode: sensing: the server gave no realtime publish grants; frames go "
                    "through its frames route";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
