// The program's end and the restart's: what a command of the service asked
// for just before them is done or runs when it is sent again, the end keeps
// one deadline whatever the disk does, a save of the pairing record under way
// ends first, and a quit wins over a restart. Each body runs in a process of
// its own (the end marks the whole process and may end it), with the shell's
// state on a real folder, the player's runtime on the process's real pools
// and the fake service over HTTP, which this process makes once the child
// runs (a fork beside the service's threads would leave the child locks they
// held) and whose address it hands over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brastelline_desktop/app/lib.hpp"
#include "brastelline_desktop/host/host.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"
#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/process/supervisor.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/program_end.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/time_source.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/store/read_file.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"
#include "core_wasm/base/json.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/held_writer.hpp"
#include "support/null_parts.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

// A child that ends with exit() (the restart's end with 75) leaves its
// runtime's threads running, and the leak check would count what they hold
// at that moment. Such a child turns the check off.
namespace {
bool leak_check_off = false;
}  // namespace
extern "C" int __lsan_is_turned_off() { return leak_check_off ? 1 : 0; }

namespace {

namespace bd = brastelline_desktop;
namespace rt = bx_player::runtime;
namespace fs = std::filesystem;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;
using namespace std::chrono_literals;

constexpr const char* player_key = "bxd.dev-1.secret";

// A host that tells when each device command it carried out has returned.
struct WatchedHost : bd::DesktopHost {
  using DesktopHost::DesktopHost;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::function<void(const std::string&)> on_run;  // as a command begins
  rt::CommandOutcome run_remote_command(const std::string& kind, const Json& command) override {
    if (on_run) on_run(kind);
    auto outcome = DesktopHost::run_remote_command(kind, command);
    {
      std::lock_guard lock(mutex);
      ran.push_back(kind);
    }
    changed.notify_all();
    return outcome;
  }
  bool wait_ran(const std::string& kind) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return std::find(ran.begin(), ran.end(), kind) != ran.end(); });
  }
  std::size_t runs(const std::string& kind) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(ran.begin(), ran.end(), kind));
  }
};

// Tells when the runtime's stop has begun to carry out what it took.
struct WatchedDispatcher : rt::CommandDispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  void stop(rt::Runtime& r) override {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    CommandDispatcher::stop(r);
  }
  bool wait_stopping() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return stopping; });
  }
};

// The shell's state on `dir`, paired with `server`, on the headless platform,
// with the player window open (a screenshot captures it), the delays as the
// program has them, and the player's runtime booted with the desktop's host.
struct Shell {
  std::shared_ptr<bd::platform::HeadlessPlatform> platform = std::make_shared<bd::platform::HeadlessPlatform>();
  bd::App app = platform;
  std::shared_ptr<bd::Shared> shared = std::make_shared<bd::Shared>();
  std::shared_ptr<WatchedHost> host;
  std::shared_ptr<WatchedDispatcher> commands = std::make_shared<WatchedDispatcher>();
  rt::EventSender player;

  // `pair`: a screen paired with `server` (else as the folder holds it).
  Shell(const fs::path& dir, const std::string& server, bool pair = true) {
    shared->data_dir = dir;
    shared->bundle_dir = dir / "bundles";
    shared->store = bx_player::store::DeviceStore::load_or_create(dir);
    auto config = shared->store->config();
    if (pair) {
      config.server_url = server;
      config.player_key = player_key;
      shared->store = std::make_shared<bx_player::store::DeviceStore>(dir / "config.json", config);
      EXPECT_TRUE(shared->store->save_config());
    }
    shared->settings = bx_player::settings::PlayerSettings::load(dir, [] { return std::string("production"); });
    shared->tasks = std::make_shared<rt::TaskPool>(2);
    shared->long_tasks = std::make_shared<rt::TaskPool>(2);
    bd::open_player_window(*platform, *shared, "http://bx-asset.localhost/renderer/index.html?v=r1");
    platform->set_capture("player", bd::platform::Image{2, 2, std::string(16, '\x7f')});
    host = std::make_shared<WatchedHost>(app, shared);
    rt::RuntimeConfig record;
    record.device_id = "dev-1";
    record.server_url = server;
    record.player_key = player_key;
    record.data_dir = dir;
    rt::RuntimeParts parts;
    parts.link = std::make_shared<rt::PlayerLink>();
    parts.commands = commands;
    player = rt::Runtime::boot(record, host,
                               rt::RuntimeServices{std::make_shared<rt::ManualTime>(bx_player::testing::wall_start, 0),
                                                   [] { return 0.5; }, nullptr,
                                                   bx_player::testing::with_null_parts(parts)});
    std::lock_guard lock(shared->player_events_mutex);
    shared->player_events = player;
  }
};

