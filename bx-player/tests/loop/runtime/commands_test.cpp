// The dispatcher of the service's commands and the device command runner,
// against the fake cloud service over real HTTP and a recording host.
#include <gtest/gtest.h>

#include "bx_player/service/command_kinds.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/service/device_commands.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/write_behind.hpp"
#include "support/fake_cloud.hpp"
#include "support/held_writer.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;
using testing::TestSpawner;

using bx_player::testing::wall_start;

using bx_player::testing::cmd;

// A fixture with a runtime that is built by hand and never booted, so no loop takes events off the
// channel: what the dispatcher and its tasks queue stays there until a test calls drain() or takes
// an event itself. The tests look at acks() and runs() straight after batch() without waiting, so
// they rely on the spawner having finished its tasks by then.
struct Dispatcher : ::testing::Test {
  FakeCloud cloud;
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::pair<EventSender, EventReceiver> channel = event_channel();
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>();
  // Has to stay the last member: make() reads the cloud, folder, clock, host, channel and
  // dispatcher above, and members are initialised in the order they are declared. It is also
  // destroyed first, while the parts it uses still exist.
  std::unique_ptr<Runtime> rt = make();

  // Builds a runtime around the fixture's current host and dispatcher, with null parts for the
  // rest. A test that replaces the host must do so before it calls this, because the runtime is
  // given the host here. The device id has a space in it, which has to come back intact from the
  // query string of an upload.
  std::unique_ptr<Runtime> make() {
    RuntimeConfig c;
    c.device_id = "dev 1";
    c.data_dir = dir.path();
    RuntimeParts parts;
    parts.commands = dispatcher;
    bx_player::testing::fill_null_parts(parts);
    RuntimeServices s{time, [] { return 0.5; }, std::make_shared<TestSpawner>(), parts};
    auto http = api::http_client("t");
    api::ApiClient client(http, cloud.base_url(), "dev 1", "bxd.k1.secret", std::nullopt);
    auto r = std::make_unique<Runtime>(c, host, std::move(s), channel.first, http, client);
    r->store = store::KvStore::open_kv(dir.path());
    return r;
  }
  // Calls the dispatcher on the test's own thread, past the event channel. Commands sent to a
  // booted runtime come as LocalCommand events instead.
  void batch(std::vector<Json> commands) { dispatcher->handle_batch(*rt, std::move(commands)); }
  // Hands every queued event to the runtime.
  void drain() {
    while (auto e = channel.second.try_take()) rt->handle_event(std::move(*e));
  }
  // One entry for each request, holding that request's whole id list: {["a","b"]} is one
  // acknowledgement of two commands, {["a"],["b"]} would be two requests.
  std::vector<Json> acks() {
    std::vector<Json> out;
    for (const auto& r : cloud.requests("/api/player/commands/ack")) out.push_back(Json::parse(r.body)["ids"]);
    return out;
  }
  // The kinds the host was asked to carry out as device commands, in order. Kinds such as
  // identify, resync and reload are handled elsewhere and do not show up here.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& c : host->calls("run_remote_command")) out.push_back(c["kind"].get<std::string>());
    return out;
  }
};

// All three ids are taken and go out in a single acknowledgement, whatever their kind, but
// screenshot is the one device command among them and so the one run of the host.
TEST_F(Dispatcher, BatchRecordedInOrderAndAcknowledgedOnce) {
  batch({cmd("a", "identify"), cmd("b", "resync"), cmd("c", "screenshot")});
  EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(acks(), (std::vector<Json>{Json{"a", "b", "c"}}));
  EXPECT_EQ(Json::parse(cloud.requests("/api/player/commands/ack")[0].body)["device_id"], "dev 1");
  EXPECT_EQ(runs(), (std::vector<std::string>{"screenshot"}));
  // The store holds the list as one JSON text, oldest id first, which is the form a later runtime
  // has to be able to read.
  EXPECT_EQ(*rt->store->kv_get("bx.player.commands.done"), R"(["a","b","c"])");
}

