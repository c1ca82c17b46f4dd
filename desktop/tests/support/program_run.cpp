#include "support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"
#include "wall/lan/netns.hpp"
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
std::string start_display(const std::string& xvfb, const fs::path& fb, pid_t& pid, const std::string& screen) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> a = {xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", screen,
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

namespace {

// What /proc tells of a process after its command's ")": its state, its
// parent and its process group.
struct ProcStat {
  std::string state;
  long ppid = 0;
  long pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string stat = bx_test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcStat out;
  if (!(rest >> out.state >> out.ppid >> out.pgrp)) return std::nullopt;
  return out;
}

// The processes of /proc that `keep` accepts.
std::vector<pid_t> processes_where(const std::function<bool(const ProcStat&)>& keep) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = proc_stat(pid); stat && keep(*stat)) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  return processes_where([&](const ProcStat& s) { return s.ppid == parent; });
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t child : children_of(root)) {
    out.push_back(child);
    for (pid_t below : descendants_of(child)) out.push_back(below);
  }
  return out;
}

std::vector<pid_t> group_members(pid_t group) {
  return processes_where([&](const ProcStat& s) { return s.pgrp == group && s.state != "Z"; });
}

bool running(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != "Z";
}

std::string command_line(pid_t pid) {
  std::string line = bx_test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (auto& c : line)
    if (c == '\0') c = ' ';
  return line;
}

std::string thread_stacks(pid_t pid) {
  std::string out;
  if (const std::string gdb = find_program("gdb"); !gdb.empty()) {
    const std::string command =
        "timeout 60 " + gdb + " -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt 40' 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
    }
    if (out.find("Thread ") != std::string::npos) return out;
  }
  out.clear();
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::string name = bx_test::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out += task.path().filename().string() + " " + name + ": " + bx_test::read_file(task.path() / "wchan") + "\n";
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

