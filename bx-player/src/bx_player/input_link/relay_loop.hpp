#pragma once
// The cloud relay loop of one link: while the link task has no LAN path it
// carries the link's frames through the service, straight onto the target's
// realtime channel when it can, else in paced batches.

#include <boost/asio/awaitable.hpp>

#include "bx_player/input_link/shared.hpp"

namespace bx_player::input_link {

boost::asio::awaitable<void> relay_loop(LinkConfig config, std::shared_ptr<RelayChannel> relay,
                                        std::shared_ptr<Locked<CloudPathState>> state);

}  // namespace bx_player::input_link
