/*
 * Runs the player as a child process and decides from its end whether to start it again, to hand
 * over to a newer release, or to stop. run_supervisor fills Options from the process and gives
 * them to supervise, whose loop forks and waits in start_and_wait, then weighs the stop signal,
 * the restart marker and the exit status in a fixed order. The signal handler and the loop share
 * the child's id and the received signal through two atomics. Crash times are kept in a file, so
 * the growing delay outlasts one supervisor.
 */
#include "brastelline_desktop/process/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "brastelline_desktop/platform/folders.hpp"
#include "brastelline_desktop/platform/log_target.hpp"
#include "brastelline_desktop/platform/logger.hpp"
#include "brastelline_desktop/platform/processes.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/settings/settings.hpp"


namespace fs = std::filesystem;

namespace brastelline_desktop::supervisor {
namespace {

using bx_player::log::Level;

constexpr std::uint64_t thirty_minutes_ms = 1'800'000;
constexpr std::uint64_t ten_minutes_ms = 600'000;
// Must stay above the 7 crashes record_crash compares with, or the longest delay could not be
// reached.
constexpr std::size_t kept_crashes = 20;
// One list serves the handlers, the mask held around the fork, the reset in the child and the test
// for a player that was stopped, so these cannot drift apart.
constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP};

// The child being waited for (0: none) and the stop signal received (0: none).
std::atomic<pid_t> child_pid{0};
std::atomic<int> stop_signal{0};

// Runs as a signal handler, so it keeps to atomics and kill(), which are allowed there. The number
// is stored for supervise, which reads it once the child has ended.
void on_stop_signal(int sig) {
  stop_signal.store(sig);
  // Without the test for a positive id, kill(0, sig) would signal this process's whole group while
  // no child runs.
  if (pid_t pid = child_pid.load(); pid > 0) ::kill(pid, sig);
}

// Installs the forwarding handlers for the life of the guard.
class SignalForwarding {
 public:
  SignalForwarding() {
    // Forgets a signal left from an earlier supervise() before the handlers go in; it would end
    // the new loop at once.
    stop_signal.store(0);
    struct sigaction action {};
    // SA_RESTART is not set, so a stop signal can interrupt read() and waitpid() with EINTR;
    // start_and_wait repeats both.
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i)
      ::sigaction(forwarded_signals[i], &action, &previous_[i]);
  }
  // Gives the earlier handlers back, which matters when supervise answers none and this process
  // goes on as the player itself.
  ~SignalForwarding() {
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i)
      ::sigaction(forwarded_signals[i], &previous_[i], nullptr);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

 private:
  struct sigaction previous_[std::size(forwarded_signals)] {};
};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : forwarded_signals) sigaddset(&set, sig);
  return set;
}

// Reads one line of the crash log: " +1500\r" gives 1500, while "", "-5", "12x" and a number
// beyond 64 bits give none, and record_crash then skips the line.
std::optional<std::uint64_t> read_time(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// Starts the child and waits for it. The error is the system's text.
struct Started {
  // None when the child could not be started or waited for; `error` then holds the reason.
  std::optional<ChildEnd> end;
  std::string error;
};

Started start_and_wait(const Options& options) {
  // Everything the child needs is made before the fork: after it, the child
  // only calls what is safe in a copy of a threaded process.
  std::vector<std::string> args;
  args.push_back(options.executable.string());
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not grow from here on: moving a short
  // string moves its characters too.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The entry makes should_supervise false in the child, which would otherwise supervise a player
  // of its own.
  std::vector<std::string> env = processes::environment_with({"BX_SUPERVISED=1"});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec makes the pipe tell the outcome of the exec: success closes the write end and
  // the parent reads end of file, failure sends the error number.
  if (::pipe2(report, O_CLOEXEC) != 0) return {std::nullopt, std::strerror(errno)};

  // Stop signals wait until the child's id is known, so none is lost.
  sigset_t set = stop_set(), previous;
  ::sigprocmask(SIG_BLOCK, &set, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The player dies with its supervisor instead of being orphaned.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The supervisor may have died between fork and prctl, when no death signal was arranged yet;
    // a changed parent id shows it.
    if (::getppid() != parent) ::_exit(1);
    // Done before the mask is lifted: the inherited handler would only note a stop signal in the
    // child's copy of the atomics, and the child would go on.
    for (int sig : forwarded_signals) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[0]);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, since a successful one does not return.
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Kept now, because the calls below may overwrite errno before the failure is reported.
  const int fork_errno = errno;
  // Stored while the stop signals are still blocked, so that one pending since the fork finds the
  // child's id when its handler runs.
  if (pid > 0) child_pid.store(pid);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {std::nullopt, std::strerror(fork_errno)};
  }

  int exec_errno = 0;
  ssize_t got;
  // Blocks until the child has either replaced itself or reported its error number.
  do got = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  pid_t waited;
  // A forwarded stop signal interrupts this wait; repeating it lets the player finish its own
  // shutdown.
  do waited = ::waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  const int wait_errno = errno;
  child_pid.store(0);

  // Looked at after waitpid, so a child whose exec failed has been reaped as well.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return {std::nullopt, std::strerror(exec_errno)};
  if (waited < 0) return {std::nullopt, std::strerror(wait_errno)};
  if (WIFSIGNALED(status)) return {ChildEnd{true, WTERMSIG(status)}, {}};
  return {ChildEnd{false, WEXITSTATUS(status)}, {}};
}

