/*
 * Runs a camera program with its output on pipes, reads from those pipes and ends the program,
 * each as a separate step. `spawn_child` hands back the pid and the read ends as plain numbers, so
 * nothing is released until `wait_child` or `close_child_pipes` is called. A killed program stays
 * a zombie until `wait_child` reaps it.
 */
#include "bx_player/audience/camera/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace bx_player::camera {

namespace {

// The reset to -1 makes a second close do nothing instead of closing a number that has been reused
// since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::variant<ChildProcess, SpawnError> spawn_child(const std::vector<std::string>& argv, bool pipe_stderr) {
  if (argv.empty()) return SpawnError{false, "no program"};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return SpawnError{false, std::strerror(errno)};
  if (pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    // Kept first, because the closes below may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SpawnError{false, std::strerror(e)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (pipe_stderr)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With a write end still open here, reads would never see end of file after the child exits.
  if (pipe_stderr) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (pipe_stderr) ::close(err[0]);
    // posix_spawnp returns its error number, so the text comes from `rc` and not from errno.
    return SpawnError{rc == ENOENT, std::strerror(rc)};
  }
  return ChildProcess{pid, out[0], pipe_stderr ? err[0] : -1};
}

void kill_child(const ChildProcess& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);  // ESRCH: already gone, done
}

void close_child_pipes(ChildProcess& child) {
  close_fd(child.out_fd);
  close_fd(child.err_fd);
}

// Blocks until the program exits, so one that does not end by itself must be killed first.
void wait_child(ChildProcess& child) {
  close_child_pipes(child);
  if (child.pid > 0) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Keeps a later `kill_child` from signalling a reused pid.
  child.pid = -1;
}

bool read_exact(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::read(fd, p, len);
    // A pipe may deliver less than asked: 4 of 10 bytes move `p` by 4 and leave 6 to read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace bx_player::camera
