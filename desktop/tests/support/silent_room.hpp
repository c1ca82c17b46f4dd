#pragma once
// Listeners that take connections and never answer them: a client that
// connects waits, until its own time limit fails it. On 127.0.0.1 (a media
// room for the pages of the remote checks that keeps their browser running, a
// service that never answers) or on a Unix socket (a session bus whose daemon
// hangs, or a socket-activated one whose daemon never starts). Such a bus may
// answer the first exchange of each connection (the authentication and the
// bus's Hello) and then nothing, as a daemon that hangs once it took a client.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace bd_test {

template <class Protocol>
class SilentListener {
 public:
  using Socket = typename Protocol::socket;

  explicit SilentListener(typename Protocol::endpoint at) : acceptor_(io_, at) {}
  ~SilentListener() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // The connections taken so far.
  std::size_t taken() const { return taken_.load(); }

 protected:
  // Starts taking connections; `on_taken` (on the listener's thread) may talk to each.
  void open(std::function<void(const std::shared_ptr<Socket>&)> on_taken = {}) {
    on_taken_ = std::move(on_taken);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  typename Protocol::acceptor& acceptor() { return acceptor_; }

 private:
  void accept() {
    auto socket = std::make_shared<Socket>(io_);
    acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
      if (ec) return;
      held_.push_back(socket);
      ++taken_;
      if (on_taken_) on_taken_(socket);
      accept();
    });
  }

  boost::asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::function<void(const std::shared_ptr<Socket>&)> on_taken_;
  std::vector<std::shared_ptr<Socket>> held_;  // the listener's thread only
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

struct SilentRoom : SilentListener<boost::asio::ip::tcp> {
  SilentRoom() : SilentListener({boost::asio::ip::make_address("127.0.0.1"), 0}) { open(); }
  std::uint16_t port() { return acceptor().local_endpoint().port(); }
};

class SilentBus : public SilentListener<boost::asio::local::stream_protocol> {
 public:
  // A bus at `path` (the socket is made there); with `answers_hello`, each
  // connection's authentication and Hello are answered, and nothing after.
  explicit SilentBus(const std::filesystem::path& path, bool answers_hello = false);
  // The connections whose Hello was answered.
  std::size_t hellos() const { return hellos_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> hellos_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace bd_test
