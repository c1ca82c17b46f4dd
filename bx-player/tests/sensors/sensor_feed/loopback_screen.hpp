#pragma once
// A receiving screen for a sensing computer's input link: the sensor
// endpoint's real request handler behind a listener on 127.0.0.1 (or, in a
// network namespace, the endpoint's own listener on the private addresses
// the screen has there), admitting sensor "cam" (kid "cam.2") for the stages
// "lobby" and "hall", with the screen's booth readers plugged in; it records
// what its streams hand the runtime (or hands booth events to a sink of the
// test's choosing), and can multicast the screen's signed hellos.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/booth/camera/link_hooks.hpp"
#include "bx_player/wire/addresses.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/remote_input/hellos.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "bx_player/base/time.hpp"
#include "wall/lan/netns.hpp"
#include "sensors/sensor_streams/rig.hpp"

namespace sensor_feed_rig {

namespace sh = bx_player::sensor_http;
using core_wasm::Json;

// Where a screen listens. By default on 127.0.0.1 of the test's own network,
// behind a plain acceptor (the endpoint's listener takes private addresses
// only) that hands each connection to the request handler as if from a venue
// peer. With `netns`, inside that network namespace: the endpoint's listener
// on every private address the screen has there, as the runtime binds it,
// from `port` on; its URL names `address`.
struct ScreenPlace {
  std::string address = "127.0.0.1";
  std::string netns;
  std::uint16_t port = 47772;
};

// The receiving screen: the sensor endpoint's request handler behind a
// listener, its booth readers plugged in, recording what its streams hand
// the runtime.
class LoopbackScreen {
 public:
  LoopbackScreen() : LoopbackScreen(ScreenPlace{}) {}
  explicit LoopbackScreen(ScreenPlace place) : place_(std::move(place)) {
    context = stream_rig::screen_context(streams, true);
    sh::set_booth_hooks(context.endpoint, bx_player::booth_camera::screen_hooks());
    if (!place_.netns.empty()) {
      listen_in_namespace();
      return;
    }
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address(place_.address), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    context.hosts = {place_.address + ":" + std::to_string(port_)};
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
    hellos_.stop();
    context.running->store(false);
    if (listener_) listener_->stop();
    sh::close_all_streams(context.endpoint, 1001);
    if (!accepting_.joinable()) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    std::lock_guard hold(lock_);
    for (auto& t : connections_) t.join();
  }

  // Whether it listens; why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // The addresses its listener took (in a namespace).
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    if (listener_)
      for (const auto& a : listener_->addresses()) out.push_back(bx_player::local_sensors::address_text(a));
    return out;
  }

  // One step of the screen's hello on the venue network: the runtime's own
  // sender, signing with the key of "cam" and naming this endpoint's port,
  // opened inside the screen's namespace at the first step; a hello goes out
  // when the last is 2 s old. Only in a namespace: a test never multicasts on
  // the machine's own network.
  void hello_step() {
    if (place_.netns.empty()) return;
    auto step = [this] {
      const auto now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
      hellos_.step(true, now, now, "dev-1", port_, {{"cam.2", stream_rig::secret}},
                   []() -> std::unique_ptr<bx_player::sync::Transport> {
                     return std::make_unique<bx_player::lan::Lan>(
                         "", "dev-1", bx_player::runtime::remote_input::hello_udp_port,
                         [](const Json&, const std::string&) {});
                   });
    };
    if (hellos_.running()) step();
    else bx_test::NetnsLab::run_in(place_.netns, step);
  }

  std::string url() const { return "ws://" + place_.address + ":" + std::to_string(port_) + "/bx/v1/input"; }
  // The receiver entry of this screen for a sensing key's target; without
  // `listed` it names no address, and only the screen's hellos tell where it is.
  bx_player::local_sensors::Receiver receiver(bool listed = true) const {
    std::vector<std::string> urls;
    if (listed) urls.push_back(url());
    return bx_player::local_sensors::Receiver{"dev-1", "lobby", "cam.2", stream_rig::secret, std::move(urls)};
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
  void listen_in_namespace() {
    const bool entered = bx_test::NetnsLab::run_in(place_.netns, [this] {
      auto got = sh::listen_on_lan(bx_player::input_stream::local_addresses(), place_.port, context.admission,
                                   context.clock_offset, context.readings, context.endpoint);
      if (auto* error = std::get_if<sh::ListenError>(&got)) error_ = "the endpoint cannot listen: " + error->text;
      else listener_ = std::move(std::get<0>(got));
    });
    if (!entered) error_ = "cannot enter the namespace " + place_.netns;
    if (!listener_) return;
    port_ = listener_->port();
    context.hosts = listener_->hosts();
    const auto taken = addresses();
    if (std::find(taken.begin(), taken.end(), place_.address) == taken.end())
      error_ = "the endpoint does not listen on " + place_.address;
  }

  ScreenPlace place_;
  std::string error_;
  std::unique_ptr<sh::SensorListener> listener_;
  bx_player::runtime::remote_input::HelloSender hellos_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
};

}  // namespace sensor_feed_rig