// The ids the service was sent acknowledgements of, in order.
std::vector<std::string> acked(const FakeCloud& cloud) {
  std::vector<std::string> ids;
  for (const auto& r : cloud.requests("/api/player/commands/ack"))
    for (const auto& id : r.json().value("ids", Json::array())) ids.push_back(id.get<std::string>());
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Starts `body` in a child, given the address of `cloud`, which this process
// makes (and `route` prepares) once the child runs.
std::optional<bd_test::Child> with_service(std::optional<FakeCloud>& cloud,
                                           const std::function<void(FakeCloud&)>& route,
                                           const std::function<void(const std::string&)>& body) {
  bd_test::Handover address;
  auto child = bd_test::Child::start([&] {
    const auto url = address.take();
    ASSERT_TRUE(url) << "no service was handed over";
    body(*url);
  });
  if (!child) return child;
  cloud.emplace();
  if (route) route(*cloud);
  address.give(cloud->base_url());
  return child;
}

// The screenshot's upload: the service takes it and never ends its answer.
void upload_never_ends(FakeCloud& cloud) {
  cloud.route("POST", "/api/player/capture", [](const Recorded&) {
    Reply reply = Reply::json(Json::object());
    reply.claimed_length = 1 << 20;
    return reply;
  });
}

// The pairing record on the disk.
Json config_on_disk(const fs::path& dir) {
  auto text = bx_player::store::read_file(dir / "config.json");
  if (!text) return nullptr;
  auto parsed = core_wasm::parse_json(*text);
  if (!parsed) return nullptr;
  return *parsed;
}

const Json screenshot{{"id", "s1"}, {"kind", "screenshot"}, {"args", {{"url", "/api/player/capture?kind=screen"}}}};
const Json unpair{{"id", "u1"}, {"kind", "unpair"}};
const Json move{{"id", "m1"},
                {"kind", "move"},
                {"args", {{"key", "bxd.k-2.secret"}, {"stage_id", "st-2"}, {"stage_name", "Hall"}}}};

// A held command of the service taken just before the program's end (a
// quit) either has its lasting effect before the process ends, or is neither
// acknowledged nor left counted as taken: after the end and a new start that
// is sent the command again, its effect is there once, and the service holds
// no acknowledgement of a command whose effect is not.
TEST(ProgramEnd, AHeldCommandTakenBeforeTheEndHasItsEffectOrRunsWhenSentAgain) {
  enum class Kind { unpair, move };
  struct Case {
    const char* name;
    Kind kind;
    bool behind_a_long_command;  // in a batch the stop carries out, behind a screenshot that outlasts its bound
  };
  const Case cases[] = {
      {"an unpair, the end coming at its acknowledgement", Kind::unpair, false},
      {"an unpair the stop carries out behind a device command that outlasts the stop's bound", Kind::unpair, true},
      {"a move, the end coming at its acknowledgement", Kind::move, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bx_test::TempDir dir;
    const Json& held = c.kind == Kind::unpair ? unpair : move;
    const std::string id = held["id"];
    bx_test::write_file(dir / "sensor_keys.json", R"({"keys": []})");

    // The first run: the command, then the program's end.
    std::optional<FakeCloud> cloud;
    auto first = with_service(cloud, upload_never_ends, [&](const std::string& url) {
      bx_player::log::RecordGuard log;
      Shell shell(dir.path(), url);
      std::optional<bx_player::testing::HeldWriter> hold;
      if (c.behind_a_long_command) {
        // Taken, their records waiting for the disk: the stop carries them out.
        hold.emplace(bx_player::store::WriteBehind::shared(), dir.path());
        shell.player.send(rt::LocalCommand{screenshot});
      }
      shell.player.send(rt::LocalCommand{held});
      if (!c.behind_a_long_command) {
        // Acknowledged and carried out: the shell's delayed step waits.
        ASSERT_TRUE(shell.host->wait_ran(held["kind"]));
      }
      std::thread let_go;
      if (hold)
        let_go = std::thread([&] {
          EXPECT_TRUE(shell.commands->wait_stopping());
          hold->release();
        });
      // The quit: the end's mark, then the program's end.
      shell.shared->quit_asked = true;
      bx_player::runtime::begin_program_end();
      shell.shared->quitting.set();
      const int code = bd::end_program(shell.shared, 0);
      if (let_go.joinable()) let_go.join();
      EXPECT_EQ(code, 0);
      EXPECT_EQ(shell.host->runs(held["kind"]), 1u);
      if (c.behind_a_long_command)
        EXPECT_TRUE(log.recorder().contains(bx_player::log::Level::warn,
                                            "command: what the stop carried out did not end within 10 s"));
    });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->code(), 0) << "the first run's checks failed (printed above)";
    const Json saved = config_on_disk(dir.path());
    const auto acks = acked(*cloud);
    // The service's threads end before the next child starts.
    cloud.reset();
    if (c.kind == Kind::unpair) {
      EXPECT_TRUE(saved.value("player_key", Json(nullptr)).is_null()) << saved.dump();
      EXPECT_FALSE(fs::exists(dir / "sensor_keys.json")) << "the sensor keys stay with an unpaired screen";
    } else {
      EXPECT_EQ(saved.value("player_key", Json(nullptr)), "bxd.k-2.secret") << saved.dump();
    }
    EXPECT_TRUE(contains(acks, id)) << "its effect is there, but the service was not told";
    if (c.behind_a_long_command) EXPECT_FALSE(contains(acks, "s1")) << "acknowledged though it did not end";

    // The next start, sent the commands again by a service of its own.
    const int second = bd_test::in_child([&] {
      bx_player::log::RecordGuard log;
      FakeCloud again;
      Shell shell(dir.path(), again.base_url(), false);
      if (c.behind_a_long_command) shell.player.send(rt::LocalCommand{screenshot});
      shell.player.send(rt::LocalCommand{held});
      EXPECT_TRUE(bx_player::testing::eventually([&] { return contains(acked(again), id); }));
      if (c.behind_a_long_command) {
        // Forgotten at the end: it runs now, once.
        EXPECT_TRUE(bx_player::testing::eventually([&] { return again.count("/api/player/capture") == 1; }));
        EXPECT_TRUE(bx_player::testing::eventually([&] { return contains(acked(again), "s1"); }));
      }
      EXPECT_EQ(shell.host->runs(held["kind"]), 0u) << "carried out again";
      EXPECT_FALSE(log.recorder().contains("command " + held["kind"].get<std::string>()));
      shell.player.send(rt::Stop{});
      EXPECT_TRUE(rt::wait_for_runtime_loops(rt::runtime_stop_limit));
      const Json config = shell.shared->store->config().player_key ? Json("paired") : Json(nullptr);
      EXPECT_EQ(config.is_null(), c.kind == Kind::unpair);
    });
    EXPECT_EQ(second, 0) << "the next start's checks failed (printed above)";
  }
}

// The end with the disk held for good (the writer stuck in a write), a
// command whose record waits for it, a device command whose upload the
// service never ends and a shell task that never ends: the process ends
// within the end's time all the same, counted from the moment the end began,
// and the files written before it are whole, as they were written.
TEST(ProgramEnd, EndsWithinItsTimeWhateverTheDiskDoes) {
  bx_test::TempDir dir;
  std::optional<FakeCloud> cloud;
  int began[2];
  ASSERT_EQ(::pipe(began), 0);
  auto child = with_service(cloud, upload_never_ends, [&](const std::string& url) {
    ::close(began[0]);
    // A file written before; the writer is to write it anew once held.
    ASSERT_TRUE(bx_player::store::write_atomic(dir / "kept.json", R"({"v": 1})", bx_player::store::Access::owner_only));
    Shell shell(dir.path(), url);
    auto& writer = bx_player::store::WriteBehind::shared();
    bx_player::testing::HeldWriter hold(writer, dir.path());
    (void)writer.write(dir / "kept.json", R"({"v": 2})", "kept");
    shell.player.send(rt::LocalCommand{screenshot});
    // A task of the shell that does not leave its work at the mark.
    shell.shared->spawn_long([] { std::this_thread::sleep_for(120s); });
    ASSERT_TRUE(bx_player::testing::eventually([&] { return writer.pending(dir / "kv.json").has_value(); }));
    ASSERT_EQ(::write(began[1], "b", 1), 1);
    bx_player::runtime::begin_program_end();
    shell.shared->quit_asked = true;
    (void)bd::end_program(shell.shared, 0);
    ADD_FAILURE() << "the end returned though its work did not end";
  });
  ASSERT_TRUE(child);
  ::close(began[1]);
  char b = 0;
  ASSERT_EQ(::read(began[0], &b, 1), 1) << "the child did not come to its end";
  ::close(began[0]);
  const auto from = std::chrono::steady_clock::now();
  const int code = child->code();
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(code, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_LT(took, rt::program_end_limit + 3s) << ms << " ms";
  // The record's 10 s and the command's 10 s were given all the same.
  EXPECT_GT(took, 18s) << ms << " ms";
  EXPECT_EQ(bx_test::read_file(dir / "kept.json"), R"({"v": 1})");
  EXPECT_TRUE(config_on_disk(dir.path()).is_object());
}

// A save of the pairing record under way as the program ends (the disk slow
// to take it) ends before the process does, though the shell's tasks did not
// end in their time.
TEST(ProgramEnd, WaitsForASaveOfThePairingRecordUnderWay) {
  bx_test::TempDir dir;
  const fs::path temp = bx_player::store::temp_path_for(dir / "config.json");
  int began[2];
  ASSERT_EQ(::pipe(began), 0);
  auto child = bd_test::Child::start([&] {
    ::close(began[0]);
    auto shared = std::make_shared<bd::Shared>();
    shared->data_dir = dir.path();
    shared->store = bx_player::store::DeviceStore::load_or_create(dir.path());
    shared->tasks = std::make_shared<rt::TaskPool>(1);
    shared->long_tasks = std::make_shared<rt::TaskPool>(1);
    shared->spawn_long([] { std::this_thread::sleep_for(120s); });
    // The save waits to open its temporary file, a first-in-first-out file,
    // until someone reads it: the disk that does not take it yet.
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    std::thread save([shared] { (void)shared->store->set_pairing("bxd.k-9.secret", {}, 1); });
    save.detach();
    ASSERT_EQ(::write(began[1], "b", 1), 1);
    bx_player::runtime::begin_program_end();
    (void)bd::end_program(shared, 0);
  });
  ASSERT_TRUE(child);
  ::close(began[1]);
  char b = 0;
  ASSERT_EQ(::read(began[0], &b, 1), 1);
  ::close(began[0]);
  // Well past the shell's tasks' second: the end still waits for the save.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(child->running()) << "the program ended while the pairing record was being saved";
  // The disk takes it: the save goes on (and ends), then the program. (Not
  // waiting for a writer: the save may have been left behind by an end that
  // did not wait for it.)
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(child->code(), 0);
}

// A step a command of the service left to do later (an unpair's save, a
// move's restart of the player) that is under way as the program ends ends
// before the end returns.
TEST(ProgramEnd, WaitsForTheDelayedStepsOfTheCommands) {
  bx_test::TempDir dir;
  const int code = bd_test::in_child([&] {
    auto shared = std::make_shared<bd::Shared>();
    shared->data_dir = dir.path();
    shared->store = bx_player::store::DeviceStore::load_or_create(dir.path());
    shared->tasks = std::make_shared<rt::TaskPool>(1);
    shared->long_tasks = std::make_shared<rt::TaskPool>(1);
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool ended_first = false;
    shared->delayed.spawn([&] {
      std::unique_lock lock(mutex);
      // Under way for as long as the end has not returned, 2 s at most.
      changed.wait_for(lock, 2s, [&] { return returned; });
      ended_first = !returned;
    });
    bx_player::runtime::begin_program_end();
    EXPECT_EQ(bd::end_program(shared, 0), 0);
    {
      std::lock_guard lock(mutex);
      returned = true;
    }
    changed.notify_all();
    ASSERT_TRUE(shared->delayed.wait(10s));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ended_first) << "the end returned while a delayed step was under way";
  });
  EXPECT_EQ(code, 0);
}

// A quit asked while a restart's own end is under way (its code, its marker
// for the supervisor) ends the program: neither the code nor the marker tells
// the supervisor to start it again. Without the quit the restart stands.
TEST(ProgramEnd, AQuitDuringARestartsEndEndsTheProgram) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "a quit came" : "no quit");
    bx_test::TempDir dir;
    const int code = bd_test::in_child([&] {
      ::setenv("BX_DATA_DIR", dir.path().c_str(), 1);
      ::setenv("BX_SUPERVISED", "1", 1);
      auto shared = std::make_shared<bd::Shared>();
      shared->data_dir = dir.path();
      shared->store = bx_player::store::DeviceStore::load_or_create(dir.path());
      ASSERT_TRUE(bd::supervisor::request_restart());
      shared->quit_asked = quit;
      bx_player::runtime::begin_program_end();
      ::_exit(bd::end_program(shared, bd::supervisor::restart_exit_code));
    });
    EXPECT_EQ(code, quit ? 0 : bd::supervisor::restart_exit_code);
    EXPECT_EQ(fs::exists(dir / std::string(bd::supervisor::marker_name)), !quit);
  }
}

