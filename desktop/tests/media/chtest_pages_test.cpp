// The pages of the remote checks: the page server's token cookie, its routes
// and page commands over real sockets, the browser process's start and stop,
// and the channel-test page itself in headless Chromium playing an HLS stream
// made by ffmpeg through the relay.
#include "brastelline_desktop/commands/chtest_pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/host/content.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "bx_player/content/httpserver.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/program_run.hpp"
#include "support/report_sink.hpp"
#include "support/silent_room.hpp"
#include "support/temp_dir.hpp"

namespace cp = brastelline_desktop::chtest_pages;
namespace bd = brastelline_desktop;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using bx_player::testing::eventually;
using core_wasm::Json;

namespace {

using bd_test::Answer;
using bd_test::SilentRoom;

// An empty cookie sends no Cookie header at all, so the default is a request from a browser that
// was never given one.
Answer send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& cookie = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}};
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  return bd_test::send(port, method, target, headers);
}

std::string token_of(const std::string& first_address) { return first_address.substr(first_address.find("?t=") + 3); }

TEST(CheckPages, OnlyTheBrowserWithTheTokenIsAnswered) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> calls;
  cp::PageRoutes routes;
  routes.label = "chtest";
  auto sources = std::make_shared<bd::AssetSources>();
  // Knows a single route, so a 200 for the page can come only from this text and not from content
  // built into the program.
  sources->embedded = [](std::string_view route) -> std::optional<std::string_view> {
    if (route == "/chtest/index.html") return std::string_view("<p>page</p>");
    return std::nullopt;
  };
  // Echoes the query it was handed, which lets the test see that "u=abc" arrives at the relay
  // unchanged.
  sources->chtest_relay = [](std::string_view query) {
    return bd::asset_response(200, "video/mp2t", "relayed " + std::string(query), {});
  };
  routes.sources = sources;
  routes.dispatch = [&](bd::platform::PageCall call) {
    // The server may call this from a thread other than the test's, so the list is shared under
    // the lock.
    std::lock_guard lock(mutex);
    calls.emplace_back(call.command + "@" + call.window_label, call.args);
    // One command succeeds and any other fails, which gives both outcomes to check over HTTP: ok
    // becomes a 200 with the JSON value, error a 400 with the message as a JSON string.
    if (call.command == "chtest_args") call.reply.ok(Json{{"test_id", "t"}});
    else call.reply.error("command chtest_report missing required key status");
  };
  auto server = cp::PageServer::start(routes);
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->port();
  const std::string token = token_of((*server)->first_address());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ((*server)->first_address(), "http://127.0.0.1:" + std::to_string(port) + "/chtest/index.html?t=" + token);

  // Nothing without the cookie, and the page only with the right token.
  EXPECT_EQ(send(port, "GET", "/chtest/s?u=x").status, 404);
  EXPECT_EQ(send(port, "GET", "/chtest/index.html").status, 404);
  EXPECT_EQ(send(port, "GET", "/chtest/index.html?t=" + std::string(32, '0')).status, 404);
  EXPECT_EQ(send(port, "POST", "/cmd/chtest_args").status, 404);
  // The one request that gets in by the address alone. Its answer sets the cookie that the later
  // requests must carry.
  auto page = send(port, "GET", "/chtest/index.html?t=" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_EQ(page.headers["set-cookie"], "bx_page=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // The page's cookie comes second on purpose: the server has to find it in a list and not just
  // compare the whole header.
  const std::string cookie = "other=1; bx_page=" + token;

  auto relayed = send(port, "GET", "/chtest/s?u=abc", cookie);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, "relayed u=abc");
  auto args = send(port, "POST", "/cmd/chtest_args?a=%7B%7D", cookie);
  EXPECT_EQ(args.status, 200);
  EXPECT_EQ(Json::parse(args.body), (Json{{"test_id", "t"}}));
  // The argument is percent-encoded JSON, {"reason":"x"}. The same object is looked for in the
  // recorded call below, so this covers the decoding as well as the error path.
  auto refused = send(port, "POST", "/cmd/chtest_report?a=%7B%22reason%22%3A%22x%22%7D", cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body), "command chtest_report missing required key status");
  // Commands of other windows and other routes are not for this page.
  EXPECT_EQ(send(port, "POST", "/cmd/monitor_args", cookie).status, 404);
  EXPECT_EQ(send(port, "POST", "/cmd/setup_state", cookie).status, 404);
  // The argument decodes to [1], which is valid JSON but not an object. It is refused with 400
  // before the dispatcher sees it, even though the command itself is allowed.
  EXPECT_EQ(send(port, "POST", "/cmd/chtest_args?a=%5B1%5D", cookie).status, 400);
  EXPECT_EQ(send(port, "GET", "/monitor/frame.jpg", cookie).status, 404);
  {
    std::lock_guard lock(mutex);
    // Only the accepted chtest_args and the chtest_report that was answered with an error were
    // dispatched. A third entry would mean that one of the refused requests had got through.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "chtest_args@chtest");
    EXPECT_EQ(calls[1].second, (Json{{"reason", "x"}}));
  }
  (*server)->stop();
}

