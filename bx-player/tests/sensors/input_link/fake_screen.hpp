/*
 * Plays the receiving end of an input stream, so that a sensor's connection code can be tested
 * against real sockets. An accept loop on its own thread gives each connection a coroutine, which
 * reads the HTTP request, takes the next plan and either refuses or upgrades to a websocket. After
 * the upgrade one coroutine reads and checks frames while another sends what a queue brings. What
 * tests read back is kept under a mutex or in atomics, while the open stream and its queue are
 * touched only on the io thread, which is why calls from a test are posted there. Plans should be
 * set before the sensor connects, since each connection takes one.
 */
#pragma once
// A receiving screen's input route on 127.0.0.1, scripted per connection:
// refuse with a status and body, accept without proof, or accept properly
// (proof, caps), then read MAC'd frames, answer acks and close with a code.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "bx_player/wire/frames.hpp"
#include "bx_player/wire/signatures.hpp"

namespace fake_screen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// What one connection will do. The defaults describe a proper screen that accepts, proves itself
// and keeps reading, so a test sets only what should differ.
struct Plan {
  unsigned status = 101;         // anything else: refused with `body`
  std::string body;
  std::string content_type = "application/json";
  bool prove = true;             // send X-BX-Proof
  std::string caps;              // answered caps ("" or "booth")
  // Unset means never; the count is of frames whose MAC was right, so with 2 the stream closes
  // after the second good frame is recorded.
  std::optional<unsigned> close_after_frames;  // close after this many frames
  unsigned close_code = 1000;
  bool bad_mac_reply = false;    // answer the first frame with a wrong MAC
  bool stall = false;            // after the upgrade, read nothing and answer nothing
};

struct Upgrade {
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string target;
  // Compares names without regard to case, as HTTP does, and returns the first match, or "" when
  // the header was not sent.
  std::string header(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return {};
  }
};

