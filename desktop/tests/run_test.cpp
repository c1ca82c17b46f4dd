// The program as the README starts it: under a virtual display of its own,
// with an unpaired data folder, it shows the setup window. A screenshot of
// the display is saved beside the test programs ("screenshots/").

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bd_test::children_of;
using bd_test::find_program;
using bd_test::start_display;
using bd_test::start_program;
using bd_test::unix_ms;
using bd_test::video_advancing;
using bd_test::wait_exit;
using bd_test::number_of;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  return pid;
}

// The screen of Xvfb's frame-buffer file (an XWD image, 32 bits a pixel).
struct Screen {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::optional<Screen> read_screen(const fs::path& file) {
  const std::string data = bx_test::read_file(file);
  if (data.size() < 100 || be32(data, 4) != 7) return std::nullopt;
  const std::uint32_t header = be32(data, 0), width = be32(data, 16), height = be32(data, 20);
  const std::uint32_t byte_order = be32(data, 28), bpp = be32(data, 44), line = be32(data, 48);
  const std::uint32_t ncolors = be32(data, 76);
  const std::size_t pixels = std::size_t(header) + std::size_t(ncolors) * 12;
  if (bpp != 32 || byte_order != 0 || data.size() < pixels + std::size_t(line) * height) return std::nullopt;
  Screen screen{width, height, {}};
  screen.rgb.reserve(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = pixels + std::size_t(y) * line + std::size_t(x) * 4;
      screen.rgb.push_back(std::uint8_t(data[at + 2]));
      screen.rgb.push_back(std::uint8_t(data[at + 1]));
      screen.rgb.push_back(std::uint8_t(data[at]));
    }
  return screen;
}

std::size_t count_colour(const Screen& s, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < s.rgb.size(); i += 3)
    if (s.rgb[i] == r && s.rgb[i + 1] == g && s.rgb[i + 2] == b) ++n;
  return n;
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  auto be = [&](std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(char((v >> shift) & 0xff));
  };
  be(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

bool save_png(const Screen& s, const fs::path& path) {
  std::string raw;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&s.rgb[std::size_t(y) * s.width * 3]), std::size_t(s.width) * 3);
  }
  uLongf size = ::compressBound(raw.size());
  std::string packed(size, '\0');
  if (::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 raw.size()) != Z_OK)
    return false;
  packed.resize(size);
  std::string ihdr;
  for (std::uint32_t v : {s.width, s.height})
    for (int shift : {24, 16, 8, 0}) ihdr.push_back(char((v >> shift) & 0xff));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << png;
  return static_cast<bool>(out);
}

