// Posting the booth photo.

#include "bx_player/booth_host/host.hpp"

#include "bx_player/log.hpp"

namespace bx_player::booth_host {

// Photos are not posted from this screen yet: the machine's posting timeout
// ends the visit.
void post_photo(BoothHost& /*host*/, std::int64_t /*now*/, BoothActions& /*out*/) {
  log::warn(log_target, "[booth] nothing to post");
}

}  // namespace bx_player::booth_host
