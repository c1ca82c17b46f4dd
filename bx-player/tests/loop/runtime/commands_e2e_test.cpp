// The service's commands through the running player: a heartbeat answer of the
// fake service carries a batch; the screenshot's picture is uploaded and the
// reload reloads the renderer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/spawner.hpp"
#include "bx_player/store/write_behind.hpp"

#include "bx_player/service/commands.hpp"
#include "bx_player/service/link.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/held_writer.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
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

// A player booted on the test's clock against the fake service; the test
// steps its supervision one pass per second of that clock.
struct SteppedPlayer {
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  std::shared_ptr<ManualTime> time;
  EventSender sender;

  SteppedPlayer(const FakeCloud& cloud, const std::filesystem::path& dir, std::shared_ptr<ManualTime> clock,
                std::shared_ptr<PlayerHost> host, std::shared_ptr<TaskSpawner> spawner)
      : time(std::move(clock)) {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.server_url = cloud.base_url();
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir;
    RuntimeParts parts;
    parts.link = std::make_shared<PlayerLink>();
    auto playback = std::make_shared<PassPlayback>();
    playback->log = log;
    parts.playback = playback;
    parts.commands = std::make_shared<CommandDispatcher>();
    sender = Runtime::boot(c, std::move(host),
                           RuntimeServices{time, [] { return 0.5; }, std::move(spawner),
                                           bx_player::testing::with_null_parts(parts)});
  }
  // Moves the clock on a second at a time, each time until its pass is done.
  bool step(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      const std::size_t passes = log->count("pass");
      time->advance(1000);
      if (!log->wait_for([&](const std::vector<std::string>& steps) {
            return static_cast<std::size_t>(std::count(steps.begin(), steps.end(), "pass")) > passes;
          }))
        return false;
    }
    return true;
  }
};

// The heartbeats the service received, alone or inside a sync request.
std::size_t reports_of(const FakeCloud& cloud) {
  return cloud.count("/api/player/heartbeat") + cloud.count("/api/player/sync");
}

// Steps the player (a minute at most) until its link has reported once.
bool steps_until_reported(SteppedPlayer& player, const FakeCloud& cloud) {
  for (int i = 0; i < 60; ++i) {
    if (!player.step()) return false;
    if (reports_of(cloud) > 0) return true;
  }
  return false;
}

TEST(CommandsEndToEnd, HeartbeatAnswerReloadsAndUploads) {
  bx_test::TempDir dir;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  cloud.set_clock([time] { return time->wall_ms(); });
  HeartbeatCommands script(cloud);
  script.queue({Json{{"id", "s1"}, {"kind", "screenshot"}, {"args", {{"url", "/api/player/capture?kind=screen"}}}},
                Json{{"id", "r1"}, {"kind", "reload"}},
                Json{{"id", "i1"}, {"kind", "identify"}}});

  auto host = std::make_shared<RecordingHost>();
  host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"image/jpeg", "JPEGBYTES", "Screenshot sent."}};
  auto spawner = std::make_shared<TestSpawner>();
  SteppedPlayer player(cloud, dir.path(), time, host, spawner);
  EventSender& sender = player.sender;

  // Step the clock a second at a time until the batch has been carried out.
  for (int i = 0; i < 60 && host->calls("reload_renderer").empty(); ++i) ASSERT_TRUE(player.step());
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

// A host whose device commands take as long as the test wants.
struct SlowHost : RecordingHost {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  CommandOutcome run_remote_command(const std::string& kind, const Json& command) override {
    (void)RecordingHost::run_remote_command(kind, command);
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return CommandOutcome{CommandOutcome::Reply{"Updated.", true}};
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return running >= n; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  }
};

