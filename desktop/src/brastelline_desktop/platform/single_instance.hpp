#pragma once
// One running copy per user: the first copy holds a lock file and listens on
// a Unix socket beside it; a later copy finds the lock taken, hands its
// arguments and working folder over the socket and ends. A copy that is
// ending does not take them: the later copy waits for its end and runs.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::platform {

// What became of a start's claim to be the one running copy.
enum class InstanceClaim {
  first,        // this copy runs; later copies hand over to it
  handed_over,  // another copy runs and took this copy's arguments: this copy ends
  gave_up,      // the copy holding the guard neither took them nor ended in time: this copy cannot run
  stopped,      // asked to stop while it waited for a copy to end: this copy ends
};

class SingleInstanceGuard;

// A claim's outcome; `guard` is held for `first` only.
struct InstanceStart {
  InstanceClaim claim = InstanceClaim::first;
  std::unique_ptr<SingleInstanceGuard> guard;
};

class SingleInstanceGuard {
 public:
  // Called on the guard's own thread for each later copy: true when this copy
  // took its arguments; false when this copy is ending (the later one then
  // waits for the end and runs in its place).
  using OnSecond = std::function<bool(std::vector<std::string> args, std::string cwd)>;

  // How long a later copy waits for a running copy that neither takes its
  // arguments nor ends (it may be ending slowly) before it ends itself.
  static constexpr std::chrono::milliseconds default_ending_wait{30'000};

  // Takes the guard in `folder` (made 0700 when missing; refused unless it
  // belongs to the user and only the user can enter it). Answers `first` with
  // the guard held (`on_second` is then called for each later copy);
  // `handed_over` once the running copy took `args`; `gave_up` when the copy
  // holding the lock neither took them nor ended within `ending_wait`;
  // `stopped` when `stop_asked` says so while this copy waits. The log says
  // which, and what the other copy answered.
  static core_wasm::Result<InstanceStart> acquire(const std::string& folder, const std::string& app_id,
                                                  const std::vector<std::string>& args, OnSecond on_second,
                                                  std::chrono::milliseconds ending_wait = default_ending_wait,
                                                  std::function<bool()> stop_asked = nullptr);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  SingleInstanceGuard() = default;
  void listen_loop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  OnSecond on_second_;
  std::thread thread_;
};

// The folder the guard uses by default: $XDG_RUNTIME_DIR, else
// "<temp>/brastelline-<uid>".
std::string default_runtime_dir();

// Makes `folder` when missing (0700) and checks that it belongs to the user
// and that no one else can enter or write it.
core_wasm::Result<void> ensure_private_folder(const std::string& folder);

}  // namespace brastelline_desktop::platform