class Screen {
 public:
  Screen(std::string device, std::string secret, std::string address = "127.0.0.1")
      : device_(std::move(device)), secret_(std::move(secret)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system choose a free one, so several screens can run side by side; url()
    // tells the port that was chosen.
    acceptor_.bind({asio::ip::make_address(address), 0});
    // Listening starts before the thread does, so a sensor may connect as soon as the constructor
    // returns, even if nobody accepts yet.
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    address_ = address;
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Screen() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      if (live_) beast::get_lowest_layer(*live_).close();
      if (out_) out_->close();
      for (auto& ws : stalled_) beast::get_lowest_layer(*ws).close();
    });
    io_.stop();
    // The thread must be joined before the members go, because its coroutines use them and
    // destroying a joinable std::thread ends the program.
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "ws://" + address_ + ":" + std::to_string(port_) + "/bx/v1/input"; }
  std::uint16_t port() const { return port_; }
  // Plans for the next connections, in order; the last one repeats.
  void plan(std::vector<Plan> plans) {
    std::lock_guard g(lock_);
    plans_ = std::deque<Plan>(plans.begin(), plans.end());
  }
  std::vector<Upgrade> upgrades() const {
    std::lock_guard g(lock_);
    return upgrades_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard g(lock_);
    return bodies_;
  }
  std::vector<std::chrono::steady_clock::time_point> connected_at() const {
    std::lock_guard g(lock_);
    return connected_at_;
  }
  bool streaming() const { return streaming_; }
  // Sends a body to the sensor on the open stream (MAC'd "r2s").
  void send(std::string body) {
    asio::post(io_, [this, body = std::move(body)]() mutable {
      // Without an open stream the body is dropped, and so it is when the queue is full; the
      // caller is not told in either case.
      if (out_) out_->try_send(boost::system::error_code{}, std::move(body));
    });
  }
  // Closes the open stream with a code.
  void close_stream(unsigned code) {
    asio::post(io_, [this, code] {
      // The coroutine gets its own reference to the stream, so the stream lives until the close is
      // done even if the reader drops it meanwhile.
      if (live_) asio::co_spawn(io_, close_live(live_, code), asio::detached);
    });
  }
  bool closed_by_sensor() const { return closed_by_sensor_; }
  unsigned sensor_close_code() const { return sensor_close_code_; }

 private:
  using Ws = websocket::stream<beast::tcp_stream>;
  using Out = asio::experimental::channel<void(boost::system::error_code, std::string)>;
  // Makes each operation return its error as a value. A connection that breaks then ends its
  // coroutine quietly and throws nothing.
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  // The last plan is never removed: with plans A and B, three connections get A, B and B. With
  // none set, each connection gets the default.
  Plan next_plan() {
    std::lock_guard g(lock_);
    Plan p = plans_.empty() ? Plan{} : plans_.front();
    if (plans_.size() > 1) plans_.pop_front();
    return p;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      // Each connection runs by itself, so a stalled one does not keep the next from being
      // accepted.
      asio::co_spawn(io_, handle(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> close_live(std::shared_ptr<Ws> ws, unsigned code) {
    co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), tuple);
  }

  // All bodies go out through this one loop, because a websocket allows only one write at a time
  // and the MAC sequence must follow the order of sending.
  asio::awaitable<void> writer(std::shared_ptr<Ws> ws, std::shared_ptr<Out> out,
                               std::shared_ptr<bx_player::input_stream::StreamMac> send) {
    for (;;) {
      auto [ec, body] = co_await out->async_receive(tuple);
      if (ec) co_return;
      ws->text(true);
      // A body that starts with "RAW:" is sent without a MAC of its own, less those four
      // characters; this is how a wrong MAC can be put on the wire.
      std::string text = body.rfind("RAW:", 0) == 0 ? body.substr(4) : bx_player::input_stream::mac_outgoing(*send, body);
      auto [wec, n] = co_await ws->async_write(asio::buffer(text), tuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read as plain HTTP first, so that its headers can be recorded and the
    // connection can still be refused with an ordinary status.
    auto [rec, rn] = co_await http::async_read(socket, buffer, req, tuple);
    if (rec) co_return;
    Upgrade up;
    up.target = std::string(req.target());
    for (auto& f : req) up.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Plan plan = next_plan();
    {
      // Recorded before the plan is carried out, so refused attempts appear in the lists too and a
      // test can measure the time between retries.
      std::lock_guard g(lock_);
      upgrades_.push_back(up);
      connected_at_.push_back(std::chrono::steady_clock::now());
    }
    if (plan.status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(plan.status), 11};
      res.set(http::field::content_type, plan.content_type);
      res.body() = plan.body;
      res.prepare_payload();
      co_await http::async_write(socket, res, tuple);
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    std::string nonce = up.header("X-BX-Nonce");
    std::string target = up.header("X-BX-Target");
    // The key depends on the nonce and target the sensor sent, so each connection has its own key
    // and frames of an earlier stream do not verify on a new one.
    auto key = bx_player::input_stream::session_key(secret_, nonce, device_, target).value_or("");
    auto ws = std::make_shared<Ws>(std::move(socket));
    std::string proof = bx_player::input_stream::answer_proof(secret_, nonce, device_, plan.caps).value_or("");
    // Must be set before the accept, which is when the response is built. The proof was made over
    // the same caps that are sent here.
    ws->set_option(websocket::stream_base::decorator([plan, proof](websocket::response_type& res) {
      if (plan.prove) res.set("X-BX-Proof", proof);
      if (!plan.caps.empty()) res.set("X-BX-Caps", plan.caps);
    }));
    auto [aec] = co_await ws->async_accept(req, tuple);
    if (aec) co_return;
    auto out = std::make_shared<Out>(io_, 64);
    auto send = std::make_shared<bx_player::input_stream::StreamMac>(bx_player::input_stream::StreamMac{key, 0, true});
    live_ = ws;
    // send() and close_stream() reach the stream stored here, which is the one accepted last.
    out_ = out;
    // Set only when the stream and its queue are in place, so a test that has seen streaming() can
    // send at once.
    streaming_ = true;
    asio::co_spawn(io_, writer(ws, out, send), asio::detached);
    if (plan.stall) {
      // Hold the stream open without reading until the screen goes away.
      stalled_.push_back(ws);
      co_return;
    }
    // The two directions share the key but count separately, and the flag tells them apart.
    bx_player::input_stream::StreamMac recv{key, 0, false};
    unsigned frames = 0;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, tuple);
      if (ec) {
        // Only a finished close handshake counts and has a code; a connection that simply breaks
        // leaves the flag false.
        if (ec == websocket::error::closed) {
          closed_by_sensor_ = true;
          sensor_close_code_ = ws->reason().code;
        }
        break;
      }
      // Binary messages are passed over and do not move the sequence number.
      if (!ws->got_text()) continue;
      std::string text = beast::buffers_to_string(b.data());
      // The MAC is checked against the number expected next, so a repeated or skipped frame fails
      // like a forged one, and the first failure ends the stream. The number moves on only after a
      // good frame.
      auto body = bx_player::input_stream::check_frame_mac(recv.key, false, recv.seq, text);
      if (!std::holds_alternative<std::string_view>(body)) break;
      ++recv.seq;
      {
        std::lock_guard g(lock_);
        // The result is a view into `text`, which ends with this turn of the loop, so the body has
        // to be copied.
        bodies_.emplace_back(std::get<std::string_view>(body));
      }
      ++frames;
      if (plan.bad_mac_reply && frames == 1) out->try_send(boost::system::error_code{}, "RAW:00000000000000000000000000000000:{}");
      if (plan.close_after_frames && frames >= *plan.close_after_frames) {
        co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(plan.close_code)), tuple);
        break;
      }
    }
    streaming_ = false;
    // Closing the queue wakes the writer with an error and so ends it; otherwise it would wait on
    // for a body.
    out->close();
    live_.reset();
    out_.reset();
  }

  std::string device_;
  std::string secret_;
  std::string address_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::deque<Plan> plans_;
  std::vector<Upgrade> upgrades_;
  std::vector<std::string> bodies_;
  std::vector<std::chrono::steady_clock::time_point> connected_at_;
  std::shared_ptr<Ws> live_;
  std::shared_ptr<Out> out_;
  // Holds stalled streams open after their coroutine has returned; without a reference here a
  // later connection could drop the last one and close the socket.
  std::vector<std::shared_ptr<Ws>> stalled_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> closed_by_sensor_{false};
  std::atomic<unsigned> sensor_close_code_{0};
};

}  // namespace fake_screen
