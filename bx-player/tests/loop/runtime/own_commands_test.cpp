// The player's own command kinds, the channel test and live monitor starts,
// the snapshot of a running player, and a command batch from a heartbeat
// answer of the fake cloud service.
#include <gtest/gtest.h>

#include <fstream>

#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/media/channel_test.hpp"
#include "bx_player/media/monitor.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/service/health.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/audience/sensing/slots.hpp"
#include "sensors/calib_preview/console.hpp"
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

using bx_player::testing::cmd;

// Parts that log what the dispatcher and the snapshot ask of them.
struct Link : bx_player::testing::NullLink {
  // This part and the others in the fixture write to the same log, so a test sees their calls in
  // one common order.
  std::shared_ptr<StepLog> log;
  void maybe_fetch_manifest(Runtime&) override { log->add("link.maybe_fetch_manifest"); }
  void maybe_fetch_data(Runtime&) override { log->add("link.maybe_fetch_data"); }
};
struct Playback : bx_player::testing::NullPlayback {
  std::shared_ptr<StepLog> log;
  void resync(Runtime&) override { log->add("playback.resync"); }
  void cache_cleared(Runtime&) override { log->add("playback.cache_cleared"); }
  // Dumping the numbers through Json keeps their type visible in the log: a whole number given as
  // 2 arrives as a double and is logged as "2.0".
  void test_flash(Runtime&, double kelvin, double strength) override {
    log->add("playback.test_flash " + Json(kelvin).dump() + " " + Json(strength).dump());
  }
  // The deadline is part of the logged step, which proves that identify sets identify_until before
  // it asks for the status push. With the order turned round, the log would show the old value.
  void push_status(Runtime& rt) override { log->add("playback.push_status " + std::to_string(rt.identify_until)); }
  void status(Runtime&, status::StatusSources& s) override {
    log->add("playback.status");
    s.playing_manifest = Json{{"stage", {{"_id", "st-1"}}}, {"manifest_version", "m7"}};
    s.camera_status = Json{{"state", "on"}};
    // A repeated name and one with spaces around it, so that the snapshot has something to tidy:
    // the report must list "Cam A" and "Cam B" once each.
    s.cameras = {"Cam A", "Cam A", " Cam B "};
  }
};
struct Cache : bx_player::testing::NullCache {
  std::shared_ptr<StepLog> log;
  void clear(Runtime&) override { log->add("cache.clear"); }
  void status(Runtime&, status::StatusSources& s) override {
    log->add("cache.status");
    // There is deliberately no free_bytes here; the snapshot test expects that field to read as
    // null.
    s.cache_status = Json{{"assets", 3}, {"verdict", "ok"}, {"used_bytes", 10}};
  }
};
struct Print : bx_player::testing::NullPrint {
  std::shared_ptr<StepLog> log;
  void status(Runtime&, status::StatusSources& s) override {
    // Records whether the printer scan was already in the sources when this part was asked. The
    // printers entry depends on it, so the host has to be asked before the print part.
    log->add(std::string("print.status ") + (s.printer_scan ? "scanned" : "not scanned"));
    if (s.printer_scan) s.printers = Json{{"queue", 0}};
  }
};
struct SensorMode : bx_player::testing::NullSensorMode {
  std::shared_ptr<StepLog> log;
  void command(Runtime&, const std::string& kind, Json& command) override {
    // The id is read as a text, so a command has to carry a text id by the time it reaches this
    // part.
    log->add("sensor_mode.command " + kind + " " + command["id"].get<std::string>());
  }
  void status(Runtime&, status::StatusSources& s) override { s.sensing = Json{{"key", "in-1"}}; }
  // This id and the target below are what the calibration commands are matched against: "sn-1"
  // with "st-1" is accepted, while "sn-2" is dropped.
  std::optional<std::string> sensing_id(Runtime&) override { return "sn-1"; }
  std::vector<std::string> sensing_targets(Runtime&) override { return {"st-1"}; }
  void areas(Runtime&) override { log->add("sensor_mode.areas"); }
};
struct Remote : bx_player::testing::NullRemoteInput {
  void status(Runtime&, status::StatusSources& s) override {
    // Only the sensor id and the lag are filled in, yet the snapshot test also reads a transport
    // of "lan".
    s.remote_input = status::RemoteInputStatus{};
    s.remote_input->sensor_id = "cam-9";
    s.remote_input->local_stream_lag = 4;
  }
};

