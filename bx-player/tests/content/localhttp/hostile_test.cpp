// The local HTTP server while hosts of the venue network misbehave: one opens
// every connection it can and drips its requests (slowloris), many ask for a
// large file and read it slowly; the wall's followers on other addresses must
// still be served.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/httpserver.hpp"
#include "bx_player/content/localhttp.hpp"
#include "support/eventually.hpp"
#include "support/slow_readers.hpp"
#include "support/temp_dir.hpp"

namespace hostile_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace bx_player;
using bx_player::testing::eventually;

// A connection from `from` (any 127/8 address is this computer's loopback).
tcp::socket connect_from(asio::io_context& io, const std::string& from, std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Whether the server still holds the connection: nothing to read yet, and no end.
bool still_open(tcp::socket& socket) {
  socket.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::would_block;
}

// One GET from `from`; the status and body, or the error that ended it.
struct Got {
  unsigned status = 0;
  std::string body;
  std::string error;
};
Got get_from(const std::string& from, std::uint16_t port, const std::string& target, const std::string& range = "") {
  Got out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!range.empty()) req.set(http::field::range, range);
  http::response<http::string_body> res;
  try {
    stream.socket().open(tcp::v4());
    stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  // Asynchronous, so that the stream's time limit holds for each step.
  stream.expires_after(std::chrono::seconds(20));
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return void(out.error = ec.message());
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return void(out.error = ec.message());
      http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(out.error = ec.message());
        out.status = res.result_int();
        out.body = res.body();
      });
    });
  });
  io.run();
  return out;
}

// A connection from `from` with a small receive window that asks for
// `target` (the server closes it after the answer) and takes nothing yet.
tcp::socket slow_reader(asio::io_context& io, const std::string& from, std::uint16_t port, const std::string& target) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return socket;
}