// Runs a shell script in the browser's place, which writes down its arguments, its TMPDIR and the
// number of its child. From these the test checks the command line, the profile's permissions and
// the process group, and then that the stop leaves neither process nor profile behind.
TEST(CheckPages, TheBrowserRunsInAPrivateProfileAndIsStopped) {
  bx_test::TempDir dir;
  const auto args_file = dir.path() / "args";
  const auto program = dir.path() / "browser";
  {
    // The inner block closes the stream before the start: the script must be completely written,
    // and Linux refuses to execute a file that is still open for writing.
    std::ofstream script(program);
    // A browser stand-in that ignores SIGTERM and starts a process of its own
    // that ignores it too: the stop must end them all the same.
    script << "#!/bin/sh\ntrap '' TERM\necho \"$TMPDIR\" > '" << (dir.path() / "tmpdir").string()
           << "'\nsleep 300 &\necho $! > '" << (dir.path() / "child").string()
           << "'\nfor a in \"$@\"; do echo \"$a\"; done > '" << args_file.string()
           << "'\nwhile :; do sleep 0.1; done\n";
  }
  // A newly written file has no execute permission, and the start needs it.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Nothing connects to this address; the script only writes it down, as the last of its
  // arguments.
  auto browser = cp::BrowserProcess::start("http://127.0.0.1:9/chtest/index.html?t=abc", program.string());
  ASSERT_TRUE(browser) << browser.error();
  // True once the last argument and its newline are in the file. The script writes this file after
  // "tmpdir" and "child", so when it is complete the other two are as well, and they can be read
  // below without another wait.
  auto written = [&] {
    std::ifstream f(args_file);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find("t=abc\n") != std::string::npos;
  };
  ASSERT_TRUE(eventually(written));
  std::ifstream in(args_file);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "--headless=new");
  ASSERT_TRUE(args[1].starts_with("--user-data-dir="));
  // Drops "--user-data-dir=", which is 16 characters long, and leaves the path.
  const std::filesystem::path profile = args[1].substr(16);
  // Named after the player, which a later start reads.
  EXPECT_TRUE(profile.filename().string().starts_with("bx-page-" + std::to_string(::getpid()) + "-")) << profile;
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Its temporary files go inside the profile, and so with it.
  EXPECT_EQ(bx_test::read_file(dir.path() / "tmpdir"), (profile / "tmp").string() + "\n");
  ASSERT_EQ(::stat((profile / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(args[2], "--no-first-run");
  EXPECT_EQ(args[3], "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/chtest/index.html?t=abc");
  // The flag must be there exactly when the test runs as root, since Chromium will not start its
  // sandbox as root. For any other user the sandbox has to stay on.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  // No argument may turn on remote debugging, which would let other programs on the machine drive
  // the page.
  EXPECT_EQ(std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.find("debug") != std::string::npos; }),
            args.end());
  const pid_t pid = (*browser)->pid();
  // The browser leads a process group of its own, with what it started.
  const pid_t child = std::atoi(bx_test::read_file(dir.path() / "child").c_str());
  // atoi gives 0 when the file holds no number, and getpgid(0) would then ask about the test's own
  // process, so this has to hold before the group checks.
  ASSERT_GT(child, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getpgid(child), pid);
  (*browser)->stop();
  // Signal 0 only asks whether the process exists. A process that ended but was not waited for
  // would still be found, so a failure here also proves the wait.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  // The sleep is not a child of this process, so something else collects it after the kill,
  // perhaps a moment later; hence the wait. It inherited the ignored SIGTERM from the script, so a
  // plain SIGTERM would not have ended it.
  EXPECT_TRUE(eventually([&] { return !bd_test::running(child); })) << "the browser's own process outlived it";
  EXPECT_TRUE(bd_test::group_members(pid).empty());
  EXPECT_FALSE(std::filesystem::exists(profile));
  // A program that does not exist must give an error from start itself, not a browser object whose
  // process is already dead.
  EXPECT_FALSE(cp::BrowserProcess::start("x", (dir.path() / "missing").string()));
}