// Members are initialised in the order they are declared, and make() reads cloud, dir, log, time,
// host, channel and dispatcher. The runtime therefore has to stay the last member. It is also
// destroyed first, while everything it was built from still exists.
struct OwnCommands : ::testing::Test {
  FakeCloud cloud;
  bx_test::TempDir dir;
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::pair<EventSender, EventReceiver> channel = event_channel();
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>();
  std::unique_ptr<Runtime> rt = make();

  std::unique_ptr<Runtime> make() {
    RuntimeConfig c;
    c.device_id = "dev-1";
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.commands = dispatcher;
    auto link = std::make_shared<Link>();
    auto playback = std::make_shared<Playback>();
    auto cache = std::make_shared<Cache>();
    auto print = std::make_shared<Print>();
    auto sensor_mode = std::make_shared<SensorMode>();
    // One log for all five parts. A part left out of this chain would call add on a null pointer
    // at its first logged step.
    link->log = playback->log = cache->log = print->log = sensor_mode->log = log;
    parts.link = link;
    parts.playback = playback;
    parts.cache = cache;
    parts.print = print;
    parts.sensor_mode = sensor_mode;
    parts.remote_input = std::make_shared<Remote>();
    // Comes after the recording parts are in place, as the tests need those to stay the ones the
    // runtime calls.
    bx_player::testing::fill_null_parts(parts);
    // The function yields 0.5 on each call, so nothing that draws on it varies between runs.
    RuntimeServices s{time, [] { return 0.5; }, std::make_shared<TestSpawner>(), parts};
    auto http = api::http_client("t");
    api::ApiClient client(http, cloud.base_url(), "dev-1", "bxd.k1.secret", std::nullopt);
    auto r = std::make_unique<Runtime>(c, host, std::move(s), channel.first, http, client);
    r->store = store::KvStore::open_kv(dir.path());
    r->docs_dir = dir.path() / "docs";
    // An output file stream does not create directories, so without this write_doc would silently
    // write nothing and the checks for kept documents would fail.
    std::filesystem::create_directories(r->docs_dir);
    return r;
  }
  // Goes straight to the dispatcher without a heartbeat. The tests read acknowledgements and host
  // calls right after it returns, so they rely on the batch being finished by then.
  void batch(std::vector<Json> commands) { rt->parts.commands->handle_batch(*rt, std::move(commands)); }
  // Gives one entry for each acknowledgement request, not for each command: a batch that
  // acknowledges s1 and r1 together yields the single entry ["s1","r1"]. Entries pile up over
  // batches until the cloud's log is cleared.
  std::vector<Json> acks() {
    std::vector<Json> out;
    for (const auto& r : cloud.requests("/api/player/commands/ack")) out.push_back(Json::parse(r.body)["ids"]);
    return out;
  }
  // Only the file's existence matters to the tests, so an empty object is enough. The stream is a
  // temporary, which closes and flushes the file before the method returns.
  void write_doc(const char* name) { std::ofstream(rt->docs_dir / (std::string(name) + ".json")) << "{}"; }
};

