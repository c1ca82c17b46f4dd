// A playing screen's local server (port 47771, which the wall's followers
// read) while one host of the venue network holds every connection it can to
// it and drips its requests, or while many hosts read a cached video slowly
// on every connection they may hold: another host of the venue is still served.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/slow_readers.hpp"
#include "support/venue_lan.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One GET of the screen's local server from inside a namespace, with a Range
// when one is given: the status and the body; 0 when no answer came.
std::pair<unsigned, std::string> get_from(const std::string& netns, const std::string& host, const std::string& target,
                                          const std::string& range = "") {
  std::pair<unsigned, std::string> out{0, ""};
  bx_test::NetnsLab::run_in(netns, [&] {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (!range.empty()) req.set(http::field::range, range);
    http::response_parser<http::string_body> res;
    res.body_limit(64 * 1024 * 1024);
    stream.expires_after(10s);
    stream.async_connect(tcp::endpoint(asio::ip::make_address(host), 47771), [&](beast::error_code ec) {
      if (ec) return;
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
          if (!ec) out = {res.get().result_int(), res.get().body()};
        });
      });
    });
    io.run();
  });
  return out;
}

// The status of one GET of "/health"; 0 unless the health document came.
unsigned health_from(const std::string& netns, const std::string& host) {
  auto [status, body] = get_from(netns, host, "/health");
  return body == R"({"ok":true})" ? status : 0;
}

TEST(LocalServerScenario, TheVenueIsServedWhileOneHostHoldsEveryConnectionItCan) {
  VenueLan lan{3};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  bd_test::PlayerService service(lan.cloud());
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {30, 160, 90})));
  service.play("l1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
               {Shot{"a-img", "image", 2500}});
  ProgramRun screen(lan.options(1, "local-server"));
  screen.pair(lan.cloud().base_url(), "local-server");
  ASSERT_TRUE(screen.start()) << screen.problem();
  const std::string host = lan.lab().address(1);
  const std::string hostile = lan.lab().name(2), follower = lan.lab().name(3);
  ASSERT_TRUE(screen.wait_for([&] { return health_from(follower, host) == 200; }, 120s))
      << "the local server did not answer" << screen.story(&lan.cloud(), &service);

  // The misbehaving host: 256 connections, each the start of a request that
  // never ends (they stay in its namespace once made).
  asio::io_context io;
  std::vector<tcp::socket> held;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(hostile, [&] {
    for (int i = 0; i < 256; ++i) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address(host), 47771), ec);
      if (ec) continue;
      asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nHo")), ec);
      held.push_back(std::move(socket));
    }
  }));
  ASSERT_EQ(held.size(), 256u);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += health_from(follower, host) == 200 ? 1 : 0;
  EXPECT_EQ(answered, 20) << screen.story();
  // The host keeps what it holds within its share, unanswered.
  int open = 0;
  for (auto& socket : held) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    open += ec == asio::error::would_block ? 1 : 0;
  }
  EXPECT_GT(open, 0);
  EXPECT_LT(open, 256);
  EXPECT_TRUE(screen.stop_cleanly()) << screen.story();
}

TEST(LocalServerScenario, AFollowerIsServedWhileFortyHostsReadAVideoSlowly) {
  VenueLan lan{3};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  bd_test::PlayerService service(lan.cloud());
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {30, 160, 90})));
  // A video file of the stage's, cached on the screen (8 MB: far more than
  // the sockets on its way hold).
  std::string video(8 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& byte : video) byte = static_cast<char>(random());
  service.serve("clip.mp4", video);
  service.play("l1",
               Json::array({service.asset("k-img", "a-img", "img.png", "image/png"),
                            service.asset("k-vid", "a-vid", "clip.mp4", "video/mp4")}),
               {Shot{"a-img", "image", 2500}});
  ProgramRun screen(lan.options(1, "local-server-slow"));
  screen.pair(lan.cloud().base_url(), "local-server-slow");
  ASSERT_TRUE(screen.start()) << screen.problem();
  const std::string host = lan.lab().address(1);
  const std::string hostile = lan.lab().name(2), follower = lan.lab().name(3);
  ASSERT_TRUE(screen.wait_for([&] { return get_from(follower, host, "/a/k-vid", "bytes=0-15").first == 206; }, 120s))
      << "the video was not served from the cache" << screen.story(&lan.cloud(), &service);

  // 40 addresses of the hostile host, 16 connections each: the share of one
  // address, and 640 in all, more than the server's 256.
  std::vector<std::string> addresses;
  for (int i = 0; i < 40; ++i) {
    addresses.push_back(lan.lab().address(100 + i));
    ASSERT_EQ(std::system(("ip -n " + hostile + " addr add " + addresses.back() + "/24 dev eth0").c_str()), 0);
  }
  // 16 bytes every 2 s on each.
  bx_test::SlowReaders readers(hostile, addresses, host, 47771, "/a/k-vid", {16});
  ASSERT_TRUE(screen.wait_for([&] { return readers.turns() >= 2; }, 60s));
  EXPECT_GE(readers.answered(), 200) << "the slow readers hold too few connections to test with";

  // The follower asks 90 times, spread over some 20 s of the slow reading: a
  // range of the video and the health document in turn.
  const std::string range = video.substr(65536, 65536);
  int answered = 0;
  for (int i = 0; i < 90; ++i) {
    if (i % 2) {
      answered += health_from(follower, host) == 200 ? 1 : 0;
    } else {
      answered += get_from(follower, host, "/a/k-vid", "bytes=65536-131071") == std::make_pair(206u, range) ? 1 : 0;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answered, 90) << screen.story();
  EXPECT_TRUE(screen.stop_cleanly()) << screen.story();
}

}  // namespace
