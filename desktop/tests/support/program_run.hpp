#pragma once
// Running the built program whole, as the README starts it: an Xvfb display
// of its own, the program's environment with a data folder and home of the
// run's own, its processes and their memory, and what the e2e renderer page
// reports about the video it plays. `ProgramRun` puts it together for a
// scenario: one run of the program under its supervisor, stopped (and, when
// it will not stop, killed with everything it started) when the run goes.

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
#include "support/player_service.hpp"
#include "support/screen.hpp"
#include "support/temp_dir.hpp"

namespace bd_test {

// The path of a program found on PATH; empty when there is none.
std::string find_program(const std::string& name);
// Waits for a child to end (polling); its wait status, none after the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit);
// A display of Xvfb's own whose screen (1280x800 unless `screen` says
// otherwise, as Xvfb takes it) it keeps in <fb>/Xvfb_screen0; its number, or
// empty when it could not start.
std::string start_display(const std::string& xvfb, const std::filesystem::path& fb, pid_t& pid,
                          const std::string& screen = "1280x800x24");
// This process's environment without DISPLAY, BX_*, HOME, XDG_* and
// WAYLAND_DISPLAY, then the display, a home, a runtime folder and
// BX_DATA_DIR under `dir` (the folders are made).
std::vector<std::string> program_env(const std::filesystem::path& dir, const std::string& display);
// Starts args[0] with that environment in a process group of its own, its
// standard output and error appended to `output`; -1 when it could not start.
pid_t spawn_group(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& output);
// Starts the program with that environment, its standard error appended to `errors`.
pid_t start_program(const std::string& program, const std::vector<std::string>& env,
                    const std::filesystem::path& errors);
// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> children_of(pid_t parent);
// Every process below `root` (its children, theirs, ...), not `root` itself.
std::vector<pid_t> descendants_of(pid_t root);
// The processes of a process group that have not ended (zombies left out).
std::vector<pid_t> group_members(pid_t group);
// Whether the process exists and has not ended (a zombie has ended).
bool running(pid_t pid);
// Its command line, the arguments joined with spaces; empty when it is gone.
std::string command_line(pid_t pid);
// For a failure message: where each thread of a process waits (gdb's stack
// of each when gdb is on this machine, else each thread's name and the
// kernel's wait channel).
std::string thread_stacks(pid_t pid);
// The resident memory of a process and of all its descendants, in KiB.
std::uint64_t tree_rss_kib(pid_t root);
// The same, summed by process name (the program, its web processes).
std::map<std::string, std::uint64_t> tree_rss_by_name(pid_t root);
// How many processes of the tree have this name (as /proc's "comm" shows it,
// cut to 15 bytes).
std::size_t tree_count_named(pid_t root, const std::string& name);
// Their process ids.
std::set<pid_t> tree_pids_named(pid_t root, const std::string& name);
std::int64_t unix_ms();

// A whole-number member of a page report (0 when absent).
std::int64_t number_of(const PageReport& report, const char* name);
// Whether one page (of any instance not in `old`) reported the cached video
// playing: its currentTime moved on by half a second or more between two
// reports sent at or after `since` (Unix ms). The page's instance when it did.
std::optional<std::string> video_advancing(const std::vector<PageReport>& videos, std::int64_t since,
                                           const std::set<std::string>& old = {});

// A video of ffmpeg's test pattern (H.264 in MP4, a key frame every second),
// made in `dir`; its bytes, none without ffmpeg or when it failed.
std::optional<std::string> make_test_video(const std::filesystem::path& dir, int seconds = 4,
                                           const std::string& size = "320x180");

// The program's environment that puts the camera program stand-in
// (bx-player/tests/support/camera/ffmpeg) in place of ffmpeg, looping
// `picture` as the V4L2 device the setting names and recording in
// `record_dir` how it was started; empty, with the reason in `missing`, when
// this computer lacks a part of it.
std::vector<std::string> camera_standin_env(const std::filesystem::path& record_dir, const std::string& picture,
                                            std::string& missing);

// ---------------------------------------------------------------- one run

struct RunOptions {
  // Names the run's screenshots ("<name>-<label>.png").
  std::string name = "run";
  // Runs the program inside this network namespace (made with `ip netns`).
  std::optional<std::string> netns;
  // Added to the program's environment ("NAME=value"); a name alone ("NAME")
  // takes that variable out of it.
  std::vector<std::string> env;
  // The program's own certificates store holds this PEM file too: the program
  // runs in a private mount namespace where the system's certificate bundle
  // is this file added to it. Needs root.
  std::optional<std::filesystem::path> trust;
  // The program started; BX_BIN_DIR/brastelline_desktop when none.
  std::optional<std::filesystem::path> program;
  // BX_LOG; empty: not set.
  std::string log_level = "debug";
};

class ProgramRun {
 public:
  // Why the program cannot be run whole here (not run by ctest, not built, no
  // Xvfb); none when it can.
  static std::optional<std::string> unavailable();

