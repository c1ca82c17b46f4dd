#include "brastelline_desktop/platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "bx_player/store/read_file.hpp"
#include "bx_player/store/store.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace brastelline_desktop::processes {
namespace {

struct Group {
  pid_t id = 0;
  std::uint64_t started = 0;  // the leader's start time; 0: unknown
  fs::path own_folder;
};

struct Registry {
  std::mutex mutex;
  std::vector<Group> groups;
  std::optional<fs::path> record;
};

// Lives until the process ends: a group may be ended on the way out.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Writes the record of the running groups; the registry's lock is held.
void save_record(const Registry& r) {
  if (!r.record) return;
  std::error_code ec;
  if (r.groups.empty()) {
    fs::remove(*r.record, ec);
    return;
  }
  std::string text;
  for (const auto& g : r.groups) {
    text += std::to_string(g.id) + " " + std::to_string(g.started);
    // The folder tells the group's processes apart from others later on; a
    // name with a line break in it is not written (the line would not read).
    if (const std::string folder = g.own_folder.string(); !folder.empty() && folder.find('\n') == std::string::npos)
      text += " " + folder;
    text += "\n";
  }
  (void)bx_player::store::write_atomic(*r.record, text, bx_player::store::Access::owner_only);
}

// ---------------------------------------------------------------- the thread that starts them

// One thread of this process starts every group, so that the parent-death
// signal, which follows the starting thread, fires only when the process ends.
struct StartThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  pid_t owner = 0;  // the process that made it (a forked copy makes its own)
};

std::mutex start_thread_mutex;
StartThread* start_thread = nullptr;

void on_start_thread(const std::function<void()>& job) {
  StartThread* t = nullptr;
  {
    std::lock_guard lock(start_thread_mutex);
    if (start_thread == nullptr || start_thread->owner != ::getpid()) {
      start_thread = new StartThread();  // kept for the life of the process
      start_thread->owner = ::getpid();
      std::thread([t = start_thread] {
        ::pthread_setname_np(::pthread_self(), "bx-starter");
        for (;;) {
          std::function<void()> next;
          {
            std::unique_lock lock(t->mutex);
            t->wake.wait(lock, [&] { return !t->jobs.empty(); });
            next = std::move(t->jobs.front());
            t->jobs.pop_front();
          }
          next();
        }
      }).detach();
    }
    t = start_thread;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(t->mutex);
    t->jobs.emplace_back([&] {
      job();
      done.set_value();
    });
  }
  t->wake.notify_one();
  finished.wait();
}

// The program's path: as given when it names a folder, else the first
// executable file of that name on PATH.
std::optional<std::string> program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

core_wasm::Result<pid_t> fork_group(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment) {
  using R = core_wasm::Result<pid_t>;
  // Everything the child needs is made before the fork: after it, the child
  // only calls what is safe in a copy of a threaded process.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = environment_with(environment);
  std::vector<char*> envp;
  for (auto& e : settings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return R::failure(std::string("cannot start ") + args[0] + ": " + std::strerror(errno));
  const pid_t parent = ::getpid();
  // No handler of this process runs in the child between the fork and the exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the player died before the signal was set
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    ::execve(path.c_str(), argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return R::failure(std::string("cannot start ") + args[0] + ": " + std::strerror(fork_errno));
  }
  // Here too, so that the group exists once this returns (refused once the
  // child has run its exec: it made the group itself by then).
  ::setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return R::failure(std::string("cannot start ") + args[0] + ": " + std::strerror(exec_errno));
  }
  return pid;
}

