// The streaming HTTP server's time-outs and connection bound.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "bx_player/content/httpserver.hpp"
#include "support/eventually.hpp"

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

// A connection that takes little at a time: a 4 KiB receive buffer.
tcp::socket small_window(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Whether a new connection gets a HEAD request answered now: with a bound of
// one connection, a stalled answer ahead of it has been given up.
bool answers_a_newcomer(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) asio::write(socket, asio::buffer(std::string("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  char head[512];
  std::size_t n = 0;
  if (!ec) n = socket.read_some(asio::buffer(head), ec);
  return !ec && std::string_view(head, n).starts_with("HTTP/1.1 200");
}

// Waits until the server has begun the answer on `socket` (bytes wait in it).
bool answer_begun(const tcp::socket& socket) {
  return bx_player::testing::eventually([&] { return socket.available() > 0; });
}

// A file of those bytes, opened and already unlinked (the open file stays readable).
std::shared_ptr<OpenFile> open_file_of(const std::string& bytes) {
  char name[] = "/tmp/bx-httpserver-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return nullptr;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  auto file = written ? OpenFile::open(name) : nullptr;
  ::unlink(name);
  return file;
}

// A server on 127.0.0.1 that answers every request with `bytes`, from
// `file` (which holds them) or from memory.
std::shared_ptr<Server> serve_bytes(Options options, const std::string& bytes, std::shared_ptr<OpenFile> file,
                                    bool from_file) {
  options.address = "127.0.0.1";
  auto started = Server::start(options, [&bytes, file, from_file](const Request&) {
    Reply reply;
    if (from_file) {
      reply.file = FileSpan{file, 0, bytes.size()};
    } else {
      reply.body = bytes;
    }
    return reply;
  });
  if (auto* error = std::get_if<std::string>(&started)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<Server>>(started);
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
  options.max_connections = 1;
  auto server = serve(options);
  asio::io_context io;
  tcp::socket socket = small_window(io, server->port());
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(answer_begun(socket));
  // Stalled past the time-out: the server gives the answer up, which frees its one connection.
  ASSERT_TRUE(bx_player::testing::eventually([&] { return answers_a_newcomer(server->port()); }));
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
  // Both are being answered, and each takes its 4 MiB at some 400 KB a
  // second, far above the minimum rate: none idles or falls behind to make room.
  for (int i = 0; i < 2; ++i) {
    held.push_back(small_window(io, server->port()));
    asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  for (const auto& socket : held) ASSERT_TRUE(answer_begun(socket));
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> taken[2] = {0, 0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < held.size(); ++i) {
    readers.emplace_back([&reading, &socket = held[i], &taken = taken[i]] {
      char piece[4096];
      boost::system::error_code ec;
      while (reading && !ec) {
        taken += socket.read_some(asio::buffer(piece), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Well into their answers, past what the sockets on the way hold.
  const bool under_way =
      bx_player::testing::eventually([&] { return taken[0] > 256 * 1024 && taken[1] > 256 * 1024; });
  EXPECT_TRUE(under_way);
  if (under_way) {
    tcp::socket extra(io);
    extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    EXPECT_LT(until_closed(extra), std::chrono::seconds(5));
  }
  reading = false;
  boost::system::error_code ignored;
  for (auto& socket : held) socket.shutdown(tcp::socket::shutdown_both, ignored);
  for (auto& r : readers) r.join();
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
  options.max_connections = 1;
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
  tcp::socket socket = small_window(io, server->port());
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(answer_begun(socket));
  ASSERT_TRUE(bx_player::testing::eventually([&] { return answers_a_newcomer(server->port()); }));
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

// The time-outs bound each wait, not the life of a connection: one that keeps
// asking within the read time-out is served on, request after request.
TEST(HttpServer, AConnectionThatKeepsAskingOutlivesTheReadTimeout) {
  Options options;
  options.address = "127.0.0.1";
  options.read_timeout = std::chrono::milliseconds(300);
  auto started = Server::start(options, [](const Request& request) {
    Reply reply;
    reply.body = "got " + request.target;
    return reply;
  });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Server>>(started));
  auto server = std::get<std::shared_ptr<Server>>(started);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  boost::beast::flat_buffer buffer;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string target = "/" + std::to_string(i);
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::error_code ec;
    boost::beast::http::read(socket, buffer, res, ec);
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    EXPECT_EQ(res.body(), "got " + target);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  // Then silent: closed within the time-out and the look-over's period.
  EXPECT_LT(until_closed(socket), std::chrono::seconds(2));
}

// The write time-out bounds each wait for the client to take more: a slow
// reader that keeps reading gets the whole answer, from memory or from a file.
TEST(HttpServer, ASlowReaderThatKeepsReadingGetsTheWholeAnswer) {
  const std::string bytes(1024 * 1024, 'f');
  auto file = open_file_of(bytes);
  ASSERT_TRUE(file);
  struct Case {
    const char* what;
    bool from_file;
  };
  for (const Case c : {Case{"from memory", false}, Case{"from a file", true}}) {
    SCOPED_TRACE(c.what);
    Options options;
    options.write_timeout = std::chrono::milliseconds(300);
    auto server = serve_bytes(options, bytes, file, c.from_file);
    asio::io_context io;
    tcp::socket socket = small_window(io, server->port());
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    // 64 KiB each 40 ms: the whole takes well over the time-out, no wait comes near it.
    std::string got;
    char chunk[65536];
    auto begin = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    while (!ec) {
      std::size_t n = asio::read(socket, asio::buffer(chunk), ec);
      got.append(chunk, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.substr(body + 4), bytes);
  }
}

// A client that keeps taking an answer, never letting a wait come near the
// write time-out, but at less than the minimum rate over it is closed: from
// a file or from memory alike. (Each take used to re-arm the wait, so a
// client taking a little now and then held its connection for as long as
// the answer lasted.) The rate here is high, so that the client's pace is
// well above what the sockets on the way hold and the server sees it at once.
TEST(HttpServer, AReaderBelowTheMinimumRateIsClosedThoughItKeepsReading) {
  const std::string bytes(64 * 1024 * 1024, 'r');
  auto file = open_file_of(bytes);
  ASSERT_TRUE(file);
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "from a file" : "from memory");
    Options options;
    options.write_timeout = std::chrono::milliseconds(500);
    options.min_send_rate = 64 * 1024 * 1024;  // 32 MiB due in each 500 ms
    auto server = serve_bytes(options, bytes, file, from_file);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    // At most 64 KiB each 5 ms: under 13 MiB a second, a fifth of the rate.
    // What the server queued before it gave up still comes, then the end.
    std::size_t total = 0;
    std::vector<char> chunk(64 * 1024);
    boost::system::error_code ec;
    while (!ec) {
      total += socket.read_some(asio::buffer(chunk), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(total, bytes.size()) << "the whole answer came";
  }
}

// A connection whose asynchronous answer never came is closed when the server
// stops, not left open (and its session kept) for ever.
TEST(HttpServer, StopClosesAConnectionStillWaitingForItsAnswer) {
  Options options;
  options.address = "127.0.0.1";
  std::mutex mutex;
  std::vector<Respond> parked;
  auto started = Server::start_async(options, [&](const Request&, Respond respond) {
    std::lock_guard lock(mutex);
    parked.push_back(std::move(respond));
  });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Server>>(started));
  auto server = std::get<std::shared_ptr<Server>>(started);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(std::string("GET /park HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(bx_player::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return parked.size() == 1;
  }));
  server->stop();
  server.reset();
  // Polled, so that a connection left open fails the test instead of holding it.
  socket.non_blocking(true);
  EXPECT_TRUE(bx_player::testing::eventually(
      [&] {
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        return ec && ec != asio::error::would_block;
      },
      std::chrono::seconds(5)));
}

}  // namespace
