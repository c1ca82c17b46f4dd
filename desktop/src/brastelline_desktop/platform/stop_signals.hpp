#pragma once
// The stops a user or a session asks the player for (SIGTERM, SIGINT,
// SIGHUP), caught from the first moment of the start: one that comes before
// the main loop runs is kept, so that the start ends with 0 instead of dying
// by the signal (which its supervisor would take for a crash).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brastelline_desktop::platform::stop_signals {

// Catches the stop signals from now on: early in the player's start (the
// handlers are the process's, whatever threads come later), and again once
// the libraries' set-up is done, in case one of them put its own in place.
void catch_stops();

// The first stop signal received; 0 while none came (or before catch_stops).
int received();

// A descriptor that turns readable at each stop signal, for the main loop to
// watch; -1 before catch_stops. Read it empty (it does not block) once woken.
int wake_fd();

// The program took the stop: it ends by its own path from now on.
void take();

// Watches, on a thread of its own, for a stop that the program does not take
// within `limit` of its signal: a start held inside a library call (a bus or
// a display that never answers) or a wait of its own. `held` then runs on
// that thread, to end the process. The watch ends with the object.
class StartWatch {
 public:
  StartWatch(std::chrono::milliseconds limit, std::function<void()> held);
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

 private:
  std::thread thread_;
};

}  // namespace brastelline_desktop::platform::stop_signals