// Sends each command as a batch of its own and compares four results: the steps logged by the
// parts, the calls made to the host, the acknowledgement, and whether the stored documents are
// still there.
TEST_F(OwnCommands, EachKindReachesItsPart) {
  struct Case {
    const char* name;
    Json command;
    // The host's answer when a test flash asks whether the booth can do it. With false, the flash
    // does not reach the playback part and the command is offered to the host instead.
    bool booth_ok;
    std::vector<std::string> steps;
    std::vector<std::string> host_ops;  // the host calls besides booth_ok
  };
  // Each case has its own id, because the runtime keeps the ids it has finished in commands_done.
  // Order matters too: the calibration request left by k2 is taken after the loop, so the k1 and
  // k3 cases must not leave or replace one. The flash cases show that wrong types fall back:
  // kelvin given as the text "5000" becomes 3200.0, while 5600.5 passes unchanged.
  const std::vector<Case> cases = {
      {"resync", cmd("r1", "resync"), false,
       {"playback.resync", "link.maybe_fetch_manifest", "link.maybe_fetch_data"}, {}},
      {"identify", cmd("i1", "identify"), false, {"playback.push_status " + std::to_string(wall_start + 10000)}, {}},
      {"clear_cache", cmd("c1", "clear_cache"), false, {"cache.clear", "playback.cache_cleared"}, {}},
      {"test_flash defaults", cmd("f1", "test_flash"), true, {"playback.test_flash 3200.0 0.85"}, {}},
      {"test_flash numbers unchanged", cmd("f2", "test_flash", {{"kelvin", 5600.5}, {"strength", 2}}), true,
       {"playback.test_flash 5600.5 2.0"}, {}},
      {"test_flash kelvin as a text", cmd("f3", "test_flash", {{"kelvin", "5000"}}), true,
       {"playback.test_flash 3200.0 0.85"}, {}},
      {"test_flash without the booth is offered", cmd("f4", "test_flash"), false, {}, {"offer_command"}},
      {"booth_shoot", cmd("b1", "booth_shoot"), false, {"sensor_mode.command booth_shoot b1"}, {}},
      {"booth_cancel", cmd("b2", "booth_cancel"), false, {"sensor_mode.command booth_cancel b2"}, {}},
      {"calibrate_input without a target is only logged", cmd("k1", "calibrate_input"), false, {}, {}},
      {"calibrate_input for this sensor opens the calibration view",
       cmd("k2", "calibrate_input", {{"target", " st-1 "}, {"sensor_id", "sn-1"}}), false, {}, {"calibrate"}},
      {"calibrate_input for another sensor is dropped",
       cmd("k3", "calibrate_input", {{"target", "st-1"}, {"sensor_id", "sn-2"}}), false, {}, {}},
      {"calibration_preview_start without arguments is refused", cmd("p1", "calibration_preview_start"), false, {},
       {}},
      {"calibration_preview_stop without a session does nothing", cmd("p2", "calibration_preview_stop"), false, {},
       {}},
      {"calibration_preview_stop refreshes the sensing record",
       cmd("p3", "calibration_preview_stop", {{"session", "0123456789abcdef0123456789abcdef"}}), false,
       {"sensor_mode.areas"}, {}},
      {"channel_test_stop", cmd("s1", "channel_test_stop", {{"test_id", "T-1"}}), false, {}, {"end_channel_test"}},
      {"monitor_stop", cmd("s2", "monitor_stop", {{"monitor_id", "M-1"}}), false, {}, {"end_monitor"}},
  };
  // Counts the acknowledgement requests expected so far; the cloud's log is not cleared in this
  // test, so the total grows by one with each case.
  std::size_t n = 0;
  // Checked before the loop because resync is the first case and sets the flag.
  EXPECT_FALSE(rt->resync_asked);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step log is not cleared between cases, so each case compares only what was added after
    // this mark. After resync has logged three steps, the identify case starts at 3 and looks at
    // the one step that follows.
    std::size_t before = log->steps().size();
    host->clear();
    host->answers.booth_ok = c.booth_ok;
    // Both documents are written again for each case, since a resync removes them and the later
    // cases have to show that they leave them alone.
    write_doc("manifest");
    write_doc("data");
    batch({c.command});
    auto steps = log->steps();
    EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end()), c.steps);
    std::vector<std::string> ops;
    // The booth question is left out because it changes nothing at the host; any other call counts
    // and has to be listed in the case.
    for (auto& op : host->ops())
      if (op != "booth_ok") ops.push_back(op);
    EXPECT_EQ(ops, c.host_ops);
    // Every kind is acknowledged, whatever came of it.
    ASSERT_EQ(acks().size(), ++n);
    // The size check above stops the test when there is no acknowledgement, so back() has an
    // element to return. Refused and dropped commands such as p1 and k3 are acknowledged just the
    // same.
    EXPECT_EQ(acks().back(), Json::array({c.command["id"]}));
    // The case is recognised by its name, so renaming "resync" in the table would turn the two
    // file checks below against it.
    const bool resync = std::string(c.name) == "resync";
    EXPECT_EQ(std::filesystem::exists(rt->docs_dir / "manifest.json"), !resync);
    EXPECT_EQ(std::filesystem::exists(rt->docs_dir / "data.json"), !resync);
    // The next manifest question asks for the whole manifest.
    if (resync) EXPECT_TRUE(rt->resync_asked);
  }
  host->clear();
  // Three stops in one batch, two of them without a usable id: one is an empty text, the other has
  // no arguments at all.
  batch({cmd("s3", "channel_test_stop", {{"test_id", ""}}), cmd("s4", "monitor_stop"),
         cmd("s5", "channel_test_stop", {{"test_id", "T-2"}})});
  // An empty id reaches the host as null, the same as a missing one, so the host need not tell the
  // two apart.
  EXPECT_EQ(host->calls("end_channel_test")[0]["test_id"], nullptr);
  EXPECT_EQ(host->calls("end_monitor")[0]["monitor_id"], nullptr);
  EXPECT_EQ(host->ended_tests().back(), "T-2");
  // The clock has not moved and no later command touched the deadline, so it still stands where
  // the identify case put it.
  EXPECT_EQ(rt->identify_until, wall_start + 10000);
  // The request the calibration view takes.
  auto request = sensing::take_calibration_request();
  ASSERT_TRUE(request);
  // The target was sent as " st-1 " and is stored trimmed. A canvas that was not sent appears as
  // null instead of being left out.
  EXPECT_EQ(request->dump(), R"({"canvas":null,"sensor_id":"sn-1","target":"st-1"})");
}

