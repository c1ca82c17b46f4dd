/*
 * Holds the shell state's waiting, thread counting and shutdown steps. QuitMark and DelayedJobs
 * keep their mutex and condition in a separately shared state, so a detached thread or an asker
 * can still use it after the owning object is gone. Both change that state under the mutex and
 * wake the waiters after releasing it.
 */
#include "brastelline_desktop/host/shared.hpp"

#include <signal.h>

#include <thread>

#include "bx_player/content/bundle.hpp"
#include "bx_player/base/helpers.hpp"

namespace brastelline_desktop {

bool is_paired(const bx_player::store::ShellConfig& config) {
  return config.server_url.has_value() && config.player_key.has_value() &&
         !bx_player::trim_white_space(*config.player_key).empty();
}

void stop_child(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.pid) return;
  ::kill(*slot.pid, SIGKILL);  // a child that already ended: ignored
  // Emptying the slot keeps a later call from signalling a process number the system may have
  // given to another program.
  slot.pid.reset();
}

void QuitMark::set() {
  {
    // The flag is atomic, but setting it under the mutex still matters: a waiter that had just
    // read false could otherwise miss the wake-up and sleep out its whole duration.
    std::lock_guard lock(state_->mutex);
    state_->set = true;
  }
  state_->changed.notify_all();
}

bool QuitMark::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, duration, [&] { return state_->set.load(); });
}

std::function<bool()> QuitMark::asker() const {
  return [state = state_] { return state->set.load(); };
}

void DelayedJobs::spawn(std::function<void()> job) {
  {
    // Counted before the thread exists, so a wait() right after spawn cannot see zero and return
    // too early.
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  std::thread([state = state_, job = std::move(job)] {
    // Counted off however the job ends.
    struct Ended {
      State& state;
      ~Ended() {
        {
          std::lock_guard lock(state.mutex);
          --state.running;
        }
        state.changed.notify_all();
      }
    } ended{*state};
    job();
  }).detach();
}

bool DelayedJobs::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

Shared::~Shared() {
  // No child outlives the shell.
  stop_child(managed_child);
}

bx_player::store::ShellConfig Shared::pairing_record() { return store->config(); }

PlayerUrlSources Shared::player_url_sources() {
  using bx_player::bundle::BundleKind;
  auto version = [&](BundleKind kind) -> std::optional<std::string> {
    auto current = bx_player::bundle::current_path(bundle_dir, kind);
    return current ? std::optional(current->second.version) : std::nullopt;
  };
  return PlayerUrlSources{store->config(), version(BundleKind::Renderer), version(BundleKind::StockRenderer),
                          version(BundleKind::Player), stock_renderer.load()};
}

std::optional<std::uint32_t> Shared::rotation() {
  if (!settings) return std::nullopt;
  return settings->effective().rotation;
}

void Shared::spawn(std::function<void()> task) { bx_player::runtime::spawn(tasks->executor(), std::move(task)); }

void Shared::spawn_long(std::function<void()> task) {
  bx_player::runtime::spawn(long_tasks->executor(), std::move(task));
}

void Shared::join_tasks() {
  // The long pool ends first, while the other one still takes work, so a long task that spawns a
  // short one finds its pool open.
  if (long_tasks) long_tasks->join();
  if (tasks) tasks->join();
}

void Shared::views_ready() {
  std::lock_guard lock(player_events_mutex);
  if (player_events) player_events->send(bx_player::runtime::ViewsReady{});
}

}  // namespace brastelline_desktop
