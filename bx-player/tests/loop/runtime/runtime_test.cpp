// The runtime: boot, the main loop and its ticks, the event handler, shut-down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/loop/realtime.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/degraded.hpp"
#include "support/null_parts.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime {
namespace {

using testing::LoggingHost;
using testing::LoggingParts;
using testing::StepLog;
using testing::TestSpawner;

using bx_player::testing::wall_start;

// A print back end for tests: a handle that is never looked into.
std::shared_ptr<print::PrintSystem> fake_print_system() {
  // Its address gives a pointer that is not null and stays valid for the whole run. The deleter
  // does nothing, because the int is static. Calling a method through the handle would be
  // undefined, so it may only be passed on and tested for null.
  static int anchor = 0;
  return std::shared_ptr<print::PrintSystem>(std::shared_ptr<int>(&anchor, [](int*) {}),
                                             reinterpret_cast<print::PrintSystem*>(&anchor));
}

// Boots a whole runtime with its loop on a spawned thread, logging parts and a clock that moves
// only when a test advances it. Host and parts write to the same StepLog, so their steps form one
// sequence; fakes therefore has to be declared before log and host.
struct Booted : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<TestSpawner> spawner = std::make_shared<TestSpawner>();
  LoggingParts fakes;
  std::shared_ptr<StepLog> log = fakes.log;
  std::shared_ptr<LoggingHost> host = std::make_shared<LoggingHost>(fakes.log);
  EventSender tx;

  RuntimeConfig config() {
    RuntimeConfig c;
    c.device_id = "dev-1";
    // The two slashes at the end are there to be cut off; WhatBootReadsAndWorksOut checks the
    // result.
    c.server_url = "http://127.0.0.1:9//";
    // The middle part, key_1, becomes the key id and the name of the documents folder.
    c.player_key = "bxd.key_1.s3cret";
    c.data_dir = dir.path();
    c.boot_animation = "cinematic";
    return c;
  }
  // The sender that boot returns is the test's way to reach the loop. A second call replaces it,
  // so the loop before has to be stopped first.
  void boot(RuntimeConfig c) {
    RuntimeServices services{time, [] { return 0.0; }, spawner, fakes.parts()};
    tx = Runtime::boot(std::move(c), host, std::move(services));
  }
  void boot() { boot(config()); }
  // Joins after sending Stop: once this returns the loop has ended, and the step log can be read
  // as a whole.
  void stop() {
    tx.send(Stop{});
    spawner->join();
  }
  void TearDown() override {
    // Covers tests that leave their loop running; it must end before the fixture's folder and
    // fakes go away. A test that never booted has an empty sender, and one that stopped by itself
    // a closed one.
    if (tx && !tx.closed()) stop();
  }
};

TEST_F(Booted, OpensEverythingInOrderAndSaysBooting) {
  // A booth that is ready adds sensors.start_service to the steps, and a print system adds
  // print.open, so this order is the longest one.
  host->answers.booth_ok = true;
  host->answers.print_system = fake_print_system();
  fakes.cache->listening.port = 47771;
  boot();
  // The first LAN tick is the last step compared below. Stopping before it could leave the list
  // too short for the indices.
  ASSERT_TRUE(log->wait_count("wall.lan_tick", 1));
  stop();
  auto steps = log->steps();
  // Boot itself makes 14 steps; the ticks follow from index 14 on. The follower server has to come
  // before the sync, since the sync announces the port it listens on.
  std::vector<std::string> boot_steps(steps.begin(), steps.begin() + 14);
  EXPECT_EQ(boot_steps, (std::vector<std::string>{
                            "sensors.ensure_proof",
                            "show.load_run_order",
                            "cache.open",
                            "cache.start_follower_http 47771",
                            "wall.start_sync " + std::to_string(wall_start) + " [\"http:47771\"]",
                            "sensors.open_keys",
                            "host.zone_budget",
                            "host.print_system",
                            "print.open",
                            "sensors.endpoint_state",
                            "host.booth_ok",
                            "sensors.start_service",
                            "cache.build_fetch_client",
                            "link.start_link booting",
                        }));
  // The first ticks come right after the link start, without waiting a period.
  EXPECT_EQ(steps[14], "link.set_marker");
  EXPECT_EQ(steps[15], "link.supervise");
  EXPECT_EQ(steps[16], "wall.lan_tick");
}