// Whether the leader has ended, without collecting it: while it is not
// collected its number names no other process or group.
bool leader_ended(pid_t id) {
  siginfo_t info {};
  if (::waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == id;
}

void finish(const std::vector<Group>& groups, std::chrono::milliseconds grace) {
  if (groups.empty()) return;
  for (const auto& g : groups) ::kill(-g.id, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  std::vector<bool> ended(groups.size(), false);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (!ended[i]) all = all && (ended[i] = leader_ended(groups[i].id));
    if (all || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What is left of each group, its leader included when it held on.
  for (const auto& g : groups) ::kill(-g.id, SIGKILL);
  for (const auto& g : groups) {
    while (::waitpid(g.id, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    if (!g.own_folder.empty()) fs::remove_all(g.own_folder, ec);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  save_record(r);
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](std::string_view entry) {
    for (const auto& s : settings)
      if (name_of(s) == name_of(entry)) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!replaced(*e)) out.emplace_back(*e);
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

core_wasm::Result<pid_t> start_group(const GroupStart& start) {
  using R = core_wasm::Result<pid_t>;
  if (start.args.empty()) return R::failure("no program");
  const auto path = program_path(start.args[0]);
  if (!path) return R::failure("cannot start " + start.args[0] + ": " + std::strerror(ENOENT));
  R started = R::failure("not started");
  on_start_thread([&] { started = fork_group(*path, start.args, start.environment); });
  if (!started) return started;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.groups.push_back(Group{*started, start_time(*started).value_or(0), start.own_folder});
  save_record(r);
  return started;
}

void end_group(pid_t group, std::chrono::milliseconds grace) {
  std::vector<Group> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.groups.begin(); it != r.groups.end(); ++it)
      if (it->id == group) {
        taken.push_back(std::move(*it));
        r.groups.erase(it);
        break;
      }
  }
  finish(taken, grace);
}

void end_all_groups(std::chrono::milliseconds grace) {
  std::vector<Group> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    taken.swap(r.groups);
  }
  finish(taken, grace);
}

std::vector<pid_t> running_groups() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<pid_t> out;
  for (const auto& g : r.groups) out.push_back(g.id);
  return out;
}

void record_groups_in(fs::path file) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (file.empty()) {
    r.record.reset();
    return;
  }
  r.record = std::move(file);
  save_record(r);
}

namespace {

// The fields of /proc/<pid>/stat after the name in parentheses, from the
// state (field 3) on; none when there is no such process.
std::optional<std::string> stat_fields(pid_t pid) {
  auto stat = bx_player::store::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
  return stat->substr(close + 2);
}

// Field `number` (3 and on) of those fields.
std::string_view stat_field(std::string_view fields, int number) {
  for (int field = 3; field < number; ++field) {
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) return {};
    fields.remove_prefix(space + 1);
  }
  return fields.substr(0, fields.find(' '));
}

template <typename Number>
std::optional<Number> number_in(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of the record: the group, its leader's start, and the folder the
// group alone uses (empty when the line names none, as older records do).
struct RecordLine {
  pid_t id = 0;
  std::uint64_t started = 0;
  std::string folder;
};

std::optional<RecordLine> read_record_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  auto id = number_in<pid_t>(line.substr(0, first));
  const std::size_t length = second == std::string_view::npos ? second : second - first - 1;
  auto started = number_in<std::uint64_t>(line.substr(first + 1, length));
  if (!id || !started) return std::nullopt;
  RecordLine out{*id, *started, {}};
  if (second != std::string_view::npos) out.folder = std::string(line.substr(second + 1));
  return out;
}

// A folder that can tell a group's processes apart: an absolute path to a
// folder of this user's that no one else may enter (as the player makes its
// browsers' profiles). A record naming anything wider ("/", a shared folder)
// proves nothing.
bool telling_folder(const std::string& folder) {
  const fs::path path(folder);
  if (!path.is_absolute() || path.relative_path().empty()) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The processes of a group that have not ended, by the system's process list.
std::vector<pid_t> members_of(pid_t group) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = number_in<pid_t>(entry->d_name);
    if (!pid || *pid <= 1) continue;
    const auto fields = stat_fields(*pid);
    if (!fields) continue;
    const std::string_view state = stat_field(*fields, 3);
    if (state == "Z" || state == "X") continue;
    if (number_in<pid_t>(stat_field(*fields, 5)) == group) out.push_back(*pid);
  }
  ::closedir(proc);
  return out;
}