// Follows one preview session from its start command to the end of the runtime. The sensor id and
// target have to match those the sensor mode part reports.
TEST_F(OwnCommands, PreviewStartsForThisSensorAndEndsAtShutDown) {
  testing::ConsoleKey console;
  // The session id is 32 hexadecimal digits, and the channel name below is built from the same id,
  // so the two have to be changed together.
  const std::string sid = "0123456789abcdef0123456789abcdef";
  // The end time lies 60000 ahead of the manual clock, which stands still at wall_start, so the
  // session cannot run out during the test.
  Json args{{"session", sid},        {"epk", console.epk_url()}, {"channel", "private-bx-calib-" + sid},
            {"sensor_id", "sn-1"},   {"target", "st-1"},         {"token", "tok"},
            {"until", wall_start + 60000}};
  batch({cmd("p5", "calibration_preview_start", args)});
  {
    // The session is read under its mutex. The block ends the lock before preview_status and
    // shut_down work on the same preview.
    std::lock_guard lock(rt->preview->session_mutex);
    ASSERT_TRUE(rt->preview->session);
    EXPECT_EQ(rt->preview->session->target, "st-1");
  }
  // A start refreshes the sensing record just as a stop does, and it is the last step the parts
  // see.
  EXPECT_EQ(log->steps().back(), "sensor_mode.areas");
  EXPECT_EQ(preview_status(*rt->preview, wall_start)["target"], "st-1");
  // The runtime's end ends the preview session with it.
  rt->shut_down();
  // This lock lasts to the end of the test body, which is still before the fixture destroys the
  // runtime and the mutex with it.
  std::lock_guard lock(rt->preview->session_mutex);
  EXPECT_FALSE(rt->preview->session);
}

