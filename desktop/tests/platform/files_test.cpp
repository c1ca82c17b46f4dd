// The parts of the platform that need no display: the single-instance guard,
// the autostart entry, the address forms and the bridge script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "brastelline_desktop/platform/autostart.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "brastelline_desktop/platform/single_instance.hpp"
#include "bx_player/base/log.hpp"

namespace bx_test {
namespace {

namespace fs = std::filesystem;
using namespace brastelline_desktop::platform;

// The process id keeps the names of test programs running at the same time apart, and the counter
// does so for the folders within one: in process 4242 the first is bx-files-test-4242-1, the next
// ends in -2. The counter is a plain int, so make these from one thread at a time.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("bx-files-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // A process id can come round again, so a folder of that name may be left from a run that was
    // cut short; its lock or socket would change what a test finds. These two calls throw on
    // failure, which fails the test before it starts.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code does not throw. A destructor is noexcept by default, so a
    // throw here would end the whole test program; a folder that cannot be removed is left behind
    // instead.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(SingleInstance, TheFirstCopyHoldsAndLaterCopiesHandOver) {
  TempDir dir;
  // The folder does not exist yet: the first acquire has to create it, and the mode check below
  // looks at what it made.
  std::string folder = (dir.path / "run").string();
  std::mutex mutex;
  // The handler writes here by reference. Both this and the mutex are declared before the guard,
  // so that they are destroyed after it, also when an ASSERT leaves the test early.
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  auto first = SingleInstanceGuard::acquire(folder, "bx-test", {"a"}, [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mutex);
    got.emplace_back(std::move(args), std::move(cwd));
    return true;
  });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->claim, InstanceClaim::first);
  ASSERT_NE(first->guard, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the owner has
  // everything, group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One argument, none at all, and two where one has a space and the other is not ASCII: the list
  // has to arrive with the same boundaries and the same bytes. An empty list is still a hand-over
  // and reaches the handler.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--autostarted"}, {}, {"x y", "ü"}}) {
    auto second = SingleInstanceGuard::acquire(folder, "bx-test", args, nullptr);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->claim, InstanceClaim::handed_over);
    EXPECT_EQ(second->guard, nullptr) << "a later copy holds nothing";
  }
  {
    std::lock_guard lock(mutex);
    // Nothing waits here, so this relies on the handler having stored the arguments before the
    // later copy's acquire returns.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, (std::vector<std::string>{"--autostarted"}));
    EXPECT_TRUE(got[1].first.empty());
    EXPECT_EQ(got[2].first, (std::vector<std::string>{"x y", "ü"}));
    // The second handler argument is the later copy's working directory. Both copies live in this
    // process, so it equals the test's own.
    EXPECT_EQ(got[0].second, fs::current_path().string());
  }
  // Another application id is another guard.
  auto other = SingleInstanceGuard::acquire(folder, "bx-other", {}, nullptr);
  // The first guard is still held here, in the same folder, so only the id keeps the two apart.
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->guard, nullptr);

  // Once the first copy ends, the next one holds the guard (over the socket it left).
  first->guard.reset();
  auto next = SingleInstanceGuard::acquire(folder, "bx-test", {}, nullptr);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->claim, InstanceClaim::first);
  EXPECT_NE(next->guard, nullptr);
}

TEST(SingleInstance, AFolderOthersCanEnterIsRefused) {
  TempDir dir;
  fs::path open = dir.path / "open";
  fs::create_directories(open);
  // Set explicitly, because the umask would take bits away from the mode create_directories asks
  // for.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  // An existing folder with mode 0777 is an error; acquire does not tighten it and carry on.
  auto refused = SingleInstanceGuard::acquire(open.string(), "bx-test", {}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("open to other users"), std::string::npos) << refused.error();

  fs::path file = dir.path / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ensure_private_folder(file.string()).ok());
  // The id becomes part of file names in the folder, such as bx-test.lock and bx-test.sock. One
  // with a path in it would name a file elsewhere, and an empty one names nothing, so both are
  // refused.
  EXPECT_FALSE(SingleInstanceGuard::acquire((dir.path / "run").string(), "../escape", {}, nullptr).ok());
  EXPECT_FALSE(SingleInstanceGuard::acquire((dir.path / "run").string(), "", {}, nullptr).ok());
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnored) {
  TempDir dir;
  std::string folder = (dir.path / "run").string();
  std::atomic<int> calls{0};
  auto first = SingleInstanceGuard::acquire(folder, "bx-test", {}, [&](std::vector<std::string>, std::string) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(first.ok());
  // A caller that writes something else, then a real second copy.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, because the memcpy below leaves out the terminating null: the zeros after the
  // path end it.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = folder + "/bx-test.sock";
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The write side is shut down right after these eight bytes, so the listener sees the end of the
  // input and need not wait for more.
  ASSERT_EQ(::write(fd, "nonsense", 8), 8);
  ::shutdown(fd, SHUT_WR);
  // A read of 0 means the other side closed without sending a byte; an error would give -1.
  char buffer[8];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0) << "no answer to nonsense";
  ::close(fd);
  auto second = SingleInstanceGuard::acquire(folder, "bx-test", {"b"}, nullptr);
  ASSERT_TRUE(second.ok());
  // Waits at most 200 times 10 ms, 2 s in all, and stops at the first call. A count of 1 shows two
  // things: the nonsense never reached the handler, and the listener still served the real copy
  // after it.
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
}