  explicit ProgramRun(RunOptions options = {});
  // Stops the program (see stop) and kills whatever of it is left, then the display.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The run's folder, and the program's data folder, log and standard error in it.
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path data_dir() const { return tmp_ / "data"; }
  std::filesystem::path log_path() const { return data_dir() / "logs" / "player.log"; }
  std::string log() const;
  std::string errors() const;

  // Writes a paired "config.json" that names the service.
  void pair(const std::string& server_url, const std::string& device_id = "scenario-device",
            std::optional<std::string> cell = std::nullopt, const std::string& key = "bxd.scenario-1.secret");
  // Writes an unpaired "config.json" naming the service.
  void unpaired(const std::string& server_url, const std::string& device_id = "scenario-device");
  // Writes "settings.json" whose local layer holds these settings.
  void local_settings(const bx_player::testing::Json& local);

  // Starts the display (on the first start) and the program under its
  // supervisor; false (with the reason in `problem`) when either did not start.
  bool start();
  const std::string& problem() const { return problem_; }
  // SIGTERM to the supervisor, then waits up to `limit`; when it has not
  // ended, kills the whole program. The supervisor's wait status; none when
  // it had to be killed or was not running.
  std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(60));
  // stop() ended the program with exit code 0.
  bool stop_cleanly(std::chrono::seconds limit = std::chrono::seconds(60));
  // As a user who quits and starts again at once: SIGTERM to the supervisor
  // and a new start without waiting for its end (after `meanwhile`, when
  // given). The ending supervisor (its end is the caller's to wait for, with
  // wait_exit); -1 when none ran. A new start that failed leaves `problem` set.
  pid_t stop_and_start_at_once(const std::function<void()>& meanwhile = {});
  // The supervisor still runs; once it ended, `ended()` is its wait status.
  bool running();
  std::optional<int> ended() const { return ended_; }
  pid_t supervisor() const { return supervisor_; }
  // The run's X display (":N"), once started.
  std::string display() const { return ":" + display_number_; }
  // The supervisor's children: the player.
  std::vector<pid_t> players() const;

  // Polls `done` until it holds; false at the limit, or at once when the
  // program ended (unless `while_stopped`).
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit, bool while_stopped = false);
  // Waits until the screen shows what `shows` looks for.
  bool wait_for_screen(const std::function<bool(const Screen&)>& shows, std::chrono::seconds limit);
  // Waits for a request the service received on `path` that `where` accepts
  // (any, without `where`); the first such.
  std::optional<bx_player::testing::Recorded> wait_for_request(
      const bx_player::testing::FakeCloud& cloud, const std::string& path, std::chrono::seconds limit,
      const std::function<bool(const bx_player::testing::Recorded&)>& where = {});
  // Waits for a report of the tests' renderer page of kind `what` that `where`
  // accepts (any, without `where`); the first such.
  std::optional<PageReport> wait_for_report(const PlayerService& service, const std::string& what,
                                            std::chrono::seconds limit,
                                            const std::function<bool(const PageReport&)>& where = {});

  // What the display shows now.
  std::optional<Screen> screen() const;
  // Saves it as "screenshots/<name>-<label>.png" beside the test programs.
  void screenshot(const std::string& label) const;

  // For a failure message: the routes the service was asked (with counts),
  // the pages' reports, the standard error and the end of the log.
  std::string story(const bx_player::testing::FakeCloud* cloud = nullptr,
                    const PlayerService* service = nullptr) const;

 private:
  bool start_display();
  void kill_all();

  RunOptions options_;
  bx_test::TempDir tmp_;
  std::string program_;
  std::string problem_;
  pid_t display_ = -1;
  std::string display_number_;
  pid_t supervisor_ = -1;
  std::optional<int> ended_;
};

// The heartbeat reports (status snapshots) the service received, in order:
// the bodies of "/api/player/heartbeat" and the "heartbeat" members of
// "/api/player/sync".
// With a device id: only that screen's.
std::vector<bx_player::testing::Json> heartbeat_reports(const bx_player::testing::FakeCloud& cloud,
                                                        const std::optional<std::string>& device_id = std::nullopt);

}  // namespace bd_test