// Follows start commands through three gates in turn: the arguments must be readable, a monitor
// must be allowed by the stage, and the host must take the start. The table shows what is asked of
// the host and what is reported when each gate closes.
TEST_F(OwnCommands, ChannelTestAndMonitorStarts) {
  // The 900 seconds here and the 9 frames in the monitor arguments lie above the limits on
  // purpose; the end of the test checks what is left of them.
  const Json test_args = {{"test_id", "T-100"}, {"transport", "hls"}, {"source_url", "https://s.example/a.m3u8?sig=x"},
                          {"room", "r1"}, {"media_url", "wss://m.example"}, {"token", "tok"}, {"max_s", 900}};
  const Json monitor_args = {{"monitor_id", "M-100"}, {"room", "r1"}, {"media_url", "wss://m.example"},
                             {"token", "tok"}, {"fps", 9}};
  struct Case {
    const char* name;
    Json command;
    // Concerns monitors alone: the first case is a channel test that starts although this is
    // false.
    bool allowed;
    // What the host answers when asked to start. In the "monitor not allowed" case it is true,
    // which shows that the refusal comes before the host is asked.
    bool taken;
    const char* host_op;  // the start asked of the host, or none
    const char* route;    // where a report went, or none
    Json report;
  };
  // A refusal is reported to the service with a reason, but a command whose arguments cannot be
  // read is not: cases c and g carry an id and still lead to no report and no host call.
  const std::vector<Case> cases = {
      {"test taken", cmd("a", "channel_test", test_args), false, true, "start_channel_test", nullptr, nullptr},
      {"test refused", cmd("b", "channel_test", test_args), false, false, "start_channel_test",
       "/api/player/channel-test",
       {{"detail", "This player cannot run channel tests."}, {"device_id", "dev-1"}, {"reason", "unsupported"},
        {"status", "failed"}, {"test_id", "T-100"}}},
      {"test without its details", cmd("c", "channel_test", {{"test_id", "T-100"}}), false, false, nullptr, nullptr,
       nullptr},
      {"monitor not allowed", cmd("d", "monitor_start", monitor_args), false, true, nullptr, "/api/player/monitor",
       {{"detail", "This stage does not allow live monitoring."}, {"device_id", "dev-1"}, {"monitor_id", "M-100"},
        {"reason", "not_allowed"}, {"status", "failed"}}},
      {"monitor refused", cmd("e", "monitor_start", monitor_args), true, false, "start_monitor", "/api/player/monitor",
       {{"detail", "This player cannot send its picture."}, {"device_id", "dev-1"}, {"monitor_id", "M-100"},
        {"reason", "unsupported"}, {"status", "failed"}}},
      {"monitor taken", cmd("f", "monitor_start", monitor_args), true, true, "start_monitor", nullptr, nullptr},
      {"monitor without its details", cmd("g", "monitor_start", {{"monitor_id", "M-100"}}), true, true, nullptr,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the cloud's log also clears the acknowledgements, so each case expects exactly one
    // here, not a running total.
    cloud.clear_log();
    host->clear();
    // Both answers take the same value, as a case starts either a channel test or a monitor and
    // uses just one of them.
    host->answers.channel_test_taken = host->answers.monitor_taken = c.taken;
    rt->monitoring_allowed = c.allowed;
    batch({c.command});
    std::vector<std::string> starts;
    for (auto& op : host->ops())
      if (op.starts_with("start_")) starts.push_back(op);
    EXPECT_EQ(starts, c.host_op ? std::vector<std::string>{c.host_op} : std::vector<std::string>{});
    // Both routes are counted together, so a report sent to the wrong one is caught as well.
    std::size_t reports = cloud.count("/api/player/channel-test") + cloud.count("/api/player/monitor");
    // Has to stop the test on a mismatch, because the next check reads the first request of the
    // route.
    ASSERT_EQ(reports, c.route ? 1u : 0u);
    if (c.route) EXPECT_EQ(cloud.requests(c.route)[0].json(), c.report);
    EXPECT_EQ(acks(), (std::vector<Json>{Json::array({c.command["id"]})}));
  }
  // The host gets the arguments as read: limits applied.
  host->clear();
  // Monitoring is still allowed from the last case in the table; without that the monitor start
  // would not reach the host and the lookups below would have no call to read.
  batch({cmd("h", "channel_test", test_args), cmd("i", "monitor_start", monitor_args)});
  // 900 is cut to 600 and, in the next line, 9 frames to 5. The dot was not sent and comes out as
  // true.
  EXPECT_EQ(host->calls("start_channel_test")[0]["args"]["max_s"], 600);
  EXPECT_EQ(host->calls("start_monitor")[0]["args"]["fps"], 5);
  EXPECT_EQ(host->calls("start_monitor")[0]["args"]["dot"], true);
}

// Builds the health report twice from the same runtime, with and without a print station, and
// compares what the parts and the host contributed. A third call shows when there is no report at
// all.
TEST_F(OwnCommands, SnapshotOfTheRuntime) {
  rt->link_state = "running";
  rt->print_station = true;
  rt->booted_at = wall_start;
  // The clock moves 65500 milliseconds past booted_at, and the report below gives 65 seconds: the
  // half second is cut off, not rounded up.
  time->advance(65'500);
  record_command_result(rt->command_results, "x1", "screenshot", true, "Sent.", 5);
  // The report is optional and is taken here without a check, which relies on the link state set
  // above not being "bad_link".
  Json r = *health_report(*rt);
  // The stage id is taken from the stage inside the manifest that the playback part says is
  // playing.
  EXPECT_EQ(r["stage_id"], "st-1");
  EXPECT_EQ(r["playing"]["manifest_version"], "m7");
  EXPECT_EQ(r["device_id"], "dev-1");
  EXPECT_EQ(r["uptime_s"], 65);
  EXPECT_EQ(r["cameras"], (Json{"Cam A", "Cam B"}));
  EXPECT_EQ(r["cache"]["assets"], 3);
  EXPECT_EQ(r["cache"]["free_bytes"], nullptr);
  EXPECT_EQ(r["printers"], (Json{{"queue", 0}}));
  EXPECT_EQ(r["sensing"], (Json{{"key", "in-1"}}));
  EXPECT_EQ(r["camera"]["state"], "on");
  EXPECT_EQ(r["camera"]["remote"]["sensor_id"], "cam-9");
  EXPECT_EQ(r["camera"]["remote"]["transport"], "lan");
  EXPECT_EQ(r["actions"][0]["message"], "Sent.");
  EXPECT_EQ(r["render"]["fallback"], false);
  EXPECT_FALSE(r.contains("settings"));  // the host gives no settings handle
  // The host is asked about the booth, as the list below shows, but its answer does not become a
  // field of this name at the top of the report.
  EXPECT_FALSE(r.contains("booth_ok"));
  // The host is asked in its order, the printer scan only while a station runs.
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"render_caps", "server_environment", "settings", "health", "firmware",
                                             "printer_scan", "bluetooth", "cast_media", "booth_ok"}));
  // The print part was asked once, and by then the scan result was in the sources.
  EXPECT_EQ(log->with("print.status"), std::vector<std::string>{"print.status scanned"});
  // With no station running the host is not asked for a scan, so the print part adds nothing and
  // the whole printers entry is missing, not null.
  rt->print_station = false;
  rt->stock_fallback = true;
  host->clear();
  r = *health_report(*rt);
  EXPECT_EQ(r["render"]["fallback"], true);
  EXPECT_FALSE(r.contains("printers"));
  EXPECT_EQ(host->calls("printer_scan").size(), 0u);
  // A bad link gives no snapshot.
  rt->link_state = "bad_link";
  EXPECT_FALSE(health_report(*rt));
}

