#include "brastelline_desktop/platform/stop_signals.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace brastelline_desktop::platform::stop_signals {

namespace {

std::atomic<int> first_signal{0};
int pipe_fds[2] = {-1, -1};
// Posted at each stop signal (and to end a watch), for the watch's thread.
sem_t watch_wake;
std::atomic<bool> watch_wake_ready{false};

// The stop taken, and the watch's end: what the watch waits for once a stop came.
std::mutex taken_mutex;
std::condition_variable taken_changed;
bool taken = false;
bool watch_ending = false;

// Only what a signal handler may do: an atomic store, a write and a semaphore's post.
void on_stop(int sig) {
  const int saved = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  if (pipe_fds[1] >= 0) {
    const char byte = 1;
    (void)!::write(pipe_fds[1], &byte, 1);  // a full pipe already wakes the loop
  }
  if (watch_wake_ready.load()) (void)::sem_post(&watch_wake);
  errno = saved;
}

}  // namespace

void catch_stops() {
  if (pipe_fds[0] < 0 && ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  if (!watch_wake_ready.load() && ::sem_init(&watch_wake, 0, 0) == 0) watch_wake_ready = true;
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // Calls the signal interrupts go on: the start's steps keep their own pace.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int received() { return first_signal.load(); }

int wake_fd() { return pipe_fds[0]; }

void take() {
  {
    std::lock_guard lock(taken_mutex);
    taken = true;
  }
  taken_changed.notify_all();
}

StartWatch::StartWatch(std::chrono::milliseconds limit, std::function<void()> held) {
  if (!watch_wake_ready.load()) return;
  {
    std::lock_guard lock(taken_mutex);
    watch_ending = false;
  }
  thread_ = std::thread([limit, held = std::move(held)] {
    for (;;) {
      while (::sem_wait(&watch_wake) != 0 && errno == EINTR) {
      }
      std::unique_lock lock(taken_mutex);
      if (watch_ending) return;
      if (received() == 0) continue;
      if (taken_changed.wait_for(lock, limit, [] { return taken || watch_ending; })) return;
      lock.unlock();
      held();
      return;
    }
  });
}

StartWatch::~StartWatch() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(taken_mutex);
    watch_ending = true;
  }
  taken_changed.notify_all();
  (void)::sem_post(&watch_wake);
  thread_.join();
}

}  // namespace brastelline_desktop::platform::stop_signals