// Four device commands that take long (a shell update, uploads) hold no
// worker that the link needs: the heartbeat goes out every 30 s meanwhile.
TEST(CommandsEndToEnd, SlowDeviceCommandsLeaveTheHeartbeatItsPace) {
  bx_test::TempDir dir;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  cloud.set_clock([time] { return time->wall_ms(); });
  auto host = std::make_shared<SlowHost>();
  // The real pools, joined at the end of the test (after the player has stopped, below).
  TaskPools pools;
  SteppedPlayer player(cloud, dir.path(), time, host, std::shared_ptr<TaskSpawner>(&pools, [](TaskSpawner*) {}));
  // However the test ends, the commands end and the player stops before the pools are joined.
  struct End {
    SteppedPlayer& player;
    SlowHost& host;
    ~End() {
      host.let_go();
      player.sender.send(Stop{});
    }
  } end{player, *host};
  auto reports = [&] { return reports_of(cloud); };
  // The link runs and reports.
  ASSERT_TRUE(steps_until_reported(player, cloud));
  for (int i = 0; i < 4; ++i) {
    const char* kind = i == 0 ? "update_shell" : "upload_logs";
    player.sender.send(LocalCommand{Json{{"id", "u" + std::to_string(i)}, {"kind", kind}}});
  }
  EXPECT_TRUE(host->wait_running(4));
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = reports();
    ASSERT_TRUE(player.step(30));
    EXPECT_TRUE(bx_player::testing::eventually([&] { return reports() > before; })) << "round " << round;
  }
}

// Four acknowledgements that the service takes and leaves unanswered (their
// heads announce a body that never comes) hold every request worker for up to
// 20 s; the heartbeat, whose answer brings the next commands, still goes out
// at its time meanwhile.
TEST(CommandsEndToEnd, AcknowledgementsThatHangLeaveTheHeartbeatItsPace) {
  bx_test::TempDir dir;
  // The real pools, declared before the service: the service goes first at the
  // end, which ends the hanging exchanges, and then the pools are joined.
  TaskPools pools;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  cloud.set_clock([time] { return time->wall_ms(); });
  auto hanging = std::make_shared<std::atomic<int>>(0);
  cloud.route("POST", "/api/player/commands/ack", [hanging](const testing::Recorded&) {
    ++*hanging;
    testing::Reply reply = testing::Reply::json(Json::object());
    reply.claimed_length = 1 << 20;
    return reply;
  });
  auto host = std::make_shared<RecordingHost>();
  SteppedPlayer player(cloud, dir.path(), time, host, std::shared_ptr<TaskSpawner>(&pools, [](TaskSpawner*) {}));
  struct End {
    SteppedPlayer& player;
    ~End() { player.sender.send(Stop{}); }
  } end{player};
  auto reports = [&] { return reports_of(cloud); };
  ASSERT_TRUE(steps_until_reported(player, cloud));
  for (int i = 0; i < 4; ++i)
    player.sender.send(LocalCommand{Json{{"id", "i" + std::to_string(i)}, {"kind", "identify"}}});
  ASSERT_TRUE(bx_player::testing::eventually([&] { return hanging->load() == 4; }, std::chrono::seconds(10)));
  const auto held_from = std::chrono::steady_clock::now();

  for (int round = 0; round < 2; ++round) {
    const std::size_t before = reports();
    ASSERT_TRUE(player.step(30));
    // Well before the acknowledgements give up (20 s after they began).
    EXPECT_TRUE(bx_player::testing::eventually([&] { return reports() > before; }, std::chrono::seconds(5)))
        << "round " << round << ": the heartbeat waited behind the acknowledgements";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - held_from, std::chrono::seconds(15));
  EXPECT_EQ(hanging->load(), 4);
}