// Whether the process runs under this user (its real user id).
bool runs_as_this_user(pid_t pid) {
  auto status = bx_player::store::read_file("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return false;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::size_t begin = at + 5;
  while (begin < status->size() && ((*status)[begin] == '\t' || (*status)[begin] == ' ')) ++begin;
  std::size_t end = begin;
  while (end < status->size() && (*status)[end] >= '0' && (*status)[end] <= '9') ++end;
  return number_in<uid_t>(std::string_view(*status).substr(begin, end - begin)) == ::getuid();
}

// Whether the process's command line names the folder: an argument that is
// the folder, or an option whose value it is ("--user-data-dir=<folder>", as
// the browser and each process it starts carry it). The browser's helper
// processes write their command line again as one text, its arguments joined
// with spaces: there the folder stands between spaces, or after "=".
bool names_folder(pid_t pid, const std::string& folder) {
  auto line = bx_player::store::read_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!line || folder.empty()) return false;
  std::string_view rest(*line);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view arg = rest.substr(0, end);
    for (std::size_t at = arg.find(folder); at != std::string_view::npos; at = arg.find(folder, at + 1)) {
      const std::size_t after = at + folder.size();
      const bool starts = at == 0 || arg[at - 1] == ' ' || arg[at - 1] == '=';
      const bool ends = after == arg.size() || arg[after] == ' ';
      if (starts && ends) return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// A descriptor of the process (the system's call: this C library declares
// its wrapper without C linkage for C++); -1 when there is none.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool kill_process(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

// Whether the process behind the descriptor has ended (0 ms: no waiting).
bool pidfd_ended(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, wait_ms);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

// SIGKILL to each process of the group that is shown to be the player's: it
// runs as this user and its command line names the group's own folder. Each
// is held by a process descriptor from before its proof to its signal, so the
// signal reaches the process proven and never one that took its number since.
// Rounds go on while proven ones are found (a member may start another while
// it is ended). Answers how many signals were sent.
std::size_t end_proven_members(pid_t group, const std::string& folder) {
  if (folder.empty() || !telling_folder(folder)) return 0;
  std::size_t signalled = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<int> proven;
    for (pid_t pid : members_of(group)) {
      const int fd = open_process(pid);
      if (fd < 0) continue;
      const bool own = runs_as_this_user(pid) && names_folder(pid, folder);
      // Still running after its proof: what was read was its own.
      if (own && !pidfd_ended(fd, 0)) {
        proven.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    if (proven.empty()) break;
    for (int fd : proven)
      if (kill_process(fd)) ++signalled;
    // Each one's end, before the next round looks again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int fd : proven) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      (void)pidfd_ended(fd, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      ::close(fd);
    }
  }
  return signalled;
}

}  // namespace

std::optional<std::uint64_t> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return number_in<std::uint64_t>(stat_field(*fields, 22));
}

std::size_t end_recorded_groups(const fs::path& file) {
  std::size_t ended = 0;
  if (auto text = bx_player::store::read_file(file, 1 << 20)) {
    std::string_view lines(*text);
    while (!lines.empty()) {
      const std::size_t eol = lines.find('\n');
      const auto line = read_record_line(lines.substr(0, eol));
      lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
      if (!line) continue;
      // Never this process's own group.
      if (line->id <= 1 || line->id == ::getpgrp() || line->id == ::getpid()) continue;
      // A leader that started at another time is another process: while a
      // member of the group recorded lived, its number was not given again.
      if (auto now = start_time(line->id); now && *now != line->started) continue;
      // The record alone proves nothing (a stale one names numbers that other
      // programs hold now): each member is proven before its signal. A line
      // without a folder (as an older player wrote them) proves none.
      if (end_proven_members(line->id, line->folder) > 0) ++ended;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return ended;
}

}  // namespace brastelline_desktop::processes
