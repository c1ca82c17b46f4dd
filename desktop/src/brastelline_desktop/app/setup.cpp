#include "brastelline_desktop/app/setup.hpp"
#include "brastelline_desktop/commands/remote_checks.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "brastelline_desktop/updates/app_update.hpp"
#include "brastelline_desktop/media/booth_link.hpp"
#include "brastelline_desktop/media/audio.hpp"
#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/platform/logger.hpp"
#include "brastelline_desktop/platform/processes.hpp"
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/commands/settings_view.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"

namespace fs = std::filesystem;

namespace brastelline_desktop {
namespace {

constexpr std::string_view platform_name = "desktop-linux";

}  // namespace

void install_player_log(const fs::path& data_dir) {
  const fs::path logs = resolve_logs_dir(data_dir);
  const char* level_text = std::getenv("BX_LOG");
  const auto level = bx_player::log::level_from_text(level_text ? level_text : "");
  // The log tells what the screen did and where it was sent: only this user
  // may read it. A folder left wider by an earlier version is narrowed; a
  // failure leaves the writer without a file, as before.
  (void)bx_player::store::secure_data_dir(logs);
  logger::install(logger::DesktopLogger::open(logs / "player.log"), level);
}

core_wasm::Result<std::shared_ptr<Shared>> setup_app(const App& app, SetupServices services) {
  // The folders and the log.
  auto data_dir = resolve_data_dir();
  if (!data_dir) return core_wasm::Error{data_dir.error()};
  set_logs_dir(resolve_logs_dir(*data_dir));
  install_player_log(*data_dir);
  bx_player::log::info(log_target, std::string(product_name) + " " + std::string(app_version) + " (" +
                                   std::string(platform_name) + ") — data in " + data_dir->string());

  auto shared = std::make_shared<Shared>();
  shared->data_dir = *data_dir;
  // The programs the player starts in groups of their own are recorded for
  // the supervisor, which ends them should this process be killed.
  processes::record_groups_in(*data_dir / processes::record_name);
  // The HTTP client: its exchanges are given up as the program ends.
  auto http_options = bx_player::api::http_client(std::string(bx_player::api::user_agent)).options();
  http_options.abandon = shared->quitting.asker();
  shared->http = bx_player::api::HttpClient(std::move(http_options));
  // The application updater: the built-in feed and key, this executable.
  shared->app_updater = updater::default_registration();
  // The settings; their environment is the pairing record's, read when asked.
  auto store_slot = std::make_shared<std::shared_ptr<bx_player::store::DeviceStore>>();
  shared->settings = bx_player::settings::PlayerSettings::load(*data_dir, [store_slot] {
    if (!*store_slot) return std::string("production");
    auto config = (*store_slot)->config();
    auto environment = config.environment ? *config.environment : bx_player::store::server_kind(config.server_url);
    return std::string(bx_player::store::environment_text(environment));
  });
  // The content cache, which the runtime is handed as well. It downloads
  // with its own client: no limit on a whole transfer (a large video over a
  // slow line takes as long as it takes), only on one that stalls.
  shared->cache = bx_player::cache::Cache::open(*data_dir, bx_player::cache::download_client());
  // The bundle folder.
  shared->bundle_dir = *data_dir / "bundles";
  // The audio thread: it may take up to 5 s to open the output, before the
  // player starts (below); the steps between go on meanwhile.
  std::shared_ptr<audio::AudioHandle> audio_handle = std::move(services.audio);
  if (!audio_handle && services.start_audio) {
    try {
      audio_handle = std::make_shared<audio::AudioHandle>(audio::start_output_thread());
    } catch (const std::system_error&) {
      return core_wasm::Error{"audio thread"};
    }
  }
  if (audio_handle) {
    // Sound downloads are given up as the program ends.
    auto sound_options = audio_handle->media_client.options();
    sound_options.abandon = shared->quitting.asker();
    audio_handle->media_client = bx_player::api::HttpClient(std::move(sound_options));
    attach_audio(*shared, audio_handle);
  }
  // The device store.
  shared->store = bx_player::store::DeviceStore::load_or_create(*data_dir);
  *store_slot = shared->store;
  // The shell's task pools: short tasks and long ones.
  shared->tasks = std::make_shared<bx_player::runtime::TaskPool>(4);
  shared->long_tasks = std::make_shared<bx_player::runtime::TaskPool>(4);
  // Keep the computer awake, beside the start: the session bus takes its
  // time to answer, or to be found missing (14 ms here without one).
  if (services.keep_awake) shared->spawn(services.keep_awake);
  if (audio_handle) {
    // Sound downloads run on the shell's task runtime.
    std::weak_ptr<bx_player::runtime::TaskPool> pool = shared->tasks;
    audio_handle->spawn = [pool](std::function<void()> task) {
      if (auto tasks = pool.lock()) bx_player::runtime::spawn(tasks->executor(), std::move(task));
    };
  }
  shared->boot_runtime = services.boot_runtime;
  install_remote_checks(app, shared);
  booth::install_booth(app, shared);
  {
    DeviceFacts facts;
    facts.renderer = core_wasm::Json::object();
    facts.platform = std::string(platform_name);
    facts.app_version = std::string(app_version);
    facts.user_agent = std::string(bx_player::api::user_agent) + " (" + std::string(platform_name) + "; GTK)";
    facts.model = system::host_name();
    facts.os = system::os_name();
    facts.arch = system::machine_arch();
    facts.screen_w = 1920;
    facts.screen_h = 1080;
    if (services.monitor_size)
      if (auto size = services.monitor_size(); size && size->first > 0 && size->second > 0) {
        facts.screen_w = size->first;
        facts.screen_h = size->second;
      }
    std::lock_guard lock(shared->device_facts_mutex);
    shared->device_facts = std::move(facts);
  }
  // The settings watcher applies the settings now and on every change.
  settings::start_watcher(app, shared, services.start_watchers);
  // Renderer messages any page emits.
  std::weak_ptr<Shared> weak = shared;
  app->listen_app_event("bx:renderer", [weak](const core_wasm::Json& payload, const std::string&) {
    if (auto state = weak.lock()) forward_render_message(*state, payload);
  });
  // Start with the system.
  apply_autostart(*app, shared->store->config().autostart);
  // The network watcher.
  if (services.start_watchers) std::thread(network_watch_loop, shared).detach();
  // The player reads once whether the output is open: it starts after the
  // audio thread has tried (or 5 s have gone).
  if (audio_handle) audio_handle->opened.wait_for(std::chrono::seconds(5));
  // The player or the setup window, never both.
  if (is_paired(shared->store->config())) {
    start_player_task(app, shared);
  } else {
    show_setup_window(*app, *shared);
  }
  // The bundle watch, on a thread of its own: it sleeps 30 minutes between turns.
  if (services.start_watchers) std::thread([app, shared] { bundle_watch_task(app, shared); }).detach();
  // The night-window update; an installed update restarts the application.
  if (services.start_watchers)
    updater::spawn_background_update(app, shared, [app, shared] { spawn_restart_later(app, shared); });
  return shared;
}

}  // namespace brastelline_desktop
