/*
 * Gives the channel test and the live monitor what they need from the running shell, then stores
 * both in the shared state. Each has its own off-screen page, kept alive by the closures that open
 * and close it. Window steps travel through the main thread and timed steps through the task
 * runtime. Both routes hold the shell weakly, so a step that comes due after the shell has gone is
 * dropped.
 */
#include "brastelline_desktop/commands/remote_checks.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/commands/chtest_pages.hpp"
#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/host/content.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop {

namespace {

using ChecksAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// The time limit waits on a thread of its own (a pending timer would hold the
// task runtime open at exit), then runs its step on the task runtime.
ChecksAfter checks_timer(const std::shared_ptr<Shared>& shared) {
  // Weak, because the timer ends up inside objects that the shared state itself owns; a strong
  // pointer here could keep that state alive for good.
  std::weak_ptr<Shared> weak = shared;
  return [weak](std::chrono::milliseconds delay, std::function<void()> work) {
    std::thread([weak, delay, work = std::move(work)] {
      std::this_thread::sleep_for(delay);
      // The state is looked up after the sleep, not before, so a waiting timer does not prolong
      // its life.
      if (auto state = weak.lock()) state->spawn(work);
    }).detach();
  };
}

// The page of one check: a headless browser on the shell's page server.
std::shared_ptr<chtest_pages::CheckPage> checks_page(const std::shared_ptr<platform::Platform>& app,
                                                    const std::shared_ptr<Shared>& shared, std::string label) {
  // Built once per page; every set of routes the factory below returns points to these same
  // sources.
  auto sources = std::make_shared<AssetSources>();
  sources->embedded = host_pages::embedded;
  add_check_routes(*sources, shared);
  std::weak_ptr<platform::Platform> weak_app = app;
  std::weak_ptr<Shared> weak = shared;
  return std::make_shared<chtest_pages::CheckPage>([label, sources, weak_app, weak] {
    chtest_pages::PageRoutes routes;
    routes.label = label;
    routes.sources = sources;
    routes.dispatch = [weak_app, weak](platform::PageCall call) {
      auto a = weak_app.lock();
      invoke_handler(a, weak.lock(), std::move(call));
    };
    return routes;
  });
}

}  // namespace

void install_remote_checks(const std::shared_ptr<platform::Platform>& app, const std::shared_ptr<Shared>& shared) {
  // The profiles of browsers whose player was killed: none of them is in use now.
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  // Without a known temporary folder the cleanup is skipped and the installation goes on.
  if (!ec)
    if (const auto removed = chtest_pages::BrowserProcess::clear_stale_profiles(temp); removed > 0)
      bx_player::log::info(log_target, "removed " + std::to_string(removed) + " browser profiles left in " +
                                           temp.string() + " by a player that no longer runs");
  // Window steps run on the main thread, in the order they were posted.
  std::weak_ptr<platform::Platform> weak_app = app;
  // Wraps a step in two stages: calling the result only queues the step, and the step itself runs
  // later on the main thread. A caller therefore cannot take its return as a sign that the window
  // is already open or closed.
  auto post = [weak_app](std::function<void()> step) {
    return [weak_app, step] {
      if (auto a = weak_app.lock()) a->run_on_main(step);
    };
  };
  auto test_page = checks_page(app, shared, "chtest");
  auto monitor_page = checks_page(app, shared, "monitor");

  chtest::Surroundings tests;
  tests.open_window = post([test_page] {
    if (auto opened = test_page->open(); !opened)
      bx_player::log::warn(chtest::log_target, "channel test window: " + opened.error());
  });
  tests.close_window_step = post([test_page] { test_page->close(); });
  tests.after = checks_timer(shared);
  std::weak_ptr<Shared> weak = shared;
  tests.spawn = [weak](std::function<void()> work) {
    if (auto state = weak.lock()) state->spawn(std::move(work));
  };
  tests.probe_options = shared->http.options();
  // The surroundings are moved away here, so every callback has to be set above this line.
  shared->chtests = std::make_shared<chtest::ChannelTests>(std::move(tests));

  monitor::Surroundings monitors;
  monitors.open_window = post([monitor_page] {
    if (auto opened = monitor_page->open(); !opened)
      bx_player::log::warn(monitor::log_target, "monitor window: " + opened.error());
  });
  monitors.close_window_step = post([monitor_page] { monitor_page->close(); });
  monitors.after = checks_timer(shared);
  monitors.capture = monitor::gtk_window_capture();
  shared->monitors = std::make_shared<monitor::LiveMonitors>(std::move(monitors));
}

}  // namespace brastelline_desktop