// A repeated id is acknowledged again but not run again. The counts go from one run and two
// acknowledgements here to one run and three acknowledgements after the restart.
TEST_F(Dispatcher, DuplicateRunsOnceAlsoAcrossARestart) {
  batch({cmd("a", "screenshot")});
  batch({cmd("a", "screenshot")});
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(acks(), (std::vector<Json>{Json{"a"}, Json{"a"}}));
  // A new runtime reads the done list back from the store at boot.
  rt->commands_done.clear();
  auto spawner = std::make_shared<TestSpawner>();
  // Boots on the fixture's folder and service with the same host, so the runs of both runtimes add
  // up in one list and a second run of "a" would show.
  EventSender tx = Runtime::boot(
      [&] {
        RuntimeConfig c;
        c.device_id = "dev 1";
        c.data_dir = dir.path();
        c.server_url = cloud.base_url();
        c.player_key = "bxd.k1.secret";
        return c;
      }(),
      host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts({})});
  tx.send(LocalCommand{cmd("a", "screenshot")});
  tx.send(Stop{});
  // The booted runtime works apart from the test, so the counts are read once its loop has ended.
  // Stop was sent after the command and is therefore taken after it.
  spawner->join();
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(acks().size(), 3u);
}

TEST_F(Dispatcher, ThroughTheRunningRuntime) {
  host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"image/jpeg", "JPEGBYTES", "Screenshot sent."}};
  auto spawner = std::make_shared<TestSpawner>();
  RuntimeConfig c;
  c.device_id = "dev-9";
  c.data_dir = dir.path();
  c.server_url = cloud.base_url();
  c.player_key = "bxd.k1.secret";
  EventSender tx = Runtime::boot(c, host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts({})});
  tx.send(LocalCommand{cmd("s1", "screenshot", {{"url", "/api/player/capture?kind=screen"}})});
  // Sent without an id, as a command from the device itself may be. The runtime gives it a local
  // one, which is enough to carry it out.
  tx.send(LocalCommand{Json{{"kind", "reload"}}});
  tx.send(Stop{});
  spawner->join();
  auto reloads = host->calls("reload_renderer");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["reason"], "command");
  auto uploads = cloud.requests("/api/player/capture");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "JPEGBYTES");
  EXPECT_EQ(uploads[0].param("device_id"), "dev-9");
  EXPECT_EQ(uploads[0].param("command_id"), "s1");
  EXPECT_EQ(acks(), (std::vector<Json>{Json{"s1"}}));  // the reload's local id is not sent
}

// Sends local:0 to local:50, one batch each. The 51st id pushes out the oldest, so the list runs
// from local:1 to local:50, in memory and in the store alike.
TEST_F(Dispatcher, KeepsTheFiftyNewest) {
  for (int i = 0; i < 51; ++i) batch({cmd("local:" + std::to_string(i), "nothing")});
  ASSERT_EQ(rt->commands_done.size(), 50u);
  EXPECT_EQ(rt->commands_done.front(), "local:1");
  Json stored = Json::parse(*rt->store->kv_get("bx.player.commands.done"));
  EXPECT_EQ(stored.size(), 50u);
  EXPECT_EQ(stored.back(), "local:50");
  EXPECT_TRUE(acks().empty());  // local ids are never sent
  // A kind the dispatcher does not know is offered to the host. Dropping an old id from the list
  // does not affect this: each of the 51 was new when it came.
  EXPECT_EQ(host->calls("offer_command").size(), 51u);
}

// A held kind shares the acknowledgement of its batch and runs once that has gone through. After
// the queued events are handled both ids are still recorded, unlike after a failed
// acknowledgement.
TEST_F(Dispatcher, HeldKindsRunAfterTheAcknowledgement) {
  batch({cmd("a", "reboot"), cmd("b", "identify")});
  EXPECT_EQ(acks(), (std::vector<Json>{Json{"a", "b"}}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"reboot"}));
  drain();
  EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Dispatcher, FailedAcknowledgementLeavesHeldKindsRunnableOnResend) {
  // The scripted error serves one request; the acknowledgement of the resent batch below gets the
  // normal answer.
  cloud.script("POST", "/api/player/commands/ack", Reply::error(500, "boom"));
  batch({cmd("a", "reboot"), cmd("b", "identify")});
  EXPECT_TRUE(runs().empty());
  // The outcome of the failed request is handled before the done list is read. It takes out "a",
  // whose reboot was held back, and leaves "b", which was already carried out.
  drain();
  EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"b"}));
  // The stored list must lose the id as well: a restart reads it back, and a reboot still listed
  // there would count as done without ever having run.
  EXPECT_EQ(*rt->store->kv_get("bx.player.commands.done"), R"(["b"])");
  batch({cmd("a", "reboot"), cmd("b", "identify")});
  // On the resend "a" is new again and runs, while "b" is a duplicate that is merely acknowledged,
  // so both ids are in the last acknowledgement.
  EXPECT_EQ(runs(), (std::vector<std::string>{"reboot"}));
  EXPECT_EQ(acks().back(), (Json{"a", "b"}));
}

