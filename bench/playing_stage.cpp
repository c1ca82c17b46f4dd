/*
 * Makes a picture and a clip with ffmpeg, serves them from a fake cloud on an Xvfb display, starts
 * the player or the bare window there, and reads the cost of their process trees from /proc. The
 * constructor stops at the first obstacle and leaves its reason in `problem_`, which `warm` and
 * `prepare` check before they start anything. `prepare` comes before measured runs, because `warm`
 * pairs the program and lets it play once in the same environment. A measurement then waits on the
 * service's video reports and takes tree samples, which the CPU functions compare in pairs and the
 * memory functions sum one at a time.
 */
#include "playing_stage.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/program_run.hpp"

namespace bx_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bx_player::testing::Json;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check, so a condition that came true during the final sleep still counts and a zero
  // limit still tests once.
  return done();
}

bool stop_process(pid_t pid, std::chrono::seconds limit) {
  ::kill(pid, SIGTERM);
  auto status = bd_test::wait_exit(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    bd_test::wait_exit(pid, 10s);
  }
  // `status` stays empty after a forced kill, since the second wait's result is dropped, so a
  // killed process gives false.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // An even count takes the mean of the middle two: 1, 2, 4, 10 gives 3.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::set<std::string> instances(const bd_test::PlayerService& service) {
  std::set<std::string> out;
  for (auto& hello : service.reports("hello")) out.insert(hello["instance"]);
  return out;
}

bool video_playing(const bd_test::PlayerService& service, std::int64_t since, const std::set<std::string>& old) {
  // The first and the latest time of each instance's file.
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> seen;
  for (auto& report : service.reports("video")) {
    if (bd_test::number_of(report, "at") < since || old.count(report["instance"])) continue;
    const double t = std::atof(report["t"].c_str());
    // The first report of an instance and file fixes the start and later ones move only the end:
    // times 1.0, 1.3, 1.5 give true at the third. Keying by both keeps two pages' times apart.
    auto [it, fresh] = seen.try_emplace({report["instance"], report["src"]}, t, t);
    if (!fresh) it->second.second = t;
    if (it->second.second >= it->second.first + 0.5) return true;
  }
  return false;
}

// ---------------------------------------------------------------- process trees

namespace {

// Adds `pid` before its children, depth first. A process whose stat text cannot be parsed is left
// out together with its descendants.
void add_tree(pid_t pid, Tree& tree, long ticks) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string stat = bx_test::read_file(proc / "stat");
  // The name stands in parentheses and may itself hold spaces or parentheses, so it runs from the
  // first "(" to the last ")"; splitting the whole line on blanks would shift the fields.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return;
  Process p;
  p.name = stat.substr(open + 1, close - open - 1);
  // After the name: the state, then 10 fields before utime, stime, cutime, cstime.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (fields.size() < 15 && rest >> field) fields.push_back(field);
  if (fields.size() < 15) return;
  double t = 0;
  // fields[0] is the state, so 11 to 14 are utime, stime, cutime and cstime, in clock ticks: a sum
  // of 250 at 100 ticks per second is 2.5 s.
  for (int i = 11; i <= 14; ++i) t += std::atof(fields[i].c_str());
  p.cpu_s = t / static_cast<double>(ticks);
  const std::string rollup = bx_test::read_file(proc / "smaps_rollup");
  // The newline in each name ties the match to a line start, so "Pss:" is not found inside
  // "SwapPss:". A missing field or an empty rollup counts as 0.
  auto field_kib = [&rollup](const char* name) {
    const auto at = rollup.find(name);
    return at == std::string::npos ? 0.0 : std::atof(rollup.c_str() + at + std::strlen(name));
  };
  p.pss_mib = field_kib("\nPss:") / 1024.0;
  p.private_mib = (field_kib("\nPrivate_Clean:") + field_kib("\nPrivate_Dirty:")) / 1024.0;
  tree[pid] = std::move(p);
  for (pid_t child : bd_test::children_of(pid)) add_tree(child, tree, ticks);
}

}  // namespace

Tree sample_tree(pid_t root) {
  Tree tree;
  add_tree(root, tree, ::sysconf(_SC_CLK_TCK));
  return tree;
}

