// A playing screen's local server (port 47771, which the wall's followers
// read) while one host of the venue network holds every connection it can to
// it and drips its requests: another host of the venue still reads "/health".

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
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

// The status of one GET of "/health", sent from inside a namespace; 0 when none came.
unsigned health_from(const std::string& netns, const std::string& host) {
  unsigned status = 0;
  bx_test::NetnsLab::run_in(netns, [&] {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, host);
    http::response<http::string_body> res;
    stream.expires_after(10s);
    stream.async_connect(tcp::endpoint(asio::ip::make_address(host), 47771), [&](beast::error_code ec) {
      if (ec) return;
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
          if (!ec && res.body() == R"({"ok":true})") status = res.result_int();
        });
      });
    });
    io.run();
  });
  return status;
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

}  // namespace
