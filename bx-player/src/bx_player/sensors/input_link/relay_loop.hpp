#pragma once
// The cloud relay loop of one link: while the link task has no LAN path it
// carries the link's frames through the service, straight onto the target's
// realtime channel when it can, else in paced batches.

#include <boost/asio/awaitable.hpp>

#include "bx_player/sensors/input_link/shared.hpp"

namespace bx_player::input_link {

struct RelayPauses {
  std::int64_t ping_after_ms = 5000;  // without traffic while frames go through the service
};
RelayPauses& relay_pauses();

// The text a failed batch leaves in the status, and the seconds to wait (for
// a 429, the pause of the shared budget).
std::pair<std::string, std::int64_t> refusal_text(const api::ApiError& error);

// The throttle of transient frames (16 ms per kind and pointer), with entries
// older than 1 s dropped whenever one is written.
bool throttle_pruned(input_stream::ThrottleMap& map, const input_stream::StreamFrame& frame, std::int64_t now_ms);

// Runs until `relay` closes; `wake` is cancelled whenever something is put on `relay`.
boost::asio::awaitable<void> relay_loop(LinkConfig config, std::shared_ptr<RelayChannel> relay,
                                        std::shared_ptr<WakeTimer> wake,
                                        std::shared_ptr<Locked<CloudPathState>> state);

}  // namespace bx_player::input_link
