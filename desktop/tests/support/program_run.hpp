#pragma once
// Running the built program whole, as the README starts it: an Xvfb display
// of its own, the program's environment with a data folder and home of the
// run's own, its processes and their memory, and what the e2e renderer page
// reports about the video it plays.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/player_service.hpp"

namespace bd_test {

// The path of a program found on PATH; empty when there is none.
std::string find_program(const std::string& name);
// Waits for a child to end (polling); its wait status, none after the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit);
// A display of Xvfb's own whose screen it keeps in <fb>/Xvfb_screen0; its
// number, or empty when it could not start.
std::string start_display(const std::string& xvfb, const std::filesystem::path& fb, pid_t& pid);
// This process's environment without DISPLAY, BX_*, HOME, XDG_* and
// WAYLAND_DISPLAY, then the display, a home, a runtime folder and
// BX_DATA_DIR under `dir` (the folders are made).
std::vector<std::string> program_env(const std::filesystem::path& dir, const std::string& display);
// Starts the program with that environment, its standard error appended to `errors`.
pid_t start_program(const std::string& program, const std::vector<std::string>& env,
                    const std::filesystem::path& errors);
// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> children_of(pid_t parent);
// The resident memory of a process and of all its descendants, in KiB.
std::uint64_t tree_rss_kib(pid_t root);
// The same, summed by process name (the program, its web processes).
std::map<std::string, std::uint64_t> tree_rss_by_name(pid_t root);
std::int64_t unix_ms();

// A whole-number member of a page report (0 when absent).
std::int64_t number_of(const PageReport& report, const char* name);
// Whether one page (of any instance not in `old`) reported the cached video
// playing: its currentTime moved on by half a second or more between two
// reports sent at or after `since` (Unix ms). The page's instance when it did.
std::optional<std::string> video_advancing(const std::vector<PageReport>& videos, std::int64_t since,
                                           const std::set<std::string>& old = {});

}  // namespace bd_test