// These kinds end their batch: the commands before them and the kind itself are taken, and
// whatever follows is left for the service to send again. With a, m, b, c in the batch, a, m and b
// are recorded and acknowledged and c is not.
TEST_F(Dispatcher, BatchEndingKinds) {
  struct Case {
    const char* kind;
    const char* host_op;
  };
  for (const Case& c : {Case{"reload", "reload_renderer"}, Case{"update_bundle", "update_bundle"}}) {
    SCOPED_TRACE(c.kind);
    // Both rows use the same ids on the same runtime. Without the cleared done list the second
    // row's commands would count as duplicates and not run, and without the cleared logs the first
    // row's calls would be counted again.
    cloud.clear_log();
    host->clear();
    rt->commands_done.clear();
    batch({cmd("a", "screenshot"), cmd("m", "move", {{"key", "k"}, {"stage_id", "s"}}), cmd("b", c.kind),
           cmd("c", "identify")});
    EXPECT_EQ(acks(), (std::vector<Json>{Json{"a", "m", "b"}}));
    ASSERT_EQ(host->calls(c.host_op).size(), 1u);
    if (std::string(c.kind) == "reload") EXPECT_EQ(host->calls("reload_renderer")[0]["reason"], "command");
    // The move taken before the end is acknowledged and run; c is new next time.
    EXPECT_EQ(runs(), (std::vector<std::string>{"screenshot", "move"}));
    EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"a", "m", "b"}));
    batch({cmd("c", "identify")});
    EXPECT_EQ(acks().back(), Json{"c"});
  }
}

