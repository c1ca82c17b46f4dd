// The service's commands through the running player: a heartbeat answer of the
// fake service carries a batch; the screenshot's picture is uploaded and the
// reload reloads the renderer.
#include <gtest/gtest.h>

#include "bx_player/service/commands.hpp"
#include "bx_player/service/link.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::HeartbeatCommands;
using testing::RecordingHost;
using testing::StepLog;
using testing::TestSpawner;

using bx_player::testing::wall_start;

// Marks the end of every supervision pass, so that the test can step the clock.
struct PassPlayback : bx_player::testing::NullPlayback {
  std::shared_ptr<StepLog> log;
  std::optional<Json> current_assets(Runtime&) override {
    log->add("pass");
    return std::nullopt;
  }
};

TEST(CommandsEndToEnd, HeartbeatAnswerReloadsAndUploads) {
  bx_test::TempDir dir;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  cloud.set_clock([time] { return time->wall_ms(); });
  HeartbeatCommands script(cloud);
  script.queue({Json{{"id", "s1"}, {"kind", "screenshot"}, {"args", {{"url", "/api/player/capture?kind=screen"}}}},
                Json{{"id", "r1"}, {"kind", "reload"}},
                Json{{"id", "i1"}, {"kind", "identify"}}});

  auto log = std::make_shared<StepLog>();
  auto host = std::make_shared<RecordingHost>();
  host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"image/jpeg", "JPEGBYTES", "Screenshot sent."}};
  auto spawner = std::make_shared<TestSpawner>();
  RuntimeConfig c;
  c.device_id = "dev-1";
  c.server_url = cloud.base_url();
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = dir.path();
  RuntimeParts parts;
  parts.link = std::make_shared<PlayerLink>();
  auto playback = std::make_shared<PassPlayback>();
  playback->log = log;
  parts.playback = playback;
  parts.commands = std::make_shared<CommandDispatcher>();
  EventSender sender = Runtime::boot(c, host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts(parts)});

  // Step the clock a second at a time until the batch has been carried out.
  for (int i = 0; i < 60 && host->calls("reload_renderer").empty(); ++i) {
    const std::size_t passes = log->count("pass");
    time->advance(1000);
    ASSERT_TRUE(log->wait_for([&](const std::vector<std::string>& steps) {
      return static_cast<std::size_t>(std::count(steps.begin(), steps.end(), "pass")) > passes;
    }));
  }
  sender.send(Stop{});
  spawner->join();

  EXPECT_EQ(script.delivered(), 1u);
  auto reloads = host->calls("reload_renderer");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["reason"], "command");
  auto uploads = cloud.requests("/api/player/capture");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "JPEGBYTES");
  EXPECT_EQ(uploads[0].param("device_id"), "dev-1");
  EXPECT_EQ(uploads[0].param("command_id"), "s1");
  EXPECT_EQ(uploads[0].param("kind"), "screen");
  EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");
  // Acknowledged at once with the reload; the identify after it waits for the resend.
  auto acks = cloud.requests("/api/player/commands/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].json()["ids"], (Json{"s1", "r1"}));
  // The heartbeat the service got was the status snapshot of the running player.
  bool snapshot = false;
  for (const auto& r : cloud.requests())
    if ((r.path == "/api/player/sync" || r.path == "/api/player/heartbeat")) {
      Json body = r.json();
      const Json& hb = r.path == "/api/player/sync" ? body["heartbeat"] : body;
      if (hb.is_object() && hb.contains("stage_id") && hb.contains("actions")) snapshot = true;
    }
  EXPECT_TRUE(snapshot);
}

}  // namespace
}  // namespace bx_player::runtime