// The number of a process that has ended and been collected.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program,
  // which would otherwise run or be printed a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Fills a temporary folder with names and kinds of entry that each break one condition for
// clearing, next to one entry that meets them all, and checks that only this one goes.
TEST(CheckPages, OnlyProfilesOfAPlayerThatIsGoneAreCleared) {
  bx_test::TempDir temp;
  const std::string gone = std::to_string(gone_pid());
  const std::string live = std::to_string(::getpid());
  namespace fs = std::filesystem;
  // The target of the link case. It has to outlive the clearing, which shows that removal did not
  // go through the link.
  fs::create_directories(temp / "elsewhere");
  // One entry to create; "cleared" is the expected outcome, and "kind" chooses how the entry is
  // made below.
  struct Case {
    std::string name;
    std::string kind;  // "folder", "file", "link", "other user's"
    bool cleared;
  };
  const Case cases[] = {
      {"bx-page-" + gone + "-a1B2c3", "folder", true},
      {"bx-page-" + live + "-a1B2c3", "folder", false},     // its player runs
      {"bx-page-1-a1B2c3", "folder", false},                // the number names a running process
      {"bx-page-" + gone + "-a1B2c3x", "folder", false},    // not a profile's name
      {"bx-page-a1B2c3", "folder", false},                  // no player's number
      {"bx-page--a1B2c3", "folder", false},
      {"bx-page-" + gone + "-d4E5f6", "file", false},
      {"bx-page-" + gone + "-g7H8i9", "link", false},       // a link is never followed
      {"bx-page-" + gone + "-j0K1l2", "other user's", false},
      {"other-" + gone + "-a1B2c3", "folder", false},
  };
  // Another user's folder can be made only as root.
  auto made = [](const Case& c) { return c.kind != "other user's" || ::geteuid() == 0; };
  for (const auto& c : cases) {
    if (!made(c)) continue;
    const fs::path path = temp / c.name;
    if (c.kind == "file") {
      bx_test::write_file(path, "x");
    } else if (c.kind == "link") {
      // The name fits a stale profile in every way, so being a link is the only thing that can
      // save it.
      fs::create_directory_symlink(temp / "elsewhere", path);
    } else {
      fs::create_directories(path / "Default");
      // A file two levels down makes the folder non-empty, as a real profile is, so clearing has
      // to remove a whole tree.
      bx_test::write_file(path / "Default" / "Preferences", "{}");
      // Only the top folder changes hands, so its owner alone must decide. FAIL returns from the
      // test here; going on would leave a folder that is still the player's own and make the
      // expectation below wrong.
      if (c.kind == "other user's" && ::chown(path.c_str(), 65534, 65534) != 0) FAIL() << "cannot hand over " << path;
    }
  }
  // The count is of profiles, not of files: the one cleared folder holds a subfolder and a file
  // and still counts as 1.
  EXPECT_EQ(cp::BrowserProcess::clear_stale_profiles(temp.path()), 1u);
  // symlink_status looks at the entry itself, so the link case is judged by the link and not by
  // the folder it points to. Cases that were not made are skipped, as their absence would look
  // like a clearing.
  for (const auto& c : cases)
    if (made(c))
      EXPECT_EQ(fs::exists(fs::symlink_status(temp / c.name)), !c.cleared) << c.name << " (" << c.kind << ")";
  EXPECT_TRUE(fs::exists(temp / "elsewhere"));
}

}  // namespace