std::map<std::string, double> cpu_by_name(const Tree& before, const Tree& after) {
  std::map<std::string, double> out;
  for (const auto& [pid, p] : after) {
    // A pid whose name has changed counts as a new process, with all its time. With the same name,
    // 3.0 s before and 4.2 s after add 1.2 s. Processes found only in `before` add no entry.
    auto was = before.find(pid);
    // A process that started in between used all of its time in between.
    const double from = was != before.end() && was->second.name == p.name ? was->second.cpu_s : 0;
    out[p.name] += std::max(0.0, p.cpu_s - from);
  }
  return out;
}

double cpu_between(const Tree& before, const Tree& after) {
  double total = 0;
  for (const auto& [name, s] : cpu_by_name(before, after)) total += s;
  return total;
}

// PSS divides each shared page among the processes that map it, so the sum does not count a
// library once per process.
double pss_of(const Tree& tree) {
  double total = 0;
  for (const auto& [pid, p] : tree) total += p.pss_mib;
  return total;
}

double private_of(const Tree& tree) {
  double total = 0;
  for (const auto& [pid, p] : tree) total += p.private_mib;
  return total;
}

std::map<std::string, double> pss_by_name(const Tree& tree) {
  std::map<std::string, double> out;
  for (const auto& [pid, p] : tree) out[p.name] += p.pss_mib;
  return out;
}

std::string by_name_text(const std::map<std::string, double>& figures) {
  std::string out;
  char part[96];
  for (const auto& [name, v] : figures) {
    // An entry longer than the buffer is cut short, not overrun.
    std::snprintf(part, sizeof part, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), v);
    out += part;
  }
  return out;
}

// ---------------------------------------------------------------- the stage

namespace {

// Returns the bytes of the file ffmpeg wrote, or an empty string when ffmpeg is absent or fails.
// `lavfi_and_codec` goes to the shell unquoted, so that it splits into the source and the output
// options.
std::string made_file(const fs::path& dir, const std::string& name, const std::string& lavfi_and_codec) {
  const std::string ffmpeg = bd_test::find_program("ffmpeg");
  if (ffmpeg.empty()) return {};
  const fs::path file = dir / name;
  const std::string command = ffmpeg + " -v error -y -f lavfi -i " + lavfi_and_codec + " '" + file.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return bx_test::read_file(file);
}

}  // namespace

// Members are initialised in the order of their declaration: `tmp_` must stand before the two
// files made in it, and `cloud_` before the pairing and the service that use it.
PlayingStage::PlayingStage(std::string program, Options options)
    : program_(std::move(program)),
      options_(std::move(options)),
      image_(made_file(tmp_.path(), "img.png", "color=c=red:s=320x180 -frames:v 1")),
      clip_(made_file(tmp_.path(), "clip.mp4",
                      "testsrc=duration=4:size=320x180:rate=25 -pix_fmt yuv420p -c:v libx264 -g 25 -movflags +faststart")),
      pairing_(cloud_),
      service_(cloud_, image_, clip_) {
  bare_ = (fs::path(program_).parent_path() / "bx_startup_bare").string();
  errors_ = tmp_ / "stderr.txt";
  if (::access(program_.c_str(), X_OK) != 0) {
    problem_ = "no program at " + program_;
    return;
  }
  if (image_.empty() || clip_.empty()) {
    problem_ = "ffmpeg could not make the programme's files (scripts/install-deps installs it)";
    return;
  }
  if (bd_test::find_program("Xvfb").empty()) {
    problem_ = "needs Xvfb (scripts/install-deps installs it)";
    return;
  }
  display_number_ = add_display();
  if (display_number_.empty()) {
    problem_ = "Xvfb could not start a display";
    return;
  }
  env_ = bd_test::program_env(tmp_.path(), display_number_);
  // The player key is null, so the first run starts unpaired and `warm` has to answer its setup
  // code.
  bx_test::write_file(tmp_ / "data" / "config.json",
                      R"({"server_url": ")" + cloud_.base_url() + R"(", "device_id": "bench-device", "player_key": null})");
  // The bare window's page: the renderer page itself, from the service.
  const std::string page =
      bd_test::e2e_renderer_page(cloud_.base_url() + "/e2e/report", bd_test::PlayerService::renderer_version);
  // The handler holds its own copy of the page, as it is called after the constructor has
  // returned.
  cloud_.route("GET", "/bare/index.html", [page](const bx_player::testing::Recorded&) {
    return bx_player::testing::Reply::text(200, page, "text/html; charset=utf-8");
  });
}

