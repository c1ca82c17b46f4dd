/*
 * Drains the relay channel, dropping each input, until a receive reports an error such as a closed
 * channel; as_tuple delivers that error as a value instead of an exception.
 */
#include "bx_player/input_link/relay_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bx_player::input_link {

namespace asio = boost::asio;

asio::awaitable<void> relay_loop(LinkConfig config, std::shared_ptr<RelayChannel> relay,
                                 std::shared_ptr<Locked<CloudPathState>> state) {
  (void)config;
  (void)state;
  for (;;) {
    auto [ec, input] = co_await relay->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace bx_player::input_link