// The disk held for good (the process's writer stuck in a write) while the
// service's commands come one a second: none is carried out before its
// record's bound, each is carried out and acknowledged at it, and no request
// worker waits meanwhile, so the heartbeat keeps its pace.
TEST(CommandsEndToEnd, ADiskHeldPastTheBoundHoldsNoRequestAndEachCommandGoesOnAtItsBound) {
  bx_test::TempDir dir;
  TaskPools pools;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  cloud.set_clock([time] { return time->wall_ms(); });
  auto host = std::make_shared<RecordingHost>();
  log::RecordGuard log;
  SteppedPlayer player(cloud, dir.path(), time, host, std::shared_ptr<TaskSpawner>(&pools, [](TaskSpawner*) {}));
  struct End {
    SteppedPlayer& player;
    ~End() { player.sender.send(Stop{}); }
  } end{player};
  ASSERT_TRUE(steps_until_reported(player, cloud));
  // Declared after the end: the disk is let go before the player stops.
  bx_player::testing::HeldWriter hold(store::WriteBehind::shared(), dir.path());
  auto offered = [&] { return host->calls("offer_command").size(); };
  auto acked = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud.requests("/api/player/commands/ack")) n += r.json()["ids"].size();
    return n;
  };
  constexpr int commands = 12;
  const std::size_t reports_before = reports_of(cloud);
  const int seconds_per_bound = static_cast<int>(record_wait_ms / 1000);
  // What waits to be written of kv.json, which holds the ids taken as a JSON
  // text inside it (each id between escaped quotes).
  auto waiting_record = [&] {
    auto text = store::WriteBehind::shared().pending(dir / "kv.json");
    return text && *text ? **text : std::string();
  };
  for (int second = 0; second < commands + seconds_per_bound + 20; ++second) {
    if (second < commands) {
      const std::string id = "c" + std::to_string(second);
      player.sender.send(LocalCommand{Json{{"id", id}, {"kind", "nothing"}}});
      // Taken (its record handed to the writer) before the clock moves on.
      ASSERT_TRUE(bx_player::testing::eventually(
          [&] { return waiting_record().find(R"(\")" + id + R"(\")") != std::string::npos; }));
    }
    ASSERT_TRUE(player.step());
    // The clock is now `second` + 1 seconds on; a command taken k seconds in
    // has reached its bound once k + the bound has come.
    const int due = std::clamp(second + 2 - seconds_per_bound, 0, commands);
    EXPECT_LE(offered(), static_cast<std::size_t>(due)) << "carried out before its record's bound, at " << second;
    EXPECT_TRUE(bx_player::testing::eventually([&] { return offered() >= static_cast<std::size_t>(due); },
                                               std::chrono::seconds(5)))
        << "not carried out at its bound, at " << second;
  }
  EXPECT_TRUE(bx_player::testing::eventually([&] { return acked() == commands; }, std::chrono::seconds(5)));
  EXPECT_GT(reports_of(cloud), reports_before) << "the heartbeat waited";
  std::size_t said = 0;
  for (const auto& r : log.recorder().records())
    if (r.message.starts_with("command: the record of the commands taken is not on the disk")) ++said;
  EXPECT_EQ(said, static_cast<std::size_t>(commands)) << "once for each";
}

// A screenshot that takes a while to take; one row holds it until the test lets it go.
struct TakingHost : RecordingHost {
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  bool hold = false;  // until let go, else a while
  CommandOutcome run_remote_command(const std::string& kind, const Json& command) override {
    CommandOutcome outcome = RecordingHost::run_remote_command(kind, command);
    std::unique_lock lock(mutex);
    if (hold) {
      changed.wait(lock, [&] { return !hold; });
    } else {
      // The picture takes its time: a device command under way, not a wait of the test's.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lock.lock();
    }
    ++ended;
    changed.notify_all();
    return outcome;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }
  bool wait_ended(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= n; });
  }
  int runs() { return static_cast<int>(calls("run_remote_command").size()); }
};

// Tells when the runtime's stop has begun to carry out what it took.
struct WatchedDispatcher : CommandDispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  void stop(Runtime& rt) override {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    CommandDispatcher::stop(rt);
  }
  bool wait_stopping() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return stopping; });
  }
};

