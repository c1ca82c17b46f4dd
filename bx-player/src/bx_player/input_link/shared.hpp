#pragma once
// What the tasks of one link and its handle share (internal to the link).

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "bx_player/input_link/link.hpp"

namespace bx_player::input_link {

namespace relay_input {
struct Frame {
  std::string text;
};
// True when the link task has no LAN path to the screen, false when its stream is up again.
struct NoLanPath {
  bool on = false;
};
}  // namespace relay_input
using RelayInput = std::variant<relay_input::Frame, relay_input::NoLanPath>;

using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SensedItem)>;
using RelayChannel = boost::asio::experimental::channel<void(boost::system::error_code, RelayInput)>;
// Large enough to be unbounded in practice: the link task hands over at most
// what its own 64-item channel lets through.
inline constexpr std::size_t relay_channel_size = 1u << 16;

struct LinkShared {
  explicit LinkShared(bool with_cloud)
      : cloud(with_cloud ? std::make_shared<Locked<CloudPathState>>() : nullptr) {}
  boost::asio::io_context io;
  FrameChannel frames{io, frame_channel_size};
  Locked<InputLinkState> state;
  std::atomic<bool> via_cloud{false};
  std::atomic<bool> booth_up{false};
  std::shared_ptr<Locked<CloudPathState>> cloud;
  std::thread thread;
  std::once_flag joined;
};

}  // namespace bx_player::input_link