TEST(RunCommand, UnpairedScreenShowsTheSetupWindow) {
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  if (bin_dir == nullptr) GTEST_SKIP() << "BX_BIN_DIR is not set (run through ctest)";
  const std::string program = (fs::path(bin_dir) / "brastelline_desktop").string();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built: " << program;
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb (scripts/install-deps installs it)";

  bx_test::TempDir tmp;
  fs::create_directories(tmp / "fb");
  // A display of its own, black, whose screen Xvfb keeps in a file.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t display_pid = -1;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> a = {xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
                                  "-fbdir", (tmp / "fb").string(), "-nolisten", "tcp", "-br"};
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&display_pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(pipe_fds[1]);
  std::string number;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipe_fds[0]);
  if (number.empty()) {
    ::waitpid(display_pid, nullptr, 0);
    GTEST_SKIP() << "Xvfb could not start a display here";
  }

  // The README's command, with an unpaired data folder and a home of its own.
  std::vector<std::string> env = bd_test::program_env(tmp.path(), number);
  // Unpaired, on a server of this computer that nobody answers: the setup
  // page's request for a code goes nowhere else.
  bx_test::write_file(tmp / "data" / "config.json",
                      R"({"server_url": "http://127.0.0.1:9", "device_id": "run-test", "player_key": null,)"
                      R"( "environment": "local", "local_url": "http://127.0.0.1:9"})");
  const pid_t player = spawn({program}, env);
  ASSERT_GT(player, 0);

  // The setup page's main panel (its own dark colour over the opaque body)
  // fills much of the screen once the page has drawn; no code comes from a
  // server that does not answer.
  std::optional<Screen> shown;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto screen = read_screen(tmp / "fb" / "Xvfb_screen0"); screen && count_colour(*screen, 6, 7, 14) > 100'000) {
      shown = std::move(screen);
      break;
    }
    int status = 0;
    if (::waitpid(player, &status, WNOHANG) == player) break;
    std::this_thread::sleep_for(250ms);
  }
  // Keep what the screen showed, whatever it was.
  auto last = shown ? shown : read_screen(tmp / "fb" / "Xvfb_screen0");
  const fs::path shot = fs::path(bin_dir).parent_path() / "screenshots" / "setup-window.png";
  if (last) {
    EXPECT_TRUE(save_png(*last, shot));
  }

  ::kill(player, SIGTERM);
  auto ended = wait_exit(player, 30s);
  ::kill(display_pid, SIGTERM);
  ::waitpid(display_pid, nullptr, 0);

  ASSERT_TRUE(shown) << "the setup window did not appear; log:\n"
                     << bx_test::read_file(tmp / "data" / "logs" / "player.log");
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_NE(bx_test::read_file(tmp / "data" / "logs" / "player.log").find("Brastelline Player 0.4.18"),
            std::string::npos);
  // The supervisor passed the stop on to the player and ended.
  ASSERT_TRUE(ended) << "the program did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
}

