// The content proxy over real sockets: its credentials, the content hosts by
// label, file bodies with ranges, what it refuses to forward, the pages'
// request bodies it passes on, the preflights it takes without credentials
// and the fields a Connection header keeps to its hop.
#include "brastelline_desktop/platform/content_proxy.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "bx_player/base/log.hpp"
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

// The proxy's look-ups read the environment on threads of their own, which a
// variable added or removed meanwhile (the environment's array moved) would
// crash. So "http_proxy" is there from the start, before any thread, and the
// tests only change its value: empty is no proxy.
[[maybe_unused]] const bool proxy_variable_there = [] {
  ::setenv("http_proxy", "", 0);
  return true;
}();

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

// A content handler may answer before it returns, later from another thread,
// or not at all: each request gets one answer (the handler's first, else the
// time limit's), and an answer after the time limit changes nothing.
TEST(ProxyHandlers, EachRequestGetsTheFirstOfItsAnswerAndTheTimeLimit) {
  bd::ContentProxy::Options options;
  options.handler_timeout = std::chrono::milliseconds(300);
  auto started = bd::ContentProxy::start(options);
  ASSERT_TRUE(started.ok());
  auto proxy = *started;
  std::mutex mutex;
  std::vector<std::thread> late;
  std::vector<bd::SchemeResponder> kept;
  proxy->add_host("bx-asset", [&](bd::SchemeRequest request, bd::SchemeResponder responder) {
    bd::SchemeResponse r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "answer of " + request.path;
    if (request.path == "/now") return responder.respond(std::move(r));
    if (request.path == "/twice") {
      auto again = r;
      again.body = "second answer";
      responder.respond(std::move(r));
      return responder.respond(std::move(again));
    }
    std::lock_guard lock(mutex);
    if (request.path == "/later")
      late.emplace_back([responder = std::move(responder), r]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        responder.respond(std::move(r));
      });
    if (request.path == "/after-the-limit")
      late.emplace_back([responder = std::move(responder), r]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        responder.respond(std::move(r));
      });
    // "/never": kept unanswered; "/dropped": let go of unanswered, which answers 500.
    if (request.path == "/never") kept.push_back(std::move(responder));
  });
  Headers auth = {{"Proxy-Authorization", bd::basic_authorization(proxy->credentials_for("player"))}};
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/now", 200, "answer of /now"},
      {"/twice", 200, "answer of /twice"},
      {"/later", 200, "answer of /later"},
      {"/never", 504, "The content did not answer in time."},
      {"/dropped", 500, ""},
      {"/after-the-limit", 504, "The content did not answer in time."},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto a = send(proxy->port(), "GET", "http://bx-asset.localhost" + c.path, auth);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    }
  }
  std::lock_guard lock(mutex);
  for (auto& t : late) t.join();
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
  ::setenv("http_proxy", "", 1);  // direct again, without shifting the environment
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

// ---------------------------------------------------------------- under load

// Polls until `done` holds (at most `within`).
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One exchange that gives up after `within` (a proxy that never answers must
// fail the test, not hang it): the answer, or the error in `error`.
struct Bounded {
  Answer answer;
  std::string error;
};
Bounded send_within(std::uint16_t port, const std::string& target, Headers headers,
                    std::chrono::seconds within = std::chrono::seconds(20)) {
  Bounded out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.set(http::field::host, "x");
  http::response<http::string_body> res;
  // Asynchronous, so that the stream's time limit holds for each step.
  stream.expires_after(within);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return void(out.error = ec.message());
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return void(out.error = ec.message());
      http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(out.error = ec.message());
        out.answer.status = res.result_int();
        out.answer.body = res.body();
      });
    });
  });
  io.run();
  return out;
}

