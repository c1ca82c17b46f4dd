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
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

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

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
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
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop : {"DISPLAY=", "BX_", "HOME=", "XDG_", "WAYLAND_DISPLAY="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  for (const char* dir : {"home", "run", "data"}) fs::create_directories(tmp / dir);
  ::chmod((tmp / "run").c_str(), 0700);
  env.push_back("DISPLAY=:" + number);
  env.push_back("HOME=" + (tmp / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (tmp / "run").string());
  env.push_back("BX_DATA_DIR=" + (tmp / "data").string());
  // Unpaired, on a server of this computer that nobody answers: the setup
  // page's request for a code goes nowhere else.
  bx_test::write_file(tmp / "data" / "config.json",
                      R"({"server_url": "http://127.0.0.1:9", "device_id": "run-test", "player_key": null,)"
                      R"( "environment": "local", "local_url": "http://127.0.0.1:9"})");
  const pid_t player = spawn({program}, env);
  ASSERT_GT(player, 0);

  // The pairing code's card (its own opaque colour) shows once the setup page has drawn.
  std::optional<Screen> shown;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto screen = read_screen(tmp / "fb" / "Xvfb_screen0"); screen && count_colour(*screen, 11, 16, 32) > 10'000) {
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
  if (last) EXPECT_TRUE(save_png(*last, shot));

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

// A display of Xvfb's own whose screen it keeps in <fb>/Xvfb_screen0; its
// number, or empty when it could not start.
std::string start_display(const std::string& xvfb, const fs::path& fb, pid_t& pid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> a = {xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
                                "-fbdir", fb.string(), "-nolisten", "tcp", "-br"};
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const bool spawned = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string number;
  char c;
  while (spawned && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipe_fds[0]);
  if (number.empty() && spawned) ::waitpid(pid, nullptr, 0);
  return number;
}

// The renderer bundle of this test: it says hello the way the player's
// renderer protocol wants it, once the host object is there.
constexpr std::string_view kRenderer = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e renderer</title></head>
<body style="margin:0;background:#2a7f3c"><p id="s">starting</p>
<script>
function hello() {
  if (!window.__bxHost) { setTimeout(hello, 50); return; }
  window.__bxHost.post({ type: "ready", v: 1, renderer_version: "e2e-1", tier: "full", capabilities: {} });
  document.getElementById("s").textContent = "hello sent";
}
hello();
</script></body></html>
)";

// Not yet run to the end on a machine (enable once it passed under scripts/test).
// The program as the README starts it, against the fake service: the setup
// window shows a pairing code, pairing completes, the renderer bundle is
// fetched and the player window's renderer says hello to the runtime.
TEST(RunCommand, DISABLED_PairsThenPlaysTheRendererBundle) {
  using bx_player::testing::FakeCloud;
  using bx_player::testing::Recorded;
  using bx_player::testing::Reply;
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  if (bin_dir == nullptr) GTEST_SKIP() << "BX_BIN_DIR is not set (run through ctest)";
  const std::string program = (fs::path(bin_dir) / "brastelline_desktop").string();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built: " << program;
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb (scripts/install-deps installs it)";

  FakeCloud cloud;
  bx_player::testing::FakePairing pairing(cloud);
  const std::string renderer(kRenderer);
  const core_wasm::Json bundle = {
      {"renderer",
       {{"version", "e2e-1"}, {"url", "/files/renderer-e2e-1.html"}, {"sha256", bx_player::api::sha256_hex(renderer)}}}};
  cloud.route("GET", "/files/renderer-e2e-1.html",
              [renderer](const Recorded&) { return Reply::text(200, renderer, "text/html"); });
  cloud.route("GET", "/api/player/bundle", [bundle](const Recorded&) { return Reply::json(bundle); });

  bx_test::TempDir tmp;
  fs::create_directories(tmp / "fb");
  pid_t display_pid = -1;
  const std::string number = start_display(xvfb, tmp / "fb", display_pid);
  if (number.empty()) GTEST_SKIP() << "Xvfb could not start a display here";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop : {"DISPLAY=", "BX_", "HOME=", "XDG_", "WAYLAND_DISPLAY="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  for (const char* dir : {"home", "run", "data"}) fs::create_directories(tmp / dir);
  ::chmod((tmp / "run").c_str(), 0700);
  env.push_back("DISPLAY=:" + number);
  env.push_back("HOME=" + (tmp / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (tmp / "run").string());
  env.push_back("BX_DATA_DIR=" + (tmp / "data").string());
  bx_test::write_file(tmp / "data" / "config.json",
                      R"({"server_url": ")" + cloud.base_url() + R"(", "device_id": "e2e-device", "player_key": null})");
  const pid_t player = spawn({program}, env);
  ASSERT_GT(player, 0);
  const fs::path shots = fs::path(bin_dir).parent_path() / "screenshots";
  const fs::path log = tmp / "data" / "logs" / "player.log";
  auto alive = [&] {
    int status = 0;
    return ::waitpid(player, &status, WNOHANG) == 0;
  };
  auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!alive()) return false;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  };

  // 1. The setup page asked for a code and shows it (its card's own colour).
  const bool code_shown = wait_for(
      [&] {
        auto screen = read_screen(tmp / "fb" / "Xvfb_screen0");
        return !pairing.codes().empty() && screen && count_colour(*screen, 11, 16, 32) > 10'000;
      },
      90s);
  std::this_thread::sleep_for(1s);  // the code itself, drawn on its card
  if (auto screen = read_screen(tmp / "fb" / "Xvfb_screen0")) EXPECT_TRUE(save_png(*screen, shots / "e2e-setup-window.png"));
  EXPECT_TRUE(code_shown) << "no pairing code was shown; log:\n" << bx_test::read_file(log);
  bool paired = false, fetched = false, hello = false;
  if (code_shown) {
    pairing.enter(0, "bxd.e2e-1.secret", nullptr);
    paired = wait_for([&] { return bx_test::read_file(tmp / "data" / "config.json").find("bxd.e2e-1.secret") != std::string::npos; }, 60s);
    // 2. The bundle is fetched and the renderer's hello reaches the runtime.
    fetched = wait_for([&] { return cloud.count("/files/renderer-e2e-1.html") > 0; }, 60s);
    hello = wait_for([&] { return bx_test::read_file(log).find("renderer ready: e2e-1 (v1, tier full)") != std::string::npos; }, 60s);
    std::this_thread::sleep_for(1s);
    if (auto screen = read_screen(tmp / "fb" / "Xvfb_screen0")) EXPECT_TRUE(save_png(*screen, shots / "e2e-player.png"));
  }
  EXPECT_TRUE(paired) << "pairing did not complete";
  struct stat info {};
  if (paired) {
    ASSERT_EQ(::stat((tmp / "data" / "config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }
  EXPECT_TRUE(fetched) << "the renderer bundle was not fetched";
  EXPECT_TRUE(hello) << "the renderer's hello did not reach the runtime; log:\n" << bx_test::read_file(log);
  const std::string log_text = bx_test::read_file(log);
  EXPECT_EQ(log_text.find("bxd.e2e-1.secret"), std::string::npos) << "the player key reached the log";

  ::kill(player, SIGTERM);
  auto ended = wait_exit(player, 30s);
  ::kill(display_pid, SIGTERM);
  ::waitpid(display_pid, nullptr, 0);
  ASSERT_TRUE(ended) << "the program did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
}

}  // namespace
