#include "support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace bd_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A display of Xvfb's own whose screen it keeps in <fb>/Xvfb_screen0; its
// number, or empty when it could not start.
std::string start_display(const std::string& xvfb, const fs::path& fb, pid_t& pid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> a = {xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
                                "-fbdir", fb.string(), "-nolisten", "tcp", "-br"};
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const bool spawned = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string number;
  char c;
  while (spawned && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipe_fds[0]);
  if (number.empty() && spawned) ::waitpid(pid, nullptr, 0);
  return number;
}

// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = bx_test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command's ")": the state, then the parent's id.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The resident memory of a process and of all its descendants, in KiB.
std::uint64_t tree_rss_kib(pid_t root) {
  std::uint64_t total = 0;
  const std::string status = bx_test::read_file(fs::path("/proc") / std::to_string(root) / "status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) total += std::stoull(status.substr(at + 6));
  for (pid_t child : children_of(root)) total += tree_rss_kib(child);
  return total;
}

std::map<std::string, std::uint64_t> tree_rss_by_name(pid_t root) {
  std::map<std::string, std::uint64_t> out;
  const fs::path proc = fs::path("/proc") / std::to_string(root);
  std::string name = bx_test::read_file(proc / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  const std::string status = bx_test::read_file(proc / "status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) out[name] += std::stoull(status.substr(at + 6));
  for (pid_t child : children_of(root))
    for (const auto& [n, kib] : tree_rss_by_name(child)) out[n] += kib;
  return out;
}

// The program as the README starts it, its standard error kept in a file.
pid_t start_program(const std::string& program, const std::vector<std::string>& env, const fs::path& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> a = {program}, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t number_of(const PageReport& report, const char* name) {
  auto it = report.find(name);
  return it == report.end() ? 0 : std::atoll(it->second.c_str());
}

namespace {

double seconds_of(const PageReport& report) {
  auto it = report.find("t");
  return it == report.end() ? -1 : std::atof(it->second.c_str());
}

const std::string kCached = "http://bx-asset.localhost/a/";

}  // namespace

// Whether one page (of any instance not in `old`, when given) reported the
// cached video playing: its currentTime moved on by half a second or more
// between two reports sent at or after `since` (Unix ms).
std::optional<std::string> video_advancing(const std::vector<PageReport>& videos, std::int64_t since,
                                           const std::set<std::string>& old) {
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto& a = videos[i];
    if (number_of(a, "at") < since || old.count(a.at("instance")) || !a.count("src") || !a.at("src").starts_with(kCached))
      continue;
    for (std::size_t j = i + 1; j < videos.size(); ++j) {
      const auto& b = videos[j];
      if (b.at("instance") != a.at("instance") || b.at("src") != a.at("src")) continue;
      if (seconds_of(b) >= seconds_of(a) + 0.5) return a.at("instance");
    }
  }
  return std::nullopt;
}

std::vector<std::string> program_env(const fs::path& dir, const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop : {"DISPLAY=", "BX_", "HOME=", "XDG_", "WAYLAND_DISPLAY="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  for (const char* sub : {"home", "run", "data"}) fs::create_directories(dir / sub);
  ::chmod((dir / "run").c_str(), 0700);
  env.push_back("DISPLAY=:" + display);
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env.push_back("BX_DATA_DIR=" + (dir / "data").string());
  return env;
}

}  // namespace bd_test
