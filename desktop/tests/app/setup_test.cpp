// The set-up step against the headless platform: folders, log, the order of
// its steps, and the choice between the player and the setup window.

#include "brastelline_desktop/app/setup.hpp"

#include <sys/stat.h>

#include <thread>

#include "brastelline_desktop/app/lib.hpp"
#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/media/audio.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/api/urls.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;
namespace fs = std::filesystem;
using core_wasm::Json;

namespace {

// Sets environment variables for the life of the guard.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bd::SetupServices test_services(std::atomic<int>* boots = nullptr) {
  bd::SetupServices s;
  s.boot_runtime = [boots](const bx_player::runtime::RuntimeConfig&, std::shared_ptr<bx_player::runtime::PlayerHost>) {
    if (boots) ++*boots;
    auto [sender, receiver] = bx_player::runtime::event_channel();
    (void)receiver;
    return std::optional(sender);
  };
  s.start_watchers = false;
  return s;
}

std::vector<std::string> ops(const bd::platform::HeadlessPlatform& p) {
  std::vector<std::string> out;
  for (const auto& c : p.calls()) out.push_back(c.op + (c.label.empty() ? "" : ":" + c.label));
  return out;
}

std::ptrdiff_t position(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : it - list.begin();
}

TEST(SetupStep, Folders) {
  bx_test::TempDir tmp;
  EnvGuard env;
  env.set("BX_DATA_DIR", (tmp / "data").string());
  EXPECT_EQ(*bd::resolve_data_dir(), tmp / "data");
  EXPECT_EQ(bd::resolve_logs_dir(tmp / "data"), tmp / "data" / "logs");
  env.set("BX_DATA_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", (tmp / "share").string());
  env.set("XDG_STATE_HOME", (tmp / "state").string());
  EXPECT_EQ(*bd::resolve_data_dir(), tmp / "share" / "com.brastelline.player");
  // Without BX_DATA_DIR the logs are this computer's, not in the data folder.
  EXPECT_EQ(bd::resolve_logs_dir(tmp / "share" / "com.brastelline.player"),
            tmp / "state" / "com.brastelline.player" / "logs");
  // No home at all: the private folder under the temporary folder.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  env.set("TMPDIR", tmp.path().string());
  auto fallback = bd::resolve_data_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, tmp / "brastelline-player");
  EXPECT_EQ(bx_test::mode_of(*fallback), 0700u);
  ::chmod(fallback->c_str(), 0755);
  auto refused = bd::resolve_data_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no data folder: " + (tmp / "brastelline-player").string() +
                                 " may be entered by other users");
}

TEST(SetupStep, UnpairedShowsTheSetupWindowInOrder) {
  bx_test::TempDir tmp;
  EnvGuard env;
  env.set("BX_DATA_DIR", tmp.path().string());
  env.set("BX_LOG", "warn");
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  std::atomic<int> boots{0};
  auto shared = bd::setup_app(platform, test_services(&boots));
  ASSERT_TRUE(shared) << shared.error();
  platform->drain();

  const auto calls = ops(*platform);
  const auto listen = position(calls, "listen_app_event");
  const auto autostart = position(calls, "set_autostart");
  const auto setup = position(calls, "create_window:setup");
  ASSERT_GE(listen, 0);
  ASSERT_GE(autostart, 0);
  ASSERT_GE(setup, 0);
  EXPECT_LT(listen, autostart);
  EXPECT_LT(autostart, setup);
  EXPECT_EQ(position(calls, "create_window:player"), -1);
  EXPECT_EQ(boots, 0);
  EXPECT_EQ(platform->autostart_args(), std::vector<std::string>{"--autostarted"});

  // The folders, the store and the facts.
  EXPECT_EQ((*shared)->data_dir, tmp.path());
  EXPECT_EQ((*shared)->bundle_dir, tmp / "bundles");
  EXPECT_TRUE(fs::exists(tmp / "config.json"));
  EXPECT_EQ(bd::logs_dir(), tmp / "logs");
  EXPECT_TRUE(fs::exists(tmp / "logs" / "player.log"));
  auto facts = (*shared)->facts();
  EXPECT_EQ(facts.screen_w, 1920u);
  EXPECT_EQ(facts.screen_h, 1080u);
  EXPECT_EQ(facts.platform, "desktop-linux");
  EXPECT_EQ(facts.app_version, "0.4.18");
  // The architecture the heartbeat reports is the machine's, as uname -m prints it.
  std::string arch;
  if (std::FILE* p = ::popen("uname -m", "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p)) arch = line;
    ::pclose(p);
  }
  while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
  ASSERT_FALSE(arch.empty());
  ASSERT_TRUE(facts.arch);
  EXPECT_EQ(*facts.arch, arch);
  // At warn the start line is not written.
  EXPECT_EQ(bx_test::read_file(tmp / "logs" / "player.log").find("Brastelline Player 0.4.18"), std::string::npos);

  // "bx:renderer" from any page reaches a running runtime.
  auto [sender, receiver] = bx_player::runtime::event_channel();
  (*shared)->player_events = sender;
  platform->set_grants({bd::event_grant()});
  ASSERT_TRUE(platform->page_emit("setup", "bx:renderer", Json{{"type", "ready"}}));
  platform->drain();
  auto event = receiver.try_take();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<bx_player::runtime::RenderMessage>(*event).message, (Json{{"type", "ready"}}));

  // Closing the setup window of an unpaired screen ends the program.
  EXPECT_FALSE(bd::on_exit_requested(*platform, *shared, std::nullopt));
  (*shared)->join_tasks();
}