// A batch the fake service puts into a heartbeat answer, read as the runtime
// reads it and handed to the dispatcher's batch entry: the reload reloads the
// renderer and the screenshot's picture is uploaded.
TEST_F(OwnCommands, HeartbeatBatchReloadsAndUploads) {
  HeartbeatCommands script(cloud);
  // The last element has the number 5 as its id and would otherwise be a second reload. The
  // identify stands behind the first reload to show where the batch stops.
  script.queue({cmd("s1", "screenshot", {{"url", "/api/player/capture?kind=screen"}}), cmd("r1", "reload"),
                cmd("i1", "identify"), Json{{"id", 5}, {"kind", "reload"}}});
  // The host answers the screenshot with a picture to upload; the text in it is the message
  // expected in the event at the end.
  host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"image/jpeg", "JPEGBYTES", "Screenshot sent."}};
  auto answer = rt->api.post("/api/player/heartbeat", Json{{"device_id", "dev-1"}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(script.delivered(), 1u);
  // An answer without commands gives null here, so read_commands has to cope with null as well as
  // with a list.
  auto commands = api::read_commands(answer->value("commands", Json(nullptr)));
  ASSERT_EQ(commands.size(), 3u);  // the element with a number for its id is dropped
  batch(std::move(commands));
  auto reloads = host->calls("reload_renderer");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["reason"], "command");
  // The upload goes to the address the command named, with the device id and the command id added
  // as parameters, so the service can match the picture to its command.
  auto uploads = cloud.requests("/api/player/capture");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "JPEGBYTES");
  EXPECT_EQ(uploads[0].param("device_id"), "dev-1");
  EXPECT_EQ(uploads[0].param("command_id"), "s1");
  EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");
  // The batch ended at the reload: the identify is new next time.
  EXPECT_EQ(acks(), (std::vector<Json>{Json{"s1", "r1"}}));
  EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"s1", "r1"}));
  // The dispatcher's result comes out of the receiving end of the channel whose sender the runtime
  // was given. try_take does not wait, so the event has to be there already.
  auto e = channel.second.try_take();
  ASSERT_TRUE(e);
  // get_if gives null when the event is of another kind, which the next line turns into a failed
  // test.
  auto* done = std::get_if<DeviceCommandDone>(&*e);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message, "Screenshot sent.");
  EXPECT_TRUE(done->ok);
}

