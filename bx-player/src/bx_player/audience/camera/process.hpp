#pragma once
// Camera programs as child processes: started with posix_spawnp, standard
// input from /dev/null, standard output (and optionally error output) on
// close-on-exec pipes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bx_player::camera {

// A running camera program with the pipe ends the player holds. Closing and
// reaping are explicit: `kill_child` ends it, `wait_child` reaps it.
struct ChildProcess {
  pid_t pid = -1;
  int out_fd = -1;  // its standard output (taken out by the reader)
  int err_fd = -1;  // its error output, when piped (taken out by the size thread)
};

struct SpawnError {
  bool not_found = false;  // the program does not exist (ENOENT)
  std::string text;        // the system's error text
};

// Starts `argv[0]` searched in PATH. `pipe_stderr` pipes the error output,
// otherwise it goes to /dev/null.
std::variant<ChildProcess, SpawnError> spawn_child(const std::vector<std::string>& argv, bool pipe_stderr);

// Ends the program at once (SIGKILL); an already gone process counts as done.
void kill_child(const ChildProcess& child);
// Waits for the program to exit and closes every pipe end still held.
void wait_child(ChildProcess& child);
// Closes the pipe ends still held without waiting.
void close_child_pipes(ChildProcess& child);

// Reads exactly `len` bytes; false at end of file or on an error.
bool read_exact(int fd, void* buf, std::size_t len);

}  // namespace bx_player::camera
