#pragma once
// The shell's long-lived and delayed jobs: the player start task that waits
// for a bundle, the 30-minute bundle watch, the delayed application restart,
// the delayed unpair and player restart, and the stop of the managed child.

#include <memory>
#include <string>
#include <vector>

#include "brastelline_desktop/host/host.hpp"

namespace brastelline_desktop {

// Starts the player start task unless one runs already.
void start_player_task(const App& app, const std::shared_ptr<Shared>& shared);
// The player start: checks the bundles (at most 20 s when none is in place),
// promotes what was downloaded, shows the waiting page while nothing is
// there, and starts the player once a bundle is in place and the screen is
// paired (retrying every 30 s).
void player_start_task(const App& app, const std::shared_ptr<Shared>& shared);
// One turn of the bundle watch: for a paired screen, checks the bundles and
// switches a player running on the player bundle alone to a new renderer.
void bundle_watch_turn(const App& app, const std::shared_ptr<Shared>& shared);
// Every 30 minutes until the program's end, bundle_watch_turn on the pool of long tasks.
void bundle_watch_task(const App& app, const std::shared_ptr<Shared>& shared);

// The command line of this process, kept for an in-process restart.
void set_process_arguments(std::vector<std::string> args);

// Starts restart_later on a thread of its own (one of the state's delayed jobs).
void spawn_restart_later(const App& app, const std::shared_ptr<Shared>& shared);
// After 4 s: supervised, writes the restart marker and exits with 75 (at once
// when the marker cannot be written); unsupervised, starts this program again
// in place of this process. A quit asked first, or during the restart's own
// end, ends the program instead: the restart gives way, and nothing replaces
// the process. Another end that comes first ends the wait too.
void restart_later(const App& app, const std::shared_ptr<Shared>& shared);
// After 1.5 s: stops the player, forgets the pairing, closes the player window
// and shows the setup window. At the program's end the pairing is forgotten
// at once and no window changes.
void delayed_unpair(const App& app, const std::shared_ptr<Shared>& shared);
// After 1.5 s: stops the player and starts it again; at the program's end, nothing.
void delayed_restart_player(const App& app, const std::shared_ptr<Shared>& shared);

}  // namespace brastelline_desktop
