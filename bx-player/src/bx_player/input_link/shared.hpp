#pragma once
// What the tasks of one link and its handle share (internal to the link).

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

// The tasks never wait on a channel: a wait on a channel that ends for another
// reason (a timer, the other channel) can take a message and drop it. They
// take what is there without waiting and sleep on a wake timer instead, which
// whoever hands them something cancels.
using WakeTimer = boost::asio::steady_timer;

struct LinkShared {
  explicit LinkShared(bool with_cloud)
      : cloud(with_cloud ? std::make_shared<Locked<CloudPathState>>() : nullptr) {}
  boost::asio::io_context io;
  FrameChannel frames{io, frame_channel_size};
  // The link task's sleep; cancelled (on the link's thread) when an item or a close arrives.
  WakeTimer link_wake{io};
  // The relay loop's sleep, when the link has one.
  std::shared_ptr<WakeTimer> relay_wake;
  // Wakes the link task from any thread.
  void wake_link() {
    boost::asio::post(io, [this] { link_wake.cancel(); });
  }
  // Wakes the link task after the frame channel closed, from any thread: an
  // open stream then has `close_grace` for its last writes and its close
  // handshake before its socket is dropped, so a screen that stopped reading
  // cannot hold a write (and the link's end) for as long as TCP retries.
  void wake_closing() {
    boost::asio::post(io, [this] {
      link_wake.cancel();
      arm_stream_deadline();
    });
  }
  // On the link's thread: drops the open stream after `close_grace` once the channel is closed.
  void arm_stream_deadline() {
    if (frames.is_open() || !drop_stream || deadline_armed) return;
    deadline_armed = true;
    stream_deadline.expires_after(close_grace);
    stream_deadline.async_wait([this](boost::system::error_code ec) {
      if (!ec && drop_stream) drop_stream();
    });
  }
  std::chrono::milliseconds close_grace{3000};
  // Set by the link task while a stream is open (closes its socket); on the link's thread only.
  std::function<void()> drop_stream;
  WakeTimer stream_deadline{io};
  bool deadline_armed = false;
  Locked<InputLinkState> state;
  std::atomic<bool> via_cloud{false};
  std::atomic<bool> booth_up{false};
  std::shared_ptr<Locked<CloudPathState>> cloud;
  std::thread thread;
  std::once_flag joined;
};

}  // namespace bx_player::input_link