namespace {

bool on_path(const std::string& name) {
  // The shell's "command -v" ends with 0 when it finds the name. The name goes into the command
  // line as it stands, so it must be a plain word or path without spaces.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An HLS stream made here: a master naming two variants (640x360, 1280x720),
// H.264 yuv420p with AAC sound, served from 127.0.0.1.
struct HlsStream {
  // Declared before the server, so it is destroyed after it: the files stay in place as long as
  // requests can come in.
  bx_test::TempDir dir;
  std::shared_ptr<bx_player::httpserver::Server> server;
  // Set as the last step. While it is false the server may be null, so a test must check it before
  // it calls url().
  bool made = false;

  HlsStream() {
    for (const auto& [name, size] : {std::pair{"low", "640x360"}, std::pair{"high", "1280x720"}}) {
      std::filesystem::create_directories(dir.path() / name);
      // At 25 frames a second, "-g 25" puts a key frame at least once a second, so segments can be
      // cut every 2 seconds; 12 seconds make about six of them. "vod" marks the list as complete,
      // so a player knows the stream has an end.
      const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::string(size) +
                              ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 "
                              "-preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -f hls -hls_time 2 "
                              "-hls_playlist_type vod '" +
                              (dir.path() / name / "index.m3u8").string() + "'";
      // Leaves made false and the server unset when ffmpeg fails, so that the test can say so.
      if (std::system(cmd.c_str()) != 0) return;
    }
    // The stream is a temporary that closes at the end of this statement, so the master is on disk
    // before the server starts. Its variant paths are relative: "low/index.m3u8" is fetched as
    // /low/index.m3u8.
    std::ofstream(dir.path() / "master.m3u8")
        << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\nlow/index.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhigh/index.m3u8\n";
    bx_player::httpserver::Options o;
    o.address = "127.0.0.1";
    auto root = dir.path();
    auto started = bx_player::httpserver::Server::start(o, [root](const bx_player::httpserver::Request& r) {
      bx_player::httpserver::Reply reply;
      // Without a "?" find gives npos, and substr then keeps the whole target.
      const std::string path = r.target.substr(0, r.target.find('?'));
      // The leading slash has to go: joining a folder with an absolute path such as "/master.m3u8"
      // would discard the folder and give just that path.
      std::ifstream in(root / path.substr(1), std::ios::binary);
      if (path.find("..") != std::string::npos || !in) {
        reply.status = 404;
        return reply;
      }
      reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      reply.headers.emplace_back("Content-Type",
                                 path.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
      return reply;
    });
    // std::get throws if the start gave an error instead of a server, so the lines after it can
    // rely on having one.
    server = std::get<std::shared_ptr<bx_player::httpserver::Server>>(started);
    made = true;
  }
  ~HlsStream() {
    // There is no server when ffmpeg failed and the constructor returned early.
    if (server) server->stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
};

// Threads standing in for the shell's main thread and task runtime, joined at the end.
struct StandInThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
  void run(std::function<void()> f) {
    // Tasks are added from several threads, and one may add another while the destructor is
    // already joining.
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(f));
  }
  ~StandInThreads() {
    // Takes out one thread at a time under the lock and joins it with the lock released. A task
    // that calls run() while it is being joined would otherwise wait for the lock for ever; the
    // thread it adds is picked up by the next round.
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mutex);
        if (threads.empty()) return;
        t = std::move(threads.back());
        threads.pop_back();
      }
      t.join();
    }
  }
};

