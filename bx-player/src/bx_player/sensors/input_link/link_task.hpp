#pragma once
// The link task: one signed input stream to the receiving screen of a target.

#include <boost/asio/awaitable.hpp>

#include "bx_player/sensors/input_link/shared.hpp"
#include "bx_player/sensors/input_link/upgrade.hpp"

namespace bx_player::input_link {

// Pauses of the link task; tests shorten them.
struct LinkPauses {
  std::chrono::milliseconds idle{1000};          // no candidate
  std::chrono::milliseconds first_backoff{500};  // doubled after each refusal
  std::chrono::milliseconds max_backoff{10000};
  std::chrono::milliseconds ping_after{5000};    // without a sent frame
  std::chrono::milliseconds after_4401{2000};
  std::chrono::milliseconds after_4403{30000};
  std::chrono::milliseconds after_4409{150};
  std::chrono::milliseconds after_end{500};
  std::chrono::milliseconds switch_check{2000};  // a better screen heard on the LAN
  std::chrono::milliseconds upgrade_limit{3000};
  std::chrono::milliseconds close_limit{3000};   // last writes and close handshake after the link closes
};
LinkPauses& link_pauses();

// The back-off after `previous` (0.5 s, 1, 2, 4, 8, then 10 s).
std::chrono::milliseconds next_backoff(std::chrono::milliseconds previous, const LinkPauses& pauses);

// Runs until the frame channel closes; hands frames to `relay` while it has no LAN path.
boost::asio::awaitable<void> link_task(LinkConfig config, std::shared_ptr<LinkShared> shared,
                                       std::shared_ptr<RelayChannel> relay);

}  // namespace bx_player::input_link
