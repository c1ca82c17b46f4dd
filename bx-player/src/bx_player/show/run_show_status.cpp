// The show runner's share of the status snapshot.

#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/status.hpp"

namespace bx_player::runtime::run_show {

void ShowRunner::status(Runtime& rt, status::StatusSources& s) {
  s.selection = rt.stage.selection;
  s.run_saved = run.saved;
  neighbours->status(rt, s);
}

}  // namespace bx_player::runtime::run_show