std::optional<std::string> text_arg(const Json& a, const char* key) {
  // A key that is missing, null or not a string gives nullopt, so {"reason": null} and {} are
  // treated alike.
  return a.contains(key) && a[key].is_string() ? std::optional<std::string>(a[key]) : std::nullopt;
}

void answer_args(bd::platform::PageCall& call, core_wasm::Result<Json> args) {
  if (args) call.reply.ok(*args);
  else call.reply.error(args.error());
}

// The page's embedded content without one route: a build that lacks that
// page library.
std::function<std::optional<std::string_view>(std::string_view)> embedded_without(std::string missing) {
  return [missing](std::string_view route) -> std::optional<std::string_view> {
    // Answers for the withheld route as if it had never been embedded. An empty name withholds
    // nothing.
    if (!missing.empty() && route == missing) return std::nullopt;
    return bd::host_pages::embedded(route);
  };
}

// One channel test run as the shell runs it: the test record, its page in
// headless Chromium served from `embedded`, and the dispatcher's commands.
struct ChannelTestRun {
  // Members are destroyed in reverse order. The threads must therefore stay last: their tasks
  // still use the page and the tests, which have to exist until the last task is joined.
  std::shared_ptr<bx_test::RecordingSink> sink = std::make_shared<bx_test::RecordingSink>();
  std::shared_ptr<bd::chtest::ChannelTests> tests;
  std::shared_ptr<cp::CheckPage> page;
  StandInThreads threads;  // joined first

  // The page's routes call the tests, and the tests open the page. The lambdas untie this by
  // reading "tests" through "this" only when they are called, and the page is not opened before
  // start() at the very end, when both are set.
  ChannelTestRun(std::function<std::optional<std::string_view>(std::string_view)> embedded, std::string source_url,
                 std::uint16_t room_port) {
    auto sources = std::make_shared<bd::AssetSources>();
    sources->embedded = std::move(embedded);
    sources->chtest_relay = [this](std::string_view query) { return bd::relay_asset_reply(tests->relay(query)); };
    page = std::make_shared<cp::CheckPage>([this, sources] {
      cp::PageRoutes routes;
      routes.label = "chtest";
      routes.sources = sources;
      // The dispatcher's two channel-test commands, as the shell runs them.
      routes.dispatch = [this](bd::platform::PageCall call) {
        // Any command other than chtest_args is taken for the report, since the page server lets
        // only this page's own commands through.
        if (call.command == "chtest_args") return answer_args(call, tests->chtest_args());
        const Json& a = call.args;
        tests->report_probe(a.at("status"), text_arg(a, "reason"), text_arg(a, "detail"),
                            a.contains("stats") ? std::optional<Json>(a["stats"]) : std::nullopt);
        call.reply.ok();
      };
      return routes;
    });
    bd::chtest::Surroundings s;
    // ASSERT_TRUE returns from this lambda only. A browser that fails to open is recorded as a
    // failure, and the test goes on to its wait for reports.
    s.open_window = [page = page] { ASSERT_TRUE(page->open()); };
    // Window steps run on another thread, as on the shell's main thread.
    s.close_window_step = [this, page = page] { threads.run([page] { page->close(); }); };
    // Delayed steps are dropped, so no timer of the tests' own can end a run; the time limits in
    // each test's wait bound it instead.
    s.after = [](std::chrono::milliseconds, std::function<void()>) {};
    s.spawn = [this](std::function<void()> f) { threads.run(std::move(f)); };
    tests = std::make_shared<bd::chtest::ChannelTests>(std::move(s));

    bd::chtest::ChannelTestArgs args;
    args.test_id = "page-test-1";
    args.channel_name = "Test card";
    args.source_url = std::move(source_url);
    args.transport = "hls";
    args.room = "room";
    args.media_url = "ws://127.0.0.1:" + std::to_string(room_port);
    args.token = "token";
    // Comes last, as it may open the page at once or start threads that use all the members above.
    tests->start(args, sink);
  }
};