PlayingStage::~PlayingStage() {
  // Runs before the members are destroyed, so each Xvfb has ended and been reaped before its
  // framebuffer folder's parent, `tmp_`, goes.
  for (pid_t display : displays_) {
    ::kill(display, SIGTERM);
    ::waitpid(display, nullptr, 0);
  }
}

bool PlayingStage::has_bare() const { return ::access(bare_.c_str(), X_OK) == 0; }

std::string PlayingStage::add_display() {
  // Numbered by the displays already running: fb-0, then fb-1. A failed start is not recorded, so
  // its number is used again.
  const fs::path fb = tmp_ / ("fb-" + std::to_string(displays_.size()));
  fs::create_directories(fb);
  pid_t pid = -1;
  const std::string number = bd_test::start_display(bd_test::find_program("Xvfb"), fb, pid, options_.screen);
  if (!number.empty()) displays_.push_back(pid);
  return number;
}

std::vector<std::string> PlayingStage::env_on(const std::string& display, const std::string& name) const {
  return bd_test::program_env(tmp_ / name, display);
}

pid_t PlayingStage::start_program(const std::vector<std::string>& env) const {
  return bd_test::start_program(program_, env, errors_);
}

bool PlayingStage::warm() {
  if (!problem_.empty()) return false;
  pid_t pid = start_program(env_);
  bool warm = wait_until([&] { return !pairing_.codes().empty(); }, 120s);
  if (warm) {
    pairing_.enter(0, "bxd.bench-1.secret", nullptr);
    warm = wait_until([&] { return bd_test::video_advancing(service_.reports("video"), 0).has_value(); }, 180s);
  }
  // Stops the program whether or not it played, and before its standard error is read for the
  // reason.
  stop_process(pid);
  if (!warm)
    problem_ = "the first run did not play from the cache; standard error:\n" + bx_test::read_file(errors_);
  return warm;
}

// The first problem found is kept: a missing bare window is named only when the constructor found
// nothing else. The caller gets a short reason for its report row when the first run fails, while
// the full text goes to standard error.
std::string PlayingStage::prepare() {
  if (problem_.empty() && !has_bare()) problem_ = "no bare window at " + bare_;
  if (!problem_.empty()) {
    std::fprintf(stderr, "%s\n", problem_.c_str());
    return problem_;
  }
  if (warm()) return {};
  std::fprintf(stderr, "%s\n", problem_.c_str());
  return "the first run did not play";
}

// The shots last 2500 + 6000 = 8500 ms, one 8.5 s pass. The keys under "urls" must match the
// shots' ids.
Json PlayingStage::bare_load() const {
  return Json{{"type", "load"},
              {"program_key", "show"},
              {"program", bd_test::programme_of({bd_test::Shot{"a-img", "image", 2500}, bd_test::Shot{"a-vid", "video", 6000}})},
              {"urls", {{"a-img", cloud_.base_url() + "/files/img.png"}, {"a-vid", cloud_.base_url() + "/files/clip.mp4"}}}};
}

// `env` is taken by value, so the caller's list stays without the bare window's variables.
std::vector<std::string> PlayingStage::bare_env(std::vector<std::string> env, const Json& load,
                                                const std::optional<fs::path>& load_file) const {
  env.push_back("BX_BARE_URL=" + cloud_.base_url() + "/bare/index.html");
  env.push_back("BX_BARE_LOAD=" + load.dump());
  if (load_file) env.push_back("BX_BARE_LOAD_FILE=" + load_file->string());
  return env;
}

pid_t PlayingStage::start_bare(const std::vector<std::string>& env) const {
  return bd_test::start_program(bare_, env, errors_);
}

}  // namespace bx_bench
