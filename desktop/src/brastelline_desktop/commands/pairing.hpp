#pragma once
// Pairing with a setup code: the task that asks the service for a code, polls
// it until somebody enters it, stores the player key and cell and starts the
// player; the cell reader of the answer; and the player's link status report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brastelline_desktop/host/host.hpp"
#include "bx_player/store/store.hpp"

namespace brastelline_desktop {

// The cell of a pairing answer: {"id": ...} followed; an object of "col"/"c"
// and "row"/"r"; a pair [col, row]; a text "2,3" ("/", "x", ":") or a name
// (lower-cased); anything else none.
bx_player::store::CellValue pairing_position(const Json& cell);

// The clock of the pairing task: wall-clock Unix ms and sleeping (the real
// sleep ends early at the program's end).
struct PairingClock {
  std::function<std::int64_t()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Replaces the task's clock (tests); an empty clock restores the real one.
void set_pairing_clock(PairingClock clock);

// The pairing task. Ends when the configured server is gone or changed, when
// the screen was paired another way, once paired, or at the program's end
// (a start request under way is given up, a poll under way 0.3 s
// later, so that a pairing the service confirmed as the end came is kept);
// clears pairing_active last, whatever the reason.
void pair_with_code(const App& app, const std::shared_ptr<Shared>& shared, std::string server_url);

// The player's link status: brings the setup window up on a bad link, a
// revoked device and once per outage; keeps the document and sends the setup
// state to the setup window.
void pairing_phase(const App& app, const std::shared_ptr<Shared>& shared, const Json& status);

}  // namespace brastelline_desktop
