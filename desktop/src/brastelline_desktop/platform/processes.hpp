#pragma once
// Programs the player starts that must not outlive it (the headless browser
// of the channel test and the live monitor, with the processes it starts in
// turn). Each is the leader of a process group of its own: the player ends the
// whole group when it closes the program and when it quits or restarts; the
// system kills the leader when the player dies (a parent-death signal); and
// the running groups are recorded in a small file of the data folder, so that
// the supervisor ends what a player that was killed left behind before it
// starts the next one.
//
// The supervisor, which shares the data folder with its player, reads the
// record only once that player has ended. A record proves nothing by itself
// (one left by a power cut names, after the reboot, numbers that other
// programs hold): a process of a recorded group is ended only when its
// command line names the group's own folder (the browser's profile, which the
// browser and every process it starts carry as "--user-data-dir=<profile>").

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::processes {

// The record's name in the data folder: one line per running group, its id
// and its leader's start time, as decimal numbers, then the group's own folder
// when it has one, each after a space.
inline constexpr std::string_view record_name = "child-groups";

struct GroupStart {
  // The program and its arguments; a program name without "/" is looked up on PATH.
  std::vector<std::string> args;
  // A folder the program alone uses (its profile), removed once the group has ended; empty: none.
  std::filesystem::path own_folder;
  // "NAME=value" entries that replace or join this process's environment for the program.
  std::vector<std::string> environment;
};

// This process's environment with each "NAME=value" of `settings` in place
// of its own NAME (or added), for a program it starts.
std::vector<std::string> environment_with(const std::vector<std::string>& settings);

// Starts the program as the leader of a new process group, its standard
// streams on /dev/null, killed by the system should this process die. It is
// started from a thread that lives as long as this process (the parent-death
// signal follows the thread that started the program, not the process).
// Answers the group's id, which is the leader's process id.
core_wasm::Result<pid_t> start_group(const GroupStart& start);

// Ends a group this process started: SIGTERM to each of its processes,
// SIGKILL to what is left once the leader has ended or `grace` has passed;
// then the leader is collected, its own folder removed and the group dropped
// from the record. A group this process does not hold is left alone.
void end_group(pid_t group, std::chrono::milliseconds grace = std::chrono::seconds(2));
// Ends every group this process started and has not ended, all at once
// (quit, restart).
void end_all_groups(std::chrono::milliseconds grace = std::chrono::seconds(2));
// The groups this process started and has not ended.
std::vector<pid_t> running_groups();

// From now on the running groups are recorded in this file (written whole at
// each change, removed when none runs); an empty path: nowhere.
void record_groups_in(std::filesystem::path file);

// When the process started, in clock ticks since the boot (as /proc keeps
// it); none when there is no such process.
std::optional<std::uint64_t> start_time(pid_t pid);

// For the supervisor, once its player has ended: SIGKILL to each process of
// the groups the record names that is shown to be the player's: it runs as
// this user and its command line names the group's own folder, a folder of
// this user's that only the user may enter (a line without one proves
// nothing). A group whose number now names a leader that started at another
// time is passed over whole. Then the record is removed. Answers how many
// groups had a process ended.
std::size_t end_recorded_groups(const std::filesystem::path& file);

}  // namespace brastelline_desktop::processes
