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
#include "bx_player/base/program_end.hpp"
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

// The runtime stops and ends (within what is left of the end's time): the
// commands it took are carried out and acknowledged before the process is
// replaced or ends.
void end_player_before_replacing(Shared& shared) {
  bx_player::runtime::begin_program_end();
  shared.quitting.set();
  stop_player(shared);
  const auto limit = bx_player::runtime::within_program_end(bx_player::runtime::runtime_stop_limit);
  if (!bx_player::runtime::wait_for_runtime_loops(limit))
    bx_player::log::warn(log_target, "restart: the player's runtime did not stop within " +
                                         std::to_string(limit.count()) + " ms");
}

// A quit came first, or during the restart's own end: the program ends, and
// nothing replaces it.
bool restart_gives_way(const Shared& shared) {
  if (!shared.quit_asked.load()) return false;
  bx_player::log::info(log_target, "restart: the program is quitting; the restart gives way");
  return true;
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
  shared->delayed.spawn([app, shared] { restart_later(app, shared); });
}

void restart_later(const App& app, const std::shared_ptr<Shared>& shared) {
  // The program's end (a quit, or another restart's end) ends the wait.
  if (shared->quitting.wait_for(shared->timing.restart_delay) && !shared->quit_asked.load()) {
    bx_player::log::info(log_target, "restart: the program is ending; the restart gives way");
    return;
  }
  if (restart_gives_way(*shared)) return;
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
      (void)bx_player::store::flush_shared_writer(bx_player::runtime::within_program_end(std::chrono::seconds(30)));
      if (restart_gives_way(*shared)) return;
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
  (void)bx_player::store::flush_shared_writer(bx_player::runtime::within_program_end(std::chrono::seconds(30)));
  if (restart_gives_way(*shared)) return;
  std::exit(supervisor::restart_exit_code);
}

void delayed_unpair(const App& app, const std::shared_ptr<Shared>& shared) {
  // At the program's end the pairing is forgotten at once, and no window
  // changes: the service holds the acknowledgement, and the next start must
  // show the pairing code.
  const bool ending = shared->quitting.wait_for(shared->timing.delayed_step);
  stop_player(*shared);
  if (auto unpaired = shared->store->unpair(); !unpaired)
    bx_player::log::warn(log_target, "unpair: the pairing record was not saved: " + unpaired.error());
  shared->set_start_bundle(BundleState::Idle);
  {
    std::lock_guard lock(shared->pairing_mutex);
    shared->pairing.reset();
  }
  if (ending) {
    bx_player::log::info(log_target, "unpair: carried out as the program ends");
    return;
  }
  if (app->window_exists("player")) (void)app->close_window("player");
  show_setup_window(*app, *shared);
}

void delayed_restart_player(const App& app, const std::shared_ptr<Shared>& shared) {
  // At the program's end no player starts again; a move's new pairing is saved already.
  if (shared->quitting.wait_for(shared->timing.delayed_step)) return;
  stop_player(*shared);
  shared->set_start_bundle(BundleState::Idle);
  start_player_task(app, shared);
}

}  // namespace brastelline_desktop
