// The streaming HTTP server's time-outs and connection bound.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "bx_player/content/httpserver.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace bx_player::httpserver;

std::shared_ptr<Server> serve(Options options) {
  options.address = "127.0.0.1";
  auto started = Server::start(options, [](const Request&) {
    Reply reply;
    reply.body = std::string(4 * 1024 * 1024, 'q');
    return reply;
  });
  if (auto* error = std::get_if<std::string>(&started)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<Server>>(started);
}

// Reads until the server closes the connection; the time it took.
std::chrono::milliseconds until_closed(tcp::socket& socket) {
  auto begin = std::chrono::steady_clock::now();
  char buffer[65536];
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
  // Both are being answered (their 4 MiB are not taken): none idles to make room.
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io);
    held.back().open(tcp::v4());
    held.back().set_option(asio::socket_base::receive_buffer_size(4096));
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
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
  server->stop();
  server.reset();
  EXPECT_LT(until_closed(socket), std::chrono::seconds(5));
}

TEST(HttpServer, GivesUpOnAClientThatStopsReadingAFile) {
  // A file body goes out from the file itself: the same write time-out holds.
  char name[] = "/tmp/bx-httpserver-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string bytes(16 * 1024 * 1024, 'f');
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  Options options;
  options.address = "127.0.0.1";
  options.write_timeout = std::chrono::milliseconds(200);
  auto file = OpenFile::open(name);
  ASSERT_TRUE(file);
  auto started = Server::start(options, [file](const Request&) {
    Reply reply;
    reply.file = FileSpan{file, 0, *file->size()};
    return reply;
  });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Server>>(started));
  auto server = std::get<std::shared_ptr<Server>>(started);
  ::unlink(name);  // the open file stays readable
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::size_t total = 0;
  char buffer[65536];
  boost::system::error_code ec;
  while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
  EXPECT_LT(total, bytes.size());
  // The server still answers others.
  tcp::socket other(io);
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(other, asio::buffer(std::string("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")));
  char head[512];
  std::size_t n = other.read_some(asio::buffer(head));
  EXPECT_NE(std::string(head, n).find("Content-Length: 16777216"), std::string::npos);
}

// A handler that answers later, from a thread of its own: the worker serves
// other connections meanwhile; one that never answers has its connection
// closed at the answer time-out; an answer after the server stopped goes nowhere.
TEST(HttpServer, HandlersMayAnswerLaterFromAnyThread) {
  Options options;
  options.address = "127.0.0.1";
  options.workers = 1;
  options.answer_timeout = std::chrono::milliseconds(300);
  std::mutex mutex;
  std::vector<Respond> parked;
  auto started = Server::start_async(options, [&](const Request& request, Respond respond) {
    if (request.target == "/park") {
      std::lock_guard lock(mutex);
      parked.push_back(std::move(respond));
      return;
    }
    if (request.target == "/never") return;  // dropped unanswered
    std::thread([respond = std::move(respond), target = request.target] {
      Reply reply;
      reply.body = "later " + target;
      respond(reply);
      respond(Reply{});  // only the first answer counts
    }).detach();
  });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Server>>(started));
  auto server = std::get<std::shared_ptr<Server>>(started);
  asio::io_context io;
  auto ask = [&](tcp::socket& socket, const std::string& target) {
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  tcp::socket parked_socket(io), never(io), other(io);
  parked_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  ask(parked_socket, "/park");
  never.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  ask(never, "/never");
  // The one worker still answers another connection, twice on it.
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  for (const std::string target : {"/a", "/b"}) {
    ask(other, target);
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(other, buffer, res);
    EXPECT_EQ(res.body(), "later " + target);
  }
  EXPECT_LT(until_closed(never), std::chrono::seconds(5));
  server->stop();
  server.reset();
  std::lock_guard lock(mutex);
  ASSERT_EQ(parked.size(), 1u);
  Reply reply;
  reply.body = "too late";
  parked.front()(reply);
}

}  // namespace
