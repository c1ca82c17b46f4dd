// The setup window on the real platform (GTK and WebKitGTK on an Xvfb display
// of the test's own): its page calls a command and shows the answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "brastelline_desktop/windows/app_assets.hpp"
#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/app/lib.hpp"
#include "brastelline_desktop/platform/gtk_platform.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/shell_fixture.hpp"

// Runs the setup window in a real web view, first with a small page of the test's own and then
// with the program's page pairing against a fake service. Each test gets a display, builds the
// shell fixture and the platform, sets the command handler, grants and assets, and opens the
// window before the GTK loop starts. The loop then holds the test's thread while a scenario thread
// polls the page's text, stores what it finds and ends the loop. Results are checked only after
// the join. The network probe is shared by the whole process, so each test puts it back.
extern char** environ;

namespace {

namespace bd = brastelline_desktop;
using core_wasm::Json;

// Stays -1 unless this process started an Xvfb, so a display given from outside is never stopped
// here.
pid_t xvfb = -1;

// May run twice, once by hand and once at exit: the reset to -1 makes the second run do nothing.
// The guard matters because kill() with -1 would signal every process the user may signal.
// waitpid() reaps the child and waits for its end.
void stop_xvfb() {
  if (xvfb > 0) {
    ::kill(xvfb, SIGTERM);
    int status = 0;
    ::waitpid(xvfb, &status, 0);
    xvfb = -1;
  }
}

// A display: DISPLAY when set, else an Xvfb started here. Answers why there is none.
std::optional<std::string> display() {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  const char* given = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset. Once an Xvfb has been started, DISPLAY is set for the
  // process, so the next test uses the same one.
  if (given == nullptr || given[0] == '\0') {
    // Xvfb writes the number of the display it chose into this pipe once it is ready, so no number
    // has to be picked in advance.
    int fds[2];
    if (::pipe(fds) != 0) return "cannot make a pipe for Xvfb";
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child drops only the reading end. The writing end has to stay open under the same number
    // that was put in the arguments.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp() returns the error number itself, and 0 means the child was started.
    const int spawned = posix_spawnp(&xvfb, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return "no DISPLAY and no Xvfb to start one (scripts/install-deps installs it)";
    }
    // Registered only once there is a child to stop.
    std::atexit(stop_xvfb);
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      // Waits at most 200 ms at a time so that the 15 s limit is checked even when Xvfb stays
      // silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      // Reads byte by byte up to the newline: "99\n" gives "99" and so DISPLAY ":99". The parent
      // has closed its own writing end, so an Xvfb that dies ends the reading here instead of
      // leaving it to wait.
      if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    // With no number there is nothing to connect to, so the child is stopped at once instead of at
    // exit.
    if (number.empty()) {
      stop_xvfb();
      return "Xvfb gave no display number";
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  // The platform has the last word for a given display as well as a started one. An empty answer
  // means the test can run.
  return bd::platform::GtkPlatform::display_problem();
}

// The test's own setup page: it asks for the setup state, and for a command
// the setup window is not granted, and shows both answers.
constexpr std::string_view page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>setup</title></head>
<body><p id="state">waiting</p><p id="refused">waiting</p>
<script>
function ask() {
  if (!window.__bxBridge) { setTimeout(ask, 20); return; }
  window.__bxBridge.invoke('setup_state', {}).then(function (s) {
    document.getElementById('state').textContent = s.panel + ' ' + s.app_version + ' ' + s.platform;
  }, function (e) { document.getElementById('state').textContent = 'error: ' + e; });
  window.__bxBridge.invoke('bx_render', { msg: {} }).then(function () {
    document.getElementById('refused').textContent = 'allowed';
  }, function (e) { document.getElementById('refused').textContent = 'refused: ' + e; });
}
ask();
</script></body></html>
)";

TEST(SetupWindow, ItsPageCallsACommandAndShowsTheAnswer) {
  if (auto problem = display()) GTEST_SKIP() << *problem;
  bd_test::ShellFixture f;
  f.pair(false);
  // The probe always answers true, so the result doesn't depend on the machine's network.
  bd::set_network_probe([] { return true; });
  auto gtk = std::make_shared<bd::platform::GtkPlatform>();
  // The aliasing constructor with an empty owner gives a pointer that owns nothing. The handler is
  // stored in the platform itself, and an owning pointer there would keep the platform alive for
  // ever.
  bd::App unowned(std::shared_ptr<void>(), gtk.get());
  // The handler holds the shared state weakly for a like reason: it gets a null pointer once the
  // fixture has let go.
  std::weak_ptr<bd::Shared> weak = f.shared;
  gtk->set_command_handler(bd::make_command_handler(unowned, [weak] { return weak.lock(); }));
  std::vector<bd::platform::Grant> grants{bd::event_grant()};
  // These are the program's own grants, so the refusal of bx_render tests the real rules and not a
  // list made for the test.
  for (auto& g : bd::command_grants()) grants.push_back(g);
  gtk->set_grants(grants);
  gtk->set_app_assets([](std::string_view path) -> std::optional<bd::platform::AppAsset> {
    if (path == "index.html" || path == "/index.html" || path == "/")
      return bd::platform::AppAsset{"text/html; charset=utf-8", std::string(page)};
    return std::nullopt;
  });
  bd::show_setup_window(*gtk, *f.shared);

  // Written by the scenario thread and read only after the join, so they need no lock.
  std::optional<Json> state, refused;
  // Starts as a failure, so a picture that was never taken fails with "not taken".
  bd::platform::Result<bd::platform::Image> picture = bd::platform::Result<bd::platform::Image>::failure("not taken");
  bd::platform::Result<std::vector<bd::platform::DisplayInfo>> displays = std::vector<bd::platform::DisplayInfo>{};
  bool window_ops = false;
  std::thread scenario([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto s = gtk->evaluate("setup", "document.getElementById('state').textContent");
      auto r = gtk->evaluate("setup", "document.getElementById('refused').textContent");
      // Both paragraphs start as "waiting" and change independently, so the pair is taken only
      // once both have an answer.
      if (s && r && *s != "waiting" && *r != "waiting") {
        state = *s;
        refused = *r;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The window operations the commands use, on the real windows.
    displays = gtk->displays();
    // The chain stops at the first operation that fails. The last link is negated: a label without
    // a window has to be refused.
    window_ops = gtk->set_min_size("setup", 520, 400) && gtk->set_size("setup", 600, 450) &&
                 gtk->set_decorations("setup", false) && gtk->set_outer_position("setup", 10, 20) &&
                 !gtk->set_decorations("nowhere", true);
    // Gives the window system time to carry out the changes before the picture is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    picture = gtk->capture_window("setup");
    gtk->exit(0);
  });
  EXPECT_EQ(gtk->run(), 0);
  scenario.join();
  // Comes before the first ASSERT, which could leave the test early with the probe still set.
  bd::set_network_probe({});
  ASSERT_TRUE(state) << "the page showed no answer";
  // The page joins panel, version and platform with single spaces.
  EXPECT_EQ(*state, "ready_to_pair 0.4.18 desktop-linux");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->get<std::string>().starts_with("refused: ")) << *refused;
  EXPECT_NE(refused->get<std::string>().find("bx_render"), std::string::npos) << *refused;

  EXPECT_TRUE(window_ops);
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_FALSE(displays->empty());
  EXPECT_GT((*displays)[0].width, 0u);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_GT(picture->width, 0u);
  EXPECT_GT(picture->height, 0u);
  // Four bytes for each pixel and no padding between rows: 600 by 450 would be 1,080,000 bytes.
  EXPECT_EQ(picture->rgba.size(), static_cast<std::size_t>(picture->width) * picture->height * 4);
}

// Saves a window picture as a PNG beside the test (screenshots of the run).
void save_png(const bd::platform::Image& image, const std::filesystem::path& file) {
  // The pixbuf borrows the pixels, with no function to free them, so `image` has to outlive it. A
  // row is width times 4 bytes long.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return;
  (void)gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// The program's own setup page in the real web view: it asks for a code, shows
// the one the service handed out, and once the code is entered the screen is
// paired (config.json only for its owner) and the player starts.
TEST(SetupWindow, TheRealPagePairsTheScreen) {
  if (auto problem = display()) GTEST_SKIP() << *problem;
  bd_test::ShellFixture f;
  f.pair(false);
  f.serve_bundles("r1");
  // In place before the window opens, because the page asks for its code without any click from
  // the test.
  bx_player::testing::FakePairing service(f.cloud);
  bd::set_network_probe([] { return true; });
  auto gtk = std::make_shared<bd::platform::GtkPlatform>();
  bd::App unowned(std::shared_ptr<void>(), gtk.get());
  std::weak_ptr<bd::Shared> weak = f.shared;
  gtk->set_command_handler(bd::make_command_handler(unowned, [weak] { return weak.lock(); }));
  std::vector<bd::platform::Grant> grants{bd::event_grant()};
  for (auto& g : bd::command_grants()) grants.push_back(g);
  gtk->set_grants(grants);
  gtk->set_app_assets(bd::app_assets::find);
  bd::show_setup_window(*gtk, *f.shared);

  // An evaluation that fails or gives no text yields an empty string, which the polling below
  // takes as not there yet.
  auto text = [&](const std::string& id) -> std::string {
    auto value = gtk->evaluate("setup", "document.getElementById('" + id + "').textContent");
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  std::string code, lead, title, logo;
  bool setup_closed = false;
  bd::platform::Result<bd::platform::Image> picture = bd::platform::Result<bd::platform::Image>::failure("not taken");
  std::thread scenario([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      code = text("pair-code");
      // The code has to be both handed out by the service and shown on the page.
      if (!service.codes().empty() && code == "AB-1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lead = text("pair-lead");
    title = text("screen-name");
    // The logo is drawn in every place that shows it (the six screen states and About).
    auto svg = gtk->evaluate("setup", "document.querySelectorAll('[data-logo] svg').length + '/' + "
                                      "document.querySelectorAll('[data-logo]').length");
    // Logos drawn over places for them, so "7/7" stands for the six states and About.
    logo = svg && svg->is_string() ? svg->get<std::string>() : "";
    // Taken before the code is entered, because pairing closes this window.
    picture = gtk->capture_window("setup");
    // Hands over the player key that the stored configuration must hold at the end.
    service.enter(0, "bxd.paired-1.secret", nullptr);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !setup_closed) {
      setup_closed = !gtk->window_exists("setup");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after a timeout too, so the loop ends and `setup_closed` reports the failure.
    gtk->exit(0);
  });
  EXPECT_EQ(gtk->run(), 0);
  scenario.join();
  bd::set_network_probe({});
  EXPECT_EQ(code, "AB-1");
  EXPECT_TRUE(lead.starts_with("Code valid for ")) << lead;
  EXPECT_EQ(title, "New screen");
  EXPECT_EQ(logo, "7/7");
  ASSERT_TRUE(picture) << picture.error();
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  // With BX_BIN_DIR at build/bin the picture goes to build/screenshots, and without it to the
  // current directory.
  const auto shots = bin_dir ? std::filesystem::path(bin_dir).parent_path() / "screenshots" : std::filesystem::current_path();
  std::filesystem::create_directories(shots);
  save_png(*picture, shots / "setup-page-pairing.png");
  // save_png() reports no failure, so the file itself is the evidence.
  EXPECT_TRUE(std::filesystem::exists(shots / "setup-page-pairing.png"));
  EXPECT_TRUE(setup_closed) << "the setup window stayed open after pairing";
  EXPECT_EQ(f.shared->store->config().player_key, "bxd.paired-1.secret");
  struct stat info {};
  ASSERT_EQ(::stat((f.tmp / "config.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_GE(f.boot_count(), 1u);
}

}  // namespace