// The record of the commands taken is written behind the loop: a batch is
// carried out and acknowledged only once it is on the disk (each run and the
// acknowledgement find it there), and the batches after it wait their turn.
// A record whose write fails, or that a held disk keeps past the bound, lets
// the batch go on all the same, said once.
TEST_F(Dispatcher, ABatchIsCarriedOutOnlyOnceItsRecordIsOnTheDisk) {
  // Whether "kv.json" on the disk records the id as taken.
  static const auto recorded = [](const std::filesystem::path& kv, const std::string& id) {
    // Reads the file itself and not the store, because a store that writes behind can already
    // answer with a value that has not reached the disk. The ids are a JSON text inside the JSON
    // file, hence the second parse. A missing or unreadable file counts as not recorded.
    auto file = store::read_json_file(kv);
    if (!file || !file->is_object() || !(*file)["bx.player.commands.done"].is_string()) return false;
    const Json ids = Json::parse((*file)["bx.player.commands.done"].get<std::string>());
    return std::find(ids.begin(), ids.end(), Json(id)) != ids.end();
  };
  // Notes, at each device command it runs, whether the record on the disk holds its id.
  struct DiskHost : RecordingHost {
    std::filesystem::path kv;
    std::vector<bool> on_disk;
    // The lookup happens before the call is recorded, so it shows the disk as it was when the
    // command began. The lambda it uses is static because a member function of a local struct
    // cannot use the automatic variables of the function around it.
    CommandOutcome run_remote_command(const std::string& kind, const Json& command) override {
      on_disk.push_back(recorded(kv, command["id"].get<std::string>()));
      return RecordingHost::run_remote_command(kind, command);
    }
  };
  enum class Disk { held_then_written, failing, held_past_the_bound };
  struct Case {
    const char* what;
    Disk disk;
  };
  for (const Case& c : {Case{"held, then written", Disk::held_then_written}, Case{"failing", Disk::failing},
                        Case{"held past the bound", Disk::held_past_the_bound}}) {
    SCOPED_TRACE(c.what);
    // Each row has a folder of its own, so no record of an earlier row can make an id look
    // written.
    const std::filesystem::path folder = dir / c.what;
    std::filesystem::create_directories(folder);
    auto disk_host = std::make_shared<DiskHost>();
    disk_host->kv = folder / "kv.json";
    // Set before make(), which passes it to the runtime; runs() reads the same pointer.
    host = disk_host;
    rt = make();
    cloud.clear_log();
    auto acked_on_disk = std::make_shared<std::vector<bool>>();
    // Checks the disk at the moment the acknowledgement arrives. The route stays registered on the
    // cloud after this pass of the loop, so it keeps its own copy of the path and a share in the
    // vector instead of references to locals.
    cloud.route("POST", "/api/player/commands/ack", [kv = disk_host->kv, acked_on_disk](const testing::Recorded&) {
      acked_on_disk->push_back(recorded(kv, "a") && recorded(kv, "b") && recorded(kv, "c"));
      return Reply::json(Json::object());
    });
    // A writer of the row's own, which it can hold and flush without touching the process's shared
    // one. The runtime and its store both point to it, so they are detached at the end of the row,
    // before it goes.
    store::WriteBehind writer;
    rt->writer = &writer;
    rt->store = store::KvStore::open_kv(folder);
    rt->store->write_behind(&writer);
    // Declared after the writer, so that it is destroyed first and still has a writer to let go
    // of.
    std::optional<bx_player::testing::HeldWriter> hold;
    // A non-empty folder named kv.json stands where the file has to go, so the write fails. It is
    // made after the store has been opened.
    if (c.disk == Disk::failing)
      std::filesystem::create_directories(folder / "kv.json" / "in-the-way");
    else
      hold.emplace(writer, folder);
    log::RecordGuard log;
    auto not_on_disk = [&] {
      std::size_t n = 0;
      for (const auto& r : log.recorder().records())
        if (r.message.starts_with("command: the record of the commands taken is not on the disk")) ++n;
      return n;
    };

    batch({cmd("a", "screenshot"), cmd("b", "reboot"), cmd("c", "identify")});
    batch({cmd("local:r", "reload")});  // waits its turn behind the first
    // Taking and carrying out are separate steps: all four ids are in the list at once, including
    // that of the batch still waiting, so a resend in the meantime would be seen as a duplicate.
    EXPECT_EQ(rt->commands_done, (std::vector<std::string>{"a", "b", "c", "local:r"}));
    drain();
    // The failing row is left out because nothing holds its write: it may have failed already and
    // let the batch go.
    if (c.disk != Disk::failing) {
      // Just short of the bound: nothing is carried out, nothing acknowledged.
      time->advance(record_wait_ms - 1);
      time->run_due();
      drain();
      EXPECT_TRUE(runs().empty());
      EXPECT_TRUE(acks().empty());
      EXPECT_TRUE(host->calls("reload_renderer").empty());
      EXPECT_FALSE(log.recorder().contains("command screenshot"));
    }
    // Brings each row to the point where the batch may go on: the record is written, its write has
    // failed, or the wait for it has run out.
    switch (c.disk) {
      case Disk::held_then_written:
        hold->release();
        ASSERT_TRUE(writer.flush());
        break;
      case Disk::failing:
        // True although the write failed: flush tells that the writer has nothing left to do, not
        // that the data reached the disk.
        ASSERT_TRUE(writer.flush());
        break;
      case Disk::held_past_the_bound:
        // The missing millisecond: record_wait_ms - 1 before and 1 now reach the bound exactly.
        time->advance(1);
        time->run_due();
        break;
    }
    // One drain carries out both batches, the reload after the first batch, whose turn it had to
    // wait for.
    drain();
    EXPECT_EQ(runs(), (std::vector<std::string>{"screenshot", "reboot"}));
    EXPECT_EQ(acks(), (std::vector<Json>{Json{"a", "b", "c"}}));
    EXPECT_EQ(host->calls("reload_renderer").size(), 1u);
    const bool written = c.disk == Disk::held_then_written;
    // One entry for the screenshot and one for the reboot. Both are true in the row whose record
    // was written and false in the other two, where the batch went on without it.
    EXPECT_EQ(disk_host->on_disk, (std::vector<bool>{written, written}));
    EXPECT_EQ(*acked_on_disk, (std::vector<bool>{written}));
    // One warning at most, though two batches were waiting for the disk.
    EXPECT_EQ(not_on_disk(), written ? 0u : 1u);
    if (c.disk == Disk::failing)
      EXPECT_TRUE(log.recorder().contains(log::Level::warn, "(its write failed)"));
    if (c.disk == Disk::held_past_the_bound) {
      EXPECT_TRUE(log.recorder().contains(log::Level::warn, "(its write did not end within 10 s)"));
      // The writer's late word carries out nothing again.
      hold->release();
      // Lets the late write end first, so that whatever it reports is in the channel when drain()
      // runs. The two runs, the one acknowledgement and the one warning must not grow.
      ASSERT_TRUE(writer.flush());
      drain();
      EXPECT_EQ(runs().size(), 2u);
      EXPECT_EQ(acks().size(), 1u);
      EXPECT_EQ(not_on_disk(), 1u);
    }
    // The runtime belongs to the fixture and outlives this row's writer, so neither it nor its
    // store may keep the pointer.
    rt->store->write_behind(nullptr);
    rt->writer = nullptr;
  }
}

