#include "brastelline_desktop/platform/processes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  for (const auto& g : r.groups) text += std::to_string(g.id) + " " + std::to_string(g.started) + "\n";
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

std::optional<std::uint64_t> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = bx_player::store::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // After the name in parentheses: the state (field 3), ... the start time (field 22).
  std::string_view rest(*stat);
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (field == 22) break;
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

std::size_t end_recorded_groups(const fs::path& file) {
  std::size_t ended = 0;
  if (auto text = bx_player::store::read_file(file, 1 << 20)) {
    std::string_view lines(*text);
    while (!lines.empty()) {
      const std::size_t eol = lines.find('\n');
      std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      pid_t id = 0;
      std::uint64_t started = 0;
      auto a = std::from_chars(line.data(), line.data() + space, id);
      auto b = std::from_chars(line.data() + space + 1, line.data() + line.size(), started);
      if (a.ec != std::errc() || b.ec != std::errc() || a.ptr != line.data() + space ||
          b.ptr != line.data() + line.size())
        continue;
      // Never this process's own group, nor a number that names another process now.
      if (id <= 1 || id == ::getpgrp() || id == ::getpid()) continue;
      if (auto now = start_time(id); now && *now != started) continue;
      if (::kill(-id, SIGKILL) == 0) ++ended;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return ended;
}

}  // namespace brastelline_desktop::processes
