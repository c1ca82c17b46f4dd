// The streaming HTTP server's time-outs and connection bound.

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio.hpp>

#include "bx_player/httpserver.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace bx_player::httpserver;

std::shared_ptr<Server> serve(Options options) {
  // The options are a copy, so each test keeps its own. The server is bound to loopback, and
  // clients ask it for its port.
  options.address = "127.0.0.1";
  auto started = Server::start(options, [](const Request&) {
    Reply reply;
    // The stalled client test counts against these 4 MiB: fewer bytes received mean that the reply
    // was cut short.
    reply.body = std::string(4 * 1024 * 1024, 'q');
    return reply;
  });
  // ADD_FAILURE only records the error. The std::get below then throws, which ends the test
  // instead of going on without a server.
  if (auto* error = std::get_if<std::string>(&started)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<Server>>(started);
}

// Reads until the server closes the connection; the time it took.
std::chrono::milliseconds until_closed(tcp::socket& socket) {
  auto begin = std::chrono::steady_clock::now();
  char buffer[65536];
  // An orderly close arrives as end of file and an abrupt one as a reset. Both set ec, and either
  // counts as closed.
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

TEST(HttpServer, ClosesAConnectionThatSendsNoRequest) {
  Options options;
  options.read_timeout = std::chrono::milliseconds(200);
  auto server = serve(options);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // The blank line that ends the headers never comes, so the server keeps waiting until its read
  // time-out of 200 ms. The five seconds below leave room for a slow machine.
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));  // never finished
  EXPECT_LT(until_closed(socket), std::chrono::seconds(5));
}

TEST(HttpServer, GivesUpOnAClientThatStopsReading) {
  Options options;
  options.write_timeout = std::chrono::milliseconds(200);
  auto server = serve(options);
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // The small receive buffer lets the server's writing stall soon. It is set between open and
  // connect because TCP settles its window scaling while connecting.
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // stalled well past the time-out
  // What was already in flight arrives, then the connection ends short of 4 MiB.
  std::size_t total = 0;
  char buffer[65536];
  boost::system::error_code ec;
  while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
  EXPECT_LT(total, 4u * 1024 * 1024);
}

TEST(HttpServer, RefusesConnectionsBeyondTheBound) {
  Options options;
  options.max_connections = 2;
  auto server = serve(options);
  asio::io_context io;
  std::vector<tcp::socket> held;
  // The vector keeps both sockets open, so they go on filling the two places while the third one
  // tries.
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io);
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  }
  // connect returns once the kernel has finished the handshake, which can be before the server has
  // accepted. The pause lets it count both connections first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tcp::socket extra(io);
  extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  EXPECT_LT(until_closed(extra), std::chrono::seconds(5));
}

TEST(HttpServer, StopEndsTheWorkersWithConnectionsOpen) {
  auto server = serve({});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // The client is connected but has sent nothing. stop must return all the same, and the
  // connection must be closed without help from the client.
  server->stop();
  server.reset();
  EXPECT_LT(until_closed(socket), std::chrono::seconds(5));
}

}  // namespace