TEST(ChannelTestPage, PlaysThroughTheRelayAndReportsTheMediaRoom) {
  if (!on_path(cp::BrowserProcess::program())) GTEST_SKIP() << "no chromium on this machine";
  if (!on_path("ffmpeg")) GTEST_SKIP() << "no ffmpeg on this machine";
  // The page needs both libraries. A build without them is skipped, because the failure would then
  // be about the build and not about playing.
  if (!bd::host_pages::embedded("/host/hls.min.js") || !bd::host_pages::embedded("/host/livekit-client.umd.js"))
    GTEST_SKIP() << "built without the page libraries (npm ci in web/)";
  // The stream and the room are declared before the run, so the run, with its page and threads, is
  // gone before the servers it talks to are stopped.
  HlsStream stream;
  ASSERT_TRUE(stream.made) << "ffmpeg could not make the stream";
  SilentRoom room;
  ChannelTestRun run(bd::host_pages::embedded, stream.url("/master.m3u8"), room.port());
  auto& sink = run.sink;
  auto& page = run.page;
  // Waits for two reports, the first step and the outcome. The limit is long because the browser
  // has to start, play the stream and then give up on the room.
  ASSERT_TRUE(eventually([&] { return sink->all().size() >= 2; }, std::chrono::seconds(90)));
  auto got = sink->all();
  EXPECT_EQ(got[0].status, "tuning");
  EXPECT_EQ(got[1].status, "failed");
  EXPECT_EQ(got[1].reason, "media_failed");
  ASSERT_TRUE(got[1].detail);
  EXPECT_TRUE(got[1].detail->starts_with("Media room: ")) << *got[1].detail;
  // The stats are read through the optional below, so they must be there. A key missing inside
  // them gives null, which fails the comparison and does not throw.
  ASSERT_TRUE(got[1].stats);
  // The 720-line variant played through the relay before the room gave up.
  EXPECT_EQ(got[1].stats->value("width", Json()), 1280) << got[1].stats->dump();
  EXPECT_EQ(got[1].stats->value("height", Json()), 720);
  EXPECT_TRUE(got[1].stats->value("first_frame_ms", Json()).is_number());
  EXPECT_EQ(got[1].stats->value("audio", Json()), true);
  // The page is closed by a task on another thread, so it can still be open just after the last
  // report.
  EXPECT_TRUE(eventually([&] { return !page->is_open(); }));
}