// Checks which arguments make a channel test readable and how its time limit is settled.
TEST(CommandArgs, ChannelTestTable) {
  const Json good = {{"test_id", "abcd"}, {"transport", "dash"}, {"source_url", "u"}, {"room", "r"},
                     {"media_url", "m"}, {"token", "t"}};
  // Changes one field of a good command. Null is the sign to remove the key, so with("room",
  // nullptr) stands for a command without a room, not one whose room is null.
  auto with = [&](const char* key, Json v) {
    Json a = good;
    if (v.is_null())
      a.erase(key);
    else
      a[key] = std::move(v);
    return Json{{"args", a}};
  };
  struct Case {
    const char* name;
    Json command;
    std::optional<std::uint64_t> max_s;  // none: unreadable
  };
  // Ids of 4 to 64 bytes pass: "abcd" and 64 letters are read, 3 and 65 are not. A time limit that
  // is zero, negative, fractional or a text becomes the default of 120 without refusing the
  // command, while 601 is cut to 600 and 1 is kept. The non-ASCII literal is split in two because
  // the letters c and d after it would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"minimal", Json{{"args", good}}, 120},
      {"id of 3 bytes", with("test_id", "abc"), std::nullopt},
      {"id of 64 bytes", with("test_id", std::string(64, 'a')), 120},
      {"id of 65 bytes", with("test_id", std::string(65, 'a')), std::nullopt},
      {"id with a full stop", with("test_id", "ab.cd"), std::nullopt},
      {"id with a space", with("test_id", "ab cd"), std::nullopt},
      {"id with a non-ASCII letter", with("test_id", "ab\xc3\xa9" "cd"), std::nullopt},
      {"transport in upper case", with("transport", "HLS"), std::nullopt},
      {"transport unknown", with("transport", "udp"), std::nullopt},
      {"multicast", with("transport", "multicast"), 120},
      {"no room", with("room", nullptr), std::nullopt},
      {"no token", with("token", nullptr), std::nullopt},
      {"empty media_url", with("media_url", ""), std::nullopt},
      {"max_s 0", with("max_s", 0), 120},
      {"max_s -5", with("max_s", -5), 120},
      {"max_s 30.5", with("max_s", 30.5), 120},
      {"max_s as a text", with("max_s", "60"), 120},
      {"max_s 601", with("max_s", 601), 600},
      {"max_s 1", with("max_s", 1), 1},
      {"args not an object", Json{{"args", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = channel_test::ChannelTestArgs::from_command(c.command);
    // Stops at a mismatch, so that the next line can read both values whenever one of them is
    // there.
    ASSERT_EQ(got.has_value(), c.max_s.has_value()) << c.name;
    if (got) EXPECT_EQ(got->max_s, *c.max_s) << c.name;
  }
  auto got = channel_test::ChannelTestArgs::from_command(with("channel_name", "News"));
  EXPECT_EQ(got->channel_name, "News");
  EXPECT_EQ(got->channel_id, "");
  // Reading the id for a stop is looser than reading a start: the single letter "x" is returned
  // although a start would refuse it. An id that is not a text gives none.
  EXPECT_EQ(channel_test::test_id_of(Json{{"args", {{"test_id", "x"}}}}), "x");
  EXPECT_EQ(channel_test::test_id_of(Json{{"args", {{"test_id", 4}}}}), std::nullopt);
}

TEST(CommandArgs, MonitorTable) {
  const Json good = {{"monitor_id", "mon-1"}, {"room", "r"}, {"media_url", "m"}, {"token", "t"}};
  // Unlike the helper in the channel test table, this one has no way to remove a key; a null would
  // be stored as the value.
  auto with = [&](const char* key, Json v) {
    Json a = good;
    a[key] = std::move(v);
    return Json{{"args", a}};
  };
  struct Case {
    const char* name;
    Json command;
    std::uint32_t fps;
    std::uint64_t max_s;
    bool full_motion;
    bool dot;
  };
  // Frames are kept within 2 to 5, with 3 as the default: 1 is raised to 2 and 9 is cut to 5. The
  // time limit treats low values differently, as 0 gives the default of 300 and not a minimum,
  // while 901 is cut to 900. In the full motion case the dot is merely not mentioned, so it stays
  // on; it takes a real false to switch it off.
  const std::vector<Case> cases = {
      {"defaults", Json{{"args", good}}, 3, 300, false, true},
      {"fps 1", with("fps", 1), 2, 300, false, true},
      {"fps 9", with("fps", 9), 5, 300, false, true},
      {"fps 2.5", with("fps", 2.5), 3, 300, false, true},
      {"max_s 0", with("max_s", 0), 3, 300, false, true},
      {"max_s 901", with("max_s", 901), 3, 900, false, true},
      {"full motion, no dot", with("full_motion", true), 3, 300, true, true},
      {"dot not a boolean", with("dot", "no"), 3, 300, false, true},
      {"dot false", with("dot", false), 3, 300, false, false},
  };
  for (const auto& c : cases) {
    auto got = monitor::MonitorArgs::from_command(c.command);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->fps, c.fps) << c.name;
    EXPECT_EQ(got->max_s, c.max_s) << c.name;
    EXPECT_EQ(got->full_motion, c.full_motion) << c.name;
    EXPECT_EQ(got->dot, c.dot) << c.name;
  }
  // Here the arguments are refused as a whole: an id of two characters or an empty token leaves
  // nothing to start.
  EXPECT_FALSE(monitor::MonitorArgs::from_command(with("monitor_id", "m1")));
  EXPECT_FALSE(monitor::MonitorArgs::from_command(with("token", "")));
  EXPECT_EQ(monitor::monitor_id_of(Json{{"args", {{"monitor_id", "m"}}}}), "m");
  // A command with no args at all gives no id and does not fail, which is what a bare monitor_stop
  // relies on.
  EXPECT_EQ(monitor::monitor_id_of(Json{{"kind", "monitor_stop"}}), std::nullopt);
}

}  // namespace
}  // namespace bx_player::runtime