// The shell's tasks that wait long hold no worker of the quick ones: while four
// calibration saves wait for the player's answer, a channel test probes its
// source at once, not once a save has given up.
TEST(SetupStep, LongWaitsLeaveTheQuickTasksTheirWorkers) {
  bx_test::TempDir tmp;
  EnvGuard env;
  env.set("BX_DATA_DIR", tmp.path().string());
  env.set("BX_LOG", "warn");
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  bd::App app = platform;
  auto shared = bd::setup_app(platform, test_services());
  ASSERT_TRUE(shared) << shared.error();
  platform->drain();
  auto [sender, receiver] = bx_player::runtime::event_channel();
  {
    std::lock_guard lock((*shared)->player_events_mutex);
    (*shared)->player_events = sender;
  }
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) {
    bd::platform::PageCall call;
    call.command = "sensor_mode_calibrate_save";
    call.args = Json{{"target", "lobby"}, {"corners", Json::array()}};
    call.window_label = "setup";
    call.webview_label = "setup";
    call.reply = bd::platform::Reply([answered](bool, Json) { ++*answered; });
    ASSERT_TRUE(bd::invoke_handler(app, *shared, std::move(call)));
  }
  // Each save waits for the player, which holds them all.
  std::vector<bx_player::runtime::CalibrationSave> saves;
  ASSERT_TRUE(bx_player::testing::eventually([&, &receiver = receiver] {
    while (auto e = receiver.try_take())
      if (auto* save = std::get_if<bx_player::runtime::CalibrationSave>(&*e)) saves.push_back(std::move(*save));
    return saves.size() == 4;
  }));
  bx_player::testing::FakeCloud source;
  auto answered_when_probed = std::make_shared<std::atomic<int>>(-1);
  source.route("GET", "/live.m3u8", [answered, answered_when_probed](const bx_player::testing::Recorded&) {
    answered_when_probed->store(answered->load());
    return bx_player::testing::Reply::text(404, "gone");
  });
  bx_player::channel_test::ChannelTestArgs args;
  args.test_id = "check-1";
  args.source_url = source.base_url() + "/live.m3u8";
  args.transport = "hls";
  args.max_s = 5;
  ASSERT_TRUE((*shared)->chtests->start(args, nullptr));
  ASSERT_TRUE(bx_player::testing::eventually([&] { return answered_when_probed->load() >= 0; }));
  EXPECT_EQ(answered_when_probed->load(), 0) << "the probe waited for a save to give up";
  for (auto& save : saves) save.reply.send(Json{{"ok", true}});
  (*shared)->join_tasks();
  platform->drain();
  EXPECT_EQ(answered->load(), 4);
}