// The environment's proxy (http_proxy) on loopback, standing in for the
// venue's hosts: each connection it takes is served by `serve` on a thread of
// its own. Held as the last member of its owner, it ends those threads (the
// connections shut) before the owner's other members go.
class EnvironmentProxy {
 public:
  explicit EnvironmentProxy(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())).c_str(), 1);
    accepting_ = std::thread([this] {
      while (!stopping_) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) break;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        serving_.emplace_back([this, socket] { serve_(*socket); });
      }
    });
  }
  ~EnvironmentProxy() {
    ::setenv("http_proxy", "", 1);  // direct again, without shifting the environment
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wakes the accepting thread with one last connection.
      asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
      accepting_.join();
    }
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : serving_) t.join();  // the accepting thread has ended: no more come
  }
  bool stopping() const { return stopping_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void(asio::ip::tcp::socket&)> serve_;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::deque<std::thread> serving_;
};

// A venue host that never finishes an answer: it takes every request, sends
// a head and then one byte in a while. It counts what it holds, per Host.
class DrippingUpstream {
 public:
  DrippingUpstream() : proxy_([this](asio::ip::tcp::socket& socket) { drip(socket); }) {}
  int holding(const std::string& host = "") const {
    std::lock_guard lock(mutex_);
    if (host.empty()) return holding_total_;
    auto it = holding_.find(host);
    return it == holding_.end() ? 0 : it->second;
  }
  int most_at_once(const std::string& host) const {
    std::lock_guard lock(mutex_);
    auto it = most_.find(host);
    return it == most_.end() ? 0 : it->second;
  }

 private:
  void drip(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    std::string host(req[http::field::host]);
    {
      std::lock_guard lock(mutex_);
      ++holding_total_;
      most_[host] = std::max(most_[host], ++holding_[host]);
    }
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")), ec);
    while (!ec && !proxy_.stopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(socket, asio::buffer(std::string("x")), ec);
    }
    std::lock_guard lock(mutex_);
    --holding_total_;
    --holding_[host];
  }

  mutable std::mutex mutex_;
  int holding_total_ = 0;
  std::map<std::string, int> holding_, most_;
  EnvironmentProxy proxy_;  // last: see there
};

// A widget's slow fetches to a venue host hold as many forwards as it likes;
// the renderer's own content is answered meanwhile.
TEST_F(Proxy, OwnContentIsAnsweredWhileWidgetFetchesDrip) {
  // Counted by the threads: it outlives them.
  std::atomic<int> widget_done{0};
  // Threads joined last, once the venue host is gone and their fetches ended.
  struct Joined : std::vector<std::thread> {
    ~Joined() {
      for (auto& t : *this) t.join();
    }
  } widget;
  std::optional<DrippingUpstream> venue;
  venue.emplace();
  for (int i = 0; i < 8; ++i) {
    widget.emplace_back([&, i] {
      send_within(proxy_->port(), "http://venue-display.invalid/slow?" + std::to_string(i), auth("player-zones"),
                  std::chrono::seconds(60));
      ++widget_done;
    });
  }
  ASSERT_TRUE(eventually([&] { return venue->holding() >= 1; }));
  auto own = send_within(proxy_->port(), "http://bx-asset.localhost/host/p.html", auth("player"));
  EXPECT_EQ(own.error, "");
  EXPECT_EQ(own.answer.status, 200u);
  EXPECT_EQ(own.answer.body, "label=player");
  // ... while the widget's fetches are still held, none answered; as many
  // are under way as the origin has places.
  EXPECT_EQ(widget_done.load(), 0);
  EXPECT_TRUE(eventually([&] { return venue->holding() == 6; }));
  // Another address of the widget is not kept waiting behind the first.
  widget.emplace_back([&] {
    send_within(proxy_->port(), "http://venue-menu.invalid/", auth("player-zones"), std::chrono::seconds(60));
  });
  EXPECT_TRUE(eventually([&] { return venue->holding("venue-menu.invalid") == 1; }));
  EXPECT_EQ(widget_done.load(), 0);
  venue.reset();  // the venue host goes away: the held fetches end
}

