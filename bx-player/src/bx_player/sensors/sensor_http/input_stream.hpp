#pragma once
// One admitted input stream of a sensing device, run on a strand of the
// endpoint's stream loop: every frame's MAC and order checked, pointer input
// paced, verified frames handed to the runtime, acknowledgements, session
// notices and booth messages sent back, and the stream closed on a stop, 15 s
// of silence, a broken rule or a close queued by another part of the screen.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"

namespace bx_player::sensor_http {

// Messages of a plain stream are at most 4096 bytes, of a booth-capable
// stream 98321 (a sealed preview picture).
inline constexpr std::size_t stream_message_max = 4096;
inline constexpr std::size_t booth_message_max = 98321;
// A device that sends no data message (a frame, a ping or a pong) for this
// long is closed with 1001.
inline constexpr std::int64_t stream_idle_ms = 15000;
// Acknowledgements go out at most this often.
inline constexpr std::int64_t stream_ack_every_ms = 500;
// Previews taken in one window of 1000 ms.
inline constexpr int previews_per_window = 12;

using StreamSocket = boost::asio::ip::tcp::socket;
using StreamWebSocket = boost::beast::websocket::stream<StreamSocket>;

// What a stream starts with; its key in the stream table is (sensor_id, target).
struct StreamContext {
  std::string sensor_id;
  std::string target;
  SensorEndpoint endpoint;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset;
  std::shared_ptr<std::atomic<bool>> running;
  std::uint64_t id = 0;
  std::string key;  // the 32-byte session key
  bool booth = false;
};

class InputStreamSession;

// A stream made but not yet started: its sender queues messages that the
// stream takes once started.
class InputStreamHandle {
 public:
  explicit InputStreamHandle(std::shared_ptr<InputStreamSession> session) : session_(std::move(session)) {}
  OutgoingSender sender() const;
  // Starts reading on the stream's strand.
  void start();

 private:
  std::shared_ptr<InputStreamSession> session_;
};

// `ws` is an accepted server stream whose socket runs on a strand of the
// endpoint's stream loop.
InputStreamHandle make_input_stream(StreamWebSocket ws, StreamContext context);

}  // namespace bx_player::sensor_http
