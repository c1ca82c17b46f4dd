#pragma once
// The status snapshot of a running player: what the runtime holds itself and
// what each of its parts adds (the parts that have nothing to say leave their
// share empty), and the snapshot made from it.

#include <optional>

#include "bx_player/link/status.hpp"

namespace bx_player::runtime {

struct Runtime;

// The snapshot's sources: the runtime's own state, the host's answers (asked
// in a fixed order: host facts, environment, settings, health, firmware, the
// printer scan while a print station runs, Bluetooth, cast media, booth) and
// each part's share.
status::StatusSources status_sources(Runtime& rt);
// The snapshot; none under a bad link or without a stage id.
std::optional<Json> health_report(Runtime& rt);

}  // namespace bx_player::runtime