TEST(ProxyForwards, EachOriginHasAFewPlacesABoundedLineAndATimeLimit) {
  bd::ContentProxy::Options options;
  options.forward_per_origin = 2;
  options.forward_waiting_per_origin = 1;
  options.forward_timeout = std::chrono::seconds(5);
  auto started = bd::ContentProxy::start(options);
  ASSERT_TRUE(started.ok());
  auto proxy = *started;
  Headers auth = {{"Proxy-Authorization", bd::basic_authorization(proxy->credentials_for("player-zones"))}};
  DrippingUpstream venue;
  std::mutex mutex;
  std::multiset<unsigned> statuses;
  std::set<std::string> bodies;
  auto count = [&](unsigned status) {
    std::lock_guard lock(mutex);
    return statuses.count(status);
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      auto got = send_within(proxy->port(), "http://venue-a.invalid/" + std::to_string(i), auth);
      std::lock_guard lock(mutex);
      statuses.insert(got.answer.status);
      bodies.insert(got.answer.body);
    });
  }
  // Two under way, one waiting (not sent), one turned away at once.
  ASSERT_TRUE(eventually([&] { return venue.holding("venue-a.invalid") == 2; }));
  ASSERT_TRUE(eventually([&] { return count(503) == 1; }));
  EXPECT_EQ(venue.holding("venue-a.invalid"), 2);
  // A second origin has places of its own.
  auto other = std::thread([&] { send_within(proxy->port(), "http://venue-b.invalid/", auth); });
  EXPECT_TRUE(eventually([&] { return venue.holding("venue-b.invalid") == 1; }));
  for (auto& t : clients) t.join();
  other.join();
  // The three taken end at the whole-request limit, the waiting one too.
  EXPECT_EQ(count(504), 3u);
  EXPECT_TRUE(bodies.count("Too many requests to this address at once."));
  EXPECT_TRUE(bodies.count("The address did not answer in time."));
}

// Any process of this computer may connect to the proxy: one that holds every
// connection it can does not keep the views out.
TEST_F(Proxy, ManyIdleConnectionsLeaveRoomForTheViews) {
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 300; ++i) {
    held.emplace_back(io);
    held.back().connect({asio::ip::make_address("127.0.0.1"), proxy_->port()});
    if (i % 2) asio::write(held.back(), asio::buffer(std::string("GET http://bx-asset.localhost/ HTTP/1.1\r\nHo")));
  }
  auto own = send_within(proxy_->port(), "http://bx-asset.localhost/host/p.html", auth("player"));
  EXPECT_EQ(own.error, "");
  EXPECT_EQ(own.answer.status, 200u);
  EXPECT_EQ(own.answer.body, "label=player");
}

// Every address of this computer's interfaces, not only loopback: the local
// server on the LAN address is this computer too.
TEST_F(Proxy, NeverForwardsToThisComputersInterfaceAddresses) {
  std::vector<std::string> targets;
  std::set<std::string> own;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    socklen_t size = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(i->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string address = text;
    own.insert(address);
    if (address.find('%') != std::string::npos) continue;  // a link-local zone: no URL form
    if (address == "127.0.0.1" || address == "::1") continue;
    targets.push_back(i->ifa_addr->sa_family == AF_INET ? "http://" + address + ":47771/health"
                                                       : "http://[" + address + "]:47771/health");
  }
  ::freeifaddrs(list);
  if (targets.empty()) GTEST_SKIP() << "this computer has no address besides loopback";
  // Its own name, when that leads only to its addresses.
  char name[256] = {};
  addrinfo* found = nullptr;
  if (::gethostname(name, sizeof name - 1) == 0 && ::getaddrinfo(name, nullptr, nullptr, &found) == 0) {
    bool all_own = true;
    for (addrinfo* p = found; p; p = p->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      ::getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
      std::string a = text;
      all_own = all_own && (own.count(a) || a.rfind("127.", 0) == 0);
    }
    ::freeaddrinfo(found);
    if (all_own) targets.push_back(std::string("http://") + name + "/");
  }
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto a = send_within(proxy_->port(), target, auth("player"));
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.answer.status, 403u);
    EXPECT_EQ(a.answer.body, "This address is not reached from the player's pages.");
  }
}

}  // namespace

// ---------------------------------------------------------------- bodies