// Each row runs one screenshot and follows its outcome to the sentence and the ok flag of the
// DeviceCommandDone event. An empty outcome means the host did not run the command: the offer's
// answer then decides between "Done." and "This player cannot do that."
TEST_F(Dispatcher, ResultsWithTheirSentences) {
  struct Case {
    const char* name;
    CommandOutcome outcome;
    bool offer_taken;
    Json args;
    std::function<void(FakeCloud&)> script;
    std::string text;
    bool ok;
    std::size_t uploads;
  };
  // The blanks around the address must be trimmed before it is used; its own parameter k has to
  // survive next to the ones that are added.
  const Json url = {{"url", "  /api/player/capture?k=1  "}};
  const std::vector<Case> cases = {
      {"reply", {CommandOutcome::Reply{"Rebooting.", false}}, false, Json::object(), nullptr, "Rebooting.", false, 0},
      {"unsupported", {}, false, Json::object(), nullptr, "This player cannot do that.", false, 0},
      {"unsupported, offer taken", {}, true, Json::object(), nullptr, "Done.", true, 0},
      {"upload without address", {CommandOutcome::Upload{"image/png", "PNG", "Sent."}}, false, Json::object(),
       nullptr, "The command had no upload address.", false, 0},
      {"upload", {CommandOutcome::Upload{"image/png", "PNG", "Sent."}}, false, url, nullptr, "Sent.", true, 1},
      {"upload answered 204", {CommandOutcome::Upload{"image/png", "PNG", "Sent."}}, false, url,
       [](FakeCloud& f) { f.script("POST", "/api/player/capture", Reply::text(204, "")); }, "Sent.", true, 1},
      {"upload answered 413", {CommandOutcome::Upload{"image/png", "PNG", "Sent."}}, false, url,
       [](FakeCloud& f) { f.script("POST", "/api/player/capture", Reply::error(413, "too_large", "Too large.")); },
       "The upload failed: Too large.", false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_log();
    host->answers.outcome = c.outcome;
    host->answers.offer_taken = c.offer_taken;
    if (c.script) c.script(cloud);
    // A new id for each row, c/0 to c/6, since a repeated one would be taken for a duplicate and
    // not run. The slash has to be encoded in the upload's query to come back whole.
    const std::string id = "c/" + std::to_string(n++);
    batch({cmd(id, "screenshot", c.args)});
    // Taken by hand so that the event itself can be checked; it is handed to the runtime further
    // down, which adds it to the recent actions.
    auto e = channel.second.try_take();
    ASSERT_TRUE(e);
    auto* done = std::get_if<DeviceCommandDone>(&*e);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->message, c.text);
    EXPECT_EQ(done->ok, c.ok);
    auto uploads = cloud.requests("/api/player/capture");
    // A refused upload still counts as one request: the 413 row expects exactly one, so it is not
    // tried again.
    ASSERT_EQ(uploads.size(), c.uploads);
    if (!uploads.empty()) {
      EXPECT_EQ(uploads[0].body, "PNG");
      EXPECT_EQ(uploads[0].param("device_id"), "dev 1");
      EXPECT_EQ(uploads[0].param("command_id"), id);
      EXPECT_EQ(uploads[0].param("k"), "1");
      EXPECT_EQ(uploads[0].header("cache-control"), "no-store");
      EXPECT_EQ(uploads[0].header("content-type"), "image/png");
    }
    rt->handle_event(std::move(*e));
    drain();
  }
  // Seven rows with seven ids stay below the ten entries that the recent actions keep, so none has
  // been dropped.
  ASSERT_EQ(rt->command_results.size(), cases.size());
  EXPECT_EQ(rt->command_results.back()["message"], "The upload failed: Too large.");
}