// A source that answers the probe: any answer from 200 to 399 passes it.
struct ProbedSource {
  std::shared_ptr<bx_player::httpserver::Server> server;
  ProbedSource() {
    bx_player::httpserver::Options o;
    o.address = "127.0.0.1";
    auto started = bx_player::httpserver::Server::start(o, [](const bx_player::httpserver::Request&) {
      bx_player::httpserver::Reply reply;
      reply.headers.emplace_back("Content-Type", "application/vnd.apple.mpegurl");
      // A playlist that names no segment has nothing to play, so the cases below do not depend on
      // ffmpeg.
      reply.body = "#EXTM3U\n";
      return reply;
    });
    server = std::get<std::shared_ptr<bx_player::httpserver::Server>>(started);
  }
  // Needs no null check: if the start fails, std::get throws in the constructor, and then this
  // destructor does not run.
  ~ProbedSource() { server->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/live.m3u8"; }
};

// A page library that did not come with the build: the page says so at once,
// as its failure, instead of blaming the web view or saying nothing at all.
TEST(ChannelTestPage, ReportsAPageLibraryThatDidNotLoad) {
  if (!on_path(cp::BrowserProcess::program())) GTEST_SKIP() << "no chromium on this machine";
  // With a library already missing from the build, the page could fail for that reason and not
  // because of the route that a case withholds.
  if (!bd::host_pages::embedded("/host/hls.min.js") || !bd::host_pages::embedded("/host/livekit-client.umd.js"))
    GTEST_SKIP() << "built without the page libraries (npm ci in web/)";
  struct Case {
    std::string missing;
    std::string detail;
  };
  const Case cases[] = {
      {"/host/hls.min.js", "The page's HLS library (hls.min.js) did not load."},
      {"/host/livekit-client.umd.js", "Media room: the page's media-room library (livekit-client.umd.js) did not load."},
  };
  ProbedSource source;
  SilentRoom room;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // Each case gets a browser and a page of its own, which end with the loop's round; the source
    // and the room serve both cases.
    ChannelTestRun run(embedded_without(c.missing), source.url(), room.port());
    ASSERT_TRUE(eventually([&] { return run.sink->all().size() >= 2; }, std::chrono::seconds(30)))
        << "the page reported no failure";
    auto got = run.sink->all();
    EXPECT_EQ(got[0].status, "tuning");
    EXPECT_EQ(got[1].status, "failed");
    EXPECT_EQ(got[1].reason, "media_failed");
    // Compares the whole text, so a general media failure does not pass for the missing library;
    // an absent detail is unequal too.
    EXPECT_EQ(got[1].detail, c.detail);
    EXPECT_TRUE(eventually([&] { return !run.page->is_open(); }));
  }
}

// A player window of one colour, always on screen.
class StillWindow : public bd::monitor::WindowCapture {
 public:
  // Offers one window with the number 1 and a size that matches the image below.
  core_wasm::Result<std::vector<bd::monitor::TopWindow>> list() override {
    return std::vector<bd::monitor::TopWindow>{{1, "Brastelline Player", std::pair<std::int64_t, std::int64_t>{1920, 1080}}};
  }
  core_wasm::Result<bd::platform::Image> capture(std::uint64_t) override {
    // Four bytes a pixel: 1920 x 1080 x 4 = 8294400 bytes. The length has to agree with the width
    // and height given beside it.
    return bd::platform::Image{1920, 1080, std::string(1920u * 1080u * 4u, '\x40')};
  }
};

// One live monitor run as the shell runs it, its page in headless Chromium
// served from `embedded`.
struct MonitorRun {
  std::shared_ptr<bx_test::RecordingSink> sink = std::make_shared<bx_test::RecordingSink>();
  std::shared_ptr<bd::monitor::LiveMonitors> monitors;
  std::shared_ptr<cp::CheckPage> page;
  // Raised where a frame request is answered and read by the test's thread, hence atomic.
  std::atomic<int> frames_sent{0};
  StandInThreads threads;  // joined first

