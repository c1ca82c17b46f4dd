#pragma once
// Sockets that no child process inherits. The player starts other programs
// (web processes, camera programs, a browser for the channel test); a listener
// or a connection left open across their exec would stay held by them: the
// port stays taken after the player ends, and the child can read or answer on
// it. Asio opens and accepts without close-on-exec, so every socket of the
// player is made through one of these, with the flag set from the start.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

namespace bx_player::close_on_exec {

inline boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec from
// the start.
template <class Socket, class Protocol>
boost::system::error_code open(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Opens a listening socket: close-on-exec, and non-blocking so that a
// connection gone between its readiness and its accept never holds the loop.
inline boost::system::error_code open_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                               const boost::asio::ip::tcp& protocol) {
  if (auto ec = open(acceptor, protocol)) return ec;
  boost::system::error_code ec;
  acceptor.native_non_blocking(true, ec);
  return ec;
}

// Waits for the next connection and takes it close-on-exec, as a socket made
// on `executor`; calls handler(error_code, tcp::socket) once. The acceptor must
// be non-blocking (open_acceptor) and outlive the wait (the handler holds it).
template <class Executor, class Handler>
void async_accept(boost::asio::ip::tcp::acceptor& acceptor, Executor executor, Handler handler) {
  acceptor.async_wait(boost::asio::socket_base::wait_read, [&acceptor, executor, handler = std::move(handler)](
                                                               boost::system::error_code ec) mutable {
    boost::asio::ip::tcp::socket socket(executor);
    if (ec) return handler(ec, std::move(socket));
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Nothing to take after all (the peer left first): wait again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
        return async_accept(acceptor, executor, std::move(handler));
      return handler(boost::system::error_code(err, boost::system::system_category()), std::move(socket));
    }
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    handler(ec, std::move(socket));
  });
}

namespace detail {

template <class Stream, class Endpoint>
struct ConnectOp {
  Stream& stream;
  std::vector<Endpoint> endpoints;
  std::size_t next = 0;
  bool started = false;
  boost::system::error_code last = boost::asio::error::host_not_found;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (started) {
      if (!ec) return self.complete(ec, endpoints[next - 1]);
      last = ec;
      // Stopped or out of time: no further address is tried.
      if (ec == boost::asio::error::operation_aborted || ec == boost::beast::error::timeout)
        return self.complete(ec, Endpoint());
    }
    started = true;
    while (next < endpoints.size()) {
      const Endpoint& endpoint = endpoints[next++];
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      if (auto opened = open(stream.socket(), endpoint.protocol())) {
        last = opened;
        continue;
      }
      stream.async_connect(endpoint, std::move(self));
      return;
    }
    self.complete(last, Endpoint());
  }
};

}  // namespace detail

// Connects a Beast TCP stream to the first of `endpoints` that answers, each
// attempt on a fresh close-on-exec socket; completes with (error_code,
// endpoint). The stream's time limit applies as with its own connect.
template <class Stream, class Endpoints, class Token>
auto async_connect(Stream& stream, const Endpoints& endpoints, Token&& token) {
  using Endpoint = typename Stream::endpoint_type;
  std::vector<Endpoint> list;
  for (const auto& entry : endpoints) list.push_back(entry);
  return boost::asio::async_compose<Token, void(boost::system::error_code, Endpoint)>(
      detail::ConnectOp<Stream, Endpoint>{stream, std::move(list)}, token, stream);
}

}  // namespace bx_player::close_on_exec