// A start while the running copy is ending (asked to quit, still closing):
// it does not take the arguments, and the later copy runs once it has ended,
// instead of ending on a hand-over to a copy that is going. One that neither
// takes them nor ends is waited for a while, then the later copy gives up
// and says what the other did: answered that it is ending, or nothing at all
// (a process that holds the lock and does not listen). A stop asked for
// while it waits ends the wait. Beside them the healthy hand-over (a copy
// that takes them).
TEST(SingleInstance, ALaterCopyWaitsForACopyThatIsEndingAndRunsInItsPlace) {
  // What the first copy does when a later one turns up. Four of these hold a real guard and differ
  // in what the handler answers and what follows; holds_the_lock_silently has no guard at all,
  // only the locked file.
  enum class First { takes, ends_after_refusing, refuses_and_stays, holds_the_lock_silently, refuses_until_a_stop };
  struct Case {
    const char* name;
    First first;
    // The outcome the later acquire must report; a guard is expected with InstanceClaim::first and
    // with no other.
    InstanceClaim later_claim;
    std::vector<std::string> later_says;  // lines of the later copy's log
    std::vector<std::string> never_says;
  };
  const std::string lock_line = "single instance: the copy holding ";
  const Case cases[] = {
      {"a running copy", First::takes, InstanceClaim::handed_over,
       {"single instance: the running copy took the arguments; this copy ends"},
       {"single instance: the running copy is ending"}},
      {"a copy that is ending", First::ends_after_refusing, InstanceClaim::first,
       {"single instance: the running copy is ending; this copy starts once it has ended",
        "single instance: the copy before this one has ended; this copy runs"},
       {"does not answer"}},
      {"a copy that says it is ending and stays", First::refuses_and_stays, InstanceClaim::gave_up,
       {"single instance: the running copy is ending; this copy starts once it has ended",
        "single instance: the running copy said it is ending but did not end within 1 s; this copy cannot run and ends"},
       {"does not answer", "did not answer"}},
      {"a process that holds the lock and never answers", First::holds_the_lock_silently, InstanceClaim::gave_up,
       {"/bx-test.lock does not answer; this copy waits up to 1 s for it to end",
        "/bx-test.lock did not answer and did not end within 1 s; this copy cannot run and ends"},
       {"single instance: the running copy is ending", "said it is ending"}},
      {"a stop while it waits", First::refuses_until_a_stop, InstanceClaim::stopped,
       {"single instance: asked to stop while waiting for the running copy to end; this copy ends"},
       {"cannot run"}},
  };
  for (const auto& c : cases) {
    // Folder, flags and first copy are made anew for each case, so no lock or refusal carries over
    // to the next.
    TempDir dir;
    const std::string folder = (dir.path / "run").string();
    std::promise<void> refused;
    std::atomic<int> offers{0};
    std::atomic<bool> stop{false};
    // Declared outside the branch so that the guard lives until the end of the case; the silent
    // case leaves this initial value in place.
    core_wasm::Result<InstanceStart> first = InstanceStart{};
    int silent_lock = -1;
    if (c.first == First::holds_the_lock_silently) {
      ASSERT_TRUE(ensure_private_folder(folder).ok());
      // An flock belongs to the open file, not to the process, so a second open of this path
      // within the same program meets a held lock just as another process would.
      silent_lock = ::open((folder + "/bx-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(silent_lock, 0);
      // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it.
      ASSERT_EQ(::flock(silent_lock, LOCK_EX | LOCK_NB), 0);
    } else {
      first = SingleInstanceGuard::acquire(folder, "bx-test", {}, [&, c](std::vector<std::string>, std::string) {
        if (c.first == First::takes) return true;
        // A promise may be set only once and a second set_value throws, while a later copy that
        // keeps asking calls this handler again; only the first offer sets it.
        if (++offers == 1) refused.set_value();
        // The stop comes once the later copy has heard that this one is ending.
        if (c.first == First::refuses_until_a_stop) stop = true;
        return false;
      });
      ASSERT_TRUE(first.ok() && first->guard) << c.name;
    }
    bx_player::log::RecordGuard log;
    // Runs on its own thread because acquire blocks while it waits, and this thread has to end the
    // first copy meanwhile. The limit of one second is the "1 s" in the expected log lines; the
    // last argument is how the waiting copy learns of the stop.
    auto later = std::async(std::launch::async, [&] {
      return SingleInstanceGuard::acquire(folder, "bx-test", {"--autostarted"}, nullptr, std::chrono::seconds(1),
                                          [&] { return stop.load(); });
    });
    if (c.first == First::ends_after_refusing) {
      // It ends once it has told the later copy that it is ending.
      refused.get_future().wait();
      // Only after the refusal: if the guard went earlier, the later copy could find the lock free
      // and run at once, and the expected lines about waiting would not be logged.
      first->guard.reset();
    }
    auto held = later.get();
    // Closing the descriptor releases the lock, so it comes after get(): the lock has to be held
    // for the whole wait.
    if (silent_lock >= 0) ::close(silent_lock);
    ASSERT_TRUE(held.ok()) << c.name << ": " << held.error();
    EXPECT_EQ(held->claim, c.later_claim) << c.name;
    EXPECT_EQ(held->guard != nullptr, c.later_claim == InstanceClaim::first) << c.name;
    for (const auto& line : c.later_says) EXPECT_TRUE(log.recorder().contains(line)) << c.name << ": " << line;
    for (const auto& line : c.never_says) EXPECT_FALSE(log.recorder().contains(line)) << c.name << ": " << line;
    // A copy that stays is offered the arguments again within the one second, so the handler
    // counts at least two calls.
    if (c.first == First::refuses_and_stays) EXPECT_GE(offers.load(), 2) << "the later copy asked once and gave up";
    if (c.later_claim == InstanceClaim::first) {
      // It is the running copy now: a third copy hands over to it.
      auto third = SingleInstanceGuard::acquire(folder, "bx-test", {}, nullptr, std::chrono::seconds(1));
      ASSERT_TRUE(third.ok()) << c.name;
      EXPECT_EQ(third->claim, InstanceClaim::handed_over) << c.name;
    }
  }
}

TEST(Autostart, TheEntryRunsTheProgramWithItsArguments) {
  EXPECT_EQ(autostart_entry("Brastelline Player", "/opt/bx/brastelline_desktop", {"--autostarted"}),
            "[Desktop Entry]\nType=Application\nName=Brastelline Player\n"
            "Exec=/opt/bx/brastelline_desktop --autostarted\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Reserved characters are quoted and escaped; "%" is doubled.
  std::string entry = autostart_entry("Name\nInjected=1", "/opt/my bx/$run", {"100%"});
  // The space and the "$" put the program's path in double quotes, with a backslash before the
  // "$". The argument 100% needs no quotes, only the doubled percent sign.
  EXPECT_NE(entry.find("Exec=\"/opt/my bx/\\$run\" 100%%\n"), std::string::npos) << entry;
  // The line break in the name becomes a space; kept, it would make Injected=1 a key of its own in
  // the entry.
  EXPECT_NE(entry.find("Name=Name Injected=1\n"), std::string::npos) << entry;
}

TEST(Autostart, WritingAndRemovingTheEntry) {
  TempDir dir;
  std::string folder = (dir.path / "config" / "autostart").string();
  EXPECT_FALSE(autostart_present(folder, "bx-test"));
  ASSERT_TRUE(write_autostart(folder, "bx-test", "Brastelline Player", "/usr/bin/bx", {"--autostarted"}, true).ok());
  EXPECT_TRUE(autostart_present(folder, "bx-test"));
  std::ifstream in(fs::path(folder) / "bx-test.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=/usr/bin/bx --autostarted\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(folder) / "bx-test.desktop.tmp"));
  // With the last argument false the entry is removed, and the name and program may be empty.
  // Removing it again below also succeeds, so callers need not check first.
  ASSERT_TRUE(write_autostart(folder, "bx-test", "", "", {}, false).ok());
  EXPECT_FALSE(autostart_present(folder, "bx-test"));
  EXPECT_TRUE(write_autostart(folder, "bx-test", "", "", {}, false).ok());
  EXPECT_FALSE(write_autostart(folder, "../x", "", "/usr/bin/bx", {}, true).ok());
}

TEST(Addresses, TheShellFormAndTheEngineForm) {
  std::vector<std::string> schemes = {"bx-app", "bx-asset", "bx-ext"};
  struct Case {
    std::string shell;
    std::string engine;
  };
  std::vector<Case> cases = {
      {"http://bx-asset.localhost/renderer/index.html?v=1", "bx-asset://localhost/renderer/index.html?v=1"},
      {"http://bx-ext.localhost/x/ab/index.html", "bx-ext://localhost/x/ab/index.html"},
      {"http://bx-app.localhost/index.html", "bx-app://localhost/index.html"},
      {"blob:http://bx-asset.localhost/1234", "blob:bx-asset://localhost/1234"},
      {"https://www.example.com/embed/x", "https://www.example.com/embed/x"},
      {"about:blank", "about:blank"},
  };
  // Each pair is checked both ways, so the two functions undo each other here. In a blob address
  // the prefix stays and only the address inside changes; ordinary web addresses and about:blank
  // pass through.
  for (const auto& c : cases) {
    EXPECT_EQ(engine_address(c.shell, schemes), c.engine);
    EXPECT_EQ(shell_address(c.engine, schemes), c.shell);
  }
  // Only whole hosts translate: more host text after the name is another host.
  EXPECT_EQ(engine_address("http://bx-asset.localhost.evil.example/", schemes), "http://bx-asset.localhost.evil.example/");
  EXPECT_EQ(shell_address("bx-asset://localhostx/", schemes), "bx-asset://localhostx/");
  // An address without a path gains a slash, so it would not come back unchanged and has no place
  // in the table above.
  EXPECT_EQ(engine_address("http://bx-asset.localhost", schemes), "bx-asset://localhost/");
  // This scheme is not in the list handed in, so its address stays as it is.
  EXPECT_EQ(engine_address("http://bx-other.localhost/", schemes), "http://bx-other.localhost/");

  EXPECT_EQ(origin_of("http://bx-asset.localhost/renderer/index.html"), "http://bx-asset.localhost");
  // Scheme and host come back in lower case, and the origin ends at the "?" even with no slash
  // before it.
  EXPECT_EQ(origin_of("HTTP://BX-Asset.localhost?x"), "http://bx-asset.localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
}

TEST(Bridge, TheScriptCarriesItsTokenAndKeepsItPrivate) {
  std::string script = bridge_script("0123456789abcdef0123456789abcdef");
  EXPECT_NE(script.find("\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  // No placeholder may be left in the script once the token has been put in.
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  // The token lives in the closure, not on the window.
  EXPECT_EQ(script.find("window.token"), std::string::npos);
  // A frozen object keeps page scripts from replacing or adding members of the bridge.
  EXPECT_NE(script.find("Object.freeze(bridge)"), std::string::npos);
}

TEST(Grants, ALabelOfTheWindowOrOfTheWebViewAllows) {
  // Each grant lists window labels, then web view labels, then the commands it allows. One
  // matching label of either kind is enough, and an empty list matches nothing.
  std::vector<Grant> grants = {
      Grant{"setup", {"setup"}, {}, {"setup_state"}},
      Grant{"player", {"player", "player-window"}, {"player", "player-1"}, {"bx_render"}},
      Grant{"zones", {}, {"player-zones"}, {"bx_zone"}},
  };
  EXPECT_TRUE(granted(grants, "setup_state", "setup", "setup"));
  EXPECT_FALSE(granted(grants, "bx_zone", "setup", "setup"));
  EXPECT_TRUE(granted(grants, "bx_render", "player-window", "player-1"));
  // The window is in no grant; the web view's label alone allows the command.
  EXPECT_TRUE(granted(grants, "bx_render", "chtest-host", "player-1"));
  EXPECT_FALSE(granted(grants, "bx_render", "chtest", "chtest"));
  EXPECT_TRUE(granted(grants, "bx_zone", "player-window", "player-zones"));
  EXPECT_TRUE(granted(grants, "bx_render", "player-window", "player-zones")) << "views inside the player window";
  // Commands and labels compare whole and by case: a different capital, a missing last letter, or
  // a longer label such as player-11 beside player-1 gets nothing.
  EXPECT_FALSE(granted(grants, "Bx_render", "player", "player"));
  EXPECT_FALSE(granted(grants, "bx_rende", "player", "player"));
  EXPECT_FALSE(granted(grants, "bx_render", "player-windows", "player-11"));
}

}  // namespace
}  // namespace bx_test