// The restart carries out what the player's runtime took before it replaces
// the process (the program started again in its place) or ends it with 75:
// the screenshot taken just before reaches the service, acknowledged once
// it ran. A quit asked during the restart's own end ends the program instead:
// nothing replaces the process, and the restart says that it gave way.
TEST(ProgramEnd, TheRestartCarriesOutWhatTheRuntimeTookBeforeTheProcessIsReplaced) {
  enum class Path { exec, exit_without_marker, quit_during_the_end };
  for (const Path path : {Path::exec, Path::exit_without_marker, Path::quit_during_the_end}) {
    SCOPED_TRACE(static_cast<int>(path));
    bx_test::TempDir dir;
    bx_test::write_file(dir / "file", "x");
    const fs::path returned = dir / "returned";
    std::optional<FakeCloud> cloud;
    auto child = with_service(cloud, nullptr, [&](const std::string& url) {
      bx_player::log::RecordGuard log;
      if (path == Path::exit_without_marker) {
        // The marker cannot be written: the code alone asks for the restart.
        ::setenv("BX_DATA_DIR", (dir / "file" / "sub").c_str(), 1);
        ::setenv("BX_SUPERVISED", "1", 1);
        leak_check_off = true;
      } else {
        ::unsetenv("BX_SUPERVISED");
      }
      // The program started again is this test program, told to run no test.
      const auto self = fs::read_symlink("/proc/self/exe");
      bd::set_process_arguments({self.string(), "--gtest_filter=-*"});
      Shell shell(dir.path(), url);
      shell.shared->timing.restart_delay = 0ms;
      if (path == Path::quit_during_the_end)
        shell.host->on_run = [shared = shell.shared](const std::string&) { shared->quit_asked = true; };
      // Taken, its record waiting for the disk: the restart's end carries it out.
      bx_player::testing::HeldWriter hold(bx_player::store::WriteBehind::shared(), dir.path());
      shell.player.send(rt::LocalCommand{screenshot});
      ASSERT_TRUE(bx_player::testing::eventually(
          [&] { return bx_player::store::WriteBehind::shared().pending(dir / "kv.json").has_value(); }));
      std::thread let_go([&] {
        EXPECT_TRUE(shell.commands->wait_stopping());
        hold.release();
      });
      let_go.detach();
      bd::restart_later(shell.app, shell.shared);
      // Back only when the restart gave way.
      EXPECT_TRUE(log.recorder().contains("restart: the program is quitting; the restart gives way"));
      bx_test::write_file(returned, "1");
    });
    ASSERT_TRUE(child);
    const int code = child->code();
    const auto uploads = cloud->requests("/api/player/capture");
    const auto acks = cloud->requests("/api/player/commands/ack");
    ASSERT_EQ(uploads.size(), 1u) << "the screenshot did not reach the service before the process was replaced";
    ASSERT_FALSE(acks.empty()) << "not acknowledged before the process was replaced";
    EXPECT_EQ(acks[0].json()["ids"], Json::array({"s1"}));
    switch (path) {
      case Path::exec:
        EXPECT_EQ(code, 0) << "the program started again ran no test and ended";
        EXPECT_FALSE(fs::exists(returned));
        break;
      case Path::exit_without_marker:
        EXPECT_EQ(code, bd::supervisor::restart_exit_code);
        EXPECT_FALSE(fs::exists(returned));
        break;
      case Path::quit_during_the_end:
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(fs::exists(returned)) << "the process was replaced though a quit came";
        break;
    }
  }
}

}  // namespace