// A command of the service taken just before a stop or a restart (its record
// still on its way to the disk) is carried out and acknowledged before the
// runtime ends, the acknowledgement only once it ran; one that does not end
// within the stop's bound is neither acknowledged nor left counted as taken.
// A runtime booted next on the same folder (the process started again, or
// the one an exec put in its place) and sent the command again acknowledges
// it and runs it only when it did not run before. Real task pools, the fake
// service over HTTP.
TEST(CommandsEndToEnd, ACommandTakenBeforeAStopRunsOnceAndIsAcknowledgedOnlyOnceItRan) {
  enum class Disk { quiet, held_then_let_go, held_past_the_bound };
  enum class End { stop, exec_restart };
  struct Case {
    const char* name;
    Disk disk;
    End end;
    bool command_past_its_bound;
  };
  const Case cases[] = {
      {"a stop right after the command is taken, quiet disk", Disk::quiet, End::stop, false},
      {"the disk held less than the record's bound, let go during the stop", Disk::held_then_let_go, End::stop, false},
      {"the disk held past the record's bound", Disk::held_past_the_bound, End::stop, false},
      {"the exec restart's path", Disk::quiet, End::exec_restart, false},
      {"a command that does not end within the stop's bound", Disk::quiet, End::stop, true},
  };
  const Json command{{"id", "s1"}, {"kind", "screenshot"}, {"args", {{"url", "/api/player/capture?kind=screen"}}}};
  // A row that fails ends there; the next row runs all the same.
  auto row = [&](const Case& c) {
    bx_test::TempDir dir;
    FakeCloud cloud;
    auto time = std::make_shared<ManualTime>(wall_start, 0);
    cloud.set_clock([time] { return time->wall_ms(); });
    auto host = std::make_shared<TakingHost>();
    host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"image/jpeg", "JPEGBYTES", "Screenshot sent."}};
    host->hold = c.command_past_its_bound;
    // However the row ends, its runtimes end before its folder and service go.
    struct Settle {
      TakingHost& host;
      ~Settle() {
        host.let_go();
        (void)wait_for_runtime_loops(runtime_stop_limit);
      }
    } settle{*host};
    log::RecordGuard log;
    RuntimeConfig config;
    config.device_id = "dev-1";
    config.server_url = cloud.base_url();
    config.player_key = "bxd.key_1.s3cret";
    config.data_dir = dir.path();
    // The process's own pools, whose loops the program's end waits for.
    auto boot = [&](std::shared_ptr<CommandDispatcher> commands) {
      RuntimeParts parts;
      parts.link = std::make_shared<PlayerLink>();
      parts.commands = std::move(commands);
      return Runtime::boot(config, host,
                           RuntimeServices{time, [] { return 0.5; }, nullptr, bx_player::testing::with_null_parts(parts)});
    };
    auto acks_of = [&](const std::string& id) {
      std::vector<std::size_t> at;
      const auto all = cloud.requests();
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].path == "/api/player/commands/ack") {
          const Json body = all[i].json();
          for (const auto& v : body.value("ids", Json::array()))
            if (v == id) at.push_back(i);
        }
      return at;
    };
    auto upload_at = [&]() -> std::optional<std::size_t> {
      const auto all = cloud.requests();
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].path == "/api/player/capture") return i;
      return std::nullopt;
    };

    std::optional<bx_player::testing::HeldWriter> hold;
    if (c.disk != Disk::quiet) hold.emplace(store::WriteBehind::shared(), dir.path());
    auto dispatcher = std::make_shared<WatchedDispatcher>();
    EventSender first = boot(dispatcher);
    // Taken, and the stop comes before its record is on the disk.
    first.send(LocalCommand{command});
    first.send(Stop{});
    ASSERT_TRUE(dispatcher->wait_stopping());
    if (c.disk == Disk::held_then_let_go) hold->release();
    if (c.disk == Disk::held_past_the_bound) {
      // Carried out at the bound; the loop's last write waits for the disk.
      ASSERT_TRUE(bx_player::testing::eventually([&] { return !acks_of("s1").empty(); }));
      EXPECT_TRUE(runtime_loops_running());
      hold->release();
    }
    // What the program's end, or the restart before its exec, waits for.
    ASSERT_TRUE(wait_for_runtime_loops(runtime_stop_limit));
    if (c.end == End::exec_restart) ASSERT_TRUE(store::flush_shared_writer());
    if (c.command_past_its_bound) {
      EXPECT_EQ(host->runs(), 1);
      EXPECT_TRUE(acks_of("s1").empty()) << "acknowledged though it did not run";
      EXPECT_TRUE(log.recorder().contains(log::Level::warn, "command: what the stop carried out did not end within 10 s"));
      host->let_go();
      ASSERT_TRUE(host->wait_ended(1));
    } else {
      EXPECT_EQ(host->runs(), 1);
      const auto uploaded = upload_at();
      ASSERT_TRUE(uploaded.has_value()) << "the picture did not reach the service before the runtime ended";
      const auto acked = acks_of("s1");
      ASSERT_EQ(acked.size(), 1u);
      EXPECT_GT(acked[0], *uploaded) << "acknowledged before it ran";
      EXPECT_EQ(log.recorder().contains(log::Level::warn, "command: the record of the commands taken is not on the disk"),
                c.disk == Disk::held_past_the_bound);
      EXPECT_FALSE(log.recorder().contains(log::Level::warn, "command: what the stop carried out"));
    }

    // The next runtime on the same folder, sent the command again.
    const std::size_t acks_before = acks_of("s1").size();
    EventSender second = boot(std::make_shared<CommandDispatcher>());
    second.send(LocalCommand{command});
    EXPECT_TRUE(bx_player::testing::eventually([&] { return acks_of("s1").size() > acks_before; }));
    second.send(Stop{});
    ASSERT_TRUE(wait_for_runtime_loops(runtime_stop_limit));
    if (c.command_past_its_bound) {
      EXPECT_EQ(host->runs(), 2) << "forgotten at the stop, so the resend runs it";
      // The first one's picture too: let go after the runtime's end, which in
      // the program is the process's.
      EXPECT_TRUE(bx_player::testing::eventually([&] { return cloud.count("/api/player/capture") == 2u; }));
    } else {
      EXPECT_EQ(host->runs(), 1) << "run again";
      EXPECT_EQ(cloud.count("/api/player/capture"), 1u);
    }
    EXPECT_EQ(acks_of("s1").size(), acks_before + 1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// A runtime booted again in the same process (an unpair, then a pairing)
// while the disk is held starts from what the first one handed the writer:
// a command the first one carried out is not carried out again.
TEST(CommandsEndToEnd, ARuntimeBootedAgainWhileTheDiskIsHeldSeesTheFirstOnesRecords) {
  bx_test::TempDir dir;
  FakeCloud cloud;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  auto host = std::make_shared<RecordingHost>();
  auto spawner = std::make_shared<TestSpawner>();
  RuntimeConfig c;
  c.device_id = "dev-1";
  c.data_dir = dir.path();
  c.server_url = cloud.base_url();
  c.player_key = "bxd.key_1.s3cret";
  auto boot = [&] {
    return Runtime::boot(c, host,
                         RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts({})});
  };
  auto offered_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& call : host->calls("offer_command")) ids.push_back(call["command"]["id"].get<std::string>());
    return ids;
  };
  bx_player::testing::HeldWriter hold(store::WriteBehind::shared(), dir.path());
  EventSender first = boot();
  first.send(LocalCommand{Json{{"id", "local:x"}, {"kind", "nothing"}}});
  ASSERT_TRUE(bx_player::testing::eventually([&] { return offered_ids().size() == 1; }));
  first.send(Stop{});  // its loop's end waits for the held disk
  EXPECT_FALSE(std::filesystem::exists(dir / "kv.json")) << "nothing passed the held write";
  auto kv = store::KvStore::open_kv(dir.path());
  EXPECT_NE(kv->kv_get("bx.player.commands.done").value_or("").find("local:x"), std::string::npos);

  EventSender second = boot();
  second.send(LocalCommand{Json{{"id", "local:x"}, {"kind", "nothing"}}});
  second.send(LocalCommand{Json{{"id", "local:y"}, {"kind", "nothing"}}});
  EXPECT_TRUE(bx_player::testing::eventually([&] { return offered_ids().size() >= 2; }));
  second.send(Stop{});
  hold.release();
  spawner->join();
  EXPECT_EQ(offered_ids(), (std::vector<std::string>{"local:x", "local:y"}));
}

}  // namespace
}  // namespace bx_player::runtime
