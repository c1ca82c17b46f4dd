#pragma once
// A media room for the pages of the remote checks that takes connections on
// 127.0.0.1 and never answers them: a page that connects to it waits, its
// browser running, until its own time limit fails it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bd_test {

struct SilentRoom {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  std::thread thread;
  SilentRoom() {
    accept();
    thread = std::thread([this] { io.run(); });
  }
  void accept() {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
      if (ec) return;
      held.push_back(socket);
      accept();
    });
  }
  ~SilentRoom() {
    io.stop();
    thread.join();
  }
  SilentRoom(const SilentRoom&) = delete;
  SilentRoom& operator=(const SilentRoom&) = delete;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace bd_test