namespace {

// A venue host that records each request while its body comes in, and
// answers a whole one with what it got, its own CORS answer and a header of
// its own.
class RecordingUpstream {
 public:
  struct Got {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string body;
    bool whole = false;  // the body arrived as declared
    bool ended = false;  // the connection is over
  };

  // It answers with these headers besides its own.
  explicit RecordingUpstream(Headers answer_headers = {})
      : answer_headers_(std::move(answer_headers)), proxy_([this](asio::ip::tcp::socket& socket) { serve(socket); }) {}
  std::vector<Got> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  void serve(asio::ip::tcp::socket& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    std::size_t at = 0;
    {
      std::lock_guard lock(mutex_);
      Got g;
      g.method = std::string(parser.get().method_string());
      g.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) g.headers[std::string(f.name_string())] = std::string(f.value());
      at = got_.size();
      got_.push_back(std::move(g));
    }
    while (!parser.is_done()) {
      http::read_some(socket, buffer, parser, ec);
      std::lock_guard lock(mutex_);
      got_[at].body = parser.get().body();
      if (ec) break;
    }
    const bool whole = parser.is_done();
    Got seen;
    {
      std::lock_guard lock(mutex_);
      got_[at].whole = whole;
      seen = got_[at];
    }
    if (whole) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.set("Access-Control-Allow-Origin", "http://bx-asset.localhost");
      res.set("X-Upstream", "1");
      res.body() = "got " + seen.method + " " + std::to_string(seen.body.size());
      res.prepare_payload();
      res.keep_alive(false);
      for (const auto& [k, v] : answer_headers_) res.set(k, v);
      http::write(socket, res, ec);
    }
    std::lock_guard lock(mutex_);
    got_[at].ended = true;
  }

  const Headers answer_headers_;
  mutable std::mutex mutex_;
  std::vector<Got> got_;
  EnvironmentProxy proxy_;  // last: see there
};

// A client that writes whatever bytes it is given and reads answers, each
// wait bounded (a proxy that closes or never answers gives status 0).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  bool write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  void end_writing() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  Answer answer() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    return bd_test::answer_of(parser.get());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A request's head as the engine writes it to a proxy.
std::string head(const std::string& method, const std::string& target, const Headers& headers) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

// `n` bytes that show where each byte belongs.
std::string numbered(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ",";
  out.resize(n);
  return out;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Bodies of any size go to the address as the page framed them: a declared
// length, chunks, an empty declared body, or none at all.
TEST_F(Proxy, PassesRequestBodiesOnWholeAsThePageFramedThem) {
  enum class Framing { length, chunks, none };
  struct Case {
    std::string method, type, body;
    Framing framing;
  };
  const Case cases[] = {
      {"POST", "application/json", R"({"screen":"lobby","n":1})", Framing::length},
      {"PUT", "application/octet-stream", numbered(1024 * 1024), Framing::length},
      {"POST", "text/plain", numbered(300 * 1024), Framing::chunks},
      {"POST", "text/plain", "", Framing::length},
      {"DELETE", "", "", Framing::none},
  };
  const std::string token = proxy_->credentials_for("player-zones").password;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " of " + std::to_string(c.body.size()) + " bytes");
    RecordingUpstream venue;
    Headers headers = auth("player-zones");
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    if (c.framing == Framing::length) headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    if (c.framing == Framing::chunks) headers.emplace_back("Transfer-Encoding", "chunked");
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head(c.method, "http://venue-display.invalid/api?x=1", headers) +
                             (c.framing == Framing::chunks ? chunked(c.body, 10000) : c.body)));
    auto a = client.answer();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "got " + c.method + " " + std::to_string(c.body.size()));
    EXPECT_EQ(a.headers["x-upstream"], "1");
    auto got = venue.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, "http://venue-display.invalid/api?x=1");
    EXPECT_TRUE(got[0].whole);
    EXPECT_TRUE(got[0].body == c.body) << got[0].body.size() << " bytes arrived";
    auto& h = got[0].headers;
    if (!c.type.empty()) {
      EXPECT_EQ(h["Content-Type"], c.type);
    }
    if (c.framing == Framing::length) {
      EXPECT_EQ(h["Content-Length"], std::to_string(c.body.size()));
    } else if (c.framing == Framing::chunks) {
      EXPECT_EQ(h["Transfer-Encoding"], "chunked");
    } else {
      EXPECT_FALSE(h.count("Content-Length") || h.count("Transfer-Encoding"));
    }
    for (const auto& [k, v] : h) EXPECT_EQ(v.find(token), std::string::npos) << k;
  }
}

