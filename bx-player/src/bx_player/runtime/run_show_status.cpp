// The show runner's share of the status snapshot.

#include "bx_player/runtime/run_show.hpp"
#include "bx_player/runtime/runtime.hpp"
#include "bx_player/status.hpp"

namespace bx_player::runtime::run_show {

void ShowRunner::status(Runtime& rt, status::StatusSources& s) {
  s.selection = rt.stage.selection;
  s.run_saved = run.saved;
}

}  // namespace bx_player::runtime::run_show