// Up to `n` bytes as they come (0 at the end, or after 10 s of nothing).
std::size_t take(tcp::socket& socket, std::size_t n) {
  static thread_local char scratch[65536];
  ssize_t got = ::recv(socket.native_handle(), scratch, std::min(n, sizeof scratch), 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Everything the socket receives until the server closes it: the answer's
// size, status line and headers included.
std::size_t until_closed(tcp::socket& socket) {
  std::size_t total = 0;
  while (std::size_t n = take(socket, 65536)) total += n;
  return total;
}

struct Hostile : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<cache::Cache> store;
  std::optional<localhttp::ServerHandle> handle;
  asio::io_context io;
  std::vector<tcp::socket> held;

  void SetUp() override {
    store = cache::Cache::open(dir.path(), cache::download_client("test", std::chrono::seconds(1)));
    auto started = localhttp::start(0, store, dir.path(), "127.0.0.1");
    ASSERT_TRUE(std::holds_alternative<localhttp::ServerHandle>(started)) << std::get<std::string>(started);
    handle = std::get<localhttp::ServerHandle>(std::move(started));
  }

  // `count` connections from `from`, each with the start of a request that never ends.
  void drip_from(const std::string& from, int count) {
    for (int i = 0; i < count; ++i) {
      held.push_back(connect_from(io, from, handle->port));
      asio::write(held.back(), asio::buffer(std::string("GET /health HTTP/1.1\r\nHo")));
    }
  }

  int open_count() {
    int n = 0;
    for (auto& s : held) n += still_open(s) ? 1 : 0;
    return n;
  }
};

TEST_F(Hostile, FollowersAreServedWhileOneHostHoldsEveryConnectionItCan) {
  drip_from("127.0.0.2", 256);
  auto follower = get_from("127.0.0.3", handle->port, "/health");
  EXPECT_EQ(follower.error, "");
  EXPECT_EQ(follower.status, 200u);
  EXPECT_EQ(follower.body, R"({"ok":true})");
  // The misbehaving host keeps some of its connections (they are not answered
  // yet), but not the server's whole bound.
  int open = open_count();
  EXPECT_GT(open, 0);
  EXPECT_LT(open, 256);
  // Another follower, and the first again, after it.
  EXPECT_EQ(get_from("127.0.0.4", handle->port, "/health").status, 200u);
  EXPECT_EQ(get_from("127.0.0.3", handle->port, "/health").status, 200u);
}

// 40 hosts, each within its share (16), ask for a large cached file on every
// connection they may hold and read it slowly: every connection of the server
// is busy answering, none idles. A follower still gets each of its answers.
TEST_F(Hostile, ManyHostsReadingALargeFileSlowlyLeaveRoomForAFollower) {
  bx_test::write_file(store->file_path("clip.mp4"), std::string(16 * 1024 * 1024, 'v'));
  cache::Entry entry;
  entry.bytes = 16 * 1024 * 1024;
  entry.mime = "video/mp4";
  store->record("clip.mp4", entry);
  std::vector<tcp::socket> slow;
  for (int host = 10; host < 10 + 40; ++host) {
    for (int i = 0; i < 16; ++i) slow.push_back(slow_reader(io, "127.0.0." + std::to_string(host), handle->port, "/a/clip.mp4"));
  }
  // Each was answered (its first byte comes) or closed: the server has seen them all.
  for (auto& socket : slow) take(socket, 1);
  int answered = 0;
  for (int i = 0; i < 90; ++i) {
    auto got = i % 2 ? get_from("127.0.1.1", handle->port, "/health")
                     : get_from("127.0.1.1", handle->port, "/a/clip.mp4", "bytes=0-65535");
    answered += (i % 2 ? got.status == 200 && got.body == R"({"ok":true})"
                       : got.status == 206 && got.body == std::string(65536, 'v'))
                    ? 1
                    : 0;
  }
  EXPECT_EQ(answered, 90);
}

TEST_F(Hostile, ManyHostsEachAtTheirShareStillLeaveRoomForAFollower) {
  // Enough misbehaving hosts to fill the whole bound between them: the
  // connections idle the longest make room for the follower's.
  for (int host = 10; host < 10 + 20; ++host) drip_from("127.0.0." + std::to_string(host), 16);
  auto follower = get_from("127.0.1.1", handle->port, "/health");
  EXPECT_EQ(follower.error, "");
  EXPECT_EQ(follower.status, 200u);
  EXPECT_GT(open_count(), 0);
}

// The whole answer to a GET of `target` from `from`, read as a video element
// fills its buffer: 32 KiB every 20 ms (some 1.6 MB a second), through a
// window of 64 KiB as on a venue network's path (loopback would take the
// whole answer into its buffers at once); what came before the server
// closed, or before 20 s of silence.
std::string paced_download(const std::string& from, std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  std::string piece(32 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), piece.data(), piece.size(), 0);
    if (n <= 0) return got;
    got.append(piece.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A wall's follower reads a 1.5 MB video of the leader's cache on several
// connections at once, as its web view does through its content proxy,
// while 420 hosts of one connection each read a larger one far below the
// minimum rate and hold the server's whole bound: each of the follower's
// answers keeps up, so none is ended for a newcomer, and every download
// completes, on 2 connections and on 6.
TEST_F(Hostile, AFollowerReadingOnSeveralConnectionsIsNeverPushedOutByManySlowOneConnectionHosts) {
  std::string video(1536 * 1024, '\0');
  std::mt19937 random(11);
  for (auto& byte : video) byte = static_cast<char>(random());
  // The larger one: more than the sockets on its way hold.
  for (const auto& [key, bytes] : {std::pair<std::string, std::string>{"clip.mp4", video},
                                   std::pair<std::string, std::string>{"long.mp4", std::string(8 * 1024 * 1024, 'l')}}) {
    bx_test::write_file(store->file_path(key), bytes);
    cache::Entry entry;
    entry.bytes = bytes.size();
    entry.mime = "video/mp4";
    store->record(key, entry);
  }
  std::vector<std::string> slow_addresses;
  for (int i = 0; i < 420; ++i) slow_addresses.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
  // 16 bytes every 100 ms, through a small window.
  bx_test::SlowReaders slow("", slow_addresses, "127.0.0.1", handle->port, "/a/long.mp4",
                            {1, std::chrono::milliseconds(100), 4096});
  ASSERT_TRUE(eventually([&] { return slow.answered() >= 250; })) << "the slow hosts hold only " << slow.answered();
  for (const int connections : {2, 6}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> got(static_cast<std::size_t>(connections));
      std::vector<std::thread> readers;
      for (auto& g : got) readers.emplace_back([&] { g = paced_download("127.0.3.1", handle->port, "/a/clip.mp4"); });
      for (auto& r : readers) r.join();
      for (std::size_t i = 0; i < got.size(); ++i) {
        const auto body = got[i].find("\r\n\r\n");
        EXPECT_EQ(got[i].substr(0, 15), "HTTP/1.1 200 OK") << connections << " connections, round " << round << ", " << i;
        EXPECT_TRUE(body != std::string::npos && got[i].compare(body + 4, std::string::npos, video) == 0)
            << connections << " connections, round " << round << ", connection " << i << ": " << got[i].size()
            << " bytes came";
      }
    }
  }
  // The slow hosts still held the bound all along.
  EXPECT_GE(slow.answered(), 200);
}

// The bound of the streaming server itself, with a handler that answers at once.
std::shared_ptr<httpserver::Server> serve(httpserver::Options options) {
  options.address = "127.0.0.1";
  auto started = httpserver::Server::start(options, [](const httpserver::Request&) {
    httpserver::Reply reply;
    reply.body = "ok";
    return reply;
  });
  if (auto* error = std::get_if<std::string>(&started)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<httpserver::Server>>(started);
}

TEST(HttpServerBound, TheLongestIdleConnectionMakesRoomForANewOne) {
  httpserver::Options options;
  options.max_connections = 4;
  auto server = serve(options);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  // Taken in the order they come, so the first idles the longest.
  for (int i = 0; i < 4; ++i) idle.push_back(connect_from(io, "127.0.0.1", server->port()));
  auto got = get_from("127.0.0.1", server->port(), "/");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200u);
  // The first to idle went first; the newest idle one is still held.
  EXPECT_TRUE(eventually([&] { return !still_open(idle.front()); }));
  EXPECT_TRUE(still_open(idle.back()));
}

TEST(HttpServerBound, OneAddressHoldsAtMostItsShare) {
  httpserver::Options options;
  options.max_connections = 64;
  options.max_per_address = 3;
  auto server = serve(options);
  asio::io_context io;
  std::vector<tcp::socket> dripping;
  // Connections that each wait in the middle of a request.
  for (int i = 0; i < 6; ++i) {
    dripping.push_back(connect_from(io, "127.0.0.6", server->port()));
    asio::write(dripping.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
  }
  // Each new one beyond the share pushed out the oldest of that address.
  EXPECT_TRUE(eventually([&] {
    int open = 0;
    for (auto& s : dripping) open += still_open(s) ? 1 : 0;
    return open == 3;
  }));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(still_open(dripping[i])) << i;
  // Other addresses are not counted against it.
  EXPECT_EQ(get_from("127.0.0.7", server->port(), "/").status, 200u);
}

// At the whole bound with every connection answering: a newcomer takes the
// place of the answer longest behind the minimum rate, the first of those
// that stalled (not the oldest connection, which reads on); the others keep
// theirs.
TEST(HttpServerBound, ANewcomerTakesThePlaceOfTheAnswerLongestBehindTheMinimumRate) {
  httpserver::Options options;
  options.address = "127.0.0.1";
  options.max_connections = 8;
  const std::string big(16 * 1024 * 1024, 'b');
  auto started = httpserver::Server::start(options, [&](const httpserver::Request& request) {
    httpserver::Reply reply;
    reply.body = request.target == "/big" ? big : "ok";
    return reply;
  });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<httpserver::Server>>(started));
  auto server = std::get<std::shared_ptr<httpserver::Server>>(started);
  asio::io_context io;
  // Four from one address, three from another, one from a third.
  std::vector<tcp::socket> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                           "127.0.0.4"}) {
    held.push_back(slow_reader(io, from, server->port(), "/big"));
    ASSERT_EQ(take(held.back(), 1), 1u);  // its answer is under way
  }
  // The oldest of the first address reads on: half its answer at once (more
  // than the sockets on the way hold, so the server has seen it take), then
  // some 1.6 MB a second, well above the minimum rate. Its answer is not the
  // slowest.
  std::atomic<bool> pace{true};
  std::atomic<std::size_t> steady{1};
  std::thread reader([&] {
    while (std::size_t n = take(held[0], 16 * 1024)) {
      steady += n;
      if (pace && steady > big.size() / 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(eventually([&] { return steady > big.size() / 2; }));
  EXPECT_TRUE(eventually([&] { return get_from("127.0.0.5", server->port(), "/").status == 200; }));
  pace = false;
  reader.join();
  const std::size_t whole = steady.load();
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < held.size(); ++i) sizes.push_back(1 + until_closed(held[i]));
  EXPECT_GT(whole, big.size());
  // One of the three stalled answers of the first address was cut short.
  int cut = 0;
  for (std::size_t i = 0; i < 3; ++i) cut += sizes[i] < whole ? 1 : 0;
  EXPECT_EQ(cut, 1);
  for (std::size_t i = 3; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], whole) << "connection " << i + 1;
}

}  // namespace hostile_load
