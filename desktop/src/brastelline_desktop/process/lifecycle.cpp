#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/updates/release_tree.hpp"
#include "brastelline_desktop/process/supervisor.hpp"
#include "brastelline_desktop/platform/processes.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "brastelline_desktop/updates/updater.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/store/write_behind.hpp"

namespace brastelline_desktop {
namespace {


std::mutex arguments_mutex;
std::vector<std::string> process_arguments;

// Runs the bundle check as a task of its own and waits for it at most `wait`;
// a check that takes longer goes on alone and its answer is not awaited. At
// the program's end the check gives its requests up, and the wait ends with it.
void bundle_status_within(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds wait) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  shared->spawn_long([shared, done] {
    (void)bundle_status(*shared);
    done->set_value();
  });
  finished.wait_for(wait);
}

bool paired(const Shared& shared) { return is_paired(shared.store->config()); }

// The runtime stops and ends (within its limit): the commands it took are
// carried out and acknowledged before the process is replaced or ends.
void end_player_before_replacing(Shared& shared) {
  shared.quitting.set();
  stop_player(shared);
  if (!bx_player::runtime::wait_for_runtime_loops(bx_player::runtime::runtime_stop_limit))
    bx_player::log::warn(log_target, "restart: the player's runtime did not stop within " +
                                         std::to_string(bx_player::runtime::runtime_stop_limit.count()) + " s");
}

}  // namespace

void start_player_task(const App& app, const std::shared_ptr<Shared>& shared) {
  if (shared->start_task_running.exchange(true)) return;
  shared->spawn_long([app, shared] { player_start_task(app, shared); });
}

void player_start_task(const App& app, const std::shared_ptr<Shared>& shared) {
  using bx_player::bundle::BundleKind;
  if (current_bundle_state(*shared) == BundleState::Waiting ||
      !bx_player::bundle::current_path(shared->bundle_dir, BundleKind::Renderer))
    bundle_status_within(shared, shared->timing.bundle_check_wait);
  promote_pending_bundle(*shared);
  if (current_bundle_state(*shared) == BundleState::Waiting && !shared->quitting.load())
    open_player_window(*app, *shared, player_urls(*shared, BundleState::Waiting));
  for (;;) {
    if (!paired(*shared) || shared->quitting.load()) break;
    if (auto state = current_bundle_state(*shared); state != BundleState::Waiting) {
      start_player(app, shared, state);
      break;
    }
    if (bundle_status(*shared)) promote_pending_bundle(*shared);
    if (auto state = current_bundle_state(*shared); state != BundleState::Waiting) {
      start_player(app, shared, state);
      break;
    }
    if (shared->quitting.wait_for(shared->timing.start_retry)) break;
  }
  shared->start_task_running.store(false);
}

void bundle_watch_turn(const App& app, const std::shared_ptr<Shared>& shared) {
  if (!paired(*shared)) return;
  (void)bundle_status(*shared);
  if (shared->start_bundle() == BundleState::Legacy &&
      bx_player::bundle::read_meta(shared->bundle_dir, bx_player::bundle::BundleKind::Renderer, "pending")) {
    promote_pending_bundle(*shared);
    start_player(app, shared, BundleState::Renderer);
  }
}

void bundle_watch_task(const App& app, const std::shared_ptr<Shared>& shared) {
  // Each turn runs on the pool of long tasks, which the program's end waits
  // for; this thread only waits between them, and ends with the program.
  while (!shared->quitting.wait_for(shared->timing.bundle_watch))
    shared->spawn_long([app, shared] { bundle_watch_turn(app, shared); });
}

void set_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(arguments_mutex);
  process_arguments = std::move(args);
}

void spawn_restart_later(const App& app, const std::shared_ptr<Shared>& shared) {
  std::thread([app, shared] { restart_later(app, shared); }).detach();
}

void restart_later(const App& app, const std::shared_ptr<Shared>& shared) {
  std::this_thread::sleep_for(shared->timing.restart_delay);
  if (std::getenv("BX_SUPERVISED") == nullptr) {
    // The same program with the same arguments replaces this process.
    std::vector<std::string> args;
    {
      std::lock_guard lock(arguments_mutex);
      args = process_arguments;
    }
    auto exe = system::executable_path();
    // Installed from a release package: the release "current" names, which an
    // update may have switched, not the tree this process runs from.
    if (exe)
      if (auto tree = release_tree::find(*exe)) exe = release_tree::current_program(tree->root);
    if (exe) {
      // The program that replaces this one knows nothing of what this one's
      // runtime carries out, nor of its browsers, nor of the files still to be written.
      end_player_before_replacing(*shared);
      processes::end_all_groups();
      (void)bx_player::store::flush_shared_writer();
      if (args.empty()) args.push_back(exe->string());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe->c_str(), argv.data());
    }
    bx_player::log::error(log_target, "restart: cannot start the program again; quitting");
    app->exit(0);
    return;
  }
  if (supervisor::request_restart()) {
    app->exit(supervisor::restart_exit_code);
    return;
  }
  // Without the marker the exit code alone tells the supervisor to restart.
  end_player_before_replacing(*shared);
  processes::end_all_groups();
  (void)bx_player::store::flush_shared_writer();
  std::exit(supervisor::restart_exit_code);
}

void delayed_unpair(const App& app, const std::shared_ptr<Shared>& shared) {
  std::this_thread::sleep_for(shared->timing.delayed_step);
  stop_player(*shared);
  (void)shared->store->unpair();
  shared->set_start_bundle(BundleState::Idle);
  {
    std::lock_guard lock(shared->pairing_mutex);
    shared->pairing.reset();
  }
  if (app->window_exists("player")) (void)app->close_window("player");
  show_setup_window(*app, *shared);
}

void delayed_restart_player(const App& app, const std::shared_ptr<Shared>& shared) {
  std::this_thread::sleep_for(shared->timing.delayed_step);
  stop_player(*shared);
  shared->set_start_bundle(BundleState::Idle);
  start_player_task(app, shared);
}

}  // namespace brastelline_desktop
