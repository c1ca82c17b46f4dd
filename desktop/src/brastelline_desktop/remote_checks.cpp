/*
 * Builds the channel tests and the live monitors and stores both in the shared state. Each gets a
 * set of callbacks instead of direct access: window steps are posted to the platform's main
 * thread, and timed or spawned work goes to the task runtime. The callbacks hold the platform and
 * the state weakly, because the state owns the objects that keep them and a strong pointer would
 * form a cycle. Work that comes after either is gone is dropped.
 */
#include "brastelline_desktop/remote_checks.hpp"

#include <thread>

#include "brastelline_desktop/chtest.hpp"
#include "brastelline_desktop/monitor.hpp"
#include "brastelline_desktop/shared.hpp"
#include "bx_player/log.hpp"

namespace brastelline_desktop {

namespace {

using After = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// The time limit waits on a thread of its own (a pending timer would hold the
// task runtime open at exit), then runs its step on the task runtime.
After timer_on(const std::shared_ptr<Shared>& shared) {
  std::weak_ptr<Shared> weak = shared;
  return [weak](std::chrono::milliseconds delay, std::function<void()> work) {
    std::thread([weak, delay, work = std::move(work)] {
      std::this_thread::sleep_for(delay);
      // The state may have gone during the sleep; the step is then dropped.
      if (auto state = weak.lock()) state->spawn(work);
    }).detach();
  };
}

// An off-screen window with one of the shell's pages: never on a screen.
void open_check_window(platform::Platform& app, const std::string& label, const std::string& path,
                       const std::string& title, std::string_view target, std::string_view what) {
  // Labels are reused from check to check, so a window left from the last one goes first.
  if (app.window_exists(label)) (void)app.close_window(label);
  platform::WindowOptions o;
  o.label = label;
  o.page = platform::Page::external("http://bx-asset.localhost" + path);
  o.title = title;
  o.width = 320;
  o.height = 180;
  o.decorations = false;
  o.focused = false;
  o.resizable = false;
  auto made = app.create_window(o);
  // Moved only after creation succeeded, so `made` keeps the first failure for the warning below.
  if (made) made = app.set_outer_position(label, -32000, -32000);
  if (!made) bx_player::log::warn(target, std::string(what) + " window: " + made.error());
}

}  // namespace

void install_remote_checks(const std::shared_ptr<platform::Platform>& app, const std::shared_ptr<Shared>& shared) {
  std::weak_ptr<platform::Platform> weak_app = app;
  // Wraps a window step so that it can be called from another thread. The platform is locked
  // twice, as it may end between the call and the step's turn on the main thread.
  auto post = [weak_app](std::function<void(platform::Platform&)> step) {
    return [weak_app, step] {
      auto a = weak_app.lock();
      if (!a) return;
      std::weak_ptr<platform::Platform> again = a;
      a->run_on_main([again, step] {
        if (auto b = again.lock()) step(*b);
      });
    };
  };
  auto close_step = [](std::string label) {
    return [label](platform::Platform& a) {
      // The window may be closed already, which makes a second close harmless.
      if (a.window_exists(label)) (void)a.close_window(label);
    };
  };

  chtest::Surroundings tests;
  tests.open_window = post([](platform::Platform& a) {
    open_check_window(a, "chtest", "/chtest/index.html", "Brastelline channel test", chtest::log_target,
                      "channel test");
  });
  tests.close_window_step = post(close_step("chtest"));
  tests.after = timer_on(shared);
  std::weak_ptr<Shared> weak = shared;
  tests.spawn = [weak](std::function<void()> work) {
    if (auto state = weak.lock()) state->spawn(std::move(work));
  };
  tests.probe_options = shared->http.options();
  shared->chtests = std::make_shared<chtest::ChannelTests>(std::move(tests));

  monitor::Surroundings monitors;
  monitors.open_window = post([](platform::Platform& a) {
    open_check_window(a, "monitor", "/monitor/index.html", std::string(monitor::monitor_title), monitor::log_target,
                      "monitor");
  });
  monitors.close_window_step = post(close_step("monitor"));
  monitors.after = timer_on(shared);
  monitors.capture = monitor::gtk_window_capture();
  shared->monitors = std::make_shared<monitor::LiveMonitors>(std::move(monitors));
}

}  // namespace brastelline_desktop
