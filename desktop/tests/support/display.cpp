/*
 * Makes sure GTK tests have an X display, starting an Xvfb child when the environment names none.
 * The first call to ensure_display does the work; later calls return the stored problem or ask the
 * GTK platform again. The child writes its display number into a pipe, the parent turns it into
 * DISPLAY, and an exit handler ends the child through the shared pid.
 */
#include "support/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "brastelline_desktop/platform/gtk_platform.hpp"

extern char** environ;

namespace bx_test {

namespace {

pid_t xvfb_pid = -1;

// Resets the pid, so the exit handler does nothing once the failure path below has already called
// this. The wait reaps the child.
void stop_xvfb() {
  if (xvfb_pid > 0) {
    ::kill(xvfb_pid, SIGTERM);
    int status = 0;
    ::waitpid(xvfb_pid, &status, 0);
    xvfb_pid = -1;
  }
}

// An empty PATH entry means the current directory, and `<=` lets a trailing colon count as one:
// with "/a:" the second pass starts at 3, the size, and tries "./" plus the name. Returns an empty
// string when nothing matches.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::optional<std::string> ensure_display() {
  static std::once_flag once;
  static std::optional<std::string> problem;
  std::call_once(once, [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') return;
    std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
      problem = "no DISPLAY and no Xvfb to start one";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      problem = "cannot make a pipe for Xvfb";
      return;
    }
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {xvfb, "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv;
    // These pointers lead into `args`, which must not change before the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&xvfb_pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      problem = "cannot start Xvfb";
      return;
    }
    std::atexit(stop_xvfb);
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      // A newline ends the number. A read of 0 means the child is gone, which can be seen because
      // the parent closed its own write end above.
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop_xvfb();
      problem = "Xvfb gave no display number";
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  });
  if (problem) return problem;
  return brastelline_desktop::platform::GtkPlatform::display_problem();
}

}  // namespace bx_test
