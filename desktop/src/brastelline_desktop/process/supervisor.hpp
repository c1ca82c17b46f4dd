#pragma once
// The supervisor: the program started by the user or at login starts itself
// again as the supervised player, waits for it, and decides from its exit and
// the "restart-requested" marker whether to start it again, at once or after
// a crash delay, or to end.
//
// Exit codes of the player: 0 quit (the supervisor ends), 75 restart requested
// (started again at once, from the release "current" names when installed
// from a release package: after an update the supervisor first starts itself
// again from the new release), 69 it could not start beside a copy that holds
// the guard and neither took its arguments nor ended (the supervisor ends with
// the same code), anything else a crash. A death by a stop signal (SIGTERM,
// SIGINT, SIGHUP: a user's or a session's stop, which reached the player
// before it could take it) ends the supervisor; by any other signal, a crash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brastelline_desktop/updates/release_tree.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::supervisor {

inline constexpr int restart_exit_code = 75;
inline constexpr int not_started_exit_code = 69;
inline constexpr std::string_view marker_name = "restart-requested";
inline constexpr std::string_view crash_log_name = "crashes.txt";

// False when BX_SUPERVISED or BX_NO_SUPERVISOR is present (with any value).
bool should_supervise();

// BX_DATA_DIR unchanged when present; else the user's application-data folder
// joined with the application identifier; none when that cannot be resolved.
std::optional<std::filesystem::path> data_dir();

// Removes the marker; true when it existed and was removed.
bool take_restart_marker(const std::optional<std::filesystem::path>& dir);
// Writes "1" into the marker of the data folder (creating the folder); false
// without a data folder or on any file error.
bool request_restart();

// Records one crash at `now_ms` in the crash log and answers the delay before
// the next start: 600 s after more than 7 crashes in 30 minutes, 60 s after 4
// or more in 10 minutes, else 2 s.
std::chrono::seconds record_crash(const std::filesystem::path& crash_log, std::uint64_t now_ms);

// How a child ended.
struct ChildEnd {
  bool signalled = false;  // killed by a signal (code is then the signal number)
  int code = 0;
};

// "exit code: 1", "exit code: 0xc0000005" (codes with the highest of 32 bits
// set), or "signal: 11 (SIGSEGV)" for a death by a signal.
std::string status_text(const ChildEnd& end);

// What the loop needs of the world; run_supervisor fills it from the process.
struct Options {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
  std::optional<std::filesystem::path> data_dir;
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::chrono::seconds)> sleep;  // ends early when asked to stop
  // One line of the supervisor's own: to the standard error stream, and to
  // the log file in the logs folder at that level.
  std::function<void(bx_player::log::Level, const std::string&)> print;
  std::function<bool(const std::filesystem::path&)> restart_after_crash;
  // Installed from a release package: the install root and the release this
  // supervisor runs from. The player is then started as
  // <root>/current/bin/brastelline_desktop.
  std::optional<release_tree::InstallTree> install_tree;
  // Starts the supervisor again from this program in place of this process;
  // returns only when that failed.
  std::function<void(const std::filesystem::path& program)> reexec;
};

// The supervisor loop. The exit code the process ends with once the work is
// done (0, or not_started_exit_code after a player that could not start);
// none when the very first start of the child failed and this process must
// run the player itself. SIGTERM, SIGINT and SIGHUP received while it runs
// are passed on to the child, and the loop then ends once the child has ended.
std::optional<int> supervise(const Options& options);

// supervise() with the running executable, the process's arguments, the
// process's clock and standard error stream; none when the executable's path
// cannot be read.
std::optional<int> run_supervisor(int argc, char** argv);

}  // namespace brastelline_desktop::supervisor