  // Built in the same order as the channel test's run: the page first, unopened, then the
  // monitors, then start(), so that no request can find the monitors unset.
  MonitorRun(std::function<std::optional<std::string_view>(std::string_view)> embedded, std::uint16_t room_port) {
    auto sources = std::make_shared<bd::AssetSources>();
    sources->embedded = std::move(embedded);
    sources->monitor_frame = [this] {
      auto frame = monitors->frame_reply();
      // Counts only answers that carry a frame; a request made before one is stored does not
      // count.
      if (frame.status == 200) ++frames_sent;
      return bd::asset_response(frame.status, frame.content_type, std::move(frame.body), frame.headers);
    };
    page = std::make_shared<cp::CheckPage>([this, sources] {
      cp::PageRoutes routes;
      routes.label = "monitor";
      routes.sources = sources;
      routes.dispatch = [this](bd::platform::PageCall call) {
        if (call.command == "monitor_args") return answer_args(call, monitors->monitor_args());
        const Json& a = call.args;
        // The page's report passes no stats here, unlike the channel test's.
        monitors->report(a.at("status"), text_arg(a, "reason"), text_arg(a, "detail"));
        call.reply.ok();
      };
      return routes;
    });
    bd::monitor::Surroundings s;
    s.open_window = [page = page] { ASSERT_TRUE(page->open()); };
    // Window steps run on another thread, as on the shell's main thread.
    s.close_window_step = [this, page = page] { threads.run([page] { page->close(); }); };
    s.after = [](std::chrono::milliseconds, std::function<void()>) {};
    s.capture = std::make_shared<StillWindow>();
    monitors = std::make_shared<bd::monitor::LiveMonitors>(std::move(s));
    bd::monitor::MonitorArgs args;
    args.monitor_id = "monitor-1";
    args.room = "room";
    args.media_url = "ws://127.0.0.1:" + std::to_string(room_port);
    args.token = "token";
    // Five frames a second, one every 200 ms.
    args.fps = 5;
    monitors->start(args, sink);
  }
};

TEST(MonitorPage, PullsFramesAndReportsTheMediaRoom) {
  if (!on_path(cp::BrowserProcess::program())) GTEST_SKIP() << "no chromium on this machine";
  if (!bd::host_pages::embedded("/host/livekit-client.umd.js"))
    GTEST_SKIP() << "built without the page libraries (npm ci in web/)";
  SilentRoom room;
  MonitorRun run(bd::host_pages::embedded, room.port());
  auto& sink = run.sink;
  auto& page = run.page;
  auto& monitors = run.monitors;
  auto& frames_sent = run.frames_sent;
  ASSERT_TRUE(eventually([&] { return sink->all().size() >= 2; }, std::chrono::seconds(90)));
  auto got = sink->all();
  EXPECT_EQ(got[0].status, "starting");
  EXPECT_EQ(got[1].status, "failed");
  EXPECT_EQ(got[1].reason, "media_failed");
  EXPECT_TRUE(got[1].detail && got[1].detail->starts_with("Media room: "));
  // The window is captured at a width of 1920, yet the stats give 1280. The page sent no stats, so
  // this number is the monitor's own.
  EXPECT_EQ(got[1].stats->value("width", Json()), 1280);
  EXPECT_GE(frames_sent.load(), 1);  // the page pulled stored frames while the room kept it waiting
  // The page's failure report must end the monitor itself and not merely be passed on to the sink.
  EXPECT_FALSE(monitors->running());
  EXPECT_TRUE(eventually([&] { return !page->is_open(); }));
}

// Without its media-room library the monitor fails at once with that reason,
// instead of staying at "starting".
TEST(MonitorPage, ReportsAMediaRoomLibraryThatDidNotLoad) {
  if (!on_path(cp::BrowserProcess::program())) GTEST_SKIP() << "no chromium on this machine";
  // In a build that lacks the library the same failure would appear whatever is withheld, and the
  // test would prove nothing.
  if (!bd::host_pages::embedded("/host/livekit-client.umd.js"))
    GTEST_SKIP() << "built without the page libraries (npm ci in web/)";
  SilentRoom room;
  // The monitor's own route serves the one embedded copy.
  MonitorRun run(embedded_without("/host/livekit-client.umd.js"), room.port());
  ASSERT_TRUE(eventually([&] { return run.sink->all().size() >= 2; }, std::chrono::seconds(30)))
      << "the page reported no failure";
  auto got = run.sink->all();
  EXPECT_EQ(got[0].status, "starting");
  EXPECT_EQ(got[1].status, "failed");
  EXPECT_EQ(got[1].reason, "media_failed");
  EXPECT_EQ(got[1].detail, "Media room: the page's media-room library (livekit-client.umd.js) did not load.");
  EXPECT_FALSE(run.monitors->running());
  EXPECT_TRUE(eventually([&] { return !run.page->is_open(); }));
}

}  // namespace
