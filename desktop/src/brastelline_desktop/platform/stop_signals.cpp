#include "brastelline_desktop/platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace brastelline_desktop::platform::stop_signals {

namespace {

std::atomic<int> first_signal{0};
int pipe_fds[2] = {-1, -1};

// Only what a signal handler may do: an atomic store and a write.
void on_stop(int sig) {
  const int saved = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  if (pipe_fds[1] >= 0) {
    const char byte = 1;
    (void)!::write(pipe_fds[1], &byte, 1);  // a full pipe already wakes the loop
  }
  errno = saved;
}

}  // namespace

void catch_stops() {
  if (pipe_fds[0] < 0 && ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // Calls the signal interrupts go on: the start's steps keep their own pace.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int received() { return first_signal.load(); }

int wake_fd() { return pipe_fds[0]; }

}  // namespace brastelline_desktop::platform::stop_signals