// The recent actions hold one entry per command id: a command that runs again
// under its id (resent after its acknowledgement failed, or once its id has
// left the done list) shows its latest result, in the place of its latest run.
TEST_F(Dispatcher, RecentActionsKeepTheLatestResultOfAnId) {
  struct Run {
    std::string id;
    std::string kind;
    std::string text;
    bool ok;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::string> want;  // "id kind text ok" of each entry, oldest first
  };
  // Runs c0 to c10 and then c1 again. Ten entries are kept, so c0 is gone after the eleventh; the
  // second c1 replaces the first and moves to the end, which leaves c2 to c10 and then c1 with its
  // new text.
  std::vector<Run> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"c" + std::to_string(i), "printer_scan", "Scan " + std::to_string(i), true});
  eleven.push_back({"c1", "printer_scan", "Scan again", false});
  std::vector<std::string> eleven_want;
  for (int i = 2; i < 11; ++i) eleven_want.push_back("c" + std::to_string(i) + " printer_scan Scan " + std::to_string(i) + " 1");
  eleven_want.push_back("c1 printer_scan Scan again 0");
  const std::vector<Case> cases = {
      {"the same id twice",
       {{"a", "reboot", "Rebooting.", false}, {"a", "reboot", "Rebooted.", true}},
       {"a reboot Rebooted. 1"}},
      {"another id in between",
       {{"a", "screenshot", "One.", true}, {"b", "screenshot", "Two.", true}, {"a", "screenshot", "Three.", false}},
       {"b screenshot Two. 1", "a screenshot Three. 0"}},
      {"another kind under the id", {{"a", "screenshot", "Sent.", true}, {"a", "reboot", "Rebooting.", true}},
       {"a reboot Rebooting. 1"}},
      {"ids that differ only in case", {{"a", "reboot", "x", true}, {"A", "reboot", "y", true}},
       {"a reboot x 1", "A reboot y 1"}},
      {"ten others and the eleventh again", eleven, eleven_want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt->command_results = Json::array();
    for (const auto& run : c.runs) {
      host->answers.outcome = CommandOutcome{CommandOutcome::Reply{run.text, run.ok}};
      // Starts the runner directly, past the dispatcher, whose done list would stop the second run
      // of an id.
      spawn_command_runner(*rt, cmd(run.id, run.kind));
      drain();
    }
    std::vector<std::string> got;
    for (const auto& r : rt->command_results)
      got.push_back(r["id"].get<std::string>() + " " + r["kind"].get<std::string>() + " " +
                    r["message"].get<std::string>() + " " + (r["ok"].get<bool>() ? "1" : "0"));
    EXPECT_EQ(got, c.want);
  }
}

// A screen paired through ".../venue/play/<key>" keeps "/venue" in its server
// base: the screenshot and the logs go under it, not to the bare origin.
TEST(DeviceCommands, UploadsGoUnderTheWholeServerBase) {
  FakeCloud venue(FakeCloud::Options{false, "127.0.0.1", "/venue"});
  auto host = std::make_shared<RecordingHost>();
  // No runtime here: the command runs on the test's thread and puts its result in this channel
  // before it returns, so it can be taken without waiting.
  auto [tx, rx] = event_channel();
  api::ApiClient client(api::http_client("t"), venue.base_url(), "dev 1", "bxd.k1.secret", std::nullopt);
  for (const char* kind : {"screenshot", "upload_logs"}) {
    SCOPED_TRACE(kind);
    venue.clear_log();
    host->answers.outcome = CommandOutcome{CommandOutcome::Upload{"text/plain", "BYTES", "Sent."}};
    // The address begins with a slash. Resolved as an ordinary URL reference it would replace the
    // base's path and lose "/venue", so it has to be appended to the base instead.
    run_device_command(client, host, tx, "dev 1", cmd("c-" + std::string(kind), kind, {{"url", "/api/player/capture?k=2"}}));
    auto e = rx.try_take();
    ASSERT_TRUE(e);
    auto* done = std::get_if<DeviceCommandDone>(&*e);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->message, "Sent.");
    EXPECT_TRUE(done->ok);
    auto uploads = venue.requests("/api/player/capture");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].param("k"), "2");
    EXPECT_EQ(uploads[0].param("command_id"), "c-" + std::string(kind));
    EXPECT_EQ(uploads[0].body, "BYTES");
    EXPECT_TRUE(uploads[0].header("authorization").value_or("").starts_with("Bearer "));
    for (const auto& r : venue.requests()) EXPECT_FALSE(r.outside_base) << r.target;
  }
}

