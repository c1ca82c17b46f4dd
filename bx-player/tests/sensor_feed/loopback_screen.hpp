#pragma once
// A receiving screen for a sensing computer's input link: the sensor
// endpoint's real request handler behind a listener on 127.0.0.1, admitting
// sensor "cam" (kid "cam.2") for the stages "lobby" and "hall", with the
// screen's booth readers plugged in; it records what its streams hand the
// runtime (or hands booth events to a sink of the test's choosing).

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/booth_camera/link_hooks.hpp"
#include "bx_player/local_sensors/keys.hpp"
#include "bx_player/sensor_http/listener.hpp"
#include "bx_player/sensor_http/streams.hpp"
#include "sensor_streams/rig.hpp"

namespace sensor_feed_rig {

namespace sh = bx_player::sensor_http;
using core_wasm::Json;

// The receiving screen: the sensor endpoint's request handler behind a
// loopback listener, its booth readers plugged in, recording what its
// streams hand the runtime.
class LoopbackScreen {
 public:
  LoopbackScreen() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    context = stream_rig::screen_context(streams, true);
    context.hosts = {"127.0.0.1:" + std::to_string(port_)};
    sh::set_booth_hooks(context.endpoint, bx_player::booth_camera::screen_hooks());
    accepting_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec) return;
        const int fd = socket.release();
        std::lock_guard hold(lock_);
        connections_.emplace_back([this, fd] {
          sh::handle_connection(fd, *bx_player::local_sensors::parse_address("10.77.0.2"), context);
        });
      }
    });
  }
  ~LoopbackScreen() {
    context.running->store(false);
    sh::close_all_streams(context.endpoint, 1001);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    std::lock_guard hold(lock_);
    for (auto& t : connections_) t.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/bx/v1/input"; }
  // The receiver entry of this screen for a sensing key's target.
  bx_player::local_sensors::Receiver receiver() const {
    return bx_player::local_sensors::Receiver{"dev-1", "lobby", "cam.2", stream_rig::secret, {url()}};
  }
  // The booth messages the screen read from the camera, as JSON.
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& e : streams.booth_events())
      if (auto* m = std::get_if<sh::BoothMessage>(&e)) out.push_back(m->message);
    return out;
  }
  std::vector<std::string> previews() {
    std::vector<std::string> out;
    for (const auto& e : streams.booth_events())
      if (auto* p = std::get_if<sh::BoothPreview>(&e)) out.emplace_back(p->picture->begin(), p->picture->end());
    return out;
  }
  bool attached() {
    bool on = false;
    for (const auto& e : streams.booth_events())
      if (auto* a = std::get_if<sh::BoothAttached>(&e)) on = a->on;
    return on;
  }
  // Booth events go to `to` first, then into the records: what the records
  // hold has already been handed on.
  void forward_booth(std::function<void(const sh::BoothEvent&)> to) {
    sh::set_booth_sink(context.endpoint, [this, to = std::move(to)](sh::BoothEvent e) {
      to(e);
      std::lock_guard hold(streams.lock);
      streams.booth.push_back(std::move(e));
    });
  }
  bool send(const Json& message) { return sh::send_to_sensor(context.endpoint, "cam", "lobby", message); }

  stream_rig::Recorder streams;
  sh::ServeContext context;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
};

}  // namespace sensor_feed_rig