// The cache the runtime is handed downloads with its own client: a large
// file over a slow line is not cut off after the API's 20 s, only a transfer
// that stalls is.
TEST(SetupStep, TheCacheDownloadsWithoutAWholeTransferLimit) {
  bx_test::TempDir tmp;
  EnvGuard env;
  env.set("BX_DATA_DIR", tmp.path().string());
  env.set("BX_LOG", "warn");
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  auto shared = bd::setup_app(platform, test_services());
  ASSERT_TRUE(shared) << shared.error();
  platform->drain();
  ASSERT_TRUE((*shared)->cache);
  const auto& options = (*shared)->cache->http().options();
  EXPECT_EQ(options.total_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(options.stall_timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(options.user_agent, bx_player::api::user_agent);
  // The API's own client keeps its limit.
  EXPECT_EQ((*shared)->http.options().total_timeout, std::chrono::milliseconds(20'000));
  (*shared)->join_tasks();
}

// The program starts the audio thread before the display's set-up: the set-up
// step takes that thread instead of starting one, and still waits for its
// try at the output before the player may read whether it is open.
TEST(SetupStep, AnAudioThreadStartedEarlierIsTheOneUsedAndItsOpenIsAwaited) {
  bx_test::TempDir tmp;
  EnvGuard env;
  env.set("BX_DATA_DIR", tmp.path().string());
  env.set("BX_LOG", "warn");
  std::atomic<int> opens{0};
  auto services = test_services();
  services.audio = std::make_shared<bd::audio::AudioHandle>(bd::audio::start_output_thread(
      [&opens] {
        ++opens;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return core_wasm::Result<bd::audio::OutputPtr>(bd::audio::OutputPtr(std::make_shared<bd::audio::MemoryOutput>()));
      },
      bx_player::render::media_client()));
  const auto flag = services.audio->output_open;
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  auto shared = bd::setup_app(platform, std::move(services));
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ((*shared)->audio_output_open, flag);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(opens.load(), 1);
  EXPECT_TRUE((*shared)->audio);
  platform->drain();
  (*shared)->join_tasks();
}

TEST(SetupStep, PairedStartsThePlayerAndNoSetupWindow) {
  bx_test::TempDir tmp;
  bx_player::testing::FakeCloud cloud;
  const std::string body = "<html>r1</html>";
  cloud.route("GET", "/files/r1.html", [body](const auto&) {
    return bx_player::testing::Reply::text(200, body, "text/html");
  });
  cloud.route("GET", "/api/player/bundle", [body](const auto&) {
    return bx_player::testing::Reply::json(
        Json{{"renderer", {{"version", "r1"}, {"url", "/files/r1.html"}, {"sha256", bx_player::api::sha256_hex(body)}}}});
  });
  {
    bx_player::store::ShellConfig config;
    config.device_id = "d1";
    config.server_url = cloud.base_url();
    config.player_key = "bxd.dev-1.secret";
    config.autostart = false;
    bx_player::store::DeviceStore store(tmp / "config.json", config);
    ASSERT_TRUE(store.save_config());
  }
  EnvGuard env;
  env.set("BX_DATA_DIR", tmp.path().string());
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  std::atomic<int> boots{0};
  auto shared = bd::setup_app(platform, test_services(&boots));
  ASSERT_TRUE(shared) << shared.error();
  for (int i = 0; i < 500 && (boots == 0 || (*shared)->start_task_running); ++i) {
    platform->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform->drain();
  EXPECT_EQ(boots, 1);
  EXPECT_FALSE(platform->window_exists("setup"));
  EXPECT_TRUE(platform->window_exists("player"));
  EXPECT_TRUE(platform->calls("create_window").size() == 1);
  EXPECT_EQ(platform->calls("set_autostart").at(0).detail.dump().find("true"), std::string::npos);

  // The user closing the last window of a paired player does not end it; a quit does.
  EXPECT_TRUE(bd::on_exit_requested(*platform, *shared, std::nullopt));
  EXPECT_FALSE(bd::on_exit_requested(*platform, *shared, 0));
  EXPECT_FALSE(bd::on_exit_requested(*platform, nullptr, std::nullopt));
  (*shared)->join_tasks();
}

TEST(SecondInstance, BringsOnlyOneWindowForward) {
  auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
  bd::on_second_instance(*platform);  // no window: nothing
  EXPECT_TRUE(platform->calls("show_window").empty());
  bd::platform::WindowOptions player;
  player.label = "player";
  player.visible = false;
  ASSERT_TRUE(platform->create_window(player));
  bd::on_second_instance(*platform);
  ASSERT_EQ(platform->calls("show_window").size(), 1u);
  EXPECT_EQ(platform->calls("show_window")[0].label, "player");
  bd::platform::WindowOptions setup;
  setup.label = "setup";
  ASSERT_TRUE(platform->create_window(setup));
  platform->clear_calls();
  bd::on_second_instance(*platform);
  ASSERT_EQ(platform->calls("show_window").size(), 1u);
  EXPECT_EQ(platform->calls("show_window")[0].label, "setup");
  EXPECT_EQ(platform->calls("focus_window").at(0).label, "setup");
}

// The logs folder is this user's alone (0700), like the data folder: made so,
// or narrowed at start when an earlier run left it open to others. (Last: the
// first set-up of the process fixes the logs folder the tests above read.)
TEST(SetupStep, LogsFolderIsPrivate) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // the folder's rights before the start; none: no folder
  };
  const Case cases[] = {{"new", std::nullopt}, {"open to all", 0755}, {"group", 0750}, {"private", 0700}};
  for (const auto& c : cases) {
    bx_test::TempDir tmp;
    EnvGuard env;
    env.set("BX_DATA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", (tmp / "share").string());
    env.set("XDG_STATE_HOME", (tmp / "state").string());
    env.set("BX_LOG", "warn");
    const fs::path logs = tmp / "state" / "com.brastelline.player" / "logs";
    if (c.before) {
      fs::create_directories(logs);
      ::chmod(logs.c_str(), *c.before);
      ::chmod(logs.parent_path().c_str(), *c.before);
    }
    auto platform = std::make_shared<bd::platform::HeadlessPlatform>();
    auto shared = bd::setup_app(platform, test_services());
    ASSERT_TRUE(shared) << shared.error();
    platform->drain();
    EXPECT_EQ(bx_test::mode_of(logs), 0700u) << c.name;
    if (!c.before) EXPECT_EQ(bx_test::mode_of(logs.parent_path()), 0700u) << c.name;
    EXPECT_TRUE(fs::exists(logs / "player.log")) << c.name;
    (*shared)->join_tasks();
  }
}

}  // namespace
