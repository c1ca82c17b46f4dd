#pragma once
// What the whole-program benchmarks play on: the fake cloud service with the
// tests' renderer page and a programme of a picture and a video (made with
// ffmpeg), an Xvfb display, and the program's environment with a data folder
// of its own, paired and its cache filled by a first run. Beside it the bare
// WebKitGTK window (bx_startup_bare) that shows the same page with the same
// programme, the reference; and the CPU and memory of a process tree.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/player_service.hpp"
#include "support/temp_dir.hpp"

namespace bx_bench {

// Polls `done` every 50 ms until it holds; false at the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// SIGTERM, then SIGKILL when it has not ended within `limit`: whether it
// ended by itself with exit code 0.
bool stop_process(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));
double median(std::vector<double> v);

// The renderer page instances that said hello so far.
std::set<std::string> instances(const bd_test::PlayerService& service);
// A page (of an instance not in `old`) reported its video playing: its time
// moved on by half a second between two reports of the same file sent at or
// after `since` (Unix ms); from any address, the service's or the cache's.
bool video_playing(const bd_test::PlayerService& service, std::int64_t since, const std::set<std::string>& old);

// One process of a tree: its name, CPU time so far (its own and that of the
// children it waited for), proportional memory, and its private memory (what
// it alone holds: unlike PSS, it does not move when other processes come to
// share or leave the same libraries).
struct Process {
  std::string name;
  double cpu_s = 0;
  double pss_mib = 0;
  double private_mib = 0;
};
using Tree = std::map<pid_t, Process>;
// The process and all its descendants, now.
Tree sample_tree(pid_t root);
// The CPU the tree used from `before` to `after`, in s; by process name too.
double cpu_between(const Tree& before, const Tree& after);
std::map<std::string, double> cpu_by_name(const Tree& before, const Tree& after);
double pss_of(const Tree& tree);
double private_of(const Tree& tree);
std::map<std::string, double> pss_by_name(const Tree& tree);
// "name 1.2, other 0.3" with one decimal.
std::string by_name_text(const std::map<std::string, double>& figures);

class PlayingStage {
 public:
  struct Options {
    std::string screen = "1280x800x24";  // the display's screen, as Xvfb takes it
  };
  // The program (brastelline_desktop) and the bare window are looked for
  // beside it. See `problem` for whether it is ready.
  PlayingStage(std::string program, Options options);
  ~PlayingStage();
  PlayingStage(const PlayingStage&) = delete;
  PlayingStage& operator=(const PlayingStage&) = delete;

  // Why it cannot be used; empty when it can.
  const std::string& problem() const { return problem_; }
  const std::string& program() const { return program_; }
  const std::string& bare_program() const { return bare_; }
  bool has_bare() const;

  bx_player::testing::FakeCloud& cloud() { return cloud_; }
  bx_player::testing::FakePairing& pairing() { return pairing_; }
  bd_test::PlayerService& service() { return service_; }
  const bx_test::TempDir& dir() const { return tmp_; }
  const std::string& image() const { return image_; }
  const std::string& clip() const { return clip_; }

  // The program's environment on the display; its standard error file.
  const std::vector<std::string>& env() const { return env_; }
  const std::filesystem::path& errors() const { return errors_; }
  // Another display of the same screen, for a second window beside the
  // first; its number (empty when it did not start).
  std::string add_display();
  // The program's environment on another display (a home and data folder of `name`).
  std::vector<std::string> env_on(const std::string& display, const std::string& name) const;
  const std::string& display() const { return display_number_; }

  // The first run: pairs with a setup code and plays from the cache; the
  // program is stopped after. False (with the reason in `problem`) when it did not play.
  bool warm();
  // Whether the stage and the bare window are there and the first run
  // played (`warm`): empty when ready, else what the figures say instead
  // (the details on standard error).
  std::string prepare();
  // The program's start under its supervisor.
  pid_t start_program(const std::vector<std::string>& env) const;

  // The bare window's environment: `env` with the page at the service and
  // the load message of the programme (files at the service); with
  // `load_file` also the file of its latest load message.
  std::vector<std::string> bare_env(std::vector<std::string> env, const bx_player::testing::Json& load,
                                    const std::optional<std::filesystem::path>& load_file = std::nullopt) const;
  // The load message of the picture and the video, at the service.
  bx_player::testing::Json bare_load() const;
  pid_t start_bare(const std::vector<std::string>& env) const;

 private:
  std::string program_, bare_;
  Options options_;
  std::string problem_;
  bx_test::TempDir tmp_;
  std::string image_, clip_;
  bx_player::testing::FakeCloud cloud_;
  bx_player::testing::FakePairing pairing_;
  bd_test::PlayerService service_;
  std::vector<pid_t> displays_;
  std::string display_number_;
  std::vector<std::string> env_;
  std::filesystem::path errors_;
};

}  // namespace bx_bench