TEST_F(Booted, WhatBootReadsAndWorksOut) {
  // A held clock 10 s ahead of the current time wins over its own offset.
  auto kv = store::KvStore::open_kv(dir.path());
  // The three values are the offset, the server time and the local time of the sample. Its own
  // offset of 500 would give wall_start + 500 now, earlier than the server time already held,
  // wall_start + 10000. Server time must not go back, so the offset becomes 10000.
  ASSERT_TRUE(kv->kv_set("bx.player.clock.held",
                         realtime::ClockSample{500, wall_start + 10000, wall_start - 100}.to_text())
                  .ok());
  // Has to be in the store before boot, which reads the list into commands_done.
  ASSERT_TRUE(kv->kv_set("bx.player.commands.done", R"(["c1","c2"])").ok());
  std::promise<void> seen;
  // The checks sit in the hook because the runtime belongs to the loop's thread. When the hook
  // runs, boot has read everything it needs.
  fakes.link->on_start = [&](Runtime& rt) {
    EXPECT_EQ(rt.clock.offset_ms(), 10000);
    EXPECT_TRUE(rt.clock.held());
    EXPECT_EQ(rt.server_now(), wall_start + 10000);
    EXPECT_EQ(rt.commands_done, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(rt.key_id, "key_1");
    // The folder is named after the key id, so each key has documents of its own.
    EXPECT_EQ(rt.docs_dir, dir.path() / "docs" / "key_1");
    EXPECT_EQ(rt.api.base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(rt.boot_animation, "cinematic");
    EXPECT_EQ(rt.zone_budget, 4u);
    EXPECT_FALSE(rt.print_station);  // the host offers no print back end
    EXPECT_TRUE(rt.capabilities.empty());
    EXPECT_EQ(rt.api.wall_ms(), wall_start);  // the injected clock reaches the client
    seen.set_value();
  };
  boot();
  // A wait with a limit turns a boot that never reaches the link into a failure and not into a
  // hang.
  EXPECT_EQ(seen.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(log->count("sensors.start_service"), 0u);  // booth_ok false: state only
  EXPECT_EQ(log->count("sensors.endpoint_state"), 1u);
}

TEST_F(Booted, OddStartValues) {
  struct Case {
    std::optional<std::string> key;
    std::string key_id;
    std::optional<std::string> held;
    std::int64_t offset;
    std::optional<std::string> done;
    std::size_t done_count;
  };
  // Each row breaks one value in another way. The first key has the wrong prefix, the second a
  // space in its id, the third is missing, and all give "none". An offset of 1.5 spoils the held
  // sample. One number in the done list drops the whole list, so "a" is lost too. In the last row
  // server_at is long past, so the sample's own 700 stands.
  const std::vector<Case> cases = {
      {"nope.key_1.s", "none", "garbage", 0, "not json", 0},
      {"bxd.key 1.s", "none", R"({"offset_ms":1.5,"server_at":1,"local_at":1})", 0, R"(["a",1])", 0},
      {std::nullopt, "none", R"({"offset_ms":700,"server_at":1,"local_at":1})", 700, R"(["a"])", 1},
  };
  for (const auto& c : cases) {
    // A folder for each case, so no held clock or command list carries over.
    bx_test::TempDir d;
    auto kv = store::KvStore::open_kv(d.path());
    if (c.held) {
      ASSERT_TRUE(kv->kv_set("bx.player.clock.held", *c.held).ok());
    }
    if (c.done) {
      ASSERT_TRUE(kv->kv_set("bx.player.commands.done", *c.done).ok());
    }
    // Needs this-> because the new local variable has the same name as the method.
    auto config = this->config();
    config.data_dir = d.path();
    config.player_key = c.key;
    std::promise<void> seen;
    fakes.link->on_start = [&](Runtime& rt) {
      EXPECT_EQ(rt.key_id, c.key_id);
      EXPECT_EQ(rt.docs_dir, d.path() / "docs" / c.key_id);
      EXPECT_EQ(rt.clock.offset_ms(), c.offset);
      // Works as a test for a held clock because the only readable sample here has an offset other
      // than zero.
      EXPECT_EQ(rt.clock.held(), c.offset != 0);
      EXPECT_EQ(rt.commands_done.size(), c.done_count);
      seen.set_value();
    };
    boot(config);
    EXPECT_EQ(seen.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Ends this loop before the folder and the promise of the case go out of scope and before the
    // next round sets another hook.
    stop();
  }
}

TEST_F(Booted, FollowerServerThatCannotListen) {
  log::RecordGuard guard;
  fakes.cache->listening.error = "no port at all";
  auto c = config();
  // A configured port takes the place of the usual 47771.
  c.local_http_port = 48123;
  boot(c);
  ASSERT_TRUE(log->wait_count("link.start_link booting", 1));
  EXPECT_EQ(log->with("cache.start_follower_http"), std::vector<std::string>{"cache.start_follower_http 48123"});
  // Boot goes on without the server, but the sync gets an empty list, so no port is announced that
  // nobody listens on.
  EXPECT_EQ(log->with("wall.start_sync")[0], "wall.start_sync " + std::to_string(wall_start) + " []");
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "follower HTTP server: no port at all"));
}

TEST_F(Booted, FollowerServerOnAnotherPort) {
  fakes.cache->listening.port = 50123;  // 47771 was taken
  boot();
  ASSERT_TRUE(log->wait_count("link.start_link booting", 1));
  EXPECT_EQ(log->with("cache.start_follower_http"), std::vector<std::string>{"cache.start_follower_http 47771"});
  // The port really bound is announced, not the one asked for; followers would otherwise try 47771
  // in vain.
  EXPECT_EQ(log->with("wall.start_sync")[0], "wall.start_sync " + std::to_string(wall_start) + " [\"http:50123\"]");
}

TEST_F(Booted, TicksSkipMissedPeriods) {
  // The third renderer message holds the loop up for 3.1 s.
  fakes.playback->on_message = [this](Runtime&, Json& m) {
    if (m == "slow") time->advance(3100);
  };
  std::vector<std::int64_t> supervisions, lan_ticks;
  boot();
  ASSERT_TRUE(log->wait_count("wall.lan_tick", 1));
  // wait_count proves that at least so many ticks came. The clock then runs whatever is still due,
  // and the exact counts prove that there were no more.
  auto settle = [&](std::size_t sup, std::size_t lan) {
    EXPECT_TRUE(log->wait_count("link.supervise", sup));
    EXPECT_TRUE(log->wait_count("wall.lan_tick", lan));
    time->run_due();
    EXPECT_EQ(log->count("link.supervise"), sup);
    EXPECT_EQ(log->count("wall.lan_tick"), lan);
  };
  settle(1, 1);  // at 0
  time->advance(250);
  settle(1, 2);  // 250
  // From 250 to 1000 three LAN periods end, at 500, 750 and 1000, yet they make one tick.
  time->advance(750);
  settle(2, 3);  // 1000: both
  tx.send(RenderMessage{"slow"});
  // The clock goes from 1000 to 4100. Supervision misses 2000, 3000 and 4000, the LAN tick twelve
  // periods from 1250 to 4000, and each makes up for them with a single tick. The next ones stay
  // on the old grid, at 5000 and 4250, and are not counted from 4100.
  settle(3, 4);  // at 4100 each fires once: the missed ones are not made up
  time->advance(149);
  settle(3, 4);  // 4249: nothing yet
  time->advance(1);
  settle(3, 5);  // 4250: the LAN tick keeps its schedule
  time->advance(750);
  // The LAN periods 4500, 4750 and 5000 again end in one tick, beside the supervision due at 5000.
  settle(4, 6);  // 5000: the supervision keeps its whole seconds
}

TEST_F(Booted, StopBehindQueuedEventsAndShutDownInOrder) {
  host->answers.print_system = fake_print_system();
  host->answers.live_caps = LiveLineCaps{{1, 1, 2}};
  // A live line has to be set for shut-down to have one to take away; it does so with
  // set_live_line {}.
  fakes.link->on_start = [](Runtime& rt) { rt.live_line = Json{{"url", "rtmp://line"}}; };
  std::promise<void> release;
  // A shared future can be copied, so the hook keeps its own and does not depend on the local
  // promise's future.
  auto gate = release.get_future().share();
  fakes.playback->on_message = [gate](Runtime&, Json& m) {
    if (m == "wait") gate.wait();
  };
  boot();
  ASSERT_TRUE(log->wait_count("wall.lan_tick", 1));
  tx.send(RenderMessage{"wait"});
  // The loop has now taken "wait" and stands at the gate. The four events after it are therefore
  // queued together before any of them is handled.
  ASSERT_TRUE(log->wait_count("playback.renderer_message \"wait\"", 1));
  tx.send(RenderMessage{"a"});
  tx.send(RenderMessage{"b"});
  // Stop does not overtake what was sent before it: "a" and "b" are still handled, "c" is dropped.
  tx.send(Stop{});
  tx.send(RenderMessage{"c"});
  release.set_value();
  spawner->join();

  auto messages = log->with("playback.renderer_message");
  EXPECT_EQ(messages, (std::vector<std::string>{"playback.renderer_message \"wait\"", "playback.renderer_message \"a\"",
                                                "playback.renderer_message \"b\""}));
  // The listener's stop is the first step of shut-down, so the rest of the log from there on is
  // the whole of it.
  auto steps = log->steps();
  auto first = std::find(steps.begin(), steps.end(), "sensors.stop_listener");
  ASSERT_NE(first, steps.end());
  // The order counts: readings stop first, the live line and the wall follow, the planner is
  // woken, then the print station stops and realtime is left. Silence comes last.
  EXPECT_EQ(std::vector<std::string>(first, steps.end()),
            (std::vector<std::string>{"sensors.stop_listener", "host.live_line_caps", "host.set_live_line {}",
                                      "wall.shut_down", "cache.wake_planner", "print.stop", "wall.leave_realtime",
                                      "host.play_sound stop_all"}));

  // Every sender's further send fails without blocking.
  EventSender other = tx;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tx.send(Wake{}));
  EXPECT_FALSE(other.send(RenderMessage{"late"}));
  EXPECT_TRUE(tx.closed());
  // A generous limit: it only has to tell a refused send from one that waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// The loop's turns are timed in real time: one of a second or more is a
// warning that names what took it; the longest of each minute, and of the
// loop's last minute at its end, goes to the debug log.
TEST_F(Booted, ALongTurnIsAWarningAndTheLongestOfTheMinuteIsLogged) {
  log::RecordGuard records;
  fakes.playback->on_message = [](Runtime&, Json& m) {
    // Sleeps for real, since advancing the manual clock would not make the turn longer. 1050 ms is
    // just over the limit of one second.
    if (m == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  };
  boot();
  tx.send(RenderMessage{"quick"});
  tx.send(RenderMessage{"slow"});
  ASSERT_TRUE(log->wait_count("playback.renderer_message \"slow\"", 1));
  // The loop has to end before the records are read, as the debug line for its last minute is
  // written only then.
  stop();
  const auto& r = records.recorder();
  // The text is compared in pieces around the number of milliseconds, which differs from run to
  // run.
  EXPECT_TRUE(r.contains(log::Level::warn, "loop: a turn took "));
  EXPECT_TRUE(r.contains(log::Level::warn, " ms (RenderMessage); what waits for the loop waited as long"));
  EXPECT_TRUE(r.contains(log::Level::debug, "loop: the longest turn of the last minute took "));
  EXPECT_TRUE(r.contains(log::Level::debug, " ms (RenderMessage)"));
}

TEST_F(Booted, ShutDownWithoutStationOrLiveLine) {
  boot();
  ASSERT_TRUE(log->wait_count("wall.lan_tick", 1));
  stop();
  auto steps = log->steps();
  auto first = std::find(steps.begin(), steps.end(), "sensors.stop_listener");
  // Compared with the full shut-down, print.stop and host.set_live_line are missing. The host is
  // still asked for its live line capabilities.
  EXPECT_EQ(std::vector<std::string>(first, steps.end()),
            (std::vector<std::string>{"sensors.stop_listener", "host.live_line_caps", "wall.shut_down",
                                      "cache.wake_planner", "wall.leave_realtime", "host.play_sound stop_all"}));
}

TEST_F(Booted, CalibrationSaveIsAnsweredThroughItsReply) {
  boot();
  CalibrationSave save{"stage-2", Json::array({0, 0, 1, 1}), {}};
  // The receiver has to be taken before the save is moved into the event, as the reply goes with
  // it.
  auto answer = save.reply.receiver();
  ASSERT_TRUE(tx.send(std::move(save)));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The answer is a variant; std::get throws if it holds something other than the saved document.
  EXPECT_EQ(std::get<Json>(answer.get())["saved"], "stage-2");
}

TEST(Boot, WithTheRealClocksAndPools) {
  bx_test::TempDir dir;
  LoggingParts fakes;
  RuntimeConfig config;
  config.device_id = "dev-1";
  config.data_dir = dir.path();
  // Only the parts are filled in. Clock, spawner and the rest are left empty, and boot puts the
  // real ones in their place.
  RuntimeServices services;
  services.parts = fakes.parts();
  auto host = std::make_shared<testing::RecordingHost>();
  EventSender tx = Runtime::boot(config, host, services);
  // The first ticks come at once; a second supervision a second later.
  ASSERT_TRUE(fakes.log->wait_count("link.supervise", 2));
  // By the second supervision, a second after the first, LAN ticks were due at 0, 250, 500 and 750
  // ms, which makes at least four.
  EXPECT_GE(fakes.log->count("wall.lan_tick"), 4u);
  EXPECT_TRUE(tx.send(Stop{}));
  // There is no test spawner to join here, so the end of the loop is seen by asking the sender,
  // for five seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!tx.closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(tx.closed());
  // The one call is the stop_all of shut-down.
  EXPECT_EQ(host->calls("play_sound").size(), 1u);
}

// A runtime missing one part refuses to boot before it opens anything: that
// part's events would otherwise be lost unseen.
TEST(Boot, RefusesAMissingPart) {
  using Parts = RuntimeParts;
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*clear)(Parts&);
  };
  const std::vector<Case> cases{
      {"link", [](Parts& p) { p.link.reset(); }},
      {"playback", [](Parts& p) { p.playback.reset(); }},
      {"show", [](Parts& p) { p.show.reset(); }},
      {"wall", [](Parts& p) { p.wall.reset(); }},
      {"cache", [](Parts& p) { p.cache.reset(); }},
      {"print", [](Parts& p) { p.print.reset(); }},
      {"sensors", [](Parts& p) { p.sensors.reset(); }},
      {"remote_input", [](Parts& p) { p.remote_input.reset(); }},
      {"sensor_mode", [](Parts& p) { p.sensor_mode.reset(); }},
      {"commands", [](Parts& p) { p.commands.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bx_test::TempDir dir;
    RuntimeConfig config;
    config.device_id = "dev-1";
    config.data_dir = dir.path();
    RuntimeServices services;
    // Starts from a full set of do-nothing parts, so the one cleared is the only one missing. The
    // next line checks that the set is full; without that the name found later could be another
    // part's.
    services.parts = bx_player::testing::with_null_parts({});
    ASSERT_FALSE(services.parts.missing());
    c.clear(services.parts);
    EXPECT_EQ(services.parts.missing(), c.name);
    auto host = std::make_shared<testing::RecordingHost>();
    try {
      Runtime::boot(config, host, services);
      // Reached only when boot did not throw, so a boot that wrongly works is a failure as well.
      ADD_FAILURE() << "booted without its " << c.name << " part";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "runtime part missing: " + c.name);
    }
    // No call to the host and an empty data folder show that the check comes before the store is
    // opened.
    EXPECT_TRUE(host->calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// ---------------------------------------------------------------- the handler, without the loop

struct Handler : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  LoggingParts fakes;
  std::shared_ptr<StepLog> log = fakes.log;
  std::shared_ptr<LoggingHost> host = std::make_shared<LoggingHost>(fakes.log);
  // Both ends are kept, so the runtime's sender has a channel that is still open.
  std::pair<EventSender, EventReceiver> channel = event_channel();
  // Has to stay the last member: make() uses the folder, the clock, the fakes, the host and the
  // channel declared above.
  std::unique_ptr<Runtime> rt = make();

  std::unique_ptr<Runtime> make() {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.data_dir = dir.path();
    RuntimeServices s{time, [] { return 0.5; }, std::make_shared<TestSpawner>(), fakes.parts()};
    auto http = api::http_client("t");
    api::ApiClient client(http, std::nullopt, "dev-1", std::nullopt, std::nullopt);
    // The client reads the manual clock too. The lambda holds a share of it, so the clock lives as
    // long as the client needs it.
    client.set_wall_clock([t = time] { return t->wall_ms(); });
    auto r = std::make_unique<Runtime>(c, host, std::move(s), channel.first, http, client);
    // Boot does not run here, so the store and the documents folder it would set are set by hand.
    // "none" is the folder of a device without a usable key.
    r->store = store::KvStore::open_kv(dir.path());
    r->docs_dir = dir.path() / "docs" / "none";
    return r;
  }
  void handle(RuntimeEvent e) { rt->handle_event(std::move(e)); }
};

TEST_F(Handler, NetworkChanged) {
  handle(NetworkChanged{false});
  EXPECT_TRUE(log->steps().empty());
  // Stands for a retry that is still waiting. The return of the network restarts the session at
  // once and clears the waiting time.
  rt->link_retry_at = 99;
  handle(NetworkChanged{true});
  EXPECT_EQ(log->steps(), std::vector<std::string>{"link.restart_session"});
  EXPECT_EQ(rt->link_retry_at, 0);
  log = fakes.log;
  // With a running link and a started stage there is nothing to restart; the manifest is fetched
  // again in its place.
  rt->link_state = "running";
  rt->stage_started = true;
  handle(NetworkChanged{true});
  EXPECT_EQ(log->steps().back(), "link.maybe_fetch_manifest");
  // While the service answers, nothing.
  rt->degraded->on_http(rt->server_now(), true);
  auto before = log->steps().size();
  handle(NetworkChanged{true});
  EXPECT_EQ(log->steps().size(), before);
}

TEST_F(Handler, FetchFailuresRefetchAtMostOncePerMinute) {
  log::RecordGuard guard;
  auto refetches = [&] { return log->count("link.maybe_fetch_manifest"); };
  // A code that begins with http_4 fetches both the manifest and the data again, since what they
  // point to may be gone or refused.
  handle(FetchReport{FetchFailure{"http_404", "gone"}});
  EXPECT_EQ(refetches(), 1u);
  EXPECT_EQ(log->count("link.maybe_fetch_data"), 1u);
  time->advance(30000);
  // 30 s after the first: the failure is recorded, but the minute is not over.
  handle(FetchReport{FetchFailure{"http_403", "no"}});
  EXPECT_EQ(refetches(), 1u);
  time->advance(31000);
  handle(FetchReport{FetchFailure{"http_4", "short"}});  // 61 s after the first; "http_4" itself counts
  EXPECT_EQ(refetches(), 2u);
  time->advance(61000);
  // Another 61 s have passed, so the time limit is not what holds these two back: neither code
  // begins with http_4.
  handle(FetchReport{FetchFailure{"http_500", "server"}});
  handle(FetchReport{FetchFailure{"http_", "x"}});
  EXPECT_EQ(refetches(), 2u);
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "http_");
  // All five failures are recorded, those without a new fetch as well; last_error holds the
  // latest.
  EXPECT_EQ(rt->errors.size(), 5u);
  EXPECT_TRUE(guard.recorder().contains(log::Level::error, "http_500: server"));
}

TEST_F(Handler, FetchSuccess) {
  handle(FetchReport{});
  EXPECT_EQ(log->steps(), (std::vector<std::string>{"playback.refresh_playing", "playback.run_keys"}));
  EXPECT_EQ(rt->report_due_at, wall_start + 2000);
  // With a version in force and a running link the report also sends the boot progress.
  fakes.playback->version_in_force = "v1";
  rt->link_state = "running";
  handle(FetchReport{});
  // The first report made steps 0 and 1, so index 2 opens the second one: progress is sent before
  // playback is refreshed.
  EXPECT_EQ(log->steps()[2], "link.push_boot_progress");
}

TEST_F(Handler, DeviceCommandResults) {
  std::string long_message(400, 'm');
  // Eleven results, one more than the list holds. Only the last has the long message and a
  // printer's kind, and the odd numbers are failures.
  for (int i = 0; i < 11; ++i)
    handle(DeviceCommandDone{"id" + std::to_string(i), i == 10 ? "printer_reset" : "reboot",
                             i == 10 ? long_message : "ok", i % 2 == 0});
  ASSERT_EQ(rt->command_results.size(), 10u);
  // id0 was dropped as the oldest, so the list begins with id1, which is odd and therefore not ok.
  EXPECT_EQ(rt->command_results[0]["id"], "id1");
  // The message of 400 characters is cut to 300.
  EXPECT_EQ(rt->command_results[9]["message"].get<std::string>().size(), 300u);
  EXPECT_EQ(rt->command_results[9]["kind"], "printer_reset");
  EXPECT_EQ(rt->command_results[9]["at"], wall_start);
  EXPECT_EQ(rt->command_results[0]["ok"], false);
  EXPECT_EQ(log->count("print.refresh"), 0u);  // no station
  rt->print_station = true;
  rt->last_report_key = "k";
  // With a station present, a printer's command refreshes its state and clears the key of the last
  // report.
  handle(DeviceCommandDone{"p", "printer_test", "ok", true});
  EXPECT_EQ(log->count("print.refresh"), 1u);
  EXPECT_FALSE(rt->last_report_key);
}

TEST_F(Handler, WakeKeepsAnEarlierDueTime) {
  handle(Wake{});
  EXPECT_EQ(rt->report_due_at, wall_start + 2000);
  time->advance(1500);
  handle(Wake{});
  // The second wake alone would give wall_start + 3500. The earlier time stays, so a steady run of
  // wakes cannot push the report back for ever.
  EXPECT_EQ(rt->report_due_at, wall_start + 2000);
}

TEST_F(Handler, LanManifest) {
  Json m{{"manifest_version", "v2"}, {"stage", Json::object()}, {"programs", Json::array()},
         {"assets", Json::array()}, {"schedule", Json::object()}};
  // Two manifests that must not be applied: one lacks a required part, the other has an empty
  // version.
  Json no_schedule = m;
  no_schedule.erase("schedule");
  Json empty_version = m;
  empty_version["manifest_version"] = "";
  handle(LanManifest{no_schedule});
  handle(LanManifest{empty_version});
  EXPECT_EQ(log->with("playback.apply_programmes").size(), 0u);
  // The programme keys are taken even from a manifest that is then refused.
  EXPECT_EQ(log->count("show.accept_programme_keys"), 2u);
  handle(LanManifest{m});  // none in force
  fakes.playback->manifest_in_force = Json{{"manifest_version", "v2"}};
  handle(LanManifest{m});  // the same version: dropped
  fakes.playback->manifest_in_force = Json{{"manifest_version", "v1"}};
  handle(LanManifest{m});
  // A version in force that is not a text counts as the empty text.
  Json digits = m;
  // The text "2" and the number 2 are not the same version, so this manifest is applied.
  digits["manifest_version"] = "2";
  fakes.playback->manifest_in_force = Json{{"manifest_version", 2}};
  handle(LanManifest{digits});
  // Three of the six manifests are applied: the one with none in force, the one over v1 and the
  // one over the number.
  EXPECT_EQ(log->with("playback.apply_programmes"),
            (std::vector<std::string>{"playback.apply_programmes v2", "playback.apply_programmes v2",
                                      "playback.apply_programmes 2"}));
}

TEST_F(Handler, ClockSamplesMoveTheClockAndAreHeld) {
  rt->time_request_pending = true;
  // Sent at -40, answered with +4980 and received at -20, all against wall_start. The middle of
  // the trip is -30, and 4980 + 30 gives the offset 5010.
  handle(ClockSamples{{{wall_start - 40, wall_start + 4980, wall_start - 20}}});
  EXPECT_FALSE(rt->time_request_pending);
  EXPECT_EQ(rt->clock.offset_ms(), 5010);  // the server time against the middle of the round trip
  EXPECT_EQ(rt->api.clock_offset(), 5010);  // handed to the client for the session's expiry
  auto held = realtime::ClockSample::parse(rt->store->kv_get("bx.player.clock.held"));
  ASSERT_TRUE(held);
  // Stored are the offset, the server time now and the local time now, the same three values boot
  // reads back at the next start.
  EXPECT_EQ(*held, (realtime::ClockSample{5010, wall_start + 5010, wall_start}));
}

TEST_F(Handler, LocalCommandsGetAnId) {
  handle(LocalCommand{Json{{"kind", "reload"}}});
  // Null counts as an empty object, so this command ends up with nothing but its id.
  handle(LocalCommand{nullptr});
  handle(LocalCommand{Json{{"id", "given"}, {"kind", "x"}}});
  // An id that is not a text is replaced like a missing one.
  handle(LocalCommand{Json{{"id", 5}}});
  handle(LocalCommand{Json::array()});  // no object: dropped
  auto& c = fakes.commands->commands;
  ASSERT_EQ(c.size(), 4u);
  // Made from the wall clock in milliseconds. The manual clock stands still, so the three made
  // here are equal.
  const std::string local = "local:" + std::to_string(wall_start);
  EXPECT_EQ(c[0], (Json{{"id", local}, {"kind", "reload"}}));
  EXPECT_EQ(c[1], (Json{{"id", local}}));
  EXPECT_EQ(c[2]["id"], "given");
  EXPECT_EQ(c[3]["id"], local);
}

TEST_F(Handler, RealtimeMessagesGoWhereTheirKindSays) {
  handle(RealtimeMessage{Json{{"t", "sensor"}}, "lan"});
  handle(RealtimeMessage{Json{{"t", "input"}}, "realtime"});
  handle(RealtimeMessage{Json{{"t", "hb"}}, "realtime"});
  handle(PresenceLeave{"dev-2", "realtime"});
  // The leader's position is worked out again after a wall message and after a peer has left, but
  // not after a sensor or input message. Each comes with the source it arrived by.
  EXPECT_EQ(log->steps(), (std::vector<std::string>{
                              "sensors.accept_relayed_reading", "remote_input.route_frame",
                              R"(wall.received {"t":"hb"} realtime)", "wall.leader_position",
                              "wall.peer_left dev-2 realtime", "wall.leader_position"}));
}

TEST_F(Handler, RealtimeStateFeedsTheDegradedState) {
  handle(RealtimeState{true});
  EXPECT_EQ(log->steps(), (std::vector<std::string>{"link.set_marker", "link.maybe_fetch_manifest",
                                                    "link.maybe_fetch_data"}));
  ASSERT_TRUE(rt->degraded->answer());
  EXPECT_EQ((*rt->degraded->answer())["state"]["realtime"], true);
  handle(RealtimeState{false});
  EXPECT_EQ((*rt->degraded->answer())["state"]["realtime"], false);
  // Only the return of realtime fetches the manifest; its loss leaves the count at 1.
  EXPECT_EQ(log->count("link.maybe_fetch_manifest"), 1u);
}

TEST_F(Handler, RendererLoaded) {
  handle(RendererLoaded{"1.2.0", "abc", true});
  EXPECT_FALSE(rt->boot_finished);
  EXPECT_EQ(rt->renderer_bundle, "1.2.0");
  EXPECT_TRUE(rt->custom_renderer);
  EXPECT_EQ(rt->renderer_loaded_at, wall_start);
  // Stands for a renderer that has reported ready and sent a beat, so the reset by the second load
  // can be seen.
  rt->renderer_ready = true;
  rt->renderer_beat_at = 5;
  handle(RendererLoaded{std::nullopt, std::nullopt, false});
  EXPECT_TRUE(rt->boot_finished);  // a reloaded renderer shows no boot screen again
  // Ready state and beat belong to the renderer that was replaced; the new one has to report for
  // itself.
  EXPECT_FALSE(rt->renderer_ready);
  EXPECT_EQ(rt->renderer_beat_at, 0);
  EXPECT_EQ(rt->renderer_bundle, "1.2.0");  // kept when the event has none
  EXPECT_EQ(rt->renderer_sha256, "abc");
  EXPECT_EQ(log->count("playback.renderer_loaded"), 2u);
}

TEST_F(Handler, PlayedAnswer) {
  fakes.playback->current_session_key = "s1";
  handle(PlayedAnswer{std::nullopt});
  handle(PlayedAnswer{"s1"});
  handle(PlayedAnswer{"other"});
  // Three answers make these four steps, each once: what follows depends on how the answer's
  // session key compares with the current one.
  EXPECT_EQ(log->steps(), (std::vector<std::string>{"playback.forget_run_key", "link.maybe_fetch_manifest",
                                                    "link.maybe_fetch_data", "link.fetch_triggers"}));
}

TEST_F(Handler, SessionStartedWritesTheStageDocument) {
  api::Session session;
  session.stage_id = "lobby";
  handle(SessionStarted{session});
  // Written as compact JSON to the folder set in make().
  EXPECT_EQ(bx_test::read_file(dir.path() / "docs" / "none" / "stage.json"), R"({"stage_id":"lobby"})");
  handle(SessionStarted{api::ApiError{0, "network", "down", nullptr}});
  // The failed session reaches start_stage too, so the link learns of both outcomes.
  EXPECT_EQ(log->count("link.start_stage"), 2u);
}

TEST_F(Handler, CameraInputGoesToSensorModeFirst) {
  handle(Presence{0.4, 12});
  handle(HandFrame{{{"Left", {{0.5, 0.5, 0}}, 0.9}}, 1.0, 1.5, false});
  handle(StoryStep{Json::object()});
  handle(StoryStepSynced{Json::object()});
  // Sensor mode sees presence and hand frames before playback does. The two story events end in
  // the same playback step and differ only in the word public or synced.
  EXPECT_EQ(log->steps(),
            (std::vector<std::string>{"sensor_mode.load_report", "playback.presence_step", "sensor_mode.hand_frames",
                                      "playback.hand_pointer", "playback.story_step public",
                                      "playback.story_step synced"}));
}

TEST_F(Handler, AudioActionsOfAnOldPlanAreDropped) {
  // Both sounds are planned with version v1, and the current generation is 3; an action to play
  // has to match both.
  rt->planned_sounds = {{"bell", "v1"}, {"gong", "v1"}};
  rt->audio_generation = 3;
  auto play = [](const char* id) { return SoundRequest{"play", id, Json{{"src", "a.mp3"}}}; };
  handle(AudioAction{play("bell"), "v1", 2});      // planned before the generation changed
  handle(AudioAction{play("bell"), "v2", 3});      // planned again with another version
  handle(AudioAction{play("nothing"), "v1", 3});   // never planned
  // To play, an action has to name its version; without one it does not match the plan.
  handle(AudioAction{play("bell"), std::nullopt, 3});
  EXPECT_TRUE(host->calls("play_sound").empty());
  handle(AudioAction{play("bell"), "v1", 3});
  handle(AudioAction{SoundRequest{"stop", "gong", nullptr}, "v1", 3});
  // A change of volume passes without a version, unlike a play.
  handle(AudioAction{SoundRequest{"volume", "bell", Json{{"volume", 0.5}}}, std::nullopt, 3});
  handle(AudioAction{SoundRequest::stop_all(), std::nullopt, 2});  // an old generation
  auto played = host->calls("play_sound");
  // Three of the eight actions reach the host: the matching play, the stop and the volume.
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[0]["id"], "bell");
  EXPECT_EQ(played[1]["action"], "stop");
  EXPECT_EQ(played[2]["action"], "volume");
  EXPECT_FALSE(rt->planned_sounds.contains("gong"));  // a stop takes the sound out
  EXPECT_TRUE(rt->planned_sounds.contains("bell"));
}

TEST_F(Handler, EveryKindHasAName) {
  // The same names appear in the loop's warning about a long turn, such as RenderMessage.
  EXPECT_EQ(event_name(RuntimeEvent{Wake{}}), "Wake");
  EXPECT_EQ(event_name(RuntimeEvent{RenderMessage{}}), "RenderMessage");
  EXPECT_EQ(event_name(RuntimeEvent{SensingPreview{}}), "SensingPreview");
}

// The record belongs to the thread that built it until its main loop runs,
// then to the loop's thread: a main-loop-only entry point called from any
// other thread fails its check in a debug build.
TEST(OnLoop, TheBuildingThreadThenTheLoopsThread) {
  bx_test::TempDir dir;
  auto time = std::make_shared<ManualTime>(wall_start, 0);
  std::optional<EventReceiver> rx;
  auto rt = testing::make_test_runtime(testing::test_runtime_config("http://127.0.0.1:9", dir.path()),
                                       std::make_shared<testing::RecordingHost>(), time,
                                       std::make_shared<TestSpawner>(), {}, rx);
  EXPECT_TRUE(rt->on_loop());
  // std::launch::async forces a thread of its own. A deferred call would run on this thread at
  // get() and give true.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return rt->on_loop(); }).get());

  rt->stopping = true;  // the loop ends at its first turn, without starting the link
  bool loop_saw_itself = false;
  std::thread loop([&] {
    rt->main_loop(std::move(*rx));
    // The loop's thread keeps the runtime after main_loop has returned; it does not go back to the
    // thread that built it.
    loop_saw_itself = rt->on_loop();
  });
  // The join comes before the flag is read, so the write on the other thread is finished and
  // visible.
  loop.join();
  EXPECT_TRUE(loop_saw_itself);
  EXPECT_FALSE(rt->on_loop());
#ifndef NDEBUG
  // Only in debug builds, since the check is not there otherwise. This thread built the runtime
  // but lost it to the loop, so the check ends the process with a message that has to contain
  // "main loop".
  EXPECT_DEATH(BX_ASSERT_ON_LOOP(*rt), "main loop");
#endif
}

}  // namespace
}  // namespace bx_player::runtime