// Kinds are compared as they stand, with no trimming and no folding of case, so a near miss is not
// a device command.
TEST(DeviceCommands, DeviceKindsAreExact) {
  EXPECT_TRUE(is_device_command("move"));
  EXPECT_FALSE(is_device_command("Move"));
  EXPECT_FALSE(is_device_command("move "));
  EXPECT_FALSE(is_device_command(""));
  EXPECT_TRUE(is_held_command("firmware_reset"));
  EXPECT_FALSE(is_held_command("screenshot"));
}

// The address is trimmed and must then begin with the capture path including its question mark;
// without that there are no arguments at all. The question mark matters to capture_upload_url,
// which adds its parameters with an ampersand.
TEST(DeviceCommands, CaptureArgsTable) {
  struct Case {
    Json args;
    std::optional<CaptureArgs> want;
  };
  const std::string prefix = "/api/player/capture?";
  // Whole numbers from zero up are clamped, max_px to 320..3840 and hours to 1..72, so 100 px
  // becomes 320 and 0 hours becomes 1. A negative number, a fraction type such as 800.0 or a text
  // is not clamped but replaced by the default, 1280 or 24: hours of -3 gives 24, not 1.
  const std::vector<Case> cases = {
      {{{"url", prefix}}, CaptureArgs{prefix, 1280, 24}},
      {{{"url", "  " + prefix + "k=1 "}}, CaptureArgs{prefix + "k=1", 1280, 24}},
      {{{"url", "/api/player/capture"}}, std::nullopt},
      {{{"url", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"url", prefix}, {"max_px", 100}, {"hours", 0}}, CaptureArgs{prefix, 320, 1}},
      {{{"url", prefix}, {"max_px", 5000}, {"hours", 100}}, CaptureArgs{prefix, 3840, 72}},
      {{{"url", prefix}, {"max_px", 800.0}, {"hours", -3}}, CaptureArgs{prefix, 1280, 24}},
      {{{"url", prefix}, {"max_px", -1}, {"hours", "5"}}, CaptureArgs{prefix, 1280, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = capture_args(Json{{"args", c.args}});
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->max_px, c.want->max_px);
    EXPECT_EQ(got->hours, c.want->hours);
  }
  // Arguments that are not an object are refused like a missing address, without an exception.
  EXPECT_FALSE(capture_args(Json{{"args", "x"}}));
}

// The ids are percent-encoded, so that a space, a slash or an ampersand in one cannot break the
// query or add a parameter to it; the address in front is left as it came.
TEST(DeviceCommands, CaptureUploadUrl) {
  EXPECT_EQ(capture_upload_url("/api/player/capture?k=1", "a b", "c/d"),
            "/api/player/capture?k=1&device_id=a%20b&command_id=c%2Fd");
}

// The key and the stage id are both required, and a blank stage id counts as missing. A missing or
// empty stage name becomes "another stage". The key is trimmed, but a cell is kept with its
// blanks, " c1 " included, unless it is nothing but blanks, when it is dropped.
TEST(DeviceCommands, MoveArgsTable) {
  struct Case {
    Json args;
    std::optional<MoveArgs> want;
  };
  const std::vector<Case> cases = {
      {{{"key", " k1 "}, {"stage_id", "s1"}}, MoveArgs{"k1", "s1", "another stage", std::nullopt}},
      {{{"key", "k"}, {"stage_id", "s"}, {"stage_name", ""}, {"cell", "  "}}, MoveArgs{"k", "s", "another stage", std::nullopt}},
      {{{"key", "k"}, {"stage_id", "s"}, {"stage_name", "Hall"}, {"cell", " c1 "}}, MoveArgs{"k", "s", "Hall", " c1 "}},
      {{{"key", "k"}, {"stage_id", "   "}}, std::nullopt},
      {{{"stage_id", "s"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = move_args(Json{{"args", c.args}});
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->key, c.want->key);
    EXPECT_EQ(got->stage_id, c.want->stage_id);
    EXPECT_EQ(got->stage_name, c.want->stage_name);
    EXPECT_EQ(got->cell, c.want->cell);
  }
}

}  // namespace
}  // namespace bx_player::runtime