// Ends the process groups a player recorded and left running (a player that
// was killed cannot end its browsers itself).
void end_left_behind(const Options& options) {
  if (!options.data_dir) return;
  const std::size_t ended = processes::end_recorded_groups(*options.data_dir / processes::record_name);
  if (ended > 0)
    options.print(Level::warn, "supervisor: ended " + std::to_string(ended) + " process group" + (ended == 1 ? "" : "s") +
                  " the player left running");
}

}  // namespace

bool should_supervise() {
  return std::getenv("BX_SUPERVISED") == nullptr && std::getenv("BX_NO_SUPERVISOR") == nullptr;
}

// The supervisor and the player must get the same folder here: request_restart writes the marker
// there and supervise looks for it there.
std::optional<fs::path> data_dir() {
  if (const char* dir = std::getenv("BX_DATA_DIR")) return fs::path(dir);
  if (auto roaming = system::roaming_data_dir()) return *roaming / app_identifier;
  return std::nullopt;
}

bool take_restart_marker(const std::optional<fs::path>& dir) {
  if (!dir) return false;
  std::error_code ec;
  // A missing marker is no error: remove answers false and leaves `ec` clear.
  return fs::remove(*dir / marker_name, ec) && !ec;
}

bool request_restart() {
  auto dir = data_dir();
  if (!dir) return false;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return false;
  std::ofstream out(*dir / marker_name, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << '1';
  // Closed before the test, since a full disk may show only when the buffered byte is written out.
  out.close();
  return !out.fail();
}

// The present crash counts too. With crashes at minutes 0, 3 and 6 and one now at minute 9, four
// lie within ten minutes and the answer is 60 s; the eighth within half an hour gives 600 s.
std::chrono::seconds record_crash(const fs::path& crash_log, std::uint64_t now_ms) {
  std::vector<std::uint64_t> times;
  {
    std::ifstream in(crash_log, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
      if (auto t = read_time(line)) times.push_back(*t);
  }
  times.push_back(now_ms);
  // Times ahead of the clock, as after it was set back, go first: the unsigned subtraction would
  // wrap for them. A crash exactly 30 minutes old is dropped too.
  std::erase_if(times, [&](std::uint64_t t) { return t > now_ms || now_ms - t >= thirty_minutes_ms; });
  std::sort(times.begin(), times.end());
  if (times.size() > kept_crashes) times.erase(times.begin(), times.end() - kept_crashes);

  std::error_code ec;
  if (crash_log.has_parent_path()) fs::create_directories(crash_log.parent_path(), ec);
  std::string text;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(times[i]);
  }
  {
    std::ofstream out(crash_log, std::ios::binary | std::ios::trunc);
    out << text;  // a failed write still leaves the delay to answer
  }

  auto within = [&](std::uint64_t span) {
    return std::count_if(times.begin(), times.end(),
                         [&](std::uint64_t t) { return t <= now_ms && now_ms - t < span; });
  };
  // The longer span is tested first, because eight crashes within ten minutes meet both conditions
  // and must get the longer delay.
  if (within(thirty_minutes_ms) > 7) return std::chrono::seconds(600);
  if (within(ten_minutes_ms) >= 4) return std::chrono::seconds(60);
  return std::chrono::seconds(2);
}

std::string status_text(const ChildEnd& end) {
  if (end.signalled) {
    std::string text = "signal: " + std::to_string(end.code);
    // A signal missing from the table is shown by its number alone.
    if (const char* name = signal_name(end.code)) text += std::string(" (") + name + ")";
    return text;
  }
  const auto code = static_cast<std::uint32_t>(end.code);
  if ((code & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::optional<int> supervise(const Options& options) {
  SignalForwarding forwarding;
  bool started_before = false;
  // What a player killed with its supervisor left; later, each run's own after it.
  end_left_behind(options);
  for (;;) {
    // A marker left from before this start would otherwise make the coming end of the player look
    // like a restart request.
    take_restart_marker(options.data_dir);
    if (stop_signal.load() != 0) return 0;
    Started run = start_and_wait(options);
    end_left_behind(options);
    if (!run.end) {
      options.print(Level::error, "supervisor: could not start the player: " + run.error);
      // None tells the caller to run the player itself, which fits only the first start; after a
      // player has run, a failed start ends the work with 0.
      return started_before ? std::optional<int>(0) : std::nullopt;
    }
    started_before = true;
    // Taken before the stop test, so that a stop does not leave the marker behind.
    const bool marker = take_restart_marker(options.data_dir);
    // Asked to stop: the signal went on to the player, which has now ended.
    if (stop_signal.load() != 0) {
      options.print(Level::info, "supervisor: stopping; the player ended (" + status_text(*run.end) + ")");
      return 0;
    }
    // Marker or code 75 is enough alone. The code counts only for a normal exit, as it is a signal
    // number otherwise.
    if (marker || (!run.end->signalled && run.end->code == restart_exit_code)) {
      // An update switched "current": the new release's supervisor takes over.
      if (options.install_tree && options.reexec && release_tree::current_moved(*options.install_tree)) {
        const auto program = release_tree::current_program(options.install_tree->root);
        options.print(Level::info, "supervisor: the player was updated; starting " + program.string());
        options.reexec(program);
        // Back only when that failed: this supervisor starts the new player itself.
      }
      continue;
    }
    // A stop sent to the player itself (a session that ends, a user's kill)
    // that came before the player could take it: a stop, not a crash.
    if (run.end->signalled && std::find(std::begin(forwarded_signals), std::end(forwarded_signals), run.end->code) !=
                                  std::end(forwarded_signals)) {
      options.print(Level::info, "supervisor: the player was stopped (" + status_text(*run.end) + "); stopping");
      return 0;
    }
    // Another copy holds the guard and would not let it run: starting it again would meet the same.
    if (!run.end->signalled && run.end->code == not_started_exit_code) {
      options.print(Level::error, "supervisor: the player could not start beside another copy (" +
                                      status_text(*run.end) + "); stopping");
      return not_started_exit_code;
    }
    if (!run.end->signalled && run.end->code == 0) return 0;
    // Without a data folder there is neither a crash log to derive a delay from nor a setting to
    // ask, so a crash ends the loop.
    if (!options.data_dir) return 0;
    const std::string status = status_text(*run.end);
    // Asked after each crash and not once at the start, so a change of the setting while the
    // player runs takes effect.
    if (!options.restart_after_crash(*options.data_dir)) {
      options.print(Level::warn, "supervisor: the player stopped (" + status + "); restart after a crash is off");
      return 0;
    }
    const auto delay = record_crash(*options.data_dir / crash_log_name, options.now_ms());
    options.print(Level::warn, "supervisor: the player stopped (" + status + "); starting it again in " +
                  std::to_string(delay.count()) + " s");
    options.sleep(delay);
    if (stop_signal.load() != 0) return 0;
  }
}

std::optional<int> run_supervisor(int argc, char** argv) {
  auto exe = system::executable_path();
  if (!exe) return std::nullopt;
  Options options;
  options.executable = *exe;
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  // Installed from a release package: the player is the release "current"
  // names, never this process's own file, which an update leaves behind.
  options.install_tree = release_tree::find(*exe);
  if (options.install_tree) options.executable = release_tree::current_program(options.install_tree->root);
  options.data_dir = data_dir();
  // The lines go where the player's go: the logs folder's "player.log".
  const fs::path logs = resolve_logs_dir(options.data_dir.value_or(fs::path()));
  // Without an absolute logs folder the file name stays empty and the lines go to standard error
  // alone.
  options.print = [log_file = logs.is_absolute() ? logs / "player.log" : fs::path()](Level level,
                                                                                    const std::string& line) {
    std::string text = line + "\n";
    (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (log_file.empty()) return;
    bx_player::log::Record record;
    record.level = level;
    record.target = std::string(log_target);
    record.message = line;
    record.at = std::chrono::system_clock::now();
    (void)logger::append_record(log_file, record);
  };
  // execv passes on this process's own environment. BX_SUPERVISED was added only to the child's
  // copy, so the new release still finds that it should supervise.
  options.reexec = [arguments = options.arguments, print = options.print](const fs::path& program) {
    std::vector<std::string> args;
    args.push_back(program.string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv_out;
    for (auto& a : args) argv_out.push_back(a.data());
    argv_out.push_back(nullptr);
    ::execv(program.c_str(), argv_out.data());
    print(Level::error, "supervisor: cannot start " + program.string() + ": " + std::strerror(errno));
  };
  // The wall clock, because crash times are compared with those of earlier runs; a time before
  // 1970 becomes 0.
  options.now_ms = [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  options.sleep = [](std::chrono::seconds delay) {
    // In short steps, so that a stop signal ends the wait.
    const auto until = std::chrono::steady_clock::now() + delay;
    // The steady clock keeps a change of the system time from stretching or cutting the delay; a
    // stop is noticed within about 100 ms.
    while (stop_signal.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  options.restart_after_crash = [](const fs::path& dir) {
    return bx_player::settings::restart_after_crash_enabled(dir);
  };
  return supervise(options);
}

}  // namespace brastelline_desktop::supervisor