// The program as the README starts it, under its supervisor, against the fake
// service, as a person would use it: the setup window shows a pairing code;
// once it is entered the screen is paired, the renderer bundle comes, the
// player window's renderer says hello and plays the programme (an image, then
// a video from the cache); the service's reload command reloads the page;
// with the service gone the screen plays on from its cache, after a restart
// too; a killed player is started again; a stop ends both with 0.
// Screenshots go to "screenshots/" beside the test programs.
TEST(RunCommand, PairsPlaysReloadsAndPlaysOnFromItsCache) {
  using bx_player::testing::FakeCloud;
  using bx_player::testing::Json;
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  if (bin_dir == nullptr) GTEST_SKIP() << "BX_BIN_DIR is not set (run through ctest)";
  const std::string program = (fs::path(bin_dir) / "brastelline_desktop").string();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built: " << program;
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb (scripts/install-deps installs it)";
  const std::string ffmpeg = find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";

  bx_test::TempDir tmp;
  // The programme's files: a picture, and a video made here.
  const std::string clip = (tmp / "clip.mp4").string();
  const std::string make_clip = ffmpeg + " -v error -y -f lavfi -i testsrc=duration=4:size=320x180:rate=25 "
                                         "-pix_fmt yuv420p -c:v libx264 -g 25 -movflags +faststart " + clip;
  ASSERT_EQ(std::system(make_clip.c_str()), 0) << make_clip;
  Screen picture{320, 180, {}};
  for (int i = 0; i < 320 * 180; ++i) picture.rgb.insert(picture.rgb.end(), {200, 40, 90});
  ASSERT_TRUE(save_png(picture, tmp / "img.png"));

  FakeCloud cloud;
  bx_player::testing::FakePairing pairing(cloud);
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud, bx_test::read_file(tmp / "img.png"), bx_test::read_file(clip));

  fs::create_directories(tmp / "fb");
  pid_t display_pid = -1;
  const std::string number = start_display(xvfb, tmp / "fb", display_pid);
  if (number.empty()) GTEST_SKIP() << "Xvfb could not start a display here";
  std::vector<std::string> env = bd_test::program_env(tmp.path(), number);
  env.push_back("BX_LOG=debug");
  bx_test::write_file(tmp / "data" / "config.json",
                      R"({"server_url": ")" + cloud.base_url() + R"(", "device_id": "e2e-device", "player_key": null})");
  const fs::path errors = tmp / "stderr.txt";
  const fs::path log = tmp / "data" / "logs" / "player.log";
  const fs::path shots = fs::path(bin_dir).parent_path() / "screenshots";
  auto screenshot = [&](const char* name) {
    if (auto screen = read_screen(tmp / "fb" / "Xvfb_screen0")) {
      EXPECT_TRUE(save_png(*screen, shots / name));
    }
  };

  pid_t supervisor = start_program(program, env, errors);
  ASSERT_GT(supervisor, 0);
  std::optional<int> ended;  // the supervisor's wait status once it ended
  auto alive = [&] {
    int status = 0;
    if (!ended && ::waitpid(supervisor, &status, WNOHANG) == supervisor) ended = status;
    return !ended;
  };
  auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!alive()) return false;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  };
  auto stop = [&] {
    if (alive()) ::kill(supervisor, SIGTERM);
    if (!ended) ended = wait_exit(supervisor, 60s);
    const bool clean = ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0;
    ended.reset();
    return clean;
  };
  auto why = [&] {
    std::map<std::string, int> asked;
    for (const auto& r : cloud.requests()) ++asked[r.method + " " + r.path];
    std::string routes;
    for (const auto& [route, n] : asked) routes += "  " + route + " ×" + std::to_string(n) + "\n";
    std::string pages;
    for (const auto& report : service.reports()) {
      pages += " ";
      for (const auto& [k, v] : report) pages += " " + k + "=" + v;
      pages += "\n";
    }
    if (pages.size() > 4000) pages = pages.substr(pages.size() - 4000);
    return "\nthe service was asked:\n" + routes + "the pages reported:\n" + pages + "standard error:\n" + bx_test::read_file(errors) + "\nlog (end):\n" +
           [&] { auto text = bx_test::read_file(log); return text.size() > 6000 ? text.substr(text.size() - 6000) : text; }();
  };
  auto new_hello = [&](const std::set<std::string>& old) -> std::optional<bd_test::PageReport> {
    for (auto& hello : service.reports("hello"))
      if (!old.count(hello["instance"])) return hello;
    return std::nullopt;
  };
  auto instances = [&] {
    std::set<std::string> out;
    for (auto& hello : service.reports("hello")) out.insert(hello["instance"]);
    return out;
  };
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    if (alive()) {
      ::kill(supervisor, SIGKILL);
      wait_exit(supervisor, 10s);
    }
    ::kill(display_pid, SIGTERM);
    ::waitpid(display_pid, nullptr, 0);
  }};

  // 1. The setup window asks for a code and shows it (its card's own colour).
  ASSERT_TRUE(wait_for(
      [&] {
        auto screen = read_screen(tmp / "fb" / "Xvfb_screen0");
        return !pairing.codes().empty() && screen && count_colour(*screen, 11, 16, 32) > 10'000;
      },
      120s))
      << "no pairing code was shown" << why();
  std::this_thread::sleep_for(1s);  // the code itself, drawn on its card
  screenshot("e2e-setup-window.png");
  pairing.enter(0, "bxd.e2e-1.secret", nullptr);
  ASSERT_TRUE(wait_for([&] { return bx_test::read_file(tmp / "data" / "config.json").find("bxd.e2e-1.secret") != std::string::npos; }, 60s))
      << "pairing did not complete" << why();
  EXPECT_EQ(bx_test::mode_of(tmp / "data" / "config.json"), 0600u);

  // 2. The bundle is fetched; the player window loads the renderer page from
  // the asset host and its hello reaches the runtime.
  ASSERT_TRUE(wait_for([&] { return new_hello({}).has_value(); }, 90s)) << "the renderer page never said hello" << why();
  EXPECT_GE(cloud.count("/files/renderer-e2e-1.html"), 1u);
  const auto first = *new_hello({});
  EXPECT_TRUE(first.at("href").starts_with("http://bx-asset.localhost/renderer/index.html?v=")) << first.at("href");
  EXPECT_TRUE(wait_for([&] { return bx_test::read_file(log).find("renderer ready: e2e-1 (v1, tier full)") != std::string::npos; }, 30s))
      << "the hello did not reach the runtime" << why();

  // 3. The programme plays: the picture, then the video from the cache, its
  // currentTime moving on. The page's error message reaches the runtime.
  EXPECT_TRUE(wait_for([&] { return !service.reports("frame").empty(); }, 60s)) << "no picture was shown" << why();
  std::optional<std::string> playing;
  EXPECT_TRUE(wait_for([&] { return (playing = video_advancing(service.reports("video"), 0)).has_value(); }, 90s))
      << "the cached video did not play" << why();
  screenshot("e2e-player.png");
  // The picture came first: the playing page showed it before its video.
  for (auto& video : service.reports("video"))
    if (playing && video["instance"] == *playing) {
      bool before = false;
      for (auto& frame : service.reports("frame"))
        before = before || (frame["instance"] == *playing && number_of(frame, "at") <= number_of(video, "at"));
      EXPECT_TRUE(before) << "the video played before the picture" << why();
      break;
    }
  EXPECT_EQ(cloud.count("/files/clip.mp4"), 1u) << "the video was not taken from the cache";
  EXPECT_TRUE(service.reports("video_error").empty());
  EXPECT_NE(bx_test::read_file(log).find("renderer_e2e_probe: A test error from the renderer page."), std::string::npos)
      << "the page's error message did not reach the runtime";

  // 4. The service's reload command (in a heartbeat answer, at most 30 s away) reloads the page.
  auto before_reload = instances();
  commands.queue({Json{{"id", "r1"}, {"kind", "reload"}}});
  EXPECT_TRUE(wait_for([&] { return new_hello(before_reload).has_value(); }, 60s)) << "the reload command did not reload the page" << why();
  EXPECT_EQ(commands.delivered(), 1u);

  // 5. The service is gone: the screen plays on from its cache; after a restart too.
  cloud.set_outage(0);
  const std::int64_t gone_at = unix_ms();
  EXPECT_TRUE(wait_for([&] { return video_advancing(service.reports("video"), gone_at + 2000).has_value(); }, 60s))
      << "the video stopped without the service" << why();
  ASSERT_TRUE(stop()) << "the program did not end with 0 after SIGTERM" << why();
  auto before_restart = instances();
  const std::int64_t restart_at = unix_ms();
  supervisor = start_program(program, env, errors);
  ASSERT_GT(supervisor, 0);
  EXPECT_TRUE(wait_for([&] { return video_advancing(service.reports("video"), restart_at, before_restart).has_value(); }, 120s))
      << "after a restart without the service, the cached video did not play" << why();
  // 6. Killing the player child: the supervisor starts it again.
  auto players = children_of(supervisor);
  ASSERT_EQ(players.size(), 1u) << "the supervisor should have one child, the player";
  auto before_kill = instances();
  ASSERT_EQ(::kill(players[0], SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return new_hello(before_kill).has_value(); }, 90s)) << "the player was not started again" << why();
  auto now_players = children_of(supervisor);
  ASSERT_EQ(now_players.size(), 1u);
  EXPECT_NE(now_players[0], players[0]);
  EXPECT_NE(bx_test::read_file(errors).find("supervisor: the player stopped (signal: 9 (SIGKILL)); starting it again in 2 s"),
            std::string::npos) << why();
  // Quitting ends both, the player with 0 too.
  EXPECT_TRUE(stop()) << "the program did not end with 0 after SIGTERM" << why();
  EXPECT_NE(bx_test::read_file(errors).find("supervisor: stopping; the player ended (exit code: 0)"), std::string::npos)
      << why();
  EXPECT_NE(::kill(now_players[0], 0), 0) << "the player outlived its supervisor";
  EXPECT_EQ(bx_test::read_file(log).find("bxd.e2e-1.secret"), std::string::npos) << "the player key reached the log";
}

}  // namespace