// The body goes on while it comes: the address has its first half before the
// page has sent the second.
TEST_F(Proxy, StreamsABodyAsItComes) {
  RecordingUpstream venue;
  const std::string body = numbered(2 * 1024 * 1024);
  Headers headers = auth("player-zones");
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  RawClient client(proxy_->port());
  ASSERT_TRUE(client.write(head("POST", "http://venue-display.invalid/upload", headers) + body.substr(0, body.size() / 2)));
  ASSERT_TRUE(eventually([&] {
    auto got = venue.got();
    return !got.empty() && got[0].body.size() == body.size() / 2;
  })) << "the first half did not go on before the second came";
  ASSERT_TRUE(client.write(body.substr(body.size() / 2)));
  auto a = client.answer();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "got POST " + std::to_string(body.size()));
  auto got = venue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].whole);
  EXPECT_TRUE(got[0].body == body);
}

// A page that goes away halfway through its body: the address never gets the
// half as if it were whole.
TEST_F(Proxy, ABodyCutShortNeverArrivesAsWhole) {
  RecordingUpstream venue;
  Headers headers = auth("player-zones");
  headers.emplace_back("Content-Length", "100000");
  {
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head("POST", "http://venue-display.invalid/upload", headers) + numbered(50000)));
    ASSERT_TRUE(eventually([&] {
      auto got = venue.got();
      return !got.empty() && got[0].body.size() == 50000;
    }));
    client.end_writing();
  }
  ASSERT_TRUE(eventually([&] {
    auto got = venue.got();
    return !got.empty() && got[0].ended;
  }));
  EXPECT_FALSE(venue.got()[0].whole);
}

// The engine sends a page's CORS preflight without the view's credentials and
// never again with them: a preflight elsewhere goes on without them, and only
// its answer's status and headers come back. Nothing else goes without them.
TEST_F(Proxy, PreflightsGoOnWithoutCredentials) {
  RecordingUpstream venue;
  const Headers preflight = {{"Origin", "http://bx-asset.localhost"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type"}};
  auto a = send(proxy_->port(), "OPTIONS", "http://venue-display.invalid/api", preflight);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers["access-control-allow-origin"], "http://bx-asset.localhost");
  EXPECT_EQ(a.headers["x-upstream"], "1");
  EXPECT_EQ(a.body, "");
  auto got = venue.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "OPTIONS");
  EXPECT_EQ(got[0].headers["Origin"], "http://bx-asset.localhost");
  EXPECT_EQ(got[0].headers["Access-Control-Request-Method"], "POST");
  EXPECT_FALSE(got[0].headers.count("Proxy-Authorization"));

  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
    unsigned status;
  };
  const std::string port = std::to_string(proxy_->port());
  const Case refused[] = {
      {"no method asked about", "OPTIONS", "http://venue-display.invalid/api", {{"Origin", "http://bx-asset.localhost"}}, "", 407},
      {"not a preflight", "GET", "http://venue-display.invalid/api", preflight, "", 407},
      {"a preflight with a body", "OPTIONS", "http://venue-display.invalid/api", preflight, "abc", 407},
      {"the shell's content", "OPTIONS", "http://bx-asset.localhost/x", preflight, "", 407},
      {"this computer", "OPTIONS", "http://127.0.0.1:" + port + "/", preflight, "", 403},
      {"a loopback name", "OPTIONS", "http://localhost/", preflight, "", 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    if (!c.body.empty()) headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head(c.method, c.target, headers) + c.body));
    auto r = client.answer();
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(venue.got().size(), 1u);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(proxy_->requests_seen("player"), 0u);
}