namespace {

// The process's name as /proc's "comm" gives it, without its line end.
std::string process_name(pid_t pid) {
  std::string name = bx_test::read_file(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::map<std::string, std::uint64_t> tree_rss_by_name(pid_t root) {
  std::map<std::string, std::uint64_t> out;
  const std::string name = process_name(root);
  const std::string status = bx_test::read_file(fs::path("/proc") / std::to_string(root) / "status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) out[name] += std::stoull(status.substr(at + 6));
  for (pid_t child : children_of(root))
    for (const auto& [n, kib] : tree_rss_by_name(child)) out[n] += kib;
  return out;
}

std::set<pid_t> tree_pids_named(pid_t root, const std::string& name) {
  std::set<pid_t> out;
  if (process_name(root) == name) out.insert(root);
  for (pid_t child : children_of(root)) out.merge(tree_pids_named(child, name));
  return out;
}

std::size_t tree_count_named(pid_t root, const std::string& name) { return tree_pids_named(root, name).size(); }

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

std::optional<std::string> make_test_video(const fs::path& dir, int seconds, const std::string& size) {
  const std::string ffmpeg = find_program("ffmpeg");
  if (ffmpeg.empty()) return std::nullopt;
  const fs::path clip = dir / ("test-" + std::to_string(seconds) + "s-" + size + ".mp4");
  const std::string command = ffmpeg + " -v error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                              ":size=" + size + ":rate=25 -pix_fmt yuv420p -c:v libx264 -g 25 -movflags +faststart '" +
                              clip.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::string bytes = bx_test::read_file(clip);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// ---------------------------------------------------------------- one run

pid_t spawn_group(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

namespace {

using bx_player::testing::Json;

std::string tail_of(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::optional<std::string> ProgramRun::unavailable() {
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  if (bin_dir == nullptr) return "BX_BIN_DIR is not set (run through ctest)";
  const fs::path program = fs::path(bin_dir) / "brastelline_desktop";
  if (::access(program.c_str(), X_OK) != 0) return "the program is not built: " + program.string();
  if (find_program("Xvfb").empty()) return "no Xvfb (scripts/install-deps installs it)";
  return std::nullopt;
}

ProgramRun::ProgramRun(RunOptions options) : options_(std::move(options)) {
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  program_ = options_.program ? options_.program->string()
                              : (fs::path(bin_dir ? bin_dir : ".") / "brastelline_desktop").string();
  fs::create_directories(tmp_ / "data");
}

ProgramRun::~ProgramRun() {
  if (running()) stop(std::chrono::seconds(30));
  kill_all();
  if (display_ > 0) {
    ::kill(display_, SIGTERM);
    if (!wait_exit(display_, std::chrono::seconds(10))) {
      ::kill(display_, SIGKILL);
      ::waitpid(display_, nullptr, 0);
    }
  }
}

std::string ProgramRun::log() const { return bx_test::read_file(log_path()); }
std::string ProgramRun::errors() const { return bx_test::read_file(tmp_ / "output.txt"); }

void ProgramRun::pair(const std::string& server_url, const std::string& device_id, std::optional<std::string> cell,
                      const std::string& key) {
  bx_player::store::ShellConfig config;
  config.server_url = server_url;
  config.device_id = device_id;
  config.player_key = key;
  config.cell = std::move(cell);
  config.paired_at = unix_ms();
  config.autostart = false;
  bx_player::store::DeviceStore store(data_dir() / "config.json", config);
  (void)store.save_config();
}

void ProgramRun::unpaired(const std::string& server_url, const std::string& device_id) {
  bx_player::store::ShellConfig config;
  config.server_url = server_url;
  config.device_id = device_id;
  config.autostart = false;
  bx_player::store::DeviceStore store(data_dir() / "config.json", config);
  (void)store.save_config();
}

void ProgramRun::local_settings(const Json& local) {
  bx_player::settings::State state;
  state.local = local;
  (void)bx_player::settings::save_state(data_dir() / "settings.json", state);
}

bool ProgramRun::start_display() {
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) {
    problem_ = "no Xvfb";
    return false;
  }
  fs::create_directories(tmp_ / "fb");
  display_number_ = bd_test::start_display(xvfb, tmp_ / "fb", display_);
  if (display_number_.empty()) {
    display_ = -1;
    problem_ = "Xvfb could not start a display here";
    return false;
  }
  return true;
}

bool ProgramRun::start() {
  problem_.clear();
  if (display_ < 0 && !start_display()) return false;
  std::vector<std::string> env = program_env(tmp_.path(), display_number_);
  if (!options_.log_level.empty()) env.push_back("BX_LOG=" + options_.log_level);
  // The run's own variables replace this process's of the same name; a name alone unsets it.
  for (const auto& e : options_.env) {
    const bool unset = e.find('=') == std::string::npos;
    const std::string name = unset ? e + "=" : e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    if (!unset) env.push_back(e);
  }
  std::vector<std::string> args = {program_};
  if (options_.trust) {
    // The system's bundle and the certificate, mounted over the bundle in a
    // mount namespace that only the program sees.
    const fs::path bundle = tmp_ / "trusted.pem";
    bx_test::write_file(bundle, bx_test::read_file(system_bundle) + "\n" + bx_test::read_file(*options_.trust));
    const std::string unshare = find_program("unshare");
    if (unshare.empty()) {
      problem_ = "no unshare (util-linux)";
      return false;
    }
    args = {unshare, "--mount", "--propagation", "private", "sh", "-c",
            std::string("mount --bind \"$0\" ") + system_bundle + " && exec \"$@\"", bundle.string(), program_};
  }
  const fs::path output = tmp_ / "output.txt";
  pid_t pid = -1;
  if (options_.netns) {
    if (!bx_test::NetnsLab::run_in(*options_.netns, [&] { pid = spawn_group(args, env, output); })) {
      problem_ = "cannot enter the network namespace " + *options_.netns;
      return false;
    }
  } else {
    pid = spawn_group(args, env, output);
  }
  if (pid <= 0) {
    problem_ = "the program did not start: " + program_;
    return false;
  }
  supervisor_ = pid;
  ended_.reset();
  return true;
}

bool ProgramRun::running() {
  if (supervisor_ <= 0 || ended_) return false;
  int status = 0;
  if (::waitpid(supervisor_, &status, WNOHANG) == supervisor_) {
    ended_ = status;
    return false;
  }
  return true;
}

std::optional<int> ProgramRun::stop(std::chrono::seconds limit) {
  if (!running()) return ended_;
  ::kill(supervisor_, SIGTERM);
  if (auto status = wait_exit(supervisor_, limit)) {
    ended_ = status;
    return status;
  }
  kill_all();
  return std::nullopt;
}

bool ProgramRun::stop_cleanly(std::chrono::seconds limit) {
  auto status = stop(limit);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

pid_t ProgramRun::stop_and_start_at_once(const std::function<void()>& meanwhile) {
  if (!running()) return -1;
  const pid_t ending = supervisor_;
  ::kill(ending, SIGTERM);
  if (meanwhile) meanwhile();
  if (!start()) supervisor_ = -1;
  return ending;
}

void ProgramRun::kill_all() {
  if (supervisor_ <= 0) return;
  // The supervisor leads the group; the player and the web processes are in it.
  for (pid_t member : group_members(supervisor_)) ::kill(member, SIGKILL);
  if (!ended_) {
    int status = 0;
    if (::waitpid(supervisor_, &status, 0) == supervisor_) ended_ = status;
  }
}

std::vector<pid_t> ProgramRun::players() const { return supervisor_ > 0 ? children_of(supervisor_) : std::vector<pid_t>{}; }

bool ProgramRun::wait_for(const std::function<bool()>& done, std::chrono::seconds limit, bool while_stopped) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (!while_stopped && !running()) return done();
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

bool ProgramRun::wait_for_screen(const std::function<bool(const Screen&)>& shows, std::chrono::seconds limit) {
  return wait_for([&] {
    auto s = screen();
    return s && shows(*s);
  }, limit);
}

std::optional<bx_player::testing::Recorded> ProgramRun::wait_for_request(
    const bx_player::testing::FakeCloud& cloud, const std::string& path, std::chrono::seconds limit,
    const std::function<bool(const bx_player::testing::Recorded&)>& where) {
  std::optional<bx_player::testing::Recorded> found;
  wait_for([&] {
    for (auto& r : cloud.requests(path))
      if (!where || where(r)) {
        found = std::move(r);
        return true;
      }
    return false;
  }, limit);
  return found;
}

std::optional<PageReport> ProgramRun::wait_for_report(const PlayerService& service, const std::string& what,
                                                      std::chrono::seconds limit,
                                                      const std::function<bool(const PageReport&)>& where) {
  std::optional<PageReport> found;
  wait_for([&] {
    for (auto& r : service.reports(what))
      if (!where || where(r)) {
        found = std::move(r);
        return true;
      }
    return false;
  }, limit);
  return found;
}

std::optional<Screen> ProgramRun::screen() const { return read_screen(tmp_ / "fb" / "Xvfb_screen0"); }

void ProgramRun::screenshot(const std::string& label) const {
  const char* bin_dir = std::getenv("BX_BIN_DIR");
  if (bin_dir == nullptr) return;
  if (auto s = screen()) save_png(*s, fs::path(bin_dir).parent_path() / "screenshots" / (options_.name + "-" + label + ".png"));
}

std::string ProgramRun::story(const bx_player::testing::FakeCloud* cloud, const PlayerService* service) const {
  std::string out;
  if (cloud) {
    std::map<std::string, int> asked;
    for (const auto& r : cloud->requests()) ++asked[r.method + " " + r.path];
    out += "\nthe service was asked:\n";
    for (const auto& [route, n] : asked) out += "  " + route + " x" + std::to_string(n) + "\n";
  }
  if (service) {
    std::string pages;
    for (const auto& report : service->reports()) {
      pages += " ";
      for (const auto& [k, v] : report) pages += " " + k + "=" + v;
      pages += "\n";
    }
    out += "the pages reported:\n" + tail_of(pages, 4000);
  }
  // A sanitizer's report is kept whole: the tail alone loses its stack.
  const std::string err = errors();
  if (auto at = err.find("ERROR: AddressSanitizer"); at != std::string::npos)
    out += "\n" + options_.name + ": sanitizer report:\n" + err.substr(at, 12000);
  return out + "\n" + options_.name + ": standard error:\n" + tail_of(err, 3000) + "\n" + options_.name +
         ": log (end):\n" + tail_of(log(), 6000);
}

std::vector<Json> heartbeat_reports(const bx_player::testing::FakeCloud& cloud, const std::optional<std::string>& device_id) {
  std::vector<Json> out;
  for (const auto& r : cloud.requests()) {
    if (r.method != "POST") continue;
    Json report;
    if (r.path == "/api/player/heartbeat") {
      report = r.json();
    } else if (r.path == "/api/player/sync") {
      if (Json body = r.json(); body.is_object() && body.contains("heartbeat")) report = body["heartbeat"];
    }
    if (!report.is_object()) continue;
    if (device_id && report.value("device_id", "") != *device_id) continue;
    out.push_back(std::move(report));
  }
  return out;
}

std::vector<std::string> camera_standin_env(const fs::path& record_dir, const std::string& picture,
                                            std::string& missing) {
  const char* source_dir = std::getenv("BX_SOURCE_DIR");
  const fs::path standin = fs::path(source_dir ? source_dir : ".") / "bx-player/tests/support/camera/ffmpeg";
  if (!fs::exists("/usr/bin/ffmpeg")) missing = "no /usr/bin/ffmpeg";
  else if (!fs::exists(picture)) missing = "no " + picture + " (opencv-doc)";
  else if (!fs::exists(standin)) missing = "no camera program stand-in at " + standin.string();
  if (!missing.empty()) return {};
  const char* path = std::getenv("PATH");
  return {"PATH=" + standin.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"), "BX_CAMERA=/dev/video9",
          "BX_STANDIN_DIR=" + record_dir.string(), "BX_STANDIN_PICTURE=" + picture};
}

}  // namespace bd_test
