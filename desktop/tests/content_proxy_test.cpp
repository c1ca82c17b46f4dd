// The content proxy over real sockets: its credentials, the content hosts by
// label, file bodies with ranges, and what it refuses to forward.
#include "brastelline_desktop/platform/content_proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "bx_player/log.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop::platform;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

using bd_test::Answer;
using bd_test::send;

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = bd::ContentProxy::start();
    ASSERT_TRUE(started.ok()) << started.error();
    proxy_ = *started;
    proxy_->add_host("bx-asset", [this](bd::SchemeRequest request, bd::SchemeResponder responder) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      bd::SchemeResponse r;
      r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "999"}};
      if (request.path == "/file") {
        r.status = 206;
        r.file = bx_player::httpserver::FileSpan{bx_player::httpserver::OpenFile::open((tmp_ / "f").string()), 2, 5};
      } else {
        r.body = "label=" + request.webview_label;
      }
      // Answered from another thread, as handlers may.
      std::thread([responder = std::move(responder), r = std::move(r)]() mutable { responder.respond(std::move(r)); })
          .detach();
    });
    bx_test::write_file(tmp_ / "f", "0123456789");
  }

  Headers auth(const std::string& label) {
    return {{"Proxy-Authorization", bd::basic_authorization(proxy_->credentials_for(label))}};
  }

  bx_test::TempDir tmp_;
  std::shared_ptr<bd::ContentProxy> proxy_;
  std::mutex mutex_;
  std::vector<bd::SchemeRequest> seen_;
};

TEST_F(Proxy, RefusesRequestsWithoutTheTokenOfAView) {
  auto player = proxy_->credentials_for("player");
  EXPECT_EQ(proxy_->credentials_for("player").password, player.password);
  EXPECT_NE(proxy_->credentials_for("monitor").password, player.password);
  EXPECT_GE(player.password.size(), 32u);
  struct Case {
    std::string name;
    Headers headers;
  };
  const Case cases[] = {
      {"none", {}},
      {"wrong token", {{"Proxy-Authorization", bd::basic_authorization({"player", "nope"})}}},
      {"another label's token", {{"Proxy-Authorization", bd::basic_authorization({"monitor", player.password})}}},
      {"unknown label", {{"Proxy-Authorization", bd::basic_authorization({"chtest", player.password})}}},
      {"not basic", {{"Proxy-Authorization", "Bearer " + player.password}}},
      {"no colon", {{"Proxy-Authorization", "Basic cGxheWVy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send(proxy_->port(), "GET", "http://bx-asset.localhost/x", c.headers);
    EXPECT_EQ(a.status, 407u);
    EXPECT_EQ(a.headers["proxy-authenticate"], "Basic realm=\"Brastelline Player\"");
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(proxy_->requests_seen("player"), 0u);
}

TEST_F(Proxy, ContentHostsGetTheLabelAndNoCredentials) {
  bx_player::log::RecordGuard logs;
  auto a = send(proxy_->port(), "GET", "http://BX-Asset.localhost/host/p.html?v=1#f",
                {{"Origin", "http://bx-asset.localhost"}, {"Proxy-Authorization", bd::basic_authorization(proxy_->credentials_for("player-zones"))}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "label=player-zones");
  EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
  auto b = send(proxy_->port(), "GET", "http://bx-asset.localhost", auth("monitor"));
  EXPECT_EQ(b.body, "label=monitor");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].path, "/host/p.html");
  EXPECT_EQ(seen_[0].query, "v=1");
  EXPECT_EQ(seen_[0].address, "http://bx-asset.localhost/host/p.html?v=1#f");
  bool has_origin = false;
  for (const auto& [k, v] : seen_[0].headers) {
    EXPECT_NE(k, "Proxy-Authorization");
    if (k == "Origin") has_origin = v == "http://bx-asset.localhost";
  }
  EXPECT_TRUE(has_origin);
  EXPECT_EQ(seen_[1].path, "/");
  EXPECT_EQ(proxy_->requests_seen("player-zones"), 1u);
  // The token never reaches the log.
  for (const auto& r : logs.recorder().records()) {
    EXPECT_EQ(r.message.find(proxy_->credentials_for("player-zones").password), std::string::npos);
  }
}

TEST_F(Proxy, FileBodiesGoOutAsSpans) {
  auto a = send(proxy_->port(), "GET", "http://bx-asset.localhost/file", auth("player"));
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.body, "23456");
  EXPECT_EQ(a.headers["content-length"], "5");
  auto h = send(proxy_->port(), "HEAD", "http://bx-asset.localhost/file", auth("player"));
  EXPECT_EQ(h.status, 206u);
  EXPECT_EQ(h.headers["content-length"], "5");
  EXPECT_EQ(h.body, "");
}

// Many requests at once wait for the proxy's fixed workers instead of each
// taking a thread of its own.
TEST(ProxyWorkers, ManyRequestsShareAFewWorkers) {
  bd::ContentProxy::Options options;
  options.workers = 3;
  auto started = bd::ContentProxy::start(options);
  ASSERT_TRUE(started.ok());
  auto proxy = *started;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  proxy->add_host("bx-asset", [&](bd::SchemeRequest, bd::SchemeResponder responder) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bd::SchemeResponse r;
    r.body = "ok";
    responder.respond(std::move(r));
  });
  Headers auth = {{"Proxy-Authorization", bd::basic_authorization(proxy->credentials_for("player"))}};
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      if (send(proxy->port(), "GET", "http://bx-asset.localhost/x", auth).body == "ok") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(threads.size(), 3u);
}

TEST_F(Proxy, NeverForwardsToThisComputer) {
  const std::string port = std::to_string(proxy_->port());
  const std::string cases[] = {
      "http://127.0.0.1:" + port + "/",
      "http://localhost/",
      "http://other.localhost/",
      "http://bx-asset.localhost:" + port + "/",
      "http://127.1/",
      "http://2130706433/",
      "http://[::1]/",
      "http://0.0.0.0/",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    auto a = send(proxy_->port(), "GET", target, auth("player"));
    EXPECT_EQ(a.status, 403u);
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(send(proxy_->port(), "GET", "/relative", auth("player")).status, 400u);
}

// An upstream proxy of the system (the environment's http_proxy) on loopback:
// what the forwarder sends it.
TEST_F(Proxy, ForwardsWithoutItsCredentialsThroughTheSystemProxy) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t upstream = acceptor.local_endpoint().port();
  std::string seen_target;
  std::map<std::string, std::string> seen_headers;
  std::thread server([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req);
    seen_target = std::string(req.target());
    for (const auto& f : req) seen_headers[std::string(f.name_string())] = std::string(f.value());
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.set("X-Upstream", "1");
    res.body() = "from upstream";
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res);
  });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(upstream);
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  auto a = send(proxy_->port(), "GET", "http://venue-display.invalid/status?x=1",
                {{"Proxy-Authorization", bd::basic_authorization(proxy_->credentials_for("player"))}, {"X-Page", "1"}});
  ::unsetenv("http_proxy");
  server.join();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "from upstream");
  EXPECT_EQ(a.headers["x-upstream"], "1");
  EXPECT_EQ(seen_target, "http://venue-display.invalid/status?x=1");
  EXPECT_EQ(seen_headers["X-Page"], "1");
  for (const auto& [k, v] : seen_headers) {
    EXPECT_EQ(v.find(proxy_->credentials_for("player").password), std::string::npos) << k;
  }
}

}  // namespace