// The fields that a Connection header names are for that hop alone: the
// page's are not passed to the address, nor the address's to the page, and
// the other fields go on.
TEST_F(Proxy, FieldsNamedByAConnectionHeaderAreNotPassedOn) {
  RecordingUpstream venue({{"Connection", "close, X-Answer-Hop"}, {"X-Answer-Hop", "1"}, {"X-Answer", "1"}});
  struct Case {
    std::string name;
    Headers connection;
    std::set<std::string> named;
  };
  const Case cases[] = {
      {"none named", {}, {}},
      {"one name", {{"Connection", "X-Hop"}}, {"X-Hop"}},
      {"a list in any case and spacing", {{"Connection", " keep-alive ,x-HOP,, X-Other "}}, {"X-Hop", "X-Other"}},
      {"two Connection headers", {{"Connection", "X-Hop"}, {"Connection", "X-Other"}}, {"X-Hop", "X-Other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = auth("player");
    headers.insert(headers.end(), c.connection.begin(), c.connection.end());
    for (const char* field : {"X-Hop", "X-Other", "X-End"}) headers.emplace_back(field, "1");
    const std::size_t before = venue.got().size();
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head("GET", "http://venue-display.invalid/c", headers)));
    auto a = client.answer();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.count("x-answer"), 1u);
    EXPECT_EQ(a.headers.count("x-answer-hop"), 0u);
    auto got = venue.got();
    ASSERT_EQ(got.size(), before + 1);
    for (const char* field : {"X-Hop", "X-Other", "X-End"}) {
      EXPECT_EQ(got.back().headers.count(field), c.named.count(field) ? 0u : 1u) << field;
    }
    // The proxy's own.
    EXPECT_EQ(got.back().headers["Connection"], "close");
  }
}

// Every refusal is an answer with a reason, also while a large body is still
// coming; the connection then carries the next request.
TEST_F(Proxy, RefusalsAreAnsweredWhileTheBodyIsStillComing) {
  const std::string body = numbered(300 * 1024);
  {
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head("POST", "http://venue-display.invalid/api",
                                  {{"Content-Length", std::to_string(body.size())}}) +
                             body));
    auto a = client.answer();
    EXPECT_EQ(a.status, 407u);
    EXPECT_EQ(a.headers["proxy-authenticate"], "Basic realm=\"Brastelline Player\"");
    // The engine sends the request again with its credentials, on the same connection.
    ASSERT_TRUE(client.write(head("GET", "http://bx-asset.localhost/x", auth("player"))));
    auto again = client.answer();
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, "label=player");
  }
  {
    Headers headers = auth("player");
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(head("POST", "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/", headers) + body));
    auto a = client.answer();
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(a.body, "This address is not reached from the player's pages.");
  }
  struct Case {
    std::string name, bytes;
    unsigned status;
    std::string body;
  };
  const Case unreadable[] = {
      {"a header too large", head("GET", "http://venue-display.invalid/", {{"X-Big", std::string(20000, 'a')}}), 431,
       "The request's header is too large."},
      {"no request at all", "NOT HTTP AT ALL\r\n\r\n", 400, "The request could not be read."},
      {"a broken chunk", head("POST", "http://venue-display.invalid/", {{"Transfer-Encoding", "chunked"}}) + "zz\r\n",
       400, "The request could not be read."},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy_->port());
    ASSERT_TRUE(client.write(c.bytes));
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // A body that breaks while its answer waits for its end: the answer goes
  // out, and the connection ends after it.
  Headers headers = auth("player");
  headers.emplace_back("Transfer-Encoding", "chunked");
  const std::size_t before = [&] {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }();
  RawClient client(proxy_->port());
  ASSERT_TRUE(client.write(head("POST", "http://bx-asset.localhost/x", headers) + "5\r\nhello\r\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return seen_.size() > before;
  }));
  ASSERT_TRUE(client.write("zz\r\n"));
  auto a = client.answer();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "label=player");
  EXPECT_EQ(a.headers["connection"], "close");
}

}  // namespace
